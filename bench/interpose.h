// Counters of what the calling thread does while counting is switched on on
// it: the heap allocations it makes (malloc / operator new interposer,
// alloc_count.cpp) and the socket, wait and file calls it makes into the C
// library (interpose_calls.c).  The counters are per thread, so that the
// simulator's thread, which runs beside the measured calls, never counts.
//
// Both interposers live in the benchmark program itself, so the library
// core, linked statically into it, reaches them; the real functions are the
// C library's (__libc_malloc, dlsym(RTLD_NEXT)).  Builds with sanitizers
// define QM_BENCH_NO_INTERPOSER, which leaves allocations uncounted: the
// sanitizers own malloc.  The calls are counted there too (the sanitizers'
// own wrappers of them are then the next in line).
#ifndef QM_BENCH_INTERPOSE_H
#define QM_BENCH_INTERPOSE_H

#ifdef __cplusplus
extern "C" {
#endif

// The calls counted, by index.
#define QM_BENCH_CALL_LIST(X)                                                                        \
    X(socket) X(connect) X(bind) X(listen) X(accept) X(accept4) X(poll) X(ppoll) X(select)           \
    X(pselect) X(epoll_create1) X(epoll_ctl) X(epoll_wait) X(epoll_pwait) X(fcntl) X(ioctl)          \
    X(getsockopt) X(setsockopt) X(getsockname) X(getpeername) X(send) X(sendto) X(sendmsg) X(recv)   \
    X(recvfrom) X(recvmsg) X(read) X(write) X(readv) X(writev) X(shutdown) X(close) X(nanosleep)    \
    X(clock_nanosleep) X(usleep) X(eventfd) X(pipe) X(pipe2)

enum {
#define QM_BENCH_CALL_ENUM(name) QM_BENCH_CALL_##name,
    QM_BENCH_CALL_LIST(QM_BENCH_CALL_ENUM)
#undef QM_BENCH_CALL_ENUM
    QM_BENCH_CALLS
};

// Starts counting on the calling thread, from zero.
void qm_bench_calls_begin(void);
// Stops counting on the calling thread and copies the counts (QM_BENCH_CALLS
// of them) to out.
void qm_bench_calls_end(long *out);
// The name of call i.
const char *qm_bench_call_name(int i);

#ifdef __cplusplus
}

namespace bench {
// Whether this build counts allocations.
bool AllocationsCounted();
// Starts counting allocations on the calling thread, from zero.
void AllocationsBegin();
// Stops counting; the number counted since AllocationsBegin.
long AllocationsEnd();
}  // namespace bench
#endif

#endif
