#include "py/attr.hpp"

namespace py {

namespace {

// What tp's MRO holds under `name`, found as the interpreter's own type lookup finds it (the
// first class dict along the MRO that has the name), but without the interpreter's method
// cache: between a store into a class dict and the type's new tag that cache can still answer
// with the value just released. `owner` is set to the dict the value came from; `certain` is
// cleared when the answer must not be cached (a lookup that failed, or ran code that changed
// the dict it searched).
Ref find_in_mro(PyTypeObject* tp, PyObject* name, PyObject*& owner, bool& certain) {
    owner = nullptr;
    certain = false;
    PyObject* mro = tp->tp_mro;
    if (mro == nullptr) return Ref::borrow(_PyType_Lookup(tp, name));  // a type not ready yet
    Ref held_mro = Ref::borrow(mro);
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* dict = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i))->tp_dict;
        if (dict == nullptr) continue;
        Ref held_dict = Ref::borrow(dict);
        const uint64_t before = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
        PyObject* value = _PyDict_GetItem_KnownHash(dict, name, hash);
        if (value == nullptr && PyErr_Occurred()) {
            PyErr_Clear();  // as the interpreter's own type lookup does: the name counts as absent
            return Ref();   // nothing under the name
        }
        if (reinterpret_cast<PyDictObject*>(dict)->ma_version_tag != before) return Ref::borrow(value);
        if (value != nullptr) {
            owner = dict;
            certain = true;
            return Ref::borrow(value);
        }
    }
    certain = true;
    return Ref();  // nothing under the name
}

}  // namespace

Ref Attr::type_lookup_slow(PyTypeObject* tp) {
    // The interpreter's lookup gives the type a version tag when it has none; its answer is not
    // used (see find_in_mro).
    if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) (void)_PyType_Lookup(tp, name_.get());
    const bool tagged = PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
    const unsigned int version = tp->tp_version_tag;
    PyObject* owner = nullptr;
    bool certain = false;
    Ref found = find_in_mro(tp, name_.get(), owner, certain);
    // Cached only when the type is in the state the search started from.
    if (certain && tagged && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) && tp->tp_version_tag == version) {
        type_ = tp;
        version_ = version;
        descr_ = found.get();
        owner_ = owner;
        owner_version_ = owner != nullptr ? reinterpret_cast<PyDictObject*>(owner)->ma_version_tag : 0;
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
