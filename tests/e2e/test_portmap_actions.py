"""AddPortMapping and DeletePortMapping against the running daemon, from miniupnpc's upnpc,
its Python module and raw SOAP: the record file, the FIREWALL_FORWARD line, the firewall
restart and the WANIPConnection event."""

import signal
import time
import xml.etree.ElementTree as ET

import harness
from harness import (EventReceiver, Sandbox, add_args, fault_code, fault_description,
                     require_quillan, signal_mask)

URL = "http://192.168.1.1:8091/descrip.xml"
THREE = signal_mask(signal.SIGHUP, signal.SIGINT, signal.SIGTERM)

MINIUPNPC = ("import miniupnpc\n"
             "u = miniupnpc.UPnP(multicastif='lanpeer0')\n"
             "u.discoverdelay = 1000\n"
             "assert u.discover() >= 1\n"
             "u.selectigd()\n")


def forward_line(sb):
    lines = [l for l in sb.read("/var/conf/config").decode().splitlines()
             if l.startswith("FIREWALL_FORWARD=")]
    assert len(lines) == 1, lines
    return lines[0]


def firewall_runs(sb):
    return [s for s, _ in sb.stub_calls("firewall")]


def add(sb, *args):
    status, _, body = sb.soap("WANIPConnection", "AddPortMapping", add_args(*args))
    return status, body


def add_ok(sb, *args):
    status, body = add(sb, *args)
    assert status == 200, (args, status, body)
    return body


def specific(sb, port, proto):
    status, _, body = sb.soap("WANIPConnection", "GetSpecificPortMappingEntry",
                              [("NewRemoteHost", ""), ("NewExternalPort", str(port)),
                               ("NewProtocol", proto)])
    if status != 200:
        return fault_code(body)
    root = ET.fromstring(body)
    return {e.tag.rpartition("}")[2]: e.text or "" for e in root.iter() if e.tag.startswith("New")}


def test_upnpc_add_list_delete():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        out = sb.client(["upnpc", "-u", URL, "-e", "web", "-a", "192.168.1.100", "80", "880",
                         "TCP"], timeout=30).stdout.decode(errors="replace")
        assert "is redirected to internal 192.168.1.100:80" in out, out
        assert sb.records() == "TCP:880:1:100:80:web\n"
        assert forward_line(sb) == "FIREWALL_FORWARD='T880,100,80'"
        calls = sb.stub_calls("firewall")
        assert len(calls) == 1, calls
        start, end = calls[0]
        assert start["args"] == ["restart_portmap"] and start["argc"] == 1, start
        assert start["sigblk"] & THREE == 0 and start["sigign"] & THREE == 0, start
        assert end is not None and end["status"] == 0, calls

        out = sb.client(["upnpc", "-u", URL, "-l"], timeout=30).stdout.decode(errors="replace")
        assert " 0 TCP   880->192.168.1.100:80    'web' '' 0" in out, out

        out = sb.client(["upnpc", "-u", URL, "-d", "880", "TCP"], timeout=30).stdout.decode()
        assert "UPNP_DeletePortMapping() returned : 0" in out, out
        assert sb.records() == ""
        assert forward_line(sb) == "FIREWALL_FORWARD=''"
        assert len(firewall_runs(sb)) == 2
        assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
            200, "0")
        assert sb.stop() == 0


def test_rules_of_enabled_mappings_on_the_lan():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, "web")
        add_ok(sb, 21, "TCP", 21, "192.168.1.102", 0, "ftp")
        add_ok(sb, 5000, "UDP", 5000, "192.168.1.101", 1, "voice")
        add_ok(sb, 6000, "UDP", 6000, "10.0.0.9", 1, "elsewhere")
        assert sb.records() == ("TCP:880:1:100:80:web\nTCP:21:0:102:21:ftp\n"
                               "UDP:5000:1:101:5000:voice\nUDP:6000:0:0:6000:elsewhere\n")
        assert forward_line(sb) == "FIREWALL_FORWARD='T880,100,80:U5000,101,5000'"
        # Only the two additions that changed the rules restarted the firewall.
        assert len(firewall_runs(sb)) == 2
        assert specific(sb, 6000, "UDP")["NewInternalClient"] == "192.168.1.0"

        # The same values again: records rewritten, rules and firewall left alone.
        sb.write("/var/conf/config", sb.read("/var/conf/config").replace(
            b"FIREWALL_FORWARD='T880,100,80:U5000,101,5000'", b"FIREWALL_FORWARD='mark'"))
        sb.remove("/var/conf/portmapping.conf")
        add_ok(sb, 880, "tcp", 80, "192.168.1.100", 1, "web")
        assert sb.records().startswith("TCP:880:1:100:80:web\n")
        assert forward_line(sb) == "FIREWALL_FORWARD='mark'"
        assert len(firewall_runs(sb)) == 2
        # A new client is a change.
        add_ok(sb, 880, "TCP", 80, "192.168.1.105", 1, "web")
        assert forward_line(sb) == "FIREWALL_FORWARD='T880,105,80:U5000,101,5000'"
        assert len(firewall_runs(sb)) == 3
        assert sb.stop() == 0


def test_answer_waits_for_the_firewall():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 1)
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, "web")
        answered = time.time()
        (start, end), = sb.stub_calls("firewall")
        assert end is not None and end["t"] <= answered, (start, end, answered)
        assert end["t"] - start["t"] >= 1
        assert sb.stop() == 0


def test_each_change_sends_the_wanipconnection_event():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, "web")
            events = rx.wait_events(2, sid=sid)
            assert len(events) == 2, events
            assert len(events[1]) == 10 and ("PortMappingNumberOfEntries", "1") in events[1]
            status, _, _ = sb.soap("WANIPConnection", "DeletePortMapping",
                                   [("NewRemoteHost", ""), ("NewExternalPort", "881"),
                                    ("NewProtocol", "TCP")])
            assert status == 200  # a key that no entry has: success and an event
            events = rx.wait_events(3, sid=sid)
            assert len(events) == 3 and ("PortMappingNumberOfEntries", "1") in events[2]
            assert len(firewall_runs(sb)) == 1
        assert sb.stop() == 0


def test_refused_arguments_change_nothing():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, "web")
        before = sb.read("/var/conf/portmapping.conf")
        for args in ((881, "TCPTCP", 81, "192.168.1.100", 1, "x"),
                     (881, "TCP", 81, "192.168.1.1000000000000000000000", 1, "x"),
                     (881, "TCP", 81, "192.168.1.100", 1, "two\nlines"),
                     (881, "TCP", 81, "192.168.1.100'", 1, "x"),
                     (881, "T'", 81, "192.168.1.100", 1, "x"),
                     (881, "TCP", 81, "192.168.1.100", 1, "")):
            status, body = add(sb, *args)
            assert status == 500, (args, status)
            assert (fault_code(body), fault_description(body)) == (-501, "Invalid Args"), args
        assert sb.read("/var/conf/portmapping.conf") == before
        assert len(firewall_runs(sb)) == 1
        assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
            200, "1")
        assert sb.stop() == 0


def test_descriptions_long_or_with_markup():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        markup = "Tom & 'Jerry' <b>\"3\"</b>"
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, markup)
        assert sb.records() == "TCP:880:1:100:80:%s\n" % markup
        assert specific(sb, 880, "TCP")["NewPortMappingDescription"] == markup
        long = "BitTorrent client on the living room PC"  # real control points send these
        add_ok(sb, 881, "UDP", 81, "192.168.1.100", 1, long)
        assert specific(sb, 881, "UDP")["NewPortMappingDescription"] == long[:33]
        assert sb.records().endswith("UDP:881:1:100:81:%s\n" % long[:33])
        # The stored protocol keeps its case; a lower-case request updates it.
        add_ok(sb, 881, "udp", 82, "192.168.1.100", 1, "game")
        assert specific(sb, 881, "UDP")["NewInternalPort"] == "82"
        assert specific(sb, 881, "udp") == -501
        assert sb.stop() == 0


# NewInternalClient as sent: only a plain dotted IPv4 address is taken, so that no other text
# reaches the record file or, as its host part, the router's forwarding rules.
CLIENTS = [
    # (client, listed as, or None when refused)
    ("192.168.1.7", "192.168.1.7"),
    ("192.168.1.0", "192.168.1.0"),
    ("192.168.1.255", "192.168.1.255"),
    ("10.0.0.9", "192.168.1.0"),        # off the LAN: stored disabled, as before
    ("192.168.10.5", "192.168.1.0"),
    ("192.168.1.$(id)", None),
    ("192.168.1.`reboot`", None),
    ("192.168.1.7 -j ACCEPT", None),
    ("192.168.1.5;reboot", None),
    ("192.168.1.5|reboot", None),
    ("192.168.1.5&&reboot", None),
    ("192.168.1.100.5", None),
    ("192.168.1.5.", None),
    (".192.168.1.5", None),
    ("192.168..5", None),
    ("192.168.1", None),
    ("192.168.1.", None),
    ("192.168.1.256", None),
    ("192.168.1.05", None),             # leading zero: octal to inet_aton
    ("192.168.001.5", None),
    (" 192.168.1.5", None),
    ("192.168.1.5 ", None),
    ("192.168.1.5\t", None),
    ("192.168.1.+5", None),
    ("192.168.1.0x5", None),
    ("192.168.1.5/24", None),
    ("192.168.1.5:80", None),
    ("192.168.1.5,53", None),
    ("192.168.1.5'", None),
    ("192.168.1.<b>", None),
    ("192.168.1.\u0665", None),         # an Arabic-Indic digit five
    ("3232235777", None),
    ("router.lan", None),
]


def test_internal_client_texts_refused_or_accepted():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, "web")
        for n, (client, listed) in enumerate(CLIENTS):
            files = (sb.read("/var/conf/portmapping.conf"), sb.read("/var/conf/config"))
            runs = len(firewall_runs(sb))
            status, body = add(sb, 2000 + n, "TCP", 2000 + n, client, 1, "c%d" % n)
            if listed is None:
                assert status == 500 and fault_code(body) == -501, (client, status, body)
                assert (sb.read("/var/conf/portmapping.conf"),
                        sb.read("/var/conf/config")) == files, client
                assert len(firewall_runs(sb)) == runs, client
                assert specific(sb, 2000 + n, "TCP") == -501, client
            else:
                assert status == 200, (client, status, body)
                assert specific(sb, 2000 + n, "TCP")["NewInternalClient"] == listed, client
        assert forward_line(sb) == ("FIREWALL_FORWARD='T880,100,80:T2000,7,2000:T2001,0,2001:"
                                    "T2002,255,2002'")
        assert sb.stop() == 0


def test_quotes_and_markup_in_a_description_come_back_as_sent():
    """Quotes need no escape in XML text: the answer carries them as they are, so that
    control points that do not decode entities (miniupnpc) show them right. "&" and "<" must
    be escaped and are; miniupnpc neither escapes them when it sends nor decodes them when it
    reads, so they are sent and read here as raw SOAP."""
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        markup = "Tom's \"PC\" & <b>"
        add_ok(sb, 880, "TCP", 80, "192.168.1.100", 1, markup)
        assert sb.records() == "TCP:880:1:100:80:%s\n" % markup
        status, _, body = sb.soap("WANIPConnection", "GetSpecificPortMappingEntry",
                                  [("NewRemoteHost", ""), ("NewExternalPort", "880"),
                                   ("NewProtocol", "TCP")])
        assert status == 200, body
        assert (b"<NewPortMappingDescription>Tom's \"PC\" &amp; &lt;b&gt;"
                b"</NewPortMappingDescription>") in body, body
        assert specific(sb, 880, "TCP")["NewPortMappingDescription"] == markup

        quotes = "Tom's \"PC\""
        out = sb.client(["upnpc", "-u", URL, "-e", quotes, "-a", "192.168.1.101", "81", "881",
                         "TCP"], timeout=30).stdout.decode(errors="replace")
        assert "is redirected to internal 192.168.1.101:81" in out, out
        out = sb.client(["upnpc", "-u", URL, "-l"], timeout=30).stdout.decode(errors="replace")
        assert " 1 TCP   881->192.168.1.101:81    'Tom's \"PC\"' '' 0" in out, out
        p = sb.run_python(MINIUPNPC + (
            "print(u.addportmapping(882, 'UDP', '192.168.1.2', 82, 'Jerry\\'s \"box\"', ''))\n"
            "print(repr(u.getgenericportmapping(1)[3]))\n"
            "print(repr(u.getspecificportmapping(882, 'UDP')[2]))\n"), timeout=30)
        assert p.returncode == 0, p.stderr.decode()
        assert p.stdout.decode().splitlines() == [
            "True", repr(quotes), repr("Jerry's \"box\"")], p.stdout
        assert sb.stop() == 0


def test_full_table_refuses_a_new_key_only():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", "".join(
            "TCP:%d:1:100:%d:m%d\n" % (1000 + i, 1000 + i, i) for i in range(128)))
        sb.start_quillan()
        status, body = add(sb, 3000, "TCP", 3000, "192.168.1.100", 1, "one more")
        assert status == 500 and fault_code(body) == -501, (status, body)
        assert firewall_runs(sb) == []
        add_ok(sb, 1127, "TCP", 1127, "192.168.1.101", 1, "moved")
        assert sb.records().endswith("TCP:1127:1:101:1127:moved\n")
        assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
            200, "128")
        assert sb.stop() == 0


def test_python_miniupnpc_add_and_delete():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        p = sb.run_python(MINIUPNPC + (
            "print(u.addportmapping(6881, 'TCP', '192.168.1.2', 6881, 'torrent', ''))\n"
            "print(repr(u.getspecificportmapping(6881, 'TCP')))\n"
            "print(u.deleteportmapping(6881, 'TCP'))\n"
            "print(repr(u.getspecificportmapping(6881, 'TCP')))\n"), timeout=30)
        assert p.returncode == 0, p.stderr.decode()
        assert p.stdout.decode().splitlines() == [
            "True", "('192.168.1.2', 6881, 'torrent', True, 0)", "True", "None"], p.stdout
        assert sb.records() == ""
        assert [s["args"] for s in firewall_runs(sb)] == [["restart_portmap"]] * 2
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
