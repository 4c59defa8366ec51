/*
 * bench_client: the benchmark's Windows side.  Calls the exports of
 * QM_5xxx.dll (LoadLibrary, GetProcAddress by the exported names) and runs a
 * raw Windows Sockets client that makes the same exchanges (a blocking
 * socket, connect, send, recv until the reply is complete, shutdown,
 * closesocket), interleaved in slices as the native benchmark does, and
 * prints one line per operation with the medians and their ratio.  No
 * target is held: under Wine the figures are Wine's as much as the
 * library's.
 *
 *   bench_client.exe [--dll DLL] [--only NAME] SECONDS KIND=LIB,RAW ...
 *
 * KIND is dio, ai, ao, 5x60 or link; LIB and RAW the addresses of two units
 * of that kind, one for each side (qm5xxx-bench --windows adds them to its
 * simulator and starts this program).  An operation whose kind is not given
 * is left out.  Exits non-zero when a call failed.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define SLICE_CALLS 16
#define MAX_SAMPLES 200000

typedef int32_t(WINAPI *HostFn)(const char *);
typedef int32_t(WINAPI *HostIntFn)(const char *, int32_t);
typedef int32_t(WINAPI *HostIntWordFn)(const char *, int32_t, uint16_t *);
typedef int32_t(WINAPI *HostIntShortFn)(const char *, int32_t, int16_t);
typedef int32_t(WINAPI *HostTextFn)(const char *, char *, int32_t);
typedef int32_t(WINAPI *HostTwoOutFn)(const char *, int32_t *, int32_t *);
typedef int32_t(WINAPI *VoidFn)(void);

static struct {
    VoidFn open, close;
    HostFn io_get_di;
    HostIntFn io_set_do, x60_get_di;
    HostTextFn firm_version;
    HostIntWordFn ad_get, da_get;
    HostIntShortFn da_set;
    HostTwoOutFn input;
} qm;

static int lib_dio_get_di(const char *h) { return qm.io_get_di(h) >= 0; }
static int lib_dio_set_do(const char *h) { return qm.io_set_do(h, 1) == 0; }
static int lib_firmware(const char *h) {
    char b[32];
    return qm.firm_version(h, b, sizeof b) == 0;
}
static int lib_ai_get(const char *h) {
    uint16_t v = 0;
    return qm.ad_get(h, 1, &v) == 0;
}
static int lib_ao_get(const char *h) {
    uint16_t w = 0;
    return qm.da_get(h, 1, &w) == 0;
}
static int lib_ao_set(const char *h) { return qm.da_set(h, 1, 100) == 0; }
static int lib_5x60_get_di(const char *h) { return qm.x60_get_di(h, 0) >= 0; }
static int lib_link_input(const char *h) {
    int32_t in = 0, type = 0;
    return qm.input(h, &in, &type) == 0;
}

struct exchange {
    int port;
    const char *command;
    int length;       /* of command */
    int reply_length;
    int ends_at_cr;
};

struct operation {
    const char *name;
    const char *kind;
    int (*lib)(const char *host);
    struct exchange raw[2];
    int exchanges;
};

/* The link input's 20 pin-control records (set up by main). */
static char link_sequence[20 * 9];
static const char pin_read[9] = {0x13};

static struct operation operations[] = {
    {"dio get-di", "dio", lib_dio_get_di, {{14001, "i\r", 2, 7, 1}}, 1},
    {"dio set-do", "dio", lib_dio_set_do, {{14001, "o01\r", 4, 7, 1}}, 1},
    {"firmware version", "dio", lib_firmware, {{14001, "v\r", 2, 25, 1}}, 1},
    {"ai get (2 exchanges)", "ai", lib_ai_get, {{14001, "r\r", 2, 13, 1}, {14001, "c\r", 2, 53, 1}}, 2},
    {"ao get", "ao", lib_ao_get, {{14001, "d\r", 2, 21, 1}}, 1},
    {"ao set", "ao", lib_ao_set, {{14001, "t000064\r", 8, 21, 1}}, 1},
    {"5x60 get-di", "5x60", lib_5x60_get_di, {{30704, pin_read, 9, 5, 1}}, 1},
    {"link input (20 records)", "link", lib_link_input, {{30704, link_sequence, sizeof link_sequence, 100, 0}}, 1},
};
#define OPERATIONS (int)(sizeof operations / sizeof operations[0])

static void record(char *r, int code, int mask, int states) {
    memset(r, 0, 9);
    r[0] = (char)code;
    r[1] = (char)mask;
    r[5] = (char)states;
}

static void make_link_sequence(void) {
    /* Three opening steps, seven clock pulses carrying 0, the eighth bit 0, the closing steps. */
    static const int states[20] = {2, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 1, 0};
    for (int i = 0; i < 20; ++i) record(link_sequence + 9 * i, 0x1B, 3, states[i]);
}

/* The raw client; 1 when every exchange completed. */
static int raw_run(const char *host, const struct exchange *x, int count) {
    for (int k = 0; k < count; ++k, ++x) {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (s == INVALID_SOCKET) return 0;
        DWORD limit = 5000; /* the receive is bounded as the library's is */
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char *)&limit, sizeof limit);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((u_short)x->port);
        sa.sin_addr.s_addr = inet_addr(host);
        int ok = connect(s, (struct sockaddr *)&sa, sizeof sa) == 0 &&
                 send(s, x->command, x->length, 0) == x->length;
        char buffer[128];
        int total = 0;
        while (ok) {
            int n = recv(s, buffer + total, (int)sizeof buffer - total, 0);
            if (n <= 0) {
                ok = 0;
                break;
            }
            int cr = x->ends_at_cr && memchr(buffer + total, '\r', (size_t)n) != NULL;
            total += n;
            if (total >= x->reply_length || cr || total == (int)sizeof buffer) break;
        }
        shutdown(s, SD_BOTH);
        closesocket(s);
        if (!ok) return 0;
    }
    return 1;
}

struct side {
    const char *label;
    const struct operation *op;
    const char *host;
    int raw_exchanges; /* 0: the library */
    double *us;
    int samples;
    long failures;
};

static LARGE_INTEGER frequency;

static double now_us(void) {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return (double)t.QuadPart * 1e6 / (double)frequency.QuadPart;
}

static int side_once(const struct side *s) {
    return s->raw_exchanges ? raw_run(s->host, s->op->raw, s->raw_exchanges) : s->op->lib(s->host);
}

/* Slices of each side in turn, the order reversed every round, for about
 * seconds of each. */
static void interleave(struct side *sides, int count, double seconds) {
    for (int j = 0; j < count; ++j)
        for (int i = 0; i < SLICE_CALLS; ++i) side_once(&sides[j]);
    const double end = now_us() + seconds * 1e6 * count;
    for (int round = 0; now_us() < end; ++round) {
        for (int j = 0; j < count; ++j) {
            struct side *s = &sides[round % 2 == 0 ? j : count - 1 - j];
            for (int i = 0; i < SLICE_CALLS && s->samples < MAX_SAMPLES; ++i) {
                double t0 = now_us();
                int ok = side_once(s);
                s->us[s->samples++] = now_us() - t0;
                if (!ok) ++s->failures;
            }
        }
        if (sides[0].samples >= MAX_SAMPLES) break;
    }
}

static int compare(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return x < y ? -1 : x > y;
}

static double median(struct side *s) {
    if (s->samples == 0) return 0;
    qsort(s->us, (size_t)s->samples, sizeof s->us[0], compare);
    return s->us[s->samples / 2];
}

static FARPROC need(HMODULE dll, const char *name, int *missing) {
    FARPROC p = GetProcAddress(dll, name);
    if (!p) {
        fprintf(stderr, "bench_client: QM_5xxx.dll exports no %s\n", name);
        *missing = 1;
    }
    return p;
}

int main(int argc, char **argv) {
    const char *dll_path = "QM_5xxx.dll";
    const char *only = NULL;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--dll") == 0) dll_path = argv[i + 1];
        else if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
        else break;
    }
    double seconds = i < argc ? atof(argv[i++]) : 0;
    if (!(seconds > 0 && seconds <= 60) || i >= argc) {
        fprintf(stderr, "usage: bench_client [--dll DLL] [--only NAME] SECONDS KIND=LIB,RAW ...\n");
        return 2;
    }
    const int first_unit = i;
    QueryPerformanceFrequency(&frequency);
    make_link_sequence();

    HMODULE dll = LoadLibraryA(dll_path);
    if (!dll) {
        fprintf(stderr, "bench_client: cannot load %s (error %lu)\n", dll_path, (unsigned long)GetLastError());
        return 1;
    }
    int missing = 0;
    qm.open = (VoidFn)(void *)need(dll, "Qm_Open", &missing);
    qm.close = (VoidFn)(void *)need(dll, "Qm_Close", &missing);
    qm.io_get_di = (HostFn)(void *)need(dll, "Qm_IO_Get_Di", &missing);
    qm.io_set_do = (HostIntFn)(void *)need(dll, "Qm_IO_Set_Do", &missing);
    qm.firm_version = (HostTextFn)(void *)need(dll, "Qm_Get_Firm_Version", &missing);
    qm.ad_get = (HostIntWordFn)(void *)need(dll, "Qm_5308_AD_Get", &missing);
    qm.da_get = (HostIntWordFn)(void *)need(dll, "Qm_5204_DA_Get", &missing);
    qm.da_set = (HostIntShortFn)(void *)need(dll, "Qm_5204_DA_Set", &missing);
    qm.x60_get_di = (HostIntFn)(void *)need(dll, "Qm_5x60_Get_Di", &missing);
    qm.input = (HostTwoOutFn)(void *)need(dll, "_Qm_Input@12", &missing);
    if (missing) return 1;

    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) {
        fprintf(stderr, "bench_client: WSAStartup failed\n");
        return 1;
    }
    int32_t opened = qm.open();
    if (opened != 0) {
        fprintf(stderr, "bench_client: Qm_Open gave %d\n", (int)opened);
        return 1;
    }

    printf("bench_client (%d-bit): QM_5xxx.dll against raw Windows Sockets, %.2f s of each side per operation, "
           "interleaved in slices of %d calls; ratio = library / raw median, not held\n",
           (int)(sizeof(void *) * 8), seconds, SLICE_CALLS);
    int status = 0, ran = 0;
    for (int k = 0; k < OPERATIONS; ++k) {
        const struct operation *op = &operations[k];
        if (only && strcmp(only, op->name) != 0) continue;
        static char hosts[2][64];
        int found = 0;
        for (int u = first_unit; u < argc && !found; ++u) {
            size_t n = strlen(op->kind);
            const char *comma = strchr(argv[u], ',');
            if (strncmp(argv[u], op->kind, n) != 0 || argv[u][n] != '=' || !comma) continue;
            snprintf(hosts[0], sizeof hosts[0], "%.*s", (int)(comma - argv[u] - n - 1), argv[u] + n + 1);
            snprintf(hosts[1], sizeof hosts[1], "%s", comma + 1);
            found = 1;
        }
        if (!found) continue;
        /* The library; the raw client with the same exchanges; for an
         * operation of two, the raw client's first exchange alone as well. */
        struct side sides[3] = {
            {"library", op, hosts[0], 0, NULL, 0, 0},
            {"raw", op, hosts[1], op->exchanges, NULL, 0, 0},
            {"raw, one exchange", op, hosts[1], 1, NULL, 0, 0},
        };
        const int count = op->exchanges > 1 ? 3 : 2;
        for (int j = 0; j < count; ++j) {
            sides[j].us = malloc(sizeof(double) * MAX_SAMPLES);
            if (!sides[j].us) return 1;
        }
        interleave(sides, count, seconds);
        const double lib = median(&sides[0]);
        for (int j = count - 1; j >= 1; --j) {
            const double raw = median(&sides[j]);
            char name[80];
            snprintf(name, sizeof name, "%s%s", op->name,
                     count == 2 ? "" : j == 1 ? " / the same raw exchanges" : " / one raw exchange");
            printf("  %-46s lib %9.1f us  raw %9.1f us  ratio %6.3f  (%d calls each)\n", name, lib, raw,
                   raw > 0 ? lib / raw : 0.0, sides[0].samples);
        }
        for (int j = 0; j < count; ++j) {
            if (sides[j].failures) {
                printf("    %s: %ld of %d calls failed\n", sides[j].label, sides[j].failures, sides[j].samples);
                status = 1;
            }
            free(sides[j].us);
        }
        ++ran;
    }
    qm.close();
    WSACleanup();
    if (ran == 0) {
        fprintf(stderr, "bench_client: no operation had its units given\n");
        return 2;
    }
    return status;
}
