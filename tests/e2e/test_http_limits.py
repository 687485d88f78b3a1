"""Request sizes on the daemon's port, as a hostile LAN host sends them: a body past the
16,000-byte limit, with its length or in chunks, and a header block past 16 kB are refused
while they arrive, without the daemon's memory growing; requests within the limits are
answered as before."""

# ctest: TIMEOUT 400

import harness
from harness import LAN_ADDR, SERVICES, Sandbox, read_response, require_quillan

CONTROL, _, IP_TYPE = SERVICES["WANIPConnection"]
BODY_LIMIT = 16000
# Growth of the daemon's peak memory (kB) allowed for one refused request.
PEAK_GROWTH_KB = 4096


def get_status_info_body(size):
    """A GetStatusInfo envelope of exactly size bytes, padded in an attribute of the Envelope
    (the daemon reads the action element only)."""
    head = ('<?xml version="1.0"?>\r\n<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/'
            'envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/" pad="')
    tail = ('"><s:Body><u:GetStatusInfo xmlns:u="%s"></u:GetStatusInfo></s:Body>'
            '</s:Envelope>\r\n' % IP_TYPE)
    pad = size - len(head) - len(tail)
    assert pad >= 0, size
    return (head + "x" * pad + tail).encode()


def soap_head(framing, length=None):
    lines = ["POST %s HTTP/1.1" % CONTROL, "HOST: %s:8091" % LAN_ADDR,
             'CONTENT-TYPE: text/xml; charset="utf-8"',
             'SOAPACTION: "%s#GetStatusInfo"' % IP_TYPE]
    lines.append("TRANSFER-ENCODING: chunked" if framing == "chunked"
                 else "CONTENT-LENGTH: %d" % length)
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def chunked(body, chunk_size):
    out = b""
    for i in range(0, len(body), chunk_size):
        piece = body[i:i + chunk_size]
        out += b"%x\r\n" % len(piece) + piece + b"\r\n"
    return out + b"0\r\n\r\n"


def stream(sb, head, pieces, total):
    """Sends head, then pieces (bytes, repeated) up to total bytes, stopping when the daemon
    closes; then reads its answer. Returns (response, bytes of pieces sent)."""
    s = sb._connect(None, 60)
    sent = 0
    with s:
        try:
            s.sendall(head)
            while sent < total:
                s.sendall(pieces)
                sent += len(pieces)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_response(s, 30), sent


def test_bodies_within_and_past_the_limit():
    """A body past the limit gets 413 whether it comes with its length or in chunks; one at
    the limit is answered."""
    require_quillan()
    cases = [
        # (framing, body size, chunk size, status)
        ("length", 2000, None, 200),
        ("chunked", 2000, 2000, 200),
        ("length", BODY_LIMIT, None, 200),
        ("chunked", BODY_LIMIT, 1000, 200),
        ("length", BODY_LIMIT + 1, None, 413),
        ("chunked", BODY_LIMIT + 1, 1000, 413),
        ("chunked", BODY_LIMIT + 1, BODY_LIMIT + 1, 413),
        ("length", 40000, None, 413),
        ("chunked", 40000, 40000, 413),
        ("chunked", 40000, 1000, 413),
    ]
    with Sandbox() as sb:
        sb.start_quillan()
        for framing, size, chunk_size, want in cases:
            body = get_status_info_body(size)
            if framing == "chunked":
                data = soap_head("chunked") + chunked(body, chunk_size)
            else:
                data = soap_head("length", len(body)) + body
            r = sb.http_raw(data)
            assert r.status == want, (framing, size, chunk_size, r.status, r.body[:200])
            if want == 200:
                assert b"GetStatusInfoResponse" in r.body, r.body
        assert sb.stop() == 0


def test_32_MB_bodies_are_refused_while_they_arrive():
    """The daemon answers 413 after the first bytes and closes; the rest is never buffered."""
    require_quillan()
    total = 32 << 20
    block = b"x" * 65536
    cases = [
        ("length", soap_head("length", total), block),
        ("chunked", soap_head("chunked"), b"%x\r\n" % len(block) + block + b"\r\n"),
        # One chunk that announces the whole size at once.
        ("one chunk", soap_head("chunked") + b"%x\r\n" % total, block),
    ]
    with Sandbox() as sb:
        sb.start_quillan()
        for name, head, pieces in cases:
            before = sb.memory_kb()
            r, sent = stream(sb, head, pieces, total)
            after = sb.memory_kb()
            assert r.status == 413, (name, r.status, r.body[:200])
            assert r.headers.get("connection", "").lower() == "close", (name, r.headers)
            assert sent < total, (name, "the daemon read the whole body")
            growth = after["VmHWM"] - before["VmHWM"]
            assert growth < PEAK_GROWTH_KB, (name, before, after)
        status, _, _ = sb.soap("WANIPConnection", "GetStatusInfo")
        assert status == 200
        assert sb.stop() == 0


def test_header_blocks_within_and_past_the_limit():
    """A header block of 12 kB is served; one that goes on for 32 MB gets 400 at 16 kB."""
    require_quillan()
    line = b"X-Filler: " + b"y" * 1014 + b"\r\n"      # 1 kB a line
    start = ("GET /descrip.xml HTTP/1.1\r\nHOST: %s:8091\r\n" % LAN_ADDR).encode()
    with Sandbox() as sb:
        sb.start_quillan()
        r = sb.http_raw(start + line * 12 + b"\r\n")
        assert r.status == 200, r
        assert b"<root" in r.body
        before = sb.memory_kb()
        total = 32 << 20
        r, sent = stream(sb, start, line * 64, total)
        after = sb.memory_kb()
        assert r.status == 400, r
        assert r.headers.get("connection", "").lower() == "close", r.headers
        assert sent < total, "the daemon read the whole header block"
        assert after["VmHWM"] - before["VmHWM"] < PEAK_GROWTH_KB, (before, after)
        # A request line that never ends is a header block too.
        r, sent = stream(sb, b"GET /", b"a" * 65536, total)
        assert r.status == 400, r
        assert sent < total
        assert sb.description()
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
