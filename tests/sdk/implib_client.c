/*
 * implib_client: an application linked against the import library
 * QM_5xxx.lib, compiled against qm_5xxx.h (dllimport, stdcall).  Linking it
 * at all proves that the import library resolves the header's names,
 * decorated ones included; running it proves that they reach the DLL's
 * exports.  Only the library functions that need no unit are called.
 * Prints "N passed, M failed".
 */
#include <stdio.h>

#include "qm_5xxx.h"

static int g_passed, g_failed;

static void Check(const char *what, long got, long want) {
    if (got == want) {
        ++g_passed;
    } else {
        ++g_failed;
        printf("FAIL %s: %ld, expected %ld\n", what, got, want);
    }
}

int main(void) {
    Check("Qm_Get_PortNo after load", Qm_Get_PortNo(), 10001);
    Check("Qm_Set_PortNo(4242)", Qm_Set_PortNo(4242), 0);
    Check("Qm_Get_PortNo", Qm_Get_PortNo(), 4242);
    Check("Qm_Set_PortNo(0)", Qm_Set_PortNo(0), -1005);
    Check("Qm_IO_Get_Di before Qm_Open, rejected host", Qm_IO_Get_Di("lower-case"), -1005);
    Check("Qm_IO_Get_Do before Qm_Open", Qm_IO_Get_Do("127.0.0.1"), -100);
    Check("Qm_Close without Qm_Open", Qm_Close(), 0);
    printf("%d passed, %d failed\n", g_passed, g_failed);
    return g_failed == 0 ? 0 : 1;
}
