"""ForceTermination and RequestConnection against the running daemon: the answer, the values
and events that follow, the network script as the router sees it start, the withdrawal with
requests arriving meanwhile, a router without the script, and updates switched off."""

import os
import re
import signal
import subprocess
import tempfile
import threading
import time

import harness
from harness import (LAN_ADDR, EventReceiver, NotifyListener, Sandbox, Skip, add_args,
                     fault_code, fault_description, require_quillan)

IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
IP_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"
SCRIPT = "/etc/init.d/network"

RESPONSES = {
    "ForceTermination": ('<u:ForceTerminationResponse xmlns:u="%s">'
                         '</u:ForceTerminationResponse>' % IP_TYPE),
    "RequestConnection": ('<u:RequestConnectionResponse xmlns:u="%s">'
                          '</u:RequestConnectionResponse>' % IP_TYPE),
}

IP_EVENT_NAMES = ["ConnectionType", "PossibleConnectionTypes", "ConnectionStatus", "Uptime",
                  "LastConnectionError", "RSIPAvailable", "NATEnabled", "ExternalIPAddress",
                  "PortMappingNumberOfEntries", "X_Name"]
CUT_OFF = ("ConnectionResetError", "ConnectionError", "ConnectionRefusedError",
           "TimeoutError", "BrokenPipeError")
TOTALS = ("GetTotalBytesSent", "GetTotalBytesReceived", "GetTotalPacketsSent",
          "GetTotalPacketsReceived")


def body_element(body):
    """The text between <s:Body> and </s:Body>, as libupnp printed it."""
    m = re.search(rb"<s:Body>\s*(.*?)\s*</s:Body>", body, re.S)
    assert m, body
    return m.group(1).decode()


def act(sb, action, args=()):
    status, _, body = sb.soap("WANIPConnection", action, args)
    assert status == 200, (action, status, body)
    assert body_element(body) == RESPONSES[action], body
    return body


def pairs(sb, service, action):
    status, _, body = sb.soap(service, action)
    if status != 200:
        return fault_code(body), fault_description(body)
    return harness.response_pairs(body)


def link_state(sb):
    """What a control point reads about the link, in one record."""
    return {
        "nat": pairs(sb, "WANIPConnection", "GetNATRSIPStatus"),
        "status": pairs(sb, "WANIPConnection", "GetStatusInfo"),
        "link": dict(pairs(sb, "WANCommonInterfaceConfig",
                           "GetCommonLinkProperties"))["NewPhysicalLinkStatus"],
        "totals": [pairs(sb, "WANCommonInterfaceConfig", a) for a in TOTALS],
    }


def assert_link_down(sb):
    state = link_state(sb)
    assert state["nat"] == [("NewRSIPAvailable", "0"), ("NewNATEnabled", "0")], state
    assert state["status"] == [("NewConnectionStatus", "Disconnected"),
                               ("NewLastConnectionError", "ERROR_NONE"),
                               ("NewUptime", "0")], state
    assert state["link"] == "Down", state
    assert state["totals"] == [(-501, "Invalid Args")] * 4, state


def assert_link_up(sb):
    state = link_state(sb)
    assert state["nat"] == [("NewRSIPAvailable", "1"), ("NewNATEnabled", "1")], state
    assert state["status"][0] == ("NewConnectionStatus", "Connected"), state
    assert state["link"] == "Up", state
    assert all(isinstance(t, list) for t in state["totals"]), state


def proc_stat(pid):
    """(state, ppid) of a process, or None once it is gone."""
    try:
        text = open("/proc/%d/stat" % pid).read()
    except OSError:
        return None
    fields = text.rpartition(")")[2].split()
    return fields[0], int(fields[1])


def children(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_stat(int(entry))
            if st and st[1] == pid:
                found.append((int(entry), st[0]))
    return found


def zombies(pid):
    return [c for c in children(pid) if c[1] == "Z"]


def port_refused(sb):
    """Nothing listens on the daemon's port any more."""
    s = sb.socket()
    s.settimeout(2)
    try:
        s.connect((LAN_ADDR, sb.port))
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    finally:
        s.close()
    return False


def withdrawn(sb):
    return harness.wait_for(lambda: not sb.served() and port_refused(sb), 10)


def test_force_termination_answers_before_the_script_ends():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("network", 5)
        act(sb, "ForceTermination")
        # The stub sleeps 5 s before its end line: the answer did not wait for it.
        assert [x["event"] for x in sb.network_log()] in ([], ["start"]), sb.network_log()
        assert_link_down(sb)
        assert harness.wait_for(lambda: len(sb.network_log()) == 2, 10), sb.network_log()
        (start, end), = sb.stub_calls("network")
        assert start["args"] == ["stopwan"] and end["status"] == 0, (start, end)
        assert sb.stop() == 0


def test_force_termination_events():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            ip = sb.subscribe("WANIPConnection", rx)
            common = sb.subscribe("WANCommonInterfaceConfig", rx)
            (initial_ip,) = rx.wait_events(1, sid=ip)
            assert len(rx.wait_events(1, sid=common)) == 1
            assert dict(initial_ip)["ConnectionStatus"] == "Connected"

            act(sb, "ForceTermination")
            events = rx.wait_events(2, sid=ip)
            assert len(events) == 2, events
            assert [n for n, _ in events[1]] == IP_EVENT_NAMES, events[1]
            expected = dict(initial_ip, ConnectionStatus="Disconnected", RSIPAvailable="0",
                            NATEnabled="0")
            assert events[1] == [(n, expected[n]) for n in IP_EVENT_NAMES], events[1]

            # WANCommonInterfaceConfig is not notified; a new subscriber finds the link down.
            late = sb.subscribe("WANCommonInterfaceConfig", rx)
            (initial_late,) = rx.wait_events(1, sid=late)
            assert dict(initial_late)["PhysicalLinkStatus"] == "Down", initial_late

            # The same again: the script runs again and another event goes out, the same one.
            act(sb, "ForceTermination")
            events = rx.wait_events(3, sid=ip)
            assert len(events) == 3 and events[2] == events[1], events
            assert harness.wait_for(lambda: len(sb.stub_calls("network")) == 2, 5)
            assert [s["args"] for s, _ in sb.stub_calls("network")] == [["stopwan"]] * 2
            assert_link_down(sb)

            time.sleep(1)
            assert len(rx.wait_events(1, sid=common, timeout=0)) == 1
            assert [x.seq for x in rx.notifications if x.sid == ip] == [0, 1, 2]
        assert sb.stop() == 0


def test_response_texts_and_ignored_arguments():
    require_quillan()
    assert [len(RESPONSES[a]) for a in ("ForceTermination", "RequestConnection")] == [114, 116]
    with Sandbox() as sb:
        sb.start_quillan()
        # Arguments the action does not have are ignored, not refused.
        act(sb, "ForceTermination", [("NewConnectionType", "PPPoE"), ("Junk", "<&>")])
        act(sb, "ForceTermination")
        act(sb, "RequestConnection", [("NewExternalPort", "80")])
        assert withdrawn(sb)
        assert sb.stop() == 0


def started_script_checks(sb, start, word):
    daemon = sb.pid()
    assert start["args"] == [word] and start["argc"] == 1, start
    # Its own session and process group, no controlling terminal, no child of the daemon.
    assert start["pid"] == start["pgid"] == start["sid"], start
    assert start["tty"] == 0, start
    assert start["ppid"] != daemon, start
    assert start["sigblk"] == 0 and start["sigign"] == 0, start
    own = {fd: os.readlink("/proc/%d/fd/%d" % (daemon, fd)) for fd in (0, 1, 2)}
    assert start["fds"] == own, (start["fds"], own)
    env = sb.stub_env("network", start["pid"])
    with open("/proc/%d/environ" % daemon, "rb") as f:
        daemon_env = dict(item.decode().partition("=")[::2]
                          for item in f.read().split(b"\0") if item)
    for key in ("PWD", "SHLVL", "_", "OLDPWD"):   # what the stub's bash sets by itself
        env.pop(key, None)
        daemon_env.pop(key, None)
    assert env == daemon_env, (env, daemon_env)


def test_the_started_script():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        daemon = sb.pid()
        sb.set_stub_sleep("network", 2)
        act(sb, "ForceTermination")
        assert harness.wait_for(lambda: sb.network_log(), 5)
        (start, _), = sb.stub_calls("network")
        started_script_checks(sb, start, "stopwan")
        # The intermediate child is collected at once; the script, still running, is no
        # child of the daemon.
        assert zombies(daemon) == [], children(daemon)
        assert proc_stat(start["pid"]) is not None and proc_stat(start["pid"])[1] != daemon

        act(sb, "RequestConnection")
        assert harness.wait_for(lambda: len(sb.stub_calls("network")) == 2, 5)
        start = sb.stub_calls("network")[1][0]
        started_script_checks(sb, start, "startwan")
        assert harness.wait_for(lambda: all(e for _, e in sb.stub_calls("network")), 10)
        assert zombies(daemon) == [], children(daemon)
        assert sb.stop() == 0


PROBE = r"""
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
int main(int argc, char **argv)
{
    char exe[512];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = '\0';
    int fd = open(LOG, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    dprintf(fd, "exe=%s", exe);
    for (int i = 0; i < argc; i++)
        dprintf(fd, "\targ=%s", argv[i]);
    dprintf(fd, "\n");
    close(fd);
    execv(STUB, argv);
    return 127;
}
"""


def test_argument_zero_and_the_path():
    """A shell script never sees its argument zero; a small program in its place does."""
    require_quillan()
    with Sandbox() as sb, tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(sb.logdir, "probe.log")
        src = os.path.join(tmp, "probe.c")
        with open(src, "w") as f:
            f.write(PROBE)
        # The stub logs under the name it runs as: it keeps its name in a directory aside.
        stub = "/etc/init.d/.stub/network"
        try:
            cc = subprocess.run(["cc", "-O", "-DLOG=\"%s\"" % log,
                                 "-DSTUB=\"%s\"" % stub, "-o", tmp + "/probe", src],
                                capture_output=True, timeout=60)
        except FileNotFoundError:
            raise Skip("no C compiler")
        assert cc.returncode == 0, cc.stderr.decode()
        sb.write(stub, sb.read(SCRIPT))
        # SCRIPT is a link to the one stub of both scripts: replaced, not written through.
        sb.remove(SCRIPT)
        sb.write(SCRIPT, open(tmp + "/probe", "rb").read())
        assert sb.run(["chmod", "755", SCRIPT, stub]).returncode == 0

        sb.start_quillan()
        act(sb, "ForceTermination")
        act(sb, "RequestConnection")
        assert harness.wait_for(lambda: len(sb.stub_calls("network")) == 2, 5)
        # The two scripts run side by side: their lines come in either order.
        lines = sorted(open(log).read().splitlines())
        assert lines == ["exe=%s\targ=network\targ=startwan" % SCRIPT,
                         "exe=%s\targ=network\targ=stopwan" % SCRIPT], lines
        # Through the program, the stub saw the same process as ever.
        for start, _ in sb.stub_calls("network"):
            started_script_checks(sb, start, start["args"][0])
        assert sorted(s["args"][0] for s, _ in sb.stub_calls("network")) == [
            "startwan", "stopwan"]
        assert sb.stop() == 0


def test_request_connection_sends_no_event_and_stops_serving():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx, NotifyListener(sb) as nl:
            ip = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=ip)) == 1
            act(sb, "RequestConnection")
            assert nl.wait(lambda m: m.get("nts") == "ssdp:byebye" and
                           m.get("nt") == IGD_TYPE, 5), "no byebye"
            assert withdrawn(sb), "the daemon's port still answers"
            for st in ("ssdp:all", "upnp:rootdevice", IGD_TYPE):
                assert sb.msearch(st, timeout=1.5) == [], st
            assert len(rx.notifications) == 1, [(x.sid, x.seq) for x in rx.notifications]
            last_byebye = max(m["_time"] for m in nl.messages if m.get("nts") == "ssdp:byebye")
            assert not [m for m in nl.messages if m.get("nts") == "ssdp:alive" and
                        m["_time"] > last_byebye], nl.messages
        assert [s["args"] for s, _ in sb.stub_calls("network")] == [["startwan"]]
        assert sb.running() and zombies(sb.pid()) == []
        assert sb.stop(timeout=5) == 0


def test_requests_fired_during_the_withdrawal():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        results = {}
        lock = threading.Lock()
        go = threading.Event()

        def call(key, action, args=(), delay=0):
            go.wait()
            time.sleep(delay)
            try:
                status, _, body = sb.soap("WANIPConnection", action, args, timeout=20)
                r = status if status != 500 else fault_code(body)
            except OSError as e:
                r = type(e).__name__
            with lock:
                results[key] = r

        burst = [("st%d" % i, "GetStatusInfo", ()) for i in range(8)]
        burst += [("add%d" % i, "AddPortMapping", add_args(900 + i, desc="c%d" % (900 + i)))
                  for i in range(8)]
        burst += [("ft%d" % i, "ForceTermination", ()) for i in range(2)]
        burst += [("rc%d" % i, "RequestConnection", ()) for i in range(2)]
        # The RequestConnection first, the others close behind it: some are answered before
        # the device goes, some meet it going, some find it gone.
        threads = [threading.Thread(target=call, args=("rc", "RequestConnection"))]
        threads += [threading.Thread(target=call, args=c + (0.005 * (i % 5),))
                    for i, c in enumerate(burst)]
        for t in threads:
            t.start()
        go.set()
        for t in threads:
            t.join(30)
        assert not any(t.is_alive() for t in threads), "a request hangs"
        assert sb.running(), sb.stderr()
        # Answered, refused as the device went away (libupnp's 404 for a control URL it no
        # longer knows, or 401 from a handler that found the daemon stopping), or cut off.
        for key, r in results.items():
            assert r in (200, 401, 404) or r in CUT_OFF, (key, r)
        assert [k for k, r in results.items() if k.startswith("rc") and r == 200], results
        assert withdrawn(sb)
        answered = [k for k, r in results.items() if r == 200]

        def ran(word):
            return [s for s, _ in sb.stub_calls("network") if s["args"] == [word]]
        # Every answered ForceTermination and RequestConnection ran its script.
        assert harness.wait_for(lambda: len(ran("stopwan")) >= len(
            [k for k in answered if k.startswith("ft")]), 5), (results, sb.network_log())
        assert harness.wait_for(lambda: len(ran("startwan")) >= len(
            [k for k in answered if k.startswith("rc")]), 5), (results, sb.network_log())
        assert zombies(sb.pid()) == []
        sb.signal(signal.SIGHUP)
        time.sleep(0.5)
        assert sb.running()
        assert sb.stop(timeout=5) == 0
        assert sb.stderr() == "Shutting down on signal 15...\n"


def test_without_the_network_script():
    require_quillan()
    for name, prepare in [
            ("missing", lambda sb: sb.remove(SCRIPT)),
            ("not executable", lambda sb: sb.run(["chmod", "644", SCRIPT]))]:
        with Sandbox() as sb:
            prepare(sb)
            sb.start_quillan()
            daemon = sb.pid()
            with EventReceiver(sb) as rx, NotifyListener(sb) as nl:
                ip = sb.subscribe("WANIPConnection", rx)
                assert len(rx.wait_events(1, sid=ip)) == 1
                act(sb, "ForceTermination")
                assert len(rx.wait_events(2, sid=ip)) == 2, name
                assert_link_down(sb)
                act(sb, "RequestConnection")
                assert nl.wait(lambda m: m.get("nts") == "ssdp:byebye", 5), name
                assert withdrawn(sb), name
            assert sb.network_log() == [], name
            assert zombies(daemon) == [], (name, children(daemon))
            assert sb.stop() == 0, name
            assert sb.stderr() == "Shutting down on signal 15...\n", name


def test_refused_while_updates_are_disabled():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            ip = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=ip)) == 1
            # The reload on SIGHUP reads the flag again; its event tells it is done.
            sb.set_update_enable(0)
            sb.signal(signal.SIGHUP)
            assert len(rx.wait_events(2, sid=ip)) == 2
            for action in ("ForceTermination", "RequestConnection"):
                status, _, body = sb.soap("WANIPConnection", action)
                assert (status, fault_code(body), fault_description(body)) == (
                    500, 401, "Invalid Action"), (action, body)
            assert_link_up(sb)
            assert sb.served() and sb.msearch(IGD_TYPE, timeout=1.5, count=1)
            time.sleep(0.5)
            assert sb.network_log() == []
            assert len(rx.notifications) == 2

            sb.set_update_enable(1)
            sb.signal(signal.SIGHUP)
            assert len(rx.wait_events(3, sid=ip)) == 3
            act(sb, "ForceTermination")
            assert harness.wait_for(lambda: sb.network_log(), 5)
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
