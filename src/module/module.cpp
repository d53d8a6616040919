// The module initialiser: multi-phase initialisation, so the import system runs the module body
// the way it runs a Python module's: the module is in sys.modules while its body runs, and any
// failure takes it out again and reaches the importer as the exception that was raised. (Under
// single-phase initialisation 3.13 would run the body in the main interpreter first whenever a
// subinterpreter imports the module, importing the host there too.) A module with state runs
// its body once: importlib.reload() leaves it as it is, as it did a single-phase module.
#include <Python.h>

#include <new>

#include "engine/host.hpp"
#include "engine/names.hpp"
#include "module/imports.hpp"
#include "module/strategy_class.hpp"
#include "py/error.hpp"
#include "py/function.hpp"
#include "py/interned.hpp"
#include "py/layout_check.hpp"
#include "py/version_internals.hpp"

namespace module {

namespace {

py::Status run_body(py::Borrowed globals) {
    PY_TRY(py::Status::from_int(PyDict_SetItemString(globals.get(), "__doc__", Py_None)));
    PY_TRY(import_module(globals, "time"));
    PY_TRY(import_from(globals, engine::host_module, engine::host_classes));
    PY_TRY(import_from(globals, engine::host_module, engine::host_formulas));
    return define_strategy_class(globals);
}

int execute(PyObject* module) noexcept {
    try {
        if (!py::Interned::intern_all() || !engine::init_constants() || !py::ready_function_type()) return -1;
        // Before the first cached lookup: the caches read the interpreter's private layouts only
        // once they are known to be this interpreter's.
        if (!py::choose_lookups("wq_minute_ib", "WQ_MINUTE_IB_PUBLIC_LOOKUPS", "WQ_MINUTE_IB_LAYOUT_CHECK_SKEW")) {
            return -1;
        }
        return run_body(PyModule_GetDict(module)) ? 0 : -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while importing wq_minute_ib");
    }
    return -1;
}

// The module object of one interpreter goes (that interpreter ends, or the module was dropped
// from sys.modules and collected): the caches forget what they learned through it.
void release(void*) { py::caches_release_interpreter(); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

// No per-module state (m_size 0). What the module keeps between calls is the process's: the
// interned names, the attribute caches (py::Attr) and the constants of engine/host.cpp. The
// strategy's callbacks read them on every call, and a callback has no module at hand, only its
// instance and its function's namespace; finding a module's state from there
// (PyType_GetModuleByDef over the instance's MRO) would cost every callback a lookup that the
// benchmarks count per call. The caches are safe to share: they own nothing, key every entry on a
// type's version tag, and forget what one interpreter taught them when its module goes (release,
// below). What is an interpreter's own, the strategy class and its methods, is made by each
// interpreter's run of the body.
PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "wq_minute_ib",
    nullptr,  // no documentation text: __doc__ is None
    0,        // no per-module state, but a state pointer all the same: a reload does not run the body again
    nullptr,
    slots,
    nullptr,
    nullptr,
    release,
};

}  // namespace

}  // namespace module

PyMODINIT_FUNC PyInit_wq_minute_ib(void) { return PyModuleDef_Init(&module::definition); }
