#include "py/attr.hpp"

namespace py {

PyObject* Attr::type_lookup_slow(PyTypeObject* tp) {
    PyObject* found = _PyType_Lookup(tp, name_.get());
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // Update the entry before releasing the old descriptor: its destructor may run Python
        // code that comes back through this very site.
        PyObject* old = descr_;
        descr_ = found;
        Py_XINCREF(descr_);
        type_ = tp;
        version_ = tp->tp_version_tag;
        Py_XDECREF(old);
        return descr_;
    }
    return found;
}

Ref Attr::get(Borrowed o) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr) {
        return Ref::steal(PyObject_GetAttr(obj, name_.get()));
    }
    PyObject* descr = type_lookup(tp);
    descrgetfunc getter = nullptr;
    if (descr != nullptr) {
        getter = Py_TYPE(descr)->tp_descr_get;
        if (getter != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr) {
            Ref held = Ref::borrow(descr);
            return Ref::steal(getter(descr, obj, reinterpret_cast<PyObject*>(tp)));
        }
    }
    Ref held = Ref::borrow(descr);  // the dict lookup may compare keys with Python code
    if (PyObject* value = from_instance_dict(obj)) return Ref::borrow(value);
    if (PyErr_Occurred()) return {};
    if (getter != nullptr) return Ref::steal(getter(descr, obj, reinterpret_cast<PyObject*>(tp)));
    if (held) return held;
    return Ref::steal(PyObject_GetAttr(obj, name_.get()));
}

Status Attr::set(Borrowed o, Borrowed value) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_setattro == PyObject_GenericSetAttr) {
        if (PyObject* descr = type_lookup(tp)) {
            if (descrsetfunc setter = Py_TYPE(descr)->tp_descr_set) {
                Ref held = Ref::borrow(descr);
                return Status::from_int(setter(descr, obj, value.get()));
            }
        }
        if (tp->tp_dictoffset > 0) {
            PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
            if (dict != nullptr) {
                Ref held = Ref::borrow(dict);
                return Status::from_int(PyDict_SetItem(dict, name_.get(), value.get()));
            }
        }
    }
    // Other setattr hooks, a dict still to be made, or no dict at all: the interpreter decides.
    return Status::from_int(PyObject_SetAttr(obj, name_.get(), value.get()));
}

Ref Attr::call_vector(Borrowed o, PyObject** stack, size_t nargs) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        PyObject* descr = type_lookup(tp);
        if (descr != nullptr && PyType_HasFeature(Py_TYPE(descr), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            Ref method = Ref::borrow(descr);
            if (PyObject* shadow = from_instance_dict(obj)) {
                Ref callable = Ref::borrow(shadow);
                return Ref::steal(
                    PyObject_Vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            }
            if (PyErr_Occurred()) return {};
            stack[1] = obj;
            return Ref::steal(
                PyObject_Vectorcall(method.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
    PY_LET(callable, get(o));
    return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace py
