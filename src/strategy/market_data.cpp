// on_tick and on_bar: ticks feed the bar generator; each finished bar updates the window, runs
// the indicator and signal steps, and a running strategy with a signal sends one order at the
// last traded price of the stored tick.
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

// Whether the strategy acts on `flag`: grid_ready equals True, and only then is the flag read
// and compared. Equality with True rather than truth, so 1 and numpy's True count and a
// non-empty text does not.
py::Truth ready_with(py::Borrowed self, py::Attr& flag) {
    py::Ref grid_ready = f::grid_ready.get(self);
    if (!grid_ready) return py::failure;
    py::Truth ready = py::equals_true(grid_ready);
    if (ready.failed() || !ready.value()) return ready;
    py::Ref signal = flag.get(self);
    if (!signal) return py::failure;
    return py::equals_true(signal);
}

// The order a signal sends in each trading direction, tested in this order: a buy signal
// opens long with "buy" and closes short with "sell"; a sell signal opens short with "sell" and
// closes long with "buy".
struct Branch {
    py::Interned& first_direction;
    engine::Order first_order;
    py::Interned& second_direction;
    engine::Order second_order;
    py::Interned& ok_line;
};

const Branch buy_signal{t::buy, engine::Order::buy, t::sell, engine::Order::cover, t::log_buy_ok};
const Branch sell_signal{t::sell, engine::Order::short_, t::buy, engine::Order::sell, t::log_sell_ok};

// Which order the direction selects; false in `known` when it is neither text.
py::Status choose_order(py::Borrowed self, const Branch& branch, engine::Order& order, bool& known) {
    known = true;
    PY_LET(direction, f::direction.get(self));
    py::Truth first = py::equals(direction, branch.first_direction);
    if (first.failed()) return py::failure;
    if (first.value()) {
        order = branch.first_order;
        return py::Status::ok();
    }
    // Read `direction` again for the second test: the first comparison, or a property or
    // descriptor behind the field, may run host code that changes it in between, and each read is
    // observable, so the second test sees the direction as it is then.
    PY_LET(direction_again, f::direction.get(self));
    py::Truth second = py::equals(direction_again, branch.second_direction);
    if (second.failed()) return py::failure;
    order = branch.second_order;
    known = second.value();
    return py::Status::ok();
}

py::Status act_on_signal(py::Borrowed self, const Branch& branch) {
    PY_LET(tick, f::last_tick.get(self));
    PY_LET(price, engine::last_price(tick));
    PY_TRY(f::price_start.set(self, price));
    // The log line and the order read the stored price back, as the engine would see it.
    PY_LET(logged_price, f::price_start.get(self));
    PY_LET(formatted, py::Ref::steal(PyObject_Format(logged_price.get(), nullptr)));
    PY_LET(line, py::Ref::steal(PyUnicode_Concat(t::log_price_prefix.get(), formatted.get())));
    PY_TRY(engine::write_log(self, line));

    engine::Order order = branch.first_order;
    bool known = true;
    PY_TRY(choose_order(self, branch, order, known));
    if (!known) {
        // No order went out, so no OK line: say why instead.
        return engine::write_log(self, t::error_direction);
    }
    PY_LET(order_price, f::price_start.get(self));
    PY_LET(vol, f::vol.get(self));
    PY_LET(order_id, engine::send_order(self, order, order_price, vol));
    PY_TRY(f::orderID.set(self, order_id));
    return engine::write_log(self, branch.ok_line);
}

}  // namespace

py::Ref on_tick(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    py::Borrowed tick = args[1];
    PY_LET(trading, engine::trading(self));
    py::Truth running = py::truth(trading);
    if (running.failed()) return py::failure;
    if (!running.value()) return py::Ref::none();
    PY_LET(bg, f::bg.get(self));
    PY_TRY(engine::update_tick(bg, tick));
    // Stored only now: a bar finished inside update_tick still sees the previous tick.
    PY_TRY(f::last_tick.set(self, tick));
    return py::Ref::none();
}

py::Ref on_bar(py::Function&, PyObject* const* args) {
    py::Borrowed self = args[0];
    py::Borrowed bar = args[1];
    {
        PY_LET(am, f::am.get(self));
        PY_TRY(engine::update_bar(am, bar));
    }
    PY_LET(am, f::am.get(self));
    PY_LET(inited, engine::inited(am));
    py::Truth ready = py::truth(inited);
    if (ready.failed()) return py::failure;
    if (!ready.value()) return py::Ref::none();
    PY_LET(last_tick, f::last_tick.get(self));
    py::Truth no_tick = py::equals_none(last_tick);
    if (no_tick.failed()) return py::failure;
    if (no_tick.value()) return py::Ref::none();

    PY_TRY(step::get_indicator(self));
    PY_TRY(step::get_signal(self, bar));

    py::Truth buy = ready_with(self, f::buySig);
    if (buy.failed()) return py::failure;
    if (buy.value()) {
        PY_TRY(act_on_signal(self, buy_signal));
    } else {
        py::Truth sell = ready_with(self, f::sellSig);
        if (sell.failed()) return py::failure;
        if (sell.value()) PY_TRY(act_on_signal(self, sell_signal));
    }
    PY_TRY(engine::put_event(self));
    return py::Ref::none();
}

}  // namespace strategy
