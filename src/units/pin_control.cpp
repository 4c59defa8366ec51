// The 5x60 two-input/one-output unit, whose inputs 1 and 2 are the module's
// pins 0 and 1 and whose output is pin 2.  The unit is reached through the
// module's pins alone.
#include "protocol/host_text.h"
#include "protocol/pin_service.h"
#include "qm_5xxx.h"

namespace {

// A value no pin state takes: left in place when the reply did not answer
// the get-states command.
constexpr uint8_t kNoState = 0xFF;

// Reads the three pin states; -1009 when the reply's echo was not the
// get-states code and so carried no states.
int32_t ReadPins(const char *host, uint8_t *s0, uint8_t *s1, uint8_t *s2) {
    *s0 = *s1 = *s2 = kNoState;
    int32_t code = qm::PinGetStates(host, s0, s1, s2);
    if (code != QM_OK) return code;
    if (*s0 == kNoState) return QM_E_REFUSED;
    return QM_OK;
}

}  // namespace

extern "C" {

QM_API int32_t QM_CALL Qm_5x60_Get_Di(const char *host, int32_t selector) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (selector < 0 || selector > 2) return QM_E_ARGUMENT;
    uint8_t s0, s1, s2;
    int32_t code = ReadPins(host, &s0, &s1, &s2);
    if (code != QM_OK) return code;
    switch (selector) {
    case 1:
        return s0;
    case 2:
        return s1;
    default:
        return s1 * 2 + s0;
    }
}

QM_API int32_t QM_CALL Qm_5x60_Get_Do(const char *host) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    uint8_t s0, s1, s2;
    int32_t code = ReadPins(host, &s0, &s1, &s2);
    if (code != QM_OK) return code;
    return s2;
}

QM_API int32_t QM_CALL Qm_5x60_Set_Do(const char *host, int32_t state) {
    if (qm::CheckHostText(host) != 0) return QM_E_ARGUMENT;
    if (state != 0 && state != 1) return QM_E_ARGUMENT;
    // The mask covers the input pins too, with state 0 for both.
    return qm::PinSetStates(host, 0, 0, uint8_t(state));
}

}  // extern "C"
