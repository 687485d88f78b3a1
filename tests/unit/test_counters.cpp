// Traffic counters of eth0 from /proc/net/dev, the link gate and the single-precision totals.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Writes made-up kernel text to Paths.ProcNetDev and checks two layers:
// TarvelReadInterfaceCounters, which turns the eth0 line into four floats, and
// TarvelGetInterfaceCounter, which subtracts the baseline from one of them and wraps the total in
// an XML element. The second also depends on CounterBase and on the link and connection values,
// globals that CountersTest saves, sets to a known start and restores around each test. The last
// tests put a FIFO in the file's place to see whether a call read it at all.
const std::string DevHeader =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n";

// One interface line as the kernel lays it out: name right-aligned before the colon.
std::string Row(const std::string &name, const std::string &rxBytes, const std::string &rxPackets,
                const std::string &txBytes, const std::string &txPackets)
{
    char line[512];
    // Receive has eight columns, so the sent bytes are the ninth number and the sent packets the
    // tenth.
    snprintf(line, sizeof line,
             "%6s:%8s %7s    0    0    0     0          0         0 %8s %7s    0    0    0     0"
             "       0          0\n",
             name.c_str(), rxBytes.c_str(), rxPackets.c_str(), txBytes.c_str(), txPackets.c_str());
    return line;
}

const std::string Loopback = Row("lo", "123456", "789", "123456", "789");
// Four different numbers, so that a swapped column shows in the result.
const std::string Eth0 = Row("eth0", "500", "20", "900", "40");
// Names that a prefix, substring or case-blind comparison would take for eth0. Their numbers
// differ from those of eth0, so a wrong match can be told from the value.
const std::string Lookalikes = Row("eth01", "1111", "11", "2222", "22") +
                               Row("eth0.5", "3333", "33", "4444", "44") +
                               Row("ETH0", "5555", "55", "6666", "66");
// The lookalikes stand before eth0, so a loose match would hit one of them first.
const std::string RealLooking = DevHeader + Loopback + Lookalikes + Eth0 +
                                Row("wlan0", "7777", "77", "8888", "88");

// Sent comes before received here, the reverse of the kernel line: "500 20 ... 900 40" becomes
// {900, 500, 40, 20}.
struct Counters {
    float sent, received, packetsSent, packetsReceived;
};

// Starts each test with a zero baseline and an open gate, so a total equals the kernel number
// unless the test calls SetBase or SetGate.
class CountersTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        memcpy(savedBase, CounterBase, sizeof savedBase);
        // The whole buffers are copied, not just the strings, so the bytes behind the terminator
        // come back too.
        memcpy(savedLink, CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], SERVICE_VALUE_SIZE);
        memcpy(savedConnection, IpConnValues[IP_CONN_CONNECTION_STATUS], SERVICE_VALUE_SIZE);
        memset(CounterBase, 0, sizeof CounterBase);
        SetGate("Up", "Connected");
    }
    void TearDown() override
    {
        memcpy(CounterBase, savedBase, sizeof savedBase);
        memcpy(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], savedLink, SERVICE_VALUE_SIZE);
        memcpy(IpConnValues[IP_CONN_CONNECTION_STATUS], savedConnection, SERVICE_VALUE_SIZE);
        FixtureTest::TearDown();
    }
    static void SetGate(const char *link, const char *connection)
    {
        snprintf(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], SERVICE_VALUE_SIZE, "%s", link);
        snprintf(IpConnValues[IP_CONN_CONNECTION_STATUS], SERVICE_VALUE_SIZE, "%s", connection);
    }
    static void SetBase(float sent, float received, float packetsSent, float packetsReceived)
    {
        CounterBase[COUNTER_BYTES_SENT] = sent;
        CounterBase[COUNTER_BYTES_RECEIVED] = received;
        CounterBase[COUNTER_PACKETS_SENT] = packetsSent;
        CounterBase[COUNTER_PACKETS_RECEIVED] = packetsReceived;
    }
    // The fragment of kind for the kernel file text; "(none)" when not available.
    static std::string Fragment(int kind)
    {
        // The returned text belongs to the caller: it is copied into a string and freed here, so
        // the tests can compare it without cleaning up.
        char *text = TarvelGetInterfaceCounter(kind);
        if (text == NULL)
            return "(none)";
        std::string copy = text;
        free(text);
        return copy;
    }

    float savedBase[COUNTER_KINDS];
    char savedLink[SERVICE_VALUE_SIZE];
    char savedConnection[SERVICE_VALUE_SIZE];
};

/* ---- reading /proc/net/dev ---- */

struct ReadCase {
    // The file text, the return value expected for it, and what the destination must hold
    // afterwards.
    std::string name;
    std::string text;
    int found;
    Counters counters;
};

// The value the destination is filled with before each read. It differs from 0, which a line that
// was found but lacks numbers gives.
const Counters Untouched = {-7, -7, -7, -7};
const Counters FromEth0 = {900, 500, 40, 20};

TEST_F(CountersTest, ReadFindsTheFirstEth0Line)
{
    const std::string pad300(300, 'x');
    // A line counts when, after leading white space, it starts with exactly "eth0:" and ends in a
    // newline; the first such line wins. Received bytes and packets are its numbers 1 and 2, sent
    // ones 9 and 10. A number that is missing, or comes after something that is no number, is 0:
    // "eth0: 500 20" gives received 500 and 20, sent 0 and 0. The tail of an overlong line is
    // skipped and not taken for a new line.
    const std::vector<ReadCase> cases = {
        {"real-looking file", RealLooking, 1, FromEth0},
        {"eth0 first", Eth0 + Loopback, 1, FromEth0},
        {"number glued to the colon", DevHeader + "eth0:1234567      20    0    0    0     0"
                                                  "          0         0      900      40\n",
         1, {900, 1234567, 40, 20}},
        {"indented and glued", "   eth0:500 20 0 0 0 0 0 0 900 40 0 0\n", 1, FromEth0},
        {"lookalikes only", DevHeader + Loopback + Lookalikes, 0, Untouched},
        {"blank before the colon", "  eth0 : 500 20 0 0 0 0 0 0 900 40\n", 0, Untouched},
        {"longer names ending in eth0", "  veth0: 500 20 0 0 0 0 0 0 900 40\n"
                                        "xeth0: 500 20 0 0 0 0 0 0 900 40\n",
         0, Untouched},
        {"first of two eth0 lines wins", Eth0 + Row("eth0", "1", "2", "3", "4"), 1, FromEth0},
        {"empty and blank lines before", "\n\n   \n\t\n" + Eth0, 1, FromEth0},
        {"all six white-space bytes lead", " \t\v\f\r\n eth0: 500 20 0 0 0 0 0 0 900 40\n", 1,
         FromEth0},
        {"byte 0xa0 is not white space", "\xa0" "eth0: 500 20 0 0 0 0 0 0 900 40\n", 0,
         Untouched},
        {"byte 0x85 is not white space", "\x85" "eth0: 500 20 0 0 0 0 0 0 900 40\n", 0,
         Untouched},
        {"eth0 line without final newline", DevHeader + Loopback +
                                                 Eth0.substr(0, Eth0.size() - 1),
         0, Untouched},
        {"empty file", "", 0, Untouched},
        {"CR LF line ends", "eth0: 500 20 0 0 0 0 0 0 900 40\r\n", 1, FromEth0},
        {"two numbers only", "eth0: 500 20\n", 1, {0, 500, 0, 20}},
        {"nine numbers only", "eth0: 500 20 0 0 0 0 0 0 900\n", 1, {900, 500, 0, 20}},
        {"no numbers", "eth0:\n", 1, {0, 0, 0, 0}},
        {"scan stops at the first non-number", "eth0: 500 x 0 0 0 0 0 0 900 40\n", 1,
         {0, 500, 0, 0}},
        {"long line before", std::string(400, 'l') + "\n" + Eth0, 1, FromEth0},
        {"huge line before", std::string(200000, 'h') + "\n" + Eth0, 1, FromEth0},
        {"huge eth0 line", "eth0: 500 20 0 0 0 0 0 0 900 40" + std::string(200000, ' ') + "7\n",
         1, FromEth0},
        // The first 303 characters of a line are examined: "eth0:", 295 blanks, then "123"
        // of "12345".
        {"line cut after 303 characters", "eth0:" + std::string(295, ' ') + "12345 20\n", 1,
         {0, 123, 0, 0}},
        {"indentation counts toward the 303", "   eth0:" + std::string(292, ' ') + "12345 20\n",
         1, {0, 123, 0, 0}},
        {"a newline that begins a line counts toward the 303",
         "\neth0:" + std::string(294, ' ') + "12345 20\n", 1, {0, 123, 0, 0}},
        {"eth0 beyond the 303rd character", pad300 + "eth0: 1 2 3 4 5 6 7 8 9 10\n", 0,
         Untouched},
        {"NUL line before", std::string("\0\n", 2) + Eth0, 1, FromEth0},
        {"NUL inside an earlier line", std::string("lo\0: 1 2\n", 9) + Eth0, 1, FromEth0},
        // The numbers are scanned as a C string: a NUL ends them.
        {"NUL inside the numbers", std::string("eth0: 500\0 20 0 0 0 0 0 0 900 40\n", 33), 1,
         {0, 500, 0, 0}},
        {"rounded to single precision", "eth0: 33554433 16777217 0 0 0 0 0 0 33554439 7\n", 1,
         {33554440.0f, 33554432.0f, 7, 16777216.0f}},
        // Read as a double first, this would round to 33554434 and then, on the tie, to 2^25.
        {"rounded once, from the text", "eth0: 33554434.000000001 0\n", 1, {0, 33554436.0f, 0, 0}},
    };
    for (const ReadCase &c : cases) {
        FixtureWrite(Paths.ProcNetDev, c.text);
        // Filled afresh for each case; a case without a match must leave all four at -7.
        float got[COUNTER_KINDS] = {-7, -7, -7, -7};
        EXPECT_EQ(TarvelReadInterfaceCounters(got), c.found) << c.name;
        // Exact comparison is right here, since the expected values are themselves floats. In the
        // rounding case 33554439 lies between 33554436 and 33554440, the nearest floats, and must
        // give the latter.
        EXPECT_EQ(got[COUNTER_BYTES_SENT], c.counters.sent) << c.name;
        EXPECT_EQ(got[COUNTER_BYTES_RECEIVED], c.counters.received) << c.name;
        EXPECT_EQ(got[COUNTER_PACKETS_SENT], c.counters.packetsSent) << c.name;
        EXPECT_EQ(got[COUNTER_PACKETS_RECEIVED], c.counters.packetsReceived) << c.name;
    }
}

TEST_F(CountersTest, ReadWithoutTheFileLeavesTheDestination)
{
    float got[COUNTER_KINDS] = {-7, -7, -7, -7};
    EXPECT_EQ(TarvelReadInterfaceCounters(got), 0);
    // A directory can be opened for reading but not read, so this failure comes later than that of
    // the missing file.
    ASSERT_EQ(mkdir(Paths.ProcNetDev, 0755), 0);
    EXPECT_EQ(TarvelReadInterfaceCounters(got), 0);
    for (float value : got)
        EXPECT_EQ(value, -7.0f);
}

/* ---- the fragments ---- */

TEST_F(CountersTest, EachKindItsNumberLessItsBaseline)
{
    FixtureWrite(Paths.ProcNetDev, RealLooking);
    // Each kind has its own baseline: 900 - 200 = 700, 500 - 100 = 400, 40 - 10 = 30 and 20 - 5 =
    // 15.
    SetBase(200, 100, 10, 5);
    EXPECT_EQ(Fragment(0), "<NewTotalBytesSent>700</NewTotalBytesSent>");
    EXPECT_EQ(Fragment(1), "<NewTotalBytesReceived>400</NewTotalBytesReceived>");
    EXPECT_EQ(Fragment(2), "<NewTotalPacketsSent>30</NewTotalPacketsSent>");
    EXPECT_EQ(Fragment(3), "<NewTotalPacketsReceived>15</NewTotalPacketsReceived>");
}

TEST_F(CountersTest, NoBaselineAtStartUpReportsTheKernelCounters)
{
    FixtureWrite(Paths.ProcNetDev, DevHeader + Loopback);
    // Without an eth0 line the baseline keeps the zeros from SetUp, so once the interface appears
    // its full counts are reported.
    EXPECT_EQ(TarvelReadInterfaceCounters(CounterBase), 0);
    FixtureWrite(Paths.ProcNetDev, RealLooking);
    EXPECT_EQ(Fragment(0), "<NewTotalBytesSent>900</NewTotalBytesSent>");
    EXPECT_EQ(Fragment(3), "<NewTotalPacketsReceived>20</NewTotalPacketsReceived>");
}

TEST_F(CountersTest, SinglePrecisionArithmetic)
{
    // The number is rounded to a float when read and the difference is rounded again. 16777217
    // lies midway between 16777216 and 16777218 and goes to the even one, while 4294967295 goes up
    // to 2^32. Totals are printed in full, without exponent or decimals: the last row, the largest
    // finite float, needs 39 digits.
    struct {
        const char *current;
        float base;
        const char *total;
    } cases[] = {
        {"33554433", 0, "33554432"},    // 2^25 + 1 is read as 2^25
        {"33554439", 5, "33554436"},    // 2^25 + 8 less 5 rounds to 2^25 + 4
        {"100", 250, "-150"},           // below the baseline: negative, no wrap
        {"4294967295", 0, "4294967296"},
        {"16777217", 0, "16777216"},
        {"16777216", 1, "16777215"},
        {"500", 500, "0"},
        {"340282346638528859811704183484516925440", 0,
         "340282346638528859811704183484516925440"},
    };
    for (const auto &c : cases) {
        FixtureWrite(Paths.ProcNetDev, std::string("eth0: ") + c.current + " 1 0 0 0 0 0 0 2 3\n");
        SetBase(0, c.base, 0, 0);
        EXPECT_EQ(Fragment(COUNTER_BYTES_RECEIVED),
                  std::string("<NewTotalBytesReceived>") + c.total + "</NewTotalBytesReceived>")
            << c.current << " - " << c.base;
    }
}

TEST_F(CountersTest, LinkGate)
{
    // Only the exact words "Down" and "Disconnected" close the gate, and either one is enough.
    // Another case, a trailing blank, a shortened word or an empty value leaves it open.
    struct {
        const char *link;
        const char *connection;
        bool available;
    } cases[] = {
        {"Up", "Connected", true},
        {"Down", "Connected", false},
        {"Up", "Disconnected", false},
        {"Down", "Disconnected", false},
        {"down", "Connected", true},
        {"DOWN", "Connected", true},
        {"Down ", "Connected", true},
        {"Dow", "Connected", true},
        {"Up", "disconnected", true},
        {"Up", "Disconnecte", true},
        {"", "", true},
    };
    FixtureWrite(Paths.ProcNetDev, RealLooking);
    for (const auto &c : cases) {
        SetGate(c.link, c.connection);
        // The gate must treat all kinds alike.
        for (int kind = 0; kind < COUNTER_KINDS; kind++)
            EXPECT_EQ(Fragment(kind) != "(none)", c.available)
                << c.link << "/" << c.connection << " kind " << kind;
    }
}

TEST_F(CountersTest, NotAvailable)
{
    StderrCaptureBegin();
    // 4 and -1 lie just outside the valid kinds 0 to 3. The file is readable here, so the refusal
    // can only come from the kind.
    for (int kind : {4, -1, 100, INT_MIN, INT_MAX}) {
        FixtureWrite(Paths.ProcNetDev, RealLooking);
        EXPECT_EQ(Fragment(kind), "(none)") << kind;
    }
    remove(Paths.ProcNetDev);
    for (int kind = 0; kind < COUNTER_KINDS; kind++)
        EXPECT_EQ(Fragment(kind), "(none)") << "missing file, kind " << kind;
    FixtureWrite(Paths.ProcNetDev, DevHeader + Loopback + Lookalikes);
    EXPECT_EQ(Fragment(0), "(none)") << "no eth0 line";
    // None of these refusals may print to stderr.
    EXPECT_EQ(StderrCaptureEnd(), "");
}

TEST_F(CountersTest, EveryCallReturnsAFreshCopy)
{
    FixtureWrite(Paths.ProcNetDev, RealLooking);
    char *first = TarvelGetInterfaceCounter(0);
    char *second = TarvelGetInterfaceCounter(0);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // Both results are alive at once, so equal pointers would mean a shared buffer. Changing the
    // first must not show in the second, and each is freed on its own.
    EXPECT_NE(first, second);
    first[1] = '!';
    EXPECT_STREQ(second, "<NewTotalBytesSent>900</NewTotalBytesSent>");
    free(first);
    free(second);
}

// A FIFO at /proc/net/dev shows whether the kernel file was read: the reader drains the eth0
// line that was put into it (and stops there, so it never waits for more).
class CountersFifoTest : public CountersTest {
  protected:
    void SetUp() override
    {
        CountersTest::SetUp();
        ASSERT_EQ(mkfifo(Paths.ProcNetDev, 0600), 0);
        // Opening for reading and writing does not wait for a partner, and it keeps a writer
        // present, so the code under test can open the FIFO without blocking. O_NONBLOCK serves
        // the test's own read in LineStillThere.
        fifo = open(Paths.ProcNetDev, O_RDWR | O_NONBLOCK);
        ASSERT_GE(fifo, 0);
        const char line[] = "  eth0: 500 20 0 0 0 0 0 0 900 40\n";
        ASSERT_EQ(write(fifo, line, sizeof line - 1), static_cast<ssize_t>(sizeof line - 1));
        alarm(20);  // a reader that waits for more ends the test instead of hanging it
    }
    void TearDown() override
    {
        // A pending alarm would otherwise kill a later test.
        alarm(0);
        if (fifo >= 0)
            close(fifo);
        CountersTest::TearDown();
    }
    // With the FIFO drained, the non-blocking read fails at once instead of waiting. A successful
    // check consumes a byte, so it is meant to be asked once per test.
    bool LineStillThere()
    {
        char byte;
        return read(fifo, &byte, 1) == 1;
    }

    // Stays -1 when SetUp stops before the open, and TearDown then has nothing to close.
    int fifo = -1;
};

TEST_F(CountersFifoTest, ClosedGateReadsNothing)
{
    // The link state is checked before the file is touched, so the line must still be in the FIFO.
    SetGate("Down", "Connected");
    EXPECT_EQ(Fragment(0), "(none)");
    EXPECT_TRUE(LineStillThere());
}

TEST_F(CountersFifoTest, UnknownKindIsRefusedAfterTheRead)
{
    // The kind is checked only after the file has been read: the answer is the same as for a
    // closed gate, but the line is gone.
    EXPECT_EQ(Fragment(4), "(none)");
    EXPECT_FALSE(LineStillThere());
}

}  // namespace
