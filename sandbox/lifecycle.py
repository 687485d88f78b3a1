"""The life cycle of the daemon in a sandbox: start, status, signal, stop, wait, and the reaper
that is its parent. The one owner of the files that record it; qsandbox's start, stop, wait
and status commands run this file, the e2e harness imports it.

In the work dir W (/run/qsandbox/NAME): bin/quillan, the copy that runs; daemon.env, its
environment (NUL-separated); quillan.pid, written once it runs; quillan.status, written when
it ended (exit code, or minus the signal that killed it; 127 when it could not be started);
both replaced by a rename, so a reader sees a whole number or nothing. log/quillan.out and
log/quillan.err are its standard output and error, log/reaper.log the reaper's own.

    lifecycle.py start NAME W HOLDER [--env NAME=VALUE]... [--] [ARGS...]
    lifecycle.py stop NAME W [SIGNAL] [--timeout SECONDS]
    lifecycle.py wait NAME W [--timeout SECONDS]
    lifecycle.py status NAME W
    lifecycle.py reap W PROG [ARGS...]     (inside the sandbox: the daemon's parent)
"""

import os
import re
import shutil
import signal
import subprocess
import sys
import time

PROG = "qsandbox"
PYTHON = "/usr/bin/python3"
REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS",
                     "MSAN_OPTIONS")
START_TIMEOUT = 5.0


class Failure(Exception):
    """A refusal of a command, with qsandbox's message and exit status."""

    def __init__(self, message, status=1):
        super().__init__(message)
        self.status = status


def _read_int(path):
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def _write_int(w, name, value):
    with open(os.path.join(w, name + ".new"), "w") as f:
        f.write("%d\n" % value)
    os.rename(os.path.join(w, name + ".new"), os.path.join(w, name))


def pid(w):
    """The daemon's pid once it runs (also after it ended), else None."""
    return _read_int(os.path.join(w, "quillan.pid"))


def exit_status(w):
    """How the daemon ended, or None while it runs or was not started."""
    return _read_int(os.path.join(w, "quillan.status"))


def state(w):
    """("none", None), ("running", pid) or ("exited", status)."""
    st = exit_status(w)
    if st is not None:
        return "exited", st
    p = pid(w)
    if p is not None:
        return "running", p
    return "none", None


def running(w):
    return state(w)[0] == "running"


def wait(w, timeout):
    """The exit status once the daemon ended; None if it still runs after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        st = exit_status(w)
        if st is not None:
            return st
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.02)


def send(w, sig):
    """Sends sig to the daemon while it runs; False when it had ended already."""
    p = pid(w)
    if p is None or exit_status(w) is not None:
        return False
    try:
        os.kill(p, sig)
    except ProcessLookupError:
        # It ended between the two looks; the reaper records it.
        return False
    except OSError as e:
        raise Failure("cannot send signal %d to %d: %s" % (sig, p, e.strerror))
    return True


def stop(w, sig=signal.SIGTERM, timeout=10.0):
    """Sends sig (unless it ended already) and waits; the exit status, or None on timeout
    (the daemon is left running)."""
    if pid(w) is None:
        raise Failure("no quillan was started")
    send(w, sig)
    return wait(w, timeout)


def daemon_environment(extra=()):
    """A router's minimal environment, the sanitizers' options of the caller, then extra."""
    env = ["PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/"]
    env += ["%s=%s" % (k, os.environ[k]) for k in SANITIZER_OPTIONS if k in os.environ]
    return env + list(extra)


def start(name, w, holder, args, extra_env=(), binary=None):
    """Starts the daemon with args under a reaper inside the sandbox whose namespaces holder
    keeps; returns its pid once it runs."""
    p = pid(w)
    if p is not None and exit_status(w) is None and os.path.exists("/proc/%d" % p):
        raise Failure("quillan already runs in '%s' (pid %d)" % (name, p))
    binary = binary or os.environ.get("QUILLAN_BIN") or os.path.join(
        REPO, "build", "gateway", "quillan")
    if not (os.path.isfile(binary) and os.access(binary, os.X_OK)):
        raise Failure("no quillan binary at '%s' (set QUILLAN_BIN)" % binary)
    # The repository may live under /tmp, which the sandbox hides: the daemon and the reaper
    # run from copies in the work dir.
    bindir = os.path.join(w, "bin")
    try:
        for source, target in ((binary, "quillan"), (os.path.abspath(__file__), "lifecycle.py")):
            shutil.copyfile(source, os.path.join(bindir, target + ".new"))
            os.chmod(os.path.join(bindir, target + ".new"), 0o755)
            os.rename(os.path.join(bindir, target + ".new"), os.path.join(bindir, target))
    except OSError as e:
        raise Failure("cannot copy '%s': %s" % (binary, e.strerror))
    for f in ("quillan.pid", "quillan.status"):
        try:
            os.unlink(os.path.join(w, f))
        except FileNotFoundError:
            pass
    logdir = os.path.join(w, "log")
    for f in ("quillan.out", "quillan.err"):
        open(os.path.join(logdir, f), "wb").close()
    with open(os.path.join(w, "daemon.env"), "wb") as f:
        f.write(b"".join(e.encode() + b"\0" for e in daemon_environment(extra_env)))
    with open(os.path.join(logdir, "reaper.log"), "ab") as log:
        # A session of its own: a Ctrl-C at the caller's terminal never reaches it.
        subprocess.Popen(
            ["nsenter", "-t", str(holder), "-m", "-n", "--wdns=/", "--", "env", "-i",
             "PATH=/usr/bin:/bin", PYTHON, "-I", "-S", os.path.join(bindir, "lifecycle.py"),
             "reap", w, os.path.join(bindir, "quillan")] + list(args),
            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        p = pid(w)
        if p is not None:
            return p
        if exit_status(w) is not None:
            with open(os.path.join(logdir, "reaper.log"), errors="replace") as f:
                sys.stderr.write(f.read())
            raise Failure("quillan did not start")
        time.sleep(0.025)
    raise Failure("quillan did not start within %g s" % START_TIMEOUT)


def reap(w, prog, args):
    """Runs in the sandbox as the daemon's parent: starts it in a session of its own with
    default signal dispositions (Python ignores SIGPIPE, which exec would hand on), an empty
    signal mask and only descriptors 0-2, and records how it ended."""
    # Given whole: this interpreter adds LC_CTYPE to its own environment (locale coercion).
    with open(w + "/daemon.env", "rb") as f:
        env = dict(e.split(b"=", 1) for e in f.read().split(b"\0") if e)

    def defaults():
        for s in range(1, signal.NSIG):
            if s not in (signal.SIGKILL, signal.SIGSTOP):
                try:
                    signal.signal(s, signal.SIG_DFL)
                except (OSError, ValueError):
                    pass
        signal.pthread_sigmask(signal.SIG_SETMASK, [])

    with open(w + "/log/quillan.out", "ab", 0) as out, \
            open(w + "/log/quillan.err", "ab", 0) as err:
        try:
            p = subprocess.Popen([prog] + args, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=err, cwd="/", env=env, start_new_session=True,
                                 preexec_fn=defaults)
        except OSError as e:
            _write_int(w, "quillan.status", 127)
            sys.stderr.write("cannot start %s: %s\n" % (prog, e))
            return 1
    _write_int(w, "quillan.pid", p.pid)
    _write_int(w, "quillan.status", p.wait())
    return 0


# ---------------------------------------------------------------------------------------
# qsandbox's commands

def _signal_number(text):
    if re.fullmatch(r"[0-9]+", text):
        return int(text)
    name = text.upper()
    name = name if name.startswith("SIG") else "SIG" + name
    try:
        return int(getattr(signal.Signals, name))
    except AttributeError:
        raise Failure("unknown signal '%s'" % text)


def _timeout_and_rest(argv):
    timeout, rest = "10", []
    while argv:
        a = argv.pop(0)
        if a == "--timeout":
            if not argv:
                raise Failure("--timeout needs seconds")
            timeout = argv.pop(0)
        else:
            rest.append(a)
    if not re.fullmatch(r"[0-9]+([.][0-9]+)?", timeout):
        raise Failure("bad timeout '%s'" % timeout)
    return float(timeout), timeout, rest


def _print_status(st, timeout_text):
    if st is None:
        raise Failure("quillan still runs after %s s" % timeout_text, 2)
    print(st)


def main(argv):
    cmd = argv[0] if argv else ""
    if cmd == "reap":
        return reap(argv[1], argv[2], argv[3:])
    if len(argv) < 3:
        raise Failure("usage: lifecycle.py start|stop|wait|status NAME WORKDIR ...")
    name, w, rest = argv[1], argv[2], argv[3:]
    if cmd == "start":
        if not rest:
            raise Failure("start: no holder")
        holder, rest = rest[0], rest[1:]
        extra = []
        while rest:
            if rest[0] == "--env":
                if len(rest) < 2 or not re.match(r"[A-Za-z_][^=]*=", rest[1]):
                    raise Failure("--env needs NAME=VALUE")
                extra.append(rest[1])
                rest = rest[2:]
            elif rest[0] == "--":
                rest = rest[1:]
                break
            else:
                break
        print(start(name, w, holder, rest, extra), flush=True)
    elif cmd == "stop":
        timeout, text, rest = _timeout_and_rest(rest)
        sig = _signal_number(rest[0] if rest else "TERM")
        if pid(w) is None:
            raise Failure("no quillan was started in '%s'" % name)
        send(w, sig)
        _print_status(wait(w, timeout), text)
    elif cmd == "wait":
        timeout, text, _ = _timeout_and_rest(rest)
        if pid(w) is None and exit_status(w) is None:
            raise Failure("no quillan was started in '%s'" % name)
        _print_status(wait(w, timeout), text)
    elif cmd == "status":
        what, value = state(w)
        print(what if value is None else "%s %d" % (what, value))
    else:
        raise Failure("unknown command '%s'" % cmd)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failure as e:
        sys.stderr.write("%s: %s\n" % (PROG, e))
        sys.exit(e.status)
