// Python objects the package hands over at import (see _accelerator.py): the Python reference
// of every accelerated operation, which runs whenever its input is not of the plain kind the
// compiled path handles, and the constants and numpy pieces the compiled path uses.
#pragma once

#include <Python.h>

#include "py/ref.hpp"

namespace qmr::bound {

extern py::Held interval_minute;  // Interval.MINUTE
extern py::Held update_tick;      // the reference BarGenerator.update_tick
extern py::Held update_bar;       // the reference ArrayManager.update_bar
extern py::Held ema;              // the reference EMA
extern py::Held cross;            // the reference CROSS
extern py::Held ndarray;          // numpy.ndarray
extern py::Held empty;            // numpy.empty
extern py::Held float64;          // numpy.float64
extern py::Held bool_;            // numpy.bool_

// _bind(name, value): stores one of the above by its name.
PyObject* bind(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The TypeError raised when a part runs before the package bound what it needs.
PyObject* missing(const char* what);

}  // namespace qmr::bound
