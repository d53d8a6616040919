// drive_ticks: the replay's per-tick loop in C.
//
// drive_ticks(rows, buy_at, sell_at, triggers, match, on_tick, holder, index) does what this
// Python loop does, with the same calls in the same order and the same comparisons:
//
//     for tick, buy_price, sell_price in zip(rows, buy_at, sell_at):
//         holder._tick = tick
//         if buy_price <= triggers[0] or sell_price >= triggers[1]:
//             match(tick, index)
//         on_tick(tick)
//         index += 1
//
// The test prices come as lists, float64 columns (read as the Python floats their tolist() would
// give) or other iterables. Float prices against float triggers are compared natively; anything
// else through the interpreter's comparison. The first exception stops the loop and propagates unchanged.
#include "replay.hpp"

#include "py/buffer.hpp"
#include "py/call.hpp"
#include "py/error.hpp"
#include "py/ref.hpp"

namespace wqb {

namespace {

PyObject* tick_name = nullptr;  // "_tick"

// `price <op> trigger`, truth-tested; -1 with the exception set on failure.
int compare(PyObject* price, PyObject* trigger, int op) {
    if (PyFloat_CheckExact(price) && PyFloat_CheckExact(trigger)) {
        const double a = PyFloat_AS_DOUBLE(price), b = PyFloat_AS_DOUBLE(trigger);
        return op == Py_LE ? a <= b : a >= b;
    }
    py::Ref result = py::Ref::steal(PyObject_RichCompare(price, trigger, op));
    if (!result) return -1;
    return PyObject_IsTrue(result.get());
}

// The next item of a zip member; null without an exception when it is exhausted.
py::Ref next_of(PyObject* it) {
    PyObject* item = (*Py_TYPE(it)->tp_iternext)(it);
    if (item == nullptr && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return py::failure;
        PyErr_Clear();
    }
    return py::Ref::steal(item);
}

// `price <op> trigger` for a price read from a float64 column, as the Python float it would be.
int compare(double price, PyObject* trigger, int op) {
    if (PyFloat_CheckExact(trigger)) {
        const double b = PyFloat_AS_DOUBLE(trigger);
        return op == Py_LE ? price <= b : price >= b;
    }
    py::Ref boxed = py::Ref::steal(PyFloat_FromDouble(price));
    if (!boxed) return -1;
    return compare(boxed.get(), trigger, op);
}

// One of the test price sequences: a list read in place, a float64 column read through its
// buffer, or any other iterable, item by item.
class Prices {
public:
    bool open(PyObject* o) {
        if (PyList_CheckExact(o)) {
            list_ = o;
            return true;
        }
        if (PyObject_CheckBuffer(o) && view_.try_acquire(o, PyBUF_STRIDED_RO | PyBUF_FORMAT)) {
            if (view_.is_vector_of('d')) return true;
            view_.release();
        }
        it_ = py::Ref::steal(PyObject_GetIter(o));
        return static_cast<bool>(it_);
    }

    // Item i (asked for in order): false at the end, or on failure with the exception set.
    bool next(Py_ssize_t i, double& number, py::Ref& object) {
        if (list_ != nullptr) {
            if (i >= PyList_GET_SIZE(list_)) return false;
            object = py::Ref::borrow(PyList_GET_ITEM(list_, i));
            return true;
        }
        if (view_.held()) {
            if (i >= view_.shape(0)) return false;
            number = view_.at<double>(i);
            object = py::Ref();
            return true;
        }
        object = next_of(it_.get());
        return static_cast<bool>(object);
    }

private:
    PyObject* list_ = nullptr;
    py::BufferView view_;
    py::Ref it_;
};

// The price test with whichever form the price came in.
int compare(double number, const py::Ref& object, PyObject* trigger, int op) {
    return object ? compare(object.get(), trigger, op) : compare(number, trigger, op);
}

// triggers[i], as a new reference.
py::Ref trigger(PyObject* triggers, Py_ssize_t i) {
    if (PyList_CheckExact(triggers) && PyList_GET_SIZE(triggers) > i) {
        return py::Ref::borrow(PyList_GET_ITEM(triggers, i));
    }
    py::Ref key = py::Ref::steal(PyLong_FromSsize_t(i));
    if (!key) return py::failure;
    return py::Ref::steal(PyObject_GetItem(triggers, key.get()));
}

// Stores holder._tick as the generic attribute protocol would, straight into the instance dict
// while the holder's type has no data descriptor under that name, the dict already holds the
// name, and neither the type (its version tag) nor the dict object changed since that was checked.
class TickStore {
public:
    explicit TickStore(PyObject* holder) : holder_(holder) {}
    bool store(PyObject* tick) {
        PyTypeObject* tp = Py_TYPE(holder_);
        if (dict_ == nullptr || !PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG) || tp->tp_version_tag != tag_ ||
            *dictptr_ != dict_) {
            if (!check()) return PyObject_SetAttr(holder_, tick_name, tick) >= 0;
        }
        return PyDict_SetItem(dict_, tick_name, tick) >= 0;
    }

private:
    bool check() {
        dict_ = nullptr;
        PyTypeObject* tp = Py_TYPE(holder_);
        if (tp->tp_setattro != PyObject_GenericSetAttr) return false;
        PyObject* descr = _PyType_Lookup(tp, tick_name);
        if (descr != nullptr && Py_TYPE(descr)->tp_descr_set != nullptr) return false;
        if (!PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)) return false;
        PyObject** dictptr = _PyObject_GetDictPtr(holder_);
        if (dictptr == nullptr || *dictptr == nullptr || !PyDict_CheckExact(*dictptr)) return false;
        // Only replacing a value: a new key goes through the interpreter, which keeps the
        // instance dicts of a class sharing their keys.
        if (PyDict_GetItemWithError(*dictptr, tick_name) == nullptr) {
            PyErr_Clear();
            return false;
        }
        dictptr_ = dictptr;
        dict_ = *dictptr;  // borrowed: compared with *dictptr_ before every use
        tag_ = tp->tp_version_tag;
        return true;
    }

    PyObject* holder_;
    PyObject** dictptr_ = nullptr;
    PyObject* dict_ = nullptr;
    unsigned int tag_ = 0;
};

PyObject* drive(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 8) {
        PyErr_Format(PyExc_TypeError, "drive_ticks takes 8 arguments (%zd given)", nargs);
        return nullptr;
    }
    PyObject* triggers = args[3];
    PyObject* match = args[4];
    PyObject* on_tick = args[5];
    PyObject* holder = args[6];
    if (tick_name == nullptr) {
        tick_name = PyUnicode_InternFromString("_tick");
        if (tick_name == nullptr) return nullptr;
    }

    py::Ref rows = py::Ref::steal(PyObject_GetIter(args[0]));
    if (!rows) return nullptr;
    // The index stays a C integer while it is a plain int in range; match gets it as an int.
    int overflow = 0;
    long long index = PyLong_CheckExact(args[7]) ? PyLong_AsLongLongAndOverflow(args[7], &overflow) : 0;
    if (!PyLong_CheckExact(args[7]) || overflow != 0 || index < 0 || index > (1LL << 60)) {
        PyErr_SetString(PyExc_ValueError, "drive_ticks: index must be an int from 0 to 2**60");
        return nullptr;
    }
    Prices buys, sells;
    if (!buys.open(args[1]) || !sells.open(args[2])) return nullptr;

    TickStore ticks(holder);
    for (Py_ssize_t i = 0;; ++i, ++index) {
        // zip's order: each member once, in turn, stopping at the first one exhausted.
        py::Ref tick = next_of(rows.get());
        if (!tick) break;
        double buy_number = 0.0, sell_number = 0.0;
        py::Ref buy_price, sell_price;
        if (!buys.next(i, buy_number, buy_price) || !sells.next(i, sell_number, sell_price)) break;

        if (!ticks.store(tick.get())) return nullptr;
        py::Ref buy_at = trigger(triggers, 0);
        if (!buy_at) return nullptr;
        int hit = compare(buy_number, buy_price, buy_at.get(), Py_LE);
        if (hit < 0) return nullptr;
        if (hit == 0) {
            py::Ref sell_at = trigger(triggers, 1);
            if (!sell_at) return nullptr;
            hit = compare(sell_number, sell_price, sell_at.get(), Py_GE);
            if (hit < 0) return nullptr;
        }
        if (hit) {
            py::Ref at = py::Ref::steal(PyLong_FromLongLong(index));
            if (!at) return nullptr;
            py::Ref done = py::call(match, tick, at);
            if (!done) return nullptr;
        }
        py::Ref done = py::call(on_tick, tick);
        if (!done) return nullptr;
    }
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef functions[] = {
    {"drive_ticks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drive)), METH_FASTCALL,
     "drive_ticks(rows, buy_at, sell_at, triggers, match, on_tick, holder, index)\n--\n\n"
     "The backtester's per-tick loop: stores each tick as holder._tick, calls match(tick, index) when\n"
     "buy_at[i] <= triggers[0] or sell_at[i] >= triggers[1], then on_tick(tick)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_drive_ticks(PyObject* module) { return PyModule_AddFunctions(module, functions) >= 0; }

}  // namespace wqb
