#include "py/attr.hpp"

namespace py {

Ref Attr::type_lookup_slow(PyTypeObject* tp) {
    Ref found = Ref::borrow(_PyType_Lookup(tp, name_.get()));
    if (PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
        // Update the entry before releasing the old descriptor: its destructor may run Python
        // code that comes back through this very site.
        type_ = tp;
        version_ = tp->tp_version_tag;
        Py_XSETREF(descr_, Py_XNewRef(found.get()));
    }
    return found;
}

Ref Attr::get_slow(Borrowed o) {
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
    if (Ref value = from_instance_dict(obj)) return value;
    if (PyErr_Occurred()) return {};
    if (getter != nullptr) return Ref::steal(getter(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
    if (descr) return descr;
    return Ref::steal(PyObject_GetAttr(obj, name_.get()));
}

Status Attr::set_slow(Borrowed o, Borrowed value) {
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
            // A dict that shares its keys with the type's other instances stays shared only
            // through the interpreter's own bookkeeping, unless the name already has a value.
            const bool shared = reinterpret_cast<PyDictObject*>(d)->ma_values != nullptr;
            if (!shared || hinted_lookup(d, name_.get(), hint_) != nullptr) {
                return Status::from_int(PyDict_SetItem(d, name_.get(), value.get()));
            }
        }
    }
    // Other setattr hooks, a new key in a shared dict, a dict still to be made, or no dict at
    // all: the interpreter decides.
    return Status::from_int(PyObject_SetAttr(obj, name_.get(), value.get()));
}

Ref Attr::call_vector(Borrowed o, PyObject** stack, size_t nargs) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        Ref method = type_lookup(tp);
        if (method && PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            if (Ref shadow = from_instance_dict(obj)) {
                return Ref::steal(
                    PyObject_Vectorcall(shadow.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
