"""Discovery: quillan answers searches, announces itself and serves its description, as real
control points (miniupnpc's upnpc and its Python module) see it."""

import harness
from harness import NotifyListener, Sandbox, require_quillan

IGD = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
LOCATION = "http://192.168.1.1:8091/descrip.xml"
HEADER_LINES = (b'<?xml version="1.0"?>\n'
                b'<root xmlns="urn:schemas-upnp-org:device-1-0">\n'
                b"\t<specVersion>\n"
                b"\t\t<major>1</major>\n"
                b"\t\t<minor>0</minor>\n"
                b"\t</specVersion>\n"
                b"\t<URLBase>http://192.168.1.1:%d</URLBase>\n")
SEARCH_TARGETS = [
    IGD,
    "upnp:rootdevice",
    "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0",
    "urn:schemas-upnp-org:device:WANDevice:1",
    "urn:schemas-upnp-org:device:WANConnectionDevice:1",
    "urn:schemas-upnp-org:service:Layer3Forwarding:1",
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
]


def test_searches_are_answered():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        for st in SEARCH_TARGETS:
            answers = sb.msearch(st, timeout=3, count=1)
            assert answers, st
            for a in answers:
                assert a["location"] == LOCATION, (st, a)
                assert a["st"] == st, (st, a)
                assert "max-age=1800" in a.get("cache-control", ""), (st, a)
        assert sb.msearch("urn:schemas-upnp-org:device:MediaServer:1", timeout=2) == []
        assert sb.stop() == 0


def test_announcements_at_start():
    require_quillan()
    with Sandbox() as sb:
        with NotifyListener(sb) as nl:
            sb.start_quillan()
            alive = nl.wait(lambda m: m.get("nts") == "ssdp:alive" and m.get("nt") == IGD, 5)
        assert alive, "no ssdp:alive for the gateway device"
        for m in alive:
            assert m["location"] == LOCATION
            assert "max-age=1800" in m.get("cache-control", "")
        assert sb.stop() == 0


def test_upnpc_finds_the_gateway():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        # The external address is the LAN address, private, so upnpc takes the gateway for
        # not connected and goes on only when told to.
        p = sb.client(["upnpc", "-m", "lanpeer0", "-i", "-s"], timeout=30)
        out = p.stdout.decode(errors="replace")
        assert "desc: " + LOCATION in out, out
        assert "IGD : http://192.168.1.1:8091/control/WANIPConn1" in out, out
        assert "Connection Type : IP_Routed" in out, out
        assert "Status : Connected" in out, out
        assert "ExternalIPAddress = 192.168.1.1" in out, out
        assert sb.stop() == 0


def test_python_miniupnpc_selects_the_gateway():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        p = sb.run_python(
            "import miniupnpc\n"
            "u = miniupnpc.UPnP(multicastif='lanpeer0')\n"
            "u.discoverdelay = 1000\n"
            "print(u.discover())\n"
            "print(u.selectigd())\n"
            "print(u.externalipaddress())\n"
            "print(u.connectiontype())\n"
            "print(u.statusinfo())\n", timeout=30)
        lines = p.stdout.decode().splitlines()
        assert p.returncode == 0, p.stderr.decode()
        assert int(lines[0]) >= 1, lines
        assert lines[1] == "http://192.168.1.1:8091/control/WANIPConn1", lines
        assert lines[2] == "192.168.1.1", lines
        assert lines[3] == "IP_Routed", lines
        assert lines[4].startswith("('Connected', "), lines
        assert sb.stop() == 0


def test_served_description():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        served = sb.description()
        assert served.startswith(HEADER_LINES % 8091), served[:300]
        assert served == sb.read("/etc/xml/descrip.xml")
        assert served[len(HEADER_LINES % 8091):] == sb.read("/etc/xml/desc_base_0.xml")
        # The service descriptions are served as they lie in the web root.
        for name in ("L3Frwd.xml", "WANCfg.xml", "WANIPCn.xml"):
            r = sb.http("GET", "/" + name)
            assert r.status == 200, name
            assert r.body == sb.read("/etc/xml/" + name), name
        assert sb.stop() == 0

        sb.start_quillan("-p", "9000")
        assert sb.description().startswith(HEADER_LINES % 9000)
        answers = sb.msearch(IGD)
        assert answers and all(a["location"] == "http://192.168.1.1:9000/descrip.xml"
                               for a in answers), answers
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
