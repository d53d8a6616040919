// The strategy class WQibMinute, made as a class statement in the module body makes it.
#pragma once

#include "py/error.hpp"
#include "py/ref.hpp"

namespace module {

// Builds the class from the names the imports bound in `globals` and binds it there.
py::Status define_strategy_class(py::Borrowed globals);

}  // namespace module
