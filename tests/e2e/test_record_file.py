"""The port-mapping record file as the daemon loads it, at start and on SIGHUP, read back
through GetGenericPortMappingEntry and PortMappingNumberOfEntries. The router's dorrik
writes the same file, so every line form here is one the daemon can meet."""

import harness
from harness import (EventReceiver, Sandbox, fault_code, require_quillan, response_args)

RECORD_FILE = "/var/conf/portmapping.conf"
CONFIG = "/var/conf/config"
HEADER = ("# This file holds the portmapping records which are maintained by both quillan "
          "& dorrik.\n"
          "# Format: external port:protocol:status:lan host ip last part:internal port:"
          "description\n"
          "# written by dorrik\n"
          "####\n")
LONG = "Living room console, party chat and game"


def E(proto, ext, enabled, host, iport, desc):
    """An entry as GetGenericPortMappingEntry shows it; loaded entries have lease 0."""
    return "%s:%s:%s:192.168.1.%s:%s:%s:0" % (proto, ext, enabled, host, iport, desc)


# (line as written in the file, the entries it loads as)
LINES = [
    ("TCP:880:1:100:80:web", [E("TCP", 880, 1, "100", 80, "web")]),
    ("tcp:881:1:100:81:lower case", []),
    (" TCP:882:1:100:82:leading blank", []),
    ("UDP 5000:1:7:5000:voice", [E("UDP", 5000, 1, "7", 5000, "voice")]),
    ("TCP:883:1:100:83", []),
    ("TCP:884:1:100:84:", [E("TCP", 884, 1, "100", 84, "")]),
    ("TCP:885:1:100:85:a:b", [E("TCP", 885, 1, "100", 85, "b")]),
    ("TCP:886:1:255:86:host 255", []),
    ("TCP:887:1:0:87:host 0", [E("TCP", 887, 1, "0", 87, "host 0")]),
    ("TCP:888:1:abc:88:host abc", [E("TCP", 888, 1, "abc", 88, "host abc")]),
    ("TCP:889:1::89:host empty", [E("TCP", 889, 1, "", 89, "host empty")]),
    ("TCP:0:1:100:80:external 0", []),
    ("TCP:65536:1:100:80:external 65536", []),
    ("TCP:890:1:100:0:internal 0", []),
    ("TCP:891:1:100:65536:internal 65536", []),
    ("UDP:65535:1:100:65535:highest", [E("UDP", 65535, 1, "100", 65535, "highest")]),
    ("TCP:80x:1:100:80x:trailing x", [E("TCP", 80, 1, "100", 80, "trailing x")]),
    ("TCP:892:2:100:92:status 2", [E("TCP", 892, 1, "100", 92, "status 2")]),
    ("TCP:893:-1:100:93:status -1", [E("TCP", 893, 1, "100", 93, "status -1")]),
    ("TCP:894:0:100:94:status 0", [E("TCP", 894, 0, "100", 94, "status 0")]),
    ("TCP:895::100:95:status empty", [E("TCP", 895, 0, "100", 95, "status empty")]),
    ("TCP:896:x:100:96:status x", [E("TCP", 896, 0, "100", 96, "status x")]),
    ("TCP:1:::1:", []),                                  # 10 characters: skipped
    ("TCP:2:1::2:", [E("TCP", 2, 1, "", 2, "")]),        # 11 characters: a record
    ("#CP:897:1:100:97:comment", []),
    ("TCP:880:0:101:8080:same key again", [E("TCP", 880, 0, "101", 8080, "same key again")]),
    ("TCP:898:1:100:98:tab\tUDP:899:1:100:99:after the tab",
     [E("TCP", 898, 1, "100", 98, "tab"), E("UDP", 899, 1, "100", 99, "after the tab")]),
    ("UDP:900:1:100:100:crlf\r", [E("UDP", 900, 1, "100", 100, "crlf")]),
    ("UDP:901:1:100:101:" + LONG, [E("UDP", 901, 1, "100", 101, LONG[:33])]),
]
# The text ends at its first NUL byte; the last line needs no newline.
TEXT = (HEADER + "\n".join(line for line, _ in LINES) + "\n\n"
        + "UDP:902:1:100:102:last\0TCP:903:1:100:103:after NUL\n")
LOADED = [e for _, entries in LINES for e in entries] + [E("UDP", 902, 1, "100", 102, "last")]


def entries_value(sb):
    status, value = sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries")
    assert status == 200, value
    return value


def reload(sb, rx, sid):
    """SIGHUP, and wait for the event that follows the reload; its entry count."""
    return sb.reload(rx, sid)["PortMappingNumberOfEntries"]


def test_each_line_form_on_sighup_and_at_start():
    require_quillan()
    with Sandbox() as sb:
        sb.write(RECORD_FILE, HEADER + "UDP:7000:1:9:7000:before\n")
        sb.start_quillan()
        assert sb.port_mapping_listing() == [E("UDP", 7000, 1, "9", 7000, "before")]
        config = sb.read(CONFIG)
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            sb.write(RECORD_FILE, TEXT)
            assert reload(sb, rx, sid) == str(len(LOADED))
            assert sb.port_mapping_listing() == LOADED
        assert sb.stop() == 0

        sb.start_quillan()
        assert sb.port_mapping_listing() == LOADED
        assert entries_value(sb) == str(len(LOADED))
        # A load writes nothing and runs nothing.
        assert sb.read(RECORD_FILE) == TEXT.encode()
        assert sb.read(CONFIG) == config
        assert sb.firewall_log() == []
        assert sb.stop() == 0


def test_saved_table_loads_back_without_leases_and_lower_case_protocols():
    require_quillan()
    with Sandbox() as sb:
        sb.write(RECORD_FILE, TEXT)
        sb.start_quillan()
        status, _, body = sb.soap("WANIPConnection", "AddPortMapping", [
            ("NewRemoteHost", ""), ("NewExternalPort", "6881"), ("NewProtocol", "TCP"),
            ("NewInternalPort", "6881"), ("NewInternalClient", "192.168.1.2"),
            ("NewEnabled", "1"), ("NewPortMappingDescription", "torrent"),
            ("NewLeaseDuration", "3600")])
        assert status == 200, body
        status, _, body = sb.soap("WANIPConnection", "AddPortMapping", [
            ("NewRemoteHost", ""), ("NewExternalPort", "3074"), ("NewProtocol", "udp"),
            ("NewInternalPort", "3074"), ("NewInternalClient", "192.168.1.3"),
            ("NewEnabled", "1"), ("NewPortMappingDescription", "lower case"),
            ("NewLeaseDuration", "0")])
        assert status == 200, body
        added = E("TCP", 6881, 1, "2", 6881, "torrent")
        lower = E("udp", 3074, 1, "3", 3074, "lower case")
        assert sb.port_mapping_listing() == LOADED + [added[:-1] + "3600", lower]
        assert sb.read(RECORD_FILE).endswith(b"\nudp:3074:1:3:3074:lower case\n")
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            assert reload(sb, rx, sid) == str(len(LOADED) + 1)
        assert sb.port_mapping_listing() == LOADED + [added]
        assert sb.stop() == 0


def test_host_text_with_a_quote_gives_no_forwarding_rule():
    """The host text is taken as written; a quote in it must not reach the quoted
    FIREWALL_FORWARD value, which the router's scripts read."""
    require_quillan()
    with Sandbox() as sb:
        sb.write(RECORD_FILE, "TCP:880:1:0';reboot;':80:quote\nTCP:881:1:7:81:plain\n")
        sb.start_quillan()
        assert sb.port_mapping_listing() == [E("TCP", 880, 1, "0';reboot;'", 80, "quote"),
                            E("TCP", 881, 1, "7", 81, "plain")]
        status, _, body = sb.soap("WANIPConnection", "AddPortMapping", [
            ("NewRemoteHost", ""), ("NewExternalPort", "882"), ("NewProtocol", "TCP"),
            ("NewInternalPort", "82"), ("NewInternalClient", "192.168.1.8"),
            ("NewEnabled", "1"), ("NewPortMappingDescription", "new"),
            ("NewLeaseDuration", "0")])
        assert status == 200, body
        assert b"\nFIREWALL_FORWARD='T881,7,81:T882,8,82'\n" in sb.read(CONFIG)
        assert sb.stop() == 0


def test_only_the_first_128_records_load():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()  # the bundled router has no record file yet
        assert sb.port_mapping_listing() == [] and entries_value(sb) == "0"
        lines = ["TCP:%d:1:100:%d:m%d" % (1000 + i, 2000 + i, i) for i in range(130)]
        sb.write(RECORD_FILE, HEADER + "\n".join(lines) + "\n")
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            assert reload(sb, rx, sid) == "128"
        assert sb.port_mapping_listing() == [E("TCP", 1000 + i, 1, "100", 2000 + i, "m%d" % i)
                            for i in range(128)]
        assert entries_value(sb) == "128"
        assert sb.stop() == 0


def test_directory_at_the_path():
    require_quillan()
    with Sandbox() as sb:
        assert sb.run(["mkdir", RECORD_FILE]).returncode == 0
        sb.start()
        assert sb.wait_exit() == 1
        assert "Error: Device Initialization fail(ret=-117)\n" in sb.stderr(), sb.stderr()

        sb.run(["rmdir", RECORD_FILE])
        sb.write(RECORD_FILE, HEADER + "TCP:880:1:100:80:web\nUDP:5000:0:101:5000:voice\n")
        sb.start_quillan()
        before = sb.port_mapping_listing()
        assert len(before) == 2
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            # The old table stays; the write switch is read all the same.
            sb.remove(RECORD_FILE)
            assert sb.run(["mkdir", RECORD_FILE]).returncode == 0
            sb.set_update_enable(0)
            assert reload(sb, rx, sid) == "2"
            assert sb.port_mapping_listing() == before
            status, _, body = sb.soap("WANIPConnection", "DeletePortMapping", [
                ("NewRemoteHost", ""), ("NewExternalPort", "880"), ("NewProtocol", "TCP")])
            assert (status, fault_code(body)) == (500, 401), body
            # No file at all: an empty table.
            sb.remove(RECORD_FILE)
            assert reload(sb, rx, sid) == "0"
            assert sb.port_mapping_listing() == [] and entries_value(sb) == "0"
        assert sb.running()
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
