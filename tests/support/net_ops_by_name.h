// The test tables that stand in for the platform: each defines, in its own
// unnamed namespace, one function per operation under the names below, and
// fills its table from them member by member with QMTEST_FILL_NET_OPS, so
// that a new operation of the seam is added to every table in one place.
#ifndef QMTEST_SUPPORT_NET_OPS_BY_NAME_H
#define QMTEST_SUPPORT_NET_OPS_BY_NAME_H

#define QMTEST_FILL_NET_OPS(ops)                \
    do {                                        \
        (ops).startup = Startup;                \
        (ops).cleanup = Cleanup;                \
        (ops).open_probe_socket = OpenProbe;    \
        (ops).query_interfaces = QueryInterfaces; \
        (ops).open_tcp_socket = OpenTcp;        \
        (ops).open_udp_socket = OpenUdp;        \
        (ops).create_event = CreateEvent;       \
        (ops).close_event = CloseEvent;         \
        (ops).event_select = EventSelect;       \
        (ops).wait_event = Wait;                \
        (ops).enum_events = EnumEvents;         \
        (ops).connect = Connect;                \
        (ops).send = Send;                      \
        (ops).recv = Recv;                      \
        (ops).shutdown_both = ShutdownBoth;     \
        (ops).close_socket = CloseSocket;       \
        (ops).set_broadcast = SetBroadcast;     \
        (ops).send_to = SendTo;                 \
        (ops).recv_from = RecvFrom;             \
        (ops).bind_any = BindAny;               \
        (ops).inet_addr = InetAddr;             \
        (ops).lookup_host = Lookup;             \
        (ops).sleep_ms = SleepMs;               \
        (ops).now_ms = NowMs;                   \
        (ops).run_program = RunProgram;         \
    } while (false)

#endif
