// Error propagation. A failing step returns null (Ref) or false (Status) with the interpreter's
// exception already set by whoever failed; callers pass that on untouched, so the host sees the
// very exception object its own code raised.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace py {

// Success or failure of a step that produces no value.
class [[nodiscard]] Status {
public:
    // A default Status is a failure, so that `return {}` propagates one (see PY_TRY).
    Status() noexcept : ok_(false) {}
    static Status ok() noexcept { return Status(true); }
    static Status error() noexcept { return Status(false); }
    // From a C API int result: negative means the exception is set.
    static Status from_int(int rc) noexcept { return Status(rc >= 0); }
    static Status from(const Ref& r) noexcept { return Status(static_cast<bool>(r)); }
    explicit operator bool() const noexcept { return ok_; }

private:
    explicit Status(bool ok) noexcept : ok_(ok) {}
    bool ok_;
};

// The outcome of a truth test or comparison: true, false, or failed with the exception set.
class [[nodiscard]] Truth {
public:
    Truth() noexcept : v_(-1) {}  // failed, for `return {}`
    static Truth from_int(int rc) noexcept { return Truth(rc < 0 ? -1 : rc != 0); }
    static Truth of(bool v) noexcept { return Truth(v ? 1 : 0); }
    bool failed() const noexcept { return v_ < 0; }
    bool value() const noexcept { return v_ > 0; }

private:
    explicit Truth(int v) noexcept : v_(v) {}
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
#define PY_TRY(expr)                     \
    do {                                 \
        if (!(expr)) return {};          \
    } while (0)

// Declares `var` holding the Ref of `expr`, returning early when it is null.
#define PY_LET(var, expr)                \
    ::py::Ref var = (expr);              \
    if (!var) return {}
