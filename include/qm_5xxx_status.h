/*
 * qm_5xxx_status.h - names and meanings of the status codes of qm_5xxx.h.
 *
 * Header-only: it adds no export to the library.  qm_status_name() gives a
 * short word for a code ("recv-timeout"), qm_status_meaning() a sentence.
 * Both return a static string; an unknown code gives "unknown" and
 * "unknown status code".
 */
#ifndef QM_5XXX_STATUS_H
#define QM_5XXX_STATUS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The functions below are static: one copy in each file that uses them.
   C89 has no inline keyword; compilers that know one as an extension are
   told, so that an unused function draws no warning. */
#if defined(__cplusplus) || (defined(__STDC_VERSION__) && __STDC_VERSION__ >= 199901L)
#  define QM_STATUS_INLINE static inline
#elif defined(__GNUC__) || defined(__clang__)
#  define QM_STATUS_INLINE static __inline__
#elif defined(_MSC_VER)
#  define QM_STATUS_INLINE static __inline
#else
#  define QM_STATUS_INLINE static
#endif

struct qm_status_info {
    int32_t code;
    const char *name;
    const char *meaning;
};

static const struct qm_status_info qm_status_table[] = {
    {0, "ok", "success"},
    {-10, "socket-startup", "socket layer start-up failed"},
    {-11, "socket-version", "socket layer version 2.2 not available"},
    {-12, "probe-socket", "interface probe socket not created"},
    {-13, "interface-list", "interface list query failed"},
    {-14, "no-interface", "no usable (non-loopback, non-point-to-point) interface"},
    {-100, "not-ready", "not ready: library not opened, a connection already open, "
                        "no broadcast address or no subnet reference"},
    {-101, "connect-timeout", "connect not completed within the wait time"},
    {-102, "tcp-socket", "TCP socket not created"},
    {-103, "event-create", "event object not created"},
    {-104, "event-select", "event selection failed"},
    {-105, "host-lookup", "host name lookup failed"},
    {-106, "connect-failed", "connect failed at once"},
    {-107, "connect-events", "reading network events failed while connecting"},
    {-108, "no-connect-event", "wait ended without a connect notification"},
    {-200, "send-not-open", "no open TCP connection to send on"},
    {-201, "send-failed", "send failed (the unit may have refused the connection)"},
    {-300, "recv-not-open", "no open TCP connection to receive on"},
    {-301, "recv-timeout", "no data within the wait time"},
    {-302, "recv-events", "reading network events failed"},
    {-303, "recv-failed", "receive failed"},
    {-304, "recv-closed", "peer closed without data, or more bytes than expected"},
    {-400, "close-not-open", "no open TCP connection to close"},
    {-500, "udp-not-ready", "not ready for UDP"},
    {-501, "udp-socket", "UDP socket not created"},
    {-504, "udp-timeout", "no datagram within the wait time"},
    {-507, "udp-send-failed", "datagram send failed"},
    {-508, "udp-send-partial", "datagram only partly sent"},
    {-509, "udp-recv-failed", "datagram receive failed or empty"},
    {-510, "udp-length", "datagram of other than the expected length"},
    {-511, "udp-not-open", "no open UDP socket to receive on"},
    {-512, "udp-no-data", "notification without data"},
    {-513, "udp-close-not-open", "no open UDP socket to close"},
    {-1005, "argument", "argument rejected (host text, range, null pointer, MAC text, length)"},
    {-1007, "subnet", "new address fails the octet test against the subnet reference, or no unit can take it"},
    {-1008, "not-found", "no matching discovery reply before the wait ran out"},
    {-1009, "refused", "the unit refused the command or did not answer it as asked"},
};

QM_STATUS_INLINE const struct qm_status_info *qm_status_lookup(int32_t code)
{
    unsigned i;
    for (i = 0; i < sizeof qm_status_table / sizeof qm_status_table[0]; ++i)
        if (qm_status_table[i].code == code)
            return &qm_status_table[i];
    return 0;
}

QM_STATUS_INLINE const char *qm_status_name(int32_t code)
{
    const struct qm_status_info *info = qm_status_lookup(code);
    return info ? info->name : "unknown";
}

QM_STATUS_INLINE const char *qm_status_meaning(int32_t code)
{
    const struct qm_status_info *info = qm_status_lookup(code);
    return info ? info->meaning : "unknown status code";
}

#ifdef __cplusplus
}
#endif

#endif /* QM_5XXX_STATUS_H */
