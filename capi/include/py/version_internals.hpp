// Everything that depends on one CPython version's private layout, private functions or
// version-specific API, in one place. Each part is enabled only for the versions whose headers it
// was checked against (3.10.13, 3.11.7, 3.12.1, 3.13.0, the builds with the GIL); on any other
// version or build the code above this layer uses the public C API instead, which is slower but
// always right.
#pragma once

// The code below reads the interpreter's structures through pointers to the layouts it mirrors,
// which the strict-aliasing rule would let the optimiser reorder around the interpreter's own
// stores. A unit that includes it (directly, or through py/attr.hpp or py/dict_hint.hpp) is built
// with -fno-strict-aliasing: wq_capi_extension(... INTERNALS) in CMake, which also defines this.
#if !defined(WQ_NO_STRICT_ALIASING)
#error "py/version_internals.hpp needs -fno-strict-aliasing: build the unit with wq_capi_extension(... INTERNALS)"
#endif

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "py/ref.hpp"

// ---- which private layouts are known ----

// The attribute caches (attr.hpp, dict_hint.hpp) need the type's version tag, a way to know that
// a class dict is unchanged, and the dict keys' layout, as described below for each version.
#if defined(Py_GIL_DISABLED)
#define WQ_PY_CACHE 0
#elif PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000
#define WQ_PY_CACHE 1
#else
#define WQ_PY_CACHE 0
#endif

// How a cache knows that a dict is unchanged. 3.10 and 3.11: the dict's ma_version_tag, from a
// process-wide counter, renewed at every store, deletion and clear before the old value is
// released. 3.12 deprecated that field; 3.12 and 3.13 tell a watcher (PyDict_AddWatcher) of every
// change to a watched dict, before the change is made, and of its deallocation.
#if WQ_PY_CACHE && PY_VERSION_HEX < 0x030C0000
#define WQ_PY_DICT_VERSIONS 1
#define WQ_PY_DICT_WATCHERS 0
#elif WQ_PY_CACHE
#define WQ_PY_DICT_VERSIONS 0
#define WQ_PY_DICT_WATCHERS 1
#else
#define WQ_PY_DICT_VERSIONS 0
#define WQ_PY_DICT_WATCHERS 0
#endif

// Where an instance of a class made in Python keeps its attributes until something asks for its
// __dict__ (3.11, 3.12, 3.13): a values array indexed as the class's shared keys, laid out
// differently on each of these versions (see "inline values" below). The caches read and write it
// as the interpreter's own specialised attribute loads and stores do, and never make the dict
// themselves: a dict, once made, stays, and sends every later access of the interpreter's own to
// the dict.
#if WQ_PY_CACHE && PY_VERSION_HEX >= 0x030B0000 && !defined(WQ_BENCH_NO_INLINE_VALUES)
#define WQ_PY_INLINE_VALUES 1
#else
#define WQ_PY_INLINE_VALUES 0
#endif

// Where an instance keeps its attributes in a dict, whether a call site remembers the dict entry
// it last found its name at and reads that entry directly next time (dict_hint.hpp), through the
// dict keys' layout below. Only 3.10, where every instance keeps a dict: the callbacks cost 5-18 %
// more instructions without it (bench/README.md, "Cost per callback"). On
// 3.11-3.13, where the caches read the values array instead, it saved 0-2 %, and the dict's own
// lookup is used.
#if WQ_PY_CACHE && PY_VERSION_HEX < 0x030B0000 && !defined(WQ_BENCH_NO_DICT_HINTS)
#define WQ_PY_DICT_HINTS 1
#else
#define WQ_PY_DICT_HINTS 0
#endif

// A store into a class dict (or a deletion from it) on 3.10-3.12 releases the old value before
// the type's version tag changes (Objects/typeobject.c, type_setattro): the old value's destructor
// may run Python code while the interpreter's own type lookup (its method cache) still answers
// with the value just released. 3.13 changes the tag first. Where this is set, nothing may look a
// type's attribute up through the interpreter's cache, _PyType_Lookup, PyObject_GetAttr and the
// generic getattr/setattr among them, unless the name is known to be absent from the class. For
// the same reason a type watcher (3.12) cannot stand in for the dict's own change signal: it is
// told in PyType_Modified, after the old value has gone.
#if PY_VERSION_HEX < 0x030D0000
#define WQ_PY_TYPE_CACHE_LAGS 1
#else
#define WQ_PY_TYPE_CACHE_LAGS 0
#endif

namespace py {

// ---- private functions whose public replacement depends on the version ----

// getattr(obj, name) that reports a missing attribute as 0 with no exception set: 1 and a new
// reference in *result when found, -1 with the exception set on any other failure. 3.13 made it
// public as PyObject_GetOptionalAttr; 3.10-3.12 export it as _PyObject_LookupAttr.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The name among `candidates` (a list of str) that the interpreter would suggest for a mistyped
// `name`, or null with no exception when it suggests none. 3.13 puts the suggestion into a Python
// function's "unexpected keyword argument" TypeError; it comes from the interpreter's own
// suggestion code, reachable as the built-in module _suggestions (as tracebacks reach it). Earlier
// versions suggest nothing there.
inline Ref keyword_suggestion(PyObject* candidates, PyObject* name) {
#if PY_VERSION_HEX >= 0x030D0000
    Ref module = Ref::steal(PyImport_ImportModule("_suggestions"));
    Ref suggest = module ? Ref::steal(PyObject_GetAttrString(module.get(), "_generate_suggestions")) : Ref();
    Ref found = suggest ? Ref::steal(PyObject_CallFunctionObjArgs(suggest.get(), candidates, name, nullptr)) : Ref();
    if (!found) PyErr_Clear();  // as the interpreter does: no suggestion, the plain message
    if (found && !PyUnicode_Check(found.get())) return Ref();
    return found;
#else
    (void)candidates;
    (void)name;
    return Ref();
#endif
}

// The dict of a class (a new reference, or null with no exception for a type that has none).
// 3.12 keeps the dict of a static builtin type per interpreter, where tp_dict does not show it.
inline Ref type_dict(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030C0000
    Ref dict = Ref::steal(PyType_GetDict(tp));
    if (!dict) PyErr_Clear();
    return dict;
#else
    return Ref::borrow(tp->tp_dict);
#endif
}

#if WQ_PY_CACHE

namespace internals {

// Set once, at the first import in the process, when the layouts below are not what the running
// interpreter uses (the layout check, layout_check.hpp, found a difference) or when the public
// lookups were asked for: from then on the attribute caches (attr.hpp) take the public C API
// paths and read none of the layouts below. One flag for all the process's interpreters, as the
// layouts are the process's.
inline bool public_lookups = false;

// Whether tp's version tag is valid. 3.10-3.12 clear Py_TPFLAGS_VALID_VERSION_TAG when the type
// changes; 3.13 no longer sets that flag and sets the tag itself to 0 instead. A cache compares
// the tag with a nonzero one it stored, which on 3.13 says it all.
inline bool type_tag_valid(PyTypeObject* tp) {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag != 0;
#else
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}
inline bool type_tag_is(PyTypeObject* tp, unsigned int tag) {
#if PY_VERSION_HEX >= 0x030D0000
    return tp->tp_version_tag == tag;
#else
    return tp->tp_version_tag == tag && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
#endif
}

// Gives tp a valid version tag when it has none (false when the interpreter has run out of tags
// for it). 3.12 has public API for it; 3.10 and 3.11 assign one in every type lookup, whose answer
// is not used (see WQ_PY_TYPE_CACHE_LAGS).
inline bool assign_version_tag(PyTypeObject* tp, PyObject* any_name) {
    if (type_tag_valid(tp)) return true;
#if PY_VERSION_HEX >= 0x030C0000
    (void)any_name;
    return PyUnstable_Type_AssignVersionTag(tp) != 0 && type_tag_valid(tp);
#else
    (void)_PyType_Lookup(tp, any_name);
    return type_tag_valid(tp);
#endif
}

// ---- dict keys ----

#if PY_VERSION_HEX < 0x030B0000
// 3.10.13, Objects/dict-common.h: one kind of entry; the index width follows dk_size.
struct Entry {
    Py_hash_t me_hash;
    PyObject* me_key;
    PyObject* me_value;  // combined tables only
};

using LookupFunc = Py_ssize_t (*)(PyDictObject*, PyObject*, Py_hash_t, PyObject**);

struct Keys {
    Py_ssize_t dk_refcnt;
    Py_ssize_t dk_size;
    LookupFunc dk_lookup;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

inline Entry* entries(Keys* k) {
    const Py_ssize_t size = k->dk_size;
    const Py_ssize_t index_bytes = size <= 0xff ? 1 : size <= 0xffff ? 2 : size <= 0xffffffffLL ? 4 : 8;
    return reinterpret_cast<Entry*>(k->dk_indices + size * index_bytes);
}
inline PyObject* key_at(Keys* k, Py_ssize_t ix) { return entries(k)[ix].me_key; }
inline PyObject* combined_value_at(Keys* k, Py_ssize_t ix) { return entries(k)[ix].me_value; }
// A split table's values: a plain array.
inline PyObject** split_values(PyDictObject* mp, Py_ssize_t) { return mp->ma_values; }
#else
// 3.11.7, 3.12.1, 3.13.0 (with the GIL), Include/internal/pycore_dict.h: the index width is
// 1 << dk_log2_index_bytes; a table of str keys only (dk_kind != DICT_KEYS_GENERAL, 0) stores
// entries without the hash.
struct Entry {
    Py_hash_t me_hash;
    PyObject* me_key;
    PyObject* me_value;
};
struct UnicodeEntry {
    PyObject* me_key;
    PyObject* me_value;
};

struct Keys {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

inline char* entries(Keys* k) { return k->dk_indices + (size_t{1} << k->dk_log2_index_bytes); }
inline PyObject* key_at(Keys* k, Py_ssize_t ix) {
    return k->dk_kind != 0 ? reinterpret_cast<UnicodeEntry*>(entries(k))[ix].me_key
                           : reinterpret_cast<Entry*>(entries(k))[ix].me_key;
}
#if PY_VERSION_HEX >= 0x030D0000
// 3.13: struct _dictvalues { uint8_t capacity, size, embedded, valid; PyObject *values[1]; }.
struct Values {
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};
#endif
#endif

#if WQ_PY_DICT_HINTS

inline Keys* keys_of(PyObject* dict) { return reinterpret_cast<Keys*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys); }

// The value at entry `ix` of an exact dict when that entry holds `key`, else null; reads only.
inline PyObject* value_at_if_key(PyObject* dict, PyObject* key, Py_ssize_t ix) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    Keys* keys = keys_of(dict);
    if (ix < 0 || ix >= keys->dk_nentries || key_at(keys, ix) != key) return nullptr;
    if (mp->ma_values == nullptr) return combined_value_at(keys, ix);
    PyObject** values = split_values(mp, ix);
    return values != nullptr ? values[ix] : nullptr;
}

// A remembered entry: the keys object it was found in (identity only), the entry's index, the
// keys' shape (what fixes where its entries start and how big they are) and the address of the
// entry's key; its value follows the key in every kind of entry. Valid while the dict's keys
// object is that one, of that shape and with at least that many entries.
struct EntryRef {
    Keys* keys = nullptr;
    Py_ssize_t ix = -1;
    uint64_t shape = 0;
    PyObject** key_addr = nullptr;
};

inline uint64_t shape_of(Keys* k) { return static_cast<uint64_t>(k->dk_size); }
inline PyObject** key_addr_at(Keys* k, Py_ssize_t ix) { return &entries(k)[ix].me_key; }

// value_at_if_key through a remembered entry; null when the entry is not valid for this dict or
// does not hold `key`.
inline PyObject* value_at_ref(PyObject* dict, PyObject* key, const EntryRef& ref) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    Keys* keys = keys_of(dict);
    if (keys != ref.keys || ref.ix >= keys->dk_nentries || shape_of(keys) != ref.shape || *ref.key_addr != key) {
        return nullptr;
    }
    if (mp->ma_values == nullptr) return ref.key_addr[1];
    PyObject** values = split_values(mp, ref.ix);
    return values != nullptr ? values[ref.ix] : nullptr;
}

// Remembers entry `ix` of dict's keys (an index where the key was just found).
inline void remember_entry(PyObject* dict, Py_ssize_t ix, EntryRef& ref) {
    Keys* keys = keys_of(dict);
    ref = EntryRef{keys, ix, shape_of(keys), key_addr_at(keys, ix)};
}

// The value under `key` (an exact str with its hash computed) and the entry it sits at (-1 when
// unknown), or null, with an exception set only when the lookup failed.
inline PyObject* lookup_with_entry(PyObject* dict, PyObject* key, Py_ssize_t& ix) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    PyObject* value = nullptr;
    ix = keys_of(dict)->dk_lookup(mp, key, reinterpret_cast<PyASCIIObject*>(key)->hash, &value);
    if (ix < 0) ix = -1;
    return value;
}

#endif  // WQ_PY_DICT_HINTS

// ---- inline values ----

#if WQ_PY_INLINE_VALUES

// The keys every instance of tp shares (the heap type's cached keys, made when the type is readied
// and kept for its life), or null where its instances keep no values array.
inline Keys* shared_keys(PyTypeObject* tp) {
    if (!PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT) || !PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return reinterpret_cast<Keys*>(reinterpret_cast<PyHeapTypeObject*>(tp)->ht_cached_keys);
}

// The entry of `name` (an exact str with its hash computed) among entries [from, dk_nentries) of
// shared keys, or -1. Shared keys hold exact str keys only, never two equal ones, and only ever
// gain entries, so an index found stays that name's for the keys' life. Runs no Python code.
inline Py_ssize_t shared_key_index(Keys* keys, PyObject* name, Py_ssize_t from) {
    const Py_ssize_t n = keys->dk_nentries;
    for (Py_ssize_t i = from; i < n; ++i) {
        if (key_at(keys, i) == name) return i;
    }
    const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(name)->hash;
    for (Py_ssize_t i = from; i < n; ++i) {
        PyObject* key = key_at(keys, i);
        if (key != nullptr && reinterpret_cast<PyASCIIObject*>(key)->hash == hash &&
            PyUnicode_Compare(key, name) == 0) {
            return i;
        }
    }
    return -1;
}

#if PY_VERSION_HEX < 0x030C0000
// 3.11.7, Include/internal/pycore_object.h: the values array's pointer four pointers before the
// object's header (null once the dict has been made from it, or when there is none), the dict's
// pointer three before. Include/internal/pycore_dict.h: struct _dictvalues { PyObject *values[1]; },
// preceded by the insertion order: byte -1 is the prefix's size, byte -2 the number of values in
// it, bytes -3, -4, ... their indices in the order they were added.
inline PyObject** instance_values(PyObject* obj) {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    return reinterpret_cast<PyObject***>(obj)[-4];
}
inline PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject**>(obj)[-3]; }
inline bool values_have_dict(PyObject**) { return false; }
inline bool slot_fits(PyObject**, Py_ssize_t) { return true; }  // sized for every entry of its keys
#elif PY_VERSION_HEX < 0x030D0000
// 3.12.1, Include/internal/pycore_object.h: one pointer three before the object's header, either
// the dict or, with its low bit set, the values array's address minus one. The values array as on
// 3.11.
inline PyObject** instance_values(PyObject* obj) {
    if (!PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return nullptr;
    const uintptr_t slot = reinterpret_cast<uintptr_t*>(obj)[-3];
    return (slot & 1) != 0 ? reinterpret_cast<PyObject**>(slot + 1) : nullptr;
}
inline PyObject* managed_dict(PyObject* obj) {
    PyObject* slot = reinterpret_cast<PyObject**>(obj)[-3];
    return (reinterpret_cast<uintptr_t>(slot) & 1) == 0 ? slot : nullptr;
}
inline bool values_have_dict(PyObject**) { return false; }
inline bool slot_fits(PyObject**, Py_ssize_t) { return true; }  // sized for every entry of its keys
#else
// 3.13.0, Include/internal/pycore_object.h: with Py_TPFLAGS_INLINE_VALUES (given only to types
// whose basic size is a bare object's) the values follow the object's header, as the struct
// Values above; they hold the attributes while `valid` is set, also after a dict has been made
// that shares them (its pointer three before the header). The insertion order follows the
// `capacity` values, `size` bytes of indices.
inline Values* values_header(PyObject** values) {
    return reinterpret_cast<Values*>(reinterpret_cast<char*>(values) - offsetof(Values, values));
}
inline bool inline_layout(PyTypeObject* tp) {
    return PyType_HasFeature(tp, Py_TPFLAGS_INLINE_VALUES) && tp->tp_basicsize == sizeof(PyObject);
}
inline PyObject** instance_values(PyObject* obj) {
    if (!inline_layout(Py_TYPE(obj))) return nullptr;
    auto* v = reinterpret_cast<Values*>(reinterpret_cast<char*>(obj) + sizeof(PyObject));
    return v->valid != 0 ? v->values : nullptr;
}
inline PyObject* managed_dict(PyObject* obj) { return reinterpret_cast<PyObject**>(obj)[-3]; }
inline bool values_have_dict(PyObject** values) {
    // The object's dict pointer, three pointers before the header that precedes the values.
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(values_header(values)) - sizeof(PyObject))[-3] !=
           nullptr;
}
inline bool slot_fits(PyObject** values, Py_ssize_t ix) { return ix < values_header(values)->capacity; }
#endif

// Records that the empty slot `ix` of `values` was just filled, as the interpreter's own store
// does (pycore_dict.h, _PyDictValues_AddToInsertionOrder): vars(obj) lists names in that order.
inline void add_to_insertion_order(PyObject** values, Py_ssize_t ix) {
#if PY_VERSION_HEX < 0x030D0000
    uint8_t* size_ptr = reinterpret_cast<uint8_t*>(values) - 2;
    const int size = *size_ptr + 1;
    size_ptr[-size] = static_cast<uint8_t>(ix);
    *size_ptr = static_cast<uint8_t>(size);
#else
    Values* v = values_header(values);
    reinterpret_cast<uint8_t*>(&v->values[v->capacity])[v->size] = static_cast<uint8_t>(ix);
    ++v->size;
#endif
}

#endif  // WQ_PY_INLINE_VALUES

// ---- instance dicts ----

// The instance dict of obj, or null when it has none (yet), where the type's dict offset is
// negative: a dict at the end of a variable-size object (3.10), or one the interpreter manages
// before the object's header (3.11+, Py_TPFLAGS_MANAGED_DICT). Never makes a dict from an
// instance's values array (instance_values reads that); only a layout not known here is left to
// _PyObject_GetDictPtr, which every version exports and which makes the dict.
inline PyObject* instance_dict_at_negative_offset(PyObject* obj) {
#if WQ_PY_INLINE_VALUES
#if PY_VERSION_HEX >= 0x030D0000
    const bool known = !PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_INLINE_VALUES) || inline_layout(Py_TYPE(obj));
#else
    const bool known = true;
#endif
    if (known && PyType_HasFeature(Py_TYPE(obj), Py_TPFLAGS_MANAGED_DICT)) return managed_dict(obj);
#endif
    PyObject** dictptr = _PyObject_GetDictPtr(obj);
    PyObject* dict = dictptr != nullptr ? *dictptr : nullptr;
    if (dict == nullptr) PyErr_Clear();  // none, or one that could not be made: the slow path asks the interpreter
    return dict;
}

// ---- knowing that a dict is unchanged ----

#if WQ_PY_DICT_VERSIONS

// A stamp of a dict's state: its version.
inline uint64_t dict_stamp(PyObject* dict) {
    return dict != nullptr ? reinterpret_cast<PyDictObject*>(dict)->ma_version_tag : 0;
}
// Whether a cache entry filled when `dict` (the class dict it came from, or null) had `stamp`
// still holds.
inline bool stamp_holds(PyObject* dict, uint64_t stamp) { return dict == nullptr || dict_stamp(dict) == stamp; }
// Readies `dict` to be stamped (nothing to do here); false when it cannot be.
inline bool prepare_stamp(PyObject*) { return true; }

#else  // WQ_PY_DICT_WATCHERS

// Bumped by every change to any dict the caches watch and at the end of every interpreter that
// used them; an entry stamped with an older value is stale. One counter for all the process's
// interpreters: a change seen in one invalidates every entry, which is rare, and never wrong.
inline uint64_t cache_epoch = 1;

inline int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++cache_epoch;
    return 0;
}

// Watcher ids are per interpreter: each one that fills a cache registers its own, found here by
// the interpreter's id (never reused in a process); at most kInterpreters at a time can cache.
struct Registration {
    int64_t interpreter = -1;
    int watcher = -1;
};
inline constexpr int kInterpreters = 64;
inline Registration registrations[kInterpreters];

// This interpreter's dict watcher, registered at its first use; -1 with no exception set when
// none can be had.
inline int dict_watcher() {
    const int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    int free_slot = -1;
    for (int i = 0; i < kInterpreters; ++i) {
        if (registrations[i].interpreter == id) return registrations[i].watcher;
        if (registrations[i].interpreter < 0 && free_slot < 0) free_slot = i;
    }
    if (id < 0 || free_slot < 0) {
        PyErr_Clear();
        return -1;
    }
    const int watcher = PyDict_AddWatcher(on_dict_event);
    if (watcher < 0) {
        PyErr_Clear();  // all of this interpreter's watcher ids taken: this interpreter does not cache
        return -1;
    }
    registrations[free_slot] = Registration{id, watcher};
    return watcher;
}

// The caches stop using this interpreter's watcher: every entry becomes stale, and the watcher id
// goes back to the interpreter. Called when the module object of an interpreter goes, at the
// latest when that interpreter ends.
inline void release_interpreter() {
    ++cache_epoch;
    PyInterpreterState* interp = PyInterpreterState_Get();
    const int64_t id = PyInterpreterState_GetID(interp);
    for (int i = 0; i < kInterpreters; ++i) {
        if (registrations[i].interpreter != id) continue;
        if (PyDict_ClearWatcher(registrations[i].watcher) < 0) PyErr_Clear();
        registrations[i] = Registration{};
    }
    if (id < 0) PyErr_Clear();
}

inline uint64_t dict_stamp(PyObject*) { return cache_epoch; }
inline bool stamp_holds(PyObject*, uint64_t stamp) { return stamp == cache_epoch; }
// Watches `dict`, so that its next change makes the current stamp stale; false when it cannot be
// watched (nothing may then be cached on its state).
inline bool prepare_stamp(PyObject* dict) {
    const int watcher = dict_watcher();
    if (watcher < 0) return false;
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}

#endif

}  // namespace internals

#endif  // WQ_PY_CACHE

// What an interpreter's module calls when it goes (its m_free): nothing kept for that
// interpreter is used again.
inline void caches_release_interpreter() {
#if WQ_PY_DICT_WATCHERS
    internals::release_interpreter();
#endif
}

}  // namespace py
