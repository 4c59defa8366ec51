// The stack guard of the Windows build.  The library's functions are built
// with -fstack-protector-strong (cmake/windows_dll.cmake): each that keeps an
// array or takes an address of its frame puts __stack_chk_guard there on
// entry and calls __stack_chk_fail when it finds it changed on return.  Both
// are the library's own (backend_winsock.cpp), for the compiler's runtime
// has its guard made at start-up from advapi32 and writes a message on
// standard error.  QM_5xxx.dll's entry point gives the guard a value of its
// own for each process (backend_winsock_dll.cpp); a program that links the
// library statically (the tool, the tests) keeps the initial one.
#ifndef QM_NET_BACKEND_WINSOCK_GUARD_H
#define QM_NET_BACKEND_WINSOCK_GUARD_H

#include <cstdint>

extern "C" uintptr_t __stack_chk_guard;

namespace qm {
namespace backend {

constexpr uintptr_t kInitialStackGuard = uintptr_t(0x2B992DDFA2329C00ull);

}  // namespace backend
}  // namespace qm

#endif
