// counters.cpp: the traffic totals of eth0, from the kernel's counters in /proc/net/dev less
// the baseline taken at start-up.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

float CounterBase[COUNTER_KINDS];

enum {
    DEV_LINE_MAX = 303,   // characters kept of one line; the kernel's are far shorter
    DEV_NUMBERS = 10,     // receive counters (8), then transmit bytes and packets
    FRAGMENT_SIZE = 128,  // longest fragment: 51 characters of tags, a sign, 39 digits
};

// Position among the numbers behind "eth0:" of each kind, which is also the order of
// CounterBase.
static const int CounterPositions[COUNTER_KINDS] = {8, 0, 9, 1};

static bool IsDevSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Examines one complete line of the kernel file (length bytes, any content); true with the
// text behind the colon in numbers (DEV_LINE_MAX + 1 bytes) for the "eth0:" line.
static bool MatchInterfaceLine(const char *line, size_t length, char *numbers)
{
    size_t start = 0;
    while (start < length && IsDevSpace(static_cast<unsigned char>(line[start])))
        start++;
    size_t prefixLength = strlen(CounterInterfacePrefix);
    if (length - start < prefixLength || memcmp(line + start, CounterInterfacePrefix,
                                                prefixLength) != 0)
        return false;
    size_t rest = length - start - prefixLength;
    memcpy(numbers, line + start + prefixLength, rest);
    numbers[rest] = '\0';
    return true;
}

// Reads /proc/net/dev (untrusted in form: any line length, any byte) for the first "eth0:"
// line, with its numbers behind the colon in numbers (DEV_LINE_MAX + 1 bytes).
static bool FindInterfaceLine(char *numbers)
{
    FILE *file = fopen(Paths.ProcNetDev, "r");
    if (file == nullptr)
        return false;
    char line[DEV_LINE_MAX];
    size_t length = 0;
    bool found = false;
    while (!found && !feof(file)) {
        int c = getc(file);
        if (c == EOF)
            break;
        // A newline that begins a line is kept and skipped later as leading white space.
        if (length == 0 || c != '\n') {
            if (length < DEV_LINE_MAX)
                line[length++] = static_cast<char>(c);
            continue;
        }
        found = MatchInterfaceLine(line, length, numbers);
        length = 0;
    }
    fclose(file);
    return found;
}

int TarvelReadInterfaceCounters(float destination[COUNTER_KINDS])
{
    char numbers[DEV_LINE_MAX + 1];
    if (!FindInterfaceLine(numbers))
        return 0;
    // Numbers, baseline and difference are single precision, as these totals have always
    // been reported: above 2^24 bytes they move in steps of 2, 4, 8... A line with fewer
    // numbers leaves the missing ones at zero.
    float value[DEV_NUMBERS] = {0.0f};
    sscanf(numbers, CounterScanFormat, &value[0], &value[1], &value[2], &value[3], &value[4],
           &value[5], &value[6], &value[7], &value[8], &value[9]);
    for (int kind = 0; kind < COUNTER_KINDS; kind++)
        destination[kind] = value[CounterPositions[kind]];
    return 1;
}

static bool ValueIs(const char *value, const char *text)
{
    return strncmp(value, text, SERVICE_VALUE_SIZE) == 0;
}

// The formats stay literal at the call so that their arguments are checked.
static int FormatFragment(char *fragment, size_t size, int kind, float difference)
{
    double value = static_cast<double>(difference);
    switch (kind) {
    case COUNTER_BYTES_SENT:
        return snprintf(fragment, size, CounterBytesSentFormat, value);
    case COUNTER_BYTES_RECEIVED:
        return snprintf(fragment, size, CounterBytesReceivedFormat, value);
    case COUNTER_PACKETS_SENT:
        return snprintf(fragment, size, CounterPacketsSentFormat, value);
    case COUNTER_PACKETS_RECEIVED:
        return snprintf(fragment, size, CounterPacketsReceivedFormat, value);
    default:
        return -1;
    }
}

char *TarvelGetInterfaceCounter(int kind)
{
    if (ValueIs(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], ValueLinkDown) ||
        ValueIs(IpConnValues[IP_CONN_CONNECTION_STATUS], ValueDisconnected))
        return nullptr;
    float current[COUNTER_KINDS];
    if (TarvelReadInterfaceCounters(current) == 0)
        return nullptr;
    if (kind < 0 || kind >= COUNTER_KINDS)
        return nullptr;
    float difference = current[kind] - CounterBase[kind];
    char fragment[FRAGMENT_SIZE];
    int length = FormatFragment(fragment, sizeof fragment, kind, difference);
    if (length < 0 || static_cast<size_t>(length) >= sizeof fragment)
        return nullptr;
    char *copy = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, fragment, static_cast<size_t>(length) + 1);
    return copy;
}
