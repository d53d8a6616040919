#include "py/attr.hpp"

namespace py {

namespace {

// The dict of the class in tp's MRO that holds exactly `descr` under `name`, or null when it
// cannot be told without doubt (a lookup that failed or ran code that changed the dict).
PyObject* dict_holding(PyTypeObject* tp, PyObject* name, PyObject* descr) {
    PyObject* mro = tp->tp_mro;
    if (mro == nullptr) return nullptr;
    Ref held_mro = Ref::borrow(mro);
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) continue;
        const uint64_t before = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        PyObject* value = _PyDict_GetItem_KnownHash(dict, name, hash);
        if (value == nullptr) {
            if (PyErr_Occurred()) {
                PyErr_Clear();  // as the interpreter's own type lookup does
                return nullptr;
            }
            continue;
        }
        const bool unchanged = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag == before;
        return value == descr && unchanged ? dict : nullptr;
    }
    return nullptr;
}

}  // namespace

Ref Attr::type_lookup_slow(PyTypeObject* tp) {
    Ref found = Ref::borrow(_PyType_Lookup(tp, name_.get()));
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return found;
    const unsigned int version = tp->tp_version_tag;
    PyObject* owner = found ? dict_holding(tp, name_.get(), found.get()) : nullptr;
    if (found && owner == nullptr) return found;  // not cached: the next call looks again
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag != version) return found;
    type_ = tp;
    version_ = version;
    descr_ = found.get();
    owner_ = owner;
    owner_version_ = owner != nullptr ? reinterpret_cast<PyDictObject*>(owner)->ma_version_tag : 0;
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
    if (PyErr_Occurred()) return py::failure;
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
            if (PyErr_Occurred()) return py::failure;
            stack[1] = obj;
            return Ref::steal(
                PyObject_Vectorcall(method.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
    PY_LET(callable, get(o));
    return Ref::steal(PyObject_Vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace py
