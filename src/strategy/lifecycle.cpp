// on_init, on_start and on_stop: the log lines, the history request, the start checks of the
// two text parameters, and the switch between the idle and the running state.
#include "engine/host.hpp"
#include "py/compare.hpp"
#include "strategy/methods.hpp"
#include "strategy/state.hpp"
#include "strategy/steps.hpp"
#include "strategy/texts.hpp"

namespace strategy {

namespace f = field;
namespace t = text;

namespace {

// Days of minute bars the strategy asks the engine to replay before it starts.
constexpr long kHistoryDays = 3;

// Whether the text parameter holds one of its two allowed values. When it does not, the error is
// logged and the strategy stops itself through the instance, so an override of on_stop runs.
py::Truth accept(py::Borrowed self, py::Attr& parameter, py::Borrowed a, py::Borrowed b, py::Borrowed error_line) {
    py::Ref value = parameter.get(self);
    if (!value) return py::failure;
    py::Truth known = py::is_one_of(value, a, b);
    if (known.failed() || known.value()) return known;
    if (!engine::write_log(self, error_line) || !step::on_stop(self)) return py::failure;
    return known;
}

py::Status set_state(py::Borrowed self, bool running) {
    PY_TRY(engine::set_trading(self, running));
    PY_TRY(f::grid_ready.set(self, running ? Py_True : Py_False));
    return f::go_ready.set(self, running ? t::done : t::waiting);
}

}  // namespace

py::Ref on_init(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    PY_TRY(engine::write_log(self, t::log_on_init));
    PY_TRY(engine::load_bar(self, kHistoryDays));
    return py::Ref::none();
}

py::Ref on_start(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    PY_TRY(engine::write_log(self, t::log_on_start));

    py::Truth direction_known = accept(self, f::direction, t::buy, t::sell, t::error_direction);
    if (direction_known.failed()) return py::failure;
    if (!direction_known.value()) return py::Ref::none();
    py::Truth offset_known = accept(self, f::offset, t::open, t::close, t::error_offset);
    if (offset_known.failed()) return py::failure;
    if (!offset_known.value()) return py::Ref::none();

    PY_TRY(set_state(self, true));
    PY_TRY(engine::put_event(self));
    return py::Ref::none();
}

py::Ref on_stop(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    PY_TRY(engine::write_log(self, t::log_on_stop));
    PY_TRY(set_state(self, false));
    PY_TRY(engine::put_event(self));
    return py::Ref::none();
}

}  // namespace strategy
