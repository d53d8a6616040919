// Kept in a translation unit of its own, compiled without link-time optimisation (see
// CMakeLists.txt): the symbol versions chosen below are assembler directives, which only an
// object compiled to machine code keeps.
#include "stack_bounds.hpp"

#include <pthread.h>

#include <cstddef>

#if defined(__GLIBC__) && defined(__x86_64__)
// glibc 2.32 and 2.34 gave these two functions new symbol versions when libpthread moved into
// libc; binding to the original versions (which every glibc still exports) keeps the wheel
// installable where manylinux2014 promises it is, instead of needing glibc 2.34.
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#endif

namespace py {

bool thread_stack_bounds(std::uintptr_t* low, std::uintptr_t* size) noexcept {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
    void* addr = nullptr;
    std::size_t bytes = 0;
    const bool known = pthread_attr_getstack(&attr, &addr, &bytes) == 0 && addr != nullptr;
    pthread_attr_destroy(&attr);
    if (!known) return false;
    *low = reinterpret_cast<std::uintptr_t>(addr);
    *size = bytes;
    return true;
}

}  // namespace py
