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
    PyObject_HEAD py::Held on_bar;
    py::Held bar;
    py::Held last_tick;
    py::Held bar_end;  // _bar_end as an object, or empty with end_native set
    bool end_native;   // _bar_end is end_key, not yet made into a datetime
    bool end_known;    // end_key holds the key of bar_end (or the native value)
    int64_t end_key;
    py::Held window;
    py::Held on_window_bar;
    py::Held interval;
    py::Held window_bar;
};

PyObject* reference(PyObject* self, PyObject* tick) {
    if (bound::update_tick.get() == nullptr) return bound::missing("BarGenerator.update_tick");
    return py::call(bound::update_tick.get(), self, tick).release();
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

    PyObject* last_obj = self->last_tick.get();
    if (last_obj == nullptr) return reference(self_obj, tick_obj);
    Tick* last = nullptr;
    if (last_obj != Py_None) {
        if (!Py_IS_TYPE(last_obj, tick_type)) return reference(self_obj, tick_obj);
        last = reinterpret_cast<Tick*>(last_obj);
        int64_t last_dt = 0;
        if (!moment_of(last, tick::datetime, last_dt, false)) return reference(self_obj, tick_obj);
        if (dt < last_dt) return reference(self_obj, tick_obj);  // raises the reference's error
    }

    PyObject* bar_obj = self->bar.get();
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
        if (bound::interval_minute.get() == nullptr) return bound::missing("BarGenerator.update_tick");
        const int64_t minute = floor_to_minute(dt);
        Bar* fresh = new_record<Bar>(bar_type);
        if (fresh == nullptr) return nullptr;
        copy_field(fresh, bar::symbol, tick, tick::symbol);
        copy_field(fresh, bar::exchange, tick, tick::exchange);
        set_moment(fresh, bar::datetime, minute);
        set_object(fresh, bar::interval, py::Ref::borrow(bound::interval_minute.get()));
        set_number(fresh, bar::volume, 0.0);
        set_number(fresh, bar::turnover, 0.0);
        copy_field(fresh, bar::open_interest, tick, tick::open_interest);
        set_number(fresh, bar::open_price, price);
        set_number(fresh, bar::high_price, price);
        set_number(fresh, bar::low_price, price);
        set_number(fresh, bar::close_price, price);
        copy_field(fresh, bar::gateway_name, tick, tick::gateway_name);
        finished = self->bar.exchange(py::Ref::steal(reinterpret_cast<PyObject*>(fresh)));
        bar = fresh;
        py::Ref old_end = self->bar_end.take();
        self->end_native = true;
        self->end_known = true;
        self->end_key = minute + kMinute;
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

    self->last_tick.reset(py::Borrowed(tick_obj));

    if (finished && finished.get() != Py_None) {
        py::Ref on_bar =
            self->on_bar.get() ? self->on_bar.ref() : py::Ref::steal(PyObject_GetAttrString(self_obj, "on_bar"));
        if (!on_bar) return nullptr;
        py::Ref result = py::call(on_bar, finished);
        if (!result) return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject* get_bar_end(PyObject* self_obj, void*) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    if (self->bar_end.get()) return self->bar_end.ref().release();
    if (self->end_native) {
        py::Ref v = py::Ref::steal(datetime_of(self->end_key));
        if (!v) return nullptr;
        self->bar_end.reset(std::move(v));
        self->end_native = false;
        return self->bar_end.ref().release();
    }
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '_bar_end'", Py_TYPE(self_obj)->tp_name);
    return nullptr;
}

int set_bar_end(PyObject* self_obj, PyObject* value, void*) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    if (value == nullptr && !self->bar_end.get() && !self->end_native) {
        PyErr_SetString(PyExc_AttributeError, "_bar_end");
        return -1;
    }
    int64_t key = 0;
    const bool known = value != nullptr && key_of(value, key);
    py::Ref old = self->bar_end.exchange(py::Ref::borrow(value));
    self->end_native = false;
    self->end_known = known;
    self->end_key = key;
    return 0;
}

int traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    for (const py::Held* field : {&self->on_bar, &self->bar, &self->last_tick, &self->bar_end, &self->window,
                                  &self->on_window_bar, &self->interval, &self->window_bar}) {
        if (int rc = field->visit(visit, arg)) return rc;
    }
    Py_VISIT(Py_TYPE(self_obj));
    return 0;
}

int clear(PyObject* self_obj) {
    auto* self = reinterpret_cast<BarGenerator*>(self_obj);
    self->on_bar.clear();
    self->bar.clear();
    self->last_tick.clear();
    self->bar_end.clear();
    self->end_native = self->end_known = false;
    self->window.clear();
    self->on_window_bar.clear();
    self->interval.clear();
    self->window_bar.clear();
    return 0;
}

void dealloc(PyObject* self_obj) {
    // An instance holds a reference to its heap type, given up after the instance is freed.
    py::Ref type = py::Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self_obj)));
    PyObject_GC_UnTrack(self_obj);
    clear(self_obj);
    Py_TYPE(self_obj)->tp_free(self_obj);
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
