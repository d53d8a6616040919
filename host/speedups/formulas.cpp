// EMA and CROSS on 1-D float64 numpy arrays, the window's series.
//
// Each computes exactly what the Python reference computes, operation for operation in the
// same order on doubles (the build turns off contraction into fused multiply-adds), so the
// results match it bit for bit. Calls with other arguments (lists, scalars, other dtypes,
// keywords, periods that are not plain ints) go to the reference.
#include "formulas.hpp"

#include <cmath>

#include "bound.hpp"
#include "py/buffer.hpp"
#include "py/call.hpp"
#include "py/ref.hpp"

namespace qmr {

namespace {

PyObject* forward(PyObject* function, const char* what, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (function == nullptr) return bound::missing(what);
    return PyObject_Vectorcall(function, args, nargsf, kwnames);
}

// A read-only view of a 1-D float64 numpy array (any stride).
class Series {
public:
    bool acquire(PyObject* o) {
        if (bound::ndarray.get() == nullptr || Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(bound::ndarray.get()))
            return false;
        return view_.try_acquire(o, PyBUF_STRIDED_RO | PyBUF_FORMAT) && view_.is_vector_of('d');
    }
    Py_ssize_t size() const noexcept { return view_.shape(0); }
    double operator[](Py_ssize_t i) const noexcept { return view_.at<double>(i); }

private:
    py::BufferView view_;
};

// numpy.empty(n, dtype) and a pointer to its first element.
py::Ref new_array(Py_ssize_t n, PyObject* dtype, void*& data) {
    if (bound::empty.get() == nullptr || dtype == nullptr) return py::Ref::steal(bound::missing("formulas"));
    py::Ref length = py::Ref::steal(PyLong_FromSsize_t(n));
    if (!length) return py::failure;
    py::Ref array = py::call(bound::empty.get(), length, py::Borrowed(dtype));
    if (!array) return py::failure;
    py::BufferView view;
    if (!view.acquire(array, PyBUF_CONTIG)) return py::failure;
    data = view.data();  // the array owns its memory and outlives the view
    return array;
}

PyObject* ema(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != nullptr || !PyLong_CheckExact(args[1])) {
        return forward(bound::ema.get(), "EMA", args, nargsf, kwnames);
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(args[1], &overflow);
    if (overflow != 0 || n < 1 || n > (1LL << 52)) return forward(bound::ema.get(), "EMA", args, nargsf, kwnames);
    Series x;
    if (!x.acquire(args[0])) return forward(bound::ema.get(), "EMA", args, nargsf, kwnames);

    const double alpha = 2.0 / static_cast<double>(n + 1);
    const double keep = 1.0 - alpha;
    const Py_ssize_t len = x.size();
    void* data = nullptr;
    py::Ref out = new_array(len, bound::float64.get(), data);
    if (!out) return nullptr;
    auto* y = static_cast<double*>(data);
    if (len == 0) return out.release();

    bool gaps = false;
    for (Py_ssize_t i = 0; i < len && !gaps; ++i) gaps = std::isnan(x[i]);
    if (!gaps) {
        double prev = x[0];
        y[0] = prev;
        for (Py_ssize_t i = 1; i < len; ++i) {
            prev = alpha * x[i] + keep * prev;
            y[i] = prev;
        }
        return out.release();
    }
    // Leading NaNs stay NaN, the first value seeds the average, a later NaN holds it.
    bool seeded = false;
    double prev = 0.0;
    for (Py_ssize_t i = 0; i < len; ++i) {
        const double v = x[i];
        if (std::isnan(v)) {
            y[i] = seeded ? prev : std::nan("");
            continue;
        }
        prev = seeded ? alpha * v + keep * prev : v;
        seeded = true;
        y[i] = prev;
    }
    return out.release();
}

PyObject* cross(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs != 2 || kwnames != nullptr) return forward(bound::cross.get(), "CROSS", args, nargsf, kwnames);
    Series a, b;
    if (!a.acquire(args[0]) || !b.acquire(args[1]) || a.size() != b.size()) {
        return forward(bound::cross.get(), "CROSS", args, nargsf, kwnames);
    }
    const Py_ssize_t len = a.size();
    void* data = nullptr;
    py::Ref out = new_array(len, bound::bool_.get(), data);
    if (!out) return nullptr;
    auto* flags = static_cast<unsigned char*>(data);
    if (len > 0) flags[0] = 0;
    for (Py_ssize_t i = 1; i < len; ++i) flags[i] = (a[i] > b[i]) && (a[i - 1] <= b[i - 1]);
    return out.release();
}

PyMethodDef functions[] = {
    {"EMA", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ema)), METH_FASTCALL | METH_KEYWORDS,
     "EMA(S, N)\n--\n\nExponential moving average, alpha = 2 / (N + 1), seeded with the first value."},
    {"CROSS", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cross)), METH_FASTCALL | METH_KEYWORDS,
     "CROSS(S1, S2)\n--\n\nTrue at i when S1 moves from at-or-below S2 (at i-1) to above it (at i)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool init_formulas(PyObject* module) { return PyModule_AddFunctions(module, functions) >= 0; }

}  // namespace qmr
