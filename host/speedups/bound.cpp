/*
 * Holds the Python objects that the compiled operations need in namespace-level slots, filled by
 * name at run time. bind finds the slot through a table of names and pointers. Operations test a
 * slot for null before using it and report an empty one through missing.
 */
#include "bound.hpp"

#include <cstring>

namespace qmr::bound {

py::Held interval_minute;
py::Held update_tick;
py::Held update_bar;
py::Held ema;
py::Held cross;
py::Held ndarray;
py::Held empty;
py::Held float64;
py::Held bool_;

namespace {

struct Entry {
    const char* name;
    py::Held* target;
};

// A new slot needs a row here too, or bind rejects its name with KeyError.
const Entry kEntries[] = {
    {"interval_minute", &interval_minute},
    {"update_tick", &update_tick},
    {"update_bar", &update_bar},
    {"ema", &ema},
    {"cross", &cross},
    {"ndarray", &ndarray},
    {"empty", &empty},
    {"float64", &float64},
    {"bool_", &bool_},
};

}  // namespace

PyObject* bind(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 2 || !PyUnicode_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "_bind(name, value) takes a name and a value");
        return nullptr;
    }
    const char* name = PyUnicode_AsUTF8(args[0]);
    // A string with lone surrogates has no UTF-8 form; the exception is already set.
    if (name == nullptr) return nullptr;
    for (const Entry& e : kEntries) {
        if (std::strcmp(e.name, name) == 0) {
            e.target->reset(py::Borrowed(args[1]));
            Py_RETURN_NONE;
        }
    }
    PyErr_Format(PyExc_KeyError, "_bind: no such name %R", args[0]);
    return nullptr;
}

// The null result lets a caller raise and return in one statement.
PyObject* missing(const char* what) {
    PyErr_Format(PyExc_RuntimeError, "orvan_ctastrategy.qmr._speedups: %s used before the package bound it", what);
    return nullptr;
}

}  // namespace qmr::bound
