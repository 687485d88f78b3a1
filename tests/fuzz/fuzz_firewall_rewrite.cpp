// fuzz_firewall_rewrite.cpp: any bytes as the router configuration, rewritten for a small
// table: the configuration belongs to the router, so every line that is not a FIREWALL_FORWARD
// line must come back byte for byte, and every one that is must become the new line.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "quillan.h"

static char LanBuffer[16] = "192.168.1.1";

// The router example, a lower-case protocol, a client that is the LAN prefix alone and one
// off the LAN.
static const PortMapEntry Table[] = {
    {1, 0, 880, 80, "TCP", "192.168.1.100", "web"},
    {0, 0, 21, 21, "TCP", "192.168.1.102", "ftp"},
    {1, 0, 5000, 5000, "UDP", "192.168.1.101", "voice"},
    {1, 0, 8080, 8080, "tcp", "192.168.1.", "prefix"},
    {1, 0, 53, 53, "UDP", "10.0.0.5", "elsewhere"},
};
static const char NewLine[] = "FIREWALL_FORWARD='T880,100,80:U5000,101,5000:t8080,,8080'\n";
static const char Key[] = "FIREWALL_FORWARD=";

static bool IsSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The line [begin, end) (its newline included, if any) is a FIREWALL_FORWARD line when its
// white-space-free form begins with the key.
static bool IsForwardLine(const uint8_t *begin, const uint8_t *end)
{
    size_t matched = 0;
    for (const uint8_t *p = begin; p < end && matched < sizeof Key - 1; p++) {
        if (IsSpace(*p))
            continue;
        if (*p != static_cast<uint8_t>(Key[matched]))
            return false;
        matched++;
    }
    return matched == sizeof Key - 1;
}

static std::string ExpectedConfig(const uint8_t *data, size_t size)
{
    std::string out;
    const uint8_t *end = data + size;
    for (const uint8_t *line = data; line < end;) {
        const uint8_t *next = static_cast<const uint8_t *>(memchr(line, '\n', end - line));
        next = next != nullptr ? next + 1 : end;
        if (IsForwardLine(line, next))
            out += NewLine;
        else
            out.append(reinterpret_cast<const char *>(line), next - line);
        line = next;
    }
    return out;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *configPath = FuzzScratchPath("var_config");
    Paths.VarConfig = configPath;
    LanIpAddress = LanBuffer;
    PortMapCount = static_cast<int>(sizeof Table / sizeof Table[0]);
    memcpy(PortMapTable, Table, sizeof Table);

    FuzzWriteFile(configPath, data, size);
    char *text = nullptr;
    size_t length = 0;
    FUZZ_CHECK(TarvelFormatFirewallForward(&text, &length) == 0);
    FUZZ_CHECK(std::string(text, length) == ExpectedConfig(data, size));
    free(text);

    LanIpAddress = nullptr;
    PortMapCount = 0;
    return 0;
}
