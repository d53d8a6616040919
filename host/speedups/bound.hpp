// Python objects the package hands over at import (see _accelerator.py): the Python reference
// of every accelerated operation, which runs whenever its input is not of the plain kind the
// compiled path handles, and the constants and numpy pieces the compiled path uses.
#pragma once

#include <Python.h>

namespace qmr::bound {

extern PyObject* interval_minute;  // Interval.MINUTE
extern PyObject* update_tick;      // the reference BarGenerator.update_tick
extern PyObject* update_bar;       // the reference ArrayManager.update_bar
extern PyObject* ema;              // the reference EMA
extern PyObject* cross;            // the reference CROSS
extern PyObject* ndarray;          // numpy.ndarray
extern PyObject* empty;            // numpy.empty
extern PyObject* float64;          // numpy.float64
extern PyObject* bool_;            // numpy.bool_

// _bind(name, value): stores one of the above by its name.
PyObject* bind(PyObject* module, PyObject* const* args, Py_ssize_t nargs);

// The TypeError raised when a part runs before the package bound what it needs.
PyObject* missing(const char* what);

}  // namespace qmr::bound
