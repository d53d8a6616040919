// One held buffer of an object (the buffer protocol), released when the holder goes.
//
// acquire() asks for a view with the given PyBUF_* flags and fails with the exporter's exception
// set; try_acquire() is for code that has another way to go when the object offers no such
// buffer, and leaves no exception behind. While a view is held the exporter keeps its memory
// where it is (a numpy array cannot be resized, a bytearray not grown), so pointers into it stay
// valid until release() or the holder's end.
#pragma once

#include <Python.h>

#include <cstring>

#include "py/error.hpp"
#include "py/ref.hpp"

namespace py {

class BufferView {
public:
    BufferView() noexcept { view_.obj = nullptr; }
    ~BufferView() { release(); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    BufferView(BufferView&&) = delete;
    BufferView& operator=(BufferView&&) = delete;

    // Holds o's buffer (any view held before is released first).
    Status acquire(Borrowed o, int flags) noexcept {
        release();
        if (PyObject_GetBuffer(o.get(), &view_, flags) < 0) {
            view_.obj = nullptr;  // an exporter that failed may have left it set
            return failure;
        }
        return Status::ok();
    }

    // As acquire(), but a refusal is only "no": false, and the exception it raised is dropped.
    bool try_acquire(Borrowed o, int flags) noexcept {
        if (acquire(o, flags)) return true;
        PyErr_Clear();
        return false;
    }

    void release() noexcept {
        if (view_.obj != nullptr) PyBuffer_Release(&view_);
        view_.obj = nullptr;
    }

    bool held() const noexcept { return view_.obj != nullptr; }
    const Py_buffer& view() const noexcept { return view_; }
    void* data() const noexcept { return view_.buf; }
    int ndim() const noexcept { return view_.ndim; }
    Py_ssize_t itemsize() const noexcept { return view_.itemsize; }
    Py_ssize_t shape(int axis) const noexcept { return view_.shape[axis]; }
    // The struct-module format; "B" (unsigned bytes) when the exporter gave none, as the
    // protocol defines. Needs PyBUF_FORMAT in the flags to mean more than that.
    const char* format() const noexcept { return view_.format != nullptr ? view_.format : "B"; }

    // A one-dimensional view of one item format of 8-byte items, e.g. is_vector_of('d') for a
    // float64 column.
    bool is_vector_of(char code) const noexcept {
        const char* f = format();
        return view_.ndim == 1 && view_.itemsize == 8 && f[0] == code && f[1] == '\0';
    }

    // Item i of a one-dimensional view, copied out (strided views need not be aligned). Needs the
    // strides, i.e. PyBUF_STRIDES (or PyBUF_STRIDED_RO ...) in the flags.
    template <class T>
    T at(Py_ssize_t i) const noexcept {
        T v;
        std::memcpy(&v, static_cast<const char*>(view_.buf) + i * view_.strides[0], sizeof v);
        return v;
    }

private:
    Py_buffer view_;
};

}  // namespace py
