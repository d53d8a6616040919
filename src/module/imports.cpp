/*
 * Runs imports through whatever __import__ the current builtins hold and stores the results in the
 * caller's globals. Both entry points go through call_import; import_from then resolves each name
 * with take_name, which falls back from attribute to sys.modules to an ImportError. A failure
 * stops the work at once with a Python exception set, and names already bound stay bound.
 */
#include "module/imports.hpp"

#include "py/call.hpp"
#include "py/interned.hpp"
#include "py/version_internals.hpp"

namespace module {

namespace {

py::Interned import_name("__import__");

py::Ref builtin_import() {
    PyObject* builtins = PyEval_GetBuiltins();
    if (builtins == nullptr) return py::failure;
    // This lookup returns a borrowed reference, and null with no exception when the key is absent,
    // so the two null cases are told apart below.
    PyObject* import = PyDict_GetItemWithError(builtins, import_name.get());
    if (import == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "__import__ not found");
        return py::failure;
    }
    return py::Ref::borrow(import);
}

// __import__(name, globals, globals, fromlist, 0): the arguments every absolute import passes,
// which a replaced __import__ may look at.
py::Ref call_import(py::Borrowed globals, py::Borrowed name, py::Borrowed fromlist) {
    PY_LET(import, builtin_import());
    PY_LET(level, py::Ref::steal(PyLong_FromLong(0)));
    return py::call(import, name, globals, globals, fromlist, level);
}

// Any failed lookup or truth test counts as false. The closing PyErr_Clear drops every pending
// exception, so a caller must not have one it still needs.
bool spec_is_initializing(PyObject* module) {
    py::Ref spec = py::Ref::steal(PyObject_GetAttrString(module, "__spec__"));
    bool initializing = false;
    if (spec) {
        py::Ref flag = py::Ref::steal(PyObject_GetAttrString(spec.get(), "_initializing"));
        if (flag) initializing = PyObject_IsTrue(flag.get()) > 0;
    }
    PyErr_Clear();
    return initializing;
}

// The value bound for one imported name: the attribute, else the submodule of that name
// already in sys.modules, else an ImportError worded as the interpreter words it, naming the
// name, the module and its file.
py::Ref take_name(PyObject* module, PyObject* name) {
    PyObject* found = nullptr;
    const int rc = py::get_optional_attr(module, name, &found);
    if (rc != 0) return py::Ref::steal(found);  // found, or failed with something else than AttributeError

    py::Ref package = py::Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (!package) PyErr_Clear();  // the ImportError below takes its place, as in the interpreter
    // A __name__ that is not a string is treated as missing, since %U accepts only str.
    if (package && !PyUnicode_Check(package.get())) package = py::Ref();
    if (package) {
        py::Ref full = py::Ref::steal(PyUnicode_FromFormat("%U.%U", package.get(), name));
        if (!full) return py::failure;
        // For module "a.b" and name "c" this looks up "a.b.c", which can be present before the
        // parent has it as an attribute, as in a circular import.
        py::Ref sub = py::Ref::steal(PyImport_GetModule(full.get()));
        if (sub || PyErr_Occurred()) return sub;
    }

    py::Ref path = py::Ref::steal(PyModule_GetFilenameObject(module));
    // Only the message gets the placeholder; the exception's name still comes from package, which
    // may be null.
    py::Ref shown =
        package ? py::Ref::borrow(package.get()) : py::Ref::steal(PyUnicode_FromString("<unknown module name>"));
    if (!shown) return py::failure;
    py::Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        message =
            py::Ref::steal(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, shown.get()));
        PyErr_SetImportError(message.get(), package.get(), nullptr);
    } else {
        PyErr_Clear();
        const char* format = spec_is_initializing(module)
                                 ? "cannot import name %R from partially initialized module %R "
                                   "(most likely due to a circular import) (%S)"
                                 : "cannot import name %R from %R (%S)";
        message = py::Ref::steal(PyUnicode_FromFormat(format, name, shown.get(), path.get()));
        PyErr_SetImportError(message.get(), package.get(), path.get());
    }
    return py::failure;
}

}  // namespace

py::Status import_module(py::Borrowed globals, const char* name) {
    PY_LET(text, py::Ref::steal(PyUnicode_InternFromString(name)));
    // Without a fromlist, __import__ returns the top-level package, so the binding below fits an
    // undotted name such as "time".
    PY_LET(module, call_import(globals, text, Py_None));
    return py::Status::from_int(PyDict_SetItem(globals.get(), text.get(), module.get()));
}

py::Status import_from(py::Borrowed globals, const char* module, std::span<const char* const> names) {
    PY_LET(text, py::Ref::steal(PyUnicode_FromString(module)));
    PY_LET(fromlist, py::Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size()))));
    for (size_t i = 0; i < names.size(); ++i) {
        PyObject* name = PyUnicode_InternFromString(names[i]);
        if (name == nullptr) return py::failure;
        // The tuple takes over the reference, so name is not released here.
        PyTuple_SET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i), name);
    }
    // A non-empty fromlist makes __import__ return the module at the end of a dotted path instead
    // of its top-level package.
    PY_LET(source, call_import(globals, text, fromlist));
    for (size_t i = 0; i < names.size(); ++i) {
        // Borrowed from fromlist, which keeps the name alive while it is resolved and bound.
        PyObject* name = PyTuple_GET_ITEM(fromlist.get(), static_cast<Py_ssize_t>(i));
        PY_LET(value, take_name(source.get(), name));
        PY_TRY(py::Status::from_int(PyDict_SetItem(globals.get(), name, value.get())));
    }
    return py::Status::ok();
}

}  // namespace module
