"""Malformed requests that a LAN host can send and that libupnp parses before the daemon sees
them: SOAP bodies with text after the root element, cut short inside a character reference
or a CDATA section, and SUBSCRIBEs whose CALLBACK lacks its closing '>'. The daemon keeps
its memory, reads nothing past its buffers (the harness fails a sanitized run on any report)
and goes on serving."""

import os

import harness
from harness import EventReceiver, Sandbox, fault_code, require_quillan, soap_envelope

IP_TYPE = harness.SERVICES["WANIPConnection"][2]
RECORDS = "TCP:880:1:100:80:web\n"


def envelope_head(action):
    """A SOAP body up to the inside of the action element."""
    whole = soap_envelope(IP_TYPE, action)
    return whole[:whole.index(b"</u:" + action.encode())]


def entry_query_head(protocol_start):
    """A GetSpecificPortMappingEntry body up to protocol_start inside its NewProtocol."""
    return envelope_head("GetSpecificPortMappingEntry") + (
        b"<NewRemoteHost></NewRemoteHost><NewExternalPort>880</NewExternalPort>"
        b"<NewProtocol>" + protocol_start)


def post(sb, action, body):
    return sb.soap_post(sb.services["WANIPConnection"][0], '"%s#%s"' % (IP_TYPE, action), body)


def assert_serving(sb, what):
    assert sb.running(), "quillan ended after %s; stderr:\n%s" % (what, sb.stderr())
    status, _, body = sb.soap("WANIPConnection", "GetStatusInfo")
    assert status == 200, (what, status, body)


def test_text_after_the_root_element_is_not_kept():
    require_quillan()
    # An ASan build keeps freed memory aside for a while; without that its VmRSS shows what
    # is really kept, as a plain build's does (LeakSanitizer checks the rest at exit).
    asan = os.environ.get("ASAN_OPTIONS", "")
    with Sandbox() as sb:
        sb.start(env={
            "ASAN_OPTIONS": (asan + ":" if asan else "") + "quarantine_size_mb=0"})
        sb.wait_ready()
        well_formed = soap_envelope(IP_TYPE, "GetStatusInfo")
        tails = [b"x" * 8192, b"<![CDATA[" + b"y" * 8180 + b"]]>"]
        # A first round lets the allocator and libupnp's pools reach their working size.
        for i in range(500):
            post(sb, "GetStatusInfo", well_formed + tails[i % 2])
        before = sb.memory_kb()["VmRSS"]
        for i in range(1500):
            status, _, _ = post(sb, "GetStatusInfo", well_formed + tails[i % 2])
            assert status == 400, status
        grown = sb.memory_kb()["VmRSS"] - before
        # Kept, the texts would add 12 MB. ASan's allocator maps its memory in steps of a
        # few MB, so a sanitized daemon gets more room.
        budget = 6 * 1024 if harness.SANITIZED else 3 * 1024
        assert grown < budget, "VmRSS grew by %d kB over 1,500 bodies" % grown
        assert_serving(sb, "the bodies with text after the root element")
        assert sb.stop() == 0


# Bodies that end inside a reference, and references whose value is past the last code
# point: libupnp refuses each as a bad request, and reads none past its end.
CUT_SHORT = [b"&#", b"&#x", b"&#12", b"&#x1F", b"&#x10FFF", b"&#" + b"9" * 40,
             b"&#x" + b"f" * 40]
TOO_LARGE = [b"&#1114112;", b"&#x110000;", b"&#" + b"9" * 40 + b";", b"&#x" + b"F" * 40 + b";",
             # 2**32 + 80 and 2**32 + 0x50: as a wrapping int, the reference read as "P"
             b"&#4294967376;", b"&#x100000050;"]


def test_bodies_cut_short_inside_a_reference():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        head = entry_query_head(b"TC")
        for tail in CUT_SHORT:
            status, _, body = post(sb, "GetSpecificPortMappingEntry", head + tail)
            assert status == 400, (tail, status, body)
            assert_serving(sb, tail)
        for ref in TOO_LARGE:
            status, _, body = post(sb, "GetSpecificPortMappingEntry", head + ref + (
                b"</NewProtocol></u:GetSpecificPortMappingEntry></s:Body></s:Envelope>"))
            assert status == 400, (ref, status, body)
            assert_serving(sb, ref)
        # The largest code point is still a character, and a reference still reads as one.
        for ref, code in [(b"&#1114111;", 500), (b"&#80;", 200), (b"&#x50;", 200)]:
            status, _, body = post(sb, "GetSpecificPortMappingEntry", head + ref + (
                b"</NewProtocol></u:GetSpecificPortMappingEntry></s:Body></s:Envelope>"))
            assert status == code, (ref, status, body)
            if code == 500:
                assert fault_code(body) == -501, body
        assert sb.stop() == 0


def test_cdata_section_cut_short():
    require_quillan()
    with Sandbox() as sb:
        sb.write("/var/conf/portmapping.conf", RECORDS)
        sb.start_quillan()
        head = entry_query_head(b"<![CDATA[TCP")
        # A byte that is no XML character where the section should end, at the very end of
        # the body or followed by what would end it.
        for tail in [b"\x01", b"\x01]", b"\x01]]", b"\x01]]>"]:
            status, _, body = post(sb, "GetSpecificPortMappingEntry", head + tail)
            assert status == 400, (tail, status, body)
            assert_serving(sb, tail)
        # Ended, it parses and the daemon answers (a CDATA-only argument counts as missing).
        status, _, body = post(sb, "GetSpecificPortMappingEntry", head + (
            b"]]></NewProtocol></u:GetSpecificPortMappingEntry></s:Body></s:Envelope>"))
        assert status == 500 and fault_code(body) == -501, (status, body)
        assert sb.stop() == 0


def test_callback_without_closing_bracket():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            # The URL ends with the header: its events go to that URL as it stands.
            open_url = "<%sopen" % rx.url
            r = sb.subscribe_raw("WANIPConnection", [("CALLBACK", open_url), ("NT", "upnp:event"),
                                                     ("TIMEOUT", "Second-300")])
            assert r.status == 200, (r.status, r.body)
            sid = r.headers.get("sid")
            assert len(rx.wait_events(1, sid=sid)) == 1
            assert [n.path for n in rx.notifications if n.sid == sid] == ["/open"]
            broken = ["<", "<h", "<http://", "<http://192.168.1.2", "<http://192.168.1.2:",
                      "<http://192.168.1.2:%d" % rx.port, "<%s%%4" % rx.url,
                      "<http://10.0.0.1:5000/off-lan", "<http://[fe80::1",
                      "<http://192.168.1.2:%d/a <%sb" % (rx.port, rx.url)]
            for callback in broken:
                r = sb.subscribe_raw("WANIPConnection", [
                    ("CALLBACK", callback), ("NT", "upnp:event"), ("TIMEOUT", "Second-300")])
                assert r.status in (200, 412), (callback, r.status, r.body)
                assert_serving(sb, callback)
            sb.subscribe("WANIPConnection", rx)
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
