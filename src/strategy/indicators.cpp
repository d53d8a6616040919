// get_indicator: the two exponential moving averages of the window's closes, and the price
// tick published for the engine's display.
#include "engine/host.hpp"
#include "py/compare.hpp"
#include "strategy/methods.hpp"
#include "strategy/state.hpp"
#include "strategy/texts.hpp"

namespace strategy {

namespace f = field;

py::Ref get_indicator(py::Function& fn, PyObject* const* args) {
    py::Borrowed self = args[0];

    // Without a price tick or a stored tick there is nothing to compute: keep the last run.
    PY_LET(pricetick, engine::get_pricetick(self));
    py::Truth have_pricetick = py::truth(pricetick);
    if (have_pricetick.failed()) return py::failure;
    if (!have_pricetick.value()) return py::Ref::none();
    PY_LET(last_tick, f::last_tick.get(self));
    py::Truth have_tick = py::truth(last_tick);
    if (have_tick.failed()) return py::failure;
    if (!have_tick.value()) return py::Ref::none();

    PY_LET(am, f::am.get(self));
    PY_LET(closes, engine::close_series(am));

    PY_LET(k, f::k.get(self));
    PY_TRY(py::Status::from_int(PyObject_SetItem(k.get(), text::pricetick_key.get(), pricetick.get())));
    // Read `k` again for the published value: the store above may run host code (a descriptor
    // behind the field, a mapping's __setitem__) that rebinds k, and what the engine shows must
    // come from the k that is there now.
    PY_LET(k_again, f::k.get(self));
    PY_LET(stored, py::Ref::steal(PyObject_GetItem(k_again.get(), text::pricetick_key.get())));
    PY_LET(shown, py::Ref::steal(PyList_New(1)));
    PyList_SET_ITEM(shown.get(), 0, stored.release());
    PY_TRY(f::key.set(self, shown));

    PY_LET(ema_for_s1, engine::ema_function(fn.globals));
    PY_LET(wq1, f::WQ1.get(self));
    PY_LET(s1, engine::ema(ema_for_s1, closes, wq1));
    PY_TRY(f::S1.set(self, s1));
    PY_LET(ema_for_s2, engine::ema_function(fn.globals));
    PY_LET(wq2, f::WQ2.get(self));
    PY_LET(s2, engine::ema(ema_for_s2, closes, wq2));
    PY_TRY(f::S2.set(self, s2));
    return py::Ref::none();
}

}  // namespace strategy
