// fuzz_proc_net_dev.cpp: any bytes as /proc/net/dev: the snapshot, and the counter fragment of
// every kind, in range and out of it, with the link up and with it marked down.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "quillan.h"

static const char *const FragmentTags[COUNTER_KINDS] = {
    "NewTotalBytesSent", "NewTotalBytesReceived", "NewTotalPacketsSent",
    "NewTotalPacketsReceived"};

// "<tag>number</tag>", the number as %.0f prints a float: digits with an optional minus sign,
// or inf or nan.
static void CheckFragment(const char *fragment, int kind)
{
    size_t length = strlen(fragment);
    FUZZ_CHECK(length <= 91);
    const char *tag = FragmentTags[kind];
    size_t tagLength = strlen(tag);
    FUZZ_CHECK(length > 2 * tagLength + 5);
    FUZZ_CHECK(fragment[0] == '<' && strncmp(fragment + 1, tag, tagLength) == 0 &&
               fragment[tagLength + 1] == '>');
    const char *number = fragment + tagLength + 2;
    const char *close = fragment + length - tagLength - 3;
    FUZZ_CHECK(strncmp(close, "</", 2) == 0 && strncmp(close + 2, tag, tagLength) == 0 &&
               close[tagLength + 2] == '>');
    const char *p = number;
    if (*p == '-')
        p++;
    size_t rest = static_cast<size_t>(close - p);
    if ((rest == 3 && strncmp(p, "inf", 3) == 0) || (rest == 3 && strncmp(p, "nan", 3) == 0))
        return;
    FUZZ_CHECK(rest >= 1 && rest <= 39);
    for (; p < close; p++)
        FUZZ_CHECK(*p >= '0' && *p <= '9');
}

static void CheckKinds(bool available)
{
    for (int kind = -1; kind <= COUNTER_KINDS; kind++) {
        char *fragment = TarvelGetInterfaceCounter(kind);
        bool inRange = kind >= 0 && kind < COUNTER_KINDS;
        FUZZ_CHECK((fragment != nullptr) == (available && inRange));
        if (fragment != nullptr)
            CheckFragment(fragment, kind);
        free(fragment);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *devPath = FuzzScratchPath("dev");
    FuzzWriteFile(devPath, data, size);
    Paths.ProcNetDev = devPath;

    static const float untouched[COUNTER_KINDS] = {-1.5f, -2.5f, -3.5f, -4.5f};
    float snapshot[COUNTER_KINDS];
    memcpy(snapshot, untouched, sizeof snapshot);
    int found = TarvelReadInterfaceCounters(snapshot);
    FUZZ_CHECK(found == 0 || found == 1);
    if (found == 0)
        FUZZ_CHECK(memcmp(snapshot, untouched, sizeof snapshot) == 0);

    // A baseline as start-up takes it, and a baseline of zero.
    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Up");
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Connected");
    memset(CounterBase, 0, sizeof CounterBase);
    CheckKinds(found == 1);
    if (found == 1)
        memcpy(CounterBase, snapshot, sizeof CounterBase);
    CheckKinds(found == 1);

    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Down");
    CheckKinds(false);
    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], "Up");
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Disconnected");
    CheckKinds(false);
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], "Connected");
    memset(CounterBase, 0, sizeof CounterBase);
    return 0;
}
