// ForceTermination and RequestConnection: the four values, the empty answer, the network
// script started detached with its one word.
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "action_test.h"

// Calls the two connection handlers through ActionCall and checks what comes back at once (result,
// error code, response text) and what is left behind: values in the shared IpConnValues and
// CommonIfValues arrays, and a run of the network script. A stub takes the script's place and logs
// its arguments to network.log, which the tests poll because the script runs on its own after the
// handler has returned. Tests that cover both handlers loop over Actions.
typedef int (*Handler)(UpnpActionRequest *);

// One handler, the action name sent to it and the single argument the script must then receive.
struct ConnectionCase {
    const char *action;
    Handler handler;
    const char *word;
};

static const ConnectionCase Actions[] = {
    {"ForceTermination", TarvelForceTermination, "stopwan"},
    {"RequestConnection", TarvelRequestConnection, "startwan"},
};

class ConnectionTest : public ActionTest {
  protected:
    void SetUp() override
    {
        ActionTest::SetUp();
        WriteNetworkStub("");
    }
    // The stub logs its arguments, one run per line, after an optional pause.
    void WriteNetworkStub(const std::string &before)
    {
        // The count before the words shows a split or extra argument: one word gives "1 stopwan".
        // The text in before is pasted in as shell code and brings its own newline.
        FixtureWrite(Path("network"), "#!/bin/sh\n" + before + "echo \"$# $*\" >> '" +
                                          Path("network.log") + "'\n");
        ASSERT_EQ(chmod(Path("network").c_str(), 0755), 0);
    }
    // The detached script's log once it holds lines runs (up to 10 s). Every test that starts
    // the script waits for it, so that no script still writes when the directory is removed.
    std::string LogOfRuns(int runs)
    {
        std::string log;
        for (int i = 0; i < 1000; i++) {
            log = FixtureRead(Path("network.log"));
            int lines = 0;
            // Counting newlines leaves out a line that is only partly written.
            for (char c : log)
                lines += c == '\n';
            if (lines >= runs)
                break;
            usleep(10000);
        }
        // After the timeout the log is returned as it stands, so the caller's comparison fails and
        // shows it.
        return log;
    }
    // Puts the four values back to a live link, so that a second case cannot pass on what the
    // first one left.
    static void RestoreStartUpValues()
    {
        TarvelSetValue(IpConnValues[IP_CONN_RSIP_AVAILABLE], "1");
        TarvelSetValue(IpConnValues[IP_CONN_NAT_ENABLED], "1");
        TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Up");
        TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Connected");
    }
    static void ExpectLinkDown()
    {
        EXPECT_STREQ(IpConnValues[IP_CONN_RSIP_AVAILABLE], "0");
        EXPECT_STREQ(IpConnValues[IP_CONN_NAT_ENABLED], "0");
        EXPECT_STREQ(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Down");
        EXPECT_STREQ(IpConnValues[IP_CONN_CONNECTION_STATUS], "Disconnected");
    }
    static void ExpectNoChildLeft()
    {
        int status;
        // With a child still running waitpid gives 0, with an unreaped one its pid; only a process
        // without children gets -1 and ECHILD. Clearing errno keeps an older ECHILD from passing.
        errno = 0;
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
    }
};

TEST_F(ConnectionTest, BothMarkTheLinkDownAnswerEmptyAndStartTheScriptWithTheirWord)
{
    for (const ConnectionCase &c : Actions) {
        RestoreStartUpValues();
        // A leftover line would satisfy LogOfRuns(1) before the second script has written.
        unlink(Path("network.log").c_str());
        ActionOutcome outcome = ActionCall(c.handler, c.action, IpConnType, {});
        EXPECT_EQ(outcome.result, 1) << c.action;
        EXPECT_EQ(outcome.errCode, 0) << c.action;
        std::string expected = EmptyResponse(c.action, IpConnType);
        EXPECT_EQ(outcome.response, expected) << c.action;
        // The second name is one letter longer and stands in an opening and a closing tag, hence
        // two bytes more.
        EXPECT_EQ(expected.size(), c.handler == TarvelForceTermination ? 114u : 116u);
        ExpectLinkDown();
        EXPECT_EQ(LogOfRuns(1), std::string("1 ") + c.word + "\n") << c.action;
        ExpectNoChildLeft();
    }
}

TEST_F(ConnectionTest, ArgumentsInTheRequestAreIgnored)
{
    ActionOutcome outcome = ActionCall(TarvelForceTermination, "ForceTermination", IpConnType,
                                       {{"NewConnectionType", "PPPoE"}, {"Bogus", "<&>"}});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.response, EmptyResponse("ForceTermination", IpConnType));
    EXPECT_EQ(LogOfRuns(1), "1 stopwan\n");
}

TEST_F(ConnectionTest, OnlyTheFirstCharacterOfTheTwoFlagsIsOverwritten)
{
    TarvelSetValue(IpConnValues[IP_CONN_RSIP_AVAILABLE], "1x");
    // In an empty value the overwritten character is the terminator; it reads "0" afterwards
    // because the next byte is zero.
    TarvelSetValue(IpConnValues[IP_CONN_NAT_ENABLED], "");
    ASSERT_EQ(ActionCall(TarvelForceTermination, "ForceTermination", IpConnType, {}).result, 1);
    EXPECT_STREQ(IpConnValues[IP_CONN_RSIP_AVAILABLE], "0x");
    EXPECT_STREQ(IpConnValues[IP_CONN_NAT_ENABLED], "0");
    EXPECT_EQ(LogOfRuns(1), "1 stopwan\n");
}

TEST_F(ConnectionTest, ASecondForceTerminationRunsTheScriptAgain)
{
    ASSERT_EQ(ActionCall(TarvelForceTermination, "ForceTermination", IpConnType, {}).result, 1);
    ASSERT_EQ(ActionCall(TarvelForceTermination, "ForceTermination", IpConnType, {}).result, 1);
    ExpectLinkDown();
    EXPECT_EQ(LogOfRuns(2), "1 stopwan\n1 stopwan\n");
}

TEST_F(ConnectionTest, TheAnswerDoesNotWaitForTheScript)
{
    // exec keeps the process id, so the file names the sleeping process, and the stub's echo into
    // network.log is never reached.
    WriteNetworkStub("echo $$ > '" + Path("network.pid") + "'; exec sleep 30\n");
    time_t start = time(nullptr);
    for (const ConnectionCase &c : Actions) {
        // Otherwise the poll below would pick up the first script's id.
        unlink(Path("network.pid").c_str());
        ASSERT_EQ(ActionCall(c.handler, c.action, IpConnType, {}).result, 1);
        EXPECT_LT(time(nullptr) - start, 10) << c.action;  // a hang bound
        ExpectNoChildLeft();
        // The shell creates the file before echo fills it, so the poll waits for content, not for
        // existence.
        for (int i = 0; i < 1000 && FixtureRead(Path("network.pid")).empty(); i++)
            usleep(10000);
        pid_t script = atoi(FixtureRead(Path("network.pid")).c_str());
        // An empty file gives 0, and kill with 0 would signal the test's own process group.
        ASSERT_GT(script, 1) << c.action;
        EXPECT_EQ(kill(script, SIGTERM), 0) << c.action;  // the sleeping stub we started
    }
    EXPECT_EQ(FixtureRead(Path("network.log")), "");
}

TEST_F(ConnectionTest, WithoutTheScriptBothStillSucceed)
{
    unlink(Path("network").c_str());
    for (const ConnectionCase &c : Actions) {
        ActionOutcome outcome = ActionCall(c.handler, c.action, IpConnType, {});
        EXPECT_EQ(outcome.result, 1) << c.action;
        EXPECT_EQ(outcome.response, EmptyResponse(c.action, IpConnType)) << c.action;
        ExpectLinkDown();
    }
    ExpectNoChildLeft();
}

TEST_F(ConnectionTest, AfterForceTerminationTheQueriesReportTheLinkDown)
{
    // A complete eth0 row, so that the refused counter query below is due to the link state.
    FixtureWrite(Path("dev"), "Inter-|\n face |\n  eth0: 1 2 3 4 5 6 7 8 9 10\n");
    ASSERT_EQ(ActionCall(TarvelForceTermination, "ForceTermination", IpConnType, {}).result, 1);
    UpnpActionRequest *request = ActionRequestNew("GetStatusInfo", IpConnType, {});
    ASSERT_EQ(TarvelGetStatusInfo(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewConnectionStatus"), "Disconnected");
    EXPECT_EQ(ActionResultValue(request, "NewUptime"), "0");
    ActionRequestFree(request);
    request = ActionRequestNew("GetNATRSIPStatus", IpConnType, {});
    ASSERT_EQ(TarvelGetNATRSIPStatus(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewRSIPAvailable"), "0");
    EXPECT_EQ(ActionResultValue(request, "NewNATEnabled"), "0");
    ActionRequestFree(request);
    request = ActionRequestNew("GetTotalBytesSent", CommonIfType, {});
    EXPECT_EQ(TarvelGetTotalCounter(0, request), -501);
    ActionRequestFree(request);
}

TEST_F(ConnectionTest, RefusedOnceTheDaemonIsStopping)
{
    // The flag is global; the loop uses EXPECT only, so the reset after it is always reached.
    DeviceStopping = 1;
    for (const ConnectionCase &c : Actions) {
        ActionOutcome outcome = ActionCall(c.handler, c.action, IpConnType, {});
        EXPECT_EQ(outcome.result, -501) << c.action;
        EXPECT_EQ(outcome.response, "") << c.action;
    }
    DeviceStopping = 0;
    EXPECT_STREQ(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Up");
    EXPECT_STREQ(IpConnValues[IP_CONN_CONNECTION_STATUS], "Connected");
    EXPECT_STREQ(IpConnValues[IP_CONN_RSIP_AVAILABLE], "1");
    // Absence cannot be polled for, so a wrongly started script gets 200 ms to write its log.
    usleep(200000);
    EXPECT_FALSE(FixtureExists(Path("network.log")));
}
