// Port-mapping table, its record file and the LAN prefix helpers.
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "texts.h"

namespace {

// The exact header a save writes. Tests put it before the records they load and compare saved
// files with it byte for byte.
const std::string Header = std::string(PortMapHeaderLine1) + PortMapHeaderLine2 +
                           PortMapHeaderLine3 + PortMapHeaderLine4;

// The tests call the store's functions directly, without the action handlers. They start either
// from a file, through LoadText, or from slots filled by hand with Put, and then compare the
// table, the published count and the files on disk.
class PortMapStoreTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        // Gives the prefix "192.168.1.", to which a loaded host part is appended and against which
        // clients are tested.
        SetLan("192.168.1.1");
        // The table is global and outlives a test, so entries of an earlier one must not be
        // mistaken for results.
        memset(PortMapTable, 0, sizeof PortMapTable);
        PortMapCount = 0;
        // No count reads "?", so a load that forgets to publish its count is noticed.
        snprintf(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], SERVICE_VALUE_SIZE, "?");
    }
    void TearDown() override
    {
        PortMapCount = 0;
        FixtureTest::TearDown();
    }
    // Replaces the record file and loads it, returning the loader's result: 0, or -117 for a file
    // that cannot be used.
    int LoadText(const std::string &text)
    {
        FixtureWrite(Paths.PortMapFile, text);
        return TarvelLoadPortMappings();
    }
    static std::string EntriesValue() { return IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES]; }
    // Writes a slot without any of the rules that the loader or the actions apply, so it can hold
    // values those would refuse. It does not raise PortMapCount; the test sets the count when its
    // slots are ready.
    static void Put(int i, const char *protocol, int external, int enabled, const char *client,
                    int internal, const char *description, int lease = 0)
    {
        PortMapEntry *e = &PortMapTable[i];
        // Clears the whole slot first, so nothing of its former texts stays behind the shorter new
        // ones.
        memset(e, 0, sizeof *e);
        snprintf(e->Protocol, sizeof e->Protocol, "%s", protocol);
        snprintf(e->InternalClient, sizeof e->InternalClient, "%s", client);
        snprintf(e->Description, sizeof e->Description, "%s", description);
        e->ExternalPort = external;
        e->Enabled = enabled;
        e->InternalPort = internal;
        e->LeaseDuration = lease;
    }
    // Two entries in the table and "2" as the count value: what a failed load must keep.
    void PreloadTwo()
    {
        ASSERT_EQ(LoadText(Header + "TCP:80:1:5:80:a\nUDP:81:0:6:81:b\n"), 0);
        ASSERT_EQ(PortMapCount, 2);
    }
    void ExpectPreloadKept()
    {
        EXPECT_EQ(PortMapCount, 2);
        EXPECT_EQ(EntriesValue(), "2");
        EXPECT_STREQ(PortMapTable[0].InternalClient, "192.168.1.5");
        EXPECT_STREQ(PortMapTable[1].Description, "b");
    }

};

struct LineCase {
    const char *line;
    // When false, the load still succeeds but yields no entry, and the expected values below are
    // not looked at. Their defaults let such a case consist of the line alone.
    bool loaded;
    const char *protocol = "";
    int external = 0;
    int enabled = 0;
    const char *client = "";
    int internal = 0;
    const char *description = "";
};

const std::string Host22(22, '0');  // with "192.168.1." one character over InternalClient
const std::string Host21(21, '0');  // exactly fills InternalClient
// 26 letters and 7 digits, 33 bytes in all, the most a stored description holds.
const std::string Desc33 = "abcdefghijklmnopqrstuvwxyz0123456";
const std::string Desc34 = Desc33 + "7";
// Too large even for a 64-bit integer, to see how each numeric field treats overflow.
const std::string Digits30 = "999999999999999999999999999999";
// As long as Digits30 but with the value 1, so it separates a test of the value from one of the
// digit count.
const std::string Ones30 = "000000000000000000000000000001";

// LineCase holds plain pointers. The texts put together here are static so that they still exist
// after the function has returned.
std::vector<LineCase> LineCases()
{
    static const std::string hostFull = "TCP:80:1:" + Host21 + ":80:x";
    static const std::string hostOver = "TCP:80:1:" + Host22 + ":80:x";
    static const std::string clientFull = "192.168.1." + Host21;
    static const std::string desc33 = "TCP:80:1:5:80:" + Desc33;
    static const std::string desc34 = "TCP:80:1:5:80:" + Desc34;
    static const std::string descLong = "TCP:80:1:5:80:" + std::string(500, 'd');
    static const std::string descCut(33, 'd');
    // 32 letters and a two-byte character make 34 bytes. The limit of 33 falls inside the
    // character, so it is dropped whole and 32 bytes remain.
    static const std::string descUtf8Split = "TCP:80:1:5:80:" + std::string(32, 'a') + "\xc3\xa9";
    // Here the character ends exactly at byte 33 and is kept; just the "z" behind it is cut.
    static const std::string descUtf8Whole = "TCP:80:1:5:80:" + std::string(31, 'a') + "\xc3\xa9z";
    static const std::string a32(32, 'a');
    static const std::string a31e = std::string(31, 'a') + "\xc3\xa9";
    static const std::string bigExternal = "TCP:" + Digits30 + ":1:5:80:x";
    static const std::string bigInternal = "TCP:80:1:5:" + Digits30 + ":x";
    static const std::string bigNegative = "TCP:80:1:5:-" + Digits30 + ":x";
    static const std::string bigStatus = "TCP:80:" + Digits30 + ":5:80:x";
    static const std::string onesStatus = "TCP:80:" + Ones30 + ":5:80:x";
    static const std::string bigHost = "TCP:80:1:" + Digits30 + ":80:x";
    // The protocol is three capital letters, TCP or UDP, and the character after it is skipped
    // whatever it is. Five fields must follow, and the description is what stands after the last
    // colon, so "a:b" gives "b". A port is read as a leading number and must be 1 to 65535: "80x"
    // is 80. The host is tested as a number, with -1 and 255 refused, but kept as text, so "007"
    // and "abc" are stored as written. Any status other than zero loads as 1.
    return {
        {"TCP:880:1:100:80:web", true, "TCP", 880, 1, "192.168.1.100", 80, "web"},
        {"UDP:5000:0:0:5000:voice", true, "UDP", 5000, 0, "192.168.1.0", 5000, "voice"},
        {"tcp:880:1:100:80:web", false},
        {"Tcp:880:1:100:80:web", false},
        {" TCP:880:1:100:80:web", false},
        {"ICMP:80:1:100:80:web", false},
        {"UDP 5000:1:7:5000:voice", true, "UDP", 5000, 1, "192.168.1.7", 5000, "voice"},
        {"UDPP5000:1:7:5000:voice", true, "UDP", 5000, 1, "192.168.1.7", 5000, "voice"},
        {"TCP::80:1:100:80:web", false},  // the fourth character is skipped: port field empty
        {"TCP:80:1:100:80", false},
        {"TCP:8000000:1:100", false},
        {"TCP:80:1:100:80:", true, "TCP", 80, 1, "192.168.1.100", 80, ""},
        {"TCP:80:1:100:80:a:b", true, "TCP", 80, 1, "192.168.1.100", 80, "b"},
        {"TCP:80:1:100:80:my web", true, "TCP", 80, 1, "192.168.1.100", 80, "my web"},
        // host field
        {"TCP:80:1:255:80:web", false},
        {"TCP:80:1:-1:80:web", false},
        {"TCP:80:1:254:80:web", true, "TCP", 80, 1, "192.168.1.254", 80, "web"},
        {"TCP:80:1:0:80:web", true, "TCP", 80, 1, "192.168.1.0", 80, "web"},
        {"TCP:80:1:abc:80:web", true, "TCP", 80, 1, "192.168.1.abc", 80, "web"},
        {"TCP:80:1::80:web", true, "TCP", 80, 1, "192.168.1.", 80, "web"},
        {"TCP:80:1:007:80:web", true, "TCP", 80, 1, "192.168.1.007", 80, "web"},
        {"TCP:80:1: +7x:80:web", true, "TCP", 80, 1, "192.168.1. +7x", 80, "web"},
        {hostFull.c_str(), true, "TCP", 80, 1, clientFull.c_str(), 80, "x"},
        {hostOver.c_str(), false},
        {bigHost.c_str(), false},
        // ports
        {"TCP:0:1:5:80:web", false},
        {"TCP:65536:1:5:80:web", false},
        {"TCP:-80:1:5:80:web", false},
        {"TCP:65535:1:5:65535:web", true, "TCP", 65535, 1, "192.168.1.5", 65535, "web"},
        {"TCP:80:1:5:0:web", false},
        {"TCP:80:1:5:65536:web", false},
        {"TCP:80x:1:5:81y:web", true, "TCP", 80, 1, "192.168.1.5", 81, "web"},
        {"TCP:  +80:1:5:80:web", true, "TCP", 80, 1, "192.168.1.5", 80, "web"},
        {"TCP:+-80:1:5:80:web", false},
        {"TCP:x80:1:5:80:web", false},
        {bigExternal.c_str(), false},
        {bigInternal.c_str(), false},
        {bigNegative.c_str(), false},
        // status
        {"TCP:80:2:5:80:web", true, "TCP", 80, 1, "192.168.1.5", 80, "web"},
        {"TCP:80:-1:5:80:web", true, "TCP", 80, 1, "192.168.1.5", 80, "web"},
        {"TCP:80:0:5:80:web", true, "TCP", 80, 0, "192.168.1.5", 80, "web"},
        {"TCP:80::5:80:web", true, "TCP", 80, 0, "192.168.1.5", 80, "web"},
        {"TCP:80:x:5:80:web", true, "TCP", 80, 0, "192.168.1.5", 80, "web"},
        {"TCP:80:-0:5:80:web", true, "TCP", 80, 0, "192.168.1.5", 80, "web"},
        {bigStatus.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, "x"},
        {onesStatus.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, "x"},
        // description capacity: a label, cut to what Description holds
        {desc33.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, Desc33.c_str()},
        {desc34.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, Desc33.c_str()},
        {descLong.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, descCut.c_str()},
        {descUtf8Split.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, a32.c_str()},
        {descUtf8Whole.c_str(), true, "TCP", 80, 1, "192.168.1.5", 80, a31e.c_str()},
        // skipped by the loader before parsing
        {"#TCP:80:1:5:80:web", false},
        {"TCP:1:::1:", false},  // a valid record, but only 10 characters
        {"TCP:1:::1:d", true, "TCP", 1, 0, "192.168.1.", 1, "d"},
    };
}

TEST_F(PortMapStoreTest, EachRecordLineIsLoadedOrRejectedByTheFileRules)
{
    for (const LineCase &c : LineCases()) {
        SCOPED_TRACE(c.line);
        // Clears the entry of the previous case, which could otherwise satisfy the checks of this
        // one.
        memset(PortMapTable, 0, sizeof PortMapTable);
        // A bad line is skipped and does not fail the load, so the result is 0 for rejected lines
        // too.
        ASSERT_EQ(LoadText(Header + c.line + "\n"), 0);
        if (!c.loaded) {
            EXPECT_EQ(PortMapCount, 0);
            EXPECT_EQ(EntriesValue(), "0");
            continue;
        }
        ASSERT_EQ(PortMapCount, 1);
        EXPECT_EQ(EntriesValue(), "1");
        const PortMapEntry &e = PortMapTable[0];
        EXPECT_STREQ(e.Protocol, c.protocol);
        EXPECT_EQ(e.ExternalPort, c.external);
        EXPECT_EQ(e.Enabled, c.enabled);
        EXPECT_STREQ(e.InternalClient, c.client);
        EXPECT_EQ(e.InternalPort, c.internal);
        EXPECT_STREQ(e.Description, c.description);
        // The file has no lease field, so a loaded entry gets 0.
        EXPECT_EQ(e.LeaseDuration, 0);
    }
}

TEST_F(PortMapStoreTest, ParserFillsOnlyTheSlotAtTheCountAndRejectsAFullTable)
{
    // The parser works on the caller's counter, not on PortMapCount: it writes the slot with that
    // index and raises the counter by one on success.
    int count = 0;
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:1:::1:", &count), 0);  // the length rule is the loader's
    EXPECT_EQ(count, 1);
    // Marks the next free slot, so that a parser that writes before it has accepted the line is
    // caught.
    Put(1, "UDP", 9, 1, "keep", 9, "keep");
    const char *rejected[] = {"", "TCP", "TCP:", "TCP:80:1:5:80", "tcp:80:1:5:80:x"};
    // Lines that end before all fields are there, down to an empty one, and one with a lower-case
    // protocol.
    for (const char *line : rejected) {
        SCOPED_TRACE(line);
        EXPECT_EQ(TarvelParsePortMappingLine(line, &count), 1);
        EXPECT_EQ(count, 1);
        EXPECT_STREQ(PortMapTable[1].InternalClient, "keep");
    }
    // A null line or a null counter is refused like a bad line, with 1.
    EXPECT_EQ(TarvelParsePortMappingLine(NULL, &count), 1);
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:80:1:5:80:x", NULL), 1);

    // Index 127 is the last slot, so this line is accepted and raises the counter to 128. The next
    // must be refused, as slot 128 does not exist.
    count = PORTMAP_MAX - 1;
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:80:1:5:80:last", &count), 0);
    EXPECT_EQ(count, PORTMAP_MAX);
    EXPECT_STREQ(PortMapTable[PORTMAP_MAX - 1].Description, "last");
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:80:1:5:80:over", &count), 1);
    EXPECT_EQ(count, PORTMAP_MAX);
    // A counter already outside the table, above or below, is refused and left unchanged. Used as
    // an index it would write outside the array.
    count = PORTMAP_MAX + 5;
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:80:1:5:80:over", &count), 1);
    EXPECT_EQ(count, PORTMAP_MAX + 5);
    count = -1;
    EXPECT_EQ(TarvelParsePortMappingLine("TCP:80:1:5:80:under", &count), 1);
    EXPECT_EQ(count, -1);
}

TEST_F(PortMapStoreTest, LinesAreCutAtRunsOfCarriageReturnLineFeedAndTab)
{
    // A run of carriage returns, line feeds and tabs counts as one separator, so empty lines yield
    // nothing. A tab divides two records on one line, as after "voice", and also ends the
    // description "my"; the leftover "desc" is no record.
    std::string text = Header + "\r\n\r\n\t\tTCP:80:1:5:80:web\r\nUDP:81:1:6:81:voice\tTCP:82:1:7:82:x"
                                "\r\r\n\n\tTCP:83:1:8:83:my\tdesc\r\n";
    ASSERT_EQ(LoadText(text), 0);
    ASSERT_EQ(PortMapCount, 4);
    EXPECT_STREQ(PortMapTable[0].Description, "web");
    EXPECT_STREQ(PortMapTable[1].Description, "voice");
    EXPECT_EQ(PortMapTable[2].ExternalPort, 82);
    EXPECT_STREQ(PortMapTable[2].Description, "x");  // last line without a newline
    EXPECT_STREQ(PortMapTable[3].Description, "my");
}

TEST_F(PortMapStoreTest, TextEndsAtTheFirstNulByte)
{
    std::string text = Header + "TCP:80:1:5:80:web\n";
    // Appended as a single character because a NUL inside a string literal would end the C string
    // there. The UDP record behind it is in the file but is not read.
    text += '\0';
    text += "UDP:81:1:6:81:voice\n";
    ASSERT_EQ(LoadText(text), 0);
    EXPECT_EQ(PortMapCount, 1);
}

TEST_F(PortMapStoreTest, OnlyTheFirst128ValidLinesLoad)
{
    // An invalid line in front shows that the limit counts loaded entries and not lines.
    std::string text = Header + "tcp:1:1:1:1:invalid first\n";
    for (int i = 1; i <= 130; i++)
        text += "TCP:" + std::to_string(i) + ":1:5:80:line" + std::to_string(i) + "\n";
    ASSERT_EQ(LoadText(text), 0);
    // Ports 1 to 128 are in the table. The lines for 129 and 130 are dropped, and the load still
    // returns 0.
    ASSERT_EQ(PortMapCount, 128);
    EXPECT_EQ(EntriesValue(), "128");
    for (int i = 0; i < 128; i++)
        EXPECT_EQ(PortMapTable[i].ExternalPort, i + 1);
}

// The loader does not look for an existing key. Both entries stay, in file order, and a later
// search takes the second.
TEST_F(PortMapStoreTest, SameKeyTwiceLoadsTwoEntries)
{
    ASSERT_EQ(LoadText(Header + "TCP:80:1:5:80:a\nTCP:80:1:6:81:b\n"), 0);
    ASSERT_EQ(PortMapCount, 2);
    EXPECT_STREQ(PortMapTable[1].InternalClient, "192.168.1.6");
}

TEST_F(PortMapStoreTest, HeaderOnlyLoadsAnEmptyTable)
{
    // Starts from a filled table, so that the load must really empty it and publish "0".
    PreloadTwo();
    EXPECT_EQ(LoadText(Header), 0);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_EQ(EntriesValue(), "0");
}

// A file that is not there is a normal state and gives an empty table, in contrast to the unusable
// files in the next test, which keep the old one.
TEST_F(PortMapStoreTest, MissingFileLoadsAnEmptyTable)
{
    PreloadTwo();
    ASSERT_EQ(unlink(Paths.PortMapFile), 0);
    EXPECT_EQ(TarvelLoadPortMappings(), 0);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_EQ(EntriesValue(), "0");
}

// Each unusable file gives -117 and keeps what the previous load built.
TEST_F(PortMapStoreTest, UnusableFileKeepsThePreviousTable)
{
    struct Unusable {
        const char *what;
        // A plain function pointer; the lambdas below convert to it because they capture nothing.
        void (*make)(const char *path);
    };
    // Opening a FIFO for reading normally waits for a writer, so that case would hang if the
    // loader did not guard against it. The last file is the header plus 1048576 bytes, over the
    // limit by the length of the header.
    const Unusable cases[] = {
        {"empty file", [](const char *path) { FixtureWrite(path, ""); }},
        {"directory", [](const char *path) { ASSERT_EQ(mkdir(path, 0700), 0); }},
        {"fifo", [](const char *path) { ASSERT_EQ(mkfifo(path, 0600), 0); }},
        {"over 1 MiB",
         [](const char *path) { FixtureWrite(path, Header + std::string(1024 * 1024, '#')); }},
    };
    for (const Unusable &c : cases) {
        SCOPED_TRACE(c.what);
        // Loads a good file again in each round, so every case has a table that could be lost.
        PreloadTwo();
        ASSERT_EQ(unlink(Paths.PortMapFile), 0);
        c.make(Paths.PortMapFile);
        EXPECT_EQ(TarvelLoadPortMappings(), -117);
        ExpectPreloadKept();
        // Removes whatever the case made, a file, a directory or a FIFO, so that the next
        // PreloadTwo can write a regular file at this path.
        std::string remove = std::string("rm -rf '") + Paths.PortMapFile + "'";
        ASSERT_EQ(system(remove.c_str()), 0);
    }
}

TEST_F(PortMapStoreTest, FileOfExactlyTheSizeLimitStillLoads)
{
    std::string text = Header + "TCP:80:1:5:80:web\n";
    // Pads the text to exactly 1048576 bytes. Line feeds separate records without adding any, so
    // one entry remains, and together with the case above this fixes the limit as inclusive.
    text += std::string(1024 * 1024 - text.size(), '\n');
    EXPECT_EQ(LoadText(text), 0);
    EXPECT_EQ(PortMapCount, 1);
}

TEST_F(PortMapStoreTest, EveryLoadRefreshesUpdateEnableFirst)
{
    FixtureWrite(Paths.VarConfig, "UPNP_UPDATE_ENABLE=0\n");
    // Set to the opposite of the value in the file, so that a load that skips the refresh is
    // noticed.
    UpdateEnable = 1;
    // The record file is unusable for the whole test. The flag must follow the configuration
    // although both loads fail with -117.
    ASSERT_EQ(mkdir(Paths.PortMapFile, 0700), 0);
    EXPECT_EQ(TarvelLoadPortMappings(), -117);
    EXPECT_EQ(UpdateEnable.load(), 0);
    FixtureWrite(Paths.VarConfig, "UPNP_UPDATE_ENABLE=1\n");
    EXPECT_EQ(TarvelLoadPortMappings(), -117);
    EXPECT_EQ(UpdateEnable.load(), 1);
}

/* ---- LAN prefix ---- */

TEST_F(PortMapStoreTest, ClientIsOnTheLanWhenItBeginsWithThePrefix)
{
    struct Case {
        const char *lan;
        const char *client;
        int onLan;
    };
    const Case cases[] = {
        {"192.168.1.1", "192.168.1.100", 1},  {"192.168.1.1", "192.168.1.", 1},
        {"192.168.1.1", "192.168.10.5", 0},   {"192.168.1.1", "192.168.1", 0},
        {"192.168.1.1", "", 0},               {"192.168.1.1", "10.0.0.1", 0},
        {"192.168.1.1", NULL, 0},             {"10.0.0.1", "10.0.0.77", 1},
        {"92.168.1.", "92.168.1.5", 1},       {"92.168.1.", "92.168.15", 0},
        {"localhost", "localhost", 0},        {"", "", 0},
        {"", "192.168.1.5", 0},               {NULL, "192.168.1.5", 0},
    };
    for (const Case &c : cases) {
        // A std::string must not be built from a null pointer, so the trace shows a substitute
        // text.
        SCOPED_TRACE(std::string(c.lan ? c.lan : "(none)") + " / " + (c.client ? c.client : "(null)"));
        SetLan(c.lan);
        EXPECT_EQ(TarvelClientOnLan(c.client), c.onLan);
    }
}

// Without a dot the whole text is the host part, and null gives an empty text, so a caller can
// always print the result.
TEST_F(PortMapStoreTest, HostPartIsTheTextAfterTheLastDot)
{
    EXPECT_STREQ(TarvelClientHostPart("192.168.1.100"), "100");
    EXPECT_STREQ(TarvelClientHostPart("192.168.1."), "");
    EXPECT_STREQ(TarvelClientHostPart("a.b.c"), "c");
    EXPECT_STREQ(TarvelClientHostPart("nodots"), "nodots");
    EXPECT_STREQ(TarvelClientHostPart(NULL), "");
}

// Without a usable LAN address no client is on the LAN: a loaded client is its host text
// alone, and every client is saved with host part "0".
TEST_F(PortMapStoreTest, LanAddressWithoutDotPutsNoClientOnTheLan)
{
    const char *lans[] = {"localhost", "", NULL};
    for (const char *lan : lans) {
        SCOPED_TRACE(lan ? lan : "(none)");
        SetLan(lan);
        ASSERT_EQ(LoadText(Header + "TCP:880:1:100:80:web\n"), 0);
        ASSERT_EQ(PortMapCount, 1);
        // The prefix is empty here, so the host text "100" stands alone.
        EXPECT_STREQ(PortMapTable[0].InternalClient, "100");
        EXPECT_EQ(TarvelClientOnLan(PortMapTable[0].InternalClient), 0);
        ASSERT_EQ(TarvelSavePortMappings(false), 0);
        // The loaded "100" is not on the LAN, so it goes back to the file as "0"; a load and save
        // without a LAN address therefore does not keep the host part.
        EXPECT_EQ(FixtureRead(Paths.PortMapFile), Header + "TCP:880:1:0:80:web\n");
    }
}

/* ---- saving ---- */

TEST_F(PortMapStoreTest, SavingAnEmptyTableWritesTheHeaderOnly)
{
    // An old record in the file shows that a save replaces the contents and does not add to them.
    FixtureWrite(Paths.PortMapFile, Header + "TCP:80:1:5:80:old record\n");
    EXPECT_EQ(TarvelSavePortMappings(false), 0);
    std::string text = FixtureRead(Paths.PortMapFile);
    EXPECT_EQ(text, Header);
    // The loader skips lines that begin with #, which keeps the header from being taken for
    // records.
    EXPECT_EQ(std::string(PortMapHeaderLine3).substr(0, 1), "#");
}

TEST_F(PortMapStoreTest, SaveWritesEveryEntryInTableOrderAsStored)
{
    // The six slots cover what a save does not correct: the off-LAN clients in slots 2 and 5 get
    // host part "0" but keep their flag, the lower-case protocol stays, the flags 5 and -3 are
    // written as numbers, and the client "192.168.1." has an empty host part, which gives two
    // colons in a row.
    Put(0, "TCP", 880, 1, "192.168.1.100", 80, "web");
    Put(1, "UDP", 5000, 0, "192.168.1.0", 5000, "voice");
    Put(2, "TCP", 21, 1, "10.0.0.5", 21, "off lan");
    Put(3, "tcp", 22, 5, "192.168.1.7", 22, "lower");
    Put(4, "UDP", 70000, -3, "192.168.1.", -1, "");
    Put(5, "TCP", 23, 1, "192.168.10.5", 23, "a:b");
    PortMapCount = 6;
    ASSERT_EQ(TarvelSavePortMappings(false), 0);
    EXPECT_EQ(FixtureRead(Paths.PortMapFile),
              Header + "TCP:880:1:100:80:web\n"
                       "UDP:5000:0:0:5000:voice\n"
                       "TCP:21:1:0:21:off lan\n"
                       "tcp:22:5:7:22:lower\n"
                       "UDP:70000:-3::-1:\n"
                       "TCP:23:1:0:23:a:b\n");
    EXPECT_EQ(PortMapCount, 6);
    // The "0" for an off-LAN client exists just in the file; the table keeps the address.
    EXPECT_STREQ(PortMapTable[2].InternalClient, "10.0.0.5");
}

TEST_F(PortMapStoreTest, SaveAndLoadKeepWhatTheFormatHolds)
{
    Put(0, "TCP", 880, 7, "192.168.1.100", 80, "web", 3600);
    Put(1, "tcp", 22, 1, "192.168.1.7", 22, "lower case is dropped");
    Put(2, "UDP", 5000, 0, "10.0.0.5", 5000, "off lan");
    Put(3, "UDP", 5001, 1, "192.168.1.8", 5001, "a:b");
    Put(4, "TCP", 65536, 1, "192.168.1.9", 80, "port out of range");
    Put(5, "TCP", 81, 1, "192.168.1.10", 81, "cut\there");
    PortMapCount = 6;
    ASSERT_EQ(TarvelSavePortMappings(false), 0);
    memset(PortMapTable, 0, sizeof PortMapTable);
    ASSERT_EQ(TarvelLoadPortMappings(), 0);
    // Two of the six are rejected by the loader: the lower-case protocol and port 65536, one above
    // the range. The other four close up in their old order.
    ASSERT_EQ(PortMapCount, 4);
    EXPECT_EQ(PortMapTable[0].ExternalPort, 880);
    EXPECT_EQ(PortMapTable[0].Enabled, 1);
    EXPECT_EQ(PortMapTable[0].LeaseDuration, 0);
    EXPECT_STREQ(PortMapTable[0].InternalClient, "192.168.1.100");
    EXPECT_STREQ(PortMapTable[1].InternalClient, "192.168.1.0");
    EXPECT_EQ(PortMapTable[1].Enabled, 0);
    EXPECT_STREQ(PortMapTable[2].Description, "b");
    EXPECT_STREQ(PortMapTable[3].Description, "cut");
    EXPECT_EQ(EntriesValue(), "4");
}

TEST_F(PortMapStoreTest, FullTableOfLongestFieldsIsSavedWhole)
{
    const std::string client = "192.168.1." + Host21;
    // INT_MIN is the longest int in decimal, 11 characters with its sign, and the texts fill their
    // fields. A record is then 98 bytes with its line feed, so 128 of them make 12544 bytes that
    // the save must hold without cutting.
    for (int i = 0; i < PORTMAP_MAX; i++)
        Put(i, "ABCDE", INT_MIN, INT_MIN, client.c_str(), INT_MIN, Desc33.c_str());
    PortMapCount = PORTMAP_MAX;
    ASSERT_EQ(TarvelSavePortMappings(false), 0);
    std::string record = "ABCDE:-2147483648:-2147483648:" + Host21 + ":-2147483648:" + Desc33 + "\n";
    std::string expected = Header;
    for (int i = 0; i < PORTMAP_MAX; i++)
        expected += record;
    EXPECT_EQ(FixtureRead(Paths.PortMapFile), expected);
}

TEST_F(PortMapStoreTest, SaveReplacesTheFileWholeKeepingItsMode)
{
    // Longer than the new contents, so that a save that overwrote the start of the old file would
    // leave a visible tail.
    FixtureWrite(Paths.PortMapFile, std::string(5000, 'x'));
    // A mode unlike the usual 0644, so that a match after the save means it was carried over.
    ASSERT_EQ(chmod(Paths.PortMapFile, 0640), 0);
    struct stat before, after;
    ASSERT_EQ(stat(Paths.PortMapFile, &before), 0);
    Put(0, "TCP", 80, 1, "192.168.1.5", 80, "web");
    PortMapCount = 1;
    ASSERT_EQ(TarvelSavePortMappings(false), 0);
    ASSERT_EQ(stat(Paths.PortMapFile, &after), 0);
    // Another inode number means that a new file took the name, so a reader sees either the old
    // text or the new one and not a half-written one.
    EXPECT_NE(after.st_ino, before.st_ino);
    // The mask removes the file type bits and leaves the permissions.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_EQ(FixtureRead(Paths.PortMapFile), Header + "TCP:80:1:5:80:web\n");
    // The new text is prepared under this neighbouring name, which must be gone once the save is
    // done.
    EXPECT_FALSE(FixtureExists(Path(".portmapping.conf.quillan-new")));
}

// With the forwarding rules, the record file and the configuration change together; when
// either cannot be written, both stay byte for byte as they were.
TEST_F(PortMapStoreTest, SaveWithTheRulesReplacesBothFilesOrNeither)
{
    const std::string config = "A=1\nFIREWALL_FORWARD='old'\nB=2\n";
    const std::string records = Header + "TCP:1:1:1:1:old\n";
    Put(0, "TCP", 80, 1, "192.168.1.5", 8080, "web");
    PortMapCount = 1;
    FixtureWrite(Paths.VarConfig, config);
    FixtureWrite(Paths.PortMapFile, records);
    // With true the forwarding line is rebuilt from the table along with the record file, and the
    // lines A and B around it must stay.
    ASSERT_EQ(TarvelSavePortMappings(true), 0);
    EXPECT_EQ(FixtureRead(Paths.VarConfig), "A=1\nFIREWALL_FORWARD='T80,5,8080'\nB=2\n");
    EXPECT_EQ(FixtureRead(Paths.PortMapFile), Header + "TCP:80:1:5:8080:web\n");

    struct Case {
        const char *what;
        const char *blocked;  // the path that a directory takes
    };
    for (const Case &c : {Case{"configuration cannot be read", Paths.VarConfig},
                          Case{"record file cannot be replaced", Paths.PortMapFile}}) {
        SCOPED_TRACE(c.what);
        FixtureWrite(Paths.VarConfig, config);
        FixtureWrite(Paths.PortMapFile, records);
        // Moves the file aside and puts a directory in its place, then undoes both, so the
        // comparisons below read the original if the save left it alone.
        ASSERT_EQ(rename(c.blocked, Path("moved").c_str()), 0);
        ASSERT_EQ(mkdir(c.blocked, 0700), 0);
        // Whichever of the two paths is blocked, the other one is writable. The save must
        // therefore not leave that one changed by itself.
        EXPECT_EQ(TarvelSavePortMappings(true), -1);
        ASSERT_EQ(rmdir(c.blocked), 0);
        ASSERT_EQ(rename(Path("moved").c_str(), c.blocked), 0);
        EXPECT_EQ(FixtureRead(Paths.VarConfig), config);
        EXPECT_EQ(FixtureRead(Paths.PortMapFile), records);
        // Neither the prepared files nor the kept old configuration may remain after a failure.
        EXPECT_FALSE(FixtureExists(Path(".var_config.quillan-new")));
        EXPECT_FALSE(FixtureExists(Path(".var_config.quillan-old")));
        EXPECT_FALSE(FixtureExists(Path(".portmapping.conf.quillan-new")));
    }
    EXPECT_EQ(PortMapCount, 1);  // the save never changes the table
}

TEST_F(PortMapStoreTest, SaveThatCannotOpenOrWriteReportsFailure)
{
    Put(0, "TCP", 80, 1, "192.168.1.5", 80, "web");
    PortMapCount = 1;
    // A directory at the path cannot be replaced by a file. The table must be as before, since a
    // save just reads it.
    ASSERT_EQ(mkdir(Paths.PortMapFile, 0700), 0);
    EXPECT_EQ(TarvelSavePortMappings(false), -1);
    EXPECT_EQ(PortMapCount, 1);
    EXPECT_STREQ(PortMapTable[0].Description, "web");

    ASSERT_EQ(rmdir(Paths.PortMapFile), 0);

    // The file system takes only part of the text, as a full one does: the old file stays.
    FixtureWrite(Paths.PortMapFile, Header);
    // 128 records of 45 bytes are 5760 bytes, well over the limit of 1024 set below, so the write
    // is bound to stop part way.
    for (int i = 0; i < PORTMAP_MAX; i++)
        Put(i, "TCP", 1000 + i, 1, "192.168.1.5", 80, "a description of some length");
    PortMapCount = PORTMAP_MAX;
    // Runs in a child process, so the size limit and the ignored signal do not reach the other
    // tests. SIGXFSZ has to be ignored because by default it ends the process; ignored, it lets
    // write report the error to the save.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit limit;
            limit.rlim_cur = limit.rlim_max = 1024;
            setrlimit(RLIMIT_FSIZE, &limit);
            exit(TarvelSavePortMappings(false) == -1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(FixtureRead(Paths.PortMapFile), Header);
    EXPECT_FALSE(FixtureExists(Path(".portmapping.conf.quillan-new")));
}

// The load refuses a FIFO at the record file's path; the save, which runs with DeviceMutex
// held, must neither wait in open for a peer that never comes nor replace the FIFO, at
// either path.
TEST_F(PortMapStoreTest, SaveToAFifoFailsInsteadOfWaiting)
{
    Put(0, "TCP", 80, 1, "192.168.1.5", 80, "web");
    PortMapCount = 1;
    for (const char *fifo : {Paths.PortMapFile, Paths.VarConfig}) {
        SCOPED_TRACE(fifo);
        unlink(Paths.PortMapFile);
        unlink(Paths.VarConfig);
        // Compares pointers, which is enough as the loop takes its values from these same two
        // members. When the record file is the FIFO, the configuration must be a normal file, or
        // the save would fail for another reason.
        if (fifo != Paths.VarConfig)
            FixtureWrite(Paths.VarConfig, "FIREWALL_FORWARD=''\n");
        ASSERT_EQ(mkfifo(fifo, 0600), 0);
        // If the save waits in open, the alarm kills the child after 10 seconds. That is not an
        // exit with code 0, so the test fails instead of hanging.
        EXPECT_EXIT(
            {
                alarm(10);
                exit(TarvelSavePortMappings(true) == -1 ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        struct stat st;
        // Checks that the name still stands for the FIFO and not for a regular file renamed over
        // it.
        ASSERT_EQ(lstat(fifo, &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        unlink(fifo);
    }
}

/* ---- the table's rules for the actions ---- */

PortMapRequest Request(int port, const char *protocol, const char *client, int enabled = 1,
                       const char *description = "d", int internal = 80, int lease = 0)
{
    // The field order differs from the parameter order: the internal port is third in the request
    // but sixth here, behind the values that most cases leave at their defaults.
    return {port, protocol, internal, client, enabled, description, lease};
}

// Puts each live entry and the published count into one text, so a single comparison covers order,
// contents and count. The client appears in full and the lease is included, unlike in the record
// file.
std::string TableText()
{
    std::string text;
    for (int i = 0; i < PortMapCount; i++) {
        const PortMapEntry &e = PortMapTable[i];
        text += std::string(e.Protocol) + ":" + std::to_string(e.ExternalPort) + ":" +
                std::to_string(e.Enabled) + ":" + e.InternalClient + ":" +
                std::to_string(e.InternalPort) + ":" + e.Description + ":" +
                std::to_string(e.LeaseDuration) + "\n";
    }
    return text + "count " + IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES];
}

TEST_F(PortMapStoreTest, FindTakesTheLastEntryOfAKeyWhateverTheProtocolCase)
{
    // Two entries share the key TCP 80, at positions 0 and 2, and a UDP entry with the same port
    // stands between them.
    ASSERT_EQ(LoadText(Header + "TCP:80:1:5:80:first\nUDP:80:1:6:80:udp\nTCP:80:1:7:80:last\n"), 0);
    EXPECT_EQ(TarvelPortMapFind(80, "TCP"), 2);
    EXPECT_EQ(TarvelPortMapFind(80, "tcp"), 2);
    EXPECT_EQ(TarvelPortMapFind(80, "uDp"), 1);
    EXPECT_EQ(TarvelPortMapFind(81, "TCP"), -1);
    // The protocol is compared over its whole length, so neither a longer text nor a mere
    // beginning matches.
    EXPECT_EQ(TarvelPortMapFind(80, "TCPX"), -1);
    EXPECT_EQ(TarvelPortMapFind(80, "TC"), -1);
}

struct PutCase {
    const char *what;
    PortMapRequest request;
    // True when the forwarding rules built from the table are to be written again; the caller
    // learns it through the third argument of TarvelPortMapPut.
    bool rulesChanged;
    const char *table;  // after the put, on a table holding web and the disabled ftp
};

TEST_F(PortMapStoreTest, PutAddsOrUpdatesAndEveryChangeCanBeTakenBack)
{
    // A new entry takes the request's lease and spelling, as "udp" and 60 show, while an update
    // keeps both from the stored entry. In the last case two euro signs take 6 bytes and 27 digits
    // fill up to 33. Its literal is split after the escape because the digits that follow would
    // otherwise be read as part of the hexadecimal number.
    const PutCase cases[] = {
        {"new enabled on the LAN", Request(90, "udp", "192.168.1.9", 2, "new", 9, 60), true,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\n"
         "udp:90:2:192.168.1.9:9:new:60\ncount 3"},
        {"new disabled", Request(90, "UDP", "192.168.1.9", 0, "new", 9), false,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\n"
         "UDP:90:0:192.168.1.9:9:new:0\ncount 3"},
        {"new off the LAN", Request(90, "UDP", "10.0.0.9", 1, "new", 9), false,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\n"
         "UDP:90:0:192.168.1.0:9:new:0\ncount 3"},
        {"same values", Request(880, "TCP", "192.168.1.100", 1, "web"), false,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\ncount 2"},
        {"description only, key in lower case, lease kept",
         Request(880, "tcp", "192.168.1.100", 1, "www", 80, 99), false,
         "TCP:880:1:192.168.1.100:80:www:0\nTCP:21:0:192.168.1.102:21:ftp:0\ncount 2"},
        {"another client", Request(880, "TCP", "192.168.1.101", 1, "web"), true,
         "TCP:880:1:192.168.1.101:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\ncount 2"},
        {"update off the LAN", Request(880, "TCP", "192.168.10.5", 1, "web"), true,
         "TCP:880:0:192.168.1.0:80:web:0\nTCP:21:0:192.168.1.102:21:ftp:0\ncount 2"},
        {"a disabled one enabled", Request(21, "TCP", "192.168.1.102", 1, "ftp", 21), true,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:1:192.168.1.102:21:ftp:0\ncount 2"},
        {"long description cut at a character",
         Request(21, "TCP", "192.168.1.102", 0, "\xe2\x82\xac\xe2\x82\xac"
                 "0123456789012345678901234567890", 21),
         false,
         "TCP:880:1:192.168.1.100:80:web:0\nTCP:21:0:192.168.1.102:21:\xe2\x82\xac\xe2\x82\xac"
         "012345678901234567890123456:0\ncount 2"},
    };
    for (const PutCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(LoadText(Header + "TCP:880:1:100:80:web\nTCP:21:0:102:21:ftp\n"), 0);
        const std::string before = TableText();
        PortMapUndo undo;
        // Starts as the opposite of the expected value, so the check passes only if the call sets
        // it.
        bool rulesChanged = !c.rulesChanged;
        ASSERT_EQ(TarvelPortMapPut(&c.request, &undo, &rulesChanged), 0);
        EXPECT_EQ(rulesChanged, c.rulesChanged);
        EXPECT_EQ(TableText(), c.table);
        // Takes back either kind of change: an added entry disappears and an updated one gets its
        // old values. The text includes the count, so that must return as well.
        TarvelPortMapUndo(&undo);
        EXPECT_EQ(TableText(), before);
    }
}

TEST_F(PortMapStoreTest, PutRefusesANewKeyOnAFullTableAndRemoveCanBeTakenBack)
{
    std::string text = Header;
    // Ports 1000 to 1127, with the entries at odd positions enabled and those at even positions
    // disabled.
    for (int i = 0; i < PORTMAP_MAX; i++)
        text += "TCP:" + std::to_string(1000 + i) + ":" + std::to_string(i % 2) + ":" +
                std::to_string(i % 250) + ":80:m" + std::to_string(i) + "\n";
    ASSERT_EQ(LoadText(text), 0);
    const std::string full = TableText();
    PortMapUndo undo;
    // Starts as true, so a refused put must clear it as well.
    bool rulesChanged = true;
    const PortMapRequest one = Request(3000, "TCP", "192.168.1.5");
    EXPECT_EQ(TarvelPortMapPut(&one, &undo, &rulesChanged), -1);
    EXPECT_FALSE(rulesChanged);
    // The refused put must leave the undo record in a state that stands for no change; otherwise
    // this call would alter a full table.
    TarvelPortMapUndo(&undo);  // nothing to take back
    EXPECT_EQ(TableText(), full);

    struct Case {
        int position;
        bool wasActive;
    };
    // First, second, middle and last position, the ends being where moving entries goes wrong most
    // easily. Whether one was active follows from the odd or even position.
    for (const Case &c : {Case{0, false}, Case{1, true}, Case{64, false}, Case{127, true}}) {
        SCOPED_TRACE(c.position);
        const std::string key = std::to_string(1000 + c.position);
        bool wasActive = !c.wasActive;
        TarvelPortMapRemove(c.position, &undo, &wasActive);
        EXPECT_EQ(wasActive, c.wasActive);
        EXPECT_EQ(PortMapCount, PORTMAP_MAX - 1);
        EXPECT_EQ(EntriesValue(), "127");
        EXPECT_EQ(TarvelPortMapFind(1000 + c.position, "TCP"), -1);
        if (c.position < PORTMAP_MAX - 1) {  // the later entries moved down, in order
            // The neighbour with port 1000 + position + 1 now stands in the freed slot. The last
            // position has no neighbour and is left out.
            EXPECT_EQ(PortMapTable[c.position].ExternalPort, 1001 + c.position);
        }
        // Puts the entry back at its old position and moves the later ones up again. The next
        // round relies on the full table.
        TarvelPortMapUndo(&undo);
        EXPECT_EQ(TableText(), full);
    }
    // An entry off the LAN had no rule, enabled or not.
    Put(5, "TCP", 1005, 1, "10.0.0.1", 80, "off");
    bool wasActive = true;
    TarvelPortMapRemove(5, &undo, &wasActive);
    EXPECT_FALSE(wasActive);
}

}  // namespace
