// wq_backtest.run._replay: the compiled pieces of the backtest's tick replay (the tick records made
// from the data's columns, and the per-tick loop). wq_backtest.tick_factory imports it when
// present and otherwise runs its Python reference of both.
#include <Python.h>

#include "replay.hpp"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_replay",
    "Compiled tick replay of the backtester.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter finds the initialiser as PyInit_ followed by the module's name, _replay.
PyMODINIT_FUNC PyInit__replay(void) {  // NOLINT(bugprone-reserved-identifier)
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr) return nullptr;
    if (!wqb::init_tick_rows(module) || !wqb::init_drive_ticks(module)) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
