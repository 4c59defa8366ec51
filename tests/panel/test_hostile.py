"""The panel against clients on the same machine that never finish their
requests, send them a byte at a time, hold event streams open, or send heads
and bodies past every bound: each gets an answer (or the close of a connection
it never used), and the page and the API go on answering at once."""

from __future__ import annotations

import resource
import select
import socket
import threading
import time
from typing import List, Tuple

from conftest import ADDRESS, Panel, wait_for



def limits(p: Panel) -> dict:
    """The panel's bounds, as /api/info tells them."""
    return p.api("GET", "/api/info")["limits"]


def more_descriptors(wanted: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted if hard == resource.RLIM_INFINITY else min(wanted, hard), hard))


def connect(p: Panel, source: str = "127.0.0.1") -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind((source, 0))
    s.settimeout(10)
    s.connect(("127.0.0.1", p.port))
    return s


def answer_of(s: socket.socket, limit: float = 15) -> bytes:
    """What the panel sends until it closes, within `limit` seconds."""
    s.settimeout(limit)
    got = b""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            chunk = s.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            return got
        got += chunk
    raise AssertionError("no close within %.0f s after %r" % (limit, got[:200]))


def stream_request(p: Panel) -> bytes:
    return ("GET /api/events HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" % (
        p.host_header, p.token)).encode()


class Trickle:
    """Connections that send a request's head one header line at a time,
    a line to each every half second, and never end it."""

    def __init__(self, p: Panel, count: int):
        self.sockets = [connect(p) for _ in range(count)]
        for s in self.sockets:
            s.sendall(b"GET /api/units HTTP/1.1\r\n")
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self) -> None:
        n = 0
        while not self.stop.wait(0.5):
            n += 1
            for s in self.sockets:
                try:
                    s.send(b"X-Slow-%d: 1\r\n" % n)
                except OSError:
                    pass

    def close(self) -> None:
        self.stop.set()
        self.thread.join(timeout=10)
        for s in self.sockets:
            s.close()


def open_streams(p: Panel, count: int) -> Tuple[List[socket.socket], int, int]:
    """`count` event streams with the token: (the sockets, how many stream,
    how many were answered 503).  Every one is answered within 10 s."""
    sockets, streaming, refused = [], 0, 0
    for _ in range(count):
        s = connect(p)
        s.sendall(stream_request(p))
        sockets.append(s)
    for s in sockets:
        head = b""
        end = time.monotonic() + 10
        while time.monotonic() < end and not (b"event: snapshot" in head or (b"503" in head and b"}" in head)):
            chunk = s.recv(65536)
            assert chunk, "a stream closed without an answer: %r" % head
            head += chunk
        if head.startswith(b"HTTP/1.1 200"):
            streaming += 1
        elif head.startswith(b"HTTP/1.1 503") and b"too many pages" in head:
            refused += 1
        else:
            raise AssertionError("an event stream neither opened nor was refused: %r" % head[:300])
    return sockets, streaming, refused


def test_slow_idle_and_streaming_clients_never_keep_the_page_and_the_api_waiting(lab_panel: Panel):
    p = lab_panel
    bounds = limits(p)
    assert bounds["connections_per_peer"] > 1200, "too few descriptors for this test: %r" % bounds
    more_descriptors(4096)
    dio = p.by_host(ADDRESS["dio"])["id"]
    ai = p.by_host(ADDRESS["ai"])["id"]
    cookie = {"Cookie": "qm5xxx_panel_%d=%s" % (p.port, p.token)}
    held: List[socket.socket] = []
    trickle = None
    try:
        # 50 event streams with the token: as many as the cap stream, the
        # rest are told so at once.
        streams, streaming, refused = open_streams(p, 50)
        held += streams
        assert (streaming, refused) == (bounds["streams_per_peer"], 50 - bounds["streams_per_peer"])
        # 100 connections that trickle their heads, and 1000 that say nothing.
        trickle = Trickle(p, 100)
        idle_since = time.monotonic()
        idle = [connect(p) for _ in range(1000)]
        held += idle

        # The page, its assets and the API, each answered within a second.
        requests = [
            ("GET", "/?token=" + p.token, None, None, {}, 303),
            ("GET", "/", None, None, cookie, 200),
            ("GET", "/assets/panel.js", "bearer", None, {}, 200),
            ("GET", "/assets/panel.css", "bearer", None, {}, 200),
            ("GET", "/assets/dygraph.min.js", "bearer", None, {}, 200),
            ("GET", "/api/info", "bearer", None, {}, 200),
            ("GET", "/api/units", "bearer", None, {}, 200),
            ("GET", "/api/units/" + dio, "bearer", None, {}, 200),
            ("POST", "/api/units/%s/do" % dio, "bearer", {"value": 1}, {}, 202),
            ("POST", "/api/units/%s/do" % dio, "bearer", {"value": 0}, {}, 202),
            ("GET", "/api/units/%s/samples" % ai, "bearer", None, {}, 200),
            ("GET", "/api/units/%s/samples.csv" % ai, "bearer", None, {}, 200),
            ("GET", "/api/scan", "bearer", None, {}, 200),
            ("GET", "/api/units", None, None, {}, 401),
        ]
        took = []
        for method, path, token, body, headers, status in requests:
            start = time.monotonic()
            reply = p.request(method, path, body, token=token, headers=headers, timeout=5)
            took.append(time.monotonic() - start)
            assert reply.status == status, (method, path, reply)
            assert took[-1] < 1.0, "%s %s took %.2f s" % (method, path, took[-1])
        print("\nunder 1000 idle, 100 trickling connections and %d streams: the slowest answer %.0f ms, "
              "the median %.0f ms" % (streaming, max(took) * 1000, sorted(took)[len(took) // 2] * 1000))

        # The load was there all along: no idle connection has been answered
        # or closed yet (their deadline is later), the streams still stream.
        if time.monotonic() - idle_since < bounds["request_ms"] / 1000 - 1:
            poller = select.poll()
            for s in idle + trickle.sockets:
                poller.register(s, select.POLLIN)
            assert poller.poll(0) == [], "idle or trickling connections were closed before their deadline"
    finally:
        if trickle:
            trickle.close()
        for s in held:
            s.close()
    assert p.request("GET", "/api/units").status == 200


def test_past_a_peers_cap_a_connection_that_has_had_its_answer_or_the_oldest_idle_one_makes_room(lab_panel: Panel):
    p = lab_panel
    cap = limits(p)["connections_per_peer"]
    more_descriptors(cap + 512)
    held: List[socket.socket] = []
    try:
        # A peer (127.0.0.2) holds as many idle connections as it may and
        # opens ten more: its ten oldest are answered 503 and closed, the
        # rest stay, and another peer's request is answered.
        held = [connect(p, "127.0.0.2") for _ in range(cap + 10)]
        for s in held[:10]:
            got = answer_of(s, 10)
            assert got.startswith(b"HTTP/1.1 503") and b"too many connections" in got, got[:200]
        poller = select.poll()
        for s in held[10:]:
            poller.register(s, select.POLLIN)
        assert poller.poll(0) == [], "a newer idle connection was closed"
        assert p.request("GET", "/api/units", timeout=5).status == 200
        for s in held:
            s.close()
        # Another (127.0.0.3) fills its places with requests that have had
        # their answer (401) and keeps them open: its next request takes the
        # place of one of them, not a 503.
        held = [connect(p, "127.0.0.3") for _ in range(cap)]
        for s in held:
            s.sendall(b"GET /api/units HTTP/1.1\r\nHost: %s\r\n\r\n" % p.host_header.encode())
        for s in held:
            assert s.recv(64).startswith(b"HTTP/1.1 401")
        s = connect(p, "127.0.0.3")
        held.append(s)
        s.sendall(b"GET /api/units HTTP/1.1\r\nHost: %s\r\nAuthorization: Bearer %s\r\n\r\n" % (
            p.host_header.encode(), p.token.encode()))
        got = answer_of(s, 10)
        assert got.startswith(b"HTTP/1.1 200"), got[:200]
    finally:
        for s in held:
            s.close()


def test_every_bad_or_slow_request_gets_its_answer(lab_panel: Panel):
    p = lab_panel
    deadline_s = limits(p)["request_ms"] / 1000
    host = "Host: %s\r\nAuthorization: Bearer %s\r\n" % (p.host_header, p.token)
    post = "POST /api/units HTTP/1.1\r\n" + host + "Origin: %s\r\nContent-Type: application/json\r\n" % p.origin
    # At once: what the head tells is enough.
    at_once = [
        (post + "Content-Length: 99999999999999999999999\r\n\r\n{}", 413, "too large"),
        (post + "Content-Length: 18446744073709551617\r\n\r\n{}", 413, "too large"),
        (post + "Content-Length: 16385\r\n\r\n{}", 413, "too large"),
        ("GET /api/units HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 413, "too large"),
        (post + "Content-Length: 12x\r\n\r\n{}", 400, "Content-Length"),
        (post + "Content-Length: -1\r\n\r\n{}", 400, "Content-Length"),
        (post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400, "Content-Length"),
        (post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411, "Content-Length"),
        ("GET /api/units HTTP/1.1\r\n" + host + "X-Long: " + "a" * 20000 + "\r\n\r\n", 431, "too long"),
        ("GET /api/units HTTP/1.1\r\n" + "X-Line: b\r\n" * 2000, 431, "too long"),
        ("NOT HTTP\r\n\r\n", 400, "HTTP"),
    ]
    for raw, status, words in at_once:
        s = connect(p)
        try:
            s.sendall(raw.encode())
            got = answer_of(s, 10)
        finally:
            s.close()
        assert got.startswith(b"HTTP/1.1 %d" % status) and words.encode() in got, (raw[:80], got[:300])
        assert b"application/json" in got and b'"ok":false' in got, got[:300]
    # After the deadline: nothing, a head that trickles on, a body that
    # stops short.
    slow = [b"", b"GET /api/units HTTP/1.1\r\nHost: x\r\n",
            (post + "Content-Length: 100\r\n\r\n{\"kind\"").encode()]
    sockets = []
    start = time.monotonic()
    for raw in slow:
        s = connect(p)
        s.sendall(raw)
        sockets.append(s)
    stop = threading.Event()

    def trickle():
        while not stop.wait(1.0):
            try:
                sockets[1].send(b"X-Slow: 1\r\n")
            except OSError:
                return

    t = threading.Thread(target=trickle, daemon=True)
    t.start()
    try:
        for s in sockets:
            got = answer_of(s, deadline_s + 10)
            assert got.startswith(b"HTTP/1.1 408") and b"did not arrive" in got, got[:300]
        assert time.monotonic() - start >= deadline_s - 1
    finally:
        stop.set()
        t.join(timeout=5)
        for s in sockets:
            s.close()
    assert p.request("GET", "/api/units").status == 200
