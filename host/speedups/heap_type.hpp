// Types made from a spec whose name carries the module path ("pkg.mod.Name"): __module__ comes
// from it, and tp_name is then cut to the bare class name, as a class statement's type has
// it, so that the interpreter's messages ("'TickData' object has no attribute ...") read the
// same as for the Python classes these types stand in for.
#pragma once

#include <Python.h>

#include <cstring>

#include "py/ref.hpp"

namespace qmr {

inline py::Ref new_heap_type(PyType_Spec& spec) {
    py::Ref type = py::Ref::steal(PyType_FromSpec(&spec));
    if (!type) return type;
    if (const char* dot = std::strrchr(spec.name, '.')) {
        reinterpret_cast<PyTypeObject*>(type.get())->tp_name = dot + 1;  // spec.name is a literal
    }
    return type;
}

}  // namespace qmr
