"""RequestConnection withdraws the device and stops libupnp; the process lives on in its
signal loop until SIGINT or SIGTERM."""

import signal
import threading
import time

import harness
from harness import NotifyListener, Sandbox, add_args, require_quillan

IGD_TYPE = "urn:schemas-upnp-org:device:InternetGatewayDevice:1"
IP_TYPE = "urn:schemas-upnp-org:service:WANIPConnection:1"


def test_request_connection_withdraws_the_device():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with NotifyListener(sb) as nl:
            status, _, body = sb.soap("WANIPConnection", "RequestConnection")
            assert status == 200, body
            assert harness.response_pairs(body) == []
            assert (b'<u:RequestConnectionResponse xmlns:u="%s"></u:RequestConnectionResponse>'
                    % IP_TYPE.encode()) in body, body
            byebye = nl.wait(lambda m: m.get("nts") == "ssdp:byebye" and
                             m.get("nt") == IGD_TYPE, 5)
        assert byebye, "no byebye after RequestConnection"
        assert harness.wait_for(lambda: not sb.served(), 10), "description still served"
        assert sb.msearch(IGD_TYPE, timeout=2) == []
        assert [c[0]["args"] for c in sb.stub_calls("network")] == [["startwan"]]
        assert sb.running()

        # The loop goes on: a reload, then the ordinary end.
        sb.write("/var/conf/portmapping.conf", "TCP:880:1:100:80:web\n")
        sb.signal(signal.SIGHUP)
        time.sleep(0.5)
        assert sb.running()
        assert sb.stop() == 0
        assert sb.stderr() == "Shutting down on signal 15...\n"


def test_requests_waiting_during_the_withdrawal_are_carried_out():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        sb.set_stub_sleep("firewall", 1)
        results = {}
        lock = threading.Lock()

        def call(key, action, args=()):
            try:
                status, _, body = sb.soap("WANIPConnection", action, args, timeout=30)
                r = status if status == 200 else harness.fault_code(body)
            except OSError as e:
                r = type(e).__name__
            with lock:
                results[key] = r

        first = threading.Thread(target=call, args=("add1", "AddPortMapping",
                                                    add_args(881, desc="m881")))
        first.start()
        assert harness.wait_for(lambda: sb.firewall_log(), 5)
        queued = [threading.Thread(target=call, args=("rc", "RequestConnection"))]
        queued += [threading.Thread(target=call, args=("st%d" % i, "GetStatusInfo"))
                   for i in range(4)]
        queued += [threading.Thread(target=call, args=("add2", "AddPortMapping",
                                                        add_args(882, desc="m882")))]
        for t in queued:
            t.start()
            time.sleep(0.05)
        for t in [first] + queued:
            t.join(40)
        assert results["add1"] == 200 and results["rc"] == 200, results
        assert all(r in (200, "ConnectionResetError", "ConnectionError", "TimeoutError")
                   for r in results.values()), results
        assert harness.wait_for(lambda: not sb.served(), 10)
        assert sb.running()
        assert sb.stop() == 0
        text = sb.read("/var/conf/portmapping.conf").decode()
        assert "TCP:881:1:100:881:m881\n" in text, text
        if results["add2"] == 200:
            assert "TCP:882:1:100:882:m882\n" in text, text


def test_sigterm_right_after_request_connection():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        status, _, _ = sb.soap("WANIPConnection", "RequestConnection")
        assert status == 200
        t0 = time.monotonic()
        assert sb.stop(timeout=15) == 0
        assert time.monotonic() - t0 < 10
        assert sb.stderr() == "Shutting down on signal 15...\n"


def test_request_connection_refused_while_updates_are_disabled():
    require_quillan()
    with Sandbox() as sb:
        sb.set_update_enable(0)
        sb.start_quillan()
        status, _, body = sb.soap("WANIPConnection", "RequestConnection")
        assert (status, harness.fault_code(body)) == (500, 401), body
        assert harness.fault_description(body) == "Invalid Action"
        assert sb.served()
        assert sb.network_log() == []
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
