// The strategy's own methods that its other methods call, looked up on the instance, so that a
// subclass's override runs and a replaced bound method is seen.
#pragma once

#include "py/error.hpp"
#include "py/ref.hpp"

namespace strategy::step {

py::Status on_stop(py::Borrowed self);
py::Status get_indicator(py::Borrowed self);
py::Status get_signal(py::Borrowed self, py::Borrowed bar);
py::Ref bound_on_bar(py::Borrowed self);  // self.on_bar, for the bar generator to call

}  // namespace strategy::step
