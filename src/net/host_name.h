// Host texts to addresses: the numeric forms read as they stand, names
// looked up once per call.
#ifndef QM_NET_HOST_NAME_H
#define QM_NET_HOST_NAME_H

#include <cstdint>

namespace qm {

// The longest host text the checks admit.
constexpr int kHostTextMax = 16;

// An IPv4 address text in the numeric forms a.b.c.d, a.b.c, a.b and a, every
// part decimal (leading zeros included: "010" is ten); the address in
// network byte order.  False for anything else.
bool ParseAddressText(const char *text, uint32_t *address);
// The address of a host text: an address text as such, else a name looked
// up once per call (the same name again gives the same address without a
// second lookup); 0 or -105.  A text of digits and dots alone that is no
// address text is never looked up.
int32_t ResolveHost(const char *host, uint32_t *address);
// Forgets the looked-up name: the start of every call that names a host.
void ForgetResolvedHost();

}  // namespace qm

#endif
