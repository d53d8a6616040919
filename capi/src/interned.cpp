#include "py/interned.hpp"

namespace py {

Interned*& Interned::head() noexcept {
    static Interned* first = nullptr;
    return first;
}

Interned::Interned(const char* utf8) noexcept : utf8_(utf8), next_(head()) { head() = this; }

Status Interned::intern_all() noexcept {
    for (Interned* s = head(); s != nullptr; s = s->next_) {
        if (s->obj_ != nullptr) continue;
        Ref obj = Ref::steal(PyUnicode_InternFromString(s->utf8_));
        // Hinted dict lookups read the cached hash directly, so it must exist.
        if (!obj || PyObject_Hash(obj.get()) == -1) return failure;
        s->obj_ = obj.release();
    }
    return Status::ok();
}

}  // namespace py
