// A platform table in front of the real one that counts the handles the
// library creates and releases, catches a handle released twice, and can
// make single operations fail.  The real one is the platform's own, or the
// strict Windows Sockets table when QM_STRICT_WINSOCK=1 asks for it (see
// strict_winsock.h), or the table given.
#ifndef QM_TESTS_NET_COUNTER_H
#define QM_TESTS_NET_COUNTER_H

#include <vector>

#include "net/platform.h"

namespace qmtest {

struct NetFaults {
    bool startup = false;             // start-up fails
    uint16_t version = 0x0202;        // version reported in use
    bool probe_socket = false;        // the probe socket is not created
    bool interface_list = false;      // the interface list query fails
    bool fake_interfaces = false;     // report `interfaces` instead of the real list
    std::vector<qm::InterfaceRecord> interfaces;
    bool tcp_socket = false;
    bool udp_socket = false;
    bool create_event = false;
    bool event_select = false;
    bool connect = false;             // connect fails at once
    bool wait_fails = false;          // the wait ends without a signal
    bool enum_events = false;
    bool drop_connect_event = false;  // the connect event never shows
    int empty_wakes = 0;              // the next waits end at once, with no event recorded
    bool recv = false;
    bool send = false;
    int send_short = -1;              // send_to reports this many bytes
    int lookups = 0;                  // name lookups made (counted, not a fault)
};

// Installs itself for its lifetime.
class NetCounter {
public:
    NetCounter();
    explicit NetCounter(const qm::NetOps &base);
    ~NetCounter();
    NetCounter(const NetCounter &) = delete;
    NetCounter &operator=(const NetCounter &) = delete;

    NetFaults faults;
    int sockets_open() const;
    int events_open() const;
    int sockets_created() const;
    int events_created() const;
    int double_releases() const;  // releases of a handle not open
    // The table it counts in front of.
    const qm::NetOps &base() const;
};

// An interface record from dotted texts.
qm::InterfaceRecord Interface(uint32_t flags, const char *address, const char *mask);

}  // namespace qmtest

#endif
