"""The query actions against the running daemon, as miniupnpc's upnpc, its Python module and
raw SOAP see them: bodies, namespaces, faults, the port-mapping listing and the traffic
totals of eth0."""

import time
import xml.etree.ElementTree as ET

import harness
from harness import Sandbox, fault_code, fault_description, require_quillan

URL = "http://192.168.1.1:8091/descrip.xml"
IP_NS = "urn:schemas-upnp-org:service:WANIPConnection:1"
COMMON_NS = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"

RECORDS = ("# header\n####\n"
           "TCP:880:1:100:80:web\n"
           "UDP:5000:0:7:5000:voice\n"
           "TCP:21:1:102:21:Tom & Jerry <b>3</b>\n"
           "TCP:880:1:103:8080:later\n")

MINIUPNPC = ("import miniupnpc\n"
             "u = miniupnpc.UPnP(multicastif='lanpeer0')\n"
             "u.discoverdelay = 1000\n"
             "assert u.discover() >= 1\n"
             "u.selectigd()\n")


def response_element(body):
    """The one child of the SOAP Body: (namespace, local name, [(child name, text)])."""
    root = ET.fromstring(body)
    soap_body = next(e for e in root if e.tag.endswith("}Body"))
    (element,) = list(soap_body)
    ns, _, name = element.tag[1:].partition("}")
    return ns, name, [(c.tag.rpartition("}")[2], c.text or "") for c in element]


def soap_ok(sb, service, action, args=()):
    status, _, body = sb.soap(service, action, args)
    assert status == 200, (action, status, body)
    return response_element(body)


def soap_fault(sb, service, action, args=()):
    status, _, body = sb.soap(service, action, args)
    assert status == 500, (action, args, status, body)
    return fault_code(body), fault_description(body)


def test_bodies_and_namespaces():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        cases = [
            ("WANIPConnection", "GetConnectionTypeInfo",
             [("NewConnectionType", "IP_Routed"), ("NewPossibleConnectionTypes", "IP_Routed")]),
            ("WANIPConnection", "GetNATRSIPStatus",
             [("NewRSIPAvailable", "1"), ("NewNATEnabled", "1")]),
            ("WANIPConnection", "GetExternalIPAddress", [("NewExternalIPAddress", "192.168.1.1")]),
            ("WANCommonInterfaceConfig", "GetCommonLinkProperties",
             [("NewWANAccessType", "Ethernet"), ("NewLayer1UpstreamMaxBitRate", "10000000"),
              ("NewLayer1DownstreamMaxBitRate", "10000000"), ("NewPhysicalLinkStatus", "Up")]),
        ]
        for service, action, pairs in cases:
            ns, name, got = soap_ok(sb, service, action)
            assert ns == sb.services[service][2], (action, ns)
            assert name == action + "Response", name
            assert got == pairs, (action, got)
        ns, name, got = soap_ok(sb, "WANIPConnection", "GetStatusInfo")
        assert (ns, name) == (IP_NS, "GetStatusInfoResponse")
        assert [n for n, _ in got] == ["NewConnectionStatus", "NewLastConnectionError",
                                       "NewUptime"], got
        assert got[0][1] == "Connected" and got[1][1] == "ERROR_NONE", got
        for action in ("GetTotalBytesSent", "GetTotalBytesReceived", "GetTotalPacketsSent",
                       "GetTotalPacketsReceived"):
            ns, name, got = soap_ok(sb, "WANCommonInterfaceConfig", action)
            assert ns == COMMON_NS and name == action + "Response", (ns, name)
            assert len(got) == 1 and got[0][0] == "New" + action[3:], got
            assert int(got[0][1]) >= 0, got
        assert sb.stop() == 0


def test_uptime_counts_from_the_start():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        time.sleep(2.2)
        _, _, got = soap_ok(sb, "WANIPConnection", "GetStatusInfo")
        assert 2 <= int(dict(got)["NewUptime"]) < 60, got
        assert sb.stop() == 0


def test_upnpc_status_and_listing():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        out = sb.client(["upnpc", "-u", URL, "-s"], timeout=30).stdout.decode(errors="replace")
        assert "Connection Type : IP_Routed" in out, out
        assert "Status : Connected, uptime=" in out, out
        assert "LastConnectionError : ERROR_NONE" in out, out
        assert "MaxBitRateDown : 10000000 bps" in out, out
        assert "ExternalIPAddress = 192.168.1.1" in out, out
        assert "Bytes:   Sent:" in out, out

        out = sb.client(["upnpc", "-u", URL, "-l"], timeout=30).stdout.decode(errors="replace")
        lines = [l for l in out.splitlines() if l[:2].strip().isdigit()]
        # The description with markup neither ends the listing nor adds elements; upnpc
        # prints the XML text of the answer without decoding its entities.
        assert lines == [
            " 0 TCP   880->192.168.1.100:80    'web' '' 0",
            " 1 UDP  5000->192.168.1.7:5000  'voice' '' 0",
            " 2 TCP    21->192.168.1.102:21    "
            "'Tom &amp; Jerry &lt;b&gt;3&lt;/b&gt;' '' 0",
            " 3 TCP   880->192.168.1.103:8080  'later' '' 0",
        ], out
        assert "GetGenericPortMappingEntry() returned -501" in out, out
        assert sb.stop() == 0


def test_port_mapping_queries_and_their_faults():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        _, name, got = soap_ok(sb, "WANIPConnection", "GetGenericPortMappingEntry",
                               [("NewPortMappingIndex", "2")])
        assert name == "GetGenericPortMappingEntryResponse"
        assert got == [("NewRemoteHost", ""), ("NewExternalPort", "21"), ("NewProtocol", "TCP"),
                       ("NewInternalPort", "21"), ("NewInternalClient", "192.168.1.102"),
                       ("NewEnabled", "1"),
                       ("NewPortMappingDescription", "Tom & Jerry <b>3</b>"),
                       ("NewLeaseDuration", "0")], got
        for index, port in (("abc", "880"), ("1x", "5000"), (" 3", "880")):
            _, _, got = soap_ok(sb, "WANIPConnection", "GetGenericPortMappingEntry",
                                [("NewPortMappingIndex", index)])
            assert dict(got)["NewExternalPort"] == port, (index, got)
        for index in ("4", "-1", "4294967296"):
            assert soap_fault(sb, "WANIPConnection", "GetGenericPortMappingEntry",
                              [("NewPortMappingIndex", index)]) == (-501, "Invalid Args"), index
        assert soap_fault(sb, "WANIPConnection", "GetGenericPortMappingEntry") == (
            -501, "Invalid Args")

        # The later of two entries with one key; the protocol exactly as stored.
        _, name, got = soap_ok(sb, "WANIPConnection", "GetSpecificPortMappingEntry",
                               [("NewRemoteHost", ""), ("NewExternalPort", "0880"),
                                ("NewProtocol", "TCP")])
        assert name == "GetSpecificPortMappingEntryResponse"
        assert got == [("NewInternalPort", "8080"), ("NewInternalClient", "192.168.1.103"),
                       ("NewEnabled", "1"), ("NewPortMappingDescription", "later"),
                       ("NewLeaseDuration", "0")], got
        for args in ([("NewExternalPort", "880"), ("NewProtocol", "tcp")],
                     [("NewExternalPort", "880")],
                     [("NewProtocol", "TCP")],
                     [("NewExternalPort", "881"), ("NewProtocol", "TCP")]):
            assert soap_fault(sb, "WANIPConnection", "GetSpecificPortMappingEntry", args) == (
                -501, "Invalid Args"), args
        assert sb.stop() == 0


def test_totals_follow_the_eth0_counters():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()

        def total(action):
            _, _, got = soap_ok(sb, "WANCommonInterfaceConfig", action)
            return int(got[0][1])

        before = {a: total(a) for a in ("GetTotalPacketsReceived", "GetTotalBytesReceived",
                                        "GetTotalPacketsSent", "GetTotalBytesSent")}
        kernel = sb.eth0_counters()
        # The totals count from the baseline taken at start-up, never past the kernel's.
        assert before["GetTotalPacketsReceived"] <= kernel["rx_packets"], (before, kernel)
        assert before["GetTotalBytesSent"] <= kernel["tx_bytes"], (before, kernel)
        sb.send_eth0_frames(5, size=200, direction="rx")
        sb.send_eth0_frames(3, size=100, direction="tx")
        assert total("GetTotalPacketsReceived") - before["GetTotalPacketsReceived"] >= 5
        assert total("GetTotalBytesReceived") - before["GetTotalBytesReceived"] >= 1000
        assert total("GetTotalPacketsSent") - before["GetTotalPacketsSent"] >= 3
        assert total("GetTotalBytesSent") - before["GetTotalBytesSent"] >= 300
        assert sb.stop() == 0


def test_after_force_termination_the_link_reads_down():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        assert soap_ok(sb, "WANIPConnection", "ForceTermination")[1] == (
            "ForceTerminationResponse")
        _, _, got = soap_ok(sb, "WANIPConnection", "GetStatusInfo")
        assert got == [("NewConnectionStatus", "Disconnected"),
                       ("NewLastConnectionError", "ERROR_NONE"), ("NewUptime", "0")], got
        _, _, got = soap_ok(sb, "WANIPConnection", "GetNATRSIPStatus")
        assert got == [("NewRSIPAvailable", "0"), ("NewNATEnabled", "0")], got
        _, _, got = soap_ok(sb, "WANCommonInterfaceConfig", "GetCommonLinkProperties")
        assert dict(got)["NewPhysicalLinkStatus"] == "Down", got
        # No counter while the link is marked down: a fault, not a made-up number.
        for action in ("GetTotalBytesSent", "GetTotalBytesReceived", "GetTotalPacketsSent",
                       "GetTotalPacketsReceived"):
            assert soap_fault(sb, "WANCommonInterfaceConfig", action) == (
                -501, "Invalid Args"), action
        assert harness.wait_for(lambda: sb.network_log(), 5)
        assert sb.stop() == 0


def test_python_miniupnpc_reads_the_mappings():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        p = sb.run_python(MINIUPNPC + (
            "print(repr(u.getgenericportmapping(0)))\n"
            "print(repr(u.getgenericportmapping(1)))\n"
            "print(repr(u.getgenericportmapping(4)))\n"
            "print(repr(u.getspecificportmapping(5000, 'UDP')))\n"
            "print(repr(u.getspecificportmapping(5000, 'TCP')))\n"
            "print(u.statusinfo()[0], u.connectiontype(), u.externalipaddress())\n"
            "print(u.totalbytesent() >= 0, u.totalpacketreceived() >= 0)\n"), timeout=30)
        assert p.returncode == 0, p.stderr.decode()
        lines = p.stdout.decode().splitlines()
        assert lines == [
            "(880, 'TCP', ('192.168.1.100', 80), 'web', '1', '', 0)",
            "(5000, 'UDP', ('192.168.1.7', 5000), 'voice', '0', '', 0)",
            "None",
            "('192.168.1.7', 5000, 'voice', False, 0)",
            "None",
            "Connected IP_Routed 192.168.1.1",
            "True True",
        ], lines
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
