// get_signal: a crossing of the two averages on the latest bar becomes a buy or a sell flag.
#include "engine/host.hpp"
#include "py/compare.hpp"
#include "strategy/methods.hpp"
#include "strategy/state.hpp"
#include "strategy/texts.hpp"

namespace strategy {

namespace f = field;
namespace t = text;

namespace {

// Whether `a` crossed `b` on the latest bar: element -1 of what CROSS(a, b) returns, equal to
// True (a host's CROSS may return an array or a list; numpy's True and 1 count).
py::Truth crossed_on_latest_bar(py::Function& fn, py::Borrowed a, py::Borrowed b) {
    py::Ref function = engine::cross_function(fn.globals);
    if (!function) return py::failure;
    py::Ref series = engine::cross(function, a, b);
    if (!series) return py::failure;
    // The index of the latest bar; the interpreter's own small int, so nothing is kept here that
    // an interpreter which ends would leave behind.
    py::Ref minus_one = py::Ref::steal(PyLong_FromLong(-1));
    if (!minus_one) return py::failure;
    py::Ref latest = py::Ref::steal(PyObject_GetItem(series.get(), minus_one.get()));
    if (!latest) return py::failure;
    return py::equals_true(latest);
}

py::Status set_flags(py::Borrowed self, bool buy, bool sell) {
    PY_TRY(f::buySig.set(self, buy ? Py_True : Py_False));
    return f::sellSig.set(self, sell ? Py_True : Py_False);
}

// A bar that cannot be judged carries no signal: the flags of an earlier bar must not send its
// order again.
py::Ref no_signal(py::Borrowed self) {
    PY_TRY(set_flags(self, false, false));
    return py::Ref::none();
}

}  // namespace

py::Ref get_signal(py::Function& fn, PyObject* const* args) {
    py::Borrowed self = args[0];  // args[1], the bar, plays no part: the averages decide

    PY_LET(pricetick, engine::get_pricetick(self));
    py::Truth have_pricetick = py::truth(pricetick);
    if (have_pricetick.failed()) return py::failure;
    if (!have_pricetick.value()) return no_signal(self);
    PY_LET(last_tick, f::last_tick.get(self));
    py::Truth have_tick = py::truth(last_tick);
    if (have_tick.failed()) return py::failure;
    if (!have_tick.value()) return no_signal(self);

    PY_LET(s1, f::S1.get(self));
    PY_LET(s2, f::S2.get(self));

    // The buy test comes first; the sell test is made only when it fails.
    py::Truth buy = crossed_on_latest_bar(fn, s1, s2);
    if (buy.failed()) return py::failure;
    py::Truth sell = buy.value() ? py::Truth::of(false) : crossed_on_latest_bar(fn, s2, s1);
    if (sell.failed()) return py::failure;
    PY_TRY(set_flags(self, buy.value(), sell.value()));
    if (buy.value()) PY_TRY(engine::write_log(self, t::log_signal_buy));
    if (sell.value()) PY_TRY(engine::write_log(self, t::log_signal_sell));
    return py::Ref::none();
}

}  // namespace strategy
