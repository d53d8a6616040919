// Error propagation. A failing step returns py::failure (a null Ref, a failed Status or Truth)
// with the interpreter's exception already set by whoever failed; callers pass that on
// untouched, so the host sees the very exception object its own code raised. None of the three
// types can be made from `{}`: success and failure are always written out.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace py {

// Success or failure of a step that produces no value.
class [[nodiscard]] Status {
public:
    Status() = delete;
    // Implicit, for `return py::failure`.
    constexpr Status(Failure) noexcept : ok_(false) {}  // NOLINT(google-explicit-constructor)
    static constexpr Status ok() noexcept { return Status(true); }
    // From a C API int result: negative means the exception is set.
    static constexpr Status from_int(int rc) noexcept { return Status(rc >= 0); }
    static Status from(const Ref& r) noexcept { return Status(static_cast<bool>(r)); }
    explicit constexpr operator bool() const noexcept { return ok_; }

private:
    explicit constexpr Status(bool ok) noexcept : ok_(ok) {}
    bool ok_;
};

// The outcome of a truth test or comparison: true, false, or failed with the exception set.
class [[nodiscard]] Truth {
public:
    Truth() = delete;
    // Implicit, for `return py::failure`.
    constexpr Truth(Failure) noexcept : v_(-1) {}  // NOLINT(google-explicit-constructor)
    static constexpr Truth from_int(int rc) noexcept { return Truth(rc < 0 ? -1 : rc != 0); }
    static constexpr Truth of(bool v) noexcept { return Truth(v ? 1 : 0); }
    constexpr bool failed() const noexcept { return v_ < 0; }
    constexpr bool value() const noexcept { return v_ > 0; }

private:
    explicit constexpr Truth(int v) noexcept : v_(v) {}
    int v_;
};

// Keeps the pending exception aside while cleanup code runs, then puts the same objects back.
class ExceptionStash {
public:
    ExceptionStash() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ExceptionStash(const ExceptionStash&) = delete;
    ExceptionStash& operator=(const ExceptionStash&) = delete;
    ~ExceptionStash() {
        PyErr_Clear();  // anything the cleanup raised loses to the original failure
        PyErr_Restore(type_, value_, tb_);
    }

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

}  // namespace py

// Return early with the exception still set when a step fails.
#define PY_TRY(expr)                       \
    do {                                   \
        if (!(expr)) return ::py::failure; \
    } while (0)

// Declares `var` holding the Ref of `expr`, returning early when it is null. `var` is the name
// being declared, which cannot stand in parentheses.
#define PY_LET(var, expr)                                            \
    ::py::Ref var = (expr); /* NOLINT(bugprone-macro-parentheses) */ \
    if (!(var)) return ::py::failure
