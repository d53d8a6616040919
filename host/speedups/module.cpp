// orvan_ctastrategy.qmr._speedups: compiled versions of the host's hot paths. The package
// imports it when present and falls back to its Python reference otherwise (see
// _accelerator.py); it is never imported directly.
#include <Python.h>

#include "array_manager.hpp"
#include "bar_generator.hpp"
#include "bound.hpp"
#include "clock.hpp"
#include "formulas.hpp"
#include "py/error.hpp"
#include "py/process_module.hpp"
#include "py/ref.hpp"
#include "records.hpp"
#include "tick_api.hpp"

namespace {

PyMethodDef module_functions[] = {
    {"_bind", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qmr::bound::bind)), METH_FASTCALL,
     "_bind(name, value): hands the compiled code one of the package's objects it calls or uses."},
    {nullptr, nullptr, 0, nullptr},
};

py::Status make_parts(PyObject* module) {
    if (!qmr::init_clock() || !qmr::init_records(module) || !qmr::init_bar_generator(module) ||
        !qmr::init_array_manager(module) || !qmr::init_formulas(module) || !qmr::init_tick_api(module)) {
        return py::failure;
    }
    return py::Status::ok();
}

// The types and the objects _bind holds are the process's (see py/process_module.hpp): made by
// the first module object, handed to every later one.
py::Held parts;

int execute(PyObject* module) noexcept { return py::exec_process_module(module, parts, make_parts); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

// Multi-phase, as the strategy's module is. No per-module state (m_size 0): the hot paths reach
// their types and bound objects through globals, without a module to ask, so the state is the
// process's; a state pointer all the same, so that importlib.reload() leaves the module as it is.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_speedups",
    "Compiled hot paths of the stand-in host.",
    0,
    module_functions,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter finds the initialiser as PyInit_ followed by the module's name, _speedups.
PyMODINIT_FUNC PyInit__speedups(void) {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&module_def);
}
