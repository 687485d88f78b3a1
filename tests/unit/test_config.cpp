// The configuration line reader, the LAN address of /etc/config and the write-action switch
// of /var/conf/config.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Lines = std::vector<std::string>;

std::string Repeat(const std::string &piece, size_t times)
{
    std::string text;
    text.reserve(piece.size() * times);
    for (size_t i = 0; i < times; i++)
        text += piece;
    return text;
}

// An overrun of up to 64 bytes lands in this area, which still belongs to the vector, so it can be
// detected without touching foreign memory.
const size_t Guard = 64;
// Unsigned because 0xA5 is above 127: where plain char is signed, the stored byte reads back as
// -91 and would not equal 165. GuardIntact casts each byte for the same reason.
const unsigned char GuardByte = 0xA5;

// The caller's buffer of CONFIG_LINE_MAX + 1 bytes with guard bytes behind it, checked after
// every call, so that an overrun shows in the plain build as well as under ASan.
class LineBuffer {
  public:
    LineBuffer() : bytes(CONFIG_LINE_MAX + 1 + Guard, 0) { Arm(); }
    char *Data() { return bytes.data(); }
    // The guard starts right after the CONFIG_LINE_MAX characters and the terminating NUL that the
    // reader may write, so even one byte too many changes it.
    void Arm() { memset(bytes.data() + CONFIG_LINE_MAX + 1, GuardByte, Guard); }
    bool GuardIntact() const
    {
        for (size_t i = CONFIG_LINE_MAX + 1; i < bytes.size(); i++)
            if (static_cast<unsigned char>(bytes[i]) != GuardByte)
                return false;
        return true;
    }

  private:
    // Sized once in the constructor and not resized afterwards, so the pointer from Data() stays
    // valid as long as the object lives.
    std::vector<char> bytes;
};

// Tests here share the global LanIpAddress, which the address reader sets. The fixture sets the
// pointer it finds aside, gives each test a NULL one and puts the old one back at the end.
class ConfigTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        savedLan = LanIpAddress;
        // Without this reset, the free calls in AddressFor and TearDown would release the string
        // that savedLan still points to.
        LanIpAddress = NULL;
    }
    void TearDown() override
    {
        // Whatever a test leaves in LanIpAddress must come from malloc or be NULL, for which free
        // does nothing. It has to go before the saved pointer overwrites it.
        free(LanIpAddress);
        LanIpAddress = savedLan;
        FixtureTest::TearDown();
    }

    // Every line the reader delivers for text, as C strings.
    Lines ReadAll(const std::string &text)
    {
        std::string path = Path("lines");
        FixtureWrite(path, text);
        FILE *file = fopen(path.c_str(), "r");
        // ReadAll returns a value, so the fatal ASSERT macros, which need a void function, can't
        // be used. The failure is recorded here and the null check below leaves the function.
        EXPECT_NE(file, nullptr);
        Lines lines;
        if (file == nullptr)
            return lines;
        LineBuffer buffer;
        while (TarvelReadConfigLine(file, buffer.Data())) {
            EXPECT_TRUE(buffer.GuardIntact());
            // The conversion stops at the first NUL, so a line with an embedded NUL would look
            // shortened here. The NUL test therefore inspects the buffer itself.
            lines.push_back(buffer.Data());
            // A delivered line uses up at least one character and a newline, so a correct reader
            // can't deliver more lines than the text has bytes.
            if (lines.size() > text.size())
                break;  // a reader that never ends
        }
        // The last call, the one that returned false, may also have written to the buffer, for
        // instance part of an unfinished line, and the loop body did not check it.
        EXPECT_TRUE(buffer.GuardIntact());
        fclose(file);
        return lines;
    }

    // The address read from an /etc/config holding text; "(absent)" for none.
    std::string AddressFor(const std::string &text, int *result = nullptr)
    {
        // Dropping the previous result makes each case start without an address, so "(absent)"
        // can't be hidden by a value left from the case before.
        free(LanIpAddress);
        LanIpAddress = NULL;
        FixtureWrite(Paths.EtcConfig, text);
        int r = TarvelGetLanAddress();
        if (result != nullptr)
            *result = r;
        // NULL and an empty string are different results: IP= leaves the pointer NULL, while IP=''
        // stores "". The returned copy stays usable after the next call frees the original.
        return LanIpAddress == NULL ? "(absent)" : std::string(LanIpAddress);
    }

    int UpdateEnableFor(const std::string &text)
    {
        FixtureWrite(Paths.VarConfig, text);
        return TarvelGetUpdateEnable();
    }

    char *savedLan = NULL;
};

/* ---- the line reader ---- */

struct ReaderCase {
    std::string name;
    std::string text;
    Lines lines;
};

TEST_F(ConfigTest, ReaderDeliversCompactedLines)
{
    // Both 0xFF cases matter because that byte, held in a signed char, equals EOF. The literal is
    // split after \xff since a hex escape would otherwise swallow the following b as another
    // digit.
    const std::vector<ReaderCase> cases = {
        {"last line without newline is dropped", "IP='192.168.1.1'", {}},
        {"newline ends the line", "IP='192.168.1.1'\n", {"IP='192.168.1.1'"}},
        {"white space anywhere is removed", " I P\t= ' 192 . 168.1.1\v'\f \r\n",
         {"IP='192.168.1.1'"}},
        {"blank and white-space-only lines are never delivered", "\n\n \t \r\n\v\f\n", {}},
        {"carriage return alone does not end a line", "a\rb\rc\n", {"abc"}},
        {"CR LF line ends read like LF", "a=1\r\nb=2\r\n", {"a=1", "b=2"}},
        {"lines in file order, the unfinished last one dropped", "one\ntwo\nthree",
         {"one", "two"}},
        {"empty lines between lines", "x\n\n\ny\n", {"x", "y"}},
        {"bytes above 127 are not white space", "\xa0x\x85\n\xc2\xa0=\xe9\n",
         {"\xa0x\x85", "\xc2\xa0=\xe9"}},
        {"byte 255 does not end the file", "a\xff" "b\nc\n", {"a\xff" "b", "c"}},
        {"other control bytes are kept", "\x01\x1b\x7f\n", {"\x01\x1b\x7f"}},
        {"line of '=' is delivered as it stands", "===\n", {"==="}},
    };
    for (const ReaderCase &c : cases)
        EXPECT_EQ(ReadAll(c.text), c.lines) << c.name;
}

TEST_F(ConfigTest, ReaderCutsAfterTheLimitAndStartsTheNextLineAfresh)
{
    // The limit counts characters kept after compaction. With one b too many, the b is discarded
    // up to the newline and the next call delivers "next". "a \t" repeated CONFIG_LINE_MAX times
    // is three times the limit in raw bytes, yet fits exactly.
    const std::string full(CONFIG_LINE_MAX, 'a');
    struct {
        std::string name;
        std::string text;
        Lines lines;
    } cases[] = {
        {"exactly the limit", full + "\nnext\n", {full, "next"}},
        {"one over the limit", full + "b\nnext\n", {full, "next"}},
        {"far over the limit", full + std::string(200000, 'b') + "\nnext\n", {full, "next"}},
        {"white space does not count", Repeat("a \t", CONFIG_LINE_MAX) + "\nnext\n",
         {full, "next"}},
        {"one under the limit", full.substr(1) + "\n", {full.substr(1)}},
        {"long last line without newline", full + std::string(100000, 'c'), {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ReadAll(c.text), c.lines) << c.name;
}

TEST_F(ConfigTest, ReaderStoresNulBytesLikeAnyOther)
{
    std::string path = Path("nul");
    // The explicit length of 4 is needed because building the string from the bare literal would
    // stop at the NUL after a.
    FixtureWrite(path, std::string("a\0b\n", 4));
    FILE *file = fopen(path.c_str(), "r");
    ASSERT_NE(file, nullptr);
    LineBuffer buffer;
    // LineBuffer starts zeroed, so a missing terminator would go unnoticed. With z in place, the
    // NUL expected in the fourth byte must have been written by the reader.
    memset(buffer.Data(), 'z', 8);
    ASSERT_TRUE(TarvelReadConfigLine(file, buffer.Data()));
    EXPECT_EQ(std::string(buffer.Data(), 4), std::string("a\0b\0", 4));
    EXPECT_FALSE(TarvelReadConfigLine(file, buffer.Data()));
    fclose(file);
}

// Reads from two files are interleaved, so a position or partial line kept in a static variable
// would mix them up or end one file with the other.
TEST_F(ConfigTest, ReaderKeepsNoStateOfItsOwn)
{
    FixtureWrite(Path("first"), "a1\na2\na3");
    FixtureWrite(Path("second"), "b1\nb2");
    FILE *first = fopen(Path("first").c_str(), "r");
    FILE *second = fopen(Path("second").c_str(), "r");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    LineBuffer a, b;
    ASSERT_TRUE(TarvelReadConfigLine(first, a.Data()));
    ASSERT_TRUE(TarvelReadConfigLine(second, b.Data()));
    EXPECT_STREQ(a.Data(), "a1");
    EXPECT_STREQ(b.Data(), "b1");
    // The unfinished "b2" is dropped and ends the second file, which must not stop the first from
    // delivering "a2".
    EXPECT_FALSE(TarvelReadConfigLine(second, b.Data()));
    ASSERT_TRUE(TarvelReadConfigLine(first, a.Data()));
    EXPECT_STREQ(a.Data(), "a2");
    EXPECT_FALSE(TarvelReadConfigLine(first, a.Data()));
    fclose(first);
    fclose(second);
}

/* ---- the LAN address ---- */

struct AddressCase {
    std::string name;
    std::string text;
    // Expected LanIpAddress after the read, with "(absent)" standing for NULL.
    std::string address;
};

TEST_F(ConfigTest, LanAddressFromIpLines)
{
    const std::string longLine(CONFIG_LINE_MAX + 5, 'x');
    const std::vector<AddressCase> cases = {
        {"no newline after the only line", "IP='192.168.1.1'", "(absent)"},
        {"quoted address", "IP='192.168.1.1'\n", "192.168.1.1"},
        {"white space around and inside", " IP \t=\t' 192.168. 1.1 ' \r\n", "192.168.1.1"},
        {"CR LF", "IP='192.168.1.1'\r\n", "192.168.1.1"},
        {"later IP line wins", "IP='10.0.0.1'\nIP='10.0.0.2'\n", "10.0.0.2"},
        {"unusable later value keeps the earlier", "IP='10.0.0.1'\nIP=x\n", "10.0.0.1"},
        {"too long later value keeps the earlier", "IP='10.0.0.1'\nIP='1234567890123456'\n",
         "10.0.0.1"},
        {"unfinished later line keeps the earlier", "IP='10.0.0.1'\nIP='10.0.0.2'",
         "10.0.0.1"},
        {"first and last dropped whatever they are", "IP=192.168.1.1\n", "92.168.1."},
        {"empty quotes give an empty address", "IP=''\n", ""},
        {"two characters give an empty address", "IP=xy\n", ""},
        {"15 characters between the quotes", "IP='192.168.100.100'\n", "192.168.100.100"},
        {"16 characters between the quotes", "IP='192.168.100.1001'\n", "(absent)"},
        {"no value", "IP=\n", "(absent)"},
        {"no '='", "IP\n", "(absent)"},
        {"one-character value", "IP=x\n", "(absent)"},
        {"lower-case key", "ip='10.0.0.1'\n", "(absent)"},
        {"mixed-case key", "Ip='10.0.0.1'\n", "(absent)"},
        {"longer key", "IP2='10.0.0.1'\n", "(absent)"},
        {"other key ending in IP", "LAN_IP='10.0.0.1'\n", "(absent)"},
        {"comment", "#IP='10.0.0.1'\n", "(absent)"},
        {"leading '=' skipped", "=IP='10.0.0.1'\n", "10.0.0.1"},
        {"rest of line keeps further '='", "==IP=='10.0.0.1'\n", "'10.0.0.1"},
        {"'=' inside the value", "IP='a=b'\n", "a=b"},
        {"lines without key, blank lines", "===\n\n  \t \nIP='10.0.0.1'\n", "10.0.0.1"},
        {"among other keys", "A=b\nIP='1.2.3.4'\nB='5.6.7.8'\n", "1.2.3.4"},
        {"bytes above 127 kept", "IP='\xc3\xa9\xff'\n", "\xc3\xa9\xff"},
        {"after a cut long line", longLine + "\nIP='10.0.0.9'\n", "10.0.0.9"},
        {"tail of a cut line is not a line", "IP='10.0.0.1'\n" + std::string(CONFIG_LINE_MAX, 'a') +
                                                 "IP='10.0.0.2'\n",
         "10.0.0.1"},
        // The key and value rules see the compacted line as a C string: a NUL ends it.
        {"NUL cuts the value", std::string("IP='10.0.0.1'\0x'\n", 17), "10.0.0.1"},
        {"NUL before the key hides the line", std::string("\0IP='10.0.0.1'\n", 15),
         "(absent)"},
    };
    for (const AddressCase &c : cases) {
        // Starts at a value the call is not expected to return. The 0 expected below holds for
        // "(absent)" cases too: it tells that the file could be read, not that an address was
        // found.
        int result = 7;
        EXPECT_EQ(AddressFor(c.text, &result), c.address) << c.name;
        EXPECT_EQ(result, 0) << c.name;
    }
}

TEST_F(ConfigTest, MissingEtcConfigLeavesTheAddressAlone)
{
    // Allocated with strdup because TearDown passes the pointer to free.
    LanIpAddress = strdup("kept");
    EXPECT_EQ(TarvelGetLanAddress(), -1);
    ASSERT_NE(LanIpAddress, nullptr);
    EXPECT_STREQ(LanIpAddress, "kept");
}

TEST_F(ConfigTest, DirectoryAsEtcConfigYieldsNoLine)
{
    // Unlike a missing file, which gives -1, a directory counts as a file without lines and gives
    // 0.
    ASSERT_EQ(mkdir(Paths.EtcConfig, 0755), 0);
    EXPECT_EQ(TarvelGetLanAddress(), 0);
    EXPECT_EQ(LanIpAddress, nullptr);
}

TEST_F(ConfigTest, ReadingPrintsNothing)
{
    StderrCaptureBegin();
    // The lines cover a comment, a line without a key, an empty value and one too long to be an
    // address, each of which is skipped silently.
    AddressFor("#x\n===\nIP=\nIP='" + std::string(100, '9') + "'\n");
    UpdateEnableFor("===\n#UPNP_UPDATE_ENABLE=1\nUPNP_UPDATE_ENABLE=\n");
    EXPECT_EQ(StderrCaptureEnd(), "");
}

/* ---- the write-action switch ---- */

struct EnableCase {
    std::string text;
    int enable;
};

TEST_F(ConfigTest, UpdateEnableFromTheFirstKeyLine)
{
    // The first line with the exact key decides, even without a value, whereas for the address the
    // last usable line wins. The value runs from the '=' signs after the key to the next '=', and
    // a 1 anywhere in it enables: "x1y" gives 1, "2=1" is cut to "2" and gives 0. The NUL literal
    // is split because \01 would be read as one octal escape.
    const std::vector<EnableCase> cases = {
        {"UPNP_UPDATE_ENABLE=1\n", 1},
        {"UPNP_UPDATE_ENABLE='1'\n", 1},
        {"UPNP_UPDATE_ENABLE=10\n", 1},
        {"UPNP_UPDATE_ENABLE=01\n", 1},
        {"UPNP_UPDATE_ENABLE==1\n", 1},
        {"UPNP_UPDATE_ENABLE=x1y\n", 1},
        {" UPNP_UPDATE_ENABLE = 1 \r\n", 1},
        {"UPNP_UPDATE_ENABLE=0\n", 0},
        {"UPNP_UPDATE_ENABLE=yes\n", 0},
        {"UPNP_UPDATE_ENABLE=\n", 0},
        {"UPNP_UPDATE_ENABLE\n", 0},
        {"UPNP_UPDATE_ENABLE=2=1\n", 0},
        {"UPNP_UPDATE_ENABLE=0\nUPNP_UPDATE_ENABLE=1\n", 0},
        {"UPNP_UPDATE_ENABLE\nUPNP_UPDATE_ENABLE=1\n", 0},
        {"UPNP_UPDATE_ENABLE=\nUPNP_UPDATE_ENABLE=1\n", 0},
        {"UPNP_UPDATE_ENABLE=1\nUPNP_UPDATE_ENABLE=0\n", 1},
        {"#UPNP_UPDATE_ENABLE=1\n", 0},
        {"#UPNP_UPDATE_ENABLE=1\nUPNP_UPDATE_ENABLE=1\n", 1},
        {"UPNP_UPDATE_ENABLE=1", 0},
        {"A=0\nUPNP_UPDATE_ENABLE=1", 0},
        {"upnp_update_enable=1\n", 0},
        {"UPNP_UPDATE_ENABLE2=1\n", 0},
        {"X_UPNP_UPDATE_ENABLE=1\n", 0},
        {"===\n\nFIREWALL_FORWARD=':T80,5,80'\nUPNP_UPDATE_ENABLE=1\n", 1},
        {"=UPNP_UPDATE_ENABLE=1\n", 1},
        {"", 0},
        {std::string(CONFIG_LINE_MAX + 3, 'q') + "\nUPNP_UPDATE_ENABLE=1\n", 1},
        // A NUL ends the compacted line for the key and value rules.
        {std::string("UPNP_UPDATE_ENABLE=0\0" "1\n", 23), 0},
    };
    // The label is cut to 80 characters so that the case with the overlong line doesn't flood the
    // failure message.
    for (const EnableCase &c : cases)
        EXPECT_EQ(UpdateEnableFor(c.text), c.enable) << c.text.substr(0, 80);
}

TEST_F(ConfigTest, UnreadableVarConfigForbidsWrites)
{
    // Runs before anything is created at the path, so this covers the missing file; the directory
    // made next covers one that exists but can't be read as text.
    EXPECT_EQ(TarvelGetUpdateEnable(), 0);
    ASSERT_EQ(mkdir(Paths.VarConfig, 0755), 0);
    EXPECT_EQ(TarvelGetUpdateEnable(), 0);
}

// /var/conf/config is read on every SIGHUP with DeviceMutex held: a FIFO at either path reads
// as a file without lines instead of holding the reader in open until a writer comes.
TEST_F(ConfigTest, FifoInPlaceOfAConfigurationFileYieldsNoLine)
{
    ASSERT_EQ(mkfifo(Paths.VarConfig, 0600), 0);
    ASSERT_EQ(mkfifo(Paths.EtcConfig, 0600), 0);
    // The calls run in a child process. If one blocks in open, the alarm kills the child after ten
    // seconds, which is not an exit with code 0, so the test fails instead of hanging the whole
    // run.
    EXPECT_EXIT(
        {
            alarm(10);
            int enable = TarvelGetUpdateEnable();
            int address = TarvelGetLanAddress();
            exit(enable == 0 && address == 0 && LanIpAddress == NULL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
