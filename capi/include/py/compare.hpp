// The strategy's three kinds of test, kept apart because they differ for odd values:
// the object truth test, "equals True" (an equality comparison whose result is then
// truth-tested, so 1 and numpy's True count but 2 does not), and text equality.
#pragma once

#include <Python.h>

#include <cstring>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace py {

inline Truth truth(Borrowed x) {
    // The two answers the strategy's flags nearly always are, without the call.
    if (x.get() == Py_True) return Truth::of(true);
    if (x.get() == Py_False) return Truth::of(false);
    return Truth::from_int(PyObject_IsTrue(x.get()));
}

// `x == True`, then its truth.
inline Truth equals_true(Borrowed x) {
    if (x.get() == Py_True) return Truth::of(true);
    if (x.get() == Py_False) return Truth::of(false);
    Ref r = Ref::steal(PyObject_RichCompare(x.get(), Py_True, Py_EQ));
    if (!r) return py::failure;
    return truth(r);
}

// `x == None`, then its truth.
inline Truth equals_none(Borrowed x) {
    if (x.get() == Py_None) return Truth::of(true);
    Ref r = Ref::steal(PyObject_RichCompare(x.get(), Py_None, Py_EQ));
    if (!r) return py::failure;
    return truth(r);
}

// Equality of two exact, ready str objects, as str.__eq__ decides it: same length, same kind,
// same code units.
inline bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
}

// `x == text` for a str constant; the identity shortcut cannot change the answer there, and
// neither can comparing the characters directly when x is an exact str too.
inline Truth equals(Borrowed x, Borrowed text) {
    PyObject* v = x.get();
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_READY(v)) return Truth::of(same_text(v, text.get()));
    return Truth::from_int(PyObject_RichCompareBool(v, text.get(), Py_EQ));
}

// `x in [a, b]`: each element compared with x in turn, as list membership does.
inline Truth is_one_of(Borrowed x, Borrowed a, Borrowed b) {
    PyObject* v = x.get();
    if (PyUnicode_CheckExact(v) && PyUnicode_IS_READY(v)) {
        return Truth::of(same_text(a.get(), v) || same_text(b.get(), v));
    }
    int rc = PyObject_RichCompareBool(a.get(), x.get(), Py_EQ);
    if (rc != 0) return Truth::from_int(rc);
    return Truth::from_int(PyObject_RichCompareBool(b.get(), x.get(), Py_EQ));
}

}  // namespace py
