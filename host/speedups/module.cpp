// orvan_ctastrategy.qmr._speedups: compiled versions of the host's hot paths. The package
// imports it when present and falls back to its Python reference otherwise (see
// _accelerator.py); it is never imported directly.
#include <Python.h>

#include "array_manager.hpp"
#include "bar_generator.hpp"
#include "bound.hpp"
#include "clock.hpp"
#include "formulas.hpp"
#include "records.hpp"
#include "tick_api.hpp"

namespace {

PyMethodDef module_functions[] = {
    {"_bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qmr::bound::bind)), METH_FASTCALL,
     "_bind(name, value): hands the compiled code one of the package's objects it calls or uses."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_speedups",
    "Compiled hot paths of the stand-in host.",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter finds the initialiser as PyInit_ followed by the module's name, _speedups.
PyMODINIT_FUNC PyInit__speedups(void) {  // NOLINT(bugprone-reserved-identifier)
    if (!qmr::init_clock()) return nullptr;
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (!qmr::init_records(module) || !qmr::init_bar_generator(module) || !qmr::init_array_manager(module) ||
        !qmr::init_formulas(module) || !qmr::init_tick_api(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
