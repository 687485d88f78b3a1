"""The sandbox itself: namespaces, the router tree, the stubs, the wire, cleanup; and the
harness against the real daemon."""

import os
import re
import signal
import subprocess
import time

import harness
from harness import (LAN_ADDR, PEER_ADDR, QSANDBOX, EventReceiver, NotifyListener, Sandbox,
                     response_args, signal_mask)

TREE = os.path.join(harness.REPO, "sandbox", "router")
ROUTER_FILES = ["etc/config", "var/conf/config", "etc/xml/desc_base_0.xml", "etc/xml/L3Frwd.xml",
                "etc/xml/WANCfg.xml", "etc/xml/WANIPCn.xml"]
IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
# What `qsandbox start` hands on from its caller's environment.
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                     "MSAN_OPTIONS")


def gone(name):
    netns = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return (not re.search(r"^qs-%s( |$)" % re.escape(name), netns, re.M)
            and not os.path.exists("/run/qsandbox/" + name))


def alive(pid):
    """Zombies count as dead: whoever inherits an orphan reaps it in its own time."""
    try:
        stat = open("/proc/%d/stat" % pid).read()
    except OSError:
        return False
    return stat.rpartition(")")[2].split()[0] != "Z"


def test_router_tree_on_tmpfs():
    with Sandbox() as sb:
        mounts = sb.run(["cat", "/proc/self/mounts"]).stdout.decode()
        for path in ("/etc", "/var", "/tmp"):
            assert re.search(r"^\S+ %s tmpfs " % path, mounts, re.M), path
        for f in ROUTER_FILES:
            assert sb.read("/" + f) == open(os.path.join(TREE, f), "rb").read(), f
        for script in ("firewall", "network"):
            st = sb.stat("/etc/init.d/" + script)
            assert st.st_mode & 0o111, script
            text = sb.read("/etc/init.d/" + script).decode()
            assert "@LOGDIR@" not in text and sb.logdir in text
        assert os.path.isdir(sb._inside("/var/run"))
        assert not sb.exists("/var/conf/portmapping.conf")
        assert not sb.exists("/etc/xml/descrip.xml")
        assert not sb.exists("/etc/os-release"), "the machine's /etc shows through"
        assert sb.stat("/tmp").st_mode & 0o1777 == 0o1777

        # Writes inside stay inside, both ways.
        probe = "/tmp/qsandbox-probe-%d" % os.getpid()
        sb.write(probe, "inside")
        assert not os.path.exists(probe)
        r = sb.run(["sh", "-c", "cat %s; echo x >/var/conf/new; ls /var/conf" % probe])
        assert r.returncode == 0 and r.stdout.startswith(b"inside"), r
        assert sb.read("/var/conf/new") == b"x\n"
        assert not os.path.exists("/var/conf/new")
        sb.remove("/var/conf/new")
        assert not sb.exists("/var/conf/new")


def test_programs_run_with_the_router_etc():
    with Sandbox() as sb:
        for argv in (["/bin/sh", "-c", "echo ok"], ["ps", "-p", "1", "-o", "comm="],
                     ["bash", "-c", "id -un"], [harness.PYTHON, "-c", "print('ok')"],
                     ["awk", "BEGIN { print 1 }"], ["pidof", "sleep"]):
            r = sb.run(argv)
            assert r.returncode == 0 and r.stdout.strip(), (argv, r)
        assert sb.run(["id", "-un"]).stdout == b"root\n"


def test_network_namespace():
    with Sandbox() as sb:
        addrs = sb.client(["ip", "-o", "addr", "show"]).stdout.decode()
        assert re.search(r"lan0\s+inet 192\.168\.1\.1/24", addrs), addrs
        assert re.search(r"lanpeer0\s+inet 192\.168\.1\.2/24", addrs), addrs
        assert "inet6" not in addrs
        assert not re.search(r"eth0(peer)?\s+inet ", addrs), addrs
        links = sb.client(["ip", "-o", "link", "show"]).stdout.decode()
        names = set(re.findall(r"^\d+: ([\w.-]+)[@:]", links, re.M))
        assert names == {"lo", "lan0", "lanpeer0", "eth0", "eth0peer"}, names
        for dev in ("lan0", "lanpeer0", "eth0", "eth0peer"):
            assert re.search(r": %s@\S+ <[^>]*MULTICAST[^>]*UP" % dev, links), dev
        routes = sb.client(["ip", "route", "show"]).stdout.decode()
        assert "default" not in routes
        r = sb.client(["ip", "route", "get", "8.8.8.8"])
        assert r.returncode != 0, "the sandbox has a route out"
        assert "eth0:" in sb.run(["cat", "/proc/net/dev"]).stdout.decode()


def test_ipv6_on_with_tentative_link_local_addresses():
    """up --ipv6: every link gets its link-local address as on a router's LAN at boot, held
    tentative by duplicate address detection for a few seconds, then usable; the IPv4 side
    is the same as without."""
    with Sandbox(ipv6=True) as sb:
        def link_local():
            text = sb.client(["ip", "-o", "-6", "addr", "show", "scope", "link"]).stdout.decode()
            return {m.group(1): "tentative" in m.group(0)
                    for m in re.finditer(r"^\d+: ([\w.-]+)\s+inet6 fe80::\S+ .*$", text, re.M)}
        assert link_local() == dict.fromkeys(["lan0", "lanpeer0", "eth0", "eth0peer"], True)
        addrs = sb.client(["ip", "-o", "-4", "addr", "show"]).stdout.decode()
        assert re.search(r"lan0\s+inet 192\.168\.1\.1/24", addrs), addrs
        assert re.search(r"lanpeer0\s+inet 192\.168\.1\.2/24", addrs), addrs
        assert harness.wait_for(lambda: not any(link_local().values()), 15, 0.2), link_local()
        assert set(link_local()) == {"lan0", "lanpeer0", "eth0", "eth0peer"}


def test_client_sees_the_machine_file_system():
    with Sandbox() as sb:
        r = sb.client(["cat", os.path.abspath(__file__)])
        assert r.returncode == 0 and b"def test_client_sees_the_machine" in r.stdout
        assert sb.client(["test", "-e", "/etc/os-release"]).returncode == 0
        assert sb.run(["test", "-e", "/etc/os-release"]).returncode != 0
        r = sb.run_python("import socket; s = socket.socket(); s.bind(('%s', 0)); print('ok')"
                          % PEER_ADDR)
        assert r.stdout == b"ok\n", r


def test_stub_records_each_call():
    with Sandbox() as sb:
        sb.set_stub_sleep("firewall", 0.3)
        sb.set_stub_exit("firewall", 3)
        r = sb.run(["/etc/init.d/firewall", "restart_portmap"])
        assert r.returncode == 3, r
        (start, end), = sb.stub_calls("firewall")
        assert start["args"] == ["restart_portmap"] and start["argc"] == 1
        assert end["status"] == 3
        assert end["t"] - start["t"] >= 0.3
        assert start["uid"] == 0 and start["cwd"] == "/"
        assert sb.stub_env("firewall", start["pid"])["PATH"]
        assert sb.network_log() == []

        # What the daemon's start of the network script must look like, done by hand:
        # a new session, a blocked SIGHUP, an inherited descriptor 7.
        code = ("import os, signal\n"
                "signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGHUP})\n"
                "fd = os.open('/etc/config', os.O_RDONLY); os.dup2(fd, 7); os.close(fd)\n"
                "if os.fork() == 0:\n"
                "    os.setsid()\n"
                "    os.execv('/etc/init.d/network', ['network', 'stopwan'])\n"
                "os.wait()\n")
        r = sb.run([harness.PYTHON, "-c", code])
        assert r.returncode == 0, r
        (start, end), = sb.stub_calls("network")
        assert end is not None and end["status"] == 0
        assert start["args"] == ["stopwan"]
        assert start["pid"] == start["pgid"] == start["sid"]
        assert start["tty"] == 0
        assert start["sigblk"] == signal_mask(signal.SIGHUP)
        assert start["fds"][7] == "/etc/config"
        assert not any(t == "/etc/init.d/network" for t in start["fds"].values())


def test_concurrent_stub_calls_keep_whole_lines():
    with Sandbox() as sb:
        sb.set_stub_sleep("firewall", 0.2)
        r = sb.run(["sh", "-c", "for i in 1 2 3 4 5 6; do /etc/init.d/firewall restart_portmap"
                    " & done; wait"])
        assert r.returncode == 0, r
        calls = sb.stub_calls("firewall")
        assert len(calls) == 6 and all(end for _, end in calls)


STAND_IN = r"""
import socket, sys, threading, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 1900))
s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
             socket.inet_aton("239.255.255.250") + socket.inet_aton("192.168.1.1"))
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("192.168.1.1"))
out.bind(("192.168.1.1", 0))
web = socket.socket()
web.bind(("192.168.1.1", 8091)); web.listen(4)
def serve():
    while True:
        c, _ = web.accept()
        c.recv(4096)
        c.sendall(b"HTTP/1.1 200 OK\r\nCONTENT-LENGTH: 2\r\n\r\nok")
        c.close()
def notify():
    while True:
        out.sendto(b"NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive\r\n\r\n",
                   ("239.255.255.250", 1900))
        time.sleep(0.2)
threading.Thread(target=serve, daemon=True).start()
threading.Thread(target=notify, daemon=True).start()
print("ready", flush=True)
while True:
    data, peer = s.recvfrom(4096)
    if data.startswith(b"M-SEARCH"):
        out.sendto(b"HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://192.168.1.1:8091/d\r\n\r\n", peer)
"""


def test_lan_plumbing_without_the_daemon():
    """SSDP both ways across lan0/lanpeer0, HTTP to the LAN address, GENA to the peer."""
    with Sandbox() as sb:
        with open(sb.workdir + "/stand_in.py", "w") as f:
            f.write(STAND_IN)
        p = subprocess.Popen([QSANDBOX, "run", sb.name, harness.PYTHON, sb.workdir + "/stand_in.py"],
                             stdout=subprocess.PIPE)
        try:
            assert p.stdout.readline() == b"ready\n"
            found = sb.msearch("ssdp:all", timeout=1)
            assert len(found) == 1 and found[0]["_from"][0] == LAN_ADDR, found
            seen = sb.listen_notify(0.7)
            assert seen and all(m["_from"][0] == LAN_ADDR for m in seen), seen
            assert sb.http("GET", "/d").body == b"ok"
        finally:
            p.kill()
            p.wait()

        with EventReceiver(sb) as rx:
            s = sb.socket()
            with s:
                s.bind((LAN_ADDR, 0))
                s.connect((PEER_ADDR, rx.port))
                body = (b'<e:propertyset xmlns:e="urn:schemas-upnp-org:event-1-0"><e:property>'
                        b'<A>1</A></e:property><e:property><B></B></e:property></e:propertyset>')
                s.sendall(b"NOTIFY / HTTP/1.1\r\nSID: uuid:x\r\nSEQ: 0\r\nCONTENT-LENGTH: %d"
                          b"\r\n\r\n%s" % (len(body), body))
                assert s.recv(100).startswith(b"HTTP/1.1 200")
            assert rx.wait_events(1, 5) == [[("A", "1"), ("B", "")]]
            assert rx.notifications[0].sid == "uuid:x" and rx.notifications[0].seq == 0


def test_eth0_frames_are_counted():
    with Sandbox() as sb:
        c0 = sb.eth0_counters()
        sb.send_eth0_frames(10, 100)
        sb.send_eth0_frames(3, 60, "tx")
        time.sleep(0.1)
        c1 = sb.eth0_counters()
        assert {k: c1[k] - c0[k] for k in c0} == {
            "rx_packets": 10, "rx_bytes": 1000, "tx_packets": 3, "tx_bytes": 180}


def test_sandboxes_side_by_side():
    with Sandbox() as a, Sandbox() as b:
        a.write("/var/conf/config", "A=1\n")
        assert b.read("/var/conf/config") != b"A=1\n"
        with EventReceiver(a) as ra, EventReceiver(b, port=ra.port) as rb:
            assert ra.url == rb.url


def test_cleanup():
    with Sandbox() as sb:
        holder = sb._holder
        r = sb.client(["sh", "-c", "sleep 60 </dev/null >/dev/null 2>&1 & echo $!"])
        left = int(r.stdout)
    assert gone(sb.name) and not alive(holder) and not alive(left)

    try:
        with Sandbox() as sb:
            raise KeyError("a failing test")
    except KeyError:
        pass
    assert gone(sb.name)

    assert subprocess.run([QSANDBOX, "down", sb.name]).returncode == 0
    assert subprocess.run([QSANDBOX, "down", sb.name]).returncode == 0


CHILD = r"""
import sys, time
sys.path.insert(0, %r)
import harness
with harness.Sandbox() as sb:
    print(sb.name, flush=True)
    time.sleep(60)
"""


def test_cleanup_when_interrupted_or_killed():
    code = CHILD % harness.HERE
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        p = subprocess.Popen([harness.PYTHON, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        name = p.stdout.readline().decode().strip()
        assert name and not gone(name)
        p.send_signal(sig)
        p.wait(20)
        assert gone(name), (sig, name)

    p = subprocess.Popen([harness.PYTHON, "-c", code], stdout=subprocess.PIPE)
    name = p.stdout.readline().decode().strip()
    p.kill()
    p.wait(20)
    assert not gone(name)
    os.utime("/run/qsandbox/" + name, (0, 0))  # older than the grace time of --stale
    with Sandbox() as mine:
        assert subprocess.run([QSANDBOX, "down", "--stale"]).returncode == 0
        assert gone(name)
        assert not gone(mine.name), "--stale took a live sandbox"


# What a daemon may write to its standard error, and whether the harness takes it for a
# sanitizer's report.
STDERR_TEXTS = [
    ("==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6e0000d6", True),
    ("==12==ERROR: LeakSanitizer: detected memory leaks\n\nDirect leak of 24 byte(s)", True),
    ("uri.c:207:23: runtime error: pointer index expression with base 0x60 overflowed", True),
    ("SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior uri.c:207:23", True),
    ("Shutting down on signal 15...", False),
    ("Error with UpnpInit -- UPNP_E_SOCKET_BIND", False),
]


def raises_report(fn):
    try:
        fn()
    except harness.SanitizerReport:
        return True
    return False


def test_sanitizer_reports_fail_the_scenario():
    """A stand-in daemon writes its first argument to standard error and ends: the harness
    finds a report when the run is waited for, when the next start would empty the log, and
    when the sandbox closes."""
    fake = "/run/qsandbox-fake-%d" % os.getpid()
    with open(fake, "w") as f:
        f.write('#!/bin/sh\nprintf "%s\\n" "$1" >&2\nexit 1\n')
    os.chmod(fake, 0o755)
    saved, harness.QUILLAN_BIN = harness.QUILLAN_BIN, fake
    try:
        for text, report in STDERR_TEXTS:
            with Sandbox() as sb:
                sb.start(text)
                assert raises_report(lambda: sb.wait_exit(5)) == report, text
                assert sb.stderr() == text + "\n"
                assert not raises_report(lambda: sb.wait_exit(5)), "reported twice: " + text

                sb.start(text)
                assert harness.wait_for(lambda: not sb.running(), 5)
                assert raises_report(lambda: sb.start("")) == report, text
                sb.wait_exit(5)

                sb.start(text)
                assert harness.wait_for(lambda: not sb.running(), 5)
                assert raises_report(sb.close) == report, text
                assert not sb.up
    finally:
        harness.QUILLAN_BIN = saved
        os.unlink(fake)


# ---- against the real daemon ---------------------------------------------------------------

def test_harness_against_quillan():
    harness.require_quillan()
    with Sandbox() as sb:
        pid = sb.start_quillan()
        assert sb.pid() == pid and sb.running()
        assert sb.read("/var/run/quillan.pid") == b"%d" % pid

        found = sb.msearch(IGD, timeout=3, count=1)
        assert found and all(m["st"] == IGD for m in found), found
        assert found[0]["location"] == "http://192.168.1.1:8091/descrip.xml"

        desc = sb.description()
        assert b"<URLBase>http://192.168.1.1:8091</URLBase>" in desc
        assert desc.endswith(open(os.path.join(TREE, "etc/xml/desc_base_0.xml"), "rb").read())
        assert sb.http("GET", "/WANIPCn.xml").body == sb.read("/etc/xml/WANIPCn.xml")

        status, _, body = sb.soap("WANIPConnection", "GetExternalIPAddress")
        assert status == 200, body
        assert response_args(body) == {"NewExternalIPAddress": LAN_ADDR}
        assert sb.query_state_variable("Layer3Forwarding", "DefaultConnectionService") == \
            (200, "WANIPConnection")

        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            events = rx.wait_events(1, 10, sid=sid)
            assert [n for n, _ in events[0]][:3] == [
                "ConnectionType", "PossibleConnectionTypes", "ConnectionStatus"], events
            assert len(events[0]) == 10

        r = sb.client(["upnpc", "-s"], timeout=30)
        assert b"Found valid IGD" in r.stdout or b"found" in r.stdout.lower(), r.stdout

        with NotifyListener(sb) as nl:
            assert sb.stop() == 0
            assert nl.wait(lambda m: m.get("nts") == "ssdp:byebye", 5), nl.messages
        assert not sb.running()


def test_daemon_status_and_leftovers():
    harness.require_quillan()
    with Sandbox() as sb:
        sb.start("-p", "80")
        assert sb.wait_exit(10) == 1
        assert "Usage: quillan" in sb.stderr() and sb.stdout() == ""

        with NotifyListener(sb) as nl:
            pid = sb.start_quillan("-p", "9000")
            assert sb.port == 9000
            assert nl.wait(lambda m: m.get("nts") == "ssdp:alive", 5)
        sb.signal(signal.SIGKILL)
        assert sb.wait_exit(5) == -signal.SIGKILL

        pid = sb.start(env={"QS_MARK": "a b"})
        sb.wait_ready()
        environ = open("/proc/%d/environ" % pid, "rb").read().split(b"\0")
        # The sanitizers' options are handed on (the sanitized run sets them).
        handed_on = [("%s=%s" % (k, os.environ[k])).encode() for k in SANITIZER_OPTIONS
                     if k in os.environ]
        assert sorted(filter(None, environ)) == sorted(
            [b"HOME=/", b"PATH=/usr/sbin:/usr/bin:/sbin:/bin", b"QS_MARK=a b"] + handed_on), environ
        status = open("/proc/%d/status" % pid).read()
        assert re.search(r"^SigIgn:\s*0+$", status, re.M), status
        assert sorted(os.listdir("/proc/%d/fd" % pid))[:3] == ["0", "1", "2"]
        assert os.readlink("/proc/%d/fd/0" % pid) == "/dev/null"
        assert os.readlink("/proc/%d/cwd" % pid) == "/"
        name = sb.name
    assert gone(name) and not alive(pid), "down left the daemon running"


if __name__ == "__main__":
    harness.run_tests(globals())
