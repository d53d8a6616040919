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
//  - A step that fails returns `py::failure` (see error.hpp); `return {}` does not compile for
//    Ref, Status or Truth, so no failure is ever spelled as an empty value.
#pragma once

#include <Python.h>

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

}  // namespace py
