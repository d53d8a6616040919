// on_trade: a fill decides the kind of the next order, "close" after an opening fill and
// "open" after a closing one, in the strategy's trading direction.
#include "engine/host.hpp"
#include "py/compare.hpp"
#include "strategy/methods.hpp"
#include "strategy/state.hpp"
#include "strategy/texts.hpp"

namespace strategy {

namespace f = field;
namespace t = text;

namespace {

// Sets offset from the fill's side: `on_long` for a long fill ("多"), `on_short` for a short
// one ("空"); any other side leaves it as it is.
py::Status follow_fill(py::Borrowed self, py::Borrowed trade, py::Borrowed on_long, py::Borrowed on_short) {
    PY_LET(side, engine::fill_direction_value(trade));
    py::Truth is_long = py::equals(side, t::long_fill);
    if (is_long.failed()) return py::failure;
    if (is_long.value()) return f::offset.set(self, on_long);
    py::Truth is_short = py::equals(side, t::short_fill);
    if (is_short.failed()) return py::failure;
    if (is_short.value()) return f::offset.set(self, on_short);
    return py::Status::ok();
}

}  // namespace

py::Ref on_trade(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    py::Borrowed trade = args[1];

    PY_LET(direction, f::direction.get(self));
    py::Truth trades_long = py::equals(direction, t::buy);
    if (trades_long.failed()) return py::failure;
    if (trades_long.value()) {
        PY_TRY(follow_fill(self, trade, t::close, t::open));
    } else {
        // Read `direction` again for the sell test: a host may change it between the two tests
        // (through a descriptor behind the field, or code run by the first comparison), and each
        // read is observable.
        PY_LET(direction_again, f::direction.get(self));
        py::Truth trades_short = py::equals(direction_again, t::sell);
        if (trades_short.failed()) return py::failure;
        if (trades_short.value()) PY_TRY(follow_fill(self, trade, t::open, t::close));
    }
    PY_TRY(engine::put_event(self));
    return py::Ref::none();
}

}  // namespace strategy
