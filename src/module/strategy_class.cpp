#include "module/strategy_class.hpp"

#include <vector>

#include "engine/names.hpp"
#include "py/call.hpp"
#include "py/error.hpp"
#include "py/function.hpp"
#include "py/interned.hpp"
#include "py/version_internals.hpp"
#include "strategy/methods.hpp"

namespace module {

namespace {

py::Interned class_name("WQibMinute");
py::Interned annotations_key("__annotations__");
py::Interned prepare_name("__prepare__");
py::Interned keys_name("keys");
py::Interned mro_entries_name("__mro_entries__");

// The bases the class is made with: each listed base that is no class but has __mro_entries__
// (a host may list a generic alias or a stand-in) is replaced by what that method returns for
// the listed bases, a tuple. The listed tuple itself when nothing was replaced.
py::Ref resolve_bases(py::Borrowed listed) {
    const Py_ssize_t n = PyTuple_GET_SIZE(listed.get());
    py::Ref resolved;  // a list, made at the first replacement
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(listed.get(), i);
        PyObject* entries = nullptr;
        if (!PyType_Check(base)) {
            if (py::get_optional_attr(base, mro_entries_name.get(), &entries) < 0) return py::failure;
        }
        if (entries == nullptr) {
            if (resolved && PyList_Append(resolved.get(), base) < 0) return py::failure;
            continue;
        }
        py::Ref method = py::Ref::steal(entries);
        PY_LET(replacement, py::call(method, listed));
        if (!PyTuple_Check(replacement.get())) {
            PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
            return py::failure;
        }
        if (!resolved) {
            resolved = py::Ref::steal(PyList_New(0));
            if (!resolved) return py::failure;
            for (Py_ssize_t j = 0; j < i; ++j) {
                if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(listed.get(), j)) < 0) return py::failure;
            }
        }
        for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(replacement.get()); ++j) {
            if (PyList_Append(resolved.get(), PyTuple_GET_ITEM(replacement.get(), j)) < 0) return py::failure;
        }
    }
    if (!resolved) return py::Ref::borrow(listed.get());
    return py::Ref::steal(PyList_AsTuple(resolved.get()));
}

// The metaclass: the most derived of the bases' metaclasses (a conflict raises the
// interpreter's TypeError), and type when there are no bases.
py::Ref find_metaclass(py::Borrowed bases) {
    const Py_ssize_t n = PyTuple_GET_SIZE(bases.get());
    PyTypeObject* winner = n == 0 ? &PyType_Type : Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0));
    // As the interpreter chooses it (the same walk, the same TypeError), through the public API:
    // the private helper for it is gone from 3.13's headers.
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* candidate = Py_TYPE(PyTuple_GET_ITEM(bases.get(), i));
        if (PyType_IsSubtype(winner, candidate)) continue;
        if (PyType_IsSubtype(candidate, winner)) {
            winner = candidate;
            continue;
        }
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
                        "metaclasses of all its bases");
        return py::failure;
    }
    return py::Ref::borrow(reinterpret_cast<PyObject*>(winner));
}

// The class namespace: the metaclass's __prepare__(name, bases), else a dict.
py::Ref prepare_namespace(py::Borrowed meta, py::Borrowed bases) {
    PyObject* prepare = nullptr;
    const int rc = py::get_optional_attr(meta.get(), prepare_name.get(), &prepare);
    if (rc < 0) return py::failure;
    if (rc == 0) return py::Ref::steal(PyDict_New());
    py::Ref method = py::Ref::steal(prepare);
    PY_LET(ns, py::call(method, class_name, bases));
    if (!PyMapping_Check(ns.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.__prepare__() must return a mapping, not %.200s",
                     PyType_Check(meta.get()) ? reinterpret_cast<PyTypeObject*>(meta.get())->tp_name : "<metaclass>",
                     Py_TYPE(ns.get())->tp_name);
        return py::failure;
    }
    return ns;
}

// Fills the class namespace one name at a time, in declaration order, through the mapping
// protocol: a __prepare__ may return any mapping, and it sees every store.
class Body {
public:
    explicit Body(py::Borrowed ns) : ns_(ns) {}

    py::Status set(const char* name, py::Ref value) {
        if (!value) return py::failure;
        return py::Status::from_int(PyMapping_SetItemString(ns_.get(), name, value.get()));
    }
    py::Status set_text(const char* name, const char* text) {
        return set(name, py::Ref::steal(PyUnicode_FromString(text)));
    }
    py::Status set_int(const char* name, long v) { return set(name, py::Ref::steal(PyLong_FromLong(v))); }

    // An annotated integer: the value, then `int` under its name in the namespace's
    // __annotations__, looked up again for each (a mapping may have replaced it).
    py::Status set_annotated_int(const char* name, long v) {
        PY_TRY(set_int(name, v));
        PY_LET(annotations, py::Ref::steal(PyObject_GetItem(ns_.get(), annotations_key.get())));
        return py::Status::from_int(
            PyMapping_SetItemString(annotations.get(), name, reinterpret_cast<PyObject*>(&PyLong_Type)));
    }

    py::Ref get(const char* name) { return py::Ref::steal(PyMapping_GetItemString(ns_.get(), name)); }

private:
    py::Borrowed ns_;
};

py::Ref label_map() {
    static constexpr const char* labels[][2] = {
        {"vol", "下单手数"},        {"direction", "买卖方向"},  {"offset", "开平"},
        {"WQ1", "自定义指标参数1"}, {"WQ2", "自定义指标参数2"}, {"WQM", "自定义指标参数M"},
    };
    PY_LET(map, py::Ref::steal(PyDict_New()));
    for (const auto& [key, label] : labels) {
        PY_LET(text, py::Ref::steal(PyUnicode_FromString(label)));
        if (PyDict_SetItemString(map.get(), key, text.get()) < 0) return py::failure;
    }
    return map;
}

py::Ref text_list(std::initializer_list<const char*> items) {
    PY_LET(list, py::Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    Py_ssize_t i = 0;
    for (const char* item : items) {
        PyObject* text = PyUnicode_FromString(item);
        if (text == nullptr) return py::failure;
        PyList_SET_ITEM(list.get(), i++, text);
    }
    return list;
}

py::Status declare(Body& body, py::Borrowed globals) {
    PY_LET(module_name, py::Ref::steal(PyMapping_GetItemString(globals.get(), "__name__")));
    PY_TRY(body.set("__module__", std::move(module_name)));
    PY_TRY(body.set_text("__doc__", "Minute IB DEMO"));
    PY_TRY(body.set("__qualname__", py::Ref::borrow(class_name.get())));
    PY_TRY(body.set("__annotations__", py::Ref::steal(PyDict_New())));

    PY_TRY(body.set_text("author", "QMR with Brelmont"));
    PY_TRY(body.set_annotated_int("vol", 1));
    PY_TRY(body.set_text("direction", "buy"));
    PY_TRY(body.set_text("offset", "open"));
    PY_TRY(body.set_annotated_int("WQ1", 3));
    PY_TRY(body.set_annotated_int("WQ2", 5));
    PY_TRY(body.set_annotated_int("WQM", 10));
    PY_TRY(body.set("paramMap", label_map()));
    // The parameter list is whatever paramMap holds when the class is made.
    PY_LET(param_map, body.get("paramMap"));
    PY_LET(keys_view, py::Ref::steal(PyObject_CallMethodNoArgs(param_map.get(), keys_name.get())));
    PY_TRY(body.set("parameters", py::Ref::steal(PySequence_List(keys_view.get()))));
    PY_TRY(body.set_text("note", "For Minute K-Lines"));
    PY_TRY(body.set_text("go_ready", "Waiting"));
    PY_TRY(body.set("key", py::Ref::none()));
    PY_TRY(body.set("variables", text_list({"go_ready", "key", "note"})));
    return py::Status::ok();
}

py::Ref annotations_for(const py::FunctionSpec& spec, py::Borrowed globals) {
    PY_LET(annotations, py::Ref::steal(PyDict_New()));
    if (spec.annotation.param != nullptr) {
        PY_LET(value, py::Ref::steal(PyMapping_GetItemString(globals.get(), spec.annotation.global_name)));
        if (PyDict_SetItemString(annotations.get(), spec.annotation.param, value.get()) < 0) return py::failure;
    }
    return annotations;
}

}  // namespace

py::Status define_strategy_class(py::Borrowed globals) {
    PY_LET(base, py::Ref::steal(PyMapping_GetItemString(globals.get(), engine::template_class)));
    PY_LET(listed_bases, py::Ref::steal(PyTuple_Pack(1, base.get())));
    PY_LET(bases, resolve_bases(listed_bases));
    PY_LET(meta, find_metaclass(bases));
    PY_LET(ns, prepare_namespace(meta, bases));

    Body body(ns);
    PY_TRY(declare(body, globals));

    PY_LET(module_name, py::Ref::steal(PyMapping_GetItemString(globals.get(), "__name__")));
    std::vector<py::Ref> methods;
    for (const py::FunctionSpec& spec : strategy::method_specs()) {
        PY_LET(annotations, annotations_for(spec, globals));
        PY_LET(fn, py::make_function(spec, class_name, module_name, globals, std::move(annotations)));
        PY_TRY(py::Status::from_int(PyMapping_SetItemString(ns.get(), spec.name, fn.get())));
        methods.push_back(std::move(fn));
    }

    // When __mro_entries__ replaced a base, the bases as listed stay in __orig_bases__, where
    // typing and introspection look for them.
    if (bases.get() != listed_bases.get()) {
        PY_TRY(py::Status::from_int(PyMapping_SetItemString(ns.get(), "__orig_bases__", listed_bases.get())));
    }
    PY_LET(cls, py::call(meta, class_name, bases, ns));
    // Each method knows the class that defines it, so the base constructor call in __init__
    // starts its search after WQibMinute, in a subclass too.
    for (const py::Ref& fn : methods) py::set_owner(fn, cls);
    return py::Status::from_int(PyDict_SetItem(globals.get(), class_name.get(), cls.get()));
}

}  // namespace module
