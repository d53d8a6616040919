// Reference types that make ownership explicit.
//
// Rules of use:
//  - Ref owns one strong reference. Build it with Ref::steal(p) for a new reference the C API
//    handed us (most calls returning PyObject*), or Ref::borrow(p) to take a reference of our
//    own to a borrowed pointer. A null Ref means "failed, the interpreter's exception is set".
//  - Borrowed is a non-owning view, for parameters and for pointers that something else keeps
//    alive (the arguments of a call, a dict's item while the dict lives). Only a named Ref
//    gives one: a view of a temporary would dangle at the end of the full expression, so that
//    conversion does not compile.
//  - Give a reference away with release(); never call Py_DECREF on what a Ref holds.
//  - Held is the owned reference of a field in an object's C struct, where a Ref (which has a
//    destructor) cannot live: zeroed memory is an empty Held, and the type's tp_clear or
//    tp_dealloc empties it. Outside these types no code of an extension counts references.
//  - A step that fails returns `py::failure` (see error.hpp); `return {}` does not compile for
//    Ref, Status or Truth, so no failure is ever spelled as an empty value.
#pragma once

#include <Python.h>

#include <type_traits>
#include <utility>

namespace py {

// The one spelling of "this step failed, the interpreter's exception is set". Ref, Status and
// Truth take it implicitly, so `return py::failure;` works whatever a function returns.
struct Failure {
    explicit constexpr Failure() noexcept = default;
};
inline constexpr Failure failure{};

class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    // Implicit: any PyObject* argument is a Borrowed as it is.
    constexpr Borrowed(PyObject* p) noexcept : p_(p) {}  // NOLINT(google-explicit-constructor)
    constexpr PyObject* get() const noexcept { return p_; }
    constexpr explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

class [[nodiscard]] Ref {
public:
    // An empty Ref, to be assigned later; explicit, so `return {}` cannot stand for a failure.
    explicit constexpr Ref() noexcept = default;
    // Implicit, for `return py::failure`.
    constexpr Ref(Failure) noexcept {}  // NOLINT(google-explicit-constructor)
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        p_ = std::exchange(other.p_, nullptr);
        return *this;
    }
    ~Ref() { Py_XDECREF(p_); }

    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    static Ref borrow(Borrowed b) noexcept { return borrow(b.get()); }
    static Ref none() noexcept { return borrow(Py_None); }
    static Ref boolean(bool v) noexcept { return borrow(v ? Py_True : Py_False); }

    PyObject* get() const noexcept { return p_; }
    // Implicit: a named Ref is passed as a Borrowed argument as it is.
    operator Borrowed() const& noexcept { return Borrowed(p_); }  // NOLINT(google-explicit-constructor)
    operator Borrowed() const&& = delete;                         // a view of a temporary would outlive its reference
    explicit operator bool() const noexcept { return p_ != nullptr; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }

private:
    explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// One owned reference kept in a field of an object's C struct (an instance of a type the
// extension defines). Not RAII: the memory the type's allocator zeroed is an empty Held, and the
// type's tp_clear / tp_dealloc calls clear(). It is one pointer of standard layout, so offsetof,
// a PyMemberDef of T_OBJECT and arrays of them see the PyObject* it holds.
class Held {
public:
    Held() = default;
    Held(const Held&) = delete;  // one owner per reference
    Held& operator=(const Held&) = delete;
    PyObject* get() const noexcept { return p_; }
    // Implicit, as for a named Ref: the field is passed as a Borrowed argument as it is.
    operator Borrowed() const noexcept { return Borrowed(p_); }  // NOLINT(google-explicit-constructor)
    explicit operator bool() const noexcept { return p_ != nullptr; }
    // A reference of the caller's own to what it holds (null for an empty field).
    Ref ref() const noexcept { return Ref::borrow(p_); }
    // Holds `value` from now on and gives up what it held before, in that order (as Py_XSETREF),
    // so that a finaliser the old object runs sees the field already changed.
    void reset(Ref value) noexcept {
        PyObject* old = std::exchange(p_, value.release());
        Py_XDECREF(old);
    }
    void reset(Borrowed value) noexcept { reset(Ref::borrow(value)); }
    // Holds `value` from now on and hands back what it held before, for the caller to give up
    // once the rest of its object is consistent again.
    [[nodiscard]] Ref exchange(Ref value) noexcept { return Ref::steal(std::exchange(p_, value.release())); }
    void clear() noexcept { Py_CLEAR(p_); }
    // Moves the reference out, leaving the field empty.
    Ref take() noexcept { return Ref::steal(std::exchange(p_, nullptr)); }
    // An empty field in memory its allocator did not zero (PyObject_GC_New); it releases nothing.
    void start_empty() noexcept { p_ = nullptr; }
    // For tp_traverse.
    int visit(visitproc visit, void* arg) const { return p_ != nullptr ? visit(p_, arg) : 0; }

private:
    PyObject* p_;  // no initialiser: a Held lives in memory the interpreter allocated and zeroed
};
static_assert(std::is_standard_layout_v<Held> && std::is_trivially_default_constructible_v<Held> &&
              std::is_trivially_destructible_v<Held> && sizeof(Held) == sizeof(PyObject*));

// Strong references to `count` objects taken for the length of a call and given back after it,
// as a Python frame holds its arguments; the objects must outlive the array that names them. Plain
// functions, not a scope object: the call they serve is the one every round of a recursion through
// the strategy puts on the C stack, and an object with a destructor in that frame makes it larger
// (under AddressSanitizer by a red zone either side).
inline void hold_arguments(PyObject* const* objects, int count) noexcept {
    for (int i = 0; i < count; ++i) Py_INCREF(objects[i]);
}

inline void release_arguments(PyObject* const* objects, int count) noexcept {
    for (int i = 0; i < count; ++i) Py_DECREF(objects[i]);
}

// A strong reference stored into a PyObject* slot the interpreter owns (an instance's values
// array): a new reference to `value` goes in, and what the slot held comes back.
[[nodiscard]] inline Ref exchange_stored(PyObject*& slot, Borrowed value) noexcept {
    return Ref::steal(std::exchange(slot, Ref::borrow(value).release()));
}

// A new reference to `p` for a C API slot that returns one (a getter, a method's result).
inline PyObject* new_reference(Borrowed p) noexcept { return Ref::borrow(p).release(); }

}  // namespace py
