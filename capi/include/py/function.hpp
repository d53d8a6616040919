// The function object type that becomes the strategy class's methods.
//
// It behaves as a Python function does where a host can tell: it binds to instances
// (tp_descr_get returns a bound method), it is a method descriptor, so `obj.meth(x)` calls it
// with obj prepended and builds no bound method, it is called through vectorcall, keyword
// arguments are matched by name, and a wrong call raises the TypeError a Python function of
// the same signature and qualified name raises. It carries __name__, __qualname__, __doc__,
// __module__, __annotations__ and __globals__, and __signature__ for inspect.
#pragma once

#include <Python.h>

#include <span>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace py {

struct Function;

// A method body: receives the bound arguments in parameter order, self first, and returns a
// new reference (None for the strategy's callbacks) or null with the exception set.
using Body = Ref (*)(Function& fn, PyObject* const* args);

// The largest frame a call binds: every method table checks its parameter lists against it
// at compile time (see FunctionSpec::fits).
inline constexpr size_t kMaxParams = 8;

struct Annotation {
    const char* param;        // parameter name, or null when there is none
    const char* global_name;  // the module-namespace name whose value annotates it
};

struct FunctionSpec {
    const char* name;
    const char* doc;
    std::span<const char* const> params;  // parameter names, self first; the count is its size
    Annotation annotation;
    Body body;

    constexpr int nparams() const noexcept { return static_cast<int>(params.size()); }
    // Whether a call of this method fits the frame the call machinery binds into.
    constexpr bool fits() const noexcept { return !params.empty() && params.size() <= kMaxParams; }
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    Held params;  // tuple of interned parameter names
    Held name;
    Held qualname;
    Held doc;
    Held module;
    Held annotations;    // dict, made on first use when empty
    Held globals;        // the module namespace the body looks names up in
    Held owner;          // the class whose body defined it, for super(); empty until set
    PyObject* weakrefs;  // the weak reference list the interpreter keeps: no reference of ours
};

Status ready_function_type();

// A new function for `spec`, qualified as "<class_qualname>.<name>".
Ref make_function(const FunctionSpec& spec, Borrowed class_qualname, Borrowed module_name, Borrowed globals,
                  Ref annotations);

bool is_function(Borrowed obj);
void set_owner(Borrowed fn, Borrowed cls);

}  // namespace py
