// The allocation counter of the benchmark (see interpose.h): malloc,
// calloc, realloc and operator new of this program count an allocation when
// counting is on for the calling thread, and take the memory from the C
// library's own allocator.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "interpose.h"

namespace {
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
inline void Note() {
    if (t_counting) ++t_allocations;
}
}  // namespace

namespace bench {
#if defined(QM_BENCH_NO_INTERPOSER)
bool AllocationsCounted() { return false; }
#else
bool AllocationsCounted() { return true; }
#endif
void AllocationsBegin() {
    t_allocations = 0;
    t_counting = true;
}
long AllocationsEnd() {
    t_counting = false;
    return t_allocations;
}
}  // namespace bench

#if !defined(QM_BENCH_NO_INTERPOSER)
extern "C" void *__libc_malloc(size_t);
extern "C" void *__libc_calloc(size_t, size_t);
extern "C" void *__libc_realloc(void *, size_t);
extern "C" void __libc_free(void *);

extern "C" void *malloc(size_t n) {
    Note();
    return __libc_malloc(n);
}
extern "C" void *calloc(size_t n, size_t m) {
    Note();
    return __libc_calloc(n, m);
}
extern "C" void *realloc(void *p, size_t n) {
    Note();
    return __libc_realloc(p, n);
}
extern "C" void free(void *p) { __libc_free(p); }
void *operator new(size_t n) {
    Note();
    void *p = __libc_malloc(n ? n : 1);
    if (!p) std::abort();
    return p;
}
void *operator new[](size_t n) { return operator new(n); }
void operator delete(void *p) noexcept { __libc_free(p); }
void operator delete[](void *p) noexcept { __libc_free(p); }
void operator delete(void *p, size_t) noexcept { __libc_free(p); }
void operator delete[](void *p, size_t) noexcept { __libc_free(p); }
#endif
