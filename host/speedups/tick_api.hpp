#pragma once

#include <Python.h>

namespace qmr {

// Adds the capsule tick_api (see orvan_qmr/tick_api.h); after init_records.
bool init_tick_api(PyObject* module);

}  // namespace qmr
