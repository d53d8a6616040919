// TickData and BarData as compiled records.
//
// Each field is a slot that is either unset, an object, or a number (a float field) or time
// key (a datetime field) kept natively and turned into its Python object, once, when it is
// first read. Code here reads and writes the native form without making objects; Python sees
// the same attribute names, values and types as with the dataclasses, whose __init__,
// __repr__, __eq__ and dataclass metadata the package copies onto these types at import.
#pragma once

#include <Python.h>

#include <cstdint>

#include "clock.hpp"
#include "py/ref.hpp"

namespace qmr {

enum class Kind : uint8_t { object, number, moment };

struct FieldDef {
    const char* name;
    Kind kind;
};

union Slot {
    double number;
    int64_t key;
};

struct RecordHead {
    PyObject_HEAD uint32_t native;  // bit i: field i holds its value in slots[i]
};

// Starts as RecordHead does, so that code for either record type can reach `native`.
template <int N>
struct Record {
    PyObject_HEAD uint32_t native;
    py::Held objects[N];  // field i as an object, or empty
    Slot slots[N];
    static constexpr int size = N;
};

namespace tick {
enum : int {
    symbol,
    exchange,
    datetime,
    name,
    volume,
    turnover,
    open_interest,
    last_price,
    last_volume,
    limit_up,
    limit_down,
    open_price,
    high_price,
    low_price,
    pre_close,
    bid_price_1,
    ask_price_1,
    bid_volume_1,
    ask_volume_1,
    localtime,
    gateway_name,
    count
};
}
namespace bar {
enum : int {
    symbol,
    exchange,
    datetime,
    interval,
    volume,
    turnover,
    open_interest,
    open_price,
    high_price,
    low_price,
    close_price,
    gateway_name,
    count
};
}

using Tick = Record<tick::count>;
using Bar = Record<bar::count>;

extern PyTypeObject* tick_type;
extern PyTypeObject* bar_type;

// Creates both types and adds them to the module.
bool init_records(PyObject* module);

template <int N>
inline bool is_set(const Record<N>* r, int i) {
    return r->objects[i] || (r->native >> i & 1u);
}

// The field as a double: held natively or as an exact float. False for anything else.
template <int N>
inline bool number_of(const Record<N>* r, int i, double& out) {
    if (r->native >> i & 1u) {
        out = r->slots[i].number;
        return true;
    }
    PyObject* o = r->objects[i].get();
    if (o != nullptr && PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    return false;
}

// The field as a time key; plain asks for a naive, fold-0 datetime (see clock.hpp).
template <int N>
inline bool moment_of(const Record<N>* r, int i, int64_t& out, bool plain) {
    if (r->native >> i & 1u) {
        out = r->slots[i].key;
        return true;
    }
    PyObject* o = r->objects[i].get();
    return o != nullptr && (plain ? plain_key_of(o, out) : key_of(o, out));
}

// Lets the collector see a record once it holds a container, which could close a cycle.
void track_for(PyObject* record, PyObject* value);

template <int N>
inline void set_number(Record<N>* r, int i, double v) {
    r->objects[i].clear();
    r->slots[i].number = v;
    r->native |= 1u << i;
}

template <int N>
inline void set_moment(Record<N>* r, int i, int64_t key) {
    r->objects[i].clear();
    r->slots[i].key = key;
    r->native |= 1u << i;
}

// Stores `value`; the old object goes once the record is consistent again.
template <int N>
inline void set_object(Record<N>* r, int i, py::Ref value) {
    track_for(reinterpret_cast<PyObject*>(r), value.get());
    py::Ref old = r->objects[i].exchange(std::move(value));
    r->native &= ~(1u << i);
}

// Copies field `from` of one record into field `to` of another, in whichever form it has.
template <int N, int M>
inline void copy_field(Record<N>* dst, int to, const Record<M>* src, int from) {
    if (src->native >> from & 1u) {
        dst->objects[to].clear();
        dst->slots[to] = src->slots[from];
        dst->native |= 1u << to;
    } else {
        set_object(dst, to, src->objects[from].ref());
    }
}

// A new, untracked record of the given type with every field unset.
template <class R>
inline R* new_record(PyTypeObject* type) {
    R* r = PyObject_GC_New(R, type);
    if (r == nullptr) return nullptr;
    r->native = 0;
    for (int i = 0; i < R::size; ++i) r->objects[i].start_empty();
    return r;
}

}  // namespace qmr
