// A global name looked up the way a function body looks it up: in the function's module
// namespace, then in the builtins, else NameError. Each call looks the name up afresh: remembering
// the hit against the namespace's state saved the callbacks 0-6 % of their instructions
// (bench/README.md, "Cost per callback"), too little for a private path.
#pragma once

#include <Python.h>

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
};

}  // namespace py
