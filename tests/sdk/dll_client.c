/*
 * dll_client: a Windows application of QM_5xxx.dll, as a customer's program
 * would use it: LoadLibrary, GetProcAddress by the exact exported name, and
 * calls through function pointers.  Built for 32-bit and for 64-bit Windows;
 * the names are the same in both DLLs.
 *
 *   dll_client.exe DLL DEF [REPEAT [ASSIGN]]
 *
 * DEF is the module-definition file the DLL was linked with: every name it
 * lists must be found, and every one of the 32 must be listed.  The
 * environment's QM_SIM_CONTROL=ADDRESS:PORT, as for the test suites, is the
 * control port of a qm5xxx-sim, on which the program adds the units it
 * talks to.
 *
 * Each export is called REPEAT times (200 by default).  On x86 every call
 * goes through a small assembly thunk that pushes the arguments, calls the
 * function and measures where the stack pointer ends up: a stdcall function
 * removes its own arguments, so the stack pointer must be back exactly where
 * it was before the arguments were pushed.  A function built with another
 * convention (or exported under a name of another function with other
 * arguments) moves it and is reported, as is a callee-saved register that
 * was not restored.  On x64 there is one calling convention, in which the
 * caller removes the arguments; the calls are plain calls with the argument
 * words in the four argument registers.
 *
 * With ASSIGN, an address of the one local network of the network namespace
 * the run has made for it, a unit is added there and given that address by
 * Qm_Set_IPAddress 100 times, each of which must give 0; its configuration
 * port greets as soon as it accepts.  (The call starts the system's ARP
 * tool: never give ASSIGN outside such a namespace.)  Copies of the program
 * planted as arp.exe where a search for "arp" would find them must not run
 * (see PlantArpTools); started as "arp -s ...", the program is such a copy.
 *
 * Prints one line per export and "N passed, M failed"; exits non-zero on a
 * failure.
 */
#define WIN32_LEAN_AND_MEAN
#include <winsock2.h>
#include <windows.h>

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qm_5xxx_status.h"  /* the codes only: the functions come from GetProcAddress */

/* ------------------------------------------------------------------------
 * The checked call.
 *   int32_t qm_checked_call(const void *fn, int words, const uintptr_t *args,
 *                           int32_t out[2]);
 * x86: pushes args[words-1] .. args[0], calls fn with ebx set to a marker,
 * and stores in out[0] the distance of the stack pointer after the call from
 * where it was before the pushes (0 for a stdcall callee) and in out[1] the
 * value of ebx after the call.  x64: calls fn with the words as its first
 * four arguments; out[0] is 0 and out[1] the marker.  Returns what the
 * function returned.
 * ---------------------------------------------------------------------- */
#define EBX_MARKER 0x5A5AA5A5u
#if defined(__i386__)
int32_t qm_checked_call(const void *fn, int words, const uintptr_t *args, int32_t *out);
__asm__(
    ".text\n"
    ".globl _qm_checked_call\n"
    "_qm_checked_call:\n"
    "    pushl %ebp\n"
    "    movl %esp, %ebp\n"
    "    pushl %ebx\n"
    "    pushl %esi\n"
    "    pushl %edi\n"
    "    movl 12(%ebp), %ecx\n"
    "    movl 16(%ebp), %esi\n"
    "1:  testl %ecx, %ecx\n"
    "    jz 2f\n"
    "    pushl -4(%esi,%ecx,4)\n"
    "    decl %ecx\n"
    "    jmp 1b\n"
    "2:  movl 12(%ebp), %ecx\n"
    "    leal (%esp,%ecx,4), %edi\n"
    "    movl $0x5A5AA5A5, %ebx\n"
    "    call *8(%ebp)\n"
    "    movl %esp, %ecx\n"
    "    subl %edi, %ecx\n"
    "    movl 20(%ebp), %edx\n"
    "    movl %ecx, (%edx)\n"
    "    movl %ebx, 4(%edx)\n"
    "    leal -12(%ebp), %esp\n"
    "    popl %edi\n"
    "    popl %esi\n"
    "    popl %ebx\n"
    "    popl %ebp\n"
    "    ret\n");
#elif defined(__x86_64__)
typedef int32_t (*FourWords)(uintptr_t, uintptr_t, uintptr_t, uintptr_t);
static int32_t qm_checked_call(const void *fn, int words, const uintptr_t *args, int32_t *out) {
    /* Argument words beyond the function's own are harmless: the caller
     * owns the argument registers and removes what it passed. */
    uintptr_t w[4] = {0, 0, 0, 0};
    for (int i = 0; i < words && i < 4; ++i) w[i] = args[i];
    out[0] = 0;
    out[1] = (int32_t)EBX_MARKER;
    return ((FourWords)(void (*)(void))fn)(w[0], w[1], w[2], w[3]);
}
#else
#error "dll_client is built for x86 or x64 Windows"
#endif

/* ------------------------------------------------------------------------
 * The exports.
 * ---------------------------------------------------------------------- */
struct Export {
    const char *name;
    int arg_bytes;
    FARPROC fn;
    int in_def;
    int failures;
    int calls;
};

static struct Export g_exports[] = {
    {"Qm_Open", 0, NULL, 0, 0, 0},
    {"Qm_Close", 0, NULL, 0, 0, 0},
    {"_Qm_Set_PortNo@4", 4, NULL, 0, 0, 0},
    {"_Qm_Get_PortNo@0", 0, NULL, 0, 0, 0},
    {"Qm_IO_Set_Do", 8, NULL, 0, 0, 0},
    {"Qm_IO_Get_Do", 4, NULL, 0, 0, 0},
    {"Qm_IO_Get_Di", 4, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_OffsetBinary", 8, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_Range", 8, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_ScanSpeed", 8, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_ChannelInterval", 8, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_NumOfSampling", 8, NULL, 0, 0, 0},
    {"Qm_5308_AD_Set_Cyclic", 12, NULL, 0, 0, 0},
    {"Qm_5308_AD_Get", 12, NULL, 0, 0, 0},
    {"Qm_5308_AD_Get_MultiChannel", 12, NULL, 0, 0, 0},
    {"Qm_5204_DA_Set", 12, NULL, 0, 0, 0},
    {"Qm_5204_DA_Set_MultiChannel", 12, NULL, 0, 0, 0},
    {"Qm_5204_DA_Get", 12, NULL, 0, 0, 0},
    {"Qm_5204_DA_Get_MultiChannel", 12, NULL, 0, 0, 0},
    {"Qm_5204_DA_Set_OffsetBinary", 8, NULL, 0, 0, 0},
    {"Qm_5x60_Get_Di", 8, NULL, 0, 0, 0},
    {"Qm_5x60_Get_Do", 4, NULL, 0, 0, 0},
    {"Qm_5x60_Set_Do", 8, NULL, 0, 0, 0},
    {"_Qm_Output@8", 8, NULL, 0, 0, 0},
    {"_Qm_Input@12", 12, NULL, 0, 0, 0},
    {"_Qm_InOut@16", 16, NULL, 0, 0, 0},
    {"_Gpio_InOuts@16", 16, NULL, 0, 0, 0},
    {"Qm_Get_IPAddress", 12, NULL, 0, 0, 0},
    {"Qm_Set_IPAddress", 12, NULL, 0, 0, 0},
    {"Qm_Get_Dll_Version", 8, NULL, 0, 0, 0},
    {"_Qm_Get_DllVersion@8", 8, NULL, 0, 0, 0},
    {"Qm_Get_Firm_Version", 12, NULL, 0, 0, 0},
};
#define EXPORT_COUNT ((int)(sizeof g_exports / sizeof g_exports[0]))

static struct Export *Find(const char *name) {
    for (int i = 0; i < EXPORT_COUNT; ++i)
        if (strcmp(g_exports[i].name, name) == 0) return &g_exports[i];
    return NULL;
}

static int g_failed_checks = 0;

static void Fail(struct Export *e, const char *fmt, ...) {
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (e) {
        /* One message per export and kind is enough; count them all. */
        if (e->failures++ < 3) printf("    %s: %s\n", e->name, text);
    } else {
        printf("    %s\n", text);
        ++g_failed_checks;
    }
}

/* Calls e with the given argument words (pointers and 32-bit values, each
 * in one word: Call(e, WORDS, ...)); checks the stack pointer, ebx and that
 * the words match the export's argument bytes (4 per word, as on x86). */
#define Call(e, words, ...) CallWords((e), (words), (const uintptr_t[]){0, __VA_ARGS__} + 1)
static int32_t CallWords(struct Export *e, int words, const uintptr_t *args) {
    if (words * 4 != e->arg_bytes) Fail(e, "called with %d argument bytes, the export takes %d", words * 4, e->arg_bytes);
    int32_t out[2] = {0, 0};
    int32_t r = qm_checked_call((const void *)e->fn, words, args, out);
    ++e->calls;
    if (out[0] != 0) Fail(e, "the stack pointer is %+d bytes off after the call (not stdcall?)", (int)out[0]);
    if ((uint32_t)out[1] != EBX_MARKER) Fail(e, "ebx was not preserved");
    return r;
}

static void Expect(struct Export *e, int32_t got, int32_t want, const char *what) {
    if (got != want) Fail(e, "%s: returned %ld, expected %ld", what, (long)got, (long)want);
}

/* Any of the library's status codes, or a value read (0 and up). */
static int IsStatusOrValue(int32_t r) { return r >= 0 || qm_status_lookup(r) != NULL; }

#define P(x) ((uintptr_t)(x))

#include "sim_control.h"

/* ------------------------------------------------------------------------
 * The .def: which names the DLL must export.
 * ---------------------------------------------------------------------- */
static int ReadDef(const char *path) {
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[512];
    int in_exports = 0, listed = 0;
    while (fgets(line, sizeof line, f)) {
        char *semi = strchr(line, ';');
        if (semi) *semi = 0;
        char name[128];
        if (sscanf(line, " %127s", name) != 1) continue;
        if (strcmp(name, "EXPORTS") == 0) {
            in_exports = 1;
            continue;
        }
        if (!in_exports) continue;
        struct Export *e = Find(name);
        if (!e) {
            Fail(NULL, "the .def lists '%s', which is none of the 32 exports", name);
            continue;
        }
        e->in_def = 1;
        ++listed;
    }
    fclose(f);
    return listed;
}

/* ------------------------------------------------------------------------
 * The calls.
 * ---------------------------------------------------------------------- */
static int g_repeat = 200;
static char g_dio[20];  /* a digital I/O unit: input 0x5A */
static const char *kBadHost = "no-such-host!";  /* rejected by the host check */

#define E(name) Find(name)
#define HAVE(e) ((e) && (e)->fn)

static void Lifecycle(void) {
    struct Export *open = E("Qm_Open"), *close = E("Qm_Close");
    struct Export *set = E("_Qm_Set_PortNo@4"), *get = E("_Qm_Get_PortNo@0");
    if (HAVE(open) && HAVE(close)) {
        for (int i = 0; i < g_repeat; ++i) {
            Expect(close, Call(close, 0), 0, "Qm_Close");
            Expect(open, Call(open, 0), 0, "Qm_Open");
        }
    }
    if (HAVE(get)) Expect(get, Call(get, 0), 10001, "the port number after load");
    if (HAVE(set)) {
        for (int i = 0; i < g_repeat; ++i) {
            int32_t port = 1 + i * 977;
            Expect(set, Call(set, 1, (uint32_t)port), 0, "a port from 1 up");
            Expect(set, Call(set, 1, (uint32_t)(i % 2 ? 0 : -5)), -1005, "a port below 1");
            if (HAVE(get)) Expect(get, Call(get, 0), port, "the port kept");
        }
    }
}

static void DigitalIo(void) {
    struct Export *set = E("Qm_IO_Set_Do"), *get_do = E("Qm_IO_Get_Do"), *get_di = E("Qm_IO_Get_Di");
    for (int i = 0; i < g_repeat; ++i) {
        uint32_t v = (uint32_t)(i & 1);
        if (HAVE(set)) {
            Expect(set, Call(set, 2, P(g_dio), v), 0, "set the output");
            Expect(set, Call(set, 2, P(g_dio), 2u), -1005, "output value 2");
        }
        if (HAVE(get_do)) Expect(get_do, Call(get_do, 1, P(g_dio)), HAVE(set) ? (int32_t)v : 0, "read the output");
        if (HAVE(get_di)) {
            Expect(get_di, Call(get_di, 1, P(g_dio)), 0x5A, "read the input");
            Expect(get_di, Call(get_di, 1, P(kBadHost)), -1005, "a rejected host text");
        }
    }
}

/* The analog units' functions against a unit that refuses their commands
 * (the digital I/O unit answers 'N' to them), and with rejected arguments. */
static void Analog(void) {
    static const char *setters[] = {"Qm_5308_AD_Set_OffsetBinary", "Qm_5308_AD_Set_Range", "Qm_5308_AD_Set_ScanSpeed",
                                    "Qm_5308_AD_Set_ChannelInterval", "Qm_5308_AD_Set_NumOfSampling",
                                    "Qm_5204_DA_Set_OffsetBinary"};
    for (size_t k = 0; k < sizeof setters / sizeof setters[0]; ++k) {
        struct Export *e = E(setters[k]);
        if (!HAVE(e)) continue;
        for (int i = 0; i < g_repeat; ++i) {
            Expect(e, Call(e, 2, P(kBadHost), 1u), -1005, "a rejected host text");
            if (i % 10 == 0) Expect(e, Call(e, 2, P(g_dio), 1u), -1009, "a unit that refuses the command");
        }
    }
    struct Export *cyclic = E("Qm_5308_AD_Set_Cyclic");
    if (HAVE(cyclic))
        for (int i = 0; i < g_repeat; ++i) {
            Expect(cyclic, Call(cyclic, 3, P(kBadHost), 1u, 2u), -1005, "a rejected host text");
            if (i % 10 == 0) Expect(cyclic, Call(cyclic, 3, P(g_dio), 1u, 2u), -1009, "a unit that refuses");
        }
    uint16_t words[8];
    int16_t values[4] = {1, -2, 3, 4095};
    struct Export *ad_get = E("Qm_5308_AD_Get"), *ad_multi = E("Qm_5308_AD_Get_MultiChannel");
    struct Export *da_set = E("Qm_5204_DA_Set"), *da_multi = E("Qm_5204_DA_Set_MultiChannel");
    struct Export *da_get = E("Qm_5204_DA_Get"), *da_get_multi = E("Qm_5204_DA_Get_MultiChannel");
    for (int i = 0; i < g_repeat; ++i) {
        int live = i % 10 == 0;
        if (HAVE(ad_get)) {
            Expect(ad_get, Call(ad_get, 3, P(g_dio), 9u, P(words)), -1005, "channel 9");
            if (live) Expect(ad_get, Call(ad_get, 3, P(g_dio), 3u, P(words)), -1009, "a unit that refuses");
        }
        if (HAVE(ad_multi)) {
            Expect(ad_multi, Call(ad_multi, 3, P(g_dio), 0u, P(words)), -1005, "count 0");
            if (live) Expect(ad_multi, Call(ad_multi, 3, P(g_dio), 8u, P(words)), -1009, "a unit that refuses");
        }
        if (HAVE(da_set)) {
            /* An int16_t argument still takes a 32-bit stack slot. */
            Expect(da_set, Call(da_set, 3, P(g_dio), 5u, (uint32_t)(int32_t)100), -1005, "channel 5");
            if (live) Expect(da_set, Call(da_set, 3, P(g_dio), 1u, (uint32_t)(int32_t)-2048), -1009, "a unit that refuses");
        }
        if (HAVE(da_multi)) {
            Expect(da_multi, Call(da_multi, 3, P(g_dio), 5u, P(values)), -1005, "count 5");
            if (live) Expect(da_multi, Call(da_multi, 3, P(g_dio), 4u, P(values)), -1009, "a unit that refuses");
        }
        if (HAVE(da_get)) {
            Expect(da_get, Call(da_get, 3, P(g_dio), 0u, P(words)), -1005, "channel 0");
            if (live) Expect(da_get, Call(da_get, 3, P(g_dio), 2u, P(words)), -1009, "a unit that refuses");
        }
        if (HAVE(da_get_multi)) {
            Expect(da_get_multi, Call(da_get_multi, 3, P(kBadHost), 4u, P(words)), -1005, "a rejected host text");
            if (live) Expect(da_get_multi, Call(da_get_multi, 3, P(g_dio), 4u, P(words)), -1009, "a unit that refuses");
        }
    }
}

/* The pin-control units: the module's pin service answers on every unit;
 * what it answers depends on the unit behind the pins, so only the status
 * is checked, and that the same call gives the same answer each time. */
static void PinUnits(void) {
    static const char *names[] = {"Qm_5x60_Get_Di", "Qm_5x60_Get_Do", "Qm_5x60_Set_Do", "_Qm_Output@8",
                                  "_Qm_Input@12",   "_Qm_InOut@16",   "_Gpio_InOuts@16"};
    int32_t input = 0, type_code = 0;
    uint8_t buffer[128];
    int16_t count = 0;
    for (size_t k = 0; k < sizeof names / sizeof names[0]; ++k) {
        struct Export *e = E(names[k]);
        if (!HAVE(e)) continue;
        int32_t first = 0;
        for (int i = 0; i < g_repeat; ++i) {
            int live = i % 10 == 0;
            int32_t r = 0;
            switch (k) {
            case 0:
                Expect(e, Call(e, 2, P(kBadHost), 0u), -1005, "a rejected host text");
                if (live) r = Call(e, 2, P(g_dio), 0u);
                break;
            case 1:
                Expect(e, Call(e, 1, P(kBadHost)), -1005, "a rejected host text");
                if (live) r = Call(e, 1, P(g_dio));
                break;
            case 2:
                Expect(e, Call(e, 2, P(kBadHost), 0u), -1005, "a rejected host text");
                if (live) r = Call(e, 2, P(g_dio), 0u);
                break;
            case 3:
                Expect(e, Call(e, 2, P(kBadHost), 0x55u), -1005, "a rejected host text");
                if (live) r = Call(e, 2, P(g_dio), 0x55u);
                break;
            case 4:
                Expect(e, Call(e, 3, P(kBadHost), P(&input), P(&type_code)), -1005, "a rejected host text");
                if (live) r = Call(e, 3, P(g_dio), P(&input), P(&type_code));
                break;
            case 5:
                Expect(e, Call(e, 4, P(kBadHost), 0x2Au, P(&input), P(&type_code)), -1005, "a rejected host text");
                if (live) r = Call(e, 4, P(g_dio), 0x2Au, P(&input), P(&type_code));
                break;
            case 6:
                count = 85;
                Expect(e, Call(e, 4, P(kBadHost), 0x2Au, P(buffer), P(&count)), -1005, "a rejected host text");
                count = 85;
                if (live) r = Call(e, 4, P(g_dio), 0x2Au, P(buffer), P(&count));
                break;
            }
            if (!live) continue;
            if (!IsStatusOrValue(r)) Fail(e, "returned %ld, which is no status code", (long)r);
            if (i == 0) first = r;
            else if (r != first) Fail(e, "returned %ld, the first call %ld", (long)r, (long)first);
        }
    }
}

/* Network configuration: only argument rejections.  A call that passed
 * them would broadcast on the local networks or change the ARP table. */
static void NetConfig(void) {
    struct Export *get = E("Qm_Get_IPAddress"), *set = E("Qm_Set_IPAddress");
    char address[32];
    for (int i = 0; i < g_repeat; ++i) {
        if (HAVE(get)) {
            Expect(get, Call(get, 3, P("00-11-22-33-44"), P(address), 32u), -1005, "a short MAC text");
            Expect(get, Call(get, 3, P("00-11-22-33-44-5g"), P(address), 32u), -1005, "a MAC text with 'g'");
        }
        if (HAVE(set)) Expect(set, Call(set, 3, P("00:11:22-33:44:55"), P("127.0.0.9"), 24u), -1005, "mixed separators");
    }
}

/* ------------------------------------------------------------------------
 * The ARP tool the library starts is the system's own: dll_client.exe
 * copies itself as arp.exe into the current folder, a relative folder named
 * on PATH (after an empty entry and "."), and the program's own folder,
 * where a search for a bare name "arp" would look first, and, where it may
 * (Wine's prefix, not Windows itself), into the system folder in place of
 * the system's arp.exe.  Started as "arp -s ...", the program only appends
 * its own path and its arguments to the file named by QM_ARP_STAND_IN_LOG.
 * ---------------------------------------------------------------------- */
#define STAND_IN_LOG "QM_ARP_STAND_IN_LOG"
#define PLANTED 3

static int StandIn(int argc, char **argv) {
    const char *log = getenv(STAND_IN_LOG);
    char self[MAX_PATH], line[MAX_PATH + 256];
    if (!log || !GetModuleFileNameA(NULL, self, sizeof self)) return 1;
    size_t n = (size_t)snprintf(line, sizeof line, "%s|", self);
    for (int i = 1; i < argc && n < sizeof line; ++i)
        n += (size_t)snprintf(line + n, sizeof line - n, "%s%s", i > 1 ? " " : "", argv[i]);
    if (n >= sizeof line - 1) n = sizeof line - 2;
    line[n++] = '\n';
    HANDLE f = CreateFileA(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return 1;
    DWORD written = 0;
    WriteFile(f, line, (DWORD)n, &written, NULL);
    CloseHandle(f);
    return 0;
}

struct ArpTools {
    char planted[PLANTED][MAX_PATH];  /* the copies that must not run */
    char system[MAX_PATH];            /* the system's arp.exe, our copy in its place if that could be made */
    char system_moved[MAX_PATH + 8];  /* where the system's own went meanwhile */
    int system_replaced;
    char log[MAX_PATH], old_path[8192];
    char planted_folder[MAX_PATH];
};

static void FolderOf(const char *path, char *folder, size_t size) {
    snprintf(folder, size, "%s", path);
    char *slash = strrchr(folder, '\\');
    if (slash) *slash = 0;
}

static int PlantArpTools(struct ArpTools *t) {
    char self[MAX_PATH], here[MAX_PATH], own[MAX_PATH], temp[MAX_PATH];
    memset(t, 0, sizeof *t);
    if (!GetModuleFileNameA(NULL, self, sizeof self) || !GetCurrentDirectoryA(sizeof here, here) ||
        !GetTempPathA(sizeof temp, temp) || !GetSystemDirectoryA(t->system, sizeof t->system))
        return -1;
    FolderOf(self, own, sizeof own);
    snprintf(t->log, sizeof t->log, "%sqm-arp-stand-in-%lu.log", temp, (unsigned long)GetCurrentProcessId());
    DeleteFileA(t->log);
    snprintf(t->planted_folder, sizeof t->planted_folder, "%s\\planted", here);
    CreateDirectoryA(t->planted_folder, NULL);
    snprintf(t->planted[0], MAX_PATH, "%s\\arp.exe", here);
    snprintf(t->planted[1], MAX_PATH, "%s\\arp.exe", t->planted_folder);
    snprintf(t->planted[2], MAX_PATH, "%s\\arp.exe", own);
    for (int i = 0; i < PLANTED; ++i) {
        if (i == 2 && _stricmp(own, here) == 0) break;  /* the program's folder is the current one */
        if (!CopyFileA(self, t->planted[i], FALSE)) {
            Fail(NULL, "cannot plant %s: error %lu", t->planted[i], (unsigned long)GetLastError());
            return -1;
        }
    }
    /* The system's file is removed, not written over: in Wine's prefix it
     * may be a link to a file that other prefixes share. */
    strcat(t->system, "\\arp.exe");
    snprintf(t->system_moved, sizeof t->system_moved, "%s.qm-old", t->system);
    if (MoveFileExA(t->system, t->system_moved, MOVEFILE_REPLACE_EXISTING)) {
        t->system_replaced = CopyFileA(self, t->system, TRUE) != 0;
        if (!t->system_replaced) MoveFileExA(t->system_moved, t->system, 0);
    }
    /* Wine starts its own builtin for a program of the system folder unless
     * its settings say to take the file there (a key Windows does not have). */
    if (t->system_replaced) {
        HKEY key;
        if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\DllOverrides", 0, NULL, 0, KEY_SET_VALUE, NULL, &key,
                            NULL) == ERROR_SUCCESS) {
            RegSetValueExA(key, "arp.exe", 0, REG_SZ, (const BYTE *)"native", 7);
            RegCloseKey(key);
        }
    }
    if (!GetEnvironmentVariableA("PATH", t->old_path, sizeof t->old_path)) t->old_path[0] = 0;
    char path[sizeof t->old_path + 32];
    snprintf(path, sizeof path, ";.;planted;%s", t->old_path);
    SetEnvironmentVariableA("PATH", path);
    SetEnvironmentVariableA(STAND_IN_LOG, t->log);
    return 0;
}

/* Reads the stand-in log back: every line from the system's place with the
 * library's arguments, none from a planted copy; then removes the copies. */
static void CheckArpTools(struct ArpTools *t, const char *arguments, int calls) {
    char line[MAX_PATH + 256];
    int from_system = 0, planted = 0, other = 0;
    FILE *f = fopen(t->log, "r");
    while (f && fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = 0;
        char *bar = strchr(line, '|');
        if (!bar) { ++other; continue; }
        *bar = 0;
        int is_planted = 0;
        for (int i = 0; i < PLANTED; ++i) is_planted |= _stricmp(line, t->planted[i]) == 0;
        if (is_planted) {
            ++planted;
            Fail(E("Qm_Set_IPAddress"), "a planted arp.exe ran: %s %s", line, bar + 1);
        } else if (strcmp(bar + 1, arguments) == 0) {
            ++from_system;
        } else {
            ++other;
            Fail(E("Qm_Set_IPAddress"), "the ARP tool %s got '%s', not '%s'", line, bar + 1, arguments);
        }
    }
    if (f) fclose(f);
    if (t->system_replaced) {
        if (from_system != calls)
            Fail(E("Qm_Set_IPAddress"), "the system's arp.exe ran %d times for %d calls", from_system, calls);
        printf("    the system's arp.exe (%s) ran %d times with '%s'; planted copies: %d\n", t->system, from_system,
               arguments, planted);
    } else {
        printf("    %s cannot be replaced here; planted copies that ran: %d\n", t->system, planted);
    }
    SetEnvironmentVariableA("PATH", t->old_path);
    SetEnvironmentVariableA(STAND_IN_LOG, NULL);
    for (int i = 0; i < PLANTED; ++i) DeleteFileA(t->planted[i]);
    RemoveDirectoryA(t->planted_folder);
    if (t->system_replaced) {
        HKEY key;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Wine\\DllOverrides", 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, "arp.exe");
            RegCloseKey(key);
        }
        if (DeleteFileA(t->system)) MoveFileExA(t->system_moved, t->system, 0);
    }
    DeleteFileA(t->log);
}

/* Address assignment for real, at an address of the namespace's own
 * network: the whole dialogue with the configuration port, which greets as
 * soon as it has accepted the connection.  The unit is removed afterwards.
 * The ARP tool that runs is the system's own, never a planted one. */
static void Assignment(const char *address) {
    struct Export *set = E("Qm_Set_IPAddress");
    static const char *kMac = "00-20-4A-77-00-05";
    char line[160], reply[256];
    if (!HAVE(set)) return;
    snprintf(line, sizeof line, "unit dio %s mac=%s", address, kMac);
    if (Control(line, reply, sizeof reply) != 0 || strncmp(reply, "ok", 2) != 0) {
        Fail(NULL, "simulator: %s -> %s", line, reply);
        return;
    }
    struct ArpTools tools;
    if (PlantArpTools(&tools) != 0) Fail(NULL, "the stand-in ARP tools could not be planted");
    int zero = 0;
    for (int i = 0; i < 100; ++i) {
        int32_t r = Call(set, 3, P(kMac), P(address), 24u);
        if (r == 0) ++zero;
        else Fail(set, "call %d at %s: returned %ld, expected 0", i + 1, address, (long)r);
    }
    printf("    Qm_Set_IPAddress at %s: %d of 100 calls gave 0\n", address, zero);
    char arguments[64];
    snprintf(arguments, sizeof arguments, "-s %s %s", address, kMac);
    CheckArpTools(&tools, arguments, 100);
    /* The unit goes again, so that the next client (the other
     * architecture's) can add its own at the same address. */
    snprintf(line, sizeof line, "remove %s", address);
    if (Control(line, reply, sizeof reply) != 0 || strncmp(reply, "ok", 2) != 0)
        Fail(NULL, "simulator: %s -> %s", line, reply);
}

static void Versions(void) {
    struct Export *dll = E("Qm_Get_Dll_Version"), *dll_len = E("_Qm_Get_DllVersion@8"), *firm = E("Qm_Get_Firm_Version");
    char text[64];
    for (int i = 0; i < g_repeat; ++i) {
        if (HAVE(dll)) {
            memset(text, 0, sizeof text);
            Expect(dll, Call(dll, 2, P(text), (uint32_t)sizeof text), 0, "the revision text");
            if (!text[0]) Fail(dll, "no revision text");
            Expect(dll, Call(dll, 2, P(text), 0u), -1005, "length 0");
        }
        if (HAVE(dll_len)) {
            int32_t length = (int32_t)sizeof text;
            memset(text, 0, sizeof text);
            Expect(dll_len, Call(dll_len, 2, P(text), P(&length)), 0, "the revision text");
            if (length != (int32_t)strlen(text)) Fail(dll_len, "length %ld written back for a text of %u", (long)length, (unsigned)strlen(text));
            Expect(dll_len, Call(dll_len, 2, P(text), 0u), -1005, "a null length pointer");
        }
        if (HAVE(firm)) {
            Expect(firm, Call(firm, 3, P(kBadHost), P(text), (uint32_t)sizeof text), -1005, "a rejected host text");
            if (i % 10 == 0) {
                memset(text, 0, sizeof text);
                Expect(firm, Call(firm, 3, P(g_dio), P(text), (uint32_t)sizeof text), 0, "the unit's firmware text");
                if (strlen(text) != 20) Fail(firm, "firmware text '%s' is not 20 characters", text);
            }
        }
    }
}

/* The natural way an application calls: typed stdcall pointers. */
typedef int32_t(__stdcall *HostFn)(const char *);
typedef int32_t(__stdcall *HostValueFn)(const char *, int32_t);
static void TypedPointers(void) {
    struct Export *set = E("Qm_IO_Set_Do"), *get_do = E("Qm_IO_Get_Do");
    if (!HAVE(set) || !HAVE(get_do)) return;
    HostValueFn set_do = (HostValueFn)(void (*)(void))set->fn;
    HostFn read_do = (HostFn)(void (*)(void))get_do->fn;
    for (int i = 0; i < g_repeat / 10; ++i) {
        Expect(set, set_do(g_dio, 1), 0, "set through a typed pointer");
        Expect(get_do, read_do(g_dio), 1, "read through a typed pointer");
        Expect(set, set_do(g_dio, 0), 0, "set through a typed pointer");
        Expect(get_do, read_do(g_dio), 0, "read through a typed pointer");
    }
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "-s") == 0) return StandIn(argc, argv);
    setvbuf(stdout, NULL, _IONBF, 0);
    const char *control = getenv("QM_SIM_CONTROL");
    if (argc < 3 || !control || !*control) {
        fprintf(stderr, "usage: QM_SIM_CONTROL=ADDRESS:PORT dll_client DLL DEF [REPEAT [ASSIGN]]\n");
        return 2;
    }
    if (argc > 3) g_repeat = atoi(argv[3]) > 0 ? atoi(argv[3]) : 1;

    int listed = ReadDef(argv[2]);
    if (listed < 0) {
        printf("cannot read %s\n", argv[2]);
        return 2;
    }
    HMODULE dll = LoadLibraryA(argv[1]);
    if (!dll) {
        printf("LoadLibrary(%s) failed: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    int found = 0, not_yet = 0;
    for (int i = 0; i < EXPORT_COUNT; ++i) {
        struct Export *e = &g_exports[i];
        e->fn = GetProcAddress(dll, e->name);
        if (e->fn) ++found;
        if (e->in_def && !e->fn) Fail(NULL, "%s: listed in the .def but GetProcAddress does not find it", e->name);
        if (!e->in_def && e->fn) Fail(NULL, "%s: found, but the .def does not list it", e->name);
        if (!e->in_def && !e->fn) ++not_yet;
    }
    printf("%s: %d of %d exports found by name (%d listed in the .def)\n", argv[1], found, EXPORT_COUNT, listed);

    WSADATA wsa;
    if (WSAStartup(0x0202, &wsa) != 0 || ControlConnect(control) != 0) {
        printf("no simulator control connection at %s\n", control);
        return 1;
    }
    char reply[64];
    if (AddUnit("dio", "di=0x5A", g_dio) != 0) {
        printf("could not add a unit to the simulator\n");
        return 1;
    }
    if (Control("clear-faults", reply, sizeof reply) != 0) return 1;

    /* Qm_Open first: everything else needs the library opened. */
    struct Export *open = E("Qm_Open");
    if (HAVE(open)) Expect(open, Call(open, 0), 0, "Qm_Open");
    Lifecycle();
    DigitalIo();
    Analog();
    PinUnits();
    NetConfig();
    if (argc > 4) Assignment(argv[4]);
    Versions();
    TypedPointers();
    struct Export *close = E("Qm_Close");
    if (HAVE(close)) Expect(close, Call(close, 0), 0, "Qm_Close");

    int passed = 0, failed = g_failed_checks;
    for (int i = 0; i < EXPORT_COUNT; ++i) {
        struct Export *e = &g_exports[i];
        if (!e->fn) {
            if (!e->in_def) {
                printf("FAIL %-32s not exported\n", e->name);
                ++failed;
            }
            continue;
        }
        if (e->failures == 0 && e->calls > 0) {
            printf("PASS %-32s %d calls\n", e->name, e->calls);
            ++passed;
        } else {
            printf("FAIL %-32s %d of %d calls wrong%s\n", e->name, e->failures, e->calls,
                   e->calls == 0 ? " (never called)" : "");
            ++failed;
        }
    }
    closesocket(g_control);
    WSACleanup();
    FreeLibrary(dll);
    printf("%d passed, %d failed\n", passed, failed);
    (void)not_yet;
    return failed == 0 ? 0 : 1;
}
