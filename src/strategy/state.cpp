// Construction: the base class applies the engine's setting, then the strategy builds its bar
// generator and rolling window and puts every field in its starting state.
#include "strategy/state.hpp"

#include "engine/host.hpp"
#include "strategy/methods.hpp"
#include "strategy/steps.hpp"
#include "strategy/texts.hpp"

namespace strategy {

namespace field {

py::Attr vol("vol");
py::Attr direction("direction");
py::Attr offset("offset");
py::Attr WQ1("WQ1");
py::Attr WQ2("WQ2");
py::Attr WQM("WQM");

py::Attr go_ready("go_ready");
py::Attr key("key");

py::Attr bg("bg");
py::Attr am("am");
py::Attr buySig("buySig");
py::Attr sellSig("sellSig");
py::Attr k("k");
py::Attr last_tick("last_tick");
py::Attr orderID("orderID");
py::Attr grid_ready("grid_ready");
py::Attr price_start("price_start");
py::Attr S1("S1");
py::Attr S2("S2");

}  // namespace field

namespace f = field;

py::Ref init(py::Function& fn, PyObject* const* args) {
    py::Borrowed self = args[0];
    PY_TRY(engine::base_init(fn.owner, self, args[1], args[2], args[3], args[4]));

    PY_LET(bar_generator, engine::bar_generator_class(fn.globals));
    PY_LET(on_bar_cb, step::bound_on_bar(self));
    PY_LET(bg, engine::new_bar_generator(bar_generator, on_bar_cb));
    PY_TRY(f::bg.set(self, bg));

    // The window must hold enough bars for the slower average: size = max(WQ1, WQ2, WQM).
    PY_LET(wq1, f::WQ1.get(self));
    PY_LET(wq2, f::WQ2.get(self));
    const int wq2_larger = PyObject_RichCompareBool(wq2.get(), wq1.get(), Py_GT);
    if (wq2_larger < 0) return py::failure;
    py::Borrowed wqx = wq2_larger ? wq2 : wq1;
    PY_LET(wqm, f::WQM.get(self));
    const int raise = PyObject_RichCompareBool(wqm.get(), wqx.get(), Py_LT);
    if (raise < 0) return py::failure;
    if (raise) PY_TRY(f::WQM.set(self, wqx));

    PY_LET(array_manager, engine::array_manager_class(fn.globals));
    PY_LET(size, f::WQM.get(self));
    PY_LET(am, engine::new_array_manager(array_manager, size));
    PY_TRY(f::am.set(self, am));

    PY_TRY(f::buySig.set(self, Py_False));
    PY_TRY(f::sellSig.set(self, Py_False));
    PY_LET(k, py::Ref::steal(PyDict_New()));
    PY_TRY(f::k.set(self, k));
    PY_TRY(f::last_tick.set(self, Py_None));
    PY_TRY(f::orderID.set(self, Py_None));
    PY_TRY(f::grid_ready.set(self, Py_False));

    PY_TRY(engine::write_log(self, text::log_constructed));
    return py::Ref::none();
}

}  // namespace strategy
