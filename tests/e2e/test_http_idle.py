"""Connections that send nothing, or a byte now and then, as a LAN host can hold them open:
the daemon gives up on each within a few seconds, and while they are open other control
points are still answered at once."""

# ctest: TIMEOUT 300

import threading
import time

import harness
from harness import Sandbox, require_quillan

# The daemon gives a request 5 s from its connection to its last byte; the bound leaves room
# for a loaded machine.
GIVES_UP_WITHIN = 8.0
REQUEST_START = b"POST /control/WANIPConn1 HTTP/1.1\r\nHOST: 192.168.1.1:8091\r\n"


def hold(sb, first=b"", trickle=None, limit=30.0):
    """Connects, sends first, then one byte of a request every trickle seconds (or nothing),
    until the daemon closes the connection or limit seconds pass. Returns the seconds the
    connection lasted."""
    s = sb._connect(None, 10)
    start = time.monotonic()
    with s:
        if first:
            s.sendall(first)
        i = 0
        while time.monotonic() - start < limit:
            s.settimeout(trickle or limit)
            try:
                if not s.recv(4096):
                    break
            except TimeoutError:
                try:
                    s.send(REQUEST_START[i % len(REQUEST_START):][:1])
                except OSError:
                    break
                i += 1
            except OSError:
                break
        return time.monotonic() - start


def timed(fn):
    start = time.monotonic()
    result = fn()
    return result, time.monotonic() - start


def test_idle_and_slow_connections_are_closed_within_a_few_seconds():
    require_quillan()
    cases = [
        # (what the connection sends, first bytes, seconds between further bytes)
        ("nothing", b"", None),
        ("a request line, then nothing", b"GET /descrip.xml HTTP/1.1\r\n", None),
        ("a byte every 0.5 s", b"", 0.5),
        ("headers, then a byte every 0.9 s", REQUEST_START, 0.9),
    ]
    with Sandbox() as sb:
        sb.start_quillan()
        for name, first, trickle in cases:
            lasted = hold(sb, first, trickle)
            assert lasted < GIVES_UP_WITHIN, (name, lasted)
        assert sb.description()
        assert sb.stop() == 0


def test_get_status_info_is_answered_at_once_while_16_connections_idle():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        idle = [sb._connect(None, 10) for _ in range(16)]
        try:
            time.sleep(0.5)
            (status, _, body), took = timed(lambda: sb.soap("WANIPConnection",
                                                            "GetStatusInfo"))
            assert status == 200, body
            assert took < 1.0, took
            description, took = timed(sb.description)
            assert b"<root" in description
            assert took < 1.0, took
        finally:
            for s in idle:
                s.close()
        assert sb.stop() == 0


def test_40_slow_senders_keep_the_daemon_down_for_a_few_seconds_at_most():
    """Each slow sender trickles for 20 s if let; the daemon drops them all within a few
    seconds of their turn and answers a control point meanwhile."""
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        lasted = []
        senders = [threading.Thread(target=lambda: lasted.append(hold(sb, b"", 0.5, 20.0)))
                   for _ in range(40)]
        for t in senders:
            t.start()
        try:
            time.sleep(1.0)
            (status, _, body), took = timed(lambda: sb.soap("WANIPConnection",
                                                            "GetStatusInfo", timeout=30))
            assert status == 200, body
            assert took < GIVES_UP_WITHIN, took
        finally:
            for t in senders:
                t.join()
        # The ones that waited for a thread had their 5 s once they got one.
        assert len(lasted) == 40 and max(lasted) < 2 * GIVES_UP_WITHIN, sorted(lasted)
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
