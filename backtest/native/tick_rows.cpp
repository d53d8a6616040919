// TickRows: the backtest's tick records made straight from its columns.
//
// TickRows(times, last_price, volume, bid_price_1, ask_price_1, start, stop, symbol, exchange,
// gateway_name) iterates over the rows start..stop-1 and yields one new TickData per row: the
// time (int64 microseconds, a datetime64[us] column viewed as int64), the three prices and the
// volume, symbol, exchange and gateway_name shared, every other field at its dataclass default.
// Without quote columns (None) both quotes are 0.0. The records are the host's own, made through
// the C interface it publishes as orvan_ctastrategy.qmr.tick_api (orvan_qmr/tick_api.h), which
// keeps the row's values natively until a strategy reads them.
#include "replay.hpp"

#include <cstring>

#include "orvan_qmr/tick_api.h"
#include "py/buffer.hpp"
#include "py/ref.hpp"

namespace wqb {

namespace {

using Column = py::BufferView;

// Holds o's buffer in `column` when it is a 1-D column of 8-byte items in one of the given
// formats, at least `rows` long; otherwise fails with a TypeError or ValueError naming it.
bool acquire(Column& column, PyObject* o, const char* name, const char* formats, Py_ssize_t rows) {
    if (!column.acquire(o, PyBUF_STRIDED_RO | PyBUF_FORMAT)) return false;
    const char* f = column.format();
    const bool format_ok = f[0] != '\0' && f[1] == '\0' && std::strchr(formats, f[0]) != nullptr;
    if (column.ndim() != 1 || column.itemsize() != 8 || !format_ok) {
        PyErr_Format(PyExc_TypeError, "TickRows: %s must be a 1-D column of 8-byte %s, got format %s, %d dimension(s)",
                     name, formats[0] == 'd' ? "floats" : "integers", f, column.ndim());
        return false;
    }
    if (column.shape(0) < rows) {
        PyErr_Format(PyExc_ValueError, "TickRows: %s has %zd rows, fewer than the %zd asked for", name, column.shape(0),
                     rows);
        return false;
    }
    return true;
}

// The host's table, fetched by the first TickRows: importing this module must not need the
// host's compiled records, since the replay loop below works without them.
const OrvanQmrTickApi* host_api = nullptr;

struct TickRows {
    PyObject_HEAD Column times, prices, volumes, bids, asks;
    bool quoted;
    Py_ssize_t next, stop;
    py::Held symbol;
    py::Held exchange;
    py::Held gateway_name;
};

PyObject* rows_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject *times, *prices, *volumes, *bids, *asks, *symbol, *exchange, *gateway;
    Py_ssize_t start, stop;
    static const char* names[] = {"times", "last_price", "volume",   "bid_price_1",  "ask_price_1", "start",
                                  "stop",  "symbol",     "exchange", "gateway_name", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOnnOOO:TickRows", const_cast<char**>(names), &times, &prices,
                                     &volumes, &bids, &asks, &start, &stop, &symbol, &exchange, &gateway)) {
        return nullptr;
    }
    if (start < 0 || stop < start) {
        PyErr_Format(PyExc_ValueError, "TickRows: rows %zd..%zd are no range", start, stop);
        return nullptr;
    }
    if ((bids == Py_None) != (asks == Py_None)) {
        PyErr_SetString(PyExc_ValueError, "TickRows: give both quote columns or neither");
        return nullptr;
    }
    if (host_api == nullptr) {
        host_api = OrvanQmrTickApi_Import();
        if (host_api == nullptr) return nullptr;
    }
    py::Ref self_ref = py::Ref::steal(type->tp_alloc(type, 0));
    if (!self_ref) return nullptr;
    auto* self = reinterpret_cast<TickRows*>(self_ref.get());
    new (&self->times) Column();
    new (&self->prices) Column();
    new (&self->volumes) Column();
    new (&self->bids) Column();
    new (&self->asks) Column();
    self->symbol.reset(py::Borrowed(symbol));
    self->exchange.reset(py::Borrowed(exchange));
    self->gateway_name.reset(py::Borrowed(gateway));
    self->quoted = bids != Py_None;
    self->next = start;
    self->stop = stop;
    if (!acquire(self->times, times, "times", "ql", stop) || !acquire(self->prices, prices, "last_price", "d", stop) ||
        !acquire(self->volumes, volumes, "volume", "d", stop)) {
        return nullptr;
    }
    if (self->quoted && (!acquire(self->bids, bids, "bid_price_1", "d", stop) ||
                         !acquire(self->asks, asks, "ask_price_1", "d", stop))) {
        return nullptr;
    }
    // Checked once here, so that reading a tick's datetime later cannot fail.
    for (Py_ssize_t i = start; i < stop; ++i) {
        if (!host_api->time_in_range(self->times.at<int64_t>(i))) {
            PyErr_Format(PyExc_ValueError, "TickRows: the time in row %zd is not a valid datetime", i);
            return nullptr;
        }
    }
    return self_ref.release();
}

PyObject* rows_next(PyObject* self_obj) {
    auto* self = reinterpret_cast<TickRows*>(self_obj);
    if (self->next >= self->stop) return nullptr;
    const Py_ssize_t i = self->next++;
    OrvanQmrTickRow row{self->times.at<int64_t>(i), self->prices.at<double>(i), self->volumes.at<double>(i), 0.0, 0.0};
    if (self->quoted) {
        row.bid_price_1 = self->bids.at<double>(i);
        row.ask_price_1 = self->asks.at<double>(i);
    }
    return host_api->new_tick(self->symbol.get(), self->exchange.get(), self->gateway_name.get(), &row);
}

void rows_dealloc(PyObject* self_obj) {
    auto* self = reinterpret_cast<TickRows*>(self_obj);
    // An instance holds a reference to its heap type, given up after the instance is freed.
    py::Ref type = py::Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self_obj)));
    self->times.~Column();
    self->prices.~Column();
    self->volumes.~Column();
    self->bids.~Column();
    self->asks.~Column();
    self->symbol.clear();
    self->exchange.clear();
    self->gateway_name.clear();
    Py_TYPE(self_obj)->tp_free(self_obj);
}

PyObject* rows_length_hint(PyObject* self_obj, PyObject*) {
    auto* self = reinterpret_cast<TickRows*>(self_obj);
    return PyLong_FromSsize_t(self->stop - self->next);
}

PyMethodDef rows_methods[] = {
    {"__length_hint__", rows_length_hint, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_tick_rows(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_new, reinterpret_cast<void*>(rows_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(rows_dealloc)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(rows_next)},
        {Py_tp_methods, rows_methods},
        {Py_tp_doc, const_cast<char*>("TickRows(times, last_price, volume, bid_price_1, ask_price_1, start, stop, "
                                      "symbol, exchange, gateway_name): new TickData records for rows start..stop-1")},
        {0, nullptr},
    };
    PyType_Spec spec{"wq_backtest.run._replay.TickRows", static_cast<int>(sizeof(TickRows)), 0, Py_TPFLAGS_DEFAULT,
                     slots};
    py::Ref type = py::Ref::steal(PyType_FromSpec(&spec));
    if (!type) return false;
    return PyModule_AddObjectRef(module, "TickRows", type.get()) >= 0;
}

}  // namespace wqb
