"""AddPortMapping and DeletePortMapping step by step against the running daemon: after each
action, what the record file, the FIREWALL_FORWARD line, the firewall restart and the
WANIPConnection event show; the UPNP_UPDATE_ENABLE switch; control points acting at once."""

import collections
import signal
import threading
import time

import harness
from harness import (RECORD_FILE, EventReceiver, Sandbox, add_args, delete_args,
                     fault_code, fault_description, require_quillan, response_args)

CONFIG = "/var/conf/config"
UNTOUCHED = b"# not written by the daemon\n"
MARK = b"FIREWALL_FORWARD='mark'\n"

# The router's own example: an active web mapping, a disabled ftp one, an active voice one.
FIXTURE = ("TCP:880:1:100:80:web\n"
           "TCP:21:0:102:21:ftp\n"
           "UDP:5000:1:101:5000:voice\n")


def Add(*args):
    return ("AddPortMapping", add_args(*args))


def Delete(port, proto):
    return ("DeletePortMapping", delete_args(port, proto))


def written_records(sb):
    """The record lines after the header; None when the daemon did not write the file."""
    return None if sb.read(RECORD_FILE) == UNTOUCHED else sb.records()


def config_with_forward(config, value):
    """The router's configuration as it should read with this FIREWALL_FORWARD value."""
    lines = config.decode().splitlines(keepends=True)
    return "".join("FIREWALL_FORWARD='%s'\n" % value if l.startswith("FIREWALL_FORWARD=")
                   else l for l in lines).encode()


def rules_of(record_text):
    """The FIREWALL_FORWARD value that a table in this record order must give."""
    rules = []
    for line in record_text.splitlines():
        proto, ext, status, host, iport, _ = line.split(":")
        if int(status) != 0:
            rules.append("%s%s,%s,%s" % (proto[0], ext, host, iport))
    return ":".join(rules)


def listing_of(record_text):
    """What the listing gives for a table saved as these record lines (all leases 0)."""
    out = []
    for line in record_text.splitlines():
        proto, ext, status, host, iport, desc = line.split(":")
        out.append("%s:%s:%s:192.168.1.%s:%s:%s:0" % (proto, ext, status, host, iport, desc))
    return out


def entry_count(props):
    return dict(props)["PortMappingNumberOfEntries"]


def firewall_calls(sb):
    return sb.stub_calls("firewall")


# One step: the action, then what it left. records: the record lines after the header, or
# None when the file must not be written; forward: the FIREWALL_FORWARD value, or None when
# the line must not be rewritten; runs: firewall restarts; event: PortMappingNumberOfEntries
# of the one event it sends, or None for no event; fault: the errorCode of a refusal.
Step = collections.namedtuple("Step", "action records forward runs event fault",
                              defaults=(None,))

R_SAME = FIXTURE
R_LOWER = "TCP:880:1:100:8080:web\nTCP:21:0:102:21:ftp\nUDP:5000:1:101:5000:voice\n"
R_CLIENT = "TCP:880:1:105:8080:web\nTCP:21:0:102:21:ftp\nUDP:5000:1:101:5000:voice\n"
R_OFFLAN = "TCP:880:1:105:8080:web\nTCP:21:0:102:21:ftp\nUDP:5000:0:0:5000:voice\n"
R_OFF = "TCP:880:0:105:8080:web\nTCP:21:0:102:21:ftp\nUDP:5000:0:0:5000:voice\n"
R_GAME = R_OFF + "UDP:6000:0:50:6000:game\n"
R_CAM = R_GAME + "TCP:8000:2:60:8000:cam\n"
R_VPN = R_CAM + "TCP:7000:0:0:7000:vpn\n"
R_NOFTP = ("TCP:880:0:105:8080:web\nUDP:5000:0:0:5000:voice\nUDP:6000:0:50:6000:game\n"
           "TCP:8000:2:60:8000:cam\nTCP:7000:0:0:7000:vpn\n")
R_VOICE = R_NOFTP.replace("UDP:5000:0:0:5000:voice", "UDP:5000:1:101:5000:voice")
R_NOCAM = R_VOICE.replace("TCP:8000:2:60:8000:cam\n", "")

FLAG_STEPS = [
    # The same values: no rule change, but the records are written and the event goes out.
    Step(Add(880, "TCP", 80, "192.168.1.100", 1, "web"), R_SAME, None, 0, "3"),
    # Lower case finds the upper-case entry; protocol and lease stay as stored.
    Step(Add(880, "tcp", 8080, "192.168.1.100", 1, "web", "3600"), R_LOWER,
         "T880,100,8080:U5000,101,5000", 1, "3"),
    Step(Add(880, "TCP", 8080, "192.168.1.105", 1, "web"), R_CLIENT,
         "T880,105,8080:U5000,101,5000", 1, "3"),
    # A client off the LAN disables the mapping and drops its rule.
    Step(Add(5000, "UDP", 5000, "10.0.0.9", 1, "voice"), R_OFFLAN, "T880,105,8080", 1, "3"),
    # Off the LAN by text, not by netmask; already stored that way: nothing changes.
    Step(Add(5000, "UDP", 5000, "192.168.10.5", 1, "voice"), R_OFFLAN, None, 0, "3"),
    # Disabling takes the last rule away.
    Step(Add(880, "TCP", 8080, "192.168.1.105", 0, "web"), R_OFF, "", 1, "3"),
    # New mappings: disabled, enabled by any nonzero number, off the LAN.
    Step(Add(6000, "UDP", 6000, "192.168.1.50", 0, "game"), R_GAME, None, 0, "4"),
    Step(Add(8000, "TCP", 8000, "192.168.1.60", 2, "cam"), R_CAM, "T8000,60,8000", 1, "5"),
    Step(Add(7000, "TCP", 7000, "10.1.1.1", 1, "vpn"), R_VPN, None, 0, "6"),
    # A disabled entry leaves the middle: the later ones move down, no rule changes.
    Step(Delete(21, "TCP"), R_NOFTP, None, 0, "5"),
    Step(Add(5000, "UDP", 5000, "192.168.1.101", 1, "voice"), R_VOICE,
         "U5000,101,5000:T8000,60,8000", 1, "5"),
    # An active one leaves the middle, found by its key in lower case.
    Step(Delete(8000, "tcp"), R_NOCAM, "U5000,101,5000", 1, "4"),
    # Keys that no entry has (the protocol is part of the key): an event, nothing else.
    Step(Delete(8000, "TCP"), None, None, 0, "4"),
    Step(Delete(880, "UDP"), None, None, 0, "4"),
    # A new key in lower case is stored as sent; its rule keeps the case.
    Step(Add(9100, "udp", 9100, "192.168.1.70", 1, "lower"),
         R_NOCAM + "udp:9100:1:70:9100:lower\n", "U5000,101,5000:u9100,70,9100", 1, "5"),
    # A refusal sends nothing.
    Step(Add(9000, "TCP", 9000, "192.168.1.100", 1, ""), None, None, 0, None, -501),
]


def test_each_action_leaves_files_firewall_and_event_as_its_flags_say():
    require_quillan()
    with Sandbox() as sb:
        sb.write(RECORD_FILE, FIXTURE)
        sb.start_quillan()
        config = sb.read(CONFIG)
        table = FIXTURE
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            events = 1
            assert len(rx.wait_events(events, sid=sid)) == events
            for n, step in enumerate(FLAG_STEPS):
                sb.write(RECORD_FILE, UNTOUCHED)
                sb.write(CONFIG, config_with_forward(config, "mark"))
                runs_before = len(firewall_calls(sb))
                action, args = step.action
                status, _, body = sb.soap("WANIPConnection", action, args)
                answered = time.time()
                where = (n, step)
                if step.fault is None:
                    assert status == 200, (where, status, body)
                else:
                    assert status == 500 and fault_code(body) == step.fault, (where, body)

                assert written_records(sb) == step.records, (where, written_records(sb))
                forward = "mark" if step.forward is None else step.forward
                assert sb.read(CONFIG) == config_with_forward(config, forward), where
                calls = firewall_calls(sb)
                assert len(calls) - runs_before == step.runs, (where, calls)
                for start, end in calls[runs_before:]:
                    assert start["args"] == ["restart_portmap"], start
                    assert end is not None and end["t"] <= answered, (where, start, end)

                if step.records is not None:
                    table = step.records
                    if step.forward is not None:
                        assert step.forward == rules_of(table), where
                listing = sb.port_mapping_listing()
                assert listing == listing_of(table), (where, listing)

                if step.event is not None:
                    events += 1
                    got = rx.wait_events(events, sid=sid)
                    assert len(got) == events, (where, len(got))
                    assert len(got[-1]) == 10 and entry_count(got[-1]) == step.event, where
            # A last event: had any step sent one more, it would not be the last one.
            status, _, _ = sb.soap("WANIPConnection", *Delete(1, "TCP"))
            assert status == 200
            got = rx.wait_events(events + 1, sid=sid)
            assert len(got) == events + 1, len(got)
            time.sleep(0.3)
            assert len(rx.notifications) == events + 1
            seqs = [x.seq for x in rx.notifications]
            assert seqs == list(range(events + 1)), seqs
        assert sb.stop() == 0


def test_failed_writes_fail_the_action_and_change_nothing():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        config = sb.read(CONFIG)
        sb.set_stub_exit("firewall", 3)
        for blocked in (RECORD_FILE, CONFIG):
            sb.remove(blocked)
            assert sb.run(["mkdir", blocked]).returncode == 0
            status, _, body = sb.soap("WANIPConnection", *Add(880, "TCP", 80, "192.168.1.100", 1,
                                                             "web"))
            assert status == 500, (blocked, body)
            assert (fault_code(body), fault_description(body)) == (501, "Action Failed"), body
            assert sb.port_mapping_listing() == [] and firewall_calls(sb) == [], blocked
            sb.remove(blocked)
            sb.write(CONFIG, config)
        assert not sb.exists("/tmp/pm.tmp")
        # Once the files can be written the same change is made; the firewall's exit status
        # is not the action's.
        status, _, body = sb.soap("WANIPConnection", *Add(880, "TCP", 80, "192.168.1.100", 1,
                                                         "web"))
        assert status == 200, body
        assert sb.port_mapping_listing() == listing_of("TCP:880:1:100:80:web\n")
        (start, end), = firewall_calls(sb)
        assert end is not None and end["status"] == 3
        status, _, body = sb.soap("WANIPConnection", *Delete(880, "TCP"))
        assert status == 200, body
        assert sb.port_mapping_listing() == [] and len(firewall_calls(sb)) == 2
        assert sb.stop() == 0


def test_update_switch_off_refuses_the_write_actions_until_switched_on():
    require_quillan()
    with Sandbox() as sb:
        sb.write(RECORD_FILE, FIXTURE)
        sb.start_quillan()
        config = sb.read(CONFIG)
        assert b"\nUPNP_UPDATE_ENABLE=1\n" in config
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            sb.set_update_enable(0)
            sb.signal(signal.SIGHUP)
            assert len(rx.wait_events(2, sid=sid)) == 2  # the reload is done
            files = (sb.read(RECORD_FILE), sb.read(CONFIG))

            for action, args in (Add(9000, "TCP", 9000, "192.168.1.100", 1, "new"),
                                 Add(880, "TCP", 81, "192.168.1.107", 1, "changed"),
                                 Delete(880, "TCP"), Delete(21, "TCP"),
                                 ("ForceTermination", []), ("RequestConnection", [])):
                status, _, body = sb.soap("WANIPConnection", action, args)
                assert status == 500, (action, status, body)
                assert (fault_code(body), fault_description(body)) == (401, "Invalid Action"), (
                    action, body)
            assert (sb.read(RECORD_FILE), sb.read(CONFIG)) == files
            assert sb.firewall_log() == [] and sb.network_log() == []
            assert sb.port_mapping_listing() == listing_of(FIXTURE)  # reading still answers

            sb.write(CONFIG, config)
            sb.signal(signal.SIGHUP)
            assert len(rx.wait_events(3, sid=sid)) == 3
            status, _, body = sb.soap("WANIPConnection", *Add(9000, "TCP", 9000,
                                                             "192.168.1.100", 1, "new"))
            assert status == 200, body
            got = rx.wait_events(4, sid=sid)
            # The fourth event is this addition's: the refused actions sent none.
            assert len(got) == 4 and entry_count(got[3]) == "4", got
            assert written_records(sb) == FIXTURE + "TCP:9000:1:100:9000:new\n"
            status, _, body = sb.soap("WANIPConnection", *Delete(880, "TCP"))
            assert status == 200, body
            assert written_records(sb) == FIXTURE.replace("TCP:880:1:100:80:web\n", "") + \
                "TCP:9000:1:100:9000:new\n"
            assert sb.read(CONFIG) == config_with_forward(config, "U5000,101,5000:T9000,100,9000")
            assert len(firewall_calls(sb)) == 2
        assert sb.stop() == 0


def test_event_goes_out_while_the_firewall_still_runs():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 2)
        wall = time.time() - time.monotonic()  # event arrival times are monotonic
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            for n, ((action, args), count) in enumerate((
                    (Add(880, "TCP", 80, "192.168.1.100", 1, "web"), "1"),
                    (Delete(880, "TCP"), "0"))):
                answer = []

                def control_point():
                    status, _, _ = sb.soap("WANIPConnection", action, args, timeout=15)
                    answer.append((status, time.time()))

                cp = threading.Thread(target=control_point)
                cp.start()
                got = rx.wait_events(n + 2, sid=sid)
                running = firewall_calls(sb)[n:]
                assert len(got) == n + 2 and entry_count(got[-1]) == count, got
                arrived = rx.notifications[-1].time + wall
                # At arrival this action's firewall run had not ended.
                assert all(end is None for _, end in running), running
                cp.join(15)
                (status, answered), = answer
                start, end = firewall_calls(sb)[n]
                assert status == 200 and end is not None
                assert arrived < end["t"] <= answered, (arrived, start, end, answered)
        assert sb.stop() == 0


def test_reload_waits_for_the_running_action():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 1)
        wall = time.time() - time.monotonic()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            assert len(rx.wait_events(1, sid=sid)) == 1
            cp = threading.Thread(target=sb.soap, args=(
                "WANIPConnection",) + Add(880, "TCP", 80, "192.168.1.100", 1, "web"))
            cp.start()
            assert harness.wait_for(lambda: firewall_calls(sb), 5)
            sb.write(RECORD_FILE, FIXTURE)  # as dorrik might, while the action runs
            sb.signal(signal.SIGHUP)
            got = rx.wait_events(3, sid=sid)
            cp.join(10)
            assert [entry_count(p) for p in got[1:]] == ["1", "3"], got
            (_, end), = firewall_calls(sb)
            assert rx.notifications[2].time + wall > end["t"], (rx.notifications[2].time, end)
            assert sb.port_mapping_listing() == listing_of(FIXTURE)
        assert sb.stop() == 0


def add_at_once(sb, mappings):
    """Each mapping sent by its own control point, all released together; port -> (sent,
    answered, status)."""
    barrier = threading.Barrier(len(mappings))
    results = {}

    def control_point(port, client):
        barrier.wait(5)
        sent = time.time()
        status, _, body = sb.soap("WANIPConnection", "AddPortMapping",
                                  add_args(port, "TCP", port, client, 1, "cp%d" % port),
                                  timeout=30)
        results[port] = (sent, time.time(), status)

    threads = [threading.Thread(target=control_point, args=m) for m in mappings]
    for t in threads:
        t.start()
    for t in threads:
        t.join(40)
    assert len(results) == len(mappings), results
    return results


def check_served_one_after_another(sb, results):
    """Firewall runs never overlap, and each answer comes after the run of its action."""
    text = written_records(sb)
    order = [int(line.split(":")[1]) for line in text.splitlines()]
    assert sorted(order) == sorted(results), (order, results)
    assert all(status == 200 for _, _, status in results.values()), results
    calls = sorted(firewall_calls(sb), key=lambda c: c[0]["t"])
    assert len(calls) == len(results) and all(end is not None for _, end in calls), calls
    for (_, end), (start, _) in zip(calls, calls[1:]):
        assert start["t"] >= end["t"], (end, start)
    # Served in record order, so the k-th record's action made the k-th run.
    for port, (_, end) in zip(order, calls):
        assert results[port][1] >= end["t"], (port, results[port], end)
    assert sb.read(CONFIG).decode().count("\nFIREWALL_FORWARD='%s'\n" % rules_of(text)) == 1
    assert sb.port_mapping_listing() == listing_of(text)
    assert sb.query_state_variable("WANIPConnection", "PortMappingNumberOfEntries") == (
        200, str(len(results)))
    return calls


def test_second_control_point_waits_for_the_first_and_its_firewall():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 1)
        results = add_at_once(sb, [(880, "192.168.1.100"), (881, "192.168.1.101")])
        calls = check_served_one_after_another(sb, results)
        first_end = calls[0][1]["t"]
        # Both were sent while the first firewall run was still going.
        assert all(sent < first_end for sent, _, _ in results.values()), (results, calls)
        assert sb.stop() == 0


def test_ten_control_points_at_once():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 0.2)
        results = add_at_once(sb, [(9000 + i, "192.168.1.%d" % (10 + i)) for i in range(10)])
        check_served_one_after_another(sb, results)
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
