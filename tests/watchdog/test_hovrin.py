#!/usr/bin/python3
"""hovrin against real processes, in a private pid and mount namespace with tmpfs on /tmp.

Usage: test_hovrin.py /path/to/hovrin [TEST...]
TEST: a group (a class on WatchdogCase, e.g. CommandLine; ctest runs each as a case of its
own), or Group.test_name; default: all."""

import glob
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WORK, RESTART_LOG, Watchdog, poll, start_sleeper  # noqa: E402

HOVRIN = None
USAGE = "Usage: hovrin <name> <mininum number of process> <sleep time> <command>\n"
TOO_LONG = "hovrin: restart command longer than 1023 characters\n"


class WatchdogCase(unittest.TestCase):
    def setUp(self):
        harness.prepare_work()
        self.dogs = []
        self.counter = 0

    def tearDown(self):
        for dog in self.dogs:
            dog.stop()
        harness.end_strays()

    def dog(self):
        self.counter += 1
        dog = Watchdog(HOVRIN, "dog%d" % self.counter)
        self.dogs.append(dog)
        return dog

    def name(self, stem="hvs"):
        self.counter += 1
        return "%s%d%d" % (stem, os.getpid(), self.counter)

    def tools(self, dog):
        return [e.tool for e in dog.events()]


class CommandLine(WatchdogCase):
    def test_fewer_than_four_arguments_print_usage(self):
        for args in ([], ["n"], ["n", "1"], ["n", "1", "5"]):
            with self.subTest(args=args):
                dog = self.dog()
                self.assertEqual(dog.run(*args), 0)
                self.assertEqual(dog.output(), (USAGE, ""))
                self.assertEqual(dog.events(), [])

    def test_four_arguments_run_the_watchdog(self):
        dog = self.dog().start(self.name(), "0", "0", "true")
        dog.wait_for("pidof", 3)
        self.assertFalse(dog.exited())

    def test_over_long_command_ends_before_any_check(self):
        for words in (["x" * 1024], ["x" * 512, "y" * 512], ["z" * 5000]):
            with self.subTest(length=[len(p) for p in words]):
                dog = self.dog()
                self.assertNotEqual(dog.run(self.name(), "1", "0", *words), 0)
                self.assertEqual(dog.output(), ("", TOO_LONG))
                self.assertEqual(dog.events(), [])

    def test_command_of_exactly_1023_characters_runs_whole(self):
        # The marker's path ends the command: a command cut short writes elsewhere.
        tail = [" echo whole >>", WORK + "/marker"]
        words = [": " + "p" * (1023 - 3 - sum(len(w) for w in tail)) + ";"] + tail
        self.assertEqual(sum(len(w) for w in words), 1023)
        self.dog().start(self.name(), "1", "100", *words)
        poll(lambda: os.path.exists(WORK + "/marker"), "restart command")
        with open(WORK + "/marker") as f:
            self.assertEqual(f.read(), "whole\n")

    def test_words_of_the_command_are_joined_without_separator(self):
        for name, body in (("ctl", "echo ctl >>%s/marker" % WORK),
                           ("ctlstart", "echo ctlstart >>%s/marker" % WORK)):
            with open(os.path.join(WORK, name), "w") as f:
                f.write("#!/bin/sh\n" + body + "\n")
            os.chmod(os.path.join(WORK, name), 0o755)
        cases = (([WORK + "/ctl", "start"], "ctlstart\n"),
                 (["echo", " a", "b >", WORK + "/marker"], "ab\n"))
        for words, expected in cases:
            with self.subTest(words=words):
                if os.path.exists(WORK + "/marker"):
                    os.unlink(WORK + "/marker")
                dog = self.dog().start(self.name(), "1", "100", *words)
                poll(lambda: os.path.exists(WORK + "/marker"), "restart command")
                dog.stop()
                with open(WORK + "/marker") as f:
                    self.assertEqual(f.read(), expected)

    def test_minimum_that_is_no_positive_number_never_restarts(self):
        for minimum in ("0", "-1", "word", "", "-2147483648"):
            with self.subTest(minimum=minimum):
                dog = self.dog().start(self.name(), minimum, "0", RESTART_LOG)
                dog.wait_for("pidof", 20)
                dog.stop()
                self.assertEqual(set(self.tools(dog)), {"pidof"})

    def test_minimum_converted_as_atoi(self):
        for minimum in (" +1x", "1", "\t2 apples"):
            with self.subTest(minimum=minimum):
                dog = self.dog().start(self.name(), minimum, "100", RESTART_LOG)
                dog.wait_for("restart", 1)
                dog.stop()

    def test_interval_that_is_no_positive_number_checks_without_pause(self):
        for interval in ("0", "-5", "word"):
            with self.subTest(interval=interval):
                dog = self.dog().start(self.name(), "0", interval, "true")
                dog.wait_for("pidof", 30)


class Restart(WatchdogCase):
    def test_too_few_processes_are_ended_awaited_and_restarted(self):
        name = self.name()
        old = start_sleeper(name, ignore_term=True)
        path = harness.sleeper_path(name)
        command = ("%s %s >%s/at-restart; %s 300 >/dev/null 2>&1 & %s 300 >/dev/null 2>&1 & "
                   % (harness.REAL_PIDOF, name, WORK, path, path)) + RESTART_LOG
        dog = self.dog().start(name, "2", "2", command)
        dog.wait_for("restart", 1)
        events = dog.wait_for("pidof", len(dog.of("pidof")) + 2)

        tools = [e.tool for e in events]
        first = tools.index("restart")
        self.assertEqual(tools[:4], ["pidof", "killall", "killall", "pidof"])
        self.assertEqual(set(tools[3:first]), {"pidof"})
        self.assertEqual(tools[first + 1:], ["pidof", "pidof"])
        self.assertEqual([e.args for e in events[1:3]], [[name], ["-9", name]])
        # The pause between the two signals, and the interval after the restart.
        self.assertGreaterEqual(events[2].time - events[1].time, 0.9)
        self.assertGreaterEqual(events[first + 1].time - events[first].time, 1.9)

        self.assertFalse(harness.alive(old), "SIGTERM-proof process outlived the restart")
        with open(WORK + "/at-restart") as f:
            self.assertEqual(f.read(), "", "restart ran while processes were left")
        self.assertEqual(len(harness.pids_of(name)), 2)

    def test_restart_waits_until_pidof_finds_none(self):
        dog = self.dog()
        dog.queue_answer("1\n")
        dog.queue_answer("41 42\n")
        dog.queue_answer("43\n")
        dog.start(self.name(), "2", "100", RESTART_LOG)
        dog.wait_for("restart", 1)
        self.assertEqual(self.tools(dog),
                         ["pidof", "killall", "killall", "pidof", "pidof", "pidof", "restart"])

    def test_enough_processes_leave_them_alone(self):
        name = self.name()
        pids = sorted([start_sleeper(name), start_sleeper(name)])
        dog = self.dog().start(name, "2", "1", RESTART_LOG)
        events = dog.wait_for("pidof", 3)
        self.assertEqual(set(self.tools(dog)), {"pidof"})
        self.assertEqual(harness.pids_of(name), pids)
        for before, after in zip(events, events[1:]):
            self.assertGreaterEqual(after.time - before.time, 0.9)

    def test_pidof_line_is_counted_by_blanks(self):
        long_head = "1 " * 2047 + "1"
        self.assertEqual(len(long_head), 4095)
        cases = (("1 2 3\n", "3", False), ("1 2 3\n", "4", True), ("7\n", "1", False),
                 ("7 8", "2", False), ("x 1 2\n", "1", True), (" 1 2\n", "1", True),
                 ("", "1", True), (long_head + " 1 1 1\n", "2048", False),
                 (long_head + " 1 1 1\n", "2049", True))
        for line, minimum, restarts in cases:
            with self.subTest(line=line[:20], length=len(line), minimum=minimum):
                dog = self.dog()
                dog.queue_answer(line)
                dog.start(self.name(), minimum, "0", RESTART_LOG)
                events = dog.wait_for("pidof", 2)
                dog.stop()
                self.assertEqual(events[1].tool, "killall" if restarts else "pidof")


class NameAndScratch(WatchdogCase):
    HOSTILE = ("x;touch /tmp/pwned", "$(touch /tmp/pwned)", "`touch /tmp/pwned`",
               "a|touch /tmp/pwned", "a&&touch /tmp/pwned", ">/tmp/pwned", "a b >pwned",
               "'\"; touch /tmp/pwned; #", "*")

    def assert_no_pwned(self):
        found = glob.glob("/tmp/**/pwned", recursive=True) + glob.glob("/tmp/pwned")
        self.assertEqual(found, [])

    def test_name_reaches_pidof_and_killall_as_one_argument(self):
        for name in self.HOSTILE:
            with self.subTest(name=name):
                dog = self.dog().start(name, "1", "100", RESTART_LOG)
                dog.wait_for("restart", 1)
                dog.stop()
                for e in dog.events():
                    if e.tool == "pidof" or (e.tool == "killall" and e.args[0] != "-9"):
                        self.assertEqual(e.args, [name])
                    elif e.tool == "killall":
                        self.assertEqual(e.args, ["-9", name])
                self.assert_no_pwned()

    def test_process_with_hostile_name_is_found_and_restarted(self):
        name = "hv;`id`$(x)"
        old = start_sleeper(name)
        path = harness.sleeper_path(name).replace("'", "'\\''")
        dog = self.dog().start(name, "2", "100",
                               "'%s' 300 >/dev/null 2>&1 & " % path + RESTART_LOG)
        dog.wait_for("restart", 1)
        self.assertFalse(harness.alive(old))
        poll(lambda: len(harness.pids_of(name)) == 1, "restarted process")
        self.assert_no_pwned()

    def test_pidof_output_comes_through_a_pipe_and_nothing_lands_in_tmp(self):
        dog = self.dog().start(self.name(), "0", "0", "true")
        events = dog.wait_for("pidof", 20)
        dog.stop()
        for e in events:
            self.assertRegex(e.out, r"^pipe:\[\d+\]$")
        self.assertEqual(os.listdir("/tmp"), ["work"])

    def test_planted_link_at_the_scratch_name_is_left_alone(self):
        with open(WORK + "/target", "w") as f:
            f.write("keep\n")
        for target in (WORK + "/target", WORK + "/created"):
            with self.subTest(target=target):
                os.symlink(target, "/tmp/corvane")
                dog = self.dog().start(self.name(), "0", "0", "true")
                dog.wait_for("pidof", 10)
                dog.stop()
                self.assertEqual(os.readlink("/tmp/corvane"), target)
                os.unlink("/tmp/corvane")
        with open(WORK + "/target") as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertFalse(os.path.exists(WORK + "/created"))

    def test_two_watchdogs_do_not_read_each_other(self):
        names = [self.name(), self.name()]
        for name in names:
            start_sleeper(name)
        dogs = [self.dog().start(name, "1", "0", RESTART_LOG) for name in names]
        for dog in dogs:
            dog.wait_for("pidof", 200, timeout=60)
        for dog in dogs:
            dog.stop()
            self.assertEqual(set(self.tools(dog)), {"pidof"})

    def test_pipe_that_cannot_be_made_ends_with_fopen_line(self):
        # Four descriptors allowed: the loader can open the libraries, the pipe needs two more.
        dog = self.dog()
        dog.binary = "/bin/sh"
        rc = dog.run("-c", 'ulimit -n 4 && exec "$0" "$@"', HOVRIN, self.name(), "1", "0",
                     RESTART_LOG)
        self.assertEqual(rc, 0)
        self.assertEqual(dog.output(), ("", "fopen: Too many open files\n"))
        self.assertEqual(self.tools(dog), [])


    def test_pipe_is_counted_with_standard_streams_closed(self):
        # The pipe's ends could then be descriptors 0 and 1, pidof's standard output itself.
        for closing in ("<&- >&-", ">&-"):
            with self.subTest(closing=closing):
                name = self.name()
                pid = start_sleeper(name)
                dog = self.dog()
                dog.binary = "/bin/sh"
                dog.start("-c", 'exec "$0" "$@" ' + closing, HOVRIN, name, "1", "0",
                          RESTART_LOG)
                dog.wait_for("pidof", 5)
                dog.stop()
                self.assertEqual(set(self.tools(dog)), {"pidof"})
                self.assertTrue(harness.alive(pid))


class FullTmp(WatchdogCase):
    def test_healthy_process_is_left_alone_when_tmp_is_full_or_read_only(self):
        for read_only in (False, True):
            with self.subTest(read_only=read_only), harness.small_tmp(read_only):
                name = self.name()
                pid = start_sleeper(name)
                dog = self.dog().start(name, "1", "1", RESTART_LOG)
                dog.wait_for("pidof", 4)
                dog.stop()
                self.assertEqual(set(self.tools(dog)), {"pidof"}, dog.output())
                self.assertTrue(harness.alive(pid))
                self.assertEqual(harness.pids_of(name), [pid])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    HOVRIN = harness.enter_namespace(os.path.abspath(sys.argv[1]))
    harness.run_as_init(lambda: harness.run(globals(), sys.argv[2:]))
