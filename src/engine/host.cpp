/*
 * Carries out the strategy's requests to the host as Python attribute lookups and calls, so what
 * the host's objects define at that moment decides the outcome. The names looked up are
 * process-wide globals; the module's execute step runs intern_all and init_constants before the
 * module body, and the functions here rely on that order. Results the caller needs come back as
 * references, the others are reduced to success or failure by dropped.
 */
#include "engine/host.hpp"

#include "py/attr.hpp"
#include "py/call.hpp"
#include "py/globals.hpp"

namespace engine {

namespace {

py::Attr write_log_op("write_log");
py::Attr load_bar_op("load_bar");
py::Attr put_event_op("put_event");
py::Attr get_pricetick_op("get_pricetick");
py::Attr buy_op("buy");
py::Attr sell_op("sell");
py::Attr short_op("short");
py::Attr cover_op("cover");
py::Attr init_op("__init__");
py::Attr trading_field("trading");

py::GlobalName bar_generator_name("BarGenerator");
py::GlobalName array_manager_name("ArrayManager");
py::GlobalName ema_name("EMA");
py::GlobalName cross_name("CROSS");

py::Attr update_tick_op("update_tick");
py::Attr update_bar_op("update_bar");
py::Attr inited_attr("inited");
py::Attr close_attr("close");
py::Attr last_price_attr("last_price");
py::Attr direction_attr("direction");
py::Attr value_attr("value");

// ("size",): made by the first import and kept for the process, as the interned names it holds
// are. A global, not module state, for the reason module.cpp gives beside the module definition.
py::Held size_kwnames;

// Takes the result by value, so its reference is given up here; only whether the call succeeded
// remains.
py::Status dropped(py::Ref result) { return py::Status::from(result); }

}  // namespace

py::Status init_constants() {
    // A later interpreter's import finds the tuple already made and keeps it.
    if (!size_kwnames) {
        // The parentheses in the format make a one-item tuple; a bare s would give a string, which
        // cannot serve as a tuple of keyword names.
        size_kwnames.reset(py::Ref::steal(Py_BuildValue("(s)", "size")));
        if (!size_kwnames) return py::failure;
    }
    return py::Status::ok();
}

py::Status write_log(py::Borrowed self, py::Borrowed line) { return dropped(write_log_op.call(self, line)); }

py::Status load_bar(py::Borrowed self, long days) {
    py::Ref n = py::Ref::steal(PyLong_FromLong(days));
    if (!n) return py::failure;
    return dropped(load_bar_op.call(self, n));
}

py::Status put_event(py::Borrowed self) { return dropped(put_event_op.call(self)); }

py::Ref get_pricetick(py::Borrowed self) { return get_pricetick_op.call(self); }

py::Ref send_order(py::Borrowed self, Order kind, py::Borrowed price, py::Borrowed volume) {
    switch (kind) {
        case Order::buy:
            return buy_op.call(self, price, volume);
        case Order::sell:
            return sell_op.call(self, price, volume);
        case Order::short_:
            return short_op.call(self, price, volume);
        case Order::cover:
            return cover_op.call(self, price, volume);
    }
    // Reached only by a value outside the four enumerators, since every case above returns.
    PyErr_SetString(PyExc_SystemError, "unknown order kind");
    return py::failure;
}

py::Status base_init(py::Borrowed owner, py::Borrowed self, py::Borrowed cta_engine, py::Borrowed strategy_name,
                     py::Borrowed vt_symbol, py::Borrowed setting) {
    if (!owner) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        return py::failure;
    }
    // Passing owner rather than the type of self matters for subclasses: with type(self), an
    // instance of a subclass would find the defining class's own constructor again and recurse
    // without end.
    PY_LET(parent, py::call(reinterpret_cast<PyObject*>(&PySuper_Type), owner, self));
    return dropped(init_op.call(parent, cta_engine, strategy_name, vt_symbol, setting));
}

py::Ref trading(py::Borrowed self) { return trading_field.get(self); }
py::Status set_trading(py::Borrowed self, bool running) {
    return trading_field.set(self, running ? Py_True : Py_False);
}

py::Ref bar_generator_class(py::Borrowed globals) { return bar_generator_name.get(globals); }
py::Ref array_manager_class(py::Borrowed globals) { return array_manager_name.get(globals); }
py::Ref ema_function(py::Borrowed globals) { return ema_name.get(globals); }
py::Ref cross_function(py::Borrowed globals) { return cross_name.get(globals); }

py::Ref new_bar_generator(py::Borrowed cls, py::Borrowed on_bar) { return py::call(cls, on_bar); }
// No positional arguments and one keyword: this is cls(size=size).
py::Ref new_array_manager(py::Borrowed cls, py::Borrowed size) { return py::call_kw(cls, 0, size_kwnames.get(), size); }
py::Ref ema(py::Borrowed function, py::Borrowed series, py::Borrowed period) {
    return py::call(function, series, period);
}
py::Ref cross(py::Borrowed function, py::Borrowed a, py::Borrowed b) { return py::call(function, a, b); }

py::Status update_tick(py::Borrowed bar_generator, py::Borrowed tick) {
    return dropped(update_tick_op.call(bar_generator, tick));
}
py::Status update_bar(py::Borrowed array_manager, py::Borrowed bar) {
    return dropped(update_bar_op.call(array_manager, bar));
}
// The attribute comes back as the object it is; its truth is left to the caller to test.
py::Ref inited(py::Borrowed array_manager) { return inited_attr.get(array_manager); }
py::Ref close_series(py::Borrowed array_manager) { return close_attr.get(array_manager); }

py::Ref last_price(py::Borrowed tick) { return last_price_attr.get(tick); }

py::Ref fill_direction_value(py::Borrowed trade) {
    // Reads trade.direction.value in two steps; if the first fails, value is not looked up and the
    // first error stands.
    PY_LET(direction, direction_attr.get(trade));
    return value_attr.get(direction);
}

}  // namespace engine
