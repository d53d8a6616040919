/*
 * Builds the Python types behind tick and bar records from two tables of field names and kinds.
 * One getter and one setter serve every field of both types: make_type gives each attribute a
 * FieldRef as its closure, which leads them to the right index and byte offsets. A field's state
 * lives in its objects[] entry and its bit in native; reading a native field moves it into
 * objects[] and clears the bit, and storing or deleting clears the bit too. init_records must
 * succeed before the global type pointers can be used to make records.
 */
#include "records.hpp"

#include "heap_type.hpp"

#include <cstddef>

namespace qmr {

PyTypeObject* tick_type = nullptr;
PyTypeObject* bar_type = nullptr;

namespace {

// Row i describes objects[i], slots[i] and bit i, so the rows must keep the order of the tick
// enum: datetime, for one, is row 2. A row left out would still compile, leaving a null name at
// the end.
constexpr FieldDef kTickFields[tick::count] = {
    {"symbol", Kind::object},        {"exchange", Kind::object},    {"datetime", Kind::moment},
    {"name", Kind::object},          {"volume", Kind::number},      {"turnover", Kind::number},
    {"open_interest", Kind::number}, {"last_price", Kind::number},  {"last_volume", Kind::number},
    {"limit_up", Kind::number},      {"limit_down", Kind::number},  {"open_price", Kind::number},
    {"high_price", Kind::number},    {"low_price", Kind::number},   {"pre_close", Kind::number},
    {"bid_price_1", Kind::number},   {"ask_price_1", Kind::number}, {"bid_volume_1", Kind::number},
    {"ask_volume_1", Kind::number},  {"localtime", Kind::object},   {"gateway_name", Kind::object},
};

constexpr FieldDef kBarFields[bar::count] = {
    {"symbol", Kind::object},        {"exchange", Kind::object},    {"datetime", Kind::moment},
    {"interval", Kind::object},      {"volume", Kind::number},      {"turnover", Kind::number},
    {"open_interest", Kind::number}, {"open_price", Kind::number},  {"high_price", Kind::number},
    {"low_price", Kind::number},     {"close_price", Kind::number}, {"gateway_name", Kind::object},
};

// What a getter or setter needs to find its field in a record of either type.
struct FieldRef {
    const FieldDef* def;
    int index;
    Py_ssize_t objects_at;  // byte offsets of objects[] and slots[] in the record
    Py_ssize_t slots_at;
};

template <int N>
constexpr Py_ssize_t objects_offset() {
    return static_cast<Py_ssize_t>(offsetof(Record<N>, objects));
}
template <int N>
constexpr Py_ssize_t slots_offset() {
    return static_cast<Py_ssize_t>(offsetof(Record<N>, slots));
}

// The types keep pointers into these arrays: each attribute's descriptor refers to its
// PyGetSetDef, and that to its FieldRef. They must live as long as the types do.
FieldRef tick_refs[tick::count];
FieldRef bar_refs[bar::count];
PyGetSetDef tick_getset[tick::count + 1];
PyGetSetDef bar_getset[bar::count + 1];

py::Held* objects_of(PyObject* self, const FieldRef* f) {
    return reinterpret_cast<py::Held*>(reinterpret_cast<char*>(self) + f->objects_at);
}
Slot* slots_of(PyObject* self, const FieldRef* f) {
    return reinterpret_cast<Slot*>(reinterpret_cast<char*>(self) + f->slots_at);
}

PyObject* field_get(PyObject* self, void* closure) {
    const auto* f = static_cast<const FieldRef*>(closure);
    py::Held* objects = objects_of(self, f);
    const int i = f->index;
    if (objects[i]) return objects[i].ref().release();
    auto* head = reinterpret_cast<RecordHead*>(self);
    if (head->native >> i & 1u) {
        const Slot s = slots_of(self, f)[i];
        PyObject* v = f->def->kind == Kind::moment ? datetime_of(s.key) : PyFloat_FromDouble(s.number);
        // On failure the bit is still set and the slot untouched, so a later read can try again.
        if (v == nullptr) return nullptr;
        // Kept, so that every later read hands out this same object.
        objects[i].reset(py::Ref::steal(v));
        head->native &= ~(1u << i);
        return objects[i].ref().release();
    }
    // The words of an unset slot of the dataclass: from 3.13 on the interpreter names the type by
    // its fully qualified name there (module.qualname, %T).
#if PY_VERSION_HEX >= 0x030D0000
    PyErr_Format(PyExc_AttributeError, "'%T' object has no attribute '%s'", self, f->def->name);
#else
    PyErr_Format(PyExc_AttributeError, "'%.200s' object has no attribute '%s'", Py_TYPE(self)->tp_name, f->def->name);
#endif
    return nullptr;
}

int field_set(PyObject* self, PyObject* value, void* closure) {
    const auto* f = static_cast<const FieldRef*>(closure);
    py::Held* objects = objects_of(self, f);
    auto* head = reinterpret_cast<RecordHead*>(self);
    const int i = f->index;
    if (value == nullptr) {
        if (!objects[i] && !(head->native >> i & 1u)) {
            PyErr_SetString(PyExc_AttributeError, f->def->name);  // what deleting an empty slot says
            return -1;
        }
        // The bit goes before the object: releasing it may run Python code that reads this record,
        // and that code then finds the field unset.
        head->native &= ~(1u << i);
        objects[i].clear();
        return 0;
    }
    track_for(self, value);
    // The replaced object stays alive in old until the function returns, so whatever its release
    // runs sees the new value with the bit already clear.
    py::Ref old = objects[i].exchange(py::Ref::borrow(value));
    head->native &= ~(1u << i);
    return 0;
}

template <int N>
int record_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* r = reinterpret_cast<Record<N>*>(self);
    // Native slots hold no references, so only objects[] is visited.
    for (int i = 0; i < N; ++i) Py_VISIT(r->objects[i].get());
    Py_VISIT(Py_TYPE(self));
    return 0;
}

template <int N>
int record_clear(PyObject* self) {
    auto* r = reinterpret_cast<Record<N>*>(self);
    r->native = 0;
    for (int i = 0; i < N; ++i) r->objects[i].clear();
    return 0;
}

template <int N>
void record_dealloc(PyObject* self) {
    // An instance holds a reference to its heap type, given up after the instance is freed.
    py::Ref type = py::Ref::steal(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    // The collector must not walk the record while its fields are being released. The call is also
    // valid for a record that was never tracked, as new_record leaves them.
    PyObject_GC_UnTrack(self);
    auto* r = reinterpret_cast<Record<N>*>(self);
    for (int i = 0; i < N; ++i) r->objects[i].clear();
    Py_TYPE(self)->tp_free(self);
}

// The field names in order, for the package's check against the dataclass it stands in for.
template <int N>
PyObject* record_field_names(const FieldDef* defs) {
    py::Ref names = py::Ref::steal(PyTuple_New(N));
    if (!names) return nullptr;
    for (int i = 0; i < N; ++i) {
        PyObject* s = PyUnicode_InternFromString(defs[i].name);
        if (s == nullptr) return nullptr;
        PyTuple_SET_ITEM(names.get(), i, s);
    }
    return names.release();
}

template <int N>
PyTypeObject* make_type(PyObject* module, const char* name, const char* dotted_name, const FieldDef* defs,
                        FieldRef* refs, PyGetSetDef* getset) {
    for (int i = 0; i < N; ++i) {
        refs[i] = FieldRef{&defs[i], i, objects_offset<N>(), slots_offset<N>()};
        getset[i] = PyGetSetDef{defs[i].name, field_get, field_set, nullptr, &refs[i]};
    }
    getset[N] = PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr};
    // A local array will do here, since PyType_FromSpec copies out the slot values; the getset
    // array it points to is what has to last. PyType_GenericNew starts tracking the records it
    // makes, unlike new_record.
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(record_dealloc<N>)},
        {Py_tp_traverse, reinterpret_cast<void*>(record_traverse<N>)},
        {Py_tp_clear, reinterpret_cast<void*>(record_clear<N>)},
        {Py_tp_getset, getset},
        {Py_tp_new, reinterpret_cast<void*>(PyType_GenericNew)},
        {0, nullptr},
    };
    PyType_Spec spec{dotted_name, static_cast<int>(sizeof(Record<N>)), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, slots};
    py::Ref type = new_heap_type(spec);
    if (!type) return nullptr;
    auto* tp = reinterpret_cast<PyTypeObject*>(type.get());
    py::Ref names = py::Ref::steal(record_field_names<N>(defs));
    if (!names) return nullptr;
    // Writing to tp_dict directly goes past the type's attribute setter, so PyType_Modified must
    // follow to invalidate the interpreter's attribute caches.
    if (PyDict_SetItemString(tp->tp_dict, "_field_names", names.get()) < 0) return nullptr;
    PyType_Modified(tp);
    if (PyModule_AddObjectRef(module, name, type.get()) < 0) return nullptr;
    // The module took its own reference; this one is handed to the global pointer, so the type
    // outlives its removal from the module.
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

// The value must not be null, as its type is read. Tracking a record twice is an error, hence the
// second test; once tracked here, a record stays so even if the container is later replaced.
void track_for(PyObject* record, PyObject* value) {
    if (PyObject_IS_GC(value) && !PyObject_GC_IsTracked(record)) PyObject_GC_Track(record);
}

bool init_records(PyObject* module) {
    tick_type = make_type<tick::count>(module, "TickData", "orvan_ctastrategy.qmr.records.TickData", kTickFields,
                                       tick_refs, tick_getset);
    if (tick_type == nullptr) return false;
    bar_type = make_type<bar::count>(module, "BarData", "orvan_ctastrategy.qmr.records.BarData", kBarFields, bar_refs,
                                     bar_getset);
    return bar_type != nullptr;
}

}  // namespace qmr
