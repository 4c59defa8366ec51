/* A program built against the installed library: the calls below need no
 * unit and no network. */
#include <qm_5xxx.h>
#include <qm_5xxx_status.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    int32_t port = Qm_Get_PortNo();
    if (port != 10001) {
        fprintf(stderr, "unexpected port setting %d\n", (int)port);
        return 1;
    }
    if (Qm_Set_PortNo(0) != QM_E_ARGUMENT || Qm_Set_PortNo(10002) != QM_OK || Qm_Get_PortNo() != 10002) {
        fprintf(stderr, "port setting pair misbehaves\n");
        return 1;
    }
    /* Before Qm_Open every exchange is refused as not ready. */
    int32_t code = Qm_IO_Get_Di("127.0.0.1");
    if (code != QM_E_NOT_READY) {
        fprintf(stderr, "unexpected status %d before Qm_Open\n", (int)code);
        return 1;
    }
    if (strcmp(qm_status_name(QM_E_RECV_TIMEOUT), qm_status_name(-301)) != 0) return 1;
    printf("consumer ok: %s (%d)\n", qm_status_name(code), (int)code);
    return 0;
}
