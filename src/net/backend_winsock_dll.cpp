// What only QM_5xxx.dll has of the Winsock backend: its entry point.  The
// DLL is linked without the compiler runtime's start-up code (-nostartfiles,
// cmake/windows_dll.cmake): the library has nothing to construct or destroy
// (its tables and state are constants or zero at load), so that code would
// only bring the runtime's pseudo-relocation pass (VirtualProtect), its
// atexit table on the heap and its TLS callbacks, which run at every
// thread's start and end in the host process.
//
// The entry point tells Windows not to call it for the host's threads, and
// at load gives the stack guard a value of its own for this process before
// any function of the library runs.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>

#include "net/backend_winsock_guard.h"

namespace {

// The guard from what differs from process to process and from load to
// load, as Windows' own C runtime makes its security cookie: the time, the
// process and thread numbers, the performance counter and where the stack
// lies.  Its lowest byte is zero, so that a text overflow that reaches the
// guard cannot copy it unchanged.
__attribute__((no_stack_protector)) uintptr_t NewStackGuard() {
    FILETIME time;
    GetSystemTimeAsFileTime(&time);
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    uintptr_t guard = uintptr_t(time.dwHighDateTime) << 16 ^ time.dwLowDateTime;
    guard ^= uintptr_t(GetCurrentProcessId()) << 8 ^ uintptr_t(GetCurrentThreadId());
    guard ^= uintptr_t(counter.QuadPart) ^ uintptr_t(uint64_t(counter.QuadPart) >> 32);
    guard ^= reinterpret_cast<uintptr_t>(&guard);
    guard &= ~uintptr_t(0xFF);
    return guard != 0 ? guard : qm::backend::kInitialStackGuard;
}

}  // namespace

extern "C" __attribute__((no_stack_protector)) BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason,
                                                                               LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        __stack_chk_guard = NewStackGuard();
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
