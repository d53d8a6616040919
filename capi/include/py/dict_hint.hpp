// Lookups by name in an instance dict. Where WQ_PY_DICT_HINTS is set (3.10), as the interpreter's
// own attribute cache makes them: remember at which entry a name was found, and next time look at
// that entry first. The hint is only a guess, checked against the entry's key; a wrong guess costs
// one comparison and falls back to the dict's ordinary lookup. The dict keys' layout is in
// version_internals.hpp. Elsewhere every lookup is the dict's own, and the probe finds nothing.
#pragma once

#include <Python.h>

#include "py/version_internals.hpp"

#if !WQ_PY_CACHE
#error "the hinted lookups need a known dict layout; include this only where WQ_PY_CACHE is set"
#endif

namespace py {

#if WQ_PY_DICT_HINTS

// The remembered entry of one call site.
using Hint = internals::EntryRef;

// The value at the remembered entry when it holds `key`, else null; runs no Python code. A
// remembered entry of another keys object is looked at by its index (a dict that another
// instance's dict shares its keys with, say), and remembered when it holds the key.
inline PyObject* hinted_probe(PyObject* dict, PyObject* key, Hint& hint) {
    if (PyObject* value = internals::value_at_ref(dict, key, hint)) return value;
    PyObject* value = internals::value_at_if_key(dict, key, hint.ix);
    if (value != nullptr) internals::remember_entry(dict, hint.ix, hint);
    return value;
}

// The value under `key` (an exact str with its hash computed, as interned names are) or null;
// null with an exception set only when the dict's lookup failed (a key whose __eq__ raised).
inline PyObject* hinted_lookup(PyObject* dict, PyObject* key, Hint& hint) {
    if (PyObject* value = hinted_probe(dict, key, hint)) return value;
    Py_ssize_t ix = -1;
    PyObject* value = internals::lookup_with_entry(dict, key, ix);
    if (ix >= 0 && value != nullptr) internals::remember_entry(dict, ix, hint);
    return value;
}

#else

struct Hint {};

// No entry is remembered: the caller's slow path looks the name up.
inline PyObject* hinted_probe(PyObject*, PyObject*, Hint&) { return nullptr; }

inline PyObject* hinted_lookup(PyObject* dict, PyObject* key, Hint&) { return PyDict_GetItemWithError(dict, key); }

#endif

}  // namespace py
