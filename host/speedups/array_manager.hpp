/*
 * Declares the function that adds the ArrayManager type to a module.
 */
#pragma once

#include <Python.h>

namespace qmr {

bool init_array_manager(PyObject* module);

}  // namespace qmr
