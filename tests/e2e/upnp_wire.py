"""The UPnP wire as a control point sees it: HTTP responses, SOAP envelopes and faults,
GENA property sets and an event receiver, SSDP messages and a NOTIFY listener. Used through
harness.py, which re-exports all of it; the sockets come from a Sandbox (sb.socket), so
they live in its network namespace."""

import re
import select
import socket
import threading
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape as xml_escape

LAN_ADDR = "192.168.1.1"
PEER_ADDR = "192.168.1.2"
SSDP_ADDR = ("239.255.255.250", 1900)
IP_MULTICAST_ALL = 49


def wait_for(pred, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class Response:
    def __init__(self, status, reason, headers, header_list, body, raw):
        self.status, self.reason, self.headers = status, reason, headers
        self.header_list, self.body, self.raw = header_list, body, raw

    def __repr__(self):
        return "<Response %d %r>" % (self.status, self.body[:200])


def read_response(s, timeout):
    """Reads one HTTP response: by Content-Length, chunked, or to the end of the stream."""
    deadline = time.monotonic() + timeout
    buf = b""

    def more():
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no complete HTTP response within %s s: %r" % (timeout, buf[:300]))
        s.settimeout(left)
        try:
            return s.recv(65536)
        except ConnectionResetError:
            return b""

    while b"\r\n\r\n" not in buf:
        d = more()
        if not d:
            raise ConnectionError("connection closed before the headers ended: %r" % buf[:300])
        buf += d
    head, _, rest = buf.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    m = re.match(r"HTTP/\d\.\d (\d{3}) ?(.*)", lines[0])
    if not m:
        raise ValueError("not an HTTP response: %r" % lines[0])
    header_list = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        header_list.append((k.strip(), v.strip()))
    headers = {k.lower(): v for k, v in header_list}
    body = rest
    if "content-length" in headers:
        n = int(headers["content-length"])
        while len(body) < n:
            d = more()
            if not d:
                break
            body += d
        body = body[:n]
    elif "chunked" in headers.get("transfer-encoding", "").lower():
        while not re.search(rb"(^|\r\n)0\r\n\r\n", body):
            d = more()
            if not d:
                break
            body += d
        body = _dechunk(body)
    else:
        while True:
            d = more()
            if not d:
                break
            body += d
    return Response(int(m.group(1)), m.group(2), headers, header_list, body, head + b"\r\n\r\n" + rest)


def _dechunk(data):
    out = b""
    while data:
        size_line, _, data = data.partition(b"\r\n")
        n = int(size_line.split(b";")[0] or b"0", 16)
        if n == 0:
            break
        out += data[:n]
        data = data[n + 2:]
    return out


def soap_envelope(service_type, action, args=(), escape=True):
    parts = []
    for name, value in args:
        value = str(value)
        parts.append("<%s>%s</%s>" % (name, xml_escape(value) if escape else value, name))
    return ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            '<u:%s xmlns:u="%s">%s</u:%s></s:Body></s:Envelope>\r\n'
            % (action, service_type, "".join(parts), action)).encode()


def _local(tag):
    return tag.rsplit("}", 1)[-1]


def fault_code(body):
    m = re.search(rb"<(?:[\w.-]+:)?errorCode>\s*(-?\d+)\s*</", body)
    return int(m.group(1)) if m else None


def fault_description(body):
    m = re.search(rb"<(?:[\w.-]+:)?errorDescription>(.*?)</", body, re.S)
    return m.group(1).decode(errors="replace") if m else None


def response_pairs(body):
    """The out-arguments of a SOAP response, in order: [(name, text), ...]."""
    root = ET.fromstring(body)
    for el in root.iter():
        if _local(el.tag).endswith("Response"):
            return [(_local(c.tag), c.text or "") for c in el]
    raise ValueError("no *Response element in %r" % body[:300])


def response_args(body):
    return dict(response_pairs(body))


def parse_propertyset(body):
    root = ET.fromstring(body)
    props = []
    for p in root:
        if _local(p.tag) == "property":
            for v in p:
                props.append((_local(v.tag), v.text or ""))
    return props


def parse_ssdp(data, addr):
    lines = data.decode("latin-1").split("\r\n")
    d = {"_start": lines[0], "_from": addr, "_raw": data}
    for line in lines[1:]:
        if ":" in line:
            k, _, v = line.partition(":")
            d[k.strip().lower()] = v.strip()
    return d


def collect_udp(s, timeout, keep, count=None):
    out = []
    deadline = time.monotonic() + timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or (count is not None and len(out) >= count):
            return out
        r, _, _ = select.select([s], [], [], left)
        if r:
            data, addr = s.recvfrom(65536)
            m = parse_ssdp(data, addr)
            if keep(m):
                out.append(m)


class NotifyListener:
    """Collects the SSDP NOTIFY messages that reach the LAN peer, in a thread."""

    def __init__(self, sb):
        self.sb = sb
        self.messages = []
        self._stop = threading.Event()

    def __enter__(self):
        s = self.sb.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Only the group joined here, on lanpeer0: what the daemon put on the wire.
        s.setsockopt(socket.IPPROTO_IP, IP_MULTICAST_ALL, 0)
        s.bind(SSDP_ADDR)
        mreq = socket.inet_aton(SSDP_ADDR[0]) + socket.inet_aton(PEER_ADDR)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
        self._sock = s
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self._sock], [], [], 0.05)
            if r:
                data, addr = self._sock.recvfrom(65536)
                m = parse_ssdp(data, addr)
                if m["_start"].startswith("NOTIFY"):
                    m["_time"] = time.monotonic()
                    self.messages.append(m)

    def wait(self, pred, timeout):
        return wait_for(lambda: [m for m in self.messages if pred(m)], timeout)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(2)
        self._sock.close()
        return False


class Notification:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body
        self.sid = headers.get("sid")
        self.seq = int(headers["seq"]) if headers.get("seq", "").isdigit() else None
        self.time = time.monotonic()
        try:
            self.props = parse_propertyset(body)
        except ET.ParseError:
            self.props = None


class EventReceiver:
    """A GENA event receiver on the LAN peer: collects NOTIFYs, answers .status."""

    def __init__(self, sb, port=0):
        self.sb = sb
        self.status = 200
        self.notifications = []
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._port = port

    def __enter__(self):
        s = self.sb.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((PEER_ADDR, self._port))
        s.listen(16)
        self._sock = s
        self.port = s.getsockname()[1]
        self.url = "http://%s:%d/" % (PEER_ADDR, self.port)
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            r, _, _ = select.select([self._sock], [], [], 0.05)
            if r:
                conn, _ = self._sock.accept()
                threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            try:
                conn.settimeout(10)
                buf = b""
                while b"\r\n\r\n" not in buf:
                    d = conn.recv(65536)
                    if not d:
                        return
                    buf += d
                head, _, body = buf.partition(b"\r\n\r\n")
                lines = head.decode("latin-1").split("\r\n")
                method, path = (lines[0].split(" ") + ["", ""])[:2]
                headers = {}
                for line in lines[1:]:
                    k, _, v = line.partition(":")
                    headers[k.strip().lower()] = v.strip()
                n = int(headers.get("content-length", "0") or 0)
                while len(body) < n:
                    d = conn.recv(65536)
                    if not d:
                        break
                    body += d
                with self._lock:
                    self.notifications.append(Notification(method, path, headers, body[:n]))
                conn.sendall(b"HTTP/1.1 %d OK\r\nCONTENT-LENGTH: 0\r\n\r\n" % self.status)
            except OSError:
                pass

    def wait_events(self, n, timeout=10, sid=None):
        def have():
            with self._lock:
                got = [x for x in self.notifications if sid is None or x.sid == sid]
            return got if len(got) >= n else None
        wait_for(have, timeout)
        with self._lock:
            got = [x for x in self.notifications if sid is None or x.sid == sid]
        return [x.props for x in got]

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(2)
        self._sock.close()
        return False
