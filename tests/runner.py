"""The test runner of both Python suites (tests/e2e, tests/watchdog), on unittest.

A test script hands its globals to run() (or run_tests(), which exits with the result):
every test_* function in the order of the file, and every unittest.TestCase class of the
file with its test_* methods (setUp and tearDown around each), in name order. Names on the
command line (a function, a class or Class.method) choose among them; ctest runs one class
of a script as a case of its own that way.

Prints one line per test ("PASS name (1.2 s)", "FAIL ...", "SKIP name: why") with the
traceback of a failure right after its line, then "N passed, N failed, N skipped". The
status: 1 when a test failed, 77 (ctest's skip) when every test was skipped, 2 when a name
on the command line names no test, else 0.
SystemExit inside a test (the e2e harness turns SIGTERM into one) ends the run there.
Skip("why") in a test, or in setUp, skips it."""

import sys
import time
import unittest

Skip = unittest.SkipTest
SKIPPED = 77


class _Result(unittest.TestResult):
    def __init__(self):
        super().__init__()
        self.passed = 0
        self._t0 = 0.0

    @staticmethod
    def _name(test):
        if isinstance(test, unittest.FunctionTestCase):
            return test.id()
        return "%s.%s" % (type(test).__name__, test._testMethodName)

    def _line(self, text):
        print(text, flush=True)

    def startTest(self, test):
        super().startTest(test)
        self._t0 = time.monotonic()

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1
        self._line("PASS %s (%.1f s)" % (self._name(test), time.monotonic() - self._t0))

    def _fail(self, test, err):
        self._line("FAIL %s (%.1f s)" % (self._name(test), time.monotonic() - self._t0))
        self._line(self._exc_info_to_string(err, test).rstrip("\n"))
        if issubclass(err[0], SystemExit):
            self.stop()

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._fail(test, err)

    def addError(self, test, err):
        super().addError(test, err)
        self._fail(test, err)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self._line("SKIP %s: %s" % (self._name(test), reason))


def _collect(namespace, names):
    loader = unittest.TestLoader()
    module = namespace.get("__name__")
    chosen = set(names)
    found = set()
    suite = unittest.TestSuite()
    for key, value in list(namespace.items()):
        if isinstance(value, type) and issubclass(value, unittest.TestCase):
            if value.__module__ != module:
                continue
            for method in loader.getTestCaseNames(value):
                full = "%s.%s" % (key, method)
                if chosen and key not in chosen and full not in chosen:
                    continue
                found.update((key, full))
                suite.addTest(value(method))
        elif key.startswith("test_") and callable(value):
            if chosen and key not in chosen:
                continue
            found.add(key)
            suite.addTest(unittest.FunctionTestCase(value))
    return suite, chosen - found


def run(namespace, names=()):
    """Runs the tests of a script's globals (those named, when names are given); returns the
    exit status."""
    suite, unknown = _collect(namespace, names)
    if unknown:
        print("no such test: " + ", ".join(sorted(unknown)), file=sys.stderr, flush=True)
        return 2
    result = _Result()
    suite.run(result)
    failed = len(result.failures) + len(result.errors)
    skipped = len(result.skipped)
    print("%d passed, %d failed, %d skipped" % (result.passed, failed, skipped), flush=True)
    if failed:
        return 1
    if skipped and not result.passed:
        return SKIPPED
    return 0


def run_tests(namespace, names=None):
    """run() on the names of the command line, then exit with its status."""
    sys.exit(run(namespace, sys.argv[1:] if names is None else names))
