// Attribute access by name with a per-call-site cache.
//
// Each Attr stands for one place in the code that reads, writes or calls one attribute. It
// remembers what the receiver's type holds under that name, keyed on the type's version tag
// (which the interpreter invalidates whenever the type or one of its bases changes), so a
// repeated call skips the walk over the MRO, and at which entry of the instance dict the name
// was last found. The order of the generic attribute protocol is kept exactly: data
// descriptors of the type, then the instance dict, then other descriptors and plain class
// values. Receivers whose type has its own __getattribute__, __getattr__ or __setattr__ always
// go through the interpreter's generic call, and so do misses, so every AttributeError is the
// interpreter's own.
#pragma once

#include <Python.h>

#include "py/dict_hint.hpp"
#include "py/error.hpp"
#include "py/interned.hpp"
#include "py/ref.hpp"

namespace py {

class Attr {
public:
    explicit Attr(const char* name) noexcept : name_(name) {}
    Attr(const Attr&) = delete;
    Attr& operator=(const Attr&) = delete;

    PyObject* name() const noexcept { return name_.get(); }

    Ref get(Borrowed obj);
    Status set(Borrowed obj, Borrowed value);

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

    // What the type holds under the name (a new reference, or null for nothing); never fails.
    Ref type_lookup(PyTypeObject* tp) {
        if (tp == type_ && tp->tp_version_tag == version_ && version_ != 0 &&
            PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) {
            return Ref::borrow(descr_);
        }
        return type_lookup_slow(tp);
    }
    Ref type_lookup_slow(PyTypeObject* tp);

    // The instance dict of obj, or null when it has none (yet).
    static PyObject* instance_dict(PyObject* obj) {
        PyTypeObject* tp = Py_TYPE(obj);
        if (tp->tp_dictoffset > 0) {
            return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
        }
        if (tp->tp_dictoffset == 0) return nullptr;
        PyObject** dictptr = _PyObject_GetDictPtr(obj);
        return dictptr != nullptr ? *dictptr : nullptr;
    }

    // The instance dict's value for the name, or null; null with an exception set only when
    // the lookup failed. The dict is held while it is searched: comparing keys may run Python
    // code that replaces it.
    Ref from_instance_dict(PyObject* obj) {
        PyObject* d = instance_dict(obj);
        if (d == nullptr) return {};
        Ref dict = Ref::borrow(d);
        return Ref::borrow(hinted_lookup(d, name_.get(), hint_));
    }

    Interned name_;
    PyTypeObject* type_ = nullptr;  // identity only; with version_ it names one state of a type
    unsigned int version_ = 0;
    PyObject* descr_ = nullptr;  // strong reference, or null for "the type has no such name"
    Py_ssize_t hint_ = -1;       // entry of the instance dict where the name was last found
};

}  // namespace py
