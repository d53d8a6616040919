/*
 * Resolves a global name by trying the module's namespace, then the builtins, and raises NameError
 * when both lack it; a failed lookup ends the search with its own exception set.
 */
#include "py/globals.hpp"

namespace py {

Ref GlobalName::get(Borrowed g) {
    PyObject* globals = g.get();
    if (globals == nullptr) {
        PyErr_SetString(PyExc_SystemError, "the method's module namespace is gone");
        return py::failure;
    }
    if (PyDict_CheckExact(globals)) {
        if (PyObject* value = PyDict_GetItemWithError(globals, name_.get())) return Ref::borrow(value);
        // Null without an exception means a plain miss, which falls through to the builtins.
        if (PyErr_Occurred()) return py::failure;
    } else {
        Ref value = Ref::steal(PyObject_GetItem(globals, name_.get()));
        // Only KeyError counts as a miss; any other exception goes to the caller inside the empty
        // Ref.
        if (value || !PyErr_ExceptionMatches(PyExc_KeyError)) return value;
        PyErr_Clear();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins != nullptr) {
        if (PyObject* value = PyDict_GetItemWithError(builtins, name_.get())) return Ref::borrow(value);
        if (PyErr_Occurred()) return py::failure;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name_.get());
    // Like the interpreter, name the missing global on the exception itself.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    // The fetched value may still be a bare message string, so it must become an exception
    // instance before it can take an attribute.
    PyErr_NormalizeException(&type, &value, &tb);
    if (value != nullptr && PyObject_SetAttrString(value, "name", name_.get()) < 0) PyErr_Clear();
    PyErr_Restore(type, value, tb);
    return py::failure;
}

}  // namespace py
