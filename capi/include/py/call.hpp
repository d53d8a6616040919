// Calling Python objects through vectorcall, with the argument arrays on the C stack and the
// slot in front of them left free (PY_VECTORCALL_ARGUMENTS_OFFSET), so that a callee which is
// a bound method can prepend its self without copying.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace py {

template <class... Args>
Ref call(Borrowed callable, const Args&... args) {
    PyObject* stack[1 + sizeof...(Args)] = {nullptr, Borrowed(args).get()...};
    return Ref::steal(
        PyObject_Vectorcall(callable.get(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Positional arguments followed by the keyword values named, in order, by `kwnames`.
template <class... Args>
Ref call_kw(Borrowed callable, size_t nargs, Borrowed kwnames, const Args&... args) {
    PyObject* stack[1 + sizeof...(Args)] = {nullptr, Borrowed(args).get()...};
    return Ref::steal(
        PyObject_Vectorcall(callable.get(), stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace py
