// The Py_mod_exec body of an extension whose objects belong to the process, not to one
// interpreter: the host's accelerator and the backtester's replay keep their types and the
// package's objects handed over by _bind in globals that their hot paths read directly, with no
// module to look them up in. The body runs once, in the first module object made; every later
// module object (another interpreter's, or one made after the first left sys.modules) gets the
// same objects by name, as a single-phase module's copied namespace gave them before. Under
// multi-phase initialisation the import system still puts the module in sys.modules while the
// body runs and takes it out again when it fails.
#pragma once

#include <Python.h>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace py {

using ModuleBody = Status (*)(PyObject* module);

// made: the names and objects the first successful body added, null until then.
inline int exec_process_module(PyObject* module, Held& made, ModuleBody body) noexcept {
    PyObject* names = PyModule_GetDict(module);
    if (made) return PyDict_Update(names, made.get());
    Ref before = Ref::steal(PyDict_Copy(names));
    if (!before || !body(module)) return -1;
    Ref added = Ref::steal(PyDict_New());
    if (!added) return -1;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(names, &pos, &key, &value)) {
        const int had = PyDict_Contains(before.get(), key);
        if (had < 0 || (had == 0 && PyDict_SetItem(added.get(), key, value) < 0)) return -1;
    }
    made.reset(std::move(added));
    return 0;
}

}  // namespace py
