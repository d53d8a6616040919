/*
 * Constructors only chain each object into one list; intern_all later walks it and makes the
 * Python strings.
 */
#include "py/interned.hpp"

namespace py {

// A function-local static is ready for whichever static constructor runs first, in any source
// file.
Interned*& Interned::head() noexcept {
    static Interned* first = nullptr;
    return first;
}

Interned::Interned(const char* utf8) noexcept : utf8_(utf8), next_(head()) { head() = this; }

Status Interned::intern_all() noexcept {
    for (Interned* s = head(); s != nullptr; s = s->next_) {
        // Strings already made are kept, so a repeated call fills only the gaps.
        if (s->obj_ != nullptr) continue;
        s->obj_ = PyUnicode_InternFromString(s->utf8_);
        if (s->obj_ == nullptr) return Status::error();
    }
    return Status::ok();
}

}  // namespace py
