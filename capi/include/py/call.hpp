// Calling Python objects through vectorcall, with the argument arrays on the C stack and the
// slot in front of them left free (PY_VECTORCALL_ARGUMENTS_OFFSET), so that a callee which is
// a bound method can prepend its self without copying.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace py {

// PyObject_Vectorcall, except that a Python function or a bound method is called through its own
// vectorcall entry. The generic entry adds a thread-state lookup and a check of the result against
// the error indicator, which is there for C callees that break the protocol; these two never do
// (and a bound method calls its function through the generic entry itself).
inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (PyFunction_Check(callable) || PyMethod_Check(callable)) {
        if (vectorcallfunc entry = PyVectorcall_Function(callable)) return entry(callable, args, nargsf, kwnames);
    }
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

template <class... Args>
Ref call(Borrowed callable, const Args&... args) {
    PyObject* stack[1 + sizeof...(Args)] = {nullptr, Borrowed(args).get()...};
    return Ref::steal(vectorcall(callable.get(), stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Positional arguments followed by the keyword values named, in order, by `kwnames`.
template <class... Args>
Ref call_kw(Borrowed callable, size_t nargs, Borrowed kwnames, const Args&... args) {
    PyObject* stack[1 + sizeof...(Args)] = {nullptr, Borrowed(args).get()...};
    return Ref::steal(vectorcall(callable.get(), stack + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
}

}  // namespace py
