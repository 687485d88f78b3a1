"""End-to-end harness: quillan in the sandbox, driven like a control point.

A scenario is a small script tests/e2e/test_<name>.py (ctest case e2e.<name>):

    import harness
    from harness import Sandbox, EventReceiver

    def test_add_port_mapping():
        with Sandbox() as sb:
            sb.start_quillan()                   # start + wait_ready
            status, _, body = sb.soap("WANIPConnection", "AddPortMapping", [
                ("NewRemoteHost", ""), ("NewExternalPort", "880"), ("NewProtocol", "TCP"),
                ("NewInternalPort", "80"), ("NewInternalClient", "192.168.1.100"),
                ("NewEnabled", "1"), ("NewPortMappingDescription", "web"),
                ("NewLeaseDuration", "0")])
            assert status == 200, body
            assert b"TCP:880:1:100:80:web\\n" in sb.read("/var/conf/portmapping.conf")
            assert sb.firewall_log()[0]["args"] == ["restart_portmap"]
            assert sb.stop() == 0

    if __name__ == "__main__":
        harness.run_tests(globals())

Design: the test process stays in the machine's namespaces. Every socket the helpers
make is created inside the sandbox's network namespace (setns on the creating thread,
then back), so SOAP, GENA, SSDP and raw frames run in-process, fast and bounded, and
threads are free to call them. Files of the router (/etc, /var, /tmp inside) are reached
through /proc/<holder>/root, commands through `qsandbox run` (router file system) and
`qsandbox client` (network namespace only, normal file system). Addresses: the daemon
listens on LAN_ADDR 192.168.1.1 (lan0); control points and event receivers sit on
PEER_ADDR 192.168.1.2 (lanpeer0). Nothing can leave the namespace: it has no route out.

Environment: QUILLAN_BIN (the daemon; default build/gateway/quillan), QSANDBOX (the tool;
default sandbox/qsandbox of this repository). ctest passes both. QUILLAN_EMULATOR, when set,
names the emulator QUILLAN_BIN runs the daemon through (the router's build under qemu-user,
from scripts/cross-ppc). QUILLAN_SANITIZED=1 (the e2e.<name>.san cases, against quillan.san)
makes a sandbox stop a daemon still running when it closes, with SIGTERM and a bounded wait, so
that LeakSanitizer checks at its exit.

Sanitizer reports: every run of the daemon is looked at once it has ended (wait_exit, stop)
or when the next start would empty its log, and at close; an ASan, LSan or UBSan report in
its standard error raises SanitizerReport (an AssertionError) with the report.

API
Sandbox(name=None, tree=None, ipv6=False)
                                    context manager; unique name by default. tree: a
                                    router tree directory (default sandbox/router).
                                    ipv6: IPv6 on, the links' link-local addresses
                                    tentative for about 5 s after they came up (qsandbox
                                    up --ipv6)
  .start(*args, env=None) -> pid    start quillan with args (e.g. "-p", "9000"); returns.
                                    Environment: PATH, HOME=/, *SAN_OPTIONS, env (dict).
                                    quillan.out/.err are emptied at each start
  .start_quillan(*args, timeout=10) start + wait_ready
  .wait_ready(timeout=10)           the description answers and the device answers an
                                    M-SEARCH; raises DaemonExited if it ended meanwhile
  .stop(sig=SIGTERM, timeout=10)    -> exit status (minus the signal if killed by one);
                                    raises DaemonHung (after SIGKILL) on timeout
  .wait_exit(timeout=10)            -> exit status of a daemon that ends by itself
  .check_sanitizers()               raises SanitizerReport if the daemon's stderr holds one
  .signal(sig)  .pid()  .running()  .port (as started)  .stdout()  .stderr() (texts)
  .memory_kb() -> {"VmHWM": kB, "VmRSS": kB} of the running daemon
  .read(path) -> bytes   .write(path, bytes|str)   .exists(path)   .remove(path)
  .stat(path)            files inside the router namespace (path as the daemon sees it)
  .run(argv, timeout=10, input=None)     -> CompletedProcess, inside (net + mount)
  .client(argv, timeout=10, input=None)  -> CompletedProcess, network namespace only
  .run_python(code, timeout=10)          -> CompletedProcess of /usr/bin/python3 -c code
                                            in the network namespace
  .firewall_log() / .network_log()  -> list of dicts, one per line of the stub's log:
        event ("start"/"end"), t (float s), pid ppid pgid sid tty argc (int),
        args (list), status (int, end lines), sigblk sigign (int masks as in
        /proc/PID/status, start lines; signal_mask(*sigs) builds one; SIGQUIT, which
        the stubs' bash ignores by itself, is left out of sigign),
        fds (dict fd -> target, start lines; the stub's descriptor on its own script
        left out), uid, cwd. stub_calls(script) pairs them: list of (start, end|None).
  .stub_env(script, pid) -> dict    environment the stub saw in call pid
  .set_stub_sleep(script, seconds)  the stub sleeps that long before its "end" line
  .set_stub_exit(script, status)    its exit status (default 0)
  .logdir                           host path of log/ (quillan.out, quillan.err, stubs)
  .netns()                          context: the calling thread in the sandbox's netns
  .socket(family, type)             a socket created inside the netns
  HTTP / SOAP / GENA (port defaults to .port):
  .http(method, path, headers=(), body=b"", port=None) -> Response
  .http_raw(data: bytes, port=None) -> Response    exact bytes on the wire
  .description() -> bytes           GET /descrip.xml (200 required)
  .served() -> bool                 the description answers 200 (within 2 s)
  .soap(service, action, args=[(name, value)], port=None, escape=True)
        -> (status, headers, body)  service: "WANIPConnection", "WANCommonInterfaceConfig",
                                    "Layer3Forwarding" (control URLs of the bundled tree;
                                    Sandbox.services maps them and may be changed)
  .soap_raw(data: bytes, port=None) -> (status, headers, body)
  .query_state_variable(service, var) -> (status, value) or (status, errorCode int)
  .port_mapping_listing() -> list of "proto:ext:enabled:client:int:desc:lease", as
                                    GetGenericPortMappingEntry lists them from index 0
  The router's files:
  .records() -> str                 the record lines of RECORD_FILE after its header (the
                                    four lines the daemon writes, asserted whole)
  .set_update_enable(value)         rewrites UPNP_UPDATE_ENABLE in /var/conf/config
  .reload(receiver, sid) -> dict    SIGHUP, and the WANIPConnection event that follows the
                                    reload (subscription sid of an EventReceiver)
  .subscribe(service, receiver|url, timeout=1800) -> SID (asserts 200)
  .subscribe_raw(service, headers) -> Response
  .renew(service, sid, timeout=1800) -> Response     .unsubscribe(service, sid) -> Response
  SSDP (sent from PEER_ADDR out of lanpeer0):
  .msearch(st, timeout=3, mx=1, count=None) -> list of header dicts (lower-case names;
                                    "_from" (ip, port), "_start" line); collects until
                                    timeout, or until count answers came
  .msearch_raw(data: bytes, timeout=3, dest=SSDP_ADDR, count=None) -> the same
  .listen_notify(timeout) -> list of NOTIFY header dicts (alive/byebye seen on the LAN)
  NotifyListener(sb): context; collects NOTIFYs in a thread: .messages, .wait(pred, timeout)
  Counters of eth0 (the WAN link):
  .send_eth0_frames(n, size=100, direction="rx")  AF_PACKET: "rx" sends on eth0peer
                                    (eth0 receives), "tx" sends on eth0 itself
  .eth0_counters() -> dict rx_bytes rx_packets tx_bytes tx_packets (/proc/net/dev)
EventReceiver(sb, port=0)           context; HTTP server on PEER_ADDR in a thread,
                                    answers NOTIFY with .status (200)
  .url  .notifications (list of Notification: headers, body, props, sid, seq, time)
  .wait_events(n, timeout=10, sid=None) -> list of property lists [(name, value), ...]
                                    (fewer than n if the time ran out)
Parsing (upnp_wire.py, re-exported here): fault_code(body) -> int|None,
  fault_description(body), response_args(body) -> dict in order, response_pairs(body)
  -> list, parse_propertyset(body) -> list, soap_envelope(type, action, args, escape)
add_args(port, proto="TCP", iport=port, client="192.168.1.100", enabled=1, desc="",
  lease=0) -> the arguments of an AddPortMapping, in the action's order;
  delete_args(port, proto) -> those of a DeletePortMapping
Constants: LAN_ADDR, PEER_ADDR, DEFAULT_PORT, SERVICES, UDNS (of the bundled tree),
  RECORD_FILE, RECORD_HEADER (its first two lines), CONTROL_NS, QUILLAN_BIN, QSANDBOX, PYTHON.
Test runner: run_tests(globals()) (tests/runner.py, shared with the watchdog suite) runs
  every test_* function in order, or those named on the command line, prints one line per
  test and "N passed, N failed, N skipped"; Skip("why") / require_quillan() skip (exit 77
  when all skipped; start every daemon test with require_quillan()); require_native("why")
  skips where QUILLAN_EMULATOR is set (why: what the emulator cannot show).
  wait_for(pred, timeout, interval=0.05) -> the true value or None. signal_mask(*sigs) -> int.

The bundled tree (sandbox/router) has no /var/conf/portmapping.conf: a fresh router.
Write one before start() where a scenario needs records. ctest properties of a scenario
go into lines "# ctest: TIMEOUT 600" (see CMakeLists.txt).
"""

import contextlib
import ctypes
import itertools
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time

# The wire helpers live in upnp_wire.py; scenarios take them from here.
from upnp_wire import (IP_MULTICAST_ALL, LAN_ADDR, PEER_ADDR, SSDP_ADDR,  # noqa: F401
                       EventReceiver, Notification, NotifyListener, Response, collect_udp,
                       fault_code, fault_description, parse_propertyset, parse_ssdp,
                       read_response, response_args, response_pairs, soap_envelope, wait_for)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# The runner both Python suites share.
sys.path.insert(0, os.path.dirname(HERE))
from runner import Skip, run_tests  # noqa: E402,F401

QSANDBOX = os.environ.get("QSANDBOX") or os.path.join(REPO, "sandbox", "qsandbox")
QUILLAN_BIN = os.environ.get("QUILLAN_BIN") or os.path.join(REPO, "build", "gateway", "quillan")
QUILLAN_EMULATOR = os.environ.get("QUILLAN_EMULATOR", "")
# The daemon's life cycle in a sandbox, owned by the sandbox tool's own module.
sys.path.insert(0, os.path.dirname(os.path.abspath(QSANDBOX)))
import lifecycle  # noqa: E402

PYTHON = "/usr/bin/python3"

DEFAULT_PORT = 8091

# service -> (control URL, event URL, service type), as in sandbox/router's description.
SERVICES = {
    "Layer3Forwarding": ("/control/L3Frwd1", "/event/L3Frwd1",
                         "urn:schemas-upnp-org:service:Layer3Forwarding:1"),
    "WANCommonInterfaceConfig": ("/control/WANCommonIFC1", "/event/WANCommonIFC1",
                                 "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"),
    "WANIPConnection": ("/control/WANIPConn1", "/event/WANIPConn1",
                        "urn:schemas-upnp-org:service:WANIPConnection:1"),
}
UDNS = {
    "Layer3Forwarding": "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0",
    "WANCommonInterfaceConfig": "uuid:upnp-WANDevice-1_0-0093817264r0",
    "WANIPConnection": "uuid:upnp-WANConnectionDevice-1_0-0093817264r0",
}
CONTROL_NS = "urn:schemas-upnp-org:control-1-0"
RECORD_FILE = "/var/conf/portmapping.conf"
RECORD_HEADER = [
    b"# This file holds the portmapping records which are maintained by both quillan & dorrik.",
    b"# Format: external port:protocol:status:lan host ip last part:internal port:description"]
SIGTERM = signal.SIGTERM

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


class DaemonExited(AssertionError):
    pass


class DaemonHung(AssertionError):
    pass


class SanitizerReport(AssertionError):
    pass


SANITIZED = os.environ.get("QUILLAN_SANITIZED") == "1"
# The first line of an ASan or LSan report, a UBSan diagnostic, or the summary of either.
SANITIZER_REPORT = re.compile(
    r"^==\d+==ERROR: \w+Sanitizer|: runtime error: |^SUMMARY: \w+Sanitizer", re.M)
# How long a closing sandbox waits for a sanitized daemon to end: its shutdown is bounded by
# 5 s, the leak check and the reports take a few more.
SANITIZED_STOP_TIMEOUT = 30


def require_quillan():
    if not (os.path.isfile(QUILLAN_BIN) and os.access(QUILLAN_BIN, os.X_OK)):
        raise Skip("no quillan binary at %s" % QUILLAN_BIN)


def require_native(why):
    if QUILLAN_EMULATOR:
        raise Skip("quillan runs under %s: %s" % (QUILLAN_EMULATOR, why))


def _setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        e = ctypes.get_errno()
        raise OSError(e, "setns: " + os.strerror(e))


# ---------------------------------------------------------------------------------------
# Cleanup on every way out: context managers, atexit, SIGTERM/SIGHUP turned into SystemExit

_live = set()
_cleanup_installed = False
_stale_swept = False


def _install_cleanup():
    global _cleanup_installed
    if _cleanup_installed:
        return
    _cleanup_installed = True
    import atexit
    atexit.register(lambda: [sb.close() for sb in list(_live)])

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)
    if threading.current_thread() is threading.main_thread():
        for s in (signal.SIGTERM, signal.SIGHUP):
            signal.signal(s, on_signal)


_counter = itertools.count()


def _qsandbox(*args, timeout=30, input=None, check=True):
    p = subprocess.run([QSANDBOX] + list(args), input=input, capture_output=True,
                       timeout=timeout)
    if check and p.returncode != 0:
        raise RuntimeError("qsandbox %s failed (%d): %s" % (
            " ".join(args), p.returncode, p.stderr.decode(errors="replace").strip()))
    return p


class Sandbox:
    services = SERVICES

    def __init__(self, name=None, tree=None, ipv6=False):
        self.name = name or "t%d-%d" % (os.getpid(), next(_counter))
        self.tree = tree
        self.ipv6 = ipv6
        self.port = DEFAULT_PORT
        self.up = False
        self.services = dict(SERVICES)
        self._holder = None
        # True while a run of the daemon has not been looked at for sanitizer reports.
        self._unchecked = False
        self.workdir = "/run/qsandbox/" + self.name
        self.logdir = self.workdir + "/log"

    # -- lifecycle -------------------------------------------------------------------
    def __enter__(self):
        global _stale_swept
        _install_cleanup()
        if not _stale_swept:
            _stale_swept = True
            _qsandbox("down", "--stale", check=False)
        args = ["up", self.name, "--owner", str(os.getpid())]
        if self.tree:
            args += ["--tree", self.tree]
        if self.ipv6:
            args.append("--ipv6")
        _qsandbox(*args)
        self.up = True
        _live.add(self)
        self._holder = int(_qsandbox("holder", self.name).stdout)
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is not None and self.up:
            # A sanitizer report carries the daemon's standard error itself.
            self._dump_logs(skip_stderr=issubclass(exc_type, SanitizerReport))
            # The test has failed already; what the daemon reported is in the logs above.
            self._unchecked = False
        self.close()
        return False

    def close(self):
        if not self.up:
            return
        try:
            if SANITIZED and lifecycle.send(self.workdir, signal.SIGTERM):
                lifecycle.wait(self.workdir, SANITIZED_STOP_TIMEOUT)
            report = self._take_report()
        finally:
            self.up = False
            _live.discard(self)
            _qsandbox("down", self.name, check=False)
        if report:
            raise SanitizerReport(report)

    def _take_report(self):
        """The sanitizer report of the last run, once (None when it had none)."""
        if not self._unchecked:
            return None
        self._unchecked = False
        text = self.stderr()
        m = SANITIZER_REPORT.search(text)
        if m is None:
            return None
        start = text.rfind("\n", 0, m.start()) + 1
        return "sanitizer report of quillan in sandbox %s:\n%s" % (
            self.name, text[start:start + 20000])

    def check_sanitizers(self):
        report = self._take_report()
        if report:
            raise SanitizerReport(report)

    def _dump_logs(self, skip_stderr=False):
        for f in ("quillan.err", "quillan.out", "firewall.log", "network.log"):
            if skip_stderr and f == "quillan.err":
                continue
            p = os.path.join(self.logdir, f)
            try:
                data = open(p, "rb").read()
            except OSError:
                continue
            if data:
                tail = data[-4000:].decode(errors="replace")
                sys.stderr.write("---- %s (%s) ----\n%s\n" % (f, self.name, tail))

    # -- the daemon ------------------------------------------------------------------
    def start(self, *args, env=None):
        args = [str(a) for a in args]
        self.port = DEFAULT_PORT
        if len(args) == 2 and args[0] == "-p" and args[1].isdigit():
            self.port = int(args[1])
        e = dict(os.environ)
        e["QUILLAN_BIN"] = QUILLAN_BIN
        opts = []
        for k, v in (env or {}).items():
            opts += ["--env", "%s=%s" % (k, v)]
        # The start empties the log of the run before.
        if self._status() is not None:
            self.check_sanitizers()
        self._unchecked = True
        p = subprocess.run([QSANDBOX, "start", self.name] + opts + ["--"] + args, env=e,
                           capture_output=True, timeout=30)
        if p.returncode != 0:
            raise RuntimeError("qsandbox start: " + p.stderr.decode(errors="replace"))
        return int(p.stdout)

    def start_quillan(self, *args, timeout=10):
        pid = self.start(*args)
        self.wait_ready(timeout)
        return pid

    # The files that record the daemon's life are lifecycle.py's, as for qsandbox itself.
    def _status(self):
        return lifecycle.exit_status(self.workdir)

    def pid(self):
        return lifecycle.pid(self.workdir)

    def running(self):
        return lifecycle.running(self.workdir)

    def memory_kb(self):
        values = {}
        with open("/proc/%d/status" % self.pid()) as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmHWM", "VmRSS"):
                    values[key] = int(rest.split()[0])
        assert len(values) == 2, "no memory figures for the daemon"
        return values

    def signal(self, sig):
        assert lifecycle.send(self.workdir, sig), "quillan is not running"

    def wait_exit(self, timeout=10):
        st = lifecycle.wait(self.workdir, timeout)
        if st is None:
            raise DaemonHung("quillan still runs after %s s" % timeout)
        self.check_sanitizers()
        return st

    def stop(self, sig=SIGTERM, timeout=10):
        assert self.pid() is not None, "quillan was not started"
        lifecycle.send(self.workdir, sig)
        try:
            return self.wait_exit(timeout)
        except DaemonHung:
            lifecycle.send(self.workdir, signal.SIGKILL)
            self.wait_exit(5)
            raise DaemonHung("quillan did not end within %s s of signal %d" % (timeout, sig))

    def stdout(self):
        return self._log("quillan.out")

    def stderr(self):
        return self._log("quillan.err")

    def _log(self, name):
        try:
            return open(os.path.join(self.logdir, name), "rb").read().decode(errors="replace")
        except OSError:
            return ""

    def wait_ready(self, timeout=10):
        """The description is served and the registered device answers a search."""
        deadline = time.monotonic() + timeout
        step = "description"
        while time.monotonic() < deadline:
            st = self._status()
            if st is not None:
                raise DaemonExited("quillan ended with status %d during start-up; stderr:\n%s"
                                   % (st, self.stderr()))
            if step == "description":
                try:
                    r = self.http("GET", "/descrip.xml", timeout=1)
                    if r.status == 200:
                        step = "search"
                        continue
                except OSError:
                    pass
                time.sleep(0.05)
            else:
                left = deadline - time.monotonic()
                found = self.msearch("upnp:rootdevice", timeout=min(1.5, max(left, 0.1)),
                                     count=1)
                if any((":%d/" % self.port) in m.get("location", "") for m in found):
                    return
        raise AssertionError("quillan not ready after %s s (%s); stderr:\n%s"
                             % (timeout, step, self.stderr()))

    # -- files and commands inside ---------------------------------------------------
    def _inside(self, path):
        assert path.startswith("/"), path
        return "/proc/%d/root%s" % (self._holder, path)

    def read(self, path):
        with open(self._inside(path), "rb") as f:
            return f.read()

    def write(self, path, data):
        if isinstance(data, str):
            data = data.encode()
        p = self._inside(path)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    def exists(self, path):
        return os.path.lexists(self._inside(path))

    def remove(self, path):
        p = self._inside(path)
        if os.path.isdir(p) and not os.path.islink(p):
            import shutil
            shutil.rmtree(p)
        elif os.path.lexists(p):
            os.unlink(p)

    def stat(self, path):
        return os.lstat(self._inside(path))

    def run(self, argv, timeout=10, input=None):
        return subprocess.run([QSANDBOX, "run", self.name] + list(argv), input=input,
                              capture_output=True, timeout=timeout)

    def client(self, argv, timeout=10, input=None):
        return subprocess.run([QSANDBOX, "client", self.name] + list(argv), input=input,
                              capture_output=True, timeout=timeout)

    def run_python(self, code, timeout=10):
        return self.client([PYTHON, "-c", code], timeout=timeout)

    # -- stubs of /etc/init.d ----------------------------------------------------------
    def firewall_log(self):
        return self._stub_log("firewall")

    def network_log(self):
        return self._stub_log("network")

    def _stub_log(self, script):
        try:
            text = open(os.path.join(self.logdir, script + ".log")).read()
        except OSError:
            return []
        # The stub may be writing its last line right now: only lines that a newline ends count.
        return [parse_stub_line(line) for line in text.split("\n")[:-1] if line]

    def stub_calls(self, script):
        lines = self._stub_log(script)
        calls = []
        for s in (x for x in lines if x["event"] == "start"):
            end = next((x for x in lines if x["event"] == "end" and x["pid"] == s["pid"]), None)
            calls.append((s, end))
        return calls

    def stub_env(self, script, pid):
        env = {}
        with open(os.path.join(self.logdir, "%s.%d.env" % (script, pid)), "rb") as f:
            for item in f.read().split(b"\0"):
                if item:
                    k, _, v = item.decode(errors="replace").partition("=")
                    env[k] = v
        return env

    def set_stub_sleep(self, script, seconds):
        self._stub_setting(script, "sleep", seconds)

    def set_stub_exit(self, script, status):
        self._stub_setting(script, "exit", status)

    def _stub_setting(self, script, what, value):
        p = os.path.join(self.logdir, "%s.%s" % (script, what))
        if value is None:
            with contextlib.suppress(FileNotFoundError):
                os.unlink(p)
        else:
            with open(p, "w") as f:
                f.write("%s\n" % value)

    # -- network namespace -------------------------------------------------------------
    @contextlib.contextmanager
    def netns(self):
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        try:
            target = os.open("/run/netns/qs-" + self.name, os.O_RDONLY | os.O_CLOEXEC)
            try:
                _setns(target)
                try:
                    yield
                finally:
                    _setns(own)
            finally:
                os.close(target)
        finally:
            os.close(own)

    def socket(self, family=socket.AF_INET, type=socket.SOCK_STREAM, proto=0):
        with self.netns():
            return socket.socket(family, type, proto)

    # -- HTTP, SOAP, GENA --------------------------------------------------------------
    def _connect(self, port, timeout):
        s = self.socket()
        s.settimeout(timeout)
        try:
            s.bind((PEER_ADDR, 0))
            s.connect((LAN_ADDR, port or self.port))
        except BaseException:
            s.close()
            raise
        return s

    def http_raw(self, data, port=None, timeout=10):
        s = self._connect(port, timeout)
        with s:
            s.sendall(data)
            return read_response(s, timeout)

    def http(self, method, path, headers=(), body=b"", port=None, timeout=10):
        if isinstance(body, str):
            body = body.encode()
        lines = ["%s %s HTTP/1.1" % (method, path),
                 "HOST: %s:%d" % (LAN_ADDR, port or self.port)]
        lines += ["%s: %s" % kv for kv in headers]
        if body or method in ("POST", "NOTIFY"):
            lines.append("CONTENT-LENGTH: %d" % len(body))
        data = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
        return self.http_raw(data, port, timeout)

    def description(self):
        r = self.http("GET", "/descrip.xml")
        assert r.status == 200, "GET /descrip.xml: %d" % r.status
        return r.body

    def served(self):
        try:
            return self.http("GET", "/descrip.xml", timeout=2).status == 200
        except OSError:
            return False

    def soap(self, service, action, args=(), port=None, escape=True, timeout=10):
        control, _, stype = self.services[service]
        body = soap_envelope(stype, action, args, escape)
        return self.soap_post(control, '"%s#%s"' % (stype, action), body, port, timeout)

    def soap_post(self, path, soapaction, body, port=None, timeout=10):
        r = self.http("POST", path, [("CONTENT-TYPE", 'text/xml; charset="utf-8"'),
                                     ("SOAPACTION", soapaction)], body, port, timeout)
        return r.status, r.headers, r.body

    def soap_raw(self, data, port=None, timeout=10):
        r = self.http_raw(data, port, timeout)
        return r.status, r.headers, r.body

    def reload(self, receiver, sid):
        """SIGHUP, then the WANIPConnection event (to receiver's subscription sid) that tells
        the reload is done; it goes out whether a file was read or not. Its variables as a
        dict."""
        seen = len(receiver.wait_events(0, timeout=0, sid=sid))
        self.signal(signal.SIGHUP)
        got = receiver.wait_events(seen + 1, sid=sid)
        assert len(got) == seen + 1, got
        return dict(got[-1])

    def set_update_enable(self, value):
        """Rewrites the UPNP_UPDATE_ENABLE line of /var/conf/config to value (a SIGHUP makes
        the daemon read it)."""
        config = self.read("/var/conf/config").decode("latin-1")
        lines = [("UPNP_UPDATE_ENABLE=%s" % value) if l.startswith("UPNP_UPDATE_ENABLE=")
                 else l for l in config.split("\n")]
        self.write("/var/conf/config", "\n".join(lines).encode("latin-1"))

    def records(self):
        """The record lines after the header, as text; the header (the daemon's two lines, a
        comment, "####") must be whole."""
        head = self.read(RECORD_FILE).split(b"\n", 4)
        assert len(head) == 5 and head[:2] == RECORD_HEADER and head[2].startswith(b"#") \
            and head[3] == b"####", head[:4]
        return head[4].decode(errors="replace")

    def port_mapping_listing(self):
        """The port mappings as GetGenericPortMappingEntry lists them, index 0 up to its
        first refusal (which must be -501), each as "proto:ext:enabled:client:int:desc:lease"
        (NewRemoteHost, always empty, checked and left out)."""
        entries = []
        for index in range(130):
            status, _, body = self.soap("WANIPConnection", "GetGenericPortMappingEntry",
                                        [("NewPortMappingIndex", str(index))])
            if status != 200:
                assert fault_code(body) == -501, body
                return entries
            a = response_args(body)
            assert a["NewRemoteHost"] == "", a
            entries.append("%s:%s:%s:%s:%s:%s:%s" % (
                a["NewProtocol"], a["NewExternalPort"], a["NewEnabled"], a["NewInternalClient"],
                a["NewInternalPort"], a["NewPortMappingDescription"], a["NewLeaseDuration"]))
        raise AssertionError("more than 128 entries")

    def query_state_variable(self, service, var, port=None, timeout=10):
        control = self.services[service][0]
        body = soap_envelope(CONTROL_NS, "QueryStateVariable", [("u:varName", var)])
        status, _, rbody = self.soap_post(control, '"%s#QueryStateVariable"' % CONTROL_NS,
                                          body, port, timeout)
        if status == 200:
            return status, response_args(rbody).get("return", "")
        return status, fault_code(rbody)

    def subscribe_raw(self, service, headers, port=None, timeout=10):
        return self.http("SUBSCRIBE", self.services[service][1], headers, port=port,
                         timeout=timeout)

    def subscribe(self, service, receiver, timeout=1800, port=None):
        url = receiver if isinstance(receiver, str) else receiver.url
        r = self.subscribe_raw(service, [("CALLBACK", "<%s>" % url), ("NT", "upnp:event"),
                                         ("TIMEOUT", "Second-%d" % timeout)], port)
        assert r.status == 200, "SUBSCRIBE %s: %d %r" % (service, r.status, r.body)
        sid = r.headers.get("sid")
        assert sid, "SUBSCRIBE %s: no SID in %r" % (service, r.headers)
        return sid

    def renew(self, service, sid, timeout=1800, port=None):
        return self.subscribe_raw(service, [("SID", sid), ("TIMEOUT", "Second-%d" % timeout)],
                                  port)

    def unsubscribe(self, service, sid, port=None):
        return self.http("UNSUBSCRIBE", self.services[service][1], [("SID", sid)], port=port)

    # -- SSDP ------------------------------------------------------------------------
    def _ssdp_socket(self):
        s = self.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(PEER_ADDR))
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 2)
        # Only the copy that crossed the wire to lan0, never a local loop-back one.
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
        s.bind((PEER_ADDR, 0))
        return s

    def msearch(self, st, timeout=3, mx=1, count=None):
        data = ("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                "MAN: \"ssdp:discover\"\r\nMX: %d\r\nST: %s\r\n\r\n" % (mx, st)).encode()
        return self.msearch_raw(data, timeout, count=count)

    def msearch_raw(self, data, timeout=3, dest=SSDP_ADDR, count=None):
        with self._ssdp_socket() as s:
            s.sendto(data, dest)
            return collect_udp(s, timeout, lambda m: True, count)

    def listen_notify(self, timeout):
        with NotifyListener(self) as nl:
            time.sleep(timeout)
            return list(nl.messages)

    # -- eth0 counters ------------------------------------------------------------------
    def send_eth0_frames(self, n, size=100, direction="rx"):
        dev = {"rx": "eth0peer", "tx": "eth0"}[direction]
        assert size >= 14
        s = self.socket(socket.AF_PACKET, socket.SOCK_RAW, 0)
        with s:
            s.bind((dev, 0))
            src = s.getsockname()[4]
            # Locally administered unicast to nobody, an experimental ethertype:
            # counted by the link, dropped by the stack, answered by no one.
            frame = b"\x02\x00\x00\x00\x00\x01" + src + b"\x88\xb5"
            frame += bytes(size - len(frame))
            for _ in range(n):
                s.send(frame)

    def eth0_counters(self):
        with self.netns():
            text = open("/proc/thread-self/net/dev").read()
        for line in text.splitlines():
            name, _, rest = line.partition(":")
            if name.strip() == "eth0":
                v = [int(x) for x in rest.split()]
                return {"rx_bytes": v[0], "rx_packets": v[1], "tx_bytes": v[8],
                        "tx_packets": v[9]}
        raise AssertionError("no eth0 in /proc/net/dev of the sandbox")

# ---------------------------------------------------------------------------------------
# The stubs' log lines

def parse_stub_line(line):
    d = {}
    for field in line.split("\t"):
        k, _, v = field.partition("=")
        d[k] = v
    for k in ("pid", "ppid", "pgid", "sid", "tty", "argc", "status", "uid"):
        if k in d and re.fullmatch(r"-?\d+", d[k]):
            d[k] = int(d[k])
    for k in ("sigblk", "sigign"):
        if k in d:
            d[k] = int(d[k], 16)
    if "sigign" in d:
        d["sigign"] &= ~signal_mask(signal.SIGQUIT)   # the stub's bash ignores it itself
    d["t"] = float(d["t"])
    d["args"] = d["args"].split(" ") if d.get("args") else []
    if "fds" in d:
        fds = {}
        for item in filter(None, d["fds"].split(",")):
            fd, _, target = item.partition(">")
            fds[int(fd)] = target
        d["fds"] = fds
    return d


def add_args(port, proto="TCP", iport=None, client="192.168.1.100", enabled=1, desc="",
             lease=0):
    """The arguments of an AddPortMapping in the action's order; iport defaults to port."""
    return [("NewRemoteHost", ""), ("NewExternalPort", str(port)), ("NewProtocol", proto),
            ("NewInternalPort", str(port if iport is None else iport)),
            ("NewInternalClient", client), ("NewEnabled", str(enabled)),
            ("NewPortMappingDescription", desc), ("NewLeaseDuration", str(lease))]


def delete_args(port, proto):
    """The arguments of a DeletePortMapping."""
    return [("NewRemoteHost", ""), ("NewExternalPort", str(port)), ("NewProtocol", proto)]


def signal_mask(*sigs):
    """The SigBlk/SigIgn bit mask that the given signals make."""
    m = 0
    for s in sigs:
        m |= 1 << (int(s) - 1)
    return m
