// BarGenerator with a compiled update_tick.
//
// update_tick first reads everything the Python reference reads, in native form, and decides
// without changing anything whether the tick is of the plain kind: an exact TickData with
// float prices and volumes and a naive datetime, following a tick of the same kind, onto a bar
// this code made. Anything else (other tick classes, int or numpy prices, aware datetimes, a
// tick older than the previous one, unset fields) goes to the reference, which then produces
// the very results, partial updates and exception texts it always does. The other methods are
// the reference's own functions, copied onto this type by the package.
#include "bar_generator.hpp"

#include <structmember.h>

#include <cstddef>

#include "bound.hpp"
#include "clock.hpp"
#include "heap_type.hpp"
#include "py/call.hpp"
#include "py/ref.hpp"
#include "records.hpp"

namespace qmr {

PyTypeObject* bar_generator_type = nullptr;

namespace {

struct BarGenerator {
    PyObject_HEAD PyObject* on_bar;
    PyObject* bar;
    PyObject* last_tick;
    PyObject* bar_end;  // _bar_end as an object, or null with end_native set
    bool end_native;    // _bar_end is end_key, not yet made into a datetime
    bool end_known;     // end_key holds the key of bar_end (or the native value)
    int64_t end_key;
    PyObject* window;
    PyObject* on_window_bar;
    PyObject* interval;
    PyObject* window_bar;
};

PyObject* reference(PyObject* self, PyObject* tick) {
    if (bound::update_tick == nullptr) return bound::missing("BarGenerator.update_tick");
    return py::call(bound::update_tick, self, tick).release();
}

// The key of _bar_end, for comparing a tick time with it; false when it is no plain datetime.
bool end_key_of(const BarGenerator* g, int64_t& key) {
    if (!g->end_native && !g->end_known) return false;
    key = g->end_key;
    return true;
}

PyObject* update_tick(PyObject* self_obj, PyObject* tick_obj) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    if (!Py_IS_TYPE(tick_obj, tick_type)) return reference(self_obj, tick_obj);
    auto* tick = reinterpret_cast<Tick*>(tick_obj);

    double price = 0.0;
    if (!number_of(tick, tick::last_price, price)) return reference(self_obj, tick_obj);
    if (price == 0.0) Py_RETURN_NONE;  // quotes without a trade

    int64_t dt = 0;
    if (!moment_of(tick, tick::datetime, dt, true)) return reference(self_obj, tick_obj);

    PyObject* last_obj = self->last_tick;
    if (last_obj == nullptr) return reference(self_obj, tick_obj);
    Tick* last = nullptr;
    if (last_obj != Py_None) {
        if (!Py_IS_TYPE(last_obj, tick_type)) return reference(self_obj, tick_obj);
        last = reinterpret_cast<Tick*>(last_obj);
        int64_t last_dt = 0;
        if (!moment_of(last, tick::datetime, last_dt, false)) return reference(self_obj, tick_obj);
        if (dt < last_dt) return reference(self_obj, tick_obj);  // raises the reference's error
    }

    PyObject* bar_obj = self->bar;
    if (bar_obj == nullptr) return reference(self_obj, tick_obj);
    bool starts_bar = bar_obj == Py_None;
    Bar* bar = nullptr;
    double high = 0.0, low = 0.0, bar_volume = 0.0;
    if (!starts_bar) {
        if (!Py_IS_TYPE(bar_obj, bar_type)) return reference(self_obj, tick_obj);
        int64_t end = 0;
        if (!end_key_of(self, end)) return reference(self_obj, tick_obj);
        starts_bar = dt >= end;
        if (!starts_bar) {
            bar = reinterpret_cast<Bar*>(bar_obj);
            if (!number_of(bar, bar::high_price, high) || !number_of(bar, bar::low_price, low)) {
                return reference(self_obj, tick_obj);
            }
        }
    }
    // The reference's `minute + one minute` overflows past the last minute a datetime holds.
    if (starts_bar && !key_in_range(floor_to_minute(dt) + kMinute)) return reference(self_obj, tick_obj);
    if (!is_set(tick, tick::open_interest)) return reference(self_obj, tick_obj);
    if (starts_bar &&
        (!is_set(tick, tick::symbol) || !is_set(tick, tick::exchange) || !is_set(tick, tick::gateway_name))) {
        return reference(self_obj, tick_obj);
    }
    double change = 0.0;
    if (last != nullptr) {
        double now = 0.0, before = 0.0;
        if (!number_of(tick, tick::volume, now) || !number_of(last, tick::volume, before)) {
            return reference(self_obj, tick_obj);
        }
        change = now - before;
        if (change > 0 && !starts_bar && !number_of(bar, bar::volume, bar_volume)) {
            return reference(self_obj, tick_obj);
        }
    }

    // From here on nothing can fail but the allocation of a new bar, which comes first.
    py::Ref finished;
    if (starts_bar) {
        if (bound::interval_minute == nullptr) return bound::missing("BarGenerator.update_tick");
        const int64_t minute = floor_to_minute(dt);
        Bar* fresh = new_record<Bar>(bar_type);
        if (fresh == nullptr) return nullptr;
        copy_field(fresh, bar::symbol, tick, tick::symbol);
        copy_field(fresh, bar::exchange, tick, tick::exchange);
        set_moment(fresh, bar::datetime, minute);
        set_object(fresh, bar::interval, Py_NewRef(bound::interval_minute));
        set_number(fresh, bar::volume, 0.0);
        set_number(fresh, bar::turnover, 0.0);
        copy_field(fresh, bar::open_interest, tick, tick::open_interest);
        set_number(fresh, bar::open_price, price);
        set_number(fresh, bar::high_price, price);
        set_number(fresh, bar::low_price, price);
        set_number(fresh, bar::close_price, price);
        copy_field(fresh, bar::gateway_name, tick, tick::gateway_name);
        finished = py::Ref::steal(bar_obj);  // the reference held by self->bar moves here
        self->bar = reinterpret_cast<PyObject*>(fresh);
        bar = fresh;
        PyObject* old_end = self->bar_end;
        self->bar_end = nullptr;
        self->end_native = true;
        self->end_known = true;
        self->end_key = minute + kMinute;
        Py_XDECREF(old_end);
    } else {
        if (price > high) {
            set_number(bar, bar::high_price, price);
        } else if (price < low) {
            set_number(bar, bar::low_price, price);
        }
        set_number(bar, bar::close_price, price);
        copy_field(bar, bar::open_interest, tick, tick::open_interest);
    }

    // Tick volume is the day's running total; a drop (new trading day) adds nothing.
    if (last != nullptr && change > 0) set_number(bar, bar::volume, bar_volume + change);

    PyObject* previous = self->last_tick;
    self->last_tick = Py_NewRef(tick_obj);
    Py_XDECREF(previous);

    if (finished && finished.get() != Py_None) {
        py::Ref on_bar = self->on_bar != nullptr ? py::Ref::borrow(self->on_bar)
                                                 : py::Ref::steal(PyObject_GetAttrString(self_obj, "on_bar"));
        if (!on_bar) return nullptr;
        py::Ref result = py::call(on_bar, finished);
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_bar_end(PyObject* self_obj, void*) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    if (self->bar_end != nullptr) return Py_NewRef(self->bar_end);
    if (self->end_native) {
        PyObject* v = datetime_of(self->end_key);
        if (v == nullptr) return nullptr;
        self->bar_end = v;
        self->end_native = false;
        return Py_NewRef(v);
    }
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_bar_end'", Py_TYPE(self_obj)->tp_name);
    return nullptr;
}

int set_bar_end(PyObject* self_obj, PyObject* value, void*) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    if (value == nullptr && self->bar_end == nullptr && !self->end_native) {
        PyErr_SetString(PyExc_AttributeError, "_bar_end");
        return -1;
    }
    int64_t key = 0;
    const bool known = value != nullptr && key_of(value, key);
    PyObject* old = self->bar_end;
    self->bar_end = Py_XNewRef(value);
    self->end_native = false;
    self->end_known = known;
    self->end_key = key;
    Py_XDECREF(old);
    return 0;
}

int traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    Py_VISIT(self->on_bar);
    Py_VISIT(self->bar);
    Py_VISIT(self->last_tick);
    Py_VISIT(self->bar_end);
    Py_VISIT(self->window);
    Py_VISIT(self->on_window_bar);
    Py_VISIT(self->interval);
    Py_VISIT(self->window_bar);
    Py_VISIT(Py_TYPE(self_obj));
    return 0;
}

int clear(PyObject* self_obj) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    Py_CLEAR(self->on_bar);
    Py_CLEAR(self->bar);
    Py_CLEAR(self->last_tick);
    Py_CLEAR(self->bar_end);
    self->end_native = self->end_known = false;
    Py_CLEAR(self->window);
    Py_CLEAR(self->on_window_bar);
    Py_CLEAR(self->interval);
    Py_CLEAR(self->window_bar);
    return 0;
}

void dealloc(PyObject* self_obj) {
    PyTypeObject* type = Py_TYPE(self_obj);
    PyObject_GC_UnTrack(self_obj);
    clear(self_obj);
    type->tp_free(self_obj);
    Py_DECREF(type);
}

#define MEMBER(field, name) \
    { const_cast<char*>(name), T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(BarGenerator, field)), 0, nullptr }

PyMemberDef members[] = {
    MEMBER(on_bar, "on_bar"),
    MEMBER(bar, "bar"),
    MEMBER(last_tick, "last_tick"),
    MEMBER(window, "window"),
    MEMBER(on_window_bar, "on_window_bar"),
    MEMBER(interval, "interval"),
    MEMBER(window_bar, "window_bar"),
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"_bar_end", get_bar_end, set_bar_end, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef methods[] = {
    {"update_tick", update_tick, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_bar_generator(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_members, members},
        {Py_tp_getset, getset},
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {0, nullptr},
    };
    PyType_Spec spec{"orvan_ctastrategy.qmr.bar_generator.BarGenerator", static_cast<int>(sizeof(BarGenerator)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    py::Ref type = new_heap_type(spec);
    if (!type) return false;
    if (PyModule_AddObjectRef(module, "BarGenerator", type.get()) < 0) return false;
    bar_generator_type = reinterpret_cast<PyTypeObject*>(type.release());
    return true;
}

}  // namespace qmr
