/*
 * Declares the bar generator's type object and the initialiser called during module start-up.
 */
#pragma once

#include <Python.h>

namespace qmr {

extern PyTypeObject* bar_generator_type;
bool init_bar_generator(PyObject* module);

}  // namespace qmr
