// The device description file: the daemon's header and the filtered copy of the base file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace {

// Spelled out here, not taken from texts.h, so that a slip in the format shows.
std::string Header(const std::string &address, int port)
{
    return "<?xml version=\"1.0\"?>\n"
           "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "\t<specVersion>\n"
           "\t\t<major>1</major>\n"
           "\t\t<minor>0</minor>\n"
           "\t</specVersion>\n"
           "\t<URLBase>http://" +
           address + ":" + std::to_string(port) + "</URLBase>\n";
}

// Closes the root element that Header opens, so only the two joined form a complete document.
const std::string Body = "\t<device>\n\t\t<friendlyName>Router</friendlyName>\n\t</device>\n"
                         "</root>\n";

// Each test writes a base file, or leaves it out, calls TarvelWriteDescription with a port and
// compares the whole resulting file. The result is 0 when the description was written and 1 when
// it was not. SetLan supplies the address for the URLBase line, and SetUp gives it a usable value
// that single tests replace.
class DescriptionTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        SetLan("192.168.1.1");
    }
    void TearDown() override
    {
        FixtureTest::TearDown();
    }

};

TEST_F(DescriptionTest, HeaderThenBaseFileByteForByte)
{
    FixtureWrite(Paths.DescBase, Body);
    StderrCaptureBegin();
    EXPECT_EQ(TarvelWriteDescription(8091), 0);
    EXPECT_EQ(StderrCaptureEnd(), "");
    EXPECT_EQ(FixtureRead(Paths.DescFile), Header("192.168.1.1", 8091) + Body);
}

TEST_F(DescriptionTest, PortDecidesWhetherTheFileIsWritten)
{
    // Ports from 1025 to 65535 are accepted; 1024 and anything lower, negative numbers included,
    // are refused.
    struct {
        int port;
        int result;
    } cases[] = {
        {8091, 0}, {9000, 0}, {1025, 0}, {65535, 0}, {1024, 1}, {80, 1}, {0, 1}, {-1, 1},
        {-8091, 1},
    };
    FixtureWrite(Paths.DescBase, Body);
    for (const auto &c : cases) {
        // A file left by the previous case would hide a refused port that still writes, or an
        // accepted one that does not.
        remove(Paths.DescFile);
        EXPECT_EQ(TarvelWriteDescription(c.port), c.result) << c.port;
        if (c.result == 0)
            EXPECT_EQ(FixtureRead(Paths.DescFile), Header("192.168.1.1", c.port) + Body)
                << c.port;
        else
            EXPECT_FALSE(FixtureExists(Paths.DescFile)) << c.port;
    }
}

TEST_F(DescriptionTest, AddressAbsentWritesNothing)
{
    FixtureWrite(Paths.DescBase, Body);
    // Shows that a refused call does not even truncate the file that is already there.
    FixtureWrite(Paths.DescFile, "earlier");
    SetLan(NULL);
    StderrCaptureBegin();
    EXPECT_EQ(TarvelWriteDescription(8091), 1);
    EXPECT_EQ(StderrCaptureEnd(), "");
    EXPECT_EQ(FixtureRead(Paths.DescFile), "earlier");
}

TEST_F(DescriptionTest, EmptyAddressCountsAsPresent)
{
    FixtureWrite(Paths.DescBase, Body);
    SetLan("");
    EXPECT_EQ(TarvelWriteDescription(8091), 0);
    EXPECT_EQ(FixtureRead(Paths.DescFile), Header("", 8091) + Body);
}

TEST_F(DescriptionTest, BaseFileBytesFiltered)
{
    std::string every;
    for (int b = 0; b < 256; b++)
        every += static_cast<char>(b);
    // The bytes that survive the copy: 1 to 127. NUL and everything from 128 up are dropped.
    std::string low;
    for (int b = 1; b < 128; b++)
        low += static_cast<char>(b);
    // Bytes are dropped one by one, not as characters: the two bytes of the accented letter and
    // the three of the currency sign all vanish, and the text around them closes up. Nothing is
    // added or converted, neither line ends nor a missing final newline.
    struct {
        std::string name;
        std::string base;
        std::string copied;
    } cases[] = {
        {"every byte value", every + every, low + low},
        {"UTF-8 friendly name", "<friendlyName>R\xc3\xa9seau \xe2\x82\xac</friendlyName>",
         "<friendlyName>Rseau </friendlyName>"},
        {"NUL bytes", std::string("a\0b\0\0c", 6), "abc"},
        {"CR LF line ends kept", "<a>\r\n</a>\r\n", "<a>\r\n</a>\r\n"},
        {"lone CR and tabs kept", "\t<a>\r\t</a>", "\t<a>\r\t</a>"},
        {"empty base file", "", ""},
        {"own declaration copied all the same", "<?xml version=\"1.0\"?>\n<root>\n",
         "<?xml version=\"1.0\"?>\n<root>\n"},
        {"no final newline", "</root>", "</root>"},
        {"large base file", std::string(3 * 1024 * 1024, 'x') + "\xff</root>",
         std::string(3 * 1024 * 1024, 'x') + "</root>"},
    };
    for (const auto &c : cases) {
        FixtureWrite(Paths.DescBase, c.base);
        EXPECT_EQ(TarvelWriteDescription(8091), 0) << c.name;
        EXPECT_EQ(FixtureRead(Paths.DescFile), Header("192.168.1.1", 8091) + c.copied) << c.name;
    }
}

TEST_F(DescriptionTest, LongerEarlierFileIsTruncated)
{
    // Longer than header and body together, so without truncation a tail of "o" would remain.
    FixtureWrite(Paths.DescFile, std::string(10000, 'o'));
    FixtureWrite(Paths.DescBase, Body);
    EXPECT_EQ(TarvelWriteDescription(8091), 0);
    EXPECT_EQ(FixtureRead(Paths.DescFile), Header("192.168.1.1", 8091) + Body);
}

TEST_F(DescriptionTest, MissingBaseFileLeavesTheEarlierDescription)
{
    FixtureWrite(Paths.DescFile, "earlier");
    StderrCaptureBegin();
    // The base file must be opened before the description is truncated, or the earlier text would
    // be lost.
    EXPECT_EQ(TarvelWriteDescription(8091), 1);
    EXPECT_EQ(StderrCaptureEnd(), "");
    EXPECT_EQ(FixtureRead(Paths.DescFile), "earlier");
}

TEST_F(DescriptionTest, UncreatableDescriptionReportsTheSystemError)
{
    FixtureWrite(Paths.DescBase, Body);
    std::string missingDir = Path("no-such-dir/descrip.xml");
    // Paths.DescFile now points into missingDir, which therefore has to outlive the call.
    Paths.DescFile = missingDir.c_str();
    StderrCaptureBegin();
    EXPECT_EQ(TarvelWriteDescription(8091), 1);
    // The message carries the fixed installed path, not the one in Paths.DescFile.
    EXPECT_EQ(StderrCaptureEnd(),
              std::string("fopen /etc/xml/descrip.xml fail: ") + strerror(ENOENT) + "\n");
    EXPECT_FALSE(FixtureExists(missingDir));
    EXPECT_EQ(FixtureRead(Paths.DescBase), Body);
}

}  // namespace
