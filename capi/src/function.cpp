#include "py/function.hpp"

#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>

#if defined(__linux__)
#include "stack_bounds.hpp"
#define WQ_STACK_CHECK 1
#endif

#include "py/call.hpp"
#include "py/version_internals.hpp"

namespace py {

namespace {

PyObject* as_object(Function* f) { return reinterpret_cast<PyObject*>(f); }
Function* as_function(PyObject* o) { return reinterpret_cast<Function*>(o); }

// ---- argument binding, with the interpreter's own TypeError texts ----

Status too_many_positional(Function* f, Py_ssize_t given) {
    const int n = f->spec->nparams();
    PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given", f->qualname.get(), n,
                 n != 1 ? "s" : "", given, given == 1 ? "was" : "were");
    return failure;
}

Status missing_arguments(Function* f, PyObject* const* slots) {
    Ref names = Ref::steal(PyList_New(0));
    if (!names) return failure;
    for (int i = 0; i < f->spec->nparams(); ++i) {
        if (slots[i] != nullptr) continue;
        Ref repr = Ref::steal(PyObject_Repr(PyTuple_GET_ITEM(f->params.get(), i)));
        if (!repr || PyList_Append(names.get(), repr.get()) < 0) return failure;
    }
    const Py_ssize_t count = PyList_GET_SIZE(names.get());
    Ref listed;
    if (count == 1) {
        listed = Ref::borrow(PyList_GET_ITEM(names.get(), 0));
    } else if (count == 2) {
        listed = Ref::steal(
            PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names.get(), 0), PyList_GET_ITEM(names.get(), 1)));
    } else {
        Ref tail = Ref::steal(PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names.get(), count - 2),
                                                   PyList_GET_ITEM(names.get(), count - 1)));
        Ref head = Ref::steal(PyList_GetSlice(names.get(), 0, count - 2));
        Ref comma = Ref::steal(PyUnicode_FromString(", "));
        if (!tail || !head || !comma) return failure;
        Ref joined = Ref::steal(PyUnicode_Join(comma.get(), head.get()));
        if (!joined) return failure;
        listed = Ref::steal(PyUnicode_Concat(joined.get(), tail.get()));
    }
    if (!listed) return failure;
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U", f->qualname.get(), count,
                 count == 1 ? "" : "s", listed.get());
    return failure;
}

// Index of the parameter called `key`, -1 when there is none, -2 on a failed comparison.
int find_parameter(Function* f, PyObject* key) {
    const int n = f->spec->nparams();
    for (int i = 0; i < n; ++i) {
        if (PyTuple_GET_ITEM(f->params.get(), i) == key) return i;  // interned names: the usual hit
    }
    for (int i = 0; i < n; ++i) {
        int eq = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(f->params.get(), i), Py_EQ);
        if (eq > 0) return i;
        if (eq < 0) return -2;
    }
    return -1;
}

Status unexpected_keyword(Function* f, PyObject* key) {
    Ref candidates = Ref::steal(PySequence_List(f->params.get()));
    if (!candidates) PyErr_Clear();
    Ref suggestion = candidates ? keyword_suggestion(candidates.get(), key) : Ref();
    if (suggestion) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname.get(), key, suggestion.get());
    } else {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname.get(), key);
    }
    return failure;
}

// Fills slots[0..nparams) from a vectorcall; every slot is borrowed from the caller's array.
Status bind_arguments(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots) {
    const int n = f->spec->nparams();
    for (Py_ssize_t i = 0; i < nargs && i < n; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname.get());
                return failure;
            }
            const int index = find_parameter(f, key);
            if (index == -2) return failure;
            if (index == -1) return unexpected_keyword(f, key);
            if (slots[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname.get(), key);
                return failure;
            }
            slots[index] = args[nargs + k];
        }
    }
    if (nargs > n) return too_many_positional(f, nargs);
    for (int i = 0; i < n; ++i) {
        if (slots[i] == nullptr) return missing_arguments(f, slots);
    }
    return Status::ok();
}

// ---- the C stack ----
//
// A method call can come back into a method (a host operation or an override that calls the
// strategy again), and every round puts C frames on the thread's stack: ours, and on 3.10 the
// interpreter's for each Python frame in the round. Py_EnterRecursiveCall counts rounds, not
// bytes: on 3.10 and 3.11 against sys.getrecursionlimit(), which a host may raise far beyond what
// the stack holds, and on 3.12 and 3.13 against a fixed count of C calls that does not know how
// big this thread's stack is (threading.stack_size). So a call also checks that the stack has room
// left, and raises the same RecursionError the counter raises while there is still room to raise
// it, unwind, and run the handlers that catch it. It reads no interpreter state, so nothing in it
// depends on the version (checked on 3.10 to 3.13). The count stays as it was: at the usual
// limits it ends a recursion long before the stack comes near the floor, so nothing changes there.
#if WQ_STACK_CHECK

// What stays unused at the bottom of a stack: enough for everything the host runs between two
// checks (on 3.10 a few hundred bytes per Python frame, and numpy's C code can take tens of
// kilobytes at once), the exception, and a handler that logs it. A quarter of the stack, at
// least 64 KiB and at most 256 KiB, but never more than half: a thread started with a small
// stack_size still runs the strategy.
constexpr uintptr_t kib = 1024;

constexpr uintptr_t stack_reserve(uintptr_t size) {
    return std::min(std::clamp(size / 4, 64 * kib, 256 * kib), size / 2);
}
static_assert(stack_reserve(8192 * kib) == 256 * kib && stack_reserve(256 * kib) == 64 * kib &&
              stack_reserve(64 * kib) == 32 * kib);

// Per thread: the floor as its complement, so that the zero a new thread starts with reads as
// "not measured yet" and takes the slow path, and the stack's lowest address. Initial-exec TLS
// is read with two instructions; the general model calls __tls_get_addr on every method call.
[[gnu::tls_model("initial-exec")]] thread_local uintptr_t stack_floor_complement = 0;
[[gnu::tls_model("initial-exec")]] thread_local uintptr_t stack_low = 0;

// Once per thread. When the bounds are unknown the floor is 0: the count alone guards.
void measure_stack() noexcept {
    uintptr_t low = 0;
    uintptr_t floor = 0;
    uintptr_t size = 0;
    if (thread_stack_bounds(&low, &size)) floor = low + stack_reserve(size);
    stack_low = low;
    stack_floor_complement = ~floor;
}

[[gnu::noinline, gnu::cold]] bool stack_exhausted(uintptr_t sp) noexcept {
    if (stack_floor_complement == 0) {
        measure_stack();
        if (sp > ~stack_floor_complement) return false;
    }
    // Below the floor and below the thread's stack too: running on a stack of its own (a
    // coroutine library's) whose bounds are not known here; the count alone guards it.
    if (sp < stack_low) return false;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
    return true;
}

// The stack pointer itself, not the address of a local: under AddressSanitizer's
// detect_stack_use_after_return a local lives on a heap-allocated fake frame.
inline uintptr_t stack_pointer() noexcept {
    uintptr_t sp;
#if defined(__x86_64__)
    asm volatile("mov %%rsp, %0" : "=r"(sp));
#elif defined(__aarch64__)
    asm volatile("mov %0, sp" : "=r"(sp));
#else
    sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
    return sp;
}

inline bool stack_has_room() noexcept {
    const uintptr_t sp = stack_pointer();
    return sp > ~stack_floor_complement || !stack_exhausted(sp);
}

#else

inline bool stack_has_room() noexcept { return true; }

#endif

// The body runs Python code (the host's) that may drop the caller's references, so the call
// holds its own, as a Python frame holds its arguments.
PyObject* invoke(Function* f, PyObject* const* args) noexcept {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    const int n = f->spec->nparams();
    // The caller's array stays as it is for the length of the call (a vectorcall callee may only
    // borrow args[-1]), so the body reads it directly; the references are ours.
    PyObject* const function = as_object(f);
    hold_arguments(&function, 1);
    hold_arguments(args, n);
    PyObject* result = nullptr;
    try {
        result = f->spec->body(*f, args).release();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in a strategy method");
    }
    release_arguments(args, n);
    release_arguments(&function, 1);
    Py_LeaveRecursiveCall();
    return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    // Before the binding too: matching a keyword may run a key's __eq__.
    if (!stack_has_room()) return nullptr;
    Function* f = as_function(callable);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames == nullptr && nargs == f->spec->nparams()) return invoke(f, args);
    PyObject* slots[kMaxParams] = {};
    if (!bind_arguments(f, args, nargs, kwnames, slots)) return nullptr;
    return invoke(f, slots);
}

// ---- type slots ----

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) return new_reference(self);
    return PyMethod_New(self, obj);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Function* f = as_function(self);
    for (const Held* field : {&f->name, &f->qualname, &f->doc, &f->module, &f->annotations, &f->globals, &f->owner}) {
        if (int rc = field->visit(visit, arg)) return rc;
    }
    return 0;
}

// Only what can take part in a reference cycle is cleared; the names stay, so a function that
// is still called while its cycle is being collected raises instead of crashing.
int function_clear(PyObject* self) {
    Function* f = as_function(self);
    f->doc.clear();
    f->module.clear();
    f->annotations.clear();
    f->globals.clear();
    f->owner.clear();
    return 0;
}

void function_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Function* f = as_function(self);
    f->params.clear();
    f->name.clear();
    f->qualname.clear();
    PyObject_GC_Del(self);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<compiled function %U at %p>", as_function(self)->qualname.get(), self);
}

Status set_text(Held& field, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return failure;
    }
    field.reset(Borrowed(value));
    return Status::ok();
}

PyObject* get_name(PyObject* self, void*) { return as_function(self)->name.ref().release(); }
int set_name(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->name, value, "__name__") ? 0 : -1;
}
PyObject* get_qualname(PyObject* self, void*) { return as_function(self)->qualname.ref().release(); }
int set_qualname(PyObject* self, PyObject* value, void*) {
    return set_text(as_function(self)->qualname, value, "__qualname__") ? 0 : -1;
}

PyObject* get_annotations(PyObject* self, void*) {
    Function* f = as_function(self);
    if (!f->annotations.get()) {
        f->annotations.reset(Ref::steal(PyDict_New()));
        if (!f->annotations.get()) return nullptr;
    }
    return f->annotations.ref().release();
}
int set_annotations(PyObject* self, PyObject* value, void*) {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    as_function(self)->annotations.reset(Ref::borrow(value));
    return 0;
}

PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }

// inspect.Signature of the parameter list, with the current annotations.
PyObject* get_signature(PyObject* self, void*) {
    Function* f = as_function(self);
    Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
    if (!inspect) return nullptr;
    Ref parameter = Ref::steal(PyObject_GetAttrString(inspect.get(), "Parameter"));
    Ref signature = Ref::steal(PyObject_GetAttrString(inspect.get(), "Signature"));
    if (!parameter || !signature) return nullptr;
    Ref kind = Ref::steal(PyObject_GetAttrString(parameter.get(), "POSITIONAL_OR_KEYWORD"));
    Ref annotation_kw = Ref::steal(Py_BuildValue("(s)", "annotation"));
    Ref return_kw = Ref::steal(Py_BuildValue("(s)", "return_annotation"));
    Ref list = Ref::steal(PyList_New(0));
    if (!kind || !annotation_kw || !return_kw || !list) return nullptr;
    Ref held_annotations = f->annotations.ref();
    PyObject* annotations = held_annotations.get();
    for (int i = 0; i < f->spec->nparams(); ++i) {
        PyObject* name = PyTuple_GET_ITEM(f->params.get(), i);
        PyObject* ann = nullptr;
        if (annotations != nullptr) {
            ann = PyDict_GetItemWithError(annotations, name);
            if (ann == nullptr && PyErr_Occurred()) return nullptr;
        }
        Ref held = Ref::borrow(ann);
        Ref p = ann != nullptr ? call_kw(parameter, 2, annotation_kw, name, kind, ann) : call(parameter, name, kind);
        if (!p || PyList_Append(list.get(), p.get()) < 0) return nullptr;
    }
    PyObject* ret = nullptr;
    if (annotations != nullptr) {
        Ref key = Ref::steal(PyUnicode_FromString("return"));
        if (!key) return nullptr;
        ret = PyDict_GetItemWithError(annotations, key.get());
        if (ret == nullptr && PyErr_Occurred()) return nullptr;
    }
    Ref held = Ref::borrow(ret);
    Ref sig = ret != nullptr ? call_kw(signature, 1, return_kw, list, ret) : call(signature, list);
    return sig.release();
}

// Copied and pickled as a Python function is: by reference. A string from __reduce__ makes
// copy.copy and copy.deepcopy return the object itself and pickle save it as a global, found
// again under __module__ and __qualname__ (so a renamed or moved method fails to pickle, as a
// Python function does).
PyObject* function_reduce(PyObject* self, PyObject*) { return as_function(self)->qualname.ref().release(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(Function, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(Function, module), 0, nullptr},
    {"__globals__", T_OBJECT, offsetof(Function, globals), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A static type, not a heap type made per module: a heap type's own __module__ is the entry of
// that name in its dict, and here that entry must be the descriptor of each method's __module__,
// as on Python's function type. From PyType_FromSpec, type(method).__module__ would be that
// member descriptor instead of "wq_minute_ib" (so on 3.10 and 3.13); writing the module name
// over it would take a settable __module__ away from the methods. The type holds no object of
// any interpreter, so one type serves every interpreter the module runs in; its instances belong
// to the interpreter that made them.
PyTypeObject function_type = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;
    t.tp_name = "wq_minute_ib.compiled_function";
    t.tp_basicsize = sizeof(Function);
    t.tp_dealloc = function_dealloc;
    t.tp_vectorcall_offset = offsetof(Function, vectorcall);
    t.tp_repr = function_repr;
    t.tp_call = PyVectorcall_Call;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_HAVE_VECTORCALL;
    t.tp_doc = "A strategy method compiled to native code.";
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(Function, weakrefs);
    t.tp_methods = function_methods;
    t.tp_members = function_members;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    return t;
}();

}  // namespace

Status ready_function_type() { return Status::from_int(PyType_Ready(&function_type)); }

bool is_function(Borrowed obj) { return Py_TYPE(obj.get()) == &function_type; }

void set_owner(Borrowed fn, Borrowed cls) { as_function(fn.get())->owner.reset(cls); }

Ref make_function(const FunctionSpec& spec, Borrowed class_qualname, Borrowed module_name, Borrowed globals,
                  Ref annotations) {
    Ref params = Ref::steal(PyTuple_New(spec.nparams()));
    if (!params) return py::failure;
    for (int i = 0; i < spec.nparams(); ++i) {
        PyObject* name = PyUnicode_InternFromString(spec.params[i]);
        if (name == nullptr) return py::failure;
        PyTuple_SET_ITEM(params.get(), i, name);
    }
    Ref name = Ref::steal(PyUnicode_InternFromString(spec.name));
    if (!name) return py::failure;
    Ref qualname = Ref::steal(PyUnicode_FromFormat("%U.%U", class_qualname.get(), name.get()));
    Ref doc = Ref::steal(PyUnicode_FromString(spec.doc));
    if (!qualname || !doc) return py::failure;

    Function* f = PyObject_GC_New(Function, &function_type);
    if (f == nullptr) return py::failure;
    f->vectorcall = function_vectorcall;
    f->spec = &spec;
    // PyObject_GC_New does not zero the object: every field starts empty before it is set.
    for (Held* field :
         {&f->params, &f->name, &f->qualname, &f->doc, &f->module, &f->annotations, &f->globals, &f->owner}) {
        field->start_empty();
    }
    f->params.reset(std::move(params));
    f->name.reset(std::move(name));
    f->qualname.reset(std::move(qualname));
    f->doc.reset(std::move(doc));
    f->module.reset(module_name);
    f->annotations.reset(std::move(annotations));
    f->globals.reset(globals);
    f->weakrefs = nullptr;
    PyObject_GC_Track(as_object(f));
    return Ref::steal(as_object(f));
}

}  // namespace py
