// The strategy class WQibMinute, made through the whole class-creation protocol (bases resolved,
// metaclass chosen, __prepare__, the namespace filled in order, the metaclass called), so that a
// host's base class or metaclass sees what it sees for a class of its own.
#pragma once

#include "py/error.hpp"
#include "py/ref.hpp"

namespace module {

// Builds the class from the names the imports bound in `globals` and binds it there.
py::Status define_strategy_class(py::Borrowed globals);

}  // namespace module
