// Text constants turned into Python strings once, when the module initialises, and shared by
// every call after that. Declare one at namespace scope next to the code that uses it; the
// constructor only records it, so no Python object exists before the interpreter asks for the
// module.
#pragma once

#include <Python.h>

#include "py/error.hpp"

namespace py {

class Interned {
public:
    explicit Interned(const char* utf8) noexcept;
    Interned(const Interned&) = delete;
    Interned& operator=(const Interned&) = delete;

    PyObject* get() const noexcept { return obj_; }
    // Implicit: a constant is passed as a Borrowed argument as it is.
    operator Borrowed() const noexcept { return Borrowed(obj_); }  // NOLINT(google-explicit-constructor)
    const char* utf8() const noexcept { return utf8_; }

    // Makes every declared constant; safe to call again after a failed attempt. The strings
    // live until the process ends, like the interpreter's own interned names.
    static Status intern_all() noexcept;

private:
    const char* utf8_;
    PyObject* obj_ = nullptr;
    Interned* next_;
    static Interned*& head() noexcept;
};

}  // namespace py
