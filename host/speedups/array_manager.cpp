// ArrayManager with a compiled update_bar.
//
// The window stays the reference's numpy buffer of 7 rows (the series handed out are row views
// of it); update_bar shifts each row by one in place through the buffer protocol and writes the
// bar's values at the end, the same bytes the reference's slice copies produce. It runs when
// the counters are plain ints and bools, the buffer is a C-contiguous float64 array of 7 rows
// and the bar is an exact BarData with float fields; otherwise the reference runs.
#include "array_manager.hpp"

#include <structmember.h>

#include <cstddef>
#include <cstring>

#include "bound.hpp"
#include "heap_type.hpp"
#include "py/buffer.hpp"
#include "py/call.hpp"
#include "py/ref.hpp"
#include "records.hpp"

namespace qmr {

namespace {

struct ArrayManager {
    PyObject_HEAD py::Held size;
    py::Held count;
    py::Held inited;
    py::Held data;
    py::Held rows[7];
};

// Entry r is the bar field written to buffer row r, so the order must match the _open to
// _open_interest entries in members.
constexpr int kSeries[7] = {bar::open_price, bar::high_price, bar::low_price,    bar::close_price,
                            bar::volume,     bar::turnover,   bar::open_interest};

PyObject* reference(PyObject* self, PyObject* bar) {
    if (bound::update_bar.get() == nullptr) return bound::missing("ArrayManager.update_bar");
    return py::call(bound::update_bar.get(), self, bar).release();
}

PyObject* update_bar(PyObject* self_obj, PyObject* bar_obj) {
    auto* self = reinterpret_cast<ArrayManager*>(self_obj);
    if (!Py_IS_TYPE(bar_obj, bar_type) || self->count.get() == nullptr || !PyLong_CheckExact(self->count.get()) ||
        self->inited.get() == nullptr || (self->inited.get() != Py_True && self->inited.get() != Py_False) ||
        self->data.get() == nullptr) {
        return reference(self_obj, bar_obj);
    }
    auto* bar = reinterpret_cast<Bar*>(bar_obj);
    double values[7];
    for (int r = 0; r < 7; ++r) {
        if (!number_of(bar, kSeries[r], values[r])) return reference(self_obj, bar_obj);
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(self->count.get(), &overflow);
    if (overflow != 0 || (count == -1 && PyErr_Occurred()) || count >= (1LL << 62)) {
        PyErr_Clear();
        return reference(self_obj, bar_obj);
    }
    long long size = 0;
    if (self->inited.get() == Py_False) {
        if (self->size.get() == nullptr || !PyLong_CheckExact(self->size.get())) return reference(self_obj, bar_obj);
        size = PyLong_AsLongLongAndOverflow(self->size.get(), &overflow);
        if (overflow != 0 || (size == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return reference(self_obj, bar_obj);
        }
    }
    // A writable C-contiguous buffer, or the reference does the work.
    py::BufferView buffer;
    if (!buffer.try_acquire(self->data.get(), PyBUF_CONTIG | PyBUF_FORMAT)) return reference(self_obj, bar_obj);
    const Py_buffer& view = buffer.view();
    if (view.ndim != 2 || view.shape[0] != 7 || view.shape[1] < 1 || view.itemsize != 8 || view.format == nullptr ||
        std::strcmp(view.format, "d") != 0) {
        return reference(self_obj, bar_obj);
    }

    py::Ref next = py::Ref::steal(PyLong_FromLongLong(count + 1));
    if (!next) return nullptr;
    self->count.reset(std::move(next));
    if (self->inited.get() == Py_False && count + 1 >= size) self->inited.reset(py::Ref::boolean(true));

    const Py_ssize_t n = view.shape[1];
    auto* base = static_cast<double*>(view.buf);
    for (int r = 0; r < 7; ++r) {
        double* row = base + r * n;
        std::memmove(row, row + 1, static_cast<size_t>(n - 1) * sizeof(double));
        row[n - 1] = values[r];
    }
    Py_RETURN_NONE;
}

int traverse(PyObject* self_obj, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<ArrayManager*>(self_obj);
    for (const py::Held* field : {&self->size, &self->count, &self->inited, &self->data}) {
        if (int rc = field->visit(visit, arg)) return rc;
    }
    for (const py::Held& row : self->rows) {
        if (int rc = row.visit(visit, arg)) return rc;
    }
    Py_VISIT(Py_TYPE(self_obj));
    return 0;
}

int clear(PyObject* self_obj) {
    auto* self = reinterpret_cast<ArrayManager*>(self_obj);
    self->size.clear();
    self->count.clear();
    self->inited.clear();
    self->data.clear();
    for (py::Held& row : self->rows) row.clear();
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
    { const_cast<char*>(name), T_OBJECT_EX, static_cast<Py_ssize_t>(offsetof(ArrayManager, field)), 0, nullptr }

PyMemberDef members[] = {
    MEMBER(size, "size"),
    MEMBER(count, "count"),
    MEMBER(inited, "inited"),
    MEMBER(data, "_data"),
    MEMBER(rows[0], "_open"),
    MEMBER(rows[1], "_high"),
    MEMBER(rows[2], "_low"),
    MEMBER(rows[3], "_close"),
    MEMBER(rows[4], "_volume"),
    MEMBER(rows[5], "_turnover"),
    MEMBER(rows[6], "_open_interest"),
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef methods[] = {
    {"update_bar", update_bar, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// PyType_GenericNew zero-fills the instance, which gives the null fields update_bar tests for.
// Returns false with the exception set on failure.
bool init_array_manager(PyObject* module) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_members, members},
        {Py_tp_methods, methods},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {0, nullptr},
    };
    PyType_Spec spec{"orvan_ctastrategy.qmr.array_manager.ArrayManager", static_cast<int>(sizeof(ArrayManager)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    py::Ref type = new_heap_type(spec);
    if (!type) return false;
    // PyModule_AddObjectRef takes its own reference and does not consume the one held by type.
    return PyModule_AddObjectRef(module, "ArrayManager", type.get()) >= 0;
}

}  // namespace qmr
