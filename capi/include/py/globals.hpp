// A global name looked up the way a function body looks it up: in the function's module
// namespace, then in the builtins, else NameError. The hit in the module namespace is cached
// against the namespace's state (its version on 3.10 and 3.11, a dict watcher on 3.12 and 3.13;
// see version_internals.hpp), which changes on every store into that dict, so rebinding the name
// is seen by the next call. The cached value is borrowed: the state changes before a replaced or
// deleted value is released, and a dict made later at the same address is in a state never seen
// before, so an entry that still matches names a value the dict holds. Nothing stays alive for
// the cache's sake, in this interpreter or after the one that filled it has ended.
#pragma once

#include <Python.h>

#include <cstdint>

#include "py/interned.hpp"
#include "py/ref.hpp"
#include "py/version_internals.hpp"

namespace py {

class GlobalName {
public:
    explicit GlobalName(const char* name) noexcept : name_(name) {}
    GlobalName(const GlobalName&) = delete;
    GlobalName& operator=(const GlobalName&) = delete;

    Ref get(Borrowed globals);

private:
    Interned name_;
#if WQ_PY_CACHE
    PyObject* dict_ = nullptr;  // identity only; with version_ it names one state of a dict
    uint64_t version_ = 0;
    PyObject* value_ = nullptr;  // borrowed from the dict, valid while its state is version_
#endif
};

}  // namespace py
