"""The record file and the router's configuration as a router's file systems treat them: a
small /var/conf that fills up, a record file mounted read-only, a full /tmp, and both files
reached through symbolic links. Each AddPortMapping and DeletePortMapping either holds in both
files or is refused with 501 "Action Failed", both files byte for byte as before, the table as
before, no event and no firewall run; a restart lists exactly what was answered with success."""

import signal
import time

import harness
from harness import (EventReceiver, Sandbox, add_args, delete_args, fault_code,
                     fault_description, require_quillan)

CONF = "/var/conf"
RECORD_FILE = "/var/conf/portmapping.conf"
CONFIG = "/var/conf/config"
HEADER_END = "####\n"
PAGE = 4096
# Settings of the web interface that the router keeps beside FIREWALL_FORWARD: enough of them
# that the configuration takes several pages of a tmpfs.
PADDING = "".join("# setting %03d kept by the web interface %s\n" % (i, "." * 40)
                  for i in range(5 * PAGE // 85))


class Table:
    """What the daemon's table must hold: the changes answered with success, applied in
    order, as record lines (protocol, external port, enabled, host part, internal port,
    description)."""

    def __init__(self, lines=()):
        self.rows = [line.split(":") for line in lines]

    def find(self, port, proto):
        found = [r for r in self.rows if r[1] == str(port) and r[0].lower() == proto.lower()]
        return found[-1] if found else None

    def add(self, port, proto, iport, host, enabled, desc):
        row = self.find(port, proto)
        if row is None:
            self.rows.append([proto, str(port), str(enabled), host, str(iport), desc])
        else:
            row[2:6] = [str(enabled), host, str(iport), desc]

    def delete(self, port, proto):
        row = self.find(port, proto)
        if row is not None:
            self.rows.remove(row)

    def records(self):
        return "".join(":".join(r) + "\n" for r in self.rows)

    def forward(self):
        return ":".join("%s%s,%s,%s" % (r[0][0], r[1], r[3], r[4])
                        for r in self.rows if r[2] != "0")

    def listing(self):
        return ["%s:%s:%s:192.168.1.%s:%s:%s:0" % tuple(r) for r in self.rows]


def records_of(data):
    text = data.decode()
    return text[text.index(HEADER_END) + len(HEADER_END):]


def forward_of(data):
    lines = [l for l in data.decode().splitlines() if l.startswith("FIREWALL_FORWARD=")]
    assert len(lines) == 1, lines
    return lines[0][len("FIREWALL_FORWARD='"):-1]


def without_forward(data):
    return [l for l in data.decode().splitlines(True) if not l.startswith("FIREWALL_FORWARD=")]


def read_inside(sb, path):
    """A file read by a process of the sandbox, so that absolute links resolve in it."""
    r = sb.run(["cat", path])
    assert r.returncode == 0, (path, r.stderr)
    return r.stdout


def names_in(sb, directory):
    r = sb.run(["ls", "-A", directory])
    assert r.returncode == 0, r.stderr
    return sorted(r.stdout.decode().split())


def run_ok(sb, *argv):
    r = sb.run(list(argv))
    assert r.returncode == 0, (argv, r.stderr)
    return r.stdout.decode()


class Checker:
    """Sends one change at a time and checks what it left against the model table."""

    def __init__(self, sb, rx, sid, table, read=None):
        self.sb, self.rx, self.sid, self.table = sb, rx, sid, table
        self.read = read or sb.read
        self.events = len(rx.wait_events(1, sid=sid))
        assert self.events == 1
        self.answered = {"ok": 0, "failed": 0}

    def firewall_runs(self):
        return len(self.sb.stub_calls("firewall"))

    def act(self, action, args, apply, rules_change):
        sb = self.sb
        files = (self.read(RECORD_FILE), self.read(CONFIG))
        listing = sb.port_mapping_listing()
        runs = self.firewall_runs()
        status, _, body = sb.soap("WANIPConnection", action, args)
        what = (action, args)
        if status == 200:
            self.answered["ok"] += 1
            apply(self.table)
            self.events += 1
            records, config = self.read(RECORD_FILE), self.read(CONFIG)
            assert records_of(records) == self.table.records(), what
            assert forward_of(config) == self.table.forward(), what
            assert without_forward(config) == without_forward(files[1]), what
            if not rules_change:
                assert config == files[1], what
            assert self.firewall_runs() == runs + (1 if rules_change else 0), what
        else:
            self.answered["failed"] += 1
            assert status == 500, (what, status, body)
            assert (fault_code(body), fault_description(body)) == (501, "Action Failed"), (
                what, body)
            assert (self.read(RECORD_FILE), self.read(CONFIG)) == files, what
            assert self.firewall_runs() == runs, what
        assert sb.port_mapping_listing() == self.table.listing(), what
        if status != 200:
            assert listing == self.table.listing(), what
        got = self.rx.wait_events(self.events, sid=self.sid, timeout=5)
        assert len(got) == self.events, (what, len(got), self.events)
        return status

    def no_further_events(self):
        time.sleep(0.3)
        assert len(self.rx.wait_events(0, sid=self.sid)) == self.events

    def add(self, port, proto, iport, host, enabled, desc):
        before = self.table.find(port, proto)
        after = [str(enabled), host, str(iport)]
        rules_change = (before is None and enabled != 0) or (
            before is not None and [before[2], before[3], before[4]] != after)
        return self.act("AddPortMapping",
                        add_args(port, proto, iport, "192.168.1." + host, enabled, desc),
                        lambda t: t.add(port, proto, iport, host, enabled, desc), rules_change)

    def delete(self, port, proto):
        row = self.table.find(port, proto)
        return self.act("DeletePortMapping", delete_args(port, proto),
                        lambda t: t.delete(port, proto), row is not None and row[2] != "0")


def prepare(sb, lines, config=None):
    """The router's two files in step for these record lines; their model table."""
    table = Table(lines)
    config = (config or sb.read(CONFIG).decode()).replace(
        "FIREWALL_FORWARD=''", "FIREWALL_FORWARD='%s'" % table.forward())
    sb.write(CONFIG, config)
    sb.write(RECORD_FILE, HEADER_END + table.records())
    return table


def free_pages(sb, path):
    free, size = run_ok(sb, "stat", "-f", "-c", "%a %S", path).split()
    assert int(size) == PAGE, size
    return int(free)


def leave_free(sb, pages):
    """Fills /var/conf so that exactly this many pages stay free."""
    sb.remove(CONF + "/filler")
    count = free_pages(sb, CONF) - pages
    assert count >= 0, count
    run_ok(sb, "dd", "if=/dev/zero", "of=" + CONF + "/filler", "bs=%d" % PAGE,
           "count=%d" % count, "status=none")
    assert free_pages(sb, CONF) == pages


def small_tmpfs(sb, path, size):
    """A tmpfs of its own at path inside the sandbox, holding the files that were there."""
    saved = {name: sb.read(path + "/" + name) for name in names_in(sb, path)}
    run_ok(sb, "mount", "-t", "tmpfs", "-o", "size=%s,mode=0755" % size, "quillan-test", path)
    for name, data in saved.items():
        sb.write(path + "/" + name, data)


def test_full_var_conf_each_change_holds_in_both_files_or_fails_whole():
    require_quillan()
    with Sandbox() as sb:
        small_tmpfs(sb, CONF, "128k")
        table = prepare(sb, ["TCP:880:1:100:80:web", "UDP:5000:0:101:5000:voice"])
        # The configuration ends a few bytes before a page's end, so that the first new rule
        # takes it onto one more page, which the full file system does not have: rewritten
        # in place, it was left cut at the page's end.
        config = sb.read(CONFIG).decode()
        padding = PADDING + "#" * (PAGE - 8 - (len(config) + len(PADDING) + 1) % PAGE) + "\n"
        sb.write(CONFIG, config.replace("# Firewall\n", padding + "# Firewall\n"))
        config_pages = -(-len(sb.read(CONFIG)) // PAGE)
        assert config_pages >= 5 and len(sb.read(CONFIG)) % PAGE == PAGE - 8
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            c = Checker(sb, rx, sid, table)
            # From no page free to room for both new files: the record file alone needs one
            # page, a change of the rules the configuration's pages as well.
            outcome = {}
            for free in range(config_pages + 3):
                leave_free(sb, free)
                port = 9000 + 10 * free
                outcome[free] = (
                    c.add(port, "TCP", port, str(10 + free), 1, "on%d" % free),
                    c.add(port + 1, "UDP", port + 1, str(10 + free), 0, "off%d" % free),
                    c.add(880, "tcp", 80, "100", 1, "web%d" % free),
                    c.delete(5000, "UDP"),
                    c.add(5000, "UDP", 5000, "101", 0, "voice"),
                    c.delete(port - 10, "TCP") if free > 0 else 200,
                )
                # Nothing but the router's two files and the filler: no scratch is left.
                assert names_in(sb, CONF) == ["config", "filler", "portmapping.conf"], free
            assert set(outcome[0][:5]) == {500}, outcome[0]
            assert outcome[1][:5] == (500, 200, 200, 200, 200), outcome[1]
            assert set(outcome[config_pages + 2]) == {200}, outcome
            assert c.answered["failed"] > 0 and c.answered["ok"] > 0, c.answered
            c.no_further_events()
        sb.remove(CONF + "/filler")
        assert sb.stop() == 0
        sb.start_quillan()
        assert sb.port_mapping_listing() == c.table.listing()
        assert sb.stop() == 0


def test_read_only_record_file_or_directory_fails_whole():
    require_quillan()
    for what, mounted in (("record file", RECORD_FILE), ("directory", CONF)):
        with Sandbox() as sb:
            table = prepare(sb, ["TCP:880:1:100:80:web", "UDP:5000:0:101:5000:voice"])
            sb.start_quillan()
            with EventReceiver(sb) as rx:
                sid = sb.subscribe("WANIPConnection", rx)
                c = Checker(sb, rx, sid, table)
                run_ok(sb, "mount", "--bind", mounted, mounted)
                run_ok(sb, "mount", "-o", "remount,bind,ro", mounted)
                # A rule change renames the configuration first: the record file's rename
                # that then fails must put the configuration back.
                assert c.add(6881, "TCP", 6881, "2", 1, "torrent") == 500, what
                assert c.add(6882, "TCP", 6882, "2", 0, "off") == 500, what
                assert c.add(880, "TCP", 8080, "100", 1, "moved") == 500, what
                assert c.delete(880, "TCP") == 500, what
                assert c.delete(5000, "UDP") == 500, what
                assert c.delete(1, "TCP") == 200, what  # no such key: nothing to write
                assert names_in(sb, CONF) == ["config", "portmapping.conf"], what
                # What the reload reads is what the listing showed all along.
                sb.signal(signal.SIGHUP)
                c.events += 1
                assert len(rx.wait_events(c.events, sid=sid)) == c.events
                assert sb.port_mapping_listing() == table.listing(), what
                assert forward_of(sb.read(CONFIG)) == table.forward() == "T880,100,80", what

                run_ok(sb, "umount", mounted)
                assert c.add(6881, "TCP", 6881, "2", 1, "torrent") == 200, what
                assert c.delete(880, "TCP") == 200, what
                c.no_further_events()
            assert sb.stop() == 0
            sb.start_quillan()
            assert sb.port_mapping_listing() == table.listing(), what
            assert sb.stop() == 0


def test_full_tmp_changes_nothing():
    """The daemon needs no scratch file in /tmp any more."""
    require_quillan()
    with Sandbox() as sb:
        prepare(sb, [])
        sb.start_quillan()
        small_tmpfs(sb, "/tmp", "16k")
        sb.run(["dd", "if=/dev/zero", "of=/tmp/filler", "bs=4096", "count=64", "status=none"])
        assert free_pages(sb, "/tmp") == 0
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            c = Checker(sb, rx, sid, Table())
            assert c.add(6881, "TCP", 6881, "2", 1, "torrent") == 200
            assert c.add(3074, "UDP", 3074, "3", 1, "game") == 200
            assert c.delete(6881, "TCP") == 200
            sb.signal(signal.SIGHUP)
            c.events += 1
            assert len(rx.wait_events(c.events, sid=sid)) == c.events
            assert sb.port_mapping_listing() == c.table.listing() == [
                "UDP:3074:1:192.168.1.3:3074:game:0"]
            assert forward_of(sb.read(CONFIG)) == "U3074,3,3074"
            c.no_further_events()
        assert names_in(sb, "/tmp") == ["filler"]
        assert sb.stop() == 0


def test_files_reached_through_links_keep_links_owner_and_mode():
    require_quillan()
    with Sandbox() as sb:
        run_ok(sb, "mkdir", "-p", "/var/conf/store", "/var/lib/router")
        run_ok(sb, "mv", CONFIG, "/var/conf/store/config.real")
        run_ok(sb, "ln", "-s", "store/config.real", CONFIG)
        sb.write("/var/lib/router/portmapping.conf", "####\nUDP:5000:0:101:5000:voice\n")
        run_ok(sb, "ln", "-s", "/var/lib/router/portmapping.conf", RECORD_FILE)
        targets = {"/var/conf/store/config.real": ("0640", "0:1000"),
                   "/var/lib/router/portmapping.conf": ("0600", "1000:0")}
        for path, (mode, owner) in targets.items():
            run_ok(sb, "chmod", mode, path)
            run_ok(sb, "chown", owner, path)
        sb.start_quillan()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            c = Checker(sb, rx, sid, Table(["UDP:5000:0:101:5000:voice"]),
                        lambda path: read_inside(sb, path))
            assert c.add(880, "TCP", 80, "100", 1, "web") == 200
            assert c.add(5000, "UDP", 5000, "101", 1, "voice") == 200
            assert c.delete(880, "TCP") == 200
        assert forward_of(read_inside(sb, CONFIG)) == "U5000,101,5000"
        assert records_of(read_inside(sb, RECORD_FILE)) == \
            "UDP:5000:1:101:5000:voice\n"
        assert run_ok(sb, "readlink", CONFIG) == "store/config.real\n"
        assert run_ok(sb, "readlink", RECORD_FILE) == "/var/lib/router/portmapping.conf\n"
        for path, (mode, owner) in targets.items():
            assert run_ok(sb, "stat", "-c", "%a %u:%g", path).split() == [mode[1:], owner], path
        assert names_in(sb, CONF) == ["config", "portmapping.conf", "store"]
        assert names_in(sb, "/var/conf/store") == ["config.real"]
        assert names_in(sb, "/var/lib/router") == ["portmapping.conf"]
        # Start-up reads both through their links.
        assert sb.stop() == 0
        sb.start_quillan()
        assert sb.port_mapping_listing() == c.table.listing()
        assert sb.stop() == 0


def test_side_files_left_by_a_crash_are_never_read():
    require_quillan()
    with Sandbox() as sb:
        table = prepare(sb, ["TCP:880:1:100:80:web"])
        # What a daemon killed half-way through a change would leave beside the two files.
        sb.write(CONF + "/.portmapping.conf.quillan-new", HEADER_END + "TCP:81:1:9:81:half\n")
        sb.write(CONF + "/.config.quillan-new", "FIREWALL_FORWARD='T81,9,81'\n")
        sb.write(CONF + "/.config.quillan-old", sb.read(CONFIG))
        sb.start_quillan()
        assert sb.port_mapping_listing() == table.listing()
        with EventReceiver(sb) as rx:
            sid = sb.subscribe("WANIPConnection", rx)
            c = Checker(sb, rx, sid, table)
            sb.signal(signal.SIGHUP)
            c.events += 1
            assert len(rx.wait_events(c.events, sid=sid)) == c.events
            assert sb.port_mapping_listing() == table.listing()
            assert c.add(6881, "TCP", 6881, "2", 1, "torrent") == 200
            c.no_further_events()
        assert names_in(sb, CONF) == ["config", "portmapping.conf"]
        assert sb.stop() == 0


if __name__ == "__main__":
    harness.run_tests(globals())
