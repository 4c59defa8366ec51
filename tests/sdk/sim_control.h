/*
 * sim_control.h: the control port of a qm5xxx-sim, for the SDK's Windows
 * programs (dll_client.c, dll_threads.c): connect, one command line and its
 * reply, a unit of a kind at a fresh loopback address.  Included by one
 * source of each program.
 */
#ifndef QM_TESTS_SDK_SIM_CONTROL_H
#define QM_TESTS_SDK_SIM_CONTROL_H

#include <winsock2.h>
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ------------------------------------------------------------------------
 * The simulator's control port.
 * ---------------------------------------------------------------------- */
static SOCKET g_control = INVALID_SOCKET;
static const char *g_control_where = "";

static int ControlConnect(const char *where) {
    g_control_where = where;
    char host[64];
    const char *colon = strrchr(where, ':');
    if (!colon || (size_t)(colon - where) >= sizeof host) return -1;
    memcpy(host, where, (size_t)(colon - where));
    host[colon - where] = 0;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((u_short)atoi(colon + 1));
    sa.sin_addr.s_addr = inet_addr(host);
    g_control = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (g_control == INVALID_SOCKET) return -1;
    DWORD ms = 10000; /* bounds every reply */
    setsockopt(g_control, SOL_SOCKET, SO_RCVTIMEO, (const char *)&ms, sizeof ms);
    if (connect(g_control, (struct sockaddr *)&sa, sizeof sa) != 0) return -1;
    return 0;
}

/* One command line; the reply line (without the newline) into reply. */
static int ControlOnce(const char *line, char *reply, size_t size) {
    char out[256];
    int n = snprintf(out, sizeof out, "%s\n", line);
    reply[0] = 0;
    if (send(g_control, out, n, 0) != n) return -1;
    size_t used = 0;
    for (;;) {
        char c;
        int r = recv(g_control, &c, 1, 0);
        if (r != 1) return -1;
        if (c == '\n') break;
        if (used + 1 < size) reply[used++] = c;
    }
    reply[used] = 0;
    return 0;
}

/* The simulator closes a control connection that has been quiet for its
 * idle time-out, saying so: then the connection is made again and the
 * command sent once more (the simulator had not read it). */
static int Control(const char *line, char *reply, size_t size) {
    int r = ControlOnce(line, reply, size);
    if ((r == 0 && strncmp(reply, "error closed after", 18) == 0) || (r != 0 && reply[0] == 0)) {
        closesocket(g_control);
        if (ControlConnect(g_control_where) != 0) return -1;
        r = ControlOnce(line, reply, size);
    }
    return r;
}

/* Adds a unit of the kind at a fresh loopback address. */
static int AddUnit(const char *kind, const char *options, char *address) {
    static unsigned seed = 0;
    if (!seed) seed = (unsigned)GetTickCount() ^ ((unsigned)GetCurrentProcessId() << 8);
    for (int attempt = 0; attempt < 10; ++attempt) {
        seed = seed * 1103515245u + 12345u;
        sprintf(address, "127.%u.%u.%u", 16 + (seed >> 8) % 234, (seed >> 16) % 256, 1 + (seed >> 24) % 254);
        char line[200], reply[256];
        snprintf(line, sizeof line, "unit %s %s %s", kind, address, options);
        if (Control(line, reply, sizeof reply) != 0) return -1;
        if (strncmp(reply, "ok", 2) == 0) return 0;
        if (!strstr(reply, "in use")) {
            printf("    simulator: %s -> %s\n", line, reply);
            return -1;
        }
    }
    return -1;
}

#endif
