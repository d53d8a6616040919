// The calling thread's stack, for the method type's check of the room left on it.
#pragma once

#include <cstdint>

namespace py {

// The lowest address and the size of the calling thread's stack; false when they are not known.
bool thread_stack_bounds(std::uintptr_t* low, std::uintptr_t* size) noexcept;

}  // namespace py
