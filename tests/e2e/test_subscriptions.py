"""GENA subscriptions: the initial event of each service and the WANIPConnection event that
a SIGHUP sends, as an event receiver on the LAN peer sees them."""

import signal
import time

import harness
from harness import EventReceiver, Sandbox, require_quillan

RECORDS = "TCP:880:1:100:80:web\nUDP:5000:0:7:5000:voice\n"

INITIAL = {
    "Layer3Forwarding": [("DefaultConnectionService", "WANIPConnection")],
    "WANCommonInterfaceConfig": [
        ("WANAccessType", "Ethernet"), ("Layer1UpstreamMaxBitRate", "10000000"),
        ("Layer1DownstreamMaxBitRate", "10000000"), ("PhysicalLinkStatus", "Up"),
        ("MaximumActiveConnections", "254"), ("TotalBytesSent", "0"),
        ("TotalBytesReceived", "0"), ("TotalPacketsSent", "0"), ("TotalPacketsReceived", "0"),
        ("PersonalFirewallEnabled", "0"), ("X_Uptime", "0")],
    "WANIPConnection": [
        ("ConnectionType", "IP_Routed"), ("PossibleConnectionTypes", "IP_Routed"),
        ("ConnectionStatus", "Connected"), ("Uptime", "0"),
        ("LastConnectionError", "ERROR_NONE"), ("RSIPAvailable", "1"), ("NATEnabled", "1"),
        ("ExternalIPAddress", "192.168.1.1"), ("PortMappingNumberOfEntries", "2"),
        ("X_Name", "Local Area Connection")],
}


INITIAL_EMPTY_TABLE = [(n, "0" if n == "PortMappingNumberOfEntries" else v)
                       for n, v in INITIAL["WANIPConnection"]]


def with_count(props, count):
    return [(n, str(count) if n == "PortMappingNumberOfEntries" else v) for n, v in props]


def test_initial_event_of_each_service():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            for service, expected in INITIAL.items():
                sid = sb.subscribe(service, rx)
                events = rx.wait_events(1, sid=sid)
                assert events == [expected], (service, events)
                n = [x for x in rx.notifications if x.sid == sid][0]
                assert n.method == "NOTIFY" and n.seq == 0, (service, n.headers)
                assert n.headers.get("nt") == "upnp:event", n.headers
                assert n.headers.get("nts") == "upnp:propchange", n.headers
        assert sb.stop() == 0


def test_sighup_sends_the_ten_variables_to_wanipconnection_subscribers():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            ip = sb.subscribe("WANIPConnection", rx)
            common = sb.subscribe("WANCommonInterfaceConfig", rx)
            assert len(rx.wait_events(1, sid=ip)) == 1
            assert len(rx.wait_events(1, sid=common)) == 1

            sb.write("/var/conf/portmapping.conf", RECORDS + "UDP:6000:1:9:6000:game\n")
            sb.signal(signal.SIGHUP)
            events = rx.wait_events(2, sid=ip)
            assert events[1:] == [with_count(INITIAL["WANIPConnection"], 3)], events

            # The event goes out whether the reload succeeded or not.
            sb.write("/var/conf/portmapping.conf", b"")
            sb.signal(signal.SIGHUP)
            events = rx.wait_events(3, sid=ip)
            assert events[2:] == [with_count(INITIAL["WANIPConnection"], 3)], events

            # The other services hear nothing after their initial event.
            time.sleep(1)
            assert len(rx.wait_events(1, sid=common, timeout=0)) == 1
            seqs = [x.seq for x in rx.notifications if x.sid == ip]
            assert seqs == [0, 1, 2], seqs
        assert sb.stop() == 0


EXTRA_SERVICE = (b"\t\t\t\t\t\t\t<service>\n"
                 b"\t\t\t\t\t\t\t\t<serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1"
                 b"</serviceType>\n"
                 b"\t\t\t\t\t\t\t\t<serviceId>urn:upnp-org:serviceId:WANPPPConnection</serviceId>\n"
                 b"\t\t\t\t\t\t\t\t<controlURL>/control/WANPPPConn1</controlURL>\n"
                 b"\t\t\t\t\t\t\t\t<eventSubURL>/event/WANPPPConn1</eventSubURL>\n"
                 b"\t\t\t\t\t\t\t\t<SCPDURL>/WANIPCn.xml</SCPDURL>\n"
                 b"\t\t\t\t\t\t\t</service>\n")


def test_service_without_a_state_record_is_never_accepted():
    """libupnp answers the SUBSCRIBE itself; without a record the daemon never accepts it."""
    require_quillan()
    with Sandbox() as sb:
        base = sb.read("/etc/xml/desc_base_0.xml")
        anchor = b"<SCPDURL>/WANIPCn.xml</SCPDURL>\n\t\t\t\t\t\t\t</service>\n"
        assert anchor in base
        sb.write("/etc/xml/desc_base_0.xml", base.replace(anchor, anchor + EXTRA_SERVICE))
        sb.start_quillan()
        sb.services = dict(sb.services, WANPPPConnection=(
            "/control/WANPPPConn1", "/event/WANPPPConn1",
            "urn:schemas-upnp-org:service:WANPPPConnection:1"))
        with EventReceiver(sb) as rx:
            ppp = sb.subscribe("WANPPPConnection", rx)
            ip = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=ip)) == 1
            sb.signal(signal.SIGHUP)
            assert len(rx.wait_events(2, sid=ip)) == 2
            time.sleep(1)
            assert [x for x in rx.notifications if x.sid == ppp] == []
        assert sb.stop() == 0


def test_two_thousand_subscriptions_come_and_go():
    """Subscriptions that end leave nothing behind: 2,000 come and go, half of them ended
    right after their SUBSCRIBE was answered (their initial event may still be on its way),
    the other half once it arrived. The sanitized run's LeakSanitizer looks at what is left
    when the daemon stops."""
    require_quillan()
    rounds, batch = 40, 50
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            seen = set()
            for r in range(rounds):
                sids = []
                for _ in range(batch // 2):
                    sids.append(sb.subscribe("WANIPConnection", rx))
                    assert sb.unsubscribe("WANIPConnection", sids[-1]).status == 200, r
                late = [sb.subscribe("WANIPConnection", rx) for _ in range(batch - len(sids))]
                sids += late
                for sid in late:
                    assert len(rx.wait_events(1, sid=sid)) == 1, (r, sid)
                    assert sb.unsubscribe("WANIPConnection", sid).status == 200, (r, sid)
                assert seen.isdisjoint(sids) and len(set(sids)) == batch, r
                seen.update(sids)
            # An ended subscription stays ended; a new one is served as the first was.
            assert sb.renew("WANIPConnection", sids[-1]).status == 412
            sid = sb.subscribe("WANIPConnection", rx)
            assert rx.wait_events(1, sid=sid) == [INITIAL_EMPTY_TABLE], rx.wait_events(1, sid=sid)
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
