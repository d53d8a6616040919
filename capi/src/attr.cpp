#include "py/attr.hpp"

#include "py/call.hpp"

#if WQ_PY_CACHE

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
    bool stampable = true;  // every dict searched can tell when it changes
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref held_dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        PyObject* dict = held_dict.get();
        if (dict == nullptr) continue;
        stampable = stampable && internals::prepare_stamp(dict);
        const uint64_t before = internals::dict_stamp(dict);
        PyObject* value = _PyDict_GetItem_KnownHash(dict, name, hash);
        if (value == nullptr && PyErr_Occurred()) {
            PyErr_Clear();  // as the interpreter's own type lookup does: the name counts as absent
            return Ref();   // nothing under the name
        }
        if (!stampable || internals::dict_stamp(dict) != before) return Ref::borrow(value);
        if (value != nullptr) {
            owner = dict;
            certain = true;
            return Ref::borrow(value);
        }
    }
    certain = stampable;
    return Ref();  // nothing under the name
}

}  // namespace

Ref Attr::type_lookup_slow(PyTypeObject* tp) {
    const bool tagged = internals::assign_version_tag(tp, name_.get());
    const unsigned int version = tp->tp_version_tag;
    PyObject* owner = nullptr;
    bool certain = false;
    Ref found = find_in_mro(tp, name_.get(), owner, certain);
    // Cached only when the type is in the state the search started from.
    if (certain && tagged && version != 0 && internals::type_tag_is(tp, version)) {
        type_ = tp;
        version_ = version;
        descr_ = found.get();
        owner_ = owner;
        owner_version_ = internals::dict_stamp(owner);
#if WQ_PY_INLINE_VALUES
        slot_ = -1;
        scanned_ = 0;
#endif
    }
    return found;
}

#if WQ_PY_INLINE_VALUES
Py_ssize_t Attr::slot_for(PyTypeObject* tp) {
    internals::Keys* keys = internals::shared_keys(tp);
    if (keys == nullptr) return -1;
    if (!cached_for(tp)) return internals::shared_key_index(keys, name_.get(), 0);
    if (slot_ < 0 && scanned_ < keys->dk_nentries) {
        slot_ = internals::shared_key_index(keys, name_.get(), scanned_);
        scanned_ = keys->dk_nentries;
    }
    return slot_;
}
#endif

#if WQ_PY_INLINE_VALUES
Ref Attr::get_not_in_values(Borrowed o, PyObject** values) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    PyObject* descr = descr_;
    // Not the instance's: what the class holds, a method bound or a plain value.
    if (descr != nullptr && absent_from_values(values, tp)) {
        descrgetfunc getter = Py_TYPE(descr)->tp_descr_get;
        if (getter == nullptr) return Ref::borrow(descr);
        Ref held = Ref::borrow(descr);
        return Ref::steal(getter(descr, obj, reinterpret_cast<PyObject*>(tp)));
    }
    return get_slow(o);
}
#endif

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
#if WQ_PY_INLINE_VALUES
    // The values array holds all of the instance's attributes: an empty slot, or a name the shared
    // keys lack, is no attribute of the instance.
    PyObject** values = internals::instance_values(obj);
    if (values != nullptr) {
        const Py_ssize_t slot = slot_for(tp);
        if (slot >= 0 && internals::slot_fits(values, slot) && values[slot] != nullptr) {
            return Ref::borrow(values[slot]);
        }
    }
#else
    PyObject** values = nullptr;
#endif
    if (values == nullptr) {
        if (Ref value = from_instance_dict(obj)) return value;
        if (PyErr_Occurred()) return py::failure;
    }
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
#if WQ_PY_INLINE_VALUES
        PyObject** values = internals::instance_values(obj);
        const bool in_values = values != nullptr && !internals::values_have_dict(values);
        if (in_values) {
            const Py_ssize_t slot = slot_for(tp);
            if (slot >= 0 && internals::slot_fits(values, slot)) {
                // As the interpreter's own store into a values array: the new value in, then the
                // slot's place in the insertion order when it was empty, or the old value out.
                Ref old = exchange_stored(values[slot], value);
                if (!old) internals::add_to_insertion_order(values, slot);
                return Status::ok();
            }
        }
#else
        const bool in_values = false;
#endif
        PyObject* d = in_values ? nullptr : instance_dict(obj);
        if (d != nullptr) {
            // A dict that shares its keys with the type's other instances stays shared only
            // through the interpreter's own bookkeeping, unless the name already has a value.
            const bool shared = reinterpret_cast<PyDictObject*>(d)->ma_values != nullptr;
            if (!shared || hinted_lookup(d, name_.get(), hint_) != nullptr) {
                return Status::from_int(PyDict_SetItem(d, name_.get(), value.get()));
            }
        }
    }
    // Other setattr hooks, a name new to the shared keys, a new key in a shared dict, a dict still
    // to be made, or no dict at all: the interpreter decides.
    return Status::from_int(PyObject_SetAttr(obj, name_.get(), value.get()));
}

Ref Attr::call_vector(Borrowed o, PyObject** stack, size_t nargs) {
    if (internals::public_lookups) return public_path::call(name_.get(), o, stack, nargs);
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
#if WQ_PY_INLINE_VALUES
    // The common case first: a method of the class that the instance cannot shadow (it keeps no
    // attributes of its own) or does not (its values array has nothing under the name).
    if (tp->tp_getattro == PyObject_GenericGetAttr && cached_for(tp) && descr_ != nullptr &&
        PyType_HasFeature(Py_TYPE(descr_), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject** values = internals::instance_values(obj);
        if (values != nullptr ? absent_from_values(values, tp) : tp->tp_dictoffset == 0) {
            Ref method = Ref::borrow(descr_);
            stack[1] = obj;
            return Ref::steal(
                py::vectorcall(method.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
#endif
    if (tp->tp_getattro == PyObject_GenericGetAttr) {
        Ref method = type_lookup(tp);
        if (method && PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
#if WQ_PY_INLINE_VALUES
            PyObject** values = internals::instance_values(obj);
            if (values != nullptr) {
                const Py_ssize_t slot = slot_for(tp);
                if (slot >= 0 && internals::slot_fits(values, slot) && values[slot] != nullptr) {
                    Ref shadow = Ref::borrow(values[slot]);
                    return Ref::steal(
                        py::vectorcall(shadow.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                }
            }
#else
            PyObject** values = nullptr;
#endif
            if (PyObject* d = values != nullptr ? nullptr : instance_dict(obj)) {
                if (Ref shadow = from_dict(d)) {
                    return Ref::steal(
                        py::vectorcall(shadow.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
                }
                if (PyErr_Occurred()) return py::failure;
            }
            stack[1] = obj;
            return Ref::steal(
                py::vectorcall(method.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        }
    }
    PY_LET(callable, get(o));
    return Ref::steal(py::vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace py

#endif  // WQ_PY_CACHE

namespace py::public_path {
#if WQ_PY_TYPE_CACHE_LAGS

namespace {

// What tp's MRO holds under `name` (a reference of our own, or null for nothing), read from the
// class dicts themselves and never from the interpreter's type cache (see WQ_PY_TYPE_CACHE_LAGS).
// As in the interpreter's own type lookup, a failed lookup counts as "nothing". `known` is
// cleared for a type not ready yet, whose MRO is unknown.
Ref mro_lookup(PyTypeObject* tp, PyObject* name, bool& known) {
    PyObject* mro = tp->tp_mro;
    known = mro != nullptr;
    if (!known) return Ref();
    Ref held_mro = Ref::borrow(mro);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref dict = type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!dict) continue;
        if (PyObject* value = PyDict_GetItemWithError(dict.get(), name)) return Ref::borrow(value);
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return Ref();
        }
    }
    return Ref();
}

// The instance dict of obj (made if it has none yet), or null with no exception when its type
// gives it none; null with the exception set when making it failed.
Ref instance_dict(PyObject* obj, bool& failed) {
    failed = false;
    if (Py_TYPE(obj)->tp_dictoffset == 0) return Ref();
    Ref dict = Ref::steal(PyObject_GenericGetDict(obj, nullptr));
    failed = !dict;
    return dict;
}

}  // namespace

Ref get(PyObject* name, Borrowed o) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    bool known = false;
    Ref descr = tp->tp_getattro == PyObject_GenericGetAttr ? mro_lookup(tp, name, known) : Ref();
    if (!known) return Ref::steal(PyObject_GetAttr(obj, name));
    descrgetfunc getter = nullptr;
    if (descr) {
        getter = Py_TYPE(descr.get())->tp_descr_get;
        if (getter != nullptr && Py_TYPE(descr.get())->tp_descr_set != nullptr) {
            return Ref::steal(getter(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
        }
    }
    bool failed = false;
    if (Ref dict = instance_dict(obj, failed)) {
        if (PyObject* value = PyDict_GetItemWithError(dict.get(), name)) return Ref::borrow(value);
        if (PyErr_Occurred()) return py::failure;
    } else if (failed) {
        return py::failure;
    }
    if (getter != nullptr) return Ref::steal(getter(descr.get(), obj, reinterpret_cast<PyObject*>(tp)));
    if (descr) return descr;
    // Absent from the class and the instance: the interpreter's own AttributeError.
    return Ref::steal(PyObject_GetAttr(obj, name));
}

Status set(PyObject* name, Borrowed o, Borrowed value) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    bool known = false;
    Ref descr = tp->tp_setattro == PyObject_GenericSetAttr ? mro_lookup(tp, name, known) : Ref();
    if (known) {
        if (descr) {
            if (descrsetfunc setter = Py_TYPE(descr.get())->tp_descr_set) {
                return Status::from_int(setter(descr.get(), obj, value.get()));
            }
        }
        bool failed = false;
        if (Ref dict = instance_dict(obj, failed)) {
            return Status::from_int(PyDict_SetItem(dict.get(), name, value.get()));
        }
        if (failed) return py::failure;
    }
    // Other setattr hooks, or no instance dict: the interpreter decides.
    return Status::from_int(PyObject_SetAttr(obj, name, value.get()));
}

Ref call(PyObject* name, Borrowed o, PyObject** stack, size_t nargs) {
    PyObject* obj = o.get();
    PyTypeObject* tp = Py_TYPE(obj);
    bool known = false;
    Ref method = tp->tp_getattro == PyObject_GenericGetAttr ? mro_lookup(tp, name, known) : Ref();
    if (method && PyType_HasFeature(Py_TYPE(method.get()), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        bool failed = false;
        if (Ref dict = instance_dict(obj, failed)) {
            if (PyObject* found = PyDict_GetItemWithError(dict.get(), name)) {
                Ref shadow = Ref::borrow(found);
                return Ref::steal(
                    py::vectorcall(shadow.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
            }
            if (PyErr_Occurred()) return py::failure;
        } else if (failed) {
            return py::failure;
        }
        stack[1] = obj;
        return Ref::steal(
            py::vectorcall(method.get(), stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    PY_LET(callable, get(name, o));
    return Ref::steal(py::vectorcall(callable.get(), stack + 2, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

#else  // the interpreter's own lookups are safe to use as they are

Ref get(PyObject* name, Borrowed o) { return Ref::steal(PyObject_GetAttr(o.get(), name)); }

Status set(PyObject* name, Borrowed o, Borrowed value) {
    return Status::from_int(PyObject_SetAttr(o.get(), name, value.get()));
}

Ref call(PyObject* name, Borrowed o, PyObject** stack, size_t nargs) {
    stack[1] = o.get();
    return Ref::steal(
        PyObject_VectorcallMethod(name, stack + 1, (nargs + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

#endif

}  // namespace py::public_path
