/*
 * dll_threads: QM_5xxx.dll called from several threads at once, as a
 * Windows application does that reads its units from a pool of threads
 * (.NET tasks, LabVIEW nodes that run in any thread): LoadLibrary,
 * GetProcAddress by the exact exported names, and stdcall calls through
 * function pointers from threads made with CreateThread.
 *
 *   dll_threads.exe DLL [THREADS [CALLS]]
 *
 * The environment's QM_SIM_CONTROL=ADDRESS:PORT is the control port of a
 * qm5xxx-sim, on which the program adds eight units of five kinds (two of
 * most kinds, with different values).  Each of THREADS threads (8) makes
 * CALLS calls (500), going round all eight units from a unit of its own, so
 * that calls to one unit overlap as well as calls to different units; every
 * result must be the unit's.  Afterwards the process holds as many handles
 * as before the threads ran (every socket and event object closed), and the
 * simulator has no connection open.
 *
 * Prints what it found and "N passed, M failed"; exits non-zero on a
 * failure.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t(__stdcall *OpenFn)(void);
typedef int32_t(__stdcall *HostFn)(const char *host);
typedef int32_t(__stdcall *HostIntFn)(const char *host, int32_t value);
typedef int32_t(__stdcall *WordsFn)(const char *host, int32_t count, uint16_t *words);
typedef int32_t(__stdcall *InputFn)(const char *host, int32_t *input, int32_t *type_code);
typedef int32_t(__stdcall *RawFn)(const char *host, int32_t value, uint8_t *buffer, int16_t *count);
typedef int32_t(__stdcall *FirmwareFn)(const char *host, char *buffer, int32_t length);

static struct {
    OpenFn open, close;
    HostFn io_get_di, x60_get_do;
    HostIntFn x60_get_di;
    WordsFn ad_get_multi, da_get_multi;
    InputFn input;
    RawFn gpio;
    FirmwareFn firmware;
} g_fn;

#include "sim_control.h"

/* ------------------------------------------------------------------------
 * The units and the calls that read them.
 * ---------------------------------------------------------------------- */
enum Kind { DIO, FIVE_SIXTY, AI, AO, LINK };

struct LabUnit {
    enum Kind kind;
    const char *sim_kind, *options;
    int a, b;               /* dio: input byte; 5x60: inputs, output; link: input, type code */
    const char *firmware;   /* the unit's 20-character text */
    char address[20];
};

static struct LabUnit g_lab[] = {
    {DIO, "dio", "di=0x5A firmware=THREADS-DIO-A", 0x5A, 0, "THREADS-DIO-A       ", ""},
    {DIO, "dio", "di=0xA5 firmware=THREADS-DIO-B", 0xA5, 0, "THREADS-DIO-B       ", ""},
    {FIVE_SIXTY, "5x60", "di1=1 di2=0 do=1", 1, 1, NULL, ""},
    {FIVE_SIXTY, "5x60", "di1=0 di2=1 do=0", 2, 0, NULL, ""},
    {AI, "ai", "samples=1 timescale=0 ch1=const:1000 ch2=const:-2000 ch8=const:77", 0, 0, NULL, ""},
    {AO, "ao", "out1=100 out2=200 out3=300 out4=400", 0, 0, NULL, ""},
    {LINK, "link", "input=0x55 type=7", 0x55, 7, NULL, ""},
    {LINK, "link", "input=0x2A type=31", 0x2A, 31, NULL, ""},
};
#define LAB_UNITS ((int)(sizeof g_lab / sizeof g_lab[0]))

/* Call `round` of the unit: 1 when it gave the unit's values. */
static int CallRight(const struct LabUnit *u, int round) {
    const char *h = u->address;
    switch (u->kind) {
    case DIO:
        if (round % 2 == 0) return g_fn.io_get_di(h) == u->a;
        {
            char text[32];
            memset(text, 0, sizeof text);
            return g_fn.firmware(h, text, 21) == 0 && strcmp(text, u->firmware) == 0;
        }
    case FIVE_SIXTY:
        return round % 2 == 0 ? g_fn.x60_get_di(h, 0) == u->a : g_fn.x60_get_do(h) == u->b;
    case AI: {
        uint16_t w[8];
        memset(w, 0, sizeof w);
        return g_fn.ad_get_multi(h, 8, w) == 0 && w[0] == 1000 && w[1] == (uint16_t)-2000 && w[7] == 77;
    }
    case AO: {
        uint16_t w[4];
        memset(w, 0, sizeof w);
        return g_fn.da_get_multi(h, 4, w) == 0 && w[0] == 100 && w[1] == 200 && w[2] == 300 && w[3] == 400;
    }
    case LINK:
        if (round % 2 == 0) {
            int32_t in = -1, type = -1;
            return g_fn.input(h, &in, &type) == 0 && in == u->a && type == u->b;
        } else {
            uint8_t raw[128];
            int16_t count = 0;
            return g_fn.gpio(h, 0x22, raw, &count) == 0 && count == 85 && raw[0] == 0x1B;
        }
    }
    return 0;
}

struct Worker {
    int index, calls;
    int right;
    char first_wrong[120];
    HANDLE thread;
};

static HANDLE g_go; /* a manual-reset event: the threads start together */

static DWORD WINAPI Work(LPVOID arg) {
    struct Worker *w = (struct Worker *)arg;
    WaitForSingleObject(g_go, 10000);
    for (int i = 0; i < w->calls; ++i) {
        const struct LabUnit *u = &g_lab[(w->index + i) % LAB_UNITS];
        if (CallRight(u, i / LAB_UNITS)) {
            ++w->right;
        } else if (!w->first_wrong[0]) {
            snprintf(w->first_wrong, sizeof w->first_wrong, "call %d, the %s unit at %s", i, u->sim_kind, u->address);
        }
    }
    return 0;
}

/* The handles the process holds.  GetProcessHandleCount where it answers;
 * Wine's gives 0, so there the handle values are tried one by one (a
 * handle is a multiple of 4; the sockets and event objects of a few
 * thousand calls would lie far below the limit). */
static DWORD Handles(void) {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
    DWORD flags = 0;
    for (uintptr_t h = 4; h < 0x40000; h += 4)
        if (GetHandleInformation((HANDLE)h, &flags)) ++n;
    return n;
}

#define LOAD(field, name)                                                        \
    do {                                                                         \
        *(FARPROC *)&g_fn.field = GetProcAddress(dll, name);                     \
        if (!g_fn.field) {                                                       \
            printf("  the DLL does not export %s\n", name);                      \
            ++failed;                                                            \
        }                                                                        \
    } while (0)

int main(int argc, char **argv) {
    int passed = 0, failed = 0;
    if (argc < 2) {
        printf("usage: dll_threads DLL [THREADS [CALLS]]\n");
        return 2;
    }
    int threads = argc > 2 ? atoi(argv[2]) : 8, calls = argc > 3 ? atoi(argv[3]) : 500;
    if (threads < 1 || threads > 64 || calls < 1) {
        printf("THREADS: 1 to 64, CALLS: 1 and up\n");
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) {
        printf("LoadLibrary(%s) failed: %lu\n0 passed, 1 failed\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    LOAD(open, "Qm_Open");
    LOAD(close, "Qm_Close");
    LOAD(io_get_di, "Qm_IO_Get_Di");
    LOAD(x60_get_di, "Qm_5x60_Get_Di");
    LOAD(x60_get_do, "Qm_5x60_Get_Do");
    LOAD(ad_get_multi, "Qm_5308_AD_Get_MultiChannel");
    LOAD(da_get_multi, "Qm_5204_DA_Get_MultiChannel");
    LOAD(input, "_Qm_Input@12");
    LOAD(gpio, "_Gpio_InOuts@16");
    LOAD(firmware, "Qm_Get_Firm_Version");
    if (failed) {
        printf("%d passed, %d failed\n", passed, failed);
        return 1;
    }

    WSADATA data;
    const char *where = getenv("QM_SIM_CONTROL");
    if (WSAStartup(0x0202, &data) != 0 || !where || ControlConnect(where) != 0) {
        printf("no simulator (QM_SIM_CONTROL=%s)\n0 passed, 1 failed\n", where ? where : "");
        return 1;
    }
    for (int k = 0; k < LAB_UNITS; ++k) {
        if (AddUnit(g_lab[k].sim_kind, g_lab[k].options, g_lab[k].address) != 0) {
            printf("  the %s unit could not be added\n0 passed, 1 failed\n", g_lab[k].sim_kind);
            return 1;
        }
    }
    int32_t code = g_fn.open();
    if (code != 0) {
        printf("Qm_Open: %ld\n0 passed, 1 failed\n", (long)code);
        return 1;
    }

    /* Each unit once from this thread first: whatever the system makes at
     * a first use is made before the count. */
    for (int k = 0; k < LAB_UNITS; ++k) {
        if (CallRight(&g_lab[k], 0)) ++passed;
        else printf("  FAIL the %s unit at %s, alone\n", g_lab[k].sim_kind, g_lab[k].address), ++failed;
    }

    struct Worker *workers = (struct Worker *)calloc((size_t)threads, sizeof *workers);
    g_go = CreateEventA(NULL, TRUE, FALSE, NULL);
    const DWORD handles_before = Handles();
    const DWORD started = GetTickCount();
    for (int k = 0; k < threads; ++k) {
        workers[k].index = k;
        workers[k].calls = calls;
        workers[k].thread = CreateThread(NULL, 0, Work, &workers[k], 0, NULL);
        if (!workers[k].thread) printf("  FAIL CreateThread: %lu\n", (unsigned long)GetLastError()), ++failed;
    }
    SetEvent(g_go);
    int right = 0;
    for (int k = 0; k < threads; ++k) {
        if (!workers[k].thread) continue;
        if (WaitForSingleObject(workers[k].thread, 600000) != WAIT_OBJECT_0) {
            printf("  FAIL thread %d did not end within 600 s\n", k);
            ++failed;
            continue;
        }
        CloseHandle(workers[k].thread);
        right += workers[k].right;
        if (workers[k].right == calls) {
            ++passed;
        } else {
            printf("  FAIL thread %d: %d of %d calls right; the first wrong: %s\n", k, workers[k].right, calls,
                   workers[k].first_wrong);
            ++failed;
        }
    }
    const DWORD took = GetTickCount() - started;
    const DWORD handles_after = Handles();
    printf("  %d threads x %d calls on %d units: %d right (%lu ms)\n", threads, calls, LAB_UNITS, right,
           (unsigned long)took);
    if (handles_after == handles_before) {
        ++passed;
        printf("  handles of the process: %lu before, %lu after\n", (unsigned long)handles_before,
               (unsigned long)handles_after);
    } else {
        ++failed;
        printf("  FAIL handles of the process: %lu before, %lu after (a socket or event object left open?)\n",
               (unsigned long)handles_before, (unsigned long)handles_after);
    }
    char reply[256];
    if (Control("idle 3000", reply, sizeof reply) == 0 && strcmp(reply, "ok") == 0) {
        ++passed;
        printf("  the simulator has no connection open\n");
    } else {
        ++failed;
        printf("  FAIL the simulator: idle 3000 -> %s\n", reply);
    }
    g_fn.close();
    CloseHandle(g_go);
    free(workers);
    printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}
