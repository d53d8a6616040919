// The strategy's three kinds of test, kept apart because they differ for odd values:
// the object truth test, "equals True" (an equality comparison whose result is then
// truth-tested, so 1 and numpy's True count but 2 does not), and text equality.
#pragma once

#include <Python.h>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace py {

inline Truth truth(Borrowed x) { return Truth::from_int(PyObject_IsTrue(x.get())); }

// `x == True`, then its truth.
inline Truth equals_true(Borrowed x) {
    if (x.get() == Py_True) return Truth::of(true);
    if (x.get() == Py_False) return Truth::of(false);
    Ref r = Ref::steal(PyObject_RichCompare(x.get(), Py_True, Py_EQ));
    if (!r) return {};
    return truth(r);
}

// `x == None`, then its truth.
inline Truth equals_none(Borrowed x) {
    if (x.get() == Py_None) return Truth::of(true);
    Ref r = Ref::steal(PyObject_RichCompare(x.get(), Py_None, Py_EQ));
    if (!r) return {};
    return truth(r);
}

// `x == text` for a str constant; the identity shortcut cannot change the answer there.
inline Truth equals(Borrowed x, Borrowed text) {
    return Truth::from_int(PyObject_RichCompareBool(x.get(), text.get(), Py_EQ));
}

// `x in [a, b]`: each element compared with x in turn, as list membership does.
inline Truth is_one_of(Borrowed x, Borrowed a, Borrowed b) {
    int rc = PyObject_RichCompareBool(a.get(), x.get(), Py_EQ);
    if (rc != 0) return Truth::from_int(rc);
    return Truth::from_int(PyObject_RichCompareBool(b.get(), x.get(), Py_EQ));
}

}  // namespace py
