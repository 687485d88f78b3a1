// Starting the router's scripts: the shell command waited for, the detached start left alone,
// both with SIGHUP, SIGINT and SIGTERM unblocked whatever the caller blocks.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "fixture.h"

// This binary doubles as the detached program: started with QUILLAN_PROBE_REPORT in its
// environment, it writes what it finds about itself there and ends before any test runs.
static const char ProbeVariable[] = "QUILLAN_PROBE_REPORT";
static const char ProbeReportEnd[] = "\nend of report\n";

static void ProbeWrite(int fd, const char *text)
{
    ssize_t ignored = write(fd, text, strlen(text));
    (void)ignored;
}

static void ProbeCopyFile(int out, const char *path, bool nulAsBlank)
{
    char buffer[4096];
    int in = open(path, O_RDONLY);
    if (in < 0)
        return;
    ssize_t length = read(in, buffer, sizeof buffer - 1);
    close(in);
    for (ssize_t i = 0; i < length; i++)
        if (nulAsBlank && buffer[i] == '\0')
            buffer[i] = '|';
    if (length > 0) {
        ssize_t ignored = write(out, buffer, static_cast<size_t>(length));
        (void)ignored;
    }
}

__attribute__((constructor)) static void ProbeMain(void)
{
    const char *report = getenv(ProbeVariable);
    if (report == nullptr)
        return;
    // Descriptors first, before this probe opens any of its own.
    char fds[1024] = "fds:";
    DIR *dir = opendir("/proc/self/fd");
    if (dir != nullptr) {
        for (struct dirent *e; (e = readdir(dir)) != nullptr;) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(dir))
                continue;
            strncat(fds, " ", sizeof fds - strlen(fds) - 1);
            strncat(fds, e->d_name, sizeof fds - strlen(fds) - 1);
        }
        closedir(dir);
    }
    int out = open(report, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0)
        _exit(3);
    ProbeWrite(out, fds);
    ProbeWrite(out, "\ncmdline:");
    ProbeCopyFile(out, "/proc/self/cmdline", true);
    ProbeWrite(out, "\nstat:");
    ProbeCopyFile(out, "/proc/self/stat", false);
    ProbeCopyFile(out, "/proc/self/status", false);
    ProbeWrite(out, ProbeReportEnd);
    close(out);
    const char *linger = getenv("QUILLAN_PROBE_SLEEP");
    if (linger != nullptr)
        sleep(static_cast<unsigned>(atoi(linger)));
    _exit(0);
}

static std::string SelfPath(void)
{
    char path[4096];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0)
        return "";
    path[length] = '\0';
    return path;
}

// The hexadecimal mask of a "SigBlk:" or "SigIgn:" line in a /proc status text.
static unsigned long long StatusMask(const std::string &status, const char *key)
{
    size_t at = status.find(key);
    if (at == std::string::npos)
        return ~0ULL;
    return strtoull(status.c_str() + at + strlen(key), nullptr, 16);
}

static bool HasSignal(unsigned long long mask, int signal)
{
    return (mask >> (signal - 1)) & 1ULL;
}

// The probe writes its report in a few calls; the last line tells it is whole.
static bool WaitForReport(const std::string &path)
{
    const std::string end = ProbeReportEnd;
    for (int i = 0; i < 1000; i++) {  // up to 10 s
        std::string text = FixtureRead(path);
        if (text.size() >= end.size() &&
            text.compare(text.size() - end.size(), end.size(), end) == 0)
            return true;
        usleep(10000);
    }
    return false;
}

// Two things a real system has are missing under qemu-user (the cross build runs these tests
// there): posix_spawn cannot report a failed exec, as qemu turns its vfork into a fork, and the
// kernel cannot start this binary again without a binfmt handler. Only the tests that need
// them are skipped, and only where they are missing.
static bool SpawnReportsFailedExec(void)
{
    char *argv[] = {const_cast<char *>("sh"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/nonexistent/sh", nullptr, nullptr, argv, environ) != 0)
        return true;
    int status;
    waitpid(pid, &status, 0);
    return false;
}

static bool CanStartSelf(void)
{
    std::string self = SelfPath();
    char *argv[] = {const_cast<char *>("probe"), nullptr};
    char *envp[] = {const_cast<char *>("QUILLAN_PROBE_REPORT=/dev/null"), nullptr};
    pid_t pid = fork();
    if (pid == 0) {
        execve(self.c_str(), argv, envp);
        _exit(255);
    }
    int status;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

static void BlockThree(sigset_t *old)
{
    sigset_t three;
    sigemptyset(&three);
    sigaddset(&three, SIGHUP);
    sigaddset(&three, SIGINT);
    sigaddset(&three, SIGTERM);
    sigaddset(&three, SIGUSR1);  // the daemon's own wake-up, blocked like the three
    pthread_sigmask(SIG_BLOCK, &three, old);
}

class ProcessTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        BlockThree(&savedMask);
    }
    void TearDown() override
    {
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        FixtureTest::TearDown();
    }
    sigset_t savedMask;
};

TEST_F(ProcessTest, ShellCommandStatusIsWaitedFor)
{
    std::string marker = Path("done");
    std::string command = "sleep 0.2; echo ok > '" + marker + "'; exit 7";
    int status = TarvelRunShellCommand(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(FixtureRead(marker), "ok\n");
}

TEST_F(ProcessTest, ShellCommandIsOneShellArgument)
{
    std::string out = Path("args");
    std::string command = "echo \"$0|$#\" > '" + out + "'";
    ASSERT_EQ(TarvelRunShellCommand(command.c_str()), 0);
    EXPECT_EQ(FixtureRead(out), "sh|0\n");
}

TEST_F(ProcessTest, ShellChildHasTheThreeSignalsUnblockedAndDefault)
{
    // The caller blocks all three (SetUp) and ignores SIGHUP; the child must get neither.
    struct sigaction ignore, saved;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &saved);
    std::string out = Path("status");
    std::string command = "while read line; do echo \"$line\"; done < /proc/$$/status > '" +
                          out + "'";
    int status = TarvelRunShellCommand(command.c_str());
    sigaction(SIGHUP, &saved, nullptr);
    ASSERT_EQ(status, 0);
    std::string text = FixtureRead(out);
    unsigned long long blocked = StatusMask(text, "SigBlk:");
    unsigned long long ignored = StatusMask(text, "SigIgn:");
    for (int s : {SIGHUP, SIGINT, SIGTERM}) {
        EXPECT_FALSE(HasSignal(blocked, s)) << "signal " << s << " blocked: " << text;
        EXPECT_FALSE(HasSignal(ignored, s)) << "signal " << s << " ignored: " << text;
    }
}

// The descriptors the shell saw, as "ls /proc/$$/fd" lists them.
static std::string ShellDescriptors(const std::string &out)
{
    std::string command = "ls /proc/$$/fd > '" + out + "'";
    if (TarvelRunShellCommand(command.c_str()) != 0)
        return "command failed";
    return FixtureRead(out);
}

TEST_F(ProcessTest, ShellChildKeepsOnlyTheStandardDescriptors)
{
    // Stand for libupnp's listening socket and a request's connection: a process the script
    // leaves behind must hold none of them, however high the descriptor. None is
    // close-on-exec.
    int listening = open("/dev/null", O_RDONLY);
    ASSERT_GE(listening, 0);
    std::vector<int> high = {200, 255, 300};
    for (int fd : high)
        ASSERT_EQ(dup2(listening, fd), fd);
    std::string text = ShellDescriptors(Path("fds"));
    for (int fd : high)
        close(fd);
    close(listening);
    std::istringstream lines(text);
    int above = 0;
    for (std::string line; std::getline(lines, line);)
        above += atoi(line.c_str()) > 2;
    // The one allowed above 2 is ls's own descriptor on the directory it lists.
    EXPECT_LE(above, 1) << text;
    for (int fd : high)
        EXPECT_EQ(text.find(std::to_string(fd) + "\n"), std::string::npos) << text;
}

TEST_F(ProcessTest, ShellCommandRunsUnderALowDescriptorLimit)
{
    // A router may start the daemon with fewer than 256 descriptors allowed: the command runs
    // all the same, and a descriptor open just below the limit is still closed in it.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    for (rlim_t limit : {rlim_t{8}, rlim_t{64}}) {
        SCOPED_TRACE(limit);
        int top = static_cast<int>(limit) - 1;
        ASSERT_EQ(dup2(STDERR_FILENO, top), top);
        struct rlimit low = saved;
        low.rlim_cur = limit;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        int status = TarvelRunShellCommand("exit 5");
        std::string text = ShellDescriptors(Path("fds"));
        setrlimit(RLIMIT_NOFILE, &saved);
        close(top);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 5);
        EXPECT_EQ(text.find(std::to_string(top) + "\n"), std::string::npos) << text;
    }
}

TEST_F(ProcessTest, ShellThatCannotStartGivesMinusOne)
{
    if (!SpawnReportsFailedExec())
        GTEST_SKIP() << "posix_spawn does not report a failed exec here (qemu-user)";
    Paths.Shell = "/nonexistent/sh";
    EXPECT_EQ(TarvelRunShellCommand("true"), -1);
}

class DetachedTest : public ProcessTest {
  protected:
    void TearDown() override
    {
        unsetenv(ProbeVariable);
        unsetenv("QUILLAN_PROBE_SLEEP");
        for (int fd : extra)
            close(fd);
        ProcessTest::TearDown();
    }
    std::string StartProbe(const char *word)
    {
        std::string report = Path("report");
        setenv(ProbeVariable, report.c_str(), 1);
        self = SelfPath();
        EXPECT_EQ(TarvelStartDetached(self.c_str(), "network", word), 0);
        unsetenv(ProbeVariable);
        EXPECT_TRUE(WaitForReport(report));
        return FixtureRead(report);
    }
    std::string self;
    std::vector<int> extra;
};

TEST_F(DetachedTest, ProgramGetsOneWordOwnSessionNoTerminalAndOnlyTheStandardDescriptors)
{
    if (!CanStartSelf())
        GTEST_SKIP() << "this binary cannot be started again here (qemu-user, no binfmt)";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    extra = {pipeFds[0], pipeFds[1], open("/dev/null", O_RDONLY), dup2(pipeFds[0], 200),
             dup2(pipeFds[0], 255), dup2(pipeFds[0], 300)};
    std::string report = StartProbe("stopwan");

    EXPECT_NE(report.find("cmdline:network|stopwan|\n"), std::string::npos) << report;
    // Descriptors 3 to 255 are closed, 0 to 2 kept as they are; nothing above 255 is touched.
    std::string expected = "fds:";
    for (int fd : {0, 1, 2, 300})
        if (fcntl(fd, F_GETFD) >= 0)
            expected += " " + std::to_string(fd);
    EXPECT_NE(report.find(expected + "\n"), std::string::npos) << report;

    size_t stat = report.find("stat:");
    ASSERT_NE(stat, std::string::npos);
    std::string statLine = report.substr(stat + 5, report.find('\n', stat) - stat - 5);
    int pid = atoi(statLine.c_str());
    const char *rest = strrchr(statLine.c_str(), ')');
    ASSERT_NE(rest, nullptr);
    char state;
    int ppid, pgrp, session, tty;
    ASSERT_EQ(sscanf(rest, ") %c %d %d %d %d", &state, &ppid, &pgrp, &session, &tty), 5);
    EXPECT_EQ(pgrp, pid);
    EXPECT_EQ(session, pid);
    EXPECT_EQ(tty, 0);
    EXPECT_NE(ppid, getpid());  // no child of ours

    EXPECT_EQ(StatusMask(report, "SigBlk:"), 0ULL) << report;
}

TEST_F(DetachedTest, ReturnsAtOnceAndLeavesNoChildBehind)
{
    if (!CanStartSelf())
        GTEST_SKIP() << "this binary cannot be started again here (qemu-user, no binfmt)";
    setenv("QUILLAN_PROBE_SLEEP", "30", 1);
    time_t start = time(nullptr);
    std::string report = StartProbe("startwan");
    EXPECT_LT(time(nullptr) - start, 10);  // a hang bound, not a speed test
    EXPECT_NE(report.find("cmdline:network|startwan|\n"), std::string::npos) << report;

    // The intermediate child has been collected and the program is no child of ours.
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    size_t stat = report.find("stat:");
    ASSERT_NE(stat, std::string::npos);
    pid_t probe = atoi(report.c_str() + stat + 5);
    ASSERT_GT(probe, 1);
    EXPECT_EQ(kill(probe, SIGTERM), 0);  // the sleeping probe we started
}

TEST_F(DetachedTest, MissingProgramStillCountsAsStarted)
{
    EXPECT_EQ(TarvelStartDetached(Path("no-such-script").c_str(), "network", "stopwan"), 0);
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}
