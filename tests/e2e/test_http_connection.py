"""The daemon closes the connection after every answer, and says so: each answer carries
"Connection: close" and the stream ends after it. Clients that keep connections alive
(Python's http.client on one connection object, Node's default agent) get every answer of
a run of requests."""

import json
import os
import socket

import harness
from harness import (LAN_ADDR, PEER_ADDR, SERVICES, EventReceiver, Sandbox, add_args,
                     fault_code, read_response, require_quillan, response_args, soap_envelope)

CONTROL, EVENT, IP_TYPE = SERVICES["WANIPConnection"]
CONTROL_NS = "urn:schemas-upnp-org:control-1-0"
NODE = "/usr/bin/node"


def request(method, path, headers=(), body=b""):
    lines = ["%s %s HTTP/1.1" % (method, path), "HOST: %s:8091" % LAN_ADDR]
    lines += ["%s: %s" % kv for kv in headers]
    if body or method == "POST":
        lines.append("CONTENT-LENGTH: %d" % len(body))
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def soap_request(action, args=(), service_type=IP_TYPE):
    return request("POST", CONTROL, [("CONTENT-TYPE", 'text/xml; charset="utf-8"'),
                                     ("SOAPACTION", '"%s#%s"' % (service_type, action))],
                   soap_envelope(service_type, action, args))


def exchange(sb, data):
    """Sends data, reads the answer, then waits for the daemon to end the stream.
    Returns (response, True when it ended within 5 s)."""
    s = sb._connect(None, 10)
    with s:
        s.sendall(data)
        r = read_response(s, 10)
        s.settimeout(5)
        try:
            while s.recv(4096):
                pass
            ended = True
        except socket.timeout:
            ended = False
        except ConnectionResetError:
            ended = True
    return r, ended


def test_every_answer_says_connection_close_and_the_stream_ends():
    require_quillan()
    with Sandbox() as sb:
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            callback = [("CALLBACK", "<%s>" % rx.url), ("NT", "upnp:event"),
                        ("TIMEOUT", "Second-1800")]
            cases = [
                ("description", request("GET", "/descrip.xml"), 200),
                ("service description", request("GET", "/WANIPCn.xml"), 200),
                ("description, HEAD", request("HEAD", "/descrip.xml"), 200),
                ("missing file", request("GET", "/nothing.xml"), 404),
                ("action", soap_request("GetStatusInfo"), 200),
                ("fault", soap_request("GetSpecificPortMappingEntry", [
                    ("NewRemoteHost", ""), ("NewExternalPort", "9"),
                    ("NewProtocol", "TCP")]), 500),
                ("unknown action", soap_request("NoSuchAction"), 500),
                ("state variable", soap_request("QueryStateVariable", [
                    ("u:varName", "ConnectionStatus")], CONTROL_NS), 200),
                ("unknown state variable", soap_request("QueryStateVariable", [
                    ("u:varName", "NoSuchVariable")], CONTROL_NS), 500),
                ("subscribe", request("SUBSCRIBE", EVENT, callback), 200),
                ("renew", request("SUBSCRIBE", EVENT, [("SID", sid),
                                                       ("TIMEOUT", "Second-1800")]), 200),
                ("subscribe, wrong NT", request("SUBSCRIBE", EVENT, [
                    callback[0], ("NT", "upnp:other")]), 412),
                ("unsubscribe", request("UNSUBSCRIBE", EVENT, [("SID", sid)]), 200),
                ("unsubscribe, unknown SID", request("UNSUBSCRIBE", EVENT, [("SID", sid)]),
                 412),
                ("body too large", request("POST", CONTROL, [
                    ("SOAPACTION", '"%s#GetStatusInfo"' % IP_TYPE)], b"x" * 20000), 413),
            ]
            for name, data, want in cases:
                r, ended = exchange(sb, data)
                assert r.status == want, (name, r.status, r.body[:300])
                assert r.raw.startswith(b"HTTP/1.1 "), (name, r.raw[:40])
                assert r.headers.get("connection", "").lower() == "close", (name, r.headers)
                assert ended, (name, "the daemon kept the connection open")
        assert sb.stop() == 0


def test_python_http_client_on_one_connection_gets_every_answer():
    """http.client keeps its connection object; after each "Connection: close" it opens a
    new connection for the next request instead of writing into the closed one."""
    import http.client
    require_quillan()

    def soap(conn, action, args=()):
        conn.request("POST", CONTROL, soap_envelope(IP_TYPE, action, args),
                     {"Content-Type": 'text/xml; charset="utf-8"',
                      "SOAPACTION": '"%s#%s"' % (IP_TYPE, action)})
        r = conn.getresponse()
        return r.status, r.getheader("Connection"), r.read()

    with Sandbox() as sb:
        sb.start_quillan()
        answers = []
        with sb.netns():
            conn = http.client.HTTPConnection(LAN_ADDR, sb.port, timeout=10,
                                              source_address=(PEER_ADDR, 0))
            try:
                conn.request("GET", "/descrip.xml")
                r = conn.getresponse()
                answers.append((r.status, r.getheader("Connection"), r.read()))
                answers.append(soap(conn, "GetStatusInfo"))
                answers.append(soap(conn, "AddPortMapping", add_args(880, iport=80, desc="web")))
                answers.append(soap(conn, "GetGenericPortMappingEntry",
                                    [("NewPortMappingIndex", "0")]))
                answers.append(soap(conn, "GetGenericPortMappingEntry",
                                    [("NewPortMappingIndex", "1")]))
                answers.append(soap(conn, "GetExternalIPAddress"))
            finally:
                conn.close()
        assert [a[0] for a in answers] == [200, 200, 200, 200, 500, 200], answers
        assert all(a[1] == "close" for a in answers), answers
        assert b"<root" in answers[0][2]
        assert response_args(answers[3][2])["NewExternalPort"] == "880"
        assert fault_code(answers[4][2]) == -501
        assert response_args(answers[5][2])["NewExternalIPAddress"] == "192.168.1.1"
        assert sb.stop() == 0


NODE_CLIENT = r"""
const http = require("http");
const [host, port, type, control, peer] = process.argv.slice(1);
function soap(action, args) {
  const inner = args.map(([n, v]) => `<${n}>${v}</${n}>`).join("");
  const body = `<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/` +
    `envelope/" s:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>` +
    `<u:${action} xmlns:u="${type}">${inner}</u:${action}></s:Body></s:Envelope>`;
  return new Promise((resolve) => {
    const req = http.request({host, port, path: control, method: "POST", localAddress: peer,
      headers: {"Content-Type": 'text/xml; charset="utf-8"',
                "SOAPAction": `"${type}#${action}"`,
                "Content-Length": Buffer.byteLength(body)}}, (res) => {
      let data = "";
      res.on("data", (d) => { data += d; });
      res.on("end", () => resolve({status: res.statusCode, body: data}));
    });
    req.on("error", (e) => resolve({error: e.message}));
    req.end(body);
  });
}
const add = (port, desc) => soap("AddPortMapping", [["NewRemoteHost", ""],
  ["NewExternalPort", port], ["NewProtocol", "TCP"], ["NewInternalPort", port],
  ["NewInternalClient", "192.168.1.100"], ["NewEnabled", "1"],
  ["NewPortMappingDescription", desc], ["NewLeaseDuration", "0"]]);
(async () => {
  const out = {keepAlive: http.globalAgent.keepAlive, answers: []};
  out.answers.push(await add("5001", "first"));
  out.answers.push(await add("5002", "second"));
  out.answers.push(await soap("GetGenericPortMappingEntry", [["NewPortMappingIndex", "0"]]));
  out.answers.push(await soap("GetGenericPortMappingEntry", [["NewPortMappingIndex", "1"]]));
  out.answers.push(await soap("GetExternalIPAddress", []));
  out.answers.push(await soap("GetStatusInfo", []));
  console.log(JSON.stringify(out));
})();
"""


def test_node_default_agent_gets_every_answer():
    """Node's default agent keeps connections alive (as npm nat-upnp uses it): it must not
    send the next request into a connection the daemon has closed."""
    require_quillan()
    if not os.access(NODE, os.X_OK):
        raise harness.Skip("no %s" % NODE)
    with Sandbox() as sb:
        sb.start_quillan()
        p = sb.client([NODE, "-e", NODE_CLIENT, LAN_ADDR, str(sb.port), IP_TYPE, CONTROL,
                       PEER_ADDR], timeout=60)
        assert p.returncode == 0, p.stderr.decode(errors="replace")
        out = json.loads(p.stdout)
        assert out["keepAlive"] is True, out
        answers = out["answers"]
        assert [a.get("status") for a in answers] == [200] * 6, answers
        listed = [response_args(a["body"].encode())["NewPortMappingDescription"]
                  for a in answers[2:4]]
        assert listed == ["first", "second"], listed
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
