/*
 * Declares one initialiser, which takes the module and returns a bool.
 */
#pragma once

#include <Python.h>

namespace qmr {

bool init_drive_ticks(PyObject* module);

}  // namespace qmr
