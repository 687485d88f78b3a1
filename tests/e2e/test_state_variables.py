"""State-variable queries (QueryStateVariable over SOAP) against the running daemon."""

import harness
from harness import (CONTROL_NS, EventReceiver, Sandbox, fault_code, fault_description,
                     require_quillan)

RECORDS = ("# header\n"
           "TCP:880:1:100:80:web\n"
           "UDP:5000:0:7:5000:voice\n"
           "tcp:81:1:100:81:lowercase is rejected\n")

# (service addressed, variable, value or None for 404)
QUERIES = [
    ("Layer3Forwarding", "DefaultConnectionService", "WANIPConnection"),
    ("WANCommonInterfaceConfig", "WANAccessType", "Ethernet"),
    ("WANCommonInterfaceConfig", "Layer1UpstreamMaxBitRate", "10000000"),
    ("WANCommonInterfaceConfig", "PhysicalLinkStatus", "Up"),
    ("WANCommonInterfaceConfig", "MaximumActiveConnections", "254"),
    ("WANCommonInterfaceConfig", "TotalBytesSent", "0"),
    ("WANCommonInterfaceConfig", "X_Uptime", "0"),
    ("WANIPConnection", "ConnectionStatus", "Connected"),
    ("WANIPConnection", "ExternalIPAddress", "192.168.1.1"),
    ("WANIPConnection", "PortMappingNumberOfEntries", "2"),
    ("WANIPConnection", "X_Name", "Local Area Connection"),
    # Exact names only.
    ("WANIPConnection", "connectionstatus", None),
    ("WANIPConnection", "ConnectionStatus2", None),
    ("Layer3Forwarding", "defaultconnectionservice", None),
    # A variable is asked of its own service only.
    ("WANCommonInterfaceConfig", "ConnectionStatus", None),
    ("WANIPConnection", "WANAccessType", None),
    ("Layer3Forwarding", "ExternalIPAddress", None),
]


def test_queries_answer_the_tables():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        for service, var, value in QUERIES:
            status, got = sb.query_state_variable(service, var)
            if value is None:
                assert (status, got) == (500, 404), (service, var, status, got)
            else:
                assert (status, got) == (200, value), (service, var, status, got)
        assert sb.stop() == 0


def test_refusal_text_is_libupnps_own():
    """libupnp 1.14 sends its own text with the 404; never bytes of a freed record."""
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        control = sb.services["WANIPConnection"][0]
        body = harness.soap_envelope(CONTROL_NS, "QueryStateVariable",
                                     [("u:varName", "NoSuchVariable")])
        for _ in range(20):
            status, _, rbody = sb.soap_post(control, '"%s#QueryStateVariable"' % CONTROL_NS,
                                            body)
            assert status == 500
            assert fault_code(rbody) == 404
            assert fault_description(rbody) == "Invalid Var", rbody
        assert sb.stop() == 0


def test_entry_count_follows_each_reload():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
            200, "2")
        # Each check follows the event that ends the reload.
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            sb.write("/var/conf/portmapping.conf",
                     RECORDS + "UDP:6000:1:9:6000:game\n")
            sb.reload(rx, sid)
            assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
                200, "3")
            # An unusable file leaves the table as it was.
            sb.write("/var/conf/portmapping.conf", b"")
            sb.reload(rx, sid)
            assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
                200, "3")
            sb.remove("/var/conf/portmapping.conf")
            sb.reload(rx, sid)
            assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
                200, "0")
        assert sb.running()
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
