#pragma once

#include <Python.h>

namespace qmr {

bool init_tick_rows(PyObject* module);

}  // namespace qmr
