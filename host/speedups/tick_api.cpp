// The capsule orvan_ctastrategy.qmr.tick_api: TickData records made from plain C values, for code
// outside the package (the backtester's replay) that makes them by the million. Its table is the
// public header orvan_qmr/tick_api.h; nothing else of the records' layout leaves this package.
#include "tick_api.hpp"

#include "clock.hpp"
#include "orvan_qmr/tick_api.h"
#include "py/ref.hpp"
#include "records.hpp"

namespace qmr {

namespace {

py::Held empty_text;  // "", every tick's name; lives as long as the process

int time_in_range(int64_t time_us) { return key_in_range(time_us) ? 1 : 0; }

PyObject* new_tick(PyObject* symbol, PyObject* exchange, PyObject* gateway_name, const OrvanQmrTickRow* row) {
    Tick* t = new_record<Tick>(tick_type);
    if (t == nullptr) return nullptr;
    // Shared, never-cyclic objects: the tick stays untracked by the collector until a
    // container is stored in it (see track_for).
    t->objects[tick::symbol].reset(py::Borrowed(symbol));
    t->objects[tick::exchange].reset(py::Borrowed(exchange));
    t->objects[tick::name].reset(empty_text.ref());
    t->objects[tick::localtime].reset(py::Ref::none());
    t->objects[tick::gateway_name].reset(py::Borrowed(gateway_name));
    uint32_t native = 0;
    for (int f : {tick::volume, tick::turnover, tick::open_interest, tick::last_price, tick::last_volume,
                  tick::limit_up, tick::limit_down, tick::open_price, tick::high_price, tick::low_price,
                  tick::pre_close, tick::bid_price_1, tick::ask_price_1, tick::bid_volume_1, tick::ask_volume_1}) {
        t->slots[f].number = 0.0;
        native |= 1u << f;
    }
    t->slots[tick::datetime].key = row->time_us;
    t->slots[tick::last_price].number = row->last_price;
    t->slots[tick::volume].number = row->volume;
    t->slots[tick::bid_price_1].number = row->bid_price_1;
    t->slots[tick::ask_price_1].number = row->ask_price_1;
    t->native = native | 1u << tick::datetime;
    return reinterpret_cast<PyObject*>(t);
}

OrvanQmrTickApi api = {ORVAN_QMR_TICK_API_VERSION, sizeof(OrvanQmrTickApi), nullptr, time_in_range, new_tick};

}  // namespace

bool init_tick_api(PyObject* module) {
    if (!empty_text) {
        empty_text.reset(py::Ref::steal(PyUnicode_FromStringAndSize("", 0)));
        if (!empty_text) return false;
    }
    api.tick_type = tick_type;  // made by init_records, kept alive by the module
    py::Ref capsule = py::Ref::steal(PyCapsule_New(&api, ORVAN_QMR_TICK_API_NAME, nullptr));
    if (!capsule) return false;
    return PyModule_AddObjectRef(module, "tick_api", capsule.get()) >= 0;
}

}  // namespace qmr
