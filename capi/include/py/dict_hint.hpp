// Hinted lookups in an instance dict, as the interpreter's own attribute cache makes them:
// remember at which entry a name was found, and next time look at that entry first. The hint
// is only a guess, checked against the entry's key; a wrong guess costs one comparison and
// falls back to the dict's ordinary lookup. This needs the layout of the dict keys object of
// CPython 3.10, which the public headers leave opaque.
#pragma once

#include <Python.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030B0000
#error "the dict layout below is CPython 3.10's; include it only where WQ_PY_CACHE_310 is set"
#endif

namespace py {

namespace dict_layout {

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

}  // namespace dict_layout

// The value at the remembered entry when it holds `key`, else null; runs no Python code.
inline PyObject* hinted_probe(PyObject* dict, PyObject* key, Py_ssize_t hint) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    auto* keys = reinterpret_cast<dict_layout::Keys*>(mp->ma_keys);
    if (hint < 0 || hint >= keys->dk_nentries) return nullptr;
    dict_layout::Entry* e = dict_layout::entries(keys) + hint;
    if (e->me_key != key) return nullptr;
    return mp->ma_values != nullptr ? mp->ma_values[hint] : e->me_value;
}

// The value under `key` (an exact str with its hash computed, as interned names are) or null;
// null with an exception set only when the dict's lookup failed (a key whose __eq__ raised).
inline PyObject* hinted_lookup(PyObject* dict, PyObject* key, Py_ssize_t& hint) {
    auto* mp = reinterpret_cast<PyDictObject*>(dict);
    auto* keys = reinterpret_cast<dict_layout::Keys*>(mp->ma_keys);
    if (PyObject* value = hinted_probe(dict, key, hint)) return value;
    PyObject* value = nullptr;
    const Py_ssize_t ix = keys->dk_lookup(mp, key, reinterpret_cast<PyASCIIObject*>(key)->hash, &value);
    if (ix >= 0 && value != nullptr) hint = ix;
    return value;
}

}  // namespace py
