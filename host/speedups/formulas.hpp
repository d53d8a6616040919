#pragma once

#include <Python.h>

namespace qmr {

bool init_formulas(PyObject* module);

}  // namespace qmr
