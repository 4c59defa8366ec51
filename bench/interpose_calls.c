/*
 * The call counter of the benchmark (see interpose.h): this program's own
 * definitions of the C library's socket, wait and file functions.  Every
 * caller in the program, the statically linked library core included,
 * reaches these first; each counts the call when counting is on for the
 * calling thread and passes it on to the next definition in line, the C
 * library's (found with dlsym(RTLD_NEXT)).
 *
 * Written in C: glibc's declarations carry attributes that C++ would hold
 * as exception specifications, and the socket address arguments are
 * glibc's transparent unions, which only C accepts.
 */
#define _GNU_SOURCE
#undef _FORTIFY_SOURCE

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "interpose.h"

static __thread int t_counting;
static __thread long t_counts[QM_BENCH_CALLS];

static const char *const k_names[QM_BENCH_CALLS] = {
#define QM_BENCH_CALL_NAME(name) #name,
    QM_BENCH_CALL_LIST(QM_BENCH_CALL_NAME)
#undef QM_BENCH_CALL_NAME
};

void qm_bench_calls_begin(void) {
    memset(t_counts, 0, sizeof t_counts);
    t_counting = 1;
}

void qm_bench_calls_end(long *out) {
    t_counting = 0;
    memcpy(out, t_counts, sizeof t_counts);
}

const char *qm_bench_call_name(int i) { return i >= 0 && i < QM_BENCH_CALLS ? k_names[i] : "?"; }

/* The next definition of a function, looked up once (by any thread: they
 * all find the same one). */
static void *next_definition(void **slot, const char *name) {
    void *p = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (p) return p;
    p = dlsym(RTLD_NEXT, name);
    if (!p) {
        static const char message[] = "qm5xxx-bench: a C library function was not found\n";
        /* Not write(): that would come back here. */
        fputs(message, stderr);
        abort();
    }
    __atomic_store_n(slot, p, __ATOMIC_RELEASE);
    return p;
}

#define NEXT(name)                                                                \
    ({                                                                            \
        static void *next_##name;                                                 \
        if (t_counting) ++t_counts[QM_BENCH_CALL_##name];                         \
        (__typeof__(&name))next_definition(&next_##name, #name);                  \
    })

int socket(int domain, int type, int protocol) { return NEXT(socket)(domain, type, protocol); }
int connect(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) {
    return NEXT(connect)(fd, address, length);
}
int bind(int fd, __CONST_SOCKADDR_ARG address, socklen_t length) { return NEXT(bind)(fd, address, length); }
int listen(int fd, int backlog) { return NEXT(listen)(fd, backlog); }
int accept(int fd, __SOCKADDR_ARG address, socklen_t *restrict length) {
    return NEXT(accept)(fd, address, length);
}
int accept4(int fd, __SOCKADDR_ARG address, socklen_t *restrict length, int flags) {
    return NEXT(accept4)(fd, address, length, flags);
}
int poll(struct pollfd *fds, nfds_t count, int timeout) { return NEXT(poll)(fds, count, timeout); }
int ppoll(struct pollfd *fds, nfds_t count, const struct timespec *timeout, const sigset_t *mask) {
    return NEXT(ppoll)(fds, count, timeout, mask);
}
int select(int count, fd_set *restrict r, fd_set *restrict w, fd_set *restrict e, struct timeval *restrict timeout) {
    return NEXT(select)(count, r, w, e, timeout);
}
int pselect(int count, fd_set *restrict r, fd_set *restrict w, fd_set *restrict e,
            const struct timespec *restrict timeout, const sigset_t *restrict mask) {
    return NEXT(pselect)(count, r, w, e, timeout, mask);
}
int epoll_create1(int flags) { return NEXT(epoll_create1)(flags); }
int epoll_ctl(int epfd, int op, int fd, struct epoll_event *event) { return NEXT(epoll_ctl)(epfd, op, fd, event); }
int epoll_wait(int epfd, struct epoll_event *events, int count, int timeout) {
    return NEXT(epoll_wait)(epfd, events, count, timeout);
}
int epoll_pwait(int epfd, struct epoll_event *events, int count, int timeout, const sigset_t *mask) {
    return NEXT(epoll_pwait)(epfd, events, count, timeout, mask);
}
/* The argument of fcntl and ioctl is an int or a pointer; as the C library
 * itself does, it is passed on as a pointer-sized word. */
int fcntl(int fd, int command, ...) {
    va_list ap;
    va_start(ap, command);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return NEXT(fcntl)(fd, command, argument);
}
int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *argument = va_arg(ap, void *);
    va_end(ap);
    return NEXT(ioctl)(fd, request, argument);
}
int getsockopt(int fd, int level, int name, void *restrict value, socklen_t *restrict length) {
    return NEXT(getsockopt)(fd, level, name, value, length);
}
int setsockopt(int fd, int level, int name, const void *value, socklen_t length) {
    return NEXT(setsockopt)(fd, level, name, value, length);
}
int getsockname(int fd, __SOCKADDR_ARG address, socklen_t *restrict length) {
    return NEXT(getsockname)(fd, address, length);
}
int getpeername(int fd, __SOCKADDR_ARG address, socklen_t *restrict length) {
    return NEXT(getpeername)(fd, address, length);
}
ssize_t send(int fd, const void *data, size_t count, int flags) { return NEXT(send)(fd, data, count, flags); }
ssize_t sendto(int fd, const void *data, size_t count, int flags, __CONST_SOCKADDR_ARG address, socklen_t length) {
    return NEXT(sendto)(fd, data, count, flags, address, length);
}
ssize_t sendmsg(int fd, const struct msghdr *message, int flags) { return NEXT(sendmsg)(fd, message, flags); }
ssize_t recv(int fd, void *buffer, size_t room, int flags) { return NEXT(recv)(fd, buffer, room, flags); }
ssize_t recvfrom(int fd, void *restrict buffer, size_t room, int flags, __SOCKADDR_ARG address,
                 socklen_t *restrict length) {
    return NEXT(recvfrom)(fd, buffer, room, flags, address, length);
}
ssize_t recvmsg(int fd, struct msghdr *message, int flags) { return NEXT(recvmsg)(fd, message, flags); }
ssize_t read(int fd, void *buffer, size_t room) { return NEXT(read)(fd, buffer, room); }
ssize_t write(int fd, const void *data, size_t count) { return NEXT(write)(fd, data, count); }
ssize_t readv(int fd, const struct iovec *parts, int count) { return NEXT(readv)(fd, parts, count); }
ssize_t writev(int fd, const struct iovec *parts, int count) { return NEXT(writev)(fd, parts, count); }
int shutdown(int fd, int how) { return NEXT(shutdown)(fd, how); }
int close(int fd) { return NEXT(close)(fd); }
int nanosleep(const struct timespec *duration, struct timespec *left) { return NEXT(nanosleep)(duration, left); }
int clock_nanosleep(clockid_t clock, int flags, const struct timespec *duration, struct timespec *left) {
    return NEXT(clock_nanosleep)(clock, flags, duration, left);
}
int usleep(useconds_t us) { return NEXT(usleep)(us); }
int eventfd(unsigned int initial, int flags) { return NEXT(eventfd)(initial, flags); }
int pipe(int fds[2]) { return NEXT(pipe)(fds); }
int pipe2(int fds[2], int flags) { return NEXT(pipe2)(fds, flags); }
