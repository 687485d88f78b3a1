"""Stopping quillan: SIGTERM and SIGINT end it with status 0, also while many control
requests are in flight or queued and while clients hold connections open; the record file is
complete afterwards."""

import re
import signal
import threading
import time

import harness
from harness import LAN_ADDR, NotifyListener, Sandbox, add_args, require_quillan

IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"

RECORD_LINE = re.compile(r"^(TCP|UDP):(\d+):(\d+):(\d+):(\d+):(.*)$")


def stored_ports(sb):
    """The external ports of the record file's mappings; asserts that every line is whole
    and well-formed."""
    text = sb.records()
    assert text == "" or text.endswith("\n"), text[-200:]
    found = set()
    for line in text.split("\n")[:-1]:
        m = RECORD_LINE.match(line)
        assert m, "broken record line %r" % line
        found.add(int(m.group(2)))
    return found


def test_sigterm_and_sigint():
    require_quillan()
    with Sandbox() as sb:
        for sig in (signal.SIGTERM, signal.SIGINT):
            sb.start_quillan()
            with NotifyListener(sb) as nl:
                assert sb.stop(sig) == 0
                byebye = nl.wait(lambda m: m.get("nts") == "ssdp:byebye" and
                                 m.get("nt") == IGD_TYPE, 3)
            assert sb.stderr() == "Shutting down on signal %d...\n" % sig
            assert byebye, "no byebye for the gateway device after signal %d" % sig
            # The pid file stays.
            assert sb.exists("/var/run/quillan.pid")


def test_sigusr1_from_outside_changes_nothing():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.signal(signal.SIGUSR1)
        time.sleep(0.5)
        assert sb.running()
        assert sb.description()
        assert sb.soap("WANIPConnection", "GetStatusInfo")[0] == 200
        assert sb.stop() == 0
        assert sb.stderr() == "Shutting down on signal 15...\n"


def test_sigterm_with_many_requests_in_flight_and_queued():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        # Every new mapping changes the rules, and the firewall run holds the daemon's lock.
        sb.set_stub_sleep("firewall", 1)
        answers = {}
        lock = threading.Lock()

        def client(port):
            try:
                status, _, body = sb.soap("WANIPConnection", "AddPortMapping",
                                          add_args(port, desc="load%d" % port),
                                          timeout=30)
                result = status if status == 200 else harness.fault_code(body)
            except OSError as e:
                result = type(e).__name__
            with lock:
                answers[port] = result

        threads = [threading.Thread(target=client, args=(10000 + i,), daemon=True)
                   for i in range(50)]
        for t in threads:
            t.start()
        assert harness.wait_for(lambda: sb.firewall_log(), 5), "no firewall run started"
        t0 = time.monotonic()
        assert sb.stop(timeout=15) == 0
        elapsed = time.monotonic() - t0
        assert elapsed < 10, "took %.1f s to stop" % elapsed
        assert sb.stderr() == "Shutting down on signal 15...\n"
        for t in threads:
            t.join(35)
        stored = stored_ports(sb)
        done = {p for p, r in answers.items() if r == 200}
        assert done, answers
        assert done <= stored, (sorted(done - stored), answers)
        # The handler in flight finished its firewall run; none was started afterwards.
        calls = sb.stub_calls("firewall")
        assert all(end is not None for _, end in calls), calls
        assert len(calls) < 50, len(calls)
        # What was refused or cut off was refused as a whole: no mapping beyond the answered
        # ones plus the one whose answer the shutdown may have cut off.
        assert len(stored - done) <= 1, (sorted(stored - done), answers)


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def add_ignoring_errors(sb, port):
    try:
        sb.soap("WANIPConnection", "AddPortMapping", add_args(port, desc="load%d" % port),
                timeout=40)
    except OSError:
        pass


def test_stop_while_the_firewall_command_hangs():
    """The files are written before the command runs: SIGINT and SIGTERM end the daemon while
    it hangs, also after a SIGHUP whose reload waits behind it; the command runs on."""
    require_quillan()
    cases = ((signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGINT, True))
    for sig, hup_first in cases:
        with Sandbox() as sb:
            sb.start_quillan()
            sb.set_stub_sleep("firewall", 30)
            # Its answer is cut off with the daemon.
            adder = threading.Thread(target=add_ignoring_errors, args=(sb, 30000), daemon=True)
            adder.start()
            assert harness.wait_for(lambda: sb.firewall_log(), 5), "no firewall run started"
            if hup_first:
                sb.signal(signal.SIGHUP)
                time.sleep(0.3)
            t0 = time.monotonic()
            assert sb.stop(sig, timeout=15) == 0, (sig, hup_first)
            elapsed = time.monotonic() - t0
            assert elapsed < 9, "took %.1f s to stop (%s, SIGHUP first: %s)" % (
                elapsed, sig, hup_first)
            assert sb.stderr() == "Shutting down on signal %d...\n" % sig
            assert stored_ports(sb) == {30000}
            # Not killed: the command still sleeps, and no second run was started.
            [(start, end)] = sb.stub_calls("firewall")
            assert end is None and alive(start["pid"]), start


def test_reload_waits_behind_the_firewall_command_and_then_runs():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 2)
        with harness.EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            answer = []
            adder = threading.Thread(target=lambda: answer.append(
                sb.soap("WANIPConnection", "AddPortMapping",
                        add_args(30001, desc="load30001"))[0]), daemon=True)
            adder.start()
            assert harness.wait_for(lambda: sb.firewall_log(), 5), "no firewall run started"
            # The action's own event, sent before the command runs.
            assert len(rx.wait_events(2, sid=sid)) == 2
            sb.signal(signal.SIGHUP)
            sb.signal(signal.SIGHUP)
            time.sleep(0.5)
            assert len(rx.notifications) == 2, "the reload did not wait for the lock"
            assert sb.stub_calls("firewall")[0][1] is None
            adder.join(10)
            assert answer == [200]
            # The two SIGHUPs count as one or two reloads, each with its event.
            events = rx.wait_events(3, sid=sid)
            assert len(events) >= 3, events
            assert dict(events[-1])["PortMappingNumberOfEntries"] == "1"
        assert sb.stop() == 0


def test_sigterm_with_connections_held_open():
    """Clients that send half a request keep libupnp's workers reading; stopping still ends."""
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        held = []
        try:
            for i in range(40):
                s = sb.socket()
                s.settimeout(5)
                s.connect((LAN_ADDR, sb.port))
                s.sendall(b"POST /control/WANIPConn1 HTTP/1.1\r\nHOST: 192.168.1.1:8091\r\n")
                held.append(s)
            time.sleep(0.5)
            t0 = time.monotonic()
            assert sb.stop(timeout=15) == 0
            elapsed = time.monotonic() - t0
            assert elapsed < 10, "took %.1f s to stop" % elapsed
            assert sb.stderr() == "Shutting down on signal 15...\n"
        finally:
            for s in held:
                s.close()


def test_sigterm_while_slow_queries_and_subscriptions_wait():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 2)
        results = []

        def one(fn):
            try:
                results.append(fn())
            except OSError as e:
                results.append(type(e).__name__)

        jobs = [lambda: sb.soap("WANIPConnection", "AddPortMapping",
                                add_args(20000, desc="load20000"))[0]]
        jobs += [lambda: sb.query_state_variable("WANIPConnection", "ConnectionStatus")] * 5
        jobs += [lambda: sb.soap("WANIPConnection", "GetStatusInfo")[0]] * 5
        threads = [threading.Thread(target=one, args=(j,), daemon=True) for j in jobs]
        threads[0].start()
        assert harness.wait_for(lambda: sb.firewall_log(), 5)
        for t in threads[1:]:
            t.start()
        time.sleep(0.3)
        assert sb.stop(timeout=15) == 0
        for t in threads:
            t.join(15)
        assert 20000 in stored_ports(sb)
        # Nothing waiting was answered with the daemon's state after the stop began. The
        # device is withdrawn while the firewall command still runs, so a request that libupnp
        # reads only then finds no device (404).
        for r in results:
            assert r in (200, (200, "Connected"), (500, 404), (404, None), 500, 404) \
                or isinstance(r, str), r


if __name__ == "__main__":
    harness.run_tests(globals())
