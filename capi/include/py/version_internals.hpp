// Everything that depends on one CPython version's private layout or private functions, in one
// place. Each part is enabled only for the versions whose headers it was checked against; on any
// other version the code above this layer uses the public C API instead, which is slower but
// always right.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace py {

// ---- which private layouts are known ----

// The attribute and global-name caches read the type's version tag, the dict's version and the
// dict keys' layout as CPython 3.10 lays them out (Include/cpython/dictobject.h and
// Objects/dict-common.h of 3.10.13).
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030B0000
#define WQ_PY_CACHE_310 1
#else
#define WQ_PY_CACHE_310 0
#endif

// A store into a class dict (or a deletion from it) on 3.10-3.12 releases the old value before
// the type's version tag changes (Objects/typeobject.c, type_setattro): the old value's destructor
// may run Python code while the interpreter's own type lookup (its method cache) still answers
// with the value just released. 3.13 changes the tag first. Where this is set, nothing may look a
// type's attribute up through the interpreter's cache, _PyType_Lookup, PyObject_GetAttr and the
// generic getattr/setattr among them, unless the name is known to be absent from the class.
#if PY_VERSION_HEX < 0x030D0000
#define WQ_PY_TYPE_CACHE_LAGS 1
#else
#define WQ_PY_TYPE_CACHE_LAGS 0
#endif

// ---- private functions whose public replacement depends on the version ----

// getattr(obj, name) that reports a missing attribute as 0 with no exception set: 1 and a new
// reference in *result when found, -1 with the exception set on any other failure. 3.13 made it
// public as PyObject_GetOptionalAttr; 3.10-3.12 export it as _PyObject_LookupAttr.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The name among `candidates` (a list of str) that the interpreter would suggest for a mistyped
// `name`, or null with no exception when it suggests none. 3.13 puts the suggestion into a Python
// function's "unexpected keyword argument" TypeError; it comes from the interpreter's own
// suggestion code, reachable as the built-in module _suggestions (as tracebacks reach it). Earlier
// versions suggest nothing there.
inline Ref keyword_suggestion(PyObject* candidates, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    Ref module = Ref::steal(PyImport_ImportModule("_suggestions"));
    Ref suggest = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_generate_suggestions")) : Ref();
    Ref found = suggest ? Ref::steal(PyObject_CallFunctionObjArgs(suggest.get(), candidates, name, nullptr)) : Ref();
    if (!found) PyErr_Clear();  // as the interpreter does: no suggestion, the plain message
    if (found && !PyUnicode_Check(found.get())) return Ref();
    return found;
#else
    (void)candidates;
    (void)name;
    return Ref();
#endif
}

// The dict of a class (a new reference, or null with no exception for a type that has none).
// 3.12 keeps the dict of a static builtin type per interpreter, where tp_dict does not show it.
inline Ref type_dict(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict = Ref::steal(PyType_GetDict(tp));
    if (!dict) PyErr_Clear();
    return dict;
#else
    return Ref::borrow(tp->tp_dict);
#endif
}

}  // namespace py
