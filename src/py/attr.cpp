#include "py/attr.hpp"

namespace py {

namespace {

PyObject* instance_dict(PyObject* obj) {
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    return dictptr != nullptr ? *dictptr : nullptr;
}

}  // namespace

Ref Attr::type_lookup(PyTypeObject* tp) {
    if (tp == type_ && version_ != 0 && tp->tp_version_tag == version_ &&
        PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        return Ref::borrow(descr_);
    }
    Ref found = Ref::borrow(_PyType_Lookup(tp, name_.get()));
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // Update the entry before releasing the old descriptor: its destructor may run Python
        // code that comes back through this very site.
        PyObject* old = descr_;
        descr_ = found.get();
        Py_XINCREF(descr_);
        type_ = tp;
        version_ = tp->tp_version_tag;
        Py_XDECREF(old);
    }
    return found;
}

Ref Attr::get(Borrowed o) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro != PyObject_GenericGetAttr) {
        return Ref::steal(PyObject_GetAttr(obj, name_.get()));
    }
    Ref descr = type_lookup(tp);
    descrgetfunc getter = nullptr;
    if (descr) {
        getter = Py_TYPE(descr.get())->tp_descr_get;
        if (getter != nullptr && Py_TYPE(descr.get())->tp_descr_set != nullptr) {
            return Ref::steal(getter(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
        }
    }
    if (PyObject* d = instance_dict(obj)) {
        Ref dict = Ref::borrow(d);
        if (PyObject* value = PyDict_GetItemWithError(dict.get(), name_.get())) {
            return Ref::borrow(value);
        }
        if (PyErr_Occurred()) return {};
    }
    if (getter != nullptr) {
        return Ref::steal(getter(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
    }
    if (descr) return descr;
    return Ref::steal(PyObject_GetAttr(obj, name_.get()));
}

Status Attr::set(Borrowed o, Borrowed value) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_setattro == PyObject_GenericSetAttr) {
        Ref descr = type_lookup(tp);
        if (descr) {
            if (descrsetfunc setter = Py_TYPE(descr.get())->tp_descr_set) {
                return Status::from_int(setter(descr.get(), obj, value.get()));
            }
        }
        if (PyObject* d = instance_dict(obj)) {
            Ref dict = Ref::borrow(d);
            return Status::from_int(PyDict_SetItem(dict.get(), name_.get(), value.get()));
        }
    }
    // Other setattr hooks, a dict still to be made, or no dict at all: the interpreter decides.
    return Status::from_int(PyObject_SetAttr(obj, name_.get(), value.get()));
}

Ref Attr::call_vector(Borrowed o, PyObject** stack, size_t nargs) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        Ref descr = type_lookup(tp);
        if (descr && PyType_HasFeature(Py_TYPE(descr.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            PyObject* shadow = nullptr;
            if (PyObject* d = instance_dict(obj)) {
                Ref dict = Ref::borrow(d);
                shadow = PyDict_GetItemWithError(dict.get(), name_.get());
                if (shadow == nullptr && PyErr_Occurred()) return {};
                if (shadow != nullptr) {
                    Ref callable = Ref::borrow(shadow);
                    return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 2,
                                                          nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                }
            }
            stack[1] = obj;
            return Ref::steal(PyObject_Vectorcall(descr.get(), stack + 1,
                                                  (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
    PY_LET(callable, get(o));
    return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace py
