#include "py/layout_check.hpp"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "py/attr.hpp"
#include "py/ref.hpp"
#include "py/version_internals.hpp"

namespace py {

namespace {

#if WQ_PY_CACHE

// Sites of their own, used by nothing else: the check fills and empties their entries.
Attr probe_a("wq_layout_probe_a");
Attr probe_b("wq_layout_probe_b");
Attr probe_c("wq_layout_probe_c");
Attr probe_m("wq_layout_probe_m");

// One run of the check: the first comparison whose two answers differed, if any.
struct Probe {
    Py_ssize_t skew = 0;
    const char* difference = nullptr;

    // Records `what` as the difference when `same` is false; whether the check goes on.
    bool expect(bool same, const char* what) {
        if (!same && difference == nullptr) difference = what;
        return difference == nullptr;
    }
};

// What a read gave: the value (a reference of our own), or none when it raised the exception that
// means "no such name" (cleared); `failed` when it raised any other (left set).
struct Answer {
    Ref value{};
    bool failed = false;
};

Answer answer(Ref got, PyObject* absent_error) {
    Answer a;
    if (got) {
        a.value = std::move(got);
    } else if (PyErr_ExceptionMatches(absent_error)) {
        PyErr_Clear();
    } else {
        a.failed = true;
    }
    return a;
}

Answer public_get(PyObject* obj, PyObject* name) {
    return answer(Ref::steal(PyObject_GetAttr(obj, name)), PyExc_AttributeError);
}
Answer cached_get(Attr& site, PyObject* obj) { return answer(site.get(obj), PyExc_AttributeError); }
Answer dict_get(PyObject* dict, PyObject* key) {
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (value == nullptr && PyErr_Occurred()) return Answer{Ref(), true};
    return Answer{Ref::borrow(value), false};
}

// A check step: false when it could not run (the exception is set) or the run is to stop (a
// difference was found).
#define CHECK_STEP(expr)               \
    do {                               \
        if (!(expr)) return ok(probe); \
    } while (0)

// Ends a check function: fine unless an exception is set (the check could not run).
bool ok(const Probe&) { return PyErr_Occurred() == nullptr; }

// Whether two answers are the same object (or both none), with neither failed.
bool same(const Answer& x, const Answer& y) { return !x.failed && !y.failed && x.value.get() == y.value.get(); }
bool is(const Answer& x, PyObject* value) { return !x.failed && x.value.get() == value; }

bool set_public(PyObject* obj, PyObject* name, PyObject* value) { return PyObject_SetAttr(obj, name, value) == 0; }

// Reads and writes through site `a` and the public API on one instance, each checked through the
// other: `fresh` are objects never stored anywhere else.
bool cached_against_public(Probe& probe, PyObject* obj, PyObject* fresh1, PyObject* fresh2) {
    PyObject* a = probe_a.name();
    CHECK_STEP(probe.expect(same(cached_get(probe_a, obj), public_get(obj, a)), "a cached read"));
    CHECK_STEP(probe.expect(same(cached_get(probe_a, obj), public_get(obj, a)), "a cached read, repeated"));
    CHECK_STEP(probe_a.set(obj, fresh1));
    CHECK_STEP(probe.expect(is(public_get(obj, a), fresh1), "a cached store read back by getattr"));
    CHECK_STEP(set_public(obj, a, fresh2));
    CHECK_STEP(probe.expect(is(cached_get(probe_a, obj), fresh2), "a store by setattr read back through the cache"));
    PyObject* b = probe_b.name();
    CHECK_STEP(probe.expect(same(cached_get(probe_b, obj), public_get(obj, b)), "a cached read of a missing name"));
    return ok(probe);
}

#if WQ_PY_DICT_HINTS
// The private reads of a dict's entries against PyDict_GetItem, on an instance dict of any shape.
bool dict_entries_against_public(Probe& probe, PyObject* dict) {
    PyObject* a = probe_a.name();
    Answer expected = dict_get(dict, a);
    CHECK_STEP(!expected.failed);
    CHECK_STEP(probe.expect(expected.value.get() != nullptr, "the probe's dict holding its name"));
    Py_ssize_t ix = -1;
    PyObject* found = internals::lookup_with_entry(dict, a, ix);
    CHECK_STEP(probe.expect(found == expected.value.get() && ix >= 0, "a dict lookup with its entry"));
    CHECK_STEP(probe.expect(internals::value_at_if_key(dict, a, ix + probe.skew) == expected.value.get(),
                            "a value read at a dict entry"));
    Hint hint;
    internals::remember_entry(dict, ix, hint);
    CHECK_STEP(probe.expect(internals::value_at_ref(dict, a, hint) == expected.value.get(), "a remembered dict entry"));
    CHECK_STEP(probe.expect(hinted_lookup(dict, probe_b.name(), hint) == nullptr && !PyErr_Occurred(),
                            "a dict lookup of a missing name"));
    return ok(probe);
}
#endif

#if WQ_PY_INLINE_VALUES
// An instance that keeps its attributes in its values array: the array's pointer, the shared
// keys' entries, reads, stores into a full and an empty slot, the insertion order vars() gives.
bool values_array(Probe& probe, PyObject* cls, PyObject* const* fresh) {
    PyObject* a = probe_a.name();
    PyObject* b = probe_b.name();
    // One instance with both names puts them into the class's shared keys, a first and b second.
    Ref first = Ref::steal(PyObject_CallNoArgs(cls));
    CHECK_STEP(first && set_public(first.get(), a, fresh[0]) && set_public(first.get(), b, fresh[1]));
    Ref obj = Ref::steal(PyObject_CallNoArgs(cls));
    CHECK_STEP(obj && set_public(obj.get(), a, fresh[2]));
    PyObject** values = internals::instance_values(obj.get());
    CHECK_STEP(probe.expect(values != nullptr, "the values array of an instance without a dict"));
    CHECK_STEP(probe.expect(!internals::values_have_dict(values) && internals::managed_dict(obj.get()) == nullptr,
                            "the dict pointer of an instance without a dict"));
    internals::Keys* keys = internals::shared_keys(Py_TYPE(obj.get()));
    CHECK_STEP(probe.expect(keys != nullptr, "a class's shared keys"));
    const Py_ssize_t ix_a = internals::shared_key_index(keys, a, 0);
    const Py_ssize_t ix_b = internals::shared_key_index(keys, b, 0);
    CHECK_STEP(probe.expect(ix_a >= 0 && ix_b >= 0 && ix_a != ix_b, "the names' entries in the shared keys"));
    const Py_ssize_t read = ix_a + probe.skew;
    CHECK_STEP(probe.expect(internals::slot_fits(values, read) && values[read] == fresh[2],
                            "a value read from the values array"));
    CHECK_STEP(probe.expect(internals::slot_fits(values, ix_b) && values[ix_b] == nullptr,
                            "an empty slot of the values array"));
    CHECK_STEP(cached_against_public(probe, obj.get(), fresh[3], fresh[4]));
    CHECK_STEP(probe.expect(internals::instance_values(obj.get()) == values, "the values array after stores"));
    PyObject* c = probe_c.name();
    CHECK_STEP(probe.expect(same(cached_get(probe_c, obj.get()), public_get(obj.get(), c)),
                            "a class attribute read past the values array"));
    // Into empty slots, b before a: vars() must list them in that order, as plain stores would.
    Ref other = Ref::steal(PyObject_CallNoArgs(cls));
    CHECK_STEP(other);
    CHECK_STEP(probe_b.set(other.get(), fresh[5]));
    CHECK_STEP(probe_a.set(other.get(), fresh[6]));
    CHECK_STEP(probe.expect(is(public_get(other.get(), b), fresh[5]) && is(public_get(other.get(), a), fresh[6]),
                            "stores into empty slots read back by getattr"));
    CHECK_STEP(PyObject_DelAttr(other.get(), b) == 0);
    CHECK_STEP(probe.expect(same(cached_get(probe_b, other.get()), public_get(other.get(), b)),
                            "a cached read of a deleted attribute"));
    CHECK_STEP(probe_b.set(other.get(), fresh[5]));
    Ref dict = Ref::steal(PyObject_GenericGetDict(other.get(), nullptr));
    CHECK_STEP(dict);
    Ref names = Ref::steal(PyDict_Keys(dict.get()));
    CHECK_STEP(names);
    CHECK_STEP(probe.expect(PyList_GET_SIZE(names.get()) == 2 && PyList_GET_ITEM(names.get(), 0) == a &&
                                PyList_GET_ITEM(names.get(), 1) == b,
                            "the insertion order of stores into empty slots"));
    // The dict just made: where the instance keeps it, and whether its values array still counts.
    CHECK_STEP(probe.expect(internals::managed_dict(other.get()) == dict.get(), "the dict pointer of an instance"));
    PyObject** after = internals::instance_values(other.get());
    CHECK_STEP(probe.expect(after == nullptr || internals::values_have_dict(after),
                            "the values array of an instance with a dict"));
    return ok(probe);
}
#endif

// An instance dict, made from the values array or the instance's own, in each of its layouts: as
// the interpreter made it (keys shared with the class, on every version here), a dict of str
// keys assigned to __dict__, and one that also holds a key of another type.
bool instance_dicts(Probe& probe, PyObject* cls, PyObject* const* fresh) {
    PyObject* a = probe_a.name();
    for (int shape = 0; shape < 3; ++shape) {
        Ref obj = Ref::steal(PyObject_CallNoArgs(cls));
        CHECK_STEP(obj);
        Ref dict;
        if (shape == 0) {
            CHECK_STEP(set_public(obj.get(), a, fresh[0]));
            dict = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
            CHECK_STEP(dict);
        } else {
            dict = Ref::steal(PyDict_New());
            CHECK_STEP(dict && PyDict_SetItem(dict.get(), a, fresh[0]) == 0);
            if (shape == 2) {
                Ref key = Ref::steal(PyLong_FromLong(7));
                CHECK_STEP(key && PyDict_SetItem(dict.get(), key.get(), fresh[1]) == 0);
            }
            CHECK_STEP(PyObject_SetAttrString(obj.get(), "__dict__", dict.get()) == 0);
        }
#if WQ_PY_DICT_HINTS
        CHECK_STEP(dict_entries_against_public(probe, dict.get()));
#endif
        CHECK_STEP(cached_against_public(probe, obj.get(), fresh[2], fresh[3]));
        CHECK_STEP(probe.expect(is(dict_get(dict.get(), a), fresh[3]), "a store by setattr read back from the dict"));
        CHECK_STEP(PyDict_SetItem(dict.get(), a, fresh[4]) == 0);
        CHECK_STEP(probe.expect(is(cached_get(probe_a, obj.get()), fresh[4]), "a store into the dict read back"));
        CHECK_STEP(probe_a.set(obj.get(), fresh[5]));
        CHECK_STEP(probe.expect(is(dict_get(dict.get(), a), fresh[5]), "a cached store read back from the dict"));
        PyObject* b = probe_b.name();
        CHECK_STEP(probe_b.set(obj.get(), fresh[6]));
        CHECK_STEP(probe.expect(is(dict_get(dict.get(), b), fresh[6]), "a cached store of a new name"));
    }
    return ok(probe);
}

// The class's own dict: a class attribute read through an instance, replaced, deleted; a method
// called through the cache, with and without an instance attribute shadowing it; the version tag.
bool class_dict(Probe& probe, PyObject* cls, PyObject* const* fresh) {
    PyObject* c = probe_c.name();
    auto* tp = reinterpret_cast<PyTypeObject*>(cls);
    Ref obj = Ref::steal(PyObject_CallNoArgs(cls));
    CHECK_STEP(obj);
    CHECK_STEP(probe.expect(same(cached_get(probe_c, obj.get()), public_get(obj.get(), c)), "a class attribute"));
#if WQ_PY_DICT_HINTS
    Ref dict = type_dict(tp);
    CHECK_STEP(probe.expect(dict.get() != nullptr, "a class's dict"));
    Py_ssize_t ix = -1;
    PyObject* found = internals::lookup_with_entry(dict.get(), c, ix);
    Answer expected = dict_get(dict.get(), c);
    CHECK_STEP(!expected.failed);
    CHECK_STEP(probe.expect(found == expected.value.get() && found != nullptr, "a class dict lookup"));
#endif
    CHECK_STEP(probe.expect(internals::assign_version_tag(tp, c), "a class's version tag"));
    const unsigned int tag = tp->tp_version_tag;
    CHECK_STEP(set_public(cls, c, fresh[0]));
    CHECK_STEP(probe.expect(!internals::type_tag_is(tp, tag), "a class's version tag after a store into it"));
    CHECK_STEP(probe.expect(is(cached_get(probe_c, obj.get()), fresh[0]), "a class attribute after a store"));
    CHECK_STEP(probe.expect(is(cached_get(probe_c, obj.get()), fresh[0]), "a class attribute after a store, repeated"));
    CHECK_STEP(PyObject_DelAttr(cls, c) == 0);
    CHECK_STEP(probe.expect(same(cached_get(probe_c, obj.get()), public_get(obj.get(), c)),
                            "a class attribute after its deletion"));
    // obj.m(): a method of the class (object.__sizeof__), then an instance attribute (the type
    // object) in its place, which the call must find instead.
    PyObject* m = probe_m.name();
    Answer direct = answer(Ref::steal(PyObject_CallMethodNoArgs(obj.get(), m)), PyExc_AttributeError);
    Answer cached = answer(probe_m.call(obj.get()), PyExc_AttributeError);
    CHECK_STEP(!direct.failed && !cached.failed);
    CHECK_STEP(probe.expect(direct.value && cached.value && PyLong_CheckExact(cached.value.get()) &&
                                PyObject_RichCompareBool(direct.value.get(), cached.value.get(), Py_EQ) == 1,
                            "a cached method call"));
    CHECK_STEP(set_public(obj.get(), m, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Answer shadowed = answer(probe_m.call(obj.get()), PyExc_AttributeError);
    CHECK_STEP(!shadowed.failed);
    CHECK_STEP(probe.expect(shadowed.value && Py_TYPE(shadowed.value.get()) == &PyBaseObject_Type,
                            "a cached method call shadowed by an instance attribute"));
    return ok(probe);
}

#undef CHECK_STEP

// Runs every check on a class made for it. False with the exception set when a check could not
// run; a difference found is in probe.difference, with no exception left set.
bool run_checks(Probe& probe) {
    Ref bases = Ref::steal(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref ns = Ref::steal(PyDict_New());
    Ref method = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__sizeof__"));
    if (!bases || !ns || !method) return false;
    // A class's own value of its own: a leak of any reference below keeps the class alive.
    if (PyDict_SetItem(ns.get(), probe_m.name(), method.get()) < 0) return false;
    Ref cls = Ref::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "sOO", "wq_layout_probe",
                                               bases.get(), ns.get()));
    if (!cls) return false;
    constexpr int kFresh = 8;
    Ref fresh_refs[kFresh];
    PyObject* fresh[kFresh];
    for (int i = 0; i < kFresh; ++i) {
        fresh_refs[i] = Ref::steal(PyObject_CallNoArgs(cls.get()));
        if (!fresh_refs[i]) return false;
        fresh[i] = fresh_refs[i].get();
    }
    if (PyObject_SetAttr(cls.get(), probe_c.name(), fresh[7]) < 0) return false;
    bool ran = true;
#if WQ_PY_INLINE_VALUES
    ran = values_array(probe, cls.get(), fresh);
#endif
    if (ran && probe.difference == nullptr) ran = instance_dicts(probe, cls.get(), fresh);
    if (ran && probe.difference == nullptr) ran = class_dict(probe, cls.get(), fresh);
    // A cached lookup that raised where the public API did not is a difference too; only a
    // failure to allocate means that the check could not run.
    if (!ran && probe.difference == nullptr && !PyErr_ExceptionMatches(PyExc_MemoryError)) {
        probe.difference = "an exception from a cached lookup";
    }
    if (probe.difference != nullptr) {
        PyErr_Clear();  // whatever a private path raised once it had answered wrongly
        return true;
    }
    return ran;
}

#endif  // WQ_PY_CACHE

// Whether the environment variable `name` is set to anything but "" or "0".
bool env_flag(const char* name) {
    const char* value = name != nullptr ? std::getenv(name) : nullptr;
    return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

// The running interpreter's version, as "3.11.2".
Ref interpreter_version() {
    const char* full = Py_GetVersion();
    return Ref::steal(PyUnicode_FromStringAndSize(full, static_cast<Py_ssize_t>(std::strcspn(full, " "))));
}

bool chosen = false;

}  // namespace

Status choose_lookups(const char* module_name, const char* force_variable, const char* skew_variable) noexcept {
    if (chosen) return Status::ok();
#if WQ_PY_CACHE
    Probe probe;
    if (const char* skew = skew_variable != nullptr ? std::getenv(skew_variable) : nullptr) {
        const long shift = std::strtol(skew, nullptr, 10);
        probe.skew = shift >= 1 && shift <= 3 ? shift : 0;
    }
    if (!run_checks(probe)) return failure;
    chosen = true;
    const bool forced = env_flag(force_variable);
    if (probe.difference == nullptr && !forced) return Status::ok();
    internals::public_lookups = true;
    PY_LET(version, interpreter_version());
    const int rc = probe.difference != nullptr
                       ? PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                          "%s: CPython %U lays out its objects differently from what this build "
                                          "expects (%s), so attribute lookups use the public C API in this "
                                          "process",
                                          module_name, version.get(), probe.difference)
                       : PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                                          "%s: %s is set, so attribute lookups use the public C API in this "
                                          "process (CPython %U)",
                                          module_name, force_variable, version.get());
    return Status::from_int(rc);
#else
    (void)module_name;
    (void)force_variable;
    (void)skew_variable;
    chosen = true;
    return Status::ok();
#endif
}

}  // namespace py
