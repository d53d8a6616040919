// The module initialiser (single-phase). The module is in sys.modules from the start, so a host
// package that imports it back while its names are being bound gets this module, partly made,
// as it would get any module in that state; a failure takes it out again and reaches the
// importer as the very exception that was raised, so the next import starts afresh.
#include <Python.h>

#include <new>

#include "engine/host.hpp"
#include "engine/names.hpp"
#include "module/imports.hpp"
#include "module/strategy_class.hpp"
#include "py/error.hpp"
#include "py/function.hpp"
#include "py/interned.hpp"

namespace module {

namespace {

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "wq_minute_ib",
    nullptr,  // no documentation text: __doc__ is None
    0,        // single-phase, no per-module state; a re-import after removal initialises it again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

py::Status run_body(py::Borrowed globals) {
    PY_TRY(py::Status::from_int(PyDict_SetItemString(globals.get(), "__doc__", Py_None)));
    PY_TRY(import_module(globals, "time"));
    PY_TRY(import_from(globals, engine::host_module, engine::host_classes));
    PY_TRY(import_from(globals, engine::host_module, engine::host_formulas));
    return define_strategy_class(globals);
}

// Removes the entry only if it is still this module, keeping the pending exception as it is.
void forget(PyObject* modules, PyObject* name, PyObject* module) {
    py::ExceptionStash keep;
    PyObject* current = PyObject_GetItem(modules, name);
    if (current == module) PyObject_DelItem(modules, name);
    Py_XDECREF(current);
}

PyObject* initialise() {
    if (!py::Interned::intern_all() || !engine::init_constants() || !py::ready_function_type()) return nullptr;
    py::Ref module = py::Ref::steal(PyModule_Create(&definition));
    if (!module) return nullptr;
    py::Ref name = py::Ref::steal(PyModule_GetNameObject(module.get()));
    if (!name) return nullptr;
    PyObject* modules = PyImport_GetModuleDict();
    if (PyObject_SetItem(modules, name.get(), module.get()) < 0) return nullptr;
    bool ok = false;
    try {
        ok = static_cast<bool>(run_body(PyModule_GetDict(module.get())));
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    }
    if (!ok) {
        forget(modules, name.get(), module.get());
        return nullptr;
    }
    return module.release();
}

}  // namespace

}  // namespace module

PyMODINIT_FUNC PyInit_wq_minute_ib(void) {
    try {
        return module::initialise();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception while importing wq_minute_ib");
        return nullptr;
    }
}
