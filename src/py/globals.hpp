// A global name looked up the way a function body looks it up: in the function's module
// namespace, then in the builtins, else NameError. The hit in the module namespace is cached
// against the dict's version tag, which changes on every store into that dict, so rebinding
// the name is seen by the next call.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py/interned.hpp"
#include "py/ref.hpp"

namespace py {

class GlobalName {
public:
    explicit GlobalName(const char* name) noexcept : name_(name) {}
    GlobalName(const GlobalName&) = delete;
    GlobalName& operator=(const GlobalName&) = delete;

    Ref get(Borrowed globals);

private:
    Interned name_;
    PyObject* dict_ = nullptr;  // identity only; with version_ it names one state of a dict
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;  // strong reference
};

}  // namespace py
