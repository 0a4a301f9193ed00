#!/usr/bin/env python3
"""Hostile and careless clients against a running velka, over raw sockets.

Usage: hostile_clients.py PID APP_PORT API_PORT CA CERT KEY

PID is the server's process, listening on APP_PORT and API_PORT of 127.0.0.1;
CA, CERT and KEY are the server CA and the client certificate and key for the
order port. Each case must end in a clear status
or a timely close while the server keeps serving others, and the server's
descriptors and memory must come back to where they were. Prints a table of
what each case got; exits 1 when any case went wrong.
"""

import os
import resource
import select
import socket
import ssl
import struct
import sys
import threading
import time

# The server's two ports, given on the command line.
APP_PORT = API_PORT = 0
PORTS = ()
HOST = "127.0.0.1"

# The server's bounds: a request must arrive within 30 s, a write be taken
# within 30 s. Cases that wait for them give up this much later.
SERVER_TIMEOUT = 30
TIMEOUT_BOUND = SERVER_TIMEOUT + 15
# How long an ordinary answer or close may take.
ANSWER_BOUND = 10

MIB = 1 << 20
HEADER_LIMIT = MIB
BODY_LIMIT = 10 * MIB
IDLE_CONNECTIONS = 5000
# What the server's memory may differ by after two like bursts: which pages
# stay pinned varies. A leak of 2 kB a connection would show.
RSS_SLACK_KB = 16 * 1024


PING = b"GET /_/ping HTTP/1.1\r\nHost: x\r\n\r\n"
PING_AND_CLOSE = b"GET /_/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
# What the order port tells a client that speaks plain HTTP to it.
PLAIN_HTTP_ANSWER = (b"HTTP/1.0 400 Bad Request\r\n\r\n"
                     b"Client sent an HTTP request to an HTTPS server.\n")


class Closed(Exception):
    """The server closed the connection before a whole answer came."""


class Reader:
    """Reads answers off one connection, pipelined ones in turn."""

    def __init__(self, sock):
        self.sock = sock
        self.buffered = b""

    def _more(self):
        try:
            data = self.sock.recv(65536)
        except (ConnectionResetError, BrokenPipeError):
            data = b""
        if not data:
            raise Closed()
        self.buffered += data

    def _take(self, count):
        while len(self.buffered) < count:
            self._more()
        taken, self.buffered = self.buffered[:count], self.buffered[count:]
        return taken

    def _line(self):
        while b"\r\n" not in self.buffered:
            self._more()
        line, self.buffered = self.buffered.split(b"\r\n", 1)
        return line

    def answer(self, head_only=False):
        """(status, headers with lower-case names, body) of the next answer."""
        while b"\r\n\r\n" not in self.buffered:
            self._more()
        head, self.buffered = self.buffered.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers[name.strip().lower()] = value.strip()
        if head_only or status in (204, 304) or status < 200:
            return status, headers, b""
        if "content-length" in headers:
            return status, headers, self._take(int(headers["content-length"]))
        if headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self._line().split(b";")[0], 16)
                if size == 0:
                    self._line()
                    return status, headers, body
                body += self._take(size)
                self._line()
        body = self.buffered
        self.buffered = b""
        try:
            while True:
                self._more()
        except Closed:
            body += self.buffered
            self.buffered = b""
        return status, headers, body

    def closed(self):
        """Whether the server closes the connection next, without more bytes."""
        if self.buffered:
            return False
        try:
            self._more()
        except Closed:
            return True
        except OSError:
            return False
        return False


class Client:
    """Connections to the two ports: plain on the app port, mutual TLS with
    the client certificate on the order port."""

    def __init__(self, ca, cert, key):
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.tls.load_verify_locations(ca)
        self.tls.load_cert_chain(cert, key)
        self.bare_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        self.bare_tls.load_verify_locations(ca)

    def connect(self, port, timeout=ANSWER_BOUND, receive_buffer=None, context=None):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if receive_buffer:
            # Before connecting, so that the window stays this small.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        sock.settimeout(timeout)
        sock.connect((HOST, port))
        if port == API_PORT:
            sock = (context or self.tls).wrap_socket(sock, server_hostname="localhost")
        return sock

    def ping(self, port):
        """The status of GET /_/ping on a connection of its own, or what went wrong."""
        try:
            with self.connect(port) as sock:
                sock.sendall(PING_AND_CLOSE)
                status, _, body = Reader(sock).answer()
                return status if b'"pong":true' in body else f"{status} without pong"
        except Closed:
            return "closed"
        except OSError as e:
            return f"error: {e}"


class Server:
    """What the running server holds, read from /proc."""

    def __init__(self, pid):
        self.pid = pid

    def descriptors(self):
        """What each of the server's descriptors refers to."""
        held = {}
        for name in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                held[name] = os.readlink(f"/proc/{self.pid}/fd/{name}")
            except FileNotFoundError:
                pass  # closed meanwhile
        return held

    def rss_kb(self):
        with open(f"/proc/{self.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def open_files_limit(self):
        with open(f"/proc/{self.pid}/limits") as limits:
            for line in limits:
                if line.startswith("Max open files"):
                    soft = line.split()[3]
                    return 1 << 30 if soft == "unlimited" else int(soft)
        raise RuntimeError("no open files limit")

    def _sockets(self, wanted):
        """The server's TCP sockets whose /proc/net/tcp row (local and remote
        port, state) is wanted."""
        inodes = set()
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            if not os.path.exists(table):
                continue  # no IPv6 here
            with open(table) as rows:
                next(rows)
                for row in rows:
                    fields = row.split()
                    local = int(fields[1].rsplit(":", 1)[1], 16)
                    remote = int(fields[2].rsplit(":", 1)[1], 16)
                    if wanted(local, remote, fields[3]):
                        inodes.add(f"socket:[{fields[9]}]")
        return [target for target in self.descriptors().values() if target in inodes]

    def holds(self, client_port, server_port):
        """Whether the server still has its end of the client's connection
        from client_port."""
        return bool(self._sockets(
            lambda local, remote, _: local == server_port and remote == client_port))

    def connections(self):
        """How many connections the server holds (sockets not listening)."""
        listening = "0A"
        return len(self._sockets(lambda local, _, state: local in PORTS and state != listening))


class Table:
    """The rows printed at the end; a row that went wrong fails the run."""

    def __init__(self):
        self.rows = []
        self.lock = threading.Lock()

    def add(self, case, port, got, good):
        with self.lock:
            self.rows.append((case, str(port), got, good))

    def print(self):
        width = max(len(row[0]) for row in self.rows)
        print(f"{'case':<{width}}  port   got")
        for case, port, got, good in self.rows:
            print(f"{case:<{width}}  {port:<5}  {got}{'' if good else '   <-- FAULT'}")

    def failed(self):
        return [row for row in self.rows if not row[3]]


def chunked(*chunks):
    return b"".join(b"%x\r\n%s\r\n" % (len(c), c) for c in chunks) + b"0\r\n\r\n"


def post(headers, body=b""):
    return b"POST /_/ping HTTP/1.1\r\nHost: x\r\n" + headers + b"\r\n" + body


# Requests the server must refuse: the status it answers, then it closes.
REFUSED = [
    ("header block over 1 MiB",
     b"GET /_/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * HEADER_LIMIT + b"\r\n\r\n", 431),
    ("target over 1 MiB",
     b"GET /_/ping?" + b"a" * HEADER_LIMIT + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
    ("declared body over 10 MiB", post(b"Content-Length: %d\r\n" % (BODY_LIMIT + 1)), 413),
    ("chunked body over 10 MiB",
     post(b"Transfer-Encoding: chunked\r\n", chunked(*[b"b" * MIB] * 11)), 413),
    ("Content-Length not a number", post(b"Content-Length: 12a\r\n", b"x" * 12), 400),
    ("Content-Length negative", post(b"Content-Length: -1\r\n"), 400),
    ("Content-Length twice, different", post(b"Content-Length: 1\r\nContent-Length: 2\r\n", b"xy"),
     400),
    ("Transfer-Encoding and Content-Length",
     post(b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", chunked(b"x")), 400),
    ("Transfer-Encoding not chunked", post(b"Transfer-Encoding: gzip\r\n", b"x"), 501),
    ("Transfer-Encoding gzip, chunked",
     post(b"Transfer-Encoding: gzip, chunked\r\n", chunked(b"x")), 501),
    ("Transfer-Encoding chunked twice",
     post(b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", chunked(b"x")), 400),
    ("chunk size not hex", post(b"Transfer-Encoding: chunked\r\n", b"zz\r\nx\r\n0\r\n\r\n"), 400),
    ("chunk size over 64 bits",
     post(b"Transfer-Encoding: chunked\r\n", b"1" + b"0" * 16 + b"\r\nx\r\n0\r\n\r\n"), 400),
    ("chunk size negative", post(b"Transfer-Encoding: chunked\r\n", b"-1\r\nx\r\n0\r\n\r\n"), 400),
    ("chunk longer than its size",
     post(b"Transfer-Encoding: chunked\r\n", b"2\r\nabcdef\r\n0\r\n\r\n"), 400),
    ("NUL in the request line", b"GET /_/p\x00ing HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    ("NUL in a header value", b"GET /_/ping HTTP/1.1\r\nHost: x\r\nX-A: a\x00b\r\n\r\n", 400),
    ("header line without a colon", b"GET /_/ping HTTP/1.1\r\nHost x\r\n\r\n", 400),
    ("unknown HTTP version", b"GET /_/ping HTTP/9.9\r\nHost: x\r\n\r\n", 400),
    ("request line of garbage", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400),
]


def refused_case(client, table, name, request, expected, port):
    try:
        with client.connect(port) as sock:
            try:
                sock.sendall(request)
            except (ConnectionResetError, BrokenPipeError):
                pass  # refused before it was all sent; the answer is still there
            reader = Reader(sock)
            status, headers, _ = reader.answer()
            closed = reader.closed()
            got = f"{status}, {'closed' if closed else 'kept open'}"
            good = status == expected and closed and headers.get("connection") == "close"
    except Closed:
        got, good = "closed without an answer", False
    except socket.timeout:
        got, good = f"nothing within {ANSWER_BOUND}s", False
    table.add(name, port, got, good)


def exchange_case(client, table, name, port, requests, expect):
    """Sends the requests at once and reads the answers: expect gets the
    answers ([(status, headers, body)]) and whether the server closed, and
    returns whether that is right."""
    answers = []
    try:
        with client.connect(port) as sock:
            sock.sendall(b"".join(r for r, _ in requests))
            reader = Reader(sock)
            for _, head_only in requests:
                answers.append(reader.answer(head_only))
            if answers[-1][1].get("connection", "").lower() == "close":
                closed = reader.closed()
            else:
                # Kept open: one more request must be served on it.
                sock.sendall(PING)
                answers.append(reader.answer())
                closed = False
        got = ", ".join(str(a[0]) for a in answers) + (", closed" if closed else ", kept open")
        good = expect(answers, closed)
    except Closed:
        got = ", ".join(str(a[0]) for a in answers) + ", closed early"
        good = False
    except socket.timeout:
        got, good = f"{len(answers)} answers, then nothing within {ANSWER_BOUND}s", False
    table.add(name, port, got, good)


def pong(answer):
    return answer[0] == 200 and b'"pong":true' in answer[2]


def ordinary_cases(client, table, port):
    ping10 = b"GET /_/ping HTTP/1.0\r\n\r\n"
    exchange_case(
        client, table, "HTTP/1.0 without keep-alive", port, [(ping10, False)],
        lambda answers, closed: pong(answers[0]) and closed)
    ping10_keep = b"GET /_/ping HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
    exchange_case(
        client, table, "HTTP/1.0 with keep-alive", port, [(ping10_keep, False)],
        lambda answers, closed: (len(answers) == 2 and all(pong(a) for a in answers)
                                 and answers[0][1].get("connection", "").lower() == "keep-alive"))
    long_query = b"GET /_/ping?q=" + b"a" * (64 * 1024) + b" HTTP/1.1\r\nHost: x\r\n\r\n"
    exchange_case(
        client, table, "target of 64 KiB", port, [(long_query, False)],
        lambda answers, closed: all(pong(a) for a in answers))
    # Three different answers, so that their order shows.
    pipelined = [
        (PING, False),
        (b"GET /nowhere/at/all HTTP/1.1\r\nHost: x\r\n\r\n", False) if port == API_PORT else
        (b"GET /_/config.json HTTP/1.1\r\nHost: x\r\n\r\n", False),
        (b"HEAD /_/ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", True),
    ]

    def in_order(answers, closed):
        second = (answers[1][0] == 404 if port == API_PORT else
                  answers[1][0] == 200 and b"apiUrl" in answers[1][2])
        return (len(answers) == 3 and pong(answers[0]) and second and answers[2][0] == 200
                and answers[2][2] == b"" and closed)

    exchange_case(client, table, "three requests pipelined", port, pipelined, in_order)


def reset_case(client, table, port):
    """A client that resets its connection halfway through a body."""
    try:
        sock = client.connect(port)
        sock.sendall(post(b"Content-Length: 100000\r\n", b"x" * 5000))
        # Linger on, with no time: close sends a reset.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        sock.close()
        served = client.ping(port)
        table.add("reset halfway through a body", port, f"others served: {served}", served == 200)
    except OSError as e:
        table.add("reset halfway through a body", port, f"error: {e}", False)


def wrong_handshake_cases(client, table):
    """The order port with a client that speaks plain HTTP or has no certificate."""
    try:
        sock = socket.create_connection((HOST, API_PORT), timeout=ANSWER_BOUND)
        sock.sendall(PING)
        data = b""
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        sock.close()
        status = data.split(b" ")[1].decode() if data.startswith(b"HTTP/") else None
        got = f"{status}, closed" if status else f"closed, {len(data)} bytes"
        good = data == PLAIN_HTTP_ANSWER
    except socket.timeout:
        got, good = f"nothing within {ANSWER_BOUND}s", False
    table.add("plain HTTP to the TLS port", API_PORT, got, good)

    try:
        with client.connect(API_PORT, context=client.bare_tls) as sock:
            sock.sendall(PING)
            status, _, _ = Reader(sock).answer()
            got, good = f"{status}: served without a certificate", False
    except (ssl.SSLError, Closed, ConnectionResetError) as e:
        got, good = f"refused ({type(e).__name__})", True
    except socket.timeout:
        got, good = f"nothing within {ANSWER_BOUND}s", False
    table.add("no client certificate", API_PORT, got, good)


def slow_head_case(client, table, port):
    """Sends its head one byte a second, never finishing it: the server must
    close it once the request timeout has passed."""
    started = time.monotonic()
    head = b"GET /_/ping HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * TIMEOUT_BOUND * 2
    got, good = f"still open after {TIMEOUT_BOUND}s", False
    try:
        sock = client.connect(port)
        for byte in head:
            if time.monotonic() - started > TIMEOUT_BOUND:
                break
            try:
                sock.send(bytes([byte]))
            except (BrokenPipeError, ConnectionResetError):
                got, good = f"closed after {time.monotonic() - started:.0f}s", True
                break
            readable, _, _ = select.select([sock], [], [], 1.0)
            if readable:
                try:
                    data = sock.recv(65536)
                except ConnectionResetError:
                    data = b""
                elapsed = time.monotonic() - started
                if data:
                    got = f"{data.split(b' ')[1].decode()} after {elapsed:.0f}s"
                    good = data.startswith(b"HTTP/1.1 408")
                else:
                    got, good = f"closed after {elapsed:.0f}s", True
                break
        sock.close()
    except OSError as e:
        got, good = f"error: {e}", False
    table.add("head at one byte a second", port, got, good)


def never_reads_case(client, server, table, port):
    """Asks for answers again and again and never reads them: the server must
    give up on the connection once a write has waited its timeout."""
    # On the app port a large download, on the order port many small answers.
    request = (b"GET /dist/output.js HTTP/1.1\r\nHost: x\r\n\r\n" if port == APP_PORT else PING)
    started = time.monotonic()
    try:
        sock = client.connect(port, timeout=2, receive_buffer=4096)
    except OSError as e:
        table.add("never reads its answers", port, f"error: {e}", False)
        return
    client_port = sock.getsockname()[1]
    stopped = []

    def keep_asking():
        try:
            for _ in range(100000):
                sock.sendall(request)
        except OSError as e:
            # Blocked once the server stopped reading, or the connection ended.
            stopped.append((time.monotonic() - started, e))

    sender = threading.Thread(target=keep_asking, daemon=True)
    sender.start()

    def held():
        return server.holds(client_port, port)

    if not wait_for(held, ANSWER_BOUND):
        got, good = "never held by the server", False
    elif wait_for(lambda: not held(), TIMEOUT_BOUND - (time.monotonic() - started)):
        got, good = f"dropped after {time.monotonic() - started:.0f}s", True
    else:
        got, good = f"still held after {TIMEOUT_BOUND}s", False
    sender.join(ANSWER_BOUND)
    sock.close()
    if stopped and not isinstance(stopped[0][1], TimeoutError):
        got += f" (sending ended after {stopped[0][0]:.0f}s: {stopped[0][1]})"
    table.add("never reads its answers", port, got, good)


def open_idle(count):
    """count connections to each port that send nothing."""
    return [socket.create_connection((HOST, port), timeout=ANSWER_BOUND)
            for port in PORTS for _ in range(count)]


def idle_case(client, table, count):
    """Many connections that never send a byte, while others are served: the
    server must serve the others and close the idle ones at its timeout."""
    started = time.monotonic()
    try:
        idle = open_idle(count)
    except OSError as e:
        table.add(f"{count} idle per port", "both", f"could not open them: {e}", False)
        return
    for port in PORTS:
        served = client.ping(port)
        table.add(f"served beside {count} idle per port", port, f"{served}", served == 200)

    # Each idle connection must see the server's close.
    open_ones = {sock.fileno(): sock for sock in idle}
    poller = select.poll()
    for fd in open_ones:
        poller.register(fd, select.POLLIN)
    while open_ones and time.monotonic() - started < TIMEOUT_BOUND:
        for fd, _ in poller.poll(1000):
            try:
                data = open_ones[fd].recv(4096)
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                open_ones.pop(fd)
    elapsed = time.monotonic() - started
    for sock in idle:
        sock.close()
    got = (f"all {len(idle)} closed by the server after {elapsed:.0f}s" if not open_ones else
           f"{len(open_ones)} of {len(idle)} still open after {TIMEOUT_BOUND}s")
    table.add(f"{count} idle per port", "both", got, not open_ones)


def descriptors_back(server, start, bound=ANSWER_BOUND):
    """Waits up to bound seconds for the server to hold no connection and no
    more descriptors than at the start: what it got, and whether it did."""
    began = time.monotonic()
    back = wait_for(lambda: server.connections() == 0 and len(server.descriptors()) <= len(start),
                    bound)
    now = server.descriptors()
    got = f"{len(start)} descriptors at the start, {len(now)} now after {time.monotonic() - began:.1f}s"
    if not back:
        got += f" (new: {sorted(set(now.values()) - set(start.values()))})"
    return got, back


def settled_rss(server):
    """The server's RSS once it has stopped falling: it gives memory back
    just after the last connections of a burst have gone."""
    last = server.rss_kb()
    for _ in range(2 * ANSWER_BOUND):
        time.sleep(0.5)
        now = server.rss_kb()
        if now > last - 1024:
            return min(now, last)
        last = now
    return last


def wait_for(condition, bound):
    deadline = time.monotonic() + bound
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.2)
    return condition()


def main():
    global APP_PORT, API_PORT, PORTS
    pid, APP_PORT, API_PORT = (int(arg) for arg in sys.argv[1:4])
    PORTS = (APP_PORT, API_PORT)
    ca, cert, key = sys.argv[4:7]
    # A sanitizer's allocator keeps freed memory in quarantine: memory is
    # checked only on an ordinary build.
    check_memory = "--no-memory-check" not in sys.argv[7:]
    # ThreadSanitizer slows the server down many times over: fewer idle
    # connections keep the other cases within their bounds.
    idle = IDLE_CONNECTIONS // 10 if "--few-idle" in sys.argv[7:] else IDLE_CONNECTIONS
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    client = Client(ca, cert, key)
    server = Server(pid)
    table = Table()

    # Every kind of answer once, so that what the server sets up on first use
    # is in place before the count starts.
    for port in PORTS:
        for _ in range(3):
            client.ping(port)
    exchange_case(client, table, "warm-up download", APP_PORT,
                  [(b"GET /dist/output.js HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                    False)], lambda answers, closed: answers[0][0] == 200 and closed)
    # Once the warm-up's connections are gone, what the server holds is its own.
    wait_for(lambda: server.connections() == 0, ANSWER_BOUND)
    start_fds, start_rss = server.descriptors(), server.rss_kb()

    # Room for the idle connections on both sides, with some to spare.
    room = min(server.open_files_limit(), hard) - len(start_fds) - 500
    count = max(0, min(idle, room // 2))
    slow = [threading.Thread(target=slow_head_case, args=(client, table, port)) for port in PORTS]
    slow += [threading.Thread(target=never_reads_case, args=(client, server, table, port))
             for port in PORTS]
    slow.append(threading.Thread(target=idle_case, args=(client, table, count)))
    # The peak is the highest RSS seen while the burst lasts: read once, at
    # a moment that depends on how fast the slow cases got going, it was
    # sometimes a fraction of it.
    peak = [start_rss]
    burst_over = threading.Event()

    def sample_peak():
        while not burst_over.wait(0.1):
            peak[0] = max(peak[0], server.rss_kb())

    sampler = threading.Thread(target=sample_peak)
    sampler.start()
    for thread in slow:
        thread.start()

    for port in PORTS:
        for name, request, expected in REFUSED:
            refused_case(client, table, name, request, expected, port)
        ordinary_cases(client, table, port)
        reset_case(client, table, port)
    wrong_handshake_cases(client, table)

    for thread in slow:
        thread.join()
    burst_over.set()
    sampler.join()
    peak_rss = peak[0]
    for port in PORTS:
        served = client.ping(port)
        table.add("served at the end", port, f"{served}", served == 200)

    table.add("descriptors", "both", *descriptors_back(server, start_fds))

    # Some pages of a burst stay with the process, pinned by the few blocks
    # that outlive it (asio keeps its records of descriptors for reuse); the
    # rest must come back.
    end_rss = settled_rss(server) if check_memory else server.rss_kb()
    table.add("memory (RSS)", "both",
              f"{start_rss} kB at the start, {peak_rss} kB amid, {end_rss} kB at the end"
              + ("" if check_memory else " (not checked)"),
              not check_memory
              or end_rss <= start_rss + max((peak_rss - start_rss) // 4, RSS_SLACK_KB))

    # The same burst again, closed by the client: nothing may pile up. The
    # server learns of most closes at once, but on a busy machine the kernel
    # may hold some back (a handshake it completes later, a close it sends
    # again); those the server drops at its request timeout at the latest.
    for sock in open_idle(count):
        sock.close()
    got, back = descriptors_back(server, start_fds, TIMEOUT_BOUND)
    again_rss = settled_rss(server) if check_memory else server.rss_kb()
    table.add(f"after {count} more idle per port", "both", f"{got}; {again_rss} kB",
              back and (not check_memory or again_rss <= end_rss + RSS_SLACK_KB))

    table.print()
    failed = table.failed()
    if failed:
        print(f"{len(failed)} cases went wrong", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
