"""Shared helpers for the hovrin scenarios: a private namespace, sleeper programs under
unique names, logging wrappers around pidof and killall, and bounded polling. The tests run
on the runner both Python suites share (tests/runner.py)."""

import contextlib
import errno
import os
import shutil
import signal
import subprocess
import tempfile
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from runner import run  # noqa: E402,F401

BINARY_COPY = "HOVRIN_TEST_BINARY"
INNER_MARK = "HOVRIN_TEST_INNER"
WORK = "/tmp/work"
TOOLS = WORK + "/tools"
BIN = WORK + "/bin"
FIELD = "\x1f"
SKIP = 77

REAL_PIDOF = shutil.which("pidof")
REAL_KILLALL = shutil.which("killall")

# Each call is logged as: tool, uptime, standard output target, its mode, then the arguments.
# A pidof call serves the oldest queued answer, if any, instead of asking the real pidof.
WRAPPER = r"""#!/bin/sh
read up idle </proc/uptime
out=$(readlink /proc/$$/fd/1)
mode=$(stat -L -c %a /proc/$$/fd/1)
{{
  printf '%s\037%s\037%s\037%s' {tool} "$up" "$out" "$mode"
  for a in "$@"; do printf '\037%s' "$a"; done
  printf '\n'
}} >>"$HOVRIN_LOG"
if [ {tool} = pidof ] && [ -d "${{HOVRIN_QUEUE:-/nonexistent}}" ]; then
  for f in "$HOVRIN_QUEUE"/*; do
    [ -f "$f" ] || break
    cat "$f"; rm -f "$f"; exit 0
  done
fi
exec {real} "$@"
"""

# A restart command that logs itself in the same log, so the order of events can be read back.
RESTART_LOG = 'read up idle </proc/uptime; printf "restart\\037%s\\n" "$up" >>"$HOVRIN_LOG"'


def enter_namespace(binary):
    """Re-runs this script as init of a private pid and mount namespace with tmpfs on /tmp.
    When that init ends, the kernel ends every process left in the namespace. Returns the
    path of the binary as the inner run sees it: a build tree under /tmp (a clone there) is
    hidden by the new /tmp, so the binary is copied to /run first."""
    if os.environ.get(INNER_MARK) == "1":
        return os.environ[BINARY_COPY]
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        print("skipped: needs root and unshare", file=sys.stderr)
        sys.exit(SKIP)
    copy_dir = tempfile.mkdtemp(prefix="hovrin-test.", dir="/run")
    try:
        copy = os.path.join(copy_dir, os.path.basename(binary))
        shutil.copy2(binary, copy)
        env = dict(os.environ, **{INNER_MARK: "1", BINARY_COPY: copy})
        cmd = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
               "--mount-proc", "--kill-child", sys.executable] + sys.argv
        try:
            rc = subprocess.run(cmd, env=env, timeout=600).returncode
        except subprocess.TimeoutExpired:
            rc = 1
    finally:
        shutil.rmtree(copy_dir, ignore_errors=True)
    sys.exit(rc)


def run_as_init(main):
    """As pid 1, reaps every orphan while main runs in a child; ends with main's status."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    child = os.fork()
    if child == 0:
        code = 1
        try:
            code = main()
        finally:
            os._exit(code)
    while True:
        pid, status = os.waitpid(-1, 0)
        if pid == child:
            sys.exit(os.waitstatus_to_exitcode(status))


def prepare_work():
    shutil.rmtree(WORK, ignore_errors=True)
    for d in (WORK, TOOLS, BIN, WORK + "/cwd"):
        os.makedirs(d)
    for tool, real in (("pidof", REAL_PIDOF), ("killall", REAL_KILLALL)):
        path = os.path.join(TOOLS, tool)
        with open(path, "w") as f:
            f.write(WRAPPER.format(tool=tool, real=real))
        os.chmod(path, 0o755)


def end_strays():
    """Ends every process of the namespace but init and this one."""
    keep = {1, os.getpid()}
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    for entry in os.listdir("/proc"):
        if entry.isdigit() and int(entry) not in keep:
            try:
                os.kill(int(entry), signal.SIGKILL)
            except ProcessLookupError:
                pass
    poll(lambda: not [e for e in os.listdir("/proc") if e.isdigit() and int(e) not in keep],
         "stray processes to end")


@contextlib.contextmanager
def small_tmp(read_only=False):
    """/tmp is replaced by a small tmpfs filled to its last byte (or mounted read-only), as on
    a router whose /tmp ran full; the work directory is bound back at its path on top of it,
    so the tools, logs and sleepers stay reachable and writable."""
    keep = os.open(WORK, os.O_RDONLY | os.O_DIRECTORY)
    try:
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", "/tmp"], check=True)
        os.mkdir(WORK)
        # Not canonicalized: the path through the descriptor reaches the hidden directory.
        subprocess.run(["mount", "--no-canonicalize", "--bind",
                        "/proc/%d/fd/%d" % (os.getpid(), keep), WORK], check=True)
        try:
            with open("/tmp/filler", "wb", buffering=0) as f:
                while True:
                    f.write(b"x" * 512)
        except OSError as e:
            assert e.errno == errno.ENOSPC, e
        if read_only:
            subprocess.run(["mount", "-o", "remount,ro", "/tmp"], check=True)
        yield
    finally:
        os.close(keep)
        # Lazily: what ran under the work directory may still hold it.
        subprocess.run(["umount", "-l", WORK])
        subprocess.run(["umount", "-l", "/tmp"])


def poll(predicate, what, timeout=15.0):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def sleeper_path(name):
    path = os.path.join(BIN, name)
    if not os.path.exists(path):
        shutil.copy("/bin/sleep", path)
    return path


def start_sleeper(name, ignore_term=False):
    """Starts a detached process of the given name (its parent becomes init) and returns its
    pid once it runs under that name."""
    trap = "trap '' TERM; " if ignore_term else ""
    out = subprocess.run(["/bin/sh", "-c", trap + '"$0" 300 >/dev/null 2>&1 & echo $!',
                          sleeper_path(name)], capture_output=True, text=True, check=True)
    pid = int(out.stdout)
    poll(lambda: comm_of(pid) == name[:15], "sleeper %s to start" % name)
    if ignore_term:
        assert ignored_signals(pid) & (1 << (signal.SIGTERM - 1))
    return pid


def comm_of(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().rstrip("\n")
    except OSError:
        return None


def ignored_signals(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("SigIgn:"):
                return int(line.split()[1], 16)
    return 0


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def pids_of(name):
    out = subprocess.run([REAL_PIDOF, name], capture_output=True, text=True).stdout
    return sorted(int(p) for p in out.split())


class Event:
    def __init__(self, fields):
        self.tool = fields[0]
        self.time = float(fields[1])
        self.out = fields[2] if len(fields) > 2 else ""
        self.mode = fields[3] if len(fields) > 3 else ""
        self.args = fields[4:]


class Watchdog:
    """One hovrin run with its own log, queue of pidof answers and output files."""

    def __init__(self, binary, tag):
        self.binary = binary
        self.log = os.path.join(WORK, tag + ".log")
        self.queue = os.path.join(WORK, tag + ".queue")
        self.stdout = os.path.join(WORK, tag + ".out")
        self.stderr = os.path.join(WORK, tag + ".err")
        self.proc = None
        os.makedirs(self.queue, exist_ok=True)
        self.queued = 0

    def env(self):
        return dict(os.environ, PATH=TOOLS + ":/usr/sbin:/usr/bin:/sbin:/bin",
                    HOVRIN_LOG=self.log, HOVRIN_QUEUE=self.queue)

    def queue_answer(self, text):
        self.queued += 1
        with open(os.path.join(self.queue, "%06d" % self.queued), "w") as f:
            f.write(text)

    def start(self, *args):
        with open(self.stdout, "w") as out, open(self.stderr, "w") as err:
            self.proc = subprocess.Popen([self.binary] + list(args), stdout=out, stderr=err,
                                         env=self.env(), cwd=WORK + "/cwd")
        return self

    def run(self, *args, timeout=10):
        self.start(*args)
        self.proc.wait(timeout=timeout)
        return self.proc.returncode

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait(timeout=10)

    def events(self):
        try:
            with open(self.log) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            return []
        return [Event(line.split(FIELD)) for line in lines if line]

    def of(self, tool):
        return [e for e in self.events() if e.tool == tool]

    def wait_for(self, tool, count, timeout=15.0):
        poll(lambda: len(self.of(tool)) >= count or self.exited(),
             "%d %s calls" % (count, tool), timeout)
        assert len(self.of(tool)) >= count, "hovrin ended: " + self.output()[1]
        return self.events()

    def exited(self):
        return self.proc.poll() is not None

    def output(self):
        with open(self.stdout) as out, open(self.stderr) as err:
            return out.read(), err.read()
