/*
 * msvc_client: an application of QM_5xxx.dll built the way Visual Studio
 * builds one: the Microsoft ABI (clang --target=i686-pc-windows-msvc or
 * x86_64-pc-windows-msvc), qm_5xxx.h, and the import library QM_5xxx.lib,
 * linked by lld-link (on x86 with /safeseh, as Visual Studio links 32-bit
 * programs).  It needs no C runtime: its entry point is its own and it
 * calls only kernel32 besides the library, so it can be built from the
 * Windows zip alone.
 *
 *   msvc_client.exe DIO AI AO 5X60 LINK
 *
 * The arguments are the addresses of simulated units the caller has added:
 * a digital I/O unit with input 0x5A, an analog input unit with one sample
 * and channel 1 at 1000, an analog output unit, a 5x60 unit with input 1
 * on, and a clocked link unit with input 0x55 and type code 7.  Every one
 * of the 32 functions is called by its name in the header at least once.
 * Prints one line per failed check and "N passed, M failed"; the exit code
 * is the number of failed checks.
 */
#include <stdint.h>

#include "qm_5xxx.h"
#include "qm_5xxx_status.h"

/* kernel32, declared here: no Windows SDK headers are needed. */
#define KERNEL32 __declspec(dllimport)
KERNEL32 void *__stdcall GetStdHandle(unsigned long which);
KERNEL32 int __stdcall WriteFile(void *file, const void *data, unsigned long size, unsigned long *written,
                                 void *overlapped);
KERNEL32 char *__stdcall GetCommandLineA(void);
KERNEL32 void __stdcall ExitProcess(unsigned int code);
#define STD_OUTPUT_HANDLE ((unsigned long)-11)

static int g_passed, g_failed;

static int Length(const char *s) {
    int n = 0;
    while (s[n]) ++n;
    return n;
}

static void Print(const char *s) {
    unsigned long written;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, (unsigned long)Length(s), &written, 0);
}

static void PrintNumber(long value) {
    char text[24];
    int at = (int)sizeof text - 1;
    unsigned long magnitude = value < 0 ? 0ul - (unsigned long)value : (unsigned long)value;
    text[at] = 0;
    do {
        text[--at] = (char)('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) text[--at] = '-';
    Print(text + at);
}

static int Same(const char *a, const char *b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

static void Check(const char *what, long got, long want) {
    if (got == want) {
        ++g_passed;
        return;
    }
    ++g_failed;
    Print("FAIL ");
    Print(what);
    Print(": ");
    PrintNumber(got);
    Print(" (");
    Print(qm_status_meaning((int32_t)got));
    Print("), expected ");
    PrintNumber(want);
    Print("\r\n");
}

/* The command line's arguments after the program's name, in place. */
static int Arguments(char *line, char **argv, int most) {
    int argc = 0;
    while (*line) {
        while (*line == ' ' || *line == '\t') ++line;
        if (!*line) break;
        char quote = *line == '"' ? *line++ : 0;
        char *start = line;
        while (*line && (quote ? *line != quote : *line != ' ' && *line != '\t')) ++line;
        if (*line) *line++ = 0;
        if (argc < most) argv[argc] = start;
        ++argc;
    }
    return argc;
}

static void Run(const char *dio, const char *ai, const char *ao, const char *x60, const char *link) {
    char text[64];
    int32_t length = (int32_t)sizeof text;
    uint16_t word = 0, words[8];
    int16_t values[4] = {100, -1, 2047, -2048};
    int32_t input = -1, type_code = -1;
    uint8_t replies[100];
    int16_t count = 0;

    /* Before Qm_Open: the functions that need no unit. */
    Check("Qm_Get_PortNo after load", Qm_Get_PortNo(), 10001);
    Check("Qm_Set_PortNo(4242)", Qm_Set_PortNo(4242), 0);
    Check("Qm_Get_PortNo", Qm_Get_PortNo(), 4242);
    Check("Qm_Get_Dll_Version", Qm_Get_Dll_Version(text, (int32_t)sizeof text), 0);
    Check("the revision text", Same(text, "QM-5xxx.dll Rev.2001"), 1);
    Check("Qm_Get_DllVersion", Qm_Get_DllVersion(text, &length), 0);
    Check("the revision text's length", length, 20);

    Check("Qm_Open", Qm_Open(), 0);
    Check("Qm_IO_Get_Di", Qm_IO_Get_Di(dio), 0x5A);
    Check("Qm_IO_Set_Do", Qm_IO_Set_Do(dio, 1), 0);
    Check("Qm_IO_Get_Do", Qm_IO_Get_Do(dio), 1);
    Check("Qm_Get_Firm_Version", Qm_Get_Firm_Version(dio, text, (int32_t)sizeof text), 0);
    Check("the firmware text's length", Length(text), 20);

    Check("Qm_5308_AD_Set_OffsetBinary", Qm_5308_AD_Set_OffsetBinary(ai, 0), 0);
    Check("Qm_5308_AD_Set_Range", Qm_5308_AD_Set_Range(ai, 2), 0);
    Check("Qm_5308_AD_Set_ScanSpeed", Qm_5308_AD_Set_ScanSpeed(ai, 10), 0);
    Check("Qm_5308_AD_Set_ChannelInterval", Qm_5308_AD_Set_ChannelInterval(ai, 1), 0);
    Check("Qm_5308_AD_Set_NumOfSampling", Qm_5308_AD_Set_NumOfSampling(ai, 1), 0);
    Check("Qm_5308_AD_Set_Cyclic", Qm_5308_AD_Set_Cyclic(ai, 0, 0), 0);
    Check("Qm_5308_AD_Get", Qm_5308_AD_Get(ai, 1, &word), 0);
    Check("channel 1", word, 1000);
    Check("Qm_5308_AD_Get_MultiChannel", Qm_5308_AD_Get_MultiChannel(ai, 2, words), 0);
    Check("channel 1 of 2", words[0], 1000);

    /* An int16_t argument: -1 goes out as code 0x0FFF and reads back as 4095. */
    Check("Qm_5204_DA_Set", Qm_5204_DA_Set(ao, 1, -1), 0);
    Check("Qm_5204_DA_Get", Qm_5204_DA_Get(ao, 1, &word), 0);
    Check("output 1", word, 4095);
    Check("Qm_5204_DA_Set_MultiChannel", Qm_5204_DA_Set_MultiChannel(ao, 4, values), 0);
    Check("Qm_5204_DA_Get_MultiChannel", Qm_5204_DA_Get_MultiChannel(ao, 4, words), 0);
    Check("output 2", words[1], 4095);
    Check("output 4", words[3], 2048);
    Check("Qm_5204_DA_Set_OffsetBinary", Qm_5204_DA_Set_OffsetBinary(ao, 0), 0);

    Check("Qm_5x60_Get_Di", Qm_5x60_Get_Di(x60, 0), 1);
    Check("Qm_5x60_Set_Do", Qm_5x60_Set_Do(x60, 1), 0);
    Check("Qm_5x60_Get_Do", Qm_5x60_Get_Do(x60), 1);

    Check("Qm_Output", Qm_Output(link, 0x2A), 0);
    Check("Qm_Input", Qm_Input(link, &input, &type_code), 0);
    Check("the link input", input, 0x55);
    Check("the link type code", type_code, 7);
    Check("Qm_InOut", Qm_InOut(link, 0x15, &input, &type_code), 0);
    Check("Gpio_InOuts", Gpio_InOuts(link, 0x2A, replies, &count), 0);
    Check("the raw reply count", count, 85);

    /* Network configuration: argument checks only (a call that passed them
     * would broadcast or change the ARP table). */
    Check("Qm_Get_IPAddress, a short MAC text", Qm_Get_IPAddress("00-11-22-33-44", text, (int32_t)sizeof text),
          QM_E_ARGUMENT);
    Check("Qm_Set_IPAddress, mixed separators", Qm_Set_IPAddress("00:11:22-33:44:55", "127.0.0.9", 24),
          QM_E_ARGUMENT);

    Check("Qm_Close", Qm_Close(), 0);
    Check("Qm_IO_Get_Di after Qm_Close", Qm_IO_Get_Di(dio), QM_E_NOT_READY);
}

void __cdecl mainCRTStartup(void) {
    char *argv[8];
    int argc = Arguments(GetCommandLineA(), argv, 8);
    if (argc != 6) {
        Print("usage: msvc_client DIO AI AO 5X60 LINK\r\n");
        ExitProcess(100);
    }
    Run(argv[1], argv[2], argv[3], argv[4], argv[5]);
    PrintNumber(g_passed);
    Print(" passed, ");
    PrintNumber(g_failed);
    Print(" failed\r\n");
    ExitProcess((unsigned int)g_failed);
}
