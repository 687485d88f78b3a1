// The state-table build on real descriptions: the filled records, the failures that stop
// start-up, the counter baseline and the port-mapping load at its end; the download from a
// one-shot HTTP server on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "fixture.h"

namespace {

// The port-mapping test and the ExternalIPAddress row below depend on this value: host part 100 in
// a record becomes 10.0.0.100. Change them together.
const char *const LanAddress = "10.0.0.1";
const char *const DescUrl = "http://10.0.0.1:8091/descrip.xml";

// This array and the next two run in parallel and share the index of ServiceTable, so row 2 of
// each belongs to the record the tests reach with SERVICE_IP_CONN.
const char *const ExpectedUdns[3] = {
    "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0",
    "uuid:upnp-WANDevice-1_0-0093817264r0",
    "uuid:upnp-WANConnectionDevice-1_0-0093817264r0",
};
const char *const ExpectedTypes[3] = {
    "urn:schemas-upnp-org:service:Layer3Forwarding:1",
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};
const char *const ExpectedIds[3] = {
    "urn:upnp-org:serviceId:L3Forwarding1",
    "urn:upnp-org:serviceId:WANCommonInterfaceConfig",
    "urn:upnp-org:serviceId:WANIPConnection",
};

// One expected state variable. Its position in the array counts too, because ExpectRecord compares
// row j with slot j of the record.
struct Variable {
    const char *name;
    const char *value;
};
const Variable L3fVariables[] = {{"DefaultConnectionService", "WANIPConnection"}};
// The order must follow the record's variable order, and there must be at least
// COMMON_IF_VAR_COUNT rows, since that count drives the comparison loop.
const Variable CommonVariables[] = {
    {"WANAccessType", "Ethernet"},           {"Layer1UpstreamMaxBitRate", "10000000"},
    {"Layer1DownstreamMaxBitRate", "10000000"}, {"PhysicalLinkStatus", "Up"},
    {"MaximumActiveConnections", "254"},     {"TotalBytesSent", "0"},
    {"TotalBytesReceived", "0"},             {"TotalPacketsSent", "0"},
    {"TotalPacketsReceived", "0"},           {"PersonalFirewallEnabled", "0"},
    {"X_Uptime", "0"},
};
// ExternalIPAddress is the LAN address, PortMappingNumberOfEntries the loaded count.
const Variable IpConnVariables[] = {
    {"ConnectionType", "IP_Routed"},   {"PossibleConnectionTypes", "IP_Routed"},
    {"ConnectionStatus", "Connected"}, {"Uptime", "0"},
    {"LastConnectionError", "ERROR_NONE"}, {"RSIPAvailable", "1"},
    {"NATEnabled", "1"},               {"ExternalIPAddress", "10.0.0.1"},
    {"PortMappingNumberOfEntries", "2"}, {"X_Name", "Local Area Connection"},
};

// The root element is opened here but not closed. The sample base file has to supply the closing
// tag for the joined text to parse.
const std::string Header =
    "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "\t<specVersion>\n\t\t<major>1</major>\n\t\t<minor>0</minor>\n\t</specVersion>\n";
// Kept apart from the header so that a test can leave it out and count the service lookups by the
// message each one then prints.
const std::string UrlBase = "\t<URLBase>http://10.0.0.1:8091</URLBase>\n";

// The router's sample base file, as the description writer would serve it.
std::string SampleBase()
{
    std::string here = __FILE__;
    // Cuts the source path down to the project root: /x/tests/unit/name.cpp gives /x. The compiler
    // must therefore be handed a path that contains /tests/unit/.
    std::string root = here.substr(0, here.rfind("/tests/unit/"));
    std::string base = FixtureRead(root + "/sandbox/router/etc/xml/desc_base_0.xml");
    // The ASSERT forms return without a value, so a helper that returns a string has to use EXPECT
    // and carry on.
    EXPECT_FALSE(base.empty()) << "sample base file missing under " << root;
    return base;
}

std::string Description(bool withUrlBase = true)
{
    return Header + (withUrlBase ? UrlBase : "") + SampleBase();
}

// Changes the first occurrence and leaves later ones alone. A missing text is recorded as a
// failure, because otherwise a test meant for an altered description would quietly run on the
// unaltered one.
std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos)
        text.replace(at, from.size(), to);
    return text;
}

// Gives the exact text Replace searches for, so the sample base file must write the element with
// no space around the id.
std::string IdElement(int i) { return std::string("<serviceId>") + ExpectedIds[i] + "</serviceId>"; }

// Two records that differ in protocol and in the third field, 1 and 0. Both are counted, which is
// why PortMappingNumberOfEntries is expected to be 2.
const std::string PortMapRecords =
    "# This file holds the portmapping records which are maintained by both quillan & dorrik.\n"
    "# Format: external port:protocol:status:lan host ip last part:internal port:description\n"
    "# written by the unit test\n"
    "####\n"
    "TCP:880:1:100:80:web\n"
    "UDP:5000:0:7:5000:voice\n";

// Each number checked is different, so a swapped column or the wrong interface shows up. For eth0
// the received bytes and packets are columns 1 and 2 (5000, 50), the sent ones columns 9 and 10
// (9000, 90).
const std::string ProcNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0 "
    "   0    0     0       0          0\n"
    "  eth0:    5000      50    0    0    0     0          0         0     9000      90    0 "
    "   0    0     0       0          0\n";

// The build writes to global tables, so each test starts from zeroed ones, with its own input
// files and a known LAN address. A test changes the files or the description, calls Build, then
// checks the tables and messages.
class StateTablesTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        ClearTables();
        savedLan = LanIpAddress;
        // A heap copy, because TearDown passes this pointer to free. A literal must not be put
        // here.
        LanIpAddress = strdup(LanAddress);
        FixtureWrite(Path("var_config"), "UPNP_UPDATE_ENABLE=1\n");
        FixtureWrite(Path("portmapping.conf"), PortMapRecords);
        FixtureWrite(Path("dev"), ProcNetDev);
    }
    void TearDown() override
    {
        // Freed before the saved pointer is put back; in the other order the saved address would
        // be freed and the copy lost.
        free(LanIpAddress);
        LanIpAddress = savedLan;
        ClearTables();
        FixtureTest::TearDown();
    }

    // Also called between the cases of one test, so that a record left by an earlier build cannot
    // make a later check pass. PortMapTable keeps its entries; just its count goes back to 0.
    static void ClearTables()
    {
        memset(ServiceTable, 0, sizeof ServiceTable);
        memset(L3FwdValue, 0, sizeof L3FwdValue);
        memset(CommonIfValues, 0, sizeof CommonIfValues);
        memset(IpConnValues, 0, sizeof IpConnValues);
        memset(CounterBase, 0, sizeof CounterBase);
        DeviceStartTime = 0;
        PortMapCount = 0;
    }

    // Builds from a description text; messages gets what the build printed.
    int Build(const std::string &text)
    {
        IXML_Document *doc = ixmlParseBuffer(text.c_str());
        EXPECT_NE(doc, nullptr);
        // The value 1 is neither success nor one of the negative UPNP_E codes, so no test can
        // mistake a description that did not parse for an expected result.
        if (doc == nullptr)
            return 1;
        // Capture starts after the parse, so messages holds the output of the build alone.
        StderrCaptureBegin();
        int result = TarvelDeviceStateTableBuild(doc, DescUrl);
        messages = StderrCaptureEnd();
        return result;
    }

    // True when the build has written nothing since ClearTables. PortMapCount is left out because
    // a test presets it to 7 and checks it separately.
    static bool TablesUntouched()
    {
        static const TarvelService emptyTable[SERVICE_COUNT] = {};
        // One block of zeros serves all three comparisons, so it needs at least as many rows as
        // the largest value array. The sum of the three counts ensures that.
        static const char emptyValues[IP_CONN_VAR_COUNT + COMMON_IF_VAR_COUNT + 1]
                                     [SERVICE_VALUE_SIZE] = {};
        return memcmp(ServiceTable, emptyTable, sizeof emptyTable) == 0 &&
               memcmp(L3FwdValue, emptyValues, sizeof L3FwdValue) == 0 &&
               memcmp(CommonIfValues, emptyValues, sizeof CommonIfValues) == 0 &&
               memcmp(IpConnValues, emptyValues, sizeof IpConnValues) == 0 &&
               CounterBase[0] == 0 && CounterBase[1] == 0 && CounterBase[2] == 0 &&
               CounterBase[3] == 0 && DeviceStartTime == 0;
    }

    // The id is a parameter because the record takes it from the description, while UDN and type
    // are compared with the fixed texts for the index.
    static void ExpectRecord(int index, const char *id, const Variable *variables, int count,
                             char (*values)[SERVICE_VALUE_SIZE])
    {
        const TarvelService &record = ServiceTable[index];
        EXPECT_STREQ(record.UDN, ExpectedUdns[index]);
        EXPECT_STREQ(record.ServiceId, id);
        EXPECT_STREQ(record.ServiceType, ExpectedTypes[index]);
        // Must be ASSERT: a wrong count would send the loop past the expected rows. It leaves this
        // helper but not the calling test, which goes on to its next check.
        ASSERT_EQ(record.VariableCount, count);
        for (int j = 0; j < count; j++) {
            EXPECT_STREQ(record.VariableName[j], variables[j].name) << index << "/" << j;
            // Compares addresses, not text: the record must point at row j of the value array, so
            // that a later change to the array is seen through the record. The next line compares
            // the text.
            EXPECT_EQ(record.VariableStrVal[j], values[j]) << index << "/" << j;
            EXPECT_STREQ(record.VariableStrVal[j], variables[j].value) << variables[j].name;
        }
        // Unused slots must stay null in both arrays, right up to SERVICE_MAX_VARS.
        for (int j = count; j < SERVICE_MAX_VARS; j++) {
            EXPECT_EQ(record.VariableName[j], nullptr);
            EXPECT_EQ(record.VariableStrVal[j], nullptr);
        }
    }

    char *savedLan = nullptr;
    std::string messages;
};

}  // namespace

TEST_F(StateTablesTest, FixedTables)
{
    // SERVICE_COUNT must not exceed 3, the length of the expected arrays.
    for (int i = 0; i < SERVICE_COUNT; i++) {
        EXPECT_STREQ(DeviceUDNs[i], ExpectedUdns[i]);
        EXPECT_STREQ(ServiceTypes[i], ExpectedTypes[i]);
        EXPECT_STREQ(ServiceIds[i], ExpectedIds[i]);
    }
}

TEST_F(StateTablesTest, BuildFillsTheThreeRecordsAndLoadsThePortMappings)
{
    // The start time is taken from the clock during the build, so it is checked against a range.
    // An exact comparison would fail whenever the second changed in between.
    time_t before = time(nullptr);
    EXPECT_EQ(Build(Description()), 0);
    time_t after = time(nullptr);
    EXPECT_EQ(messages, "");

    ExpectRecord(SERVICE_L3FWD, ExpectedIds[0], L3fVariables, 1, L3FwdValue);
    ExpectRecord(SERVICE_COMMON_IF, ExpectedIds[1], CommonVariables, COMMON_IF_VAR_COUNT,
                 CommonIfValues);
    ExpectRecord(SERVICE_IP_CONN, ExpectedIds[2], IpConnVariables, IP_CONN_VAR_COUNT,
                 IpConnValues);
    EXPECT_EQ(PortMapCount, 2);
    // The record stores just the last part of the host, 100; the load puts the network part of the
    // LAN address before it.
    EXPECT_STREQ(PortMapTable[0].InternalClient, "10.0.0.100");

    // The interface totals go into the baseline, while the four Total variables checked above
    // still read "0". Whole numbers this small are exact in float, so equality can be used.
    EXPECT_EQ(CounterBase[COUNTER_BYTES_SENT], 9000.0f);
    EXPECT_EQ(CounterBase[COUNTER_BYTES_RECEIVED], 5000.0f);
    EXPECT_EQ(CounterBase[COUNTER_PACKETS_SENT], 90.0f);
    EXPECT_EQ(CounterBase[COUNTER_PACKETS_RECEIVED], 50.0f);
    EXPECT_GE(DeviceStartTime, before);
    EXPECT_LE(DeviceStartTime, after);
}

TEST_F(StateTablesTest, IdsOfTheDescriptionAreStoredEvenWhenTheyDifferFromTheFixedOnes)
{
    // The types stay as they were, so the build can find these services by type alone and has to
    // copy whatever id it meets.
    const char *ids[3] = {"urn:upnp-org:serviceId:L3F", "urn:router:serviceId:Common1",
                          "urn:router:serviceId:IPConn1"};
    std::string text = Description();
    for (int i = 0; i < 3; i++)
        text = Replace(text, IdElement(i), std::string("<serviceId>") + ids[i] + "</serviceId>");
    EXPECT_EQ(Build(text), 0);
    EXPECT_EQ(messages, "");
    for (int i = 0; i < 3; i++)
        EXPECT_STREQ(ServiceTable[i].ServiceId, ids[i]);
    // The fixed table must not be overwritten with ids from the description.
    EXPECT_STREQ(ServiceIds[1], ExpectedIds[1]);
    EXPECT_STREQ(ServiceIds[2], ExpectedIds[2]);
}

TEST_F(StateTablesTest, NoUrlBaseOnlyAddsTheLookupsMessages)
{
    // A missing URLBase is not an error for the build: the result is still 0, with one message for
    // each of the three lookups.
    EXPECT_EQ(Build(Description(false)), 0);
    EXPECT_EQ(messages, "Error finding URLBase in XML Node\nError finding URLBase in XML Node\n"
                        "Error finding URLBase in XML Node\n");
    EXPECT_STREQ(ServiceTable[2].ServiceId, ExpectedIds[2]);
}

// Each service lookup without URLBase prints one message of its own, which counts the lookups
// that were made: after a miss the later services are not searched.
TEST_F(StateTablesTest, AMissingServiceStopsTheBuildAndLeavesTheTablesEmpty)
{
    const std::string urlBaseMiss = "Error finding URLBase in XML Node\n";
    struct Case {
        int missing;
        int lookups;
    };
    // Lookups run in table order and stop at the first miss. With service 1 missing, service 0 is
    // found and service 1 fails, which makes two lookups and two URLBase messages.
    const Case cases[] = {{0, 1}, {1, 2}, {2, 3}};
    for (const Case &c : cases) {
        ClearTables();
        PortMapCount = 7;  // the load is the last step: it must not run
        // The added x leaves the real type as a prefix, so a lookup that compared just the
        // beginning would still find the service and fail this test.
        std::string text = Replace(Description(false), ExpectedTypes[c.missing],
                                   std::string(ExpectedTypes[c.missing]) + "x");
        EXPECT_EQ(Build(text), UPNP_E_INVALID_DESC) << c.missing;
        std::string expected;
        for (int i = 0; i < c.lookups; i++)
            expected += urlBaseMiss;
        expected += std::string("TarvelDeviceStateTableInit -- Error: Could not find Service: ") +
                    ExpectedTypes[c.missing] + "\n";
        EXPECT_EQ(messages, expected);
        // In the last case two services are found before the third is missed, yet nothing may be
        // stored. The build therefore has to finish all lookups before it writes a record.
        EXPECT_TRUE(TablesUntouched()) << c.missing;
        EXPECT_EQ(PortMapCount, 7);
    }
}

TEST_F(StateTablesTest, LayerThreeForwardingInTheWrongPlaceIsNotFound)
{
    // the root lists its deviceList first: level 1 searches the WAN device's services
    std::string text = Description();
    // Deeper lists end in the same two tabs and tag, so this finds the root's own list just
    // because it comes first in the text.
    size_t services = text.find("\t\t<serviceList>");
    size_t devices = text.find("\t\t<deviceList>");
    // The last closing tag belongs to the outermost deviceList, since nested ones close before it.
    size_t devicesEnd = text.rfind("</deviceList>") + strlen("</deviceList>");
    // The lengths below are unsigned differences; with the lists in the other order they would
    // wrap round to huge values.
    ASSERT_LT(services, devices);
    std::string serviceList = text.substr(services, devices - services);
    std::string deviceList = text.substr(devices, devicesEnd - devices);
    // Swaps the two neighbouring blocks in one replacement. No service is removed, so the failure
    // can come from position alone.
    text.replace(services, devicesEnd - services, deviceList + "\n" + serviceList);
    EXPECT_EQ(Build(text), UPNP_E_INVALID_DESC);
    EXPECT_EQ(messages, std::string("TarvelDeviceStateTableInit -- Error: Could not find "
                                    "Service: ") + ExpectedTypes[0] + "\n");
    EXPECT_TRUE(TablesUntouched());
}

// A service whose id the record cannot hold is a description the daemon cannot serve.
TEST_F(StateTablesTest, ServiceIdMissingOrTooLongFailsTheBuild)
{
    const std::string notFound =
        std::string("TarvelDeviceStateTableInit -- Error: Could not find Service: ") +
        ExpectedTypes[1] + "\n";
    struct Case {
        std::string element;
        std::string messages;
    };
    // An absent id and an empty one each print a message before the common one. An id of 100
    // characters is read without trouble and is refused for its length, so the common message
    // stands alone.
    const Case cases[] = {
        {"", "Error finding serviceId in XML Node\n" + notFound},
        {"<serviceId></serviceId>", "Error getting node value for serviceId in XML Node\n" +
                                        notFound},
        {"<serviceId>" + std::string(100, 'i') + "</serviceId>", notFound},
    };
    for (const Case &c : cases) {
        ClearTables();
        EXPECT_EQ(Build(Replace(Description(), IdElement(1), c.element)), UPNP_E_INVALID_DESC);
        EXPECT_EQ(messages, c.messages);
        EXPECT_TRUE(TablesUntouched());
    }

    ClearTables();
    // The other side of the limit: 6 + 93 = 99 characters must be stored whole, where 100 failed
    // above.
    std::string longest = "urn:x:" + std::string(93, 'i');
    ASSERT_EQ(longest.size(), 99u);
    EXPECT_EQ(Build(Replace(Description(), IdElement(1), "<serviceId>" + longest + "</serviceId>")),
              0);
    EXPECT_EQ(ServiceTable[1].ServiceId, longest);
}

TEST_F(StateTablesTest, NoEth0LeavesAZeroBaseline)
{
    // The lo row has non-zero numbers, so taking the wrong interface would show. The null entry
    // stands for the file being absent.
    const char *files[] = {"Inter-| Receive\n face |bytes\n    lo: 1 2 3 4 5 6 7 8 9 10\n", nullptr};
    for (const char *file : files) {
        ClearTables();
        if (file != nullptr)
            FixtureWrite(Path("dev"), file);
        else
            unlink(Path("dev").c_str());
        EXPECT_EQ(Build(Description()), 0);
        EXPECT_EQ(messages, "");
        for (int k = 0; k < COUNTER_KINDS; k++)
            EXPECT_EQ(CounterBase[k], 0.0f);
        // Missing counters must not stop the build: the last record is still filled.
        EXPECT_STREQ(ServiceTable[2].ServiceId, ExpectedIds[2]);
    }
}

TEST_F(StateTablesTest, PortMappingLoadGivesTheResultAfterTheTablesAreFilled)
{
    FixtureWrite(Path("portmapping.conf"), "");
    // An empty file makes the load fail, and the build returns that failure. The tables keep their
    // contents because the load runs after they are filled.
    EXPECT_EQ(Build(Description()), UPNP_E_INIT_FAILED);
    EXPECT_STREQ(ServiceTable[2].ServiceId, ExpectedIds[2]);
    EXPECT_STREQ(IpConnValues[IP_CONN_EXTERNAL_IP_ADDRESS], LanAddress);
    EXPECT_STREQ(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], "0");

    ClearTables();
    unlink(Path("portmapping.conf").c_str());
    // Unlike an empty file, an absent one counts as no mappings and gives success.
    EXPECT_EQ(Build(Description()), 0);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_STREQ(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], "0");
}

TEST(SetValue, CutToTheBufferAndNullAsEmpty)
{
    char *buffer = static_cast<char *>(malloc(SERVICE_VALUE_SIZE));  // ASan sees an overrun
    std::string longText(200, 'v');
    TarvelSetValue(buffer, longText.c_str());
    // One byte is kept for the terminating zero, so at most SERVICE_VALUE_SIZE - 1 characters
    // survive. The next case has exactly that length and must not lose any.
    EXPECT_EQ(std::string(buffer), std::string(SERVICE_VALUE_SIZE - 1, 'v'));
    std::string exact(SERVICE_VALUE_SIZE - 1, 'e');
    TarvelSetValue(buffer, exact.c_str());
    EXPECT_EQ(std::string(buffer), exact);
    // A shorter value over a longer one: the copy must end with its own zero, or the old e
    // characters would show behind it.
    TarvelSetValue(buffer, "192.168.100.200");
    EXPECT_STREQ(buffer, "192.168.100.200");
    TarvelSetValue(buffer, "");
    EXPECT_STREQ(buffer, "");
    // Puts text in the buffer first; after the empty string above, a null that was simply ignored
    // would pass unnoticed.
    TarvelSetValue(buffer, "x");
    TarvelSetValue(buffer, nullptr);
    EXPECT_STREQ(buffer, "");
    free(buffer);
}

/* ---- the download ---- */

namespace {

// Answers one HTTP request on a loopback port with the given response, then closes.
class OneShotServer {
  public:
    explicit OneShotServer(std::string response) : reply(std::move(response))
    {
        // The port in the address stays 0, so the system picks a free one and getsockname reads it
        // back. Tests running side by side then do not compete for a fixed port.
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&address), length) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            ADD_FAILURE() << "no loopback listener";
            // Leaves without starting the thread; the destructor allows for this by testing
            // joinable and the descriptor.
            return;
        }
        port = ntohs(address.sin_port);
        // Started after listen has succeeded, so a client may connect as soon as the constructor
        // returns; the backlog holds the connection until Serve accepts it.
        worker = std::thread([this] { Serve(); });
    }
    ~OneShotServer()
    {
        // Joined before the listener is closed, because Serve still uses it. Destroying a thread
        // that is still joinable would end the whole program.
        if (worker.joinable())
            worker.join();
        if (listener >= 0)
            close(listener);
    }
    std::string Url() const
    {
        return "http://127.0.0.1:" + std::to_string(port) + "/descrip.xml";
    }

  private:
    void Serve()
    {
        pollfd wait = {listener, POLLIN, 0};
        // Waits at most ten seconds, so a client that never connects cannot hang the join in the
        // destructor for ever.
        if (poll(&wait, 1, 10000) != 1)
            return;
        int peer = accept(listener, nullptr, nullptr);
        if (peer < 0)
            return;
        std::string request;
        char chunk[1024];
        // The request may arrive in pieces, so the search covers all the text so far; a blank line
        // split between two reads is still found.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd readable = {peer, POLLIN, 0};
            if (poll(&readable, 1, 10000) != 1)
                break;
            ssize_t got = read(peer, chunk, sizeof chunk);
            if (got <= 0)
                break;
            request.append(chunk, static_cast<size_t>(got));
        }
        size_t sent = 0;
        while (sent < reply.size()) {
            // One send may take just part of the reply, hence the loop and the offset.
            // MSG_NOSIGNAL turns a client that has already hung up into an error return, where
            // SIGPIPE would kill the test program.
            ssize_t put = send(peer, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (put <= 0)
                break;
            sent += static_cast<size_t>(put);
        }
        close(peer);
    }

    std::string reply;
    int listener = -1;
    unsigned short port = 0;
    std::thread worker;
};

std::string HttpReply(const std::string &contentType, const std::string &body)
{
    // Content-Length is the body's size in bytes and must match it exactly, or the client would
    // cut the description short or wait for more.
    return "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           body;
}

}  // namespace

TEST_F(StateTablesTest, InitDownloadsTheDescriptionAndBuilds)
{
    OneShotServer server(HttpReply("text/xml", Description()));
    StderrCaptureBegin();
    int result = TarvelDeviceStateTableInit(server.Url().c_str());
    std::string printed = StderrCaptureEnd();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(printed, "");
    ExpectRecord(SERVICE_IP_CONN, ExpectedIds[2], IpConnVariables, IP_CONN_VAR_COUNT,
                 IpConnValues);
}

TEST_F(StateTablesTest, InitWithoutADescriptionReportsTheUrl)
{
    // Declared outside the block because the second half uses the address after the server is
    // gone.
    std::string url;
    {
        // The HTTP exchange itself succeeds, so this failure comes from parsing. The end of the
        // block closes the listener, which sets up the failed connection that follows.
        OneShotServer notXml(HttpReply("text/xml", "this is not a description"));
        url = notXml.Url();
        StderrCaptureBegin();
        int result = TarvelDeviceStateTableInit(url.c_str());
        std::string printed = StderrCaptureEnd();
        EXPECT_EQ(result, UPNP_E_INVALID_DESC);
        EXPECT_EQ(printed, "TarvelDeviceStateTableInit -- Error Parsing " + url + "\n");
        EXPECT_TRUE(TablesUntouched());
    }
    // nobody listens on that port any more
    StderrCaptureBegin();
    int result = TarvelDeviceStateTableInit(url.c_str());
    std::string printed = StderrCaptureEnd();
    // A download that fails gives the same code and message as a body that is not XML, so callers
    // cannot tell the two apart.
    EXPECT_EQ(result, UPNP_E_INVALID_DESC);
    EXPECT_EQ(printed, "TarvelDeviceStateTableInit -- Error Parsing " + url + "\n");
    EXPECT_TRUE(TablesUntouched());
}
