// The checks of a host text that every call naming a unit makes first.
#ifndef QM_PROTOCOL_HOST_TEXT_H
#define QM_PROTOCOL_HOST_TEXT_H

namespace qm {

// 0 when the text has 1 to 16 characters of 0-9, A-F and '.', and is an
// address or a name that resolves; -1 otherwise (null included).
int CheckHostText(const char *host);
// The same character test without resolution.
int CheckAddressText(const char *host);

}  // namespace qm

#endif
