// wq_backtest.run._replay: the compiled pieces of the backtest's tick replay (the tick records made
// from the data's columns, and the per-tick loop). wq_backtest.tick_factory imports it when
// present and otherwise runs its Python reference of both.
#include <Python.h>

#include "py/error.hpp"
#include "py/process_module.hpp"
#include "py/ref.hpp"
#include "replay.hpp"

namespace {

py::Status make_parts(PyObject* module) {
    if (!wqb::init_tick_rows(module) || !wqb::init_drive_ticks(module)) return py::failure;
    return py::Status::ok();
}

// The types are the process's (see py/process_module.hpp): made by the first module object,
// handed to every later one.
py::Held parts;

int execute(PyObject* module) noexcept { return py::exec_process_module(module, parts, make_parts); }

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(execute)},
    {0, nullptr},
};

// Multi-phase, as the strategy's module is. No per-module state (m_size 0): the per-tick loop
// reaches its types through globals, without a module to ask, so the state is the process's; a
// state pointer all the same, so that importlib.reload() leaves the module as it is.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_replay",
    "Compiled tick replay of the backtester.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The interpreter finds the initialiser as PyInit_ followed by the module's name, _replay.
PyMODINIT_FUNC PyInit__replay(void) {  // NOLINT(bugprone-reserved-identifier)
    return PyModuleDef_Init(&module_def);
}
