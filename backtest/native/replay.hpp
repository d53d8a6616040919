// The pieces of wq_backtest.run._replay, each adding its names to the module.
#pragma once

#include <Python.h>

namespace wqb {

bool init_tick_rows(PyObject* module);
bool init_drive_ticks(PyObject* module);

}  // namespace wqb
