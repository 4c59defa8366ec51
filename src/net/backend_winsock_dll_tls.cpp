// QM_5xxx.dll's TLS directory, for the library's per-thread state.  This
// source is an archive of its own (cmake/windows_dll.cmake), linked before
// the runtime's: the linker takes it only when the library's code refers to
// _tls_index, which the compiler does for every access to thread_local
// data, so a library without such data has no TLS directory at all.
//
// The loader reads the directory to give every thread its copy of that
// data: the template between _tls_start and _tls_end (the compiler puts the
// thread_local data in .tls$, which the linker sorts between .tls and
// .tls$ZZZ), the slot number the loader writes into _tls_index, and an
// empty list of callbacks (between __xl_a and __xl_z).  The library's
// per-thread state is plain data with its values in the template, so no
// code has to run for a thread.  The runtime's own directory (tlssup) would
// bring two callbacks, which run at every thread's start and end in the host
// process, and the locks of its list of destructors.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

extern "C" {

ULONG _tls_index = 0;
__attribute__((section(".tls"))) char _tls_start = 0;
__attribute__((section(".tls$ZZZ"))) char _tls_end = 0;
__attribute__((section(".CRT$XLA"))) PIMAGE_TLS_CALLBACK __xl_a = nullptr;
__attribute__((section(".CRT$XLZ"))) PIMAGE_TLS_CALLBACK __xl_z = nullptr;

// IMAGE_TLS_DIRECTORY with its addresses as pointers, so that it is a
// constant the compiler writes into the file (no code makes it at load).
struct TlsDirectory {
    const void *start_of_raw_data;
    const void *end_of_raw_data;
    const void *address_of_index;
    const void *address_of_callbacks;
    ULONG size_of_zero_fill;
    ULONG characteristics;
};
static_assert(sizeof(TlsDirectory) == sizeof(IMAGE_TLS_DIRECTORY), "the layout of IMAGE_TLS_DIRECTORY");
extern const TlsDirectory _tls_used;
constexpr TlsDirectory _tls_used = {&_tls_start, &_tls_end, &_tls_index, &__xl_a + 1, 0, 0};

}  // extern "C"
