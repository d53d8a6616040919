/*
 * Each step goes through a by-name attribute of the instance and reduces the outcome to success or
 * failure, except bound_on_bar, which hands the looked-up callable back to its caller.
 */
#include "strategy/steps.hpp"

#include "py/attr.hpp"

namespace strategy::step {

namespace {

py::Attr on_stop_method("on_stop");
py::Attr on_bar_method("on_bar");
py::Attr get_indicator_method("get_indicator");
py::Attr get_signal_method("get_signal");

// The methods' results (None) are not used.
py::Status dropped(py::Ref result) { return py::Status::from(result); }

}  // namespace

// A null result becomes a failed Status with the exception still set; any other object counts as
// success.
py::Status on_stop(py::Borrowed self) { return dropped(on_stop_method.call(self)); }
py::Status get_indicator(py::Borrowed self) { return dropped(get_indicator_method.call(self)); }
py::Status get_signal(py::Borrowed self, py::Borrowed bar) { return dropped(get_signal_method.call(self, bar)); }
py::Ref bound_on_bar(py::Borrowed self) { return on_bar_method.get(self); }

}  // namespace strategy::step
