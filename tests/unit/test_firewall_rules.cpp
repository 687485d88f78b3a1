// FIREWALL_FORWARD rewrite of the router configuration.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixture.h"

namespace {

// Fills PortMapTable, runs TarvelWriteFirewallForward on a configuration file and compares the
// file byte for byte. The function builds one value from the active mappings on the LAN, writes
// the changed text to a scratch file and then puts it into the configuration. The later tests make
// one of these steps fail and check that the configuration stays whole and that no descriptor is
// left open. The table, its count and the LAN address are globals, which the fixture resets around
// each test.
char LanBuffer[32] = "192.168.1.1";

// The count includes "." and "..", and the descriptor of the listing itself, so only the
// difference between two calls means anything.
int OpenDescriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == NULL)
        return -1;
    while (readdir(d) != NULL)
        count++;
    closedir(d);
    return count;
}

class FirewallRulesTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        savedLan = LanIpAddress;
        LanIpAddress = LanBuffer;
        memset(PortMapTable, 0, sizeof PortMapTable);
        PortMapCount = 0;
    }
    void TearDown() override
    {
        LanIpAddress = savedLan;
        PortMapCount = 0;
        FixtureTest::TearDown();
    }
    static void Add(const char *protocol, int external, int enabled, const char *client,
                    int internal)
    {
        PortMapEntry *e = &PortMapTable[PortMapCount++];
        memset(e, 0, sizeof *e);
        snprintf(e->Protocol, sizeof e->Protocol, "%s", protocol);
        snprintf(e->InternalClient, sizeof e->InternalClient, "%s", client);
        e->ExternalPort = external;
        e->Enabled = enabled;
        e->InternalPort = internal;
    }
    void ExampleTable()
    {
        Add("TCP", 880, 1, "192.168.1.100", 80);
        Add("TCP", 21, 0, "192.168.1.102", 21);
        Add("UDP", 5000, 1, "192.168.1.101", 5000);
    }
    // The new content of a configuration of the given bytes, or "<failed>". Building it
    // leaves the configuration itself as it was.
    std::string Rewrite(const std::string &config)
    {
        FixtureWrite(Paths.VarConfig, config);
        char *text = NULL;
        size_t size = 0;
        int result = TarvelFormatFirewallForward(&text, &size);
        EXPECT_EQ(FixtureRead(Paths.VarConfig), config);
        if (result != 0) {
            EXPECT_EQ(text, nullptr);
            return "<failed>";
        }
        std::string out(text, size);
        free(text);
        return out;
    }
    static int Format()
    {
        char *text = NULL;
        size_t size = 0;
        int result = TarvelFormatFirewallForward(&text, &size);
        free(text);
        return result;
    }
    std::string ValueLine(const std::string &value) { return "FIREWALL_FORWARD='" + value + "'\n"; }

    char *savedLan = NULL;
};

TEST_F(FirewallRulesTest, ActiveMappingsOnTheLanFormTheValueInTableOrder)
{
    ExampleTable();
    EXPECT_EQ(Rewrite("A=1\nFIREWALL_FORWARD='old'\nB=2\n"),
              "A=1\n" + ValueLine("T880,100,80:U5000,101,5000") + "B=2\n");
}

TEST_F(FirewallRulesTest, ValueFollowsTheTableAsStored)
{
    struct Case {
        const char *what;
        void (*fill)();
        const char *value;
    };
    const Case cases[] = {
        {"empty table", [] {}, ""},
        {"none active on the LAN",
         [] {
             Add("TCP", 80, 0, "192.168.1.5", 80);
             Add("TCP", 81, 1, "192.168.10.5", 81);
             Add("TCP", 82, 1, "10.0.0.5", 82);
         },
         ""},
        {"lower-case protocol", [] { Add("tcp", 80, 1, "192.168.1.5", 8080); }, "t80,5,8080"},
        {"prefix alone", [] { Add("TCP", 80, 1, "192.168.1.", 80); }, "T80,,80"},
        {"same key twice",
         [] {
             Add("UDP", 53, 1, "192.168.1.5", 53);
             Add("UDP", 53, 2, "192.168.1.6", 5353);
         },
         "U53,5,53:U53,6,5353"},
        {"numbers as stored", [] { Add("XY", -1, -7, "192.168.1.abc", 70000); }, "X-1,abc,70000"},
        {"quote or control character in a rule",
         [] {
             Add("TCP", 80, 1, "192.168.1.5'x", 80);
             Add("'CP", 81, 1, "192.168.1.5", 81);
             Add("TCP", 82, 1, "192.168.1.5\n", 82);
             Add("", 83, 1, "192.168.1.5", 83);
             Add("UDP", 84, 1, "192.168.1.9", 84);
         },
         "U84,9,84"},
        {"separator in a host part from the record file",
         [] {
             Add("TCP", 80, 1, "192.168.1.5,53", 80);
             Add("TCP", 81, 1, "192.168.1.5:U53", 81);
             Add(":CP", 82, 1, "192.168.1.5", 82);
             Add("UDP", 84, 1, "192.168.1.9", 84);
         },
         "U84,9,84"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Resetting the count is enough, as Add clears each entry before it fills it.
        PortMapCount = 0;
        c.fill();
        EXPECT_EQ(Rewrite("FIREWALL_FORWARD='x'\n"), ValueLine(c.value));
    }
}

TEST_F(FirewallRulesTest, FullTableOfLongestRulesFits)
{
    // Prefix and digits make 31 characters. With two ports of 11 characters each, a rule takes 46,
    // or 47 with its colon.
    std::string client = "192.168.1." + std::string(21, '9');
    std::string value;
    for (int i = 0; i < PORTMAP_MAX; i++) {
        // The smallest int has the longest decimal form. It is written as a difference because
        // 2147483648 does not fit an int.
        Add("UDP", -2147483647 - 1, 1, client.c_str(), -2147483647 - 1);
        value += (i ? ":" : "") + ("U-2147483648," + std::string(21, '9') + ",-2147483648");
    }
    EXPECT_EQ(Rewrite("FIREWALL_FORWARD=''\n"), ValueLine(value));
}

// Which lines are the FIREWALL_FORWARD line: their white-space-free form begins with the key.
TEST_F(FirewallRulesTest, LinesMatchOnTheirWhiteSpaceFreeForm)
{
    ExampleTable();
    const std::string line = ValueLine("T880,100,80:U5000,101,5000");
    struct Case {
        std::string in;
        std::string out;
    };
    // White space is ignored even inside the key, but letter case is not, and a leading "#" or any
    // other character before the key prevents a match. Each matching line is replaced, so two of
    // them give two new lines. A replaced last line gains a newline, while an untouched one stays
    // without.
    const Case cases[] = {
        {"FIREWALL_FORWARD=''\n", line},
        {"FIREWALL_FORWARD=\n", line},
        {"  FIREWALL _FORWARD = 'a b'  \n", line},
        {"\tFIREWALL_FORWARD\v=\f'x'\r\n", line},
        {"FIREWALL_FORWARD='x'", line},  // last line without a newline
        {"FIREWALL_FORWARD=x\nFIREWALL_FORWARD=y\n", line + line},
        {"A=1\r\nFIREWALL_FORWARD='x'\r\nB=2\r\n", "A=1\r\n" + line + "B=2\r\n"},
        {"firewall_forward='x'\n", "firewall_forward='x'\n"},
        {"Firewall_Forward='x'\n", "Firewall_Forward='x'\n"},
        {"#FIREWALL_FORWARD='x'\n", "#FIREWALL_FORWARD='x'\n"},
        {"# FIREWALL_FORWARD='x'\n", "# FIREWALL_FORWARD='x'\n"},
        {"FIREWALL_FORWARD2='x'\n", "FIREWALL_FORWARD2='x'\n"},
        {"FIREWALL_FORWARD\n", "FIREWALL_FORWARD\n"},
        {"FIREWALL_FORWARD\n='x'\n", "FIREWALL_FORWARD\n='x'\n"},
        {"FIREWALL_FORWAR=x\n", "FIREWALL_FORWAR=x\n"},
        {"XFIREWALL_FORWARD=x\n", "XFIREWALL_FORWARD=x\n"},
        {"A=1\nB=2", "A=1\nB=2"},
        {"", ""},
        {"\n\n", "\n\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Rewrite(c.in), c.out);
    }
}

TEST_F(FirewallRulesTest, EveryOtherLineComesBackByteForByte)
{
    std::string other = "# comment line\n\nNAME='a  b\tc'\n   \t\n";
    other += "UTF8='\xc3\xa9\xe2\x82\xac' HIGH=\x80\xfe\xff\n";
    // The explicit length keeps the bytes behind the first NUL.
    other += std::string("NUL=a\0b\0\n", 9);
    other += "LONG=" + std::string(100 * 1024, 'x') + "\n";
    other += std::string(100 * 1024, ' ') + "X=1\n";       // long white space before a key
    other += std::string(100 * 1024, ' ') + "FIREWALL\n";  // long, and only 8 of 17 characters
    other += "CR=1\rLF=2\n";                                // a lone CR does not end a line
    other += std::string(3, '\r') + "\n";
    ExampleTable();
    const std::string line = ValueLine("T880,100,80:U5000,101,5000");
    std::string longKeyLine = std::string(100 * 1024, ' ') + "FIREWALL_FORWARD='old'\n";
    // The block stands before and after a replaced line, so anything carried over from one line to
    // the next would show in the second copy.
    EXPECT_EQ(Rewrite(other + "FIREWALL_FORWARD='old'\n" + other + longKeyLine + "TAIL=\xff"),
              other + line + other + line + "TAIL=\xff");
}

TEST_F(FirewallRulesTest, ConfigurationThatIsMissingOrNotAFileFails)
{
    ExampleTable();
    int descriptors = OpenDescriptors();
    EXPECT_EQ(Format(), -1);
    EXPECT_FALSE(FixtureExists(Paths.VarConfig));
    ASSERT_EQ(mkdir(Paths.VarConfig, 0700), 0);
    EXPECT_EQ(Format(), -1);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(FirewallRulesTest, SameValueIsWrittenAgain)
{
    ExampleTable();
    std::string config = "A=1\n" + ValueLine("T880,100,80:U5000,101,5000");
    // Feeding the function its own output must change nothing: quotes and newlines do not pile up
    // from one rewrite to the next.
    EXPECT_EQ(Rewrite(config), config);
    EXPECT_EQ(Rewrite(config), config);
}

}  // namespace
