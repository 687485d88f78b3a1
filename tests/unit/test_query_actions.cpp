// The query actions: exact bodies and namespaces, the refused requests, the port-mapping
// lookups, values that hold markup characters, lease and uptime numbers.
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "action_test.h"

// Calls the query handlers directly on requests built in memory and checks the return code, the
// error code and the XML answer. What a handler reports comes from global state that each test
// sets first: the port-mapping table, the two value tables, the start time, the stopping flag and
// the counter file in the fixture's directory. Tests that compare a whole answer go through Call
// and Wrap. Tests that need single values build the request themselves, read them with
// ActionResultValue and free the request only afterwards. A last group checks TarvelArgumentToInt
// alone, on the same kinds of odd number text that the requests send.
typedef int (*Handler)(UpnpActionRequest *);

// The first argument selects the counter: 0 bytes sent, 1 bytes received, 2 packets sent, 3
// packets received. The wrappers give each counter the plain Handler signature, so that all four
// fit in the same tables as the other handlers.
static int TotalBytesSent(UpnpActionRequest *r) { return TarvelGetTotalCounter(0, r); }
static int TotalBytesReceived(UpnpActionRequest *r) { return TarvelGetTotalCounter(1, r); }
static int TotalPacketsSent(UpnpActionRequest *r) { return TarvelGetTotalCounter(2, r); }
static int TotalPacketsReceived(UpnpActionRequest *r) { return TarvelGetTotalCounter(3, r); }

// After the interface name come eight receive columns, then the transmit columns, so eth0 has
// received 500 bytes in 7 packets and sent 900 bytes in 11. All four numbers differ, so a mixed-up
// column shows. The lo line comes first with other values (1000 and 10), so taking the wrong
// interface shows too.
static const char NetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0 "
    "   0    0     0       0          0\n"
    "  eth0:     500       7    0    0    0     0          0         0      900      11    0 "
    "   0    0     0       0          0\n";

// The result is compared as one string, so the order of the elements, the namespace and the
// absence of white space between elements all count. For the action GetStatusInfo the outer
// element becomes u:GetStatusInfoResponse, with the service type as the namespace bound to u.
static std::string Wrap(const char *action, const char *type, const std::string &body)
{
    return std::string("<u:") + action + "Response xmlns:u=\"" + type + "\">" + body + "</u:" +
           action + "Response>";
}

class QueryTest : public ActionTest {
  protected:
    // The handler and the action name are passed separately and nothing here checks that they
    // match. A test that compares the response must therefore name the action that belongs to its
    // handler.
    ActionOutcome Call(Handler handler, const char *action, const char *type,
                       const ActionArgs &args = {})
    {
        return ActionCall(handler, action, type, args);
    }
    // The index is text rather than a number, so that tests can also send an empty or malformed
    // one.
    ActionOutcome Generic(const std::string &index)
    {
        return Call(TarvelGetGenericPortMappingEntry, "GetGenericPortMappingEntry", IpConnType,
                    {{"NewPortMappingIndex", index}});
    }
    // Takes the whole argument list, so that a test can leave out an argument or misspell its
    // value.
    ActionOutcome Specific(const ActionArgs &args)
    {
        return Call(TarvelGetSpecificPortMappingEntry, "GetSpecificPortMappingEntry",
                    IpConnType, args);
    }
    // A refusal is the return value -501 together with an empty response, so a handler that fails
    // after writing half an answer does not pass. The checks are EXPECT, so loops over several
    // handlers go on after a failure, which is reported at these lines and not at the caller's.
    static void ExpectRefused(const ActionOutcome &outcome)
    {
        EXPECT_EQ(outcome.result, -501);
        EXPECT_EQ(outcome.response, "");
    }
};

struct BodyCase {
    const char *action;
    Handler handler;
    // Service type, sent with the request and expected back as the namespace of the response.
    const char *type;
    // Only the elements inside the response element; Wrap adds the rest.
    const char *body;
};

TEST_F(QueryTest, BodiesAndNamespacesOfTheStartUpState)
{
    // The four total counters in the table below are read from this file, so it must exist before
    // the loop starts.
    FixtureWrite(Path("dev"), NetDev);
    const BodyCase cases[] = {
        {"GetConnectionTypeInfo", TarvelGetConnectionTypeInfo, IpConnType,
         "<NewConnectionType>IP_Routed</NewConnectionType>"
         "<NewPossibleConnectionTypes>IP_Routed</NewPossibleConnectionTypes>"},
        {"GetNATRSIPStatus", TarvelGetNATRSIPStatus, IpConnType,
         "<NewRSIPAvailable>1</NewRSIPAvailable><NewNATEnabled>1</NewNATEnabled>"},
        {"GetExternalIPAddress", TarvelGetExternalIPAddress, IpConnType,
         "<NewExternalIPAddress>192.168.1.1</NewExternalIPAddress>"},
        {"GetCommonLinkProperties", TarvelGetCommonLinkProperties, CommonIfType,
         "<NewWANAccessType>Ethernet</NewWANAccessType>"
         "<NewLayer1UpstreamMaxBitRate>10000000</NewLayer1UpstreamMaxBitRate>"
         "<NewLayer1DownstreamMaxBitRate>10000000</NewLayer1DownstreamMaxBitRate>"
         "<NewPhysicalLinkStatus>Up</NewPhysicalLinkStatus>"},
        {"GetTotalBytesSent", TotalBytesSent, CommonIfType,
         "<NewTotalBytesSent>900</NewTotalBytesSent>"},
        {"GetTotalBytesReceived", TotalBytesReceived, CommonIfType,
         "<NewTotalBytesReceived>500</NewTotalBytesReceived>"},
        {"GetTotalPacketsSent", TotalPacketsSent, CommonIfType,
         "<NewTotalPacketsSent>11</NewTotalPacketsSent>"},
        {"GetTotalPacketsReceived", TotalPacketsReceived, CommonIfType,
         "<NewTotalPacketsReceived>7</NewTotalPacketsReceived>"},
    };
    for (const BodyCase &c : cases) {
        ActionOutcome outcome = Call(c.handler, c.action, c.type);
        EXPECT_EQ(outcome.result, 1) << c.action;
        EXPECT_EQ(outcome.errCode, 0) << c.action;
        EXPECT_EQ(outcome.response, Wrap(c.action, c.type, c.body)) << c.action;
    }
}

TEST_F(QueryTest, ConnectionTypeIsIpRoutedWhateverTheTableHolds)
{
    // Both stored values are replaced by something else, so an answer taken from the table would
    // say PPPoE and Unconfigured instead of the fixed IP_Routed.
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_TYPE], "PPPoE");
    TarvelSetValue(IpConnValues[IP_CONN_POSSIBLE_CONNECTION_TYPES], "Unconfigured");
    ActionOutcome outcome =
        Call(TarvelGetConnectionTypeInfo, "GetConnectionTypeInfo", IpConnType);
    EXPECT_EQ(outcome.response,
              Wrap("GetConnectionTypeInfo", IpConnType,
                   "<NewConnectionType>IP_Routed</NewConnectionType>"
                   "<NewPossibleConnectionTypes>IP_Routed</NewPossibleConnectionTypes>"));
}

TEST_F(QueryTest, StatusInfoCountsFromTheStartTime)
{
    // Starting 100 seconds in the past gives a known lower bound for the uptime. The upper bound
    // of 160 leaves a slow machine a minute between this line and the handler's own look at the
    // clock.
    DeviceStartTime = time(nullptr) - 100;
    UpnpActionRequest *request = ActionRequestNew("GetStatusInfo", IpConnType, {});
    ASSERT_EQ(TarvelGetStatusInfo(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewConnectionStatus"), "Connected");
    EXPECT_EQ(ActionResultValue(request, "NewLastConnectionError"), "ERROR_NONE");
    int uptime = atoi(ActionResultValue(request, "NewUptime").c_str());
    EXPECT_GE(uptime, 100);
    EXPECT_LT(uptime, 160);
    ActionRequestFree(request);
}

// The router's clock runs past January 2038 (a signed 32-bit time_t ends there): every target is
// built with a 64-bit one, so a start time more than INT_MAX seconds back is representable, and
// the uptime stays at the largest number the answer carries.
TEST_F(QueryTest, UptimePastTheIntRangeStaysAtItsLargestValue)
{
    ASSERT_EQ(sizeof(time_t), 8u);
    DeviceStartTime = time(nullptr) - (static_cast<time_t>(INT_MAX) + 3600);
    ActionOutcome outcome = Call(TarvelGetStatusInfo, "GetStatusInfo", IpConnType);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_NE(outcome.response.find("<NewUptime>" + std::to_string(INT_MAX) + "</NewUptime>"),
              std::string::npos)
        << outcome.response;
}

struct UptimeCase {
    const char *link;
    const char *status;
    time_t startOffset;  // start time relative to now
    // True expects an uptime of exactly 0. False expects at least 100, which fits only rows whose
    // start lies 100 seconds back.
    bool zero;
};

TEST_F(QueryTest, UptimeIsZeroWhenDownDisconnectedOrTheClockStandsBehind)
{
    // The first three rows cover link down, connection down and both. In the fourth the start lies
    // an hour ahead, where a plain subtraction would give about -3600. The last two differ from
    // the stop words only in case and must still count as up.
    const UptimeCase cases[] = {
        {"Down", "Connected", -100, true},
        {"Up", "Disconnected", -100, true},
        {"Down", "Disconnected", -100, true},
        {"Up", "Connected", 3600, true},   // clock set back before the start
        {"down", "Connected", -100, false},  // the comparisons are exact
        {"Up", "disconnected", -100, false},
    };
    for (const UptimeCase &c : cases) {
        TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], c.link);
        TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], c.status);
        // Set anew for each row, so that time spent on earlier rows does not add to the offset.
        DeviceStartTime = time(nullptr) + c.startOffset;
        ActionOutcome outcome = Call(TarvelGetStatusInfo, "GetStatusInfo", IpConnType);
        EXPECT_EQ(outcome.result, 1);
        // Everything in the answer up to the uptime's digits. Finding this text also proves that
        // the stored status comes back unchanged, lower-case "disconnected" included.
        std::string body = std::string("<NewConnectionStatus>") + c.status +
                           "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
                           "</NewLastConnectionError><NewUptime>";
        std::string response = outcome.response;
        size_t at = response.find(body);
        ASSERT_NE(at, std::string::npos) << response;
        // The number begins right after the matched text, and atoi stops at the closing tag.
        int uptime = atoi(response.c_str() + at + body.size());
        if (c.zero)
            EXPECT_EQ(uptime, 0) << c.link << " " << c.status;
        else
            EXPECT_GE(uptime, 100) << c.link << " " << c.status;
    }
}

TEST_F(QueryTest, TotalsWithoutACounterAreRefused)
{
    FixtureWrite(Path("dev"), NetDev);
    // One action name serves all four handlers below, since a refused call is compared with an
    // empty response and the name never shows.
    const Handler totals[] = {TotalBytesSent, TotalBytesReceived, TotalPacketsSent,
                              TotalPacketsReceived};
    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Down");
    for (Handler h : totals)
        ExpectRefused(Call(h, "GetTotalBytesSent", CommonIfType));
    // The link goes back to Up, so that the disconnected status is the only reason left to refuse.
    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Up");
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Disconnected");
    for (Handler h : totals)
        ExpectRefused(Call(h, "GetTotalBytesSent", CommonIfType));
    // Link and connection are both good again. The file now has ten readable numbers, enough for
    // all four counters, but they belong to eth1, so the refusal comes from the missing eth0 line.
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Connected");
    FixtureWrite(Path("dev"), "Inter-|\n face |\n  eth1: 1 2 3 4 5 6 7 8 9 10\n");
    for (Handler h : totals)
        ExpectRefused(Call(h, "GetTotalBytesSent", CommonIfType));
    // Last cause: no counter file at all.
    unlink(Path("dev").c_str());
    for (Handler h : totals)
        ExpectRefused(Call(h, "GetTotalBytesSent", CommonIfType));
}

TEST_F(QueryTest, GenericEntryBodyAndIndexes)
{
    // The three entries have different external ports, so the port in an answer tells which index
    // was used. The middle one is disabled and has a lease, to show values other than the usual 1
    // and 0.
    PutEntry(1, 0, 880, 80, "TCP", "192.168.1.100", "web");
    PutEntry(0, 3600, 5000, 5001, "UDP", "192.168.1.0", "voice");
    PutEntry(1, 0, 21, 21, "TCP", "192.168.1.102", "ftp");

    ActionOutcome outcome = Generic("1");
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.errCode, 0);
    EXPECT_EQ(outcome.response,
              Wrap("GetGenericPortMappingEntry", IpConnType,
                   "<NewRemoteHost></NewRemoteHost><NewExternalPort>5000</NewExternalPort>"
                   "<NewProtocol>UDP</NewProtocol><NewInternalPort>5001</NewInternalPort>"
                   "<NewInternalClient>192.168.1.0</NewInternalClient><NewEnabled>0</NewEnabled>"
                   "<NewPortMappingDescription>voice</NewPortMappingDescription>"
                   "<NewLeaseDuration>3600</NewLeaseDuration>"));

    // The index is read like atoi does: "2x" is 2 and "abc" is 0, which finds the first entry.
    // With three entries, 3 is the first index past the end. 4294967296 is 2 to the power 32; cut
    // to 32 bits it would become 0 and wrongly return port 880.
    struct {
        const char *index;
        int externalPort;  // 0: refused
    } cases[] = {{"0", 880}, {"2", 21}, {"2x", 21}, {"abc", 880}, {" 1", 5000}, {"+2", 21},
                 {"3", 0},   {"-1", 0}, {"99999999999", 0}, {"4294967296", 0}};
    for (const auto &c : cases) {
        UpnpActionRequest *request =
            ActionRequestNew("GetGenericPortMappingEntry", IpConnType,
                             {{"NewPortMappingIndex", c.index}});
        int result = TarvelGetGenericPortMappingEntry(request);
        // A refused request must leave no result document at all, so the pointer itself is checked
        // here.
        if (c.externalPort == 0) {
            EXPECT_EQ(result, -501) << c.index;
            EXPECT_EQ(UpnpActionRequest_get_ActionResult(request), nullptr) << c.index;
        } else {
            EXPECT_EQ(result, 1) << c.index;
            EXPECT_EQ(ActionResultValue(request, "NewExternalPort"),
                      std::to_string(c.externalPort))
                << c.index;
        }
        ActionRequestFree(request);
    }
}

TEST_F(QueryTest, GenericEntryRefusedOnAnEmptyTableOrWithoutIndex)
{
    // On an empty table even index 0 is out of range, and "abc" reads as 0.
    ExpectRefused(Generic("abc"));
    ExpectRefused(Generic("0"));
    // With an entry in place index 0 would succeed, so the next two refusals can only come from
    // the argument. The two messages tell an absent element from an empty one.
    PutEntry(1, 0, 880, 80, "TCP", "192.168.1.100", "web");
    StderrCaptureBegin();
    ExpectRefused(Call(TarvelGetGenericPortMappingEntry, "GetGenericPortMappingEntry",
                       IpConnType));
    ExpectRefused(Generic(""));  // an empty element counts as missing
    EXPECT_EQ(StderrCaptureEnd(), "Error finding NewPortMappingIndex in XML Node\n"
                                  "Error getting node value for NewPortMappingIndex in XML Node\n");
}

TEST_F(QueryTest, SpecificEntryLookup)
{
    // The UDP entry shares the external port with the TCP ones, so a lookup that ignored the
    // protocol could return internal port 8080. Of the two TCP entries the one added last must be
    // found.
    PutEntry(1, 0, 880, 80, "TCP", "192.168.1.100", "first");
    PutEntry(1, 0, 880, 8080, "UDP", "192.168.1.101", "udp");
    PutEntry(0, 0, 880, 81, "TCP", "192.168.1.102", "later");  // same key: this one wins

    ActionOutcome outcome = Specific({{"NewRemoteHost", ""}, {"NewExternalPort", "880"},
                                      {"NewProtocol", "TCP"}});
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.response,
              Wrap("GetSpecificPortMappingEntry", IpConnType,
                   "<NewInternalPort>81</NewInternalPort>"
                   "<NewInternalClient>192.168.1.102</NewInternalClient>"
                   "<NewEnabled>0</NewEnabled>"
                   "<NewPortMappingDescription>later</NewPortMappingDescription>"
                   "<NewLeaseDuration>0</NewLeaseDuration>"));

    // The port is read as leniently as the index, so all four spellings mean 880. These requests
    // also leave out NewRemoteHost, which the lookup does not require.
    for (const char *port : {" 880", "0880", "880x", "+880"}) {
        UpnpActionRequest *request = ActionRequestNew(
            "GetSpecificPortMappingEntry", IpConnType,
            {{"NewExternalPort", port}, {"NewProtocol", "UDP"}});
        EXPECT_EQ(TarvelGetSpecificPortMappingEntry(request), 1) << port;
        EXPECT_EQ(ActionResultValue(request, "NewInternalPort"), "8080") << port;
        ActionRequestFree(request);
    }

    // The protocol, unlike the port, must match exactly: neither lower case nor a trailing blank
    // is accepted.
    ExpectRefused(Specific({{"NewExternalPort", "880"}, {"NewProtocol", "tcp"}}));
    ExpectRefused(Specific({{"NewExternalPort", "880"}, {"NewProtocol", "TCP "}}));
    // The messages about the missing arguments are captured only to keep them out of the test
    // output; their text is not compared.
    StderrCaptureBegin();
    ExpectRefused(Specific({{"NewExternalPort", "880"}}));
    ExpectRefused(Specific({{"NewProtocol", "TCP"}}));
    StderrCaptureEnd();
    ExpectRefused(Specific({{"NewExternalPort", "881"}, {"NewProtocol", "TCP"}}));
    // 4294968176 is 2 to the power 32 plus 880, so a port cut to 32 bits would find the TCP entry.
    ExpectRefused(Specific({{"NewExternalPort", "4294968176"}, {"NewProtocol", "TCP"}}));
}

TEST_F(QueryTest, LeaseDurationIsReportedInSinglePrecision)
{
    // A float holds 24 significant bits, so whole numbers are exact up to 16777216. 16777217 lies
    // halfway between two floats and goes to the even one, 16777216; 16777219 goes up to 16777220
    // by the same rule. INT_MAX becomes 2147483648, which no longer fits an int, so the results
    // are compared as text.
    struct {
        int lease;
        const char *reported;
    } cases[] = {{0, "0"},
                 {3600, "3600"},
                 {16777216, "16777216"},
                 {16777217, "16777216"},
                 {16777219, "16777220"},
                 {INT_MAX, "2147483648"},
                 {-1, "-1"},
                 {INT_MIN, "-2147483648"}};
    for (const auto &c : cases) {
        // Empties the table, so that index 0 is this round's entry.
        PortMapCount = 0;
        PutEntry(1, c.lease, 880, 80, "TCP", "192.168.1.100", "web");
        UpnpActionRequest *request = ActionRequestNew(
            "GetGenericPortMappingEntry", IpConnType, {{"NewPortMappingIndex", "0"}});
        ASSERT_EQ(TarvelGetGenericPortMappingEntry(request), 1);
        EXPECT_EQ(ActionResultValue(request, "NewLeaseDuration"), c.reported) << c.lease;
        ActionRequestFree(request);
        request = ActionRequestNew("GetSpecificPortMappingEntry", IpConnType,
                                   {{"NewExternalPort", "880"}, {"NewProtocol", "TCP"}});
        ASSERT_EQ(TarvelGetSpecificPortMappingEntry(request), 1);
        EXPECT_EQ(ActionResultValue(request, "NewLeaseDuration"), c.reported) << c.lease;
        ActionRequestFree(request);
    }
}

TEST_F(QueryTest, MarkupInValuesComesBackAsTheTextStored)
{
    // Each text must come back character for character. "&amp;" is stored as five characters and
    // must not turn into a single ampersand, and "]]>" would end a CDATA section. The last one
    // holds two- and three-byte UTF-8 characters, which must pass unchanged.
    const char *descriptions[] = {"Tom & Jerry", "a<b", "<NewEnabled>1</NewEnabled>",
                                  "say \"hi\" it's", "]]>", "&amp;", "caf\xc3\xa9 \xe2\x82\xac"};
    for (const char *d : descriptions) {
        PortMapCount = 0;
        PutEntry(1, 0, 880, 80, "TCP", "192.168.1.100", d);
        PutEntry(1, 0, 881, 81, "TCP", "192.168.1.101", "next");
        // Pass 0 asks by index and pass 1 by port and protocol, because the two handlers build
        // their answers separately.
        for (int pass = 0; pass < 2; pass++) {
            UpnpActionRequest *request =
                pass == 0 ? ActionRequestNew("GetGenericPortMappingEntry", IpConnType,
                                             {{"NewPortMappingIndex", "0"}})
                          : ActionRequestNew("GetSpecificPortMappingEntry", IpConnType,
                                             {{"NewExternalPort", "880"}, {"NewProtocol", "TCP"}});
            int result = pass == 0 ? TarvelGetGenericPortMappingEntry(request)
                                   : TarvelGetSpecificPortMappingEntry(request);
            EXPECT_EQ(result, 1) << d;
            EXPECT_EQ(UpnpActionRequest_get_ErrCode(request), 0) << d;
            EXPECT_EQ(ActionResultValue(request, "NewPortMappingDescription"), d);
            EXPECT_EQ(ActionResultValue(request, "NewEnabled"), "1") << d;
            ActionRequestFree(request);
        }
    }
    // Values from the variable table need the same escaping as those from port mappings.
    TarvelSetValue(IpConnValues[IP_CONN_RSIP_AVAILABLE], "1<x/>&");
    UpnpActionRequest *request = ActionRequestNew("GetNATRSIPStatus", IpConnType, {});
    ASSERT_EQ(TarvelGetNATRSIPStatus(request), 1);
    EXPECT_EQ(ActionResultValue(request, "NewRSIPAvailable"), "1<x/>&");
    ActionRequestFree(request);
}

TEST_F(QueryTest, RecordFileBytesThatXmlCannotCarryDoNotEndTheListing)
{
    // The router's other program may write a description in Latin-1, or one with a control
    // character; the answer replaces such bytes instead of failing.
    FixtureWrite(Path("portmapping.conf"),
                 "# header\n####\nTCP:880:1:100:80:caf\xe9\nTCP:881:1:101:81:a\x01" "b\n"
                 "TCP:882:1:102:82:\xc0\xafx\x80y\xed\xa0\x80z\xef\xbf\xbe"
                 "\xe0\x80\xafw\xf0\x8f\xbf\xbf\xf4\x90\x80\x80\n"
                 "TCP:883:1:103:83:ok \xc3\xa9\xf0\x9f\x98\x80\n");
    ASSERT_EQ(TarvelLoadPortMappings(), 0);
    // The two header lines do not count as entries, and no record is dropped for its bad bytes.
    ASSERT_EQ(PortMapCount, 4);
    // Overlong forms, a lone continuation byte, a surrogate and U+FFFE are no characters.
    const char *expected[] = {"caf?", "a?b", "??x?y???z??????w????????",
                              "ok \xc3\xa9\xf0\x9f\x98\x80"};
    for (int i = 0; i < 4; i++) {
        UpnpActionRequest *request = ActionRequestNew(
            "GetGenericPortMappingEntry", IpConnType,
            {{"NewPortMappingIndex", std::to_string(i)}});
        EXPECT_EQ(TarvelGetGenericPortMappingEntry(request), 1);
        EXPECT_EQ(ActionResultValue(request, "NewPortMappingDescription"), expected[i]);
        ActionRequestFree(request);
    }
}

TEST_F(QueryTest, HandlersRefuseOnceTheDaemonIsStopping)
{
    // The entry and the counter file are there so that these requests would otherwise succeed; the
    // stopping flag is the only reason to refuse.
    PutEntry(1, 0, 880, 80, "TCP", "192.168.1.100", "web");
    FixtureWrite(Path("dev"), NetDev);
    DeviceStopping = 1;
    ExpectRefused(Call(TarvelGetConnectionTypeInfo, "GetConnectionTypeInfo", IpConnType));
    ExpectRefused(Call(TarvelGetStatusInfo, "GetStatusInfo", IpConnType));
    ExpectRefused(Call(TotalBytesSent, "GetTotalBytesSent", CommonIfType));
    ExpectRefused(Generic("0"));
    DeviceStopping = 0;
    EXPECT_EQ(Generic("0").result, 1);  // the mutex was not left held
}

TEST(ArgumentToInt, ReadsLikeAtoiWithoutOverflow)
{
    // A sign counts only directly before a digit, so "- 5" and "+-5" give 0, and "0x10" stops at
    // the x. Values beyond int are held at INT_MAX or INT_MIN instead of wrapping; 4294968176
    // would otherwise come out as 880. Leading zeros do not count towards overflow, however many
    // there are.
    struct {
        const char *text;
        int value;
    } cases[] = {{"880", 880},
                 {" 880", 880},
                 {"\t\n\v\f\r 880", 880},
                 {"0880", 880},
                 {"2x", 2},
                 {"abc", 0},
                 {"", 0},
                 {"+5", 5},
                 {"-7", -7},
                 {"- 5", 0},
                 {"+-5", 0},
                 {"0x10", 0},
                 {"2147483647", INT_MAX},
                 {"2147483648", INT_MAX},
                 {"-2147483648", INT_MIN},
                 {"-2147483649", INT_MIN},
                 {"4294968176", INT_MAX},
                 {"99999999999999999999999999", INT_MAX},
                 {"-99999999999999999999999999", INT_MIN},
                 {"000000000000000000000042", 42}};
    for (const auto &c : cases)
        EXPECT_EQ(TarvelArgumentToInt(c.text), c.value) << '"' << c.text << '"';
}
