"""Start-up of quillan: the command line, the pid file, and every start-up failure with its
message on standard error and its exit status."""

import os
import re
import signal
import socket
import time

import harness
from harness import LAN_ADDR, Sandbox, require_quillan

PID_FILE = "/var/run/quillan.pid"
USAGE = ("Usage: quillan [-p portnumber]\n"
         "The portnumber must larger than 1024. If the -p option is not specified, the default "
         "portnumber 8091 will be used.\n\n")

ACCEPTED = [
    ((), 8091),
    (("-p", "1025"), 1025),
    (("-p", "65534"), 65534),
    (("-p", "08091"), 8091),
]

REFUSED = [
    ("-p", "1024"), ("-p", "65536"), ("-p", "0"), ("-p", ""), ("-p", "99999999999"),
    ("-p", "80a"), ("-p", "-8091"), ("-p", "+8091"), ("-p", " 8091"),
    ("-P", "8091"), ("-p",), ("-p", "8091", "x"), ("8091",), ("-x",), ("",),
]


def url_base(description):
    m = re.search(rb"<URLBase>([^<]*)</URLBase>", description)
    return m.group(1).decode() if m else None


def test_accepted_command_lines():
    require_quillan()
    with Sandbox() as sb:
        for args, port in ACCEPTED:
            sb.remove(PID_FILE)
            pid = sb.start_quillan(*args)
            assert sb.port == port
            assert url_base(sb.description()) == "http://%s:%d" % (LAN_ADDR, port), args
            assert sb.read(PID_FILE) == str(pid).encode(), args
            assert sb.stop() == 0, args


def test_highest_port_ends_start_up_instead_of_hanging():
    """Accepted by the command line, but libupnp 1.14 never comes back from its start on it."""
    require_quillan()
    with Sandbox() as sb:
        pid = sb.start("-p", "65535")
        assert sb.wait_exit() == 1
        assert sb.stderr() == "Error with UpnpInit -- UPNP_E_SOCKET_BIND\n"
        assert sb.read(PID_FILE) == b"%d" % pid


def daemon_sockets(sb, pid, family):
    """(protocol, state, local address, port) of each socket of the daemon of one family
    ("inet" or "inet6"), as ss shows them."""
    out = sb.client(["ss", "-H", "-a", "-n", "-p", "-f", family]).stdout.decode()
    found = []
    for line in out.splitlines():
        if "pid=%d," % pid in line:
            netid, state, _, _, local = line.split()[:5]
            address, _, port = local.rpartition(":")
            found.append((netid, state, address, int(port)))
    return found


def lan_address_tentative(sb):
    text = sb.client(["ip", "-o", "-6", "addr", "show", "dev", "lan0", "scope", "link"]).stdout
    return b"tentative" in text


def test_starts_while_the_lan_link_local_address_is_tentative():
    """A router at boot: IPv6 on, the LAN link just up, its link-local address still held by
    duplicate address detection. quillan serves IPv4 only: it starts every time, on a fresh
    link each, and holds no IPv6 socket, only its port and 1900 on IPv4."""
    require_quillan()
    for attempt in range(3):
        with Sandbox(ipv6=True) as sb:
            assert lan_address_tentative(sb), attempt
            pid = sb.start_quillan()
            assert sb.stderr() == "", (attempt, sb.stderr())
            assert daemon_sockets(sb, pid, "inet6") == [], attempt
            v4 = daemon_sockets(sb, pid, "inet")
            assert [s for s in v4 if s[0] == "tcp" and s[1] == "LISTEN"] == [
                ("tcp", "LISTEN", LAN_ADDR, sb.port)], (attempt, v4)
            assert ("udp", "UNCONN", "0.0.0.0", 1900) in v4, (attempt, v4)
            assert sb.stop() == 0, attempt


def test_refused_command_lines_print_usage_and_write_nothing():
    require_quillan()
    with Sandbox() as sb:
        for args in REFUSED:
            sb.start(*args)
            assert sb.wait_exit() == 1, args
            assert sb.stderr() == USAGE, (args, sb.stderr())
            assert sb.stdout() == "", args
            assert not sb.exists(PID_FILE), args
            assert not sb.exists("/etc/xml/descrip.xml"), args


def test_pid_file_holds_the_pid_without_newline():
    require_quillan()
    with Sandbox() as sb:
        # A longer stale file is replaced whole, not overwritten at its start.
        sb.write(PID_FILE, "1234567890\nstale\n")
        pid = sb.start_quillan()
        assert sb.read(PID_FILE) == b"%d" % pid
        assert sb.stat(PID_FILE).st_mode & 0o777 == 0o644
        assert sb.stop() == 0
        # Nothing cleans up at the end; the next start replaces it.
        assert sb.read(PID_FILE) == b"%d" % pid
        pid2 = sb.start_quillan()
        assert sb.read(PID_FILE) == b"%d" % pid2
        assert sb.stop() == 0


def test_pid_file_path_that_is_a_directory():
    require_quillan()
    with Sandbox() as sb:
        sb.run(["mkdir", PID_FILE])
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == "The /var/run/quillan.pid is not a file.\n"
        # A link to a directory counts as one; the link stays.
        sb.run(["rmdir", PID_FILE])
        sb.run(["mkdir", "/tmp/somedir"])
        sb.run(["ln", "-s", "/tmp/somedir", PID_FILE])
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == "The /var/run/quillan.pid is not a file.\n"
        assert sb.run(["readlink", PID_FILE]).stdout == b"/tmp/somedir\n"
        assert sb.run(["ls", "-A", "/tmp/somedir"]).stdout == b""


def test_pid_file_links_are_replaced_not_followed():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/tmp/target", "keep")
        sb.run(["ln", "-s", "/tmp/target", PID_FILE])
        pid = sb.start_quillan()
        assert not os.path.islink(sb._inside(PID_FILE))
        assert sb.read(PID_FILE) == b"%d" % pid
        assert sb.read("/tmp/target") == b"keep"
        assert sb.stop() == 0
        # A dangling link is stale too.
        sb.remove(PID_FILE)
        sb.run(["ln", "-s", "/tmp/nowhere", PID_FILE])
        pid = sb.start_quillan()
        assert not os.path.islink(sb._inside(PID_FILE))
        assert sb.read(PID_FILE) == b"%d" % pid
        assert not sb.exists("/tmp/nowhere")
        assert sb.stop() == 0


def test_no_lan_address():
    require_quillan()
    with Sandbox() as sb:
        config = sb.read("/etc/config").decode()
        sb.write("/etc/config", re.sub(r"(?m)^IP=.*\n", "", config))
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == ("Unable to figure out LAN interface IP. Check if you have the "
                               "/etc/config file and the IP2 value is valid.\n")
        assert not sb.exists(PID_FILE)


def test_no_interface_carries_the_address():
    require_quillan()
    with Sandbox() as sb:
        config = sb.read("/etc/config").decode()
        sb.write("/etc/config", config.replace("IP='192.168.1.1'", "IP='10.9.9.9'"))
        pid = sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == "Error with UpnpInit -- UPNP_E_INVALID_INTERFACE\n"
        # Written before libupnp starts, and left behind.
        assert sb.read(PID_FILE) == b"%d" % pid


def test_port_taken_by_another_program():
    """libupnp would move to the next free port, away from the announced URL."""
    require_quillan()
    with Sandbox() as sb:
        other = sb.socket()
        with other:
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind((LAN_ADDR, 8091))
            other.listen(1)
            sb.start()
            assert sb.wait_exit() == 1
            assert sb.stderr() == "Error with UpnpInit -- UPNP_E_SOCKET_BIND\n"


def test_description_without_a_service():
    require_quillan()
    with Sandbox() as sb:
        base = sb.read("/etc/xml/desc_base_0.xml")
        sb.write("/etc/xml/desc_base_0.xml", base.replace(
            b"urn:schemas-upnp-org:service:WANIPConnection:1",
            b"urn:schemas-upnp-org:service:WANPPPConnection:1"))
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == (
            "TarvelDeviceStateTableInit -- Error: Could not find Service: "
            "urn:schemas-upnp-org:service:WANIPConnection:1\n"
            "Error: Device Initialization fail(ret=-107)\n")


def test_empty_record_file():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", b"")
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == "Error: Device Initialization fail(ret=-117)\n"
        assert sb.read("/var/conf/portmapping.conf") == b""


def test_start_without_a_description_base():
    """No description file can be written: the fetch from the daemon's own server fails."""
    require_quillan()
    with Sandbox() as sb:
        sb.remove("/etc/xml/desc_base_0.xml")
        sb.start()
        assert sb.wait_exit() == 1
        assert sb.stderr() == (
            "TarvelDeviceStateTableInit -- Error Parsing http://192.168.1.1:8091/descrip.xml\n"
            "Error: Device Initialization fail(ret=-107)\n")


def blocked_signals(pid):
    try:
        text = open("/proc/%d/status" % pid).read()
    except OSError:
        return None
    m = re.search(r"^SigBlk:\s*([0-9a-f]+)", text, re.M)
    return int(m.group(1), 16) if m else None


def test_sigterm_during_start_up_is_taken_by_the_loop():
    require_quillan()
    harness.require_native("the signal mask in /proc is the emulator's, which blocks every "
                           "signal at times, not the daemon's")
    term = harness.signal_mask(signal.SIGTERM)
    with Sandbox() as sb:
        pid = sb.start()
        # As soon as the main thread blocks the signals, start-up is past the point from which
        # a SIGTERM must wait for the loop.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            mask = blocked_signals(pid)
            if mask is not None and mask & term:
                break
        else:
            raise AssertionError("the daemon never blocked SIGTERM")
        os.kill(pid, signal.SIGTERM)
        assert sb.wait_exit() == 0
        assert sb.stderr() == "Shutting down on signal 15...\n"


def test_another_address_on_the_lan_interface():
    """libupnp serves on the last IPv4 address that carries the interface's own name; the
    description names the LAN address, so start-up is refused when another one follows it."""
    require_quillan()
    add = ["ip", "addr", "add"]
    cases = (
        ("same subnet, after", [add + ["192.168.1.50/24", "dev", "lan0"]], False),
        ("other subnet, after", [add + ["10.0.0.5/24", "dev", "lan0"]], False),
        ("labelled", [add + ["192.168.1.50/24", "dev", "lan0", "label", "lan0:1"]], True),
        ("other subnet, before", [add + ["10.0.0.5/24", "dev", "lan0"],
                                  ["ip", "addr", "del", "192.168.1.1/24", "dev", "lan0"],
                                  add + ["192.168.1.1/24", "dev", "lan0"]], True),
    )
    for what, commands, starts in cases:
        with Sandbox() as sb:
            for command in commands:
                r = sb.run(command)
                assert r.returncode == 0, (what, r.stderr)
            if starts:
                sb.start_quillan()
                assert b"<URLBase>http://192.168.1.1:8091</URLBase>" in sb.description(), what
                assert sb.stop() == 0
            else:
                sb.start()
                assert sb.wait_exit() == 1, what
                assert sb.stderr() == "Error with UpnpInit -- UPNP_E_INVALID_INTERFACE\n", what


if __name__ == "__main__":
    harness.run_tests(globals())
