// Attribute access by name with a per-call-site cache.
//
// Each Attr stands for one place in the code that reads, writes or calls one attribute. It
// remembers what the receiver's type holds under that name, so a repeated call skips the walk
// over the MRO, and where the instance keeps the name: on 3.11+ the index of the name in the
// type's shared keys, which indexes an instance's values array as long as it has no __dict__
// (the caches never make one), else, on 3.10, at which entry of the instance dict it was last
// found (dict_hint.hpp; later versions search the dict each time). The
// order of the generic attribute protocol is kept exactly: data descriptors of the type, then the
// instance's own attributes, then other descriptors and plain class values. Receivers whose type has its
// own __getattribute__, __getattr__ or __setattr__ always go through the interpreter's generic
// call, and so do misses, so every AttributeError is the interpreter's own.
//
// The cache owns nothing, as the interpreter's own type method cache owns nothing: an entry
// names one state of one type (its address and version tag) and of the class dict the descriptor
// sits in, and borrows the descriptor. That state keeps the descriptor referenced: the
// interpreter gives a type a new tag whenever the type, its MRO or a base changes, and the class
// dict's state is known to be unchanged by its version (3.10, 3.11: a new one from a process-wide
// counter at every store and deletion, before the old value is released) or by a dict watcher
// (3.12, 3.13: told before every change and at the dict's deallocation, when it makes every entry
// stale). So a class attribute deleted from its class goes at once, and an interpreter that ends
// leaves nothing of its own in an entry; a type or dict that later takes the same address does not
// have the same tag and state. The class dict's state is checked besides the type's tag because a
// store into a class updates the type's tag only after the dict has released the old value, whose
// destructor may already run Python code that comes back through this site. What depends on the
// version is in version_internals.hpp; on versions it does not know, every call looks the name up
// afresh.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py/error.hpp"
#include "py/interned.hpp"
#include "py/ref.hpp"
#include "py/version_internals.hpp"

#if WQ_PY_CACHE
#include "py/dict_hint.hpp"
#endif

namespace py {

// getattr, setattr and obj.name(...) through the public C API alone: what Attr does on versions
// whose layouts are not known here, and on the others when the process uses the public lookups
// (internals::public_lookups). `name` is an exact str with its hash computed; stack as in
// Attr::call_vector.
namespace public_path {
Ref get(PyObject* name, Borrowed obj);
Status set(PyObject* name, Borrowed obj, Borrowed value);
Ref call(PyObject* name, Borrowed obj, PyObject** stack, size_t nargs);
}  // namespace public_path

#if WQ_PY_CACHE

class Attr {
public:
    explicit Attr(const char* name) noexcept : name_(name) {}
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    PyObject* name() const noexcept { return name_.get(); }

    // The common case inline: the type's entry is cached and is no data descriptor, and the
    // name sits in the values array or the instance dict at the remembered entry. Nothing in it
    // runs Python code. A process that uses the public lookups takes them first.
    Ref get(Borrowed o) {
        if (internals::public_lookups) return public_path::get(name_.get(), o);
        PyObject* obj = o.get();
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_getattro == PyObject_GenericGetAttr && cached_for(tp)) {
            PyObject* descr = descr_;
            descrgetfunc getter = descr != nullptr ? Py_TYPE(descr)->tp_descr_get : nullptr;
            if (getter != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr) {
                // A data descriptor (a property, a slot, a member), held while it runs: its
                // code may remove it from its class.
                Ref held = Ref::borrow(descr);
                return Ref::steal(getter(descr, obj, reinterpret_cast<PyObject*>(tp)));
            }
#if WQ_PY_INLINE_VALUES
            if (PyObject** values = internals::instance_values(obj)) {
                if (slot_ >= 0 && internals::slot_fits(values, slot_)) {
                    if (PyObject* value = values[slot_]) return Ref::borrow(value);
                }
                return get_not_in_values(o, values);
            }
#endif
            if (PyObject* dict = instance_dict(obj)) {
                if (PyObject* value = hinted_probe(dict, name_.get(), hint_)) return Ref::borrow(value);
            }
        }
        return get_slow(o);
    }

    // The common case inline: no data descriptor, and an instance dict that takes the value
    // without the interpreter's key-sharing bookkeeping (not shared, or the name already there).
    Status set(Borrowed o, Borrowed value) {
        if (internals::public_lookups) return public_path::set(name_.get(), o, value);
        PyObject* obj = o.get();
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_setattro == PyObject_GenericSetAttr && cached_for(tp) &&
            (descr_ == nullptr || Py_TYPE(descr_)->tp_descr_set == nullptr)) {
#if WQ_PY_INLINE_VALUES
            // A value replaced in the values array, as the interpreter's own specialised store
            // does; an empty slot is left to the slow path, which keeps the insertion order.
            PyObject** values = internals::instance_values(obj);
            if (values != nullptr && !internals::values_have_dict(values)) {
                if (slot_ >= 0 && internals::slot_fits(values, slot_)) {
                    if (values[slot_] != nullptr) {
                        Ref old = exchange_stored(values[slot_], value);
                        return Status::ok();
                    }
                }
                return set_slow(o, value);
            }
#endif
            if (PyObject* dict = instance_dict(obj)) {
                if (reinterpret_cast<PyDictObject*>(dict)->ma_values == nullptr ||
                    hinted_probe(dict, name_.get(), hint_) != nullptr) {
                    return Status::from_int(PyDict_SetItem(dict, name_.get(), value.get()));
                }
            }
        }
        return set_slow(o, value);
    }

    // obj.name(args...). When the type's attribute is a method descriptor (a function) that
    // the instance dict does not shadow, it is called with obj as its first argument and no
    // bound method is made, as the interpreter's own method calls do.
    template <class... Args>
    Ref call(Borrowed obj, const Args&... args) {
        PyObject* stack[2 + sizeof...(Args)] = {nullptr, nullptr, Borrowed(args).get()...};
        return call_vector(obj, stack, sizeof...(Args));
    }

private:
    // stack[0] and stack[1] are free slots; the arguments start at stack[2].
    Ref call_vector(Borrowed obj, PyObject** stack, size_t nargs);

    Ref get_slow(Borrowed obj);
#if WQ_PY_INLINE_VALUES
    // get() where the cache holds for obj's type, which has no data descriptor under the name, and
    // obj's values array has no value at the remembered entry.
    Ref get_not_in_values(Borrowed obj, PyObject** values);
#endif
    Status set_slow(Borrowed obj, Borrowed value);

    bool cached_for(PyTypeObject* tp) const {
        // version_ is never 0 once filled (a tag of 0 is not cached), and type_ is null until then.
        return tp == type_ && internals::type_tag_is(tp, version_) && internals::stamp_holds(owner_, owner_version_);
    }

    // What the type holds under the name (a reference of our own, or null for nothing); never
    // fails.
    Ref type_lookup(PyTypeObject* tp) {
        if (cached_for(tp)) return Ref::borrow(descr_);
        return type_lookup_slow(tp);
    }
    Ref type_lookup_slow(PyTypeObject* tp);

#if WQ_PY_INLINE_VALUES
    // The entry of the name in the shared keys of tp (the instances' values arrays are indexed
    // as it), or -1 when it has none yet; remembered with the type's cache entry when that is
    // for tp. Runs no Python code.
    Py_ssize_t slot_for(PyTypeObject* tp);

    // Whether obj's values array (of an instance of tp, for which the cache holds) has no value
    // under the name, by the remembered entry alone; false when that cannot tell (names were added
    // to the shared keys since they were scanned).
    bool absent_from_values(PyObject** values, PyTypeObject* tp) const {
        if (slot_ >= 0) return !internals::slot_fits(values, slot_) || values[slot_] == nullptr;
        internals::Keys* keys = internals::shared_keys(tp);
        return keys != nullptr && scanned_ == keys->dk_nentries;
    }
#endif

    // The instance dict of obj, or null when it has none (yet).
    static PyObject* instance_dict(PyObject* obj) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_dictoffset > 0) {
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
        }
        if (tp->tp_dictoffset == 0) return nullptr;
        return internals::instance_dict_at_negative_offset(obj);
    }

    // The instance dict's value for the name, or null; null with an exception set only when
    // the lookup failed. The dict is held while it is searched: comparing keys may run Python
    // code that replaces it.
    Ref from_instance_dict(PyObject* obj) {
        PyObject* d = instance_dict(obj);
        if (d == nullptr) return py::failure;
        return from_dict(d);
    }
    Ref from_dict(PyObject* d) {
        Ref dict = Ref::borrow(d);
        return Ref::borrow(hinted_lookup(d, name_.get(), hint_));
    }

    Interned name_;
    PyTypeObject* type_ = nullptr;  // identity only; with version_ it names one state of a type
    unsigned int version_ = 0;
    PyObject* descr_ = nullptr;   // borrowed, or null for "the type has no such name"
    PyObject* owner_ = nullptr;   // the class dict holding descr_ (identity only), null with it
    uint64_t owner_version_ = 0;  // the stamp of that state (internals::dict_stamp)
    Hint hint_;                   // entry of the instance dict where the name was last found
#if WQ_PY_INLINE_VALUES
    // With the type's entry: the name's index in the type's shared keys, or -1 when it was not
    // among their first scanned_ entries (keys only ever gain entries).
    Py_ssize_t slot_ = -1;
    Py_ssize_t scanned_ = 0;
#endif
};

#else  // no cache: each call looks the name up afresh

class Attr {
public:
    explicit Attr(const char* name) noexcept : name_(name) {}
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    PyObject* name() const noexcept { return name_.get(); }

    Ref get(Borrowed o) { return public_path::get(name_.get(), o); }
    Status set(Borrowed o, Borrowed value) { return public_path::set(name_.get(), o, value); }

    // obj.name(args...); a method descriptor is called with obj prepended and no bound method
    // is made, as the interpreter's own method calls do.
    template <class... Args>
    Ref call(Borrowed obj, const Args&... args) {
        PyObject* stack[2 + sizeof...(Args)] = {nullptr, nullptr, Borrowed(args).get()...};
        return public_path::call(name_.get(), obj, stack, sizeof...(Args));
    }

private:
    Interned name_;
};

#endif

}  // namespace py
