// The module's imports, made through the built-in __import__ at absolute level with the names
// bound one at a time, so that a replaced builtins.__import__, a lazy module's __getattr__ and a
// circular import see the calls, in the order, that any importer of these names makes.
#pragma once

#include <span>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace module {

// import <name>, bound under its own name.
py::Status import_module(py::Borrowed globals, const char* name);

// from <module> import <names...>, each bound in `globals` before the next is taken.
py::Status import_from(py::Borrowed globals, const char* module, std::span<const char* const> names);

}  // namespace module
