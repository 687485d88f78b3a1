// fuzz_record_line.cpp: any bytes as the port-mapping record file, which the router's other
// program writes too: the load, the single-line parser on the same bytes, and a save and load
// again. Run under three LAN addresses: the router's usual one, the longest one (the longest
// LAN prefix, the least room for a host text) and none at all.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuzz_support.h"
#include "quillan.h"

static char LanBuffers[2][16] = {"192.168.1.1", "192.168.100.100"};
static char *const LanAddresses[] = {LanBuffers[0], LanBuffers[1], nullptr};

static const PortMapEntry Sentinel = {1, 77, 4242, 4343, "UDP", "10.9.8.7", "kept"};

static bool SameEntry(const PortMapEntry &a, const PortMapEntry &b)
{
    return a.Enabled == b.Enabled && a.LeaseDuration == b.LeaseDuration &&
           a.ExternalPort == b.ExternalPort && a.InternalPort == b.InternalPort &&
           strcmp(a.Protocol, b.Protocol) == 0 && strcmp(a.InternalClient, b.InternalClient) == 0 &&
           strcmp(a.Description, b.Description) == 0;
}

static bool LanPrefixOf(const char *client, size_t *length)
{
    *length = 0;
    if (LanIpAddress == nullptr)
        return true;
    const char *dot = strrchr(LanIpAddress, '.');
    *length = dot != nullptr ? static_cast<size_t>(dot - LanIpAddress) + 1 : 0;
    return strncmp(client, LanIpAddress, *length) == 0;
}

// What every entry that the parser takes must be, whatever the line held. The loader cuts
// the file at CR, LF and TAB before the parser sees a line, so with fromFile these cannot be
// in the texts either.
static void CheckLoadedEntry(const PortMapEntry &e, bool fromFile)
{
    FUZZ_CHECK(FuzzTerminated(e.Protocol, sizeof e.Protocol));
    FUZZ_CHECK(FuzzTerminated(e.InternalClient, sizeof e.InternalClient));
    FUZZ_CHECK(FuzzTerminated(e.Description, sizeof e.Description));
    FUZZ_CHECK(strcmp(e.Protocol, "TCP") == 0 || strcmp(e.Protocol, "UDP") == 0);
    FUZZ_CHECK(e.ExternalPort >= 1 && e.ExternalPort <= 65535);
    FUZZ_CHECK(e.InternalPort >= 1 && e.InternalPort <= 65535);
    FUZZ_CHECK(e.Enabled == 0 || e.Enabled == 1);
    FUZZ_CHECK(e.LeaseDuration == 0);
    size_t prefixLength;
    FUZZ_CHECK(LanPrefixOf(e.InternalClient, &prefixLength));
    // The description is the text after the line's last ':', the host text a field.
    const char *forbidden = fromFile ? ":\r\n\t" : ":";
    FUZZ_CHECK(strpbrk(e.Description, forbidden) == nullptr);
    FUZZ_CHECK(strpbrk(e.InternalClient + prefixLength, forbidden) == nullptr);
}

static void CheckTable(void)
{
    FUZZ_CHECK(PortMapCount >= 0 && PortMapCount <= PORTMAP_MAX);
    for (int i = 0; i < PortMapCount; i++)
        CheckLoadedEntry(PortMapTable[i], true);
    char count[16];
    snprintf(count, sizeof count, "%d", PortMapCount);
    FUZZ_CHECK(strcmp(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], count) == 0);
}

static std::vector<PortMapEntry> TableCopy(void)
{
    return std::vector<PortMapEntry>(PortMapTable, PortMapTable + PortMapCount);
}

static void LoadFile(const char *path, size_t size)
{
    PortMapTable[0] = Sentinel;
    PortMapCount = 1;
    TarvelSetValue(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], "1");
    Paths.PortMapFile = path;
    int result = TarvelLoadPortMappings();
    if (size == 0) {
        // Unusable: the table before the load stays.
        FUZZ_CHECK(result == -117);
        FUZZ_CHECK(PortMapCount == 1 && SameEntry(PortMapTable[0], Sentinel));
        return;
    }
    FUZZ_CHECK(result == 0);
    CheckTable();
}

// The input up to its first NUL, in a buffer of exactly that size, as one record line.
static void ParseOneLine(const uint8_t *data, size_t size)
{
    size_t length = strnlen(reinterpret_cast<const char *>(data), size);
    char *line = static_cast<char *>(malloc(length + 1));
    FUZZ_CHECK(line != nullptr);
    memcpy(line, data, length);
    line[length] = '\0';

    int count = 0;
    int result = TarvelParsePortMappingLine(line, &count);
    FUZZ_CHECK(result == 0 || result == 1);
    FUZZ_CHECK(count == (result == 0 ? 1 : 0));
    if (result == 0)
        CheckLoadedEntry(PortMapTable[0], false);
    PortMapEntry parsed = PortMapTable[0];

    // A line that the loader hands to the parser as it stands gives the same entry there.
    if (strpbrk(line, "\r\n\t") == nullptr && length > 10 && line[0] != '#') {
        static const char *onePath = FuzzScratchPath("one-line");
        FuzzWriteFile(onePath, line, length);
        LoadFile(onePath, length);
        FUZZ_CHECK(PortMapCount == (result == 0 ? 1 : 0));
        if (result == 0)
            FUZZ_CHECK(SameEntry(PortMapTable[0], parsed));
    }

    // The last free slot, then a full table: the parser never writes past the table.
    count = PORTMAP_MAX - 1;
    result = TarvelParsePortMappingLine(line, &count);
    FUZZ_CHECK(count == (result == 0 ? PORTMAP_MAX : PORTMAP_MAX - 1));
    int full = PORTMAP_MAX;
    FUZZ_CHECK(TarvelParsePortMappingLine(line, &full) == 1 && full == PORTMAP_MAX);
    free(line);
}

// Each entry of after is an entry of before, in the same order.
static bool InOrderSubset(const std::vector<PortMapEntry> &after,
                          const std::vector<PortMapEntry> &before)
{
    size_t j = 0;
    for (const PortMapEntry &a : after) {
        while (j < before.size() &&
               !(a.ExternalPort == before[j].ExternalPort &&
                 a.InternalPort == before[j].InternalPort && a.Enabled == before[j].Enabled &&
                 strcmp(a.Protocol, before[j].Protocol) == 0 &&
                 strcmp(a.Description, before[j].Description) == 0))
            j++;
        if (j == before.size())
            return false;
        j++;
    }
    return true;
}

// Saved and loaded, the table loses at most the entries whose host text the format cannot
// carry; saved and loaded once more, it stays as it is.
static void RoundTrip(void)
{
    static const char *savedPath = FuzzScratchPath("saved.conf");
    std::vector<PortMapEntry> loaded = TableCopy();
    Paths.PortMapFile = savedPath;
    FUZZ_CHECK(TarvelSavePortMappings(false) == 0);
    FUZZ_CHECK(TarvelLoadPortMappings() == 0);
    CheckTable();
    std::vector<PortMapEntry> once = TableCopy();
    FUZZ_CHECK(InOrderSubset(once, loaded));
    FUZZ_CHECK(TarvelSavePortMappings(false) == 0);
    FUZZ_CHECK(TarvelLoadPortMappings() == 0);
    std::vector<PortMapEntry> twice = TableCopy();
    FUZZ_CHECK(twice.size() == once.size());
    for (size_t i = 0; i < once.size(); i++)
        FUZZ_CHECK(SameEntry(twice[i], once[i]));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *recordPath = FuzzScratchPath("portmapping.conf");
    // No router configuration: the load's UpdateEnable refresh reads nothing.
    static const char *noConfig = FuzzScratchPath("no-config");
    Paths.VarConfig = noConfig;
    FuzzWriteFile(recordPath, data, size);

    for (char *lan : LanAddresses) {
        LanIpAddress = lan;
        LoadFile(recordPath, size);
        if (size > 0)
            RoundTrip();
        ParseOneLine(data, size);
    }
    LanIpAddress = nullptr;
    PortMapCount = 0;
    return 0;
}
