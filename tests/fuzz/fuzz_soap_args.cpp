// fuzz_soap_args.cpp: any bytes as the action element of a SOAP request, parsed as libupnp
// parses it, handed to every handler that reads arguments: the two port-mapping queries,
// AddPortMapping and DeletePortMapping, on a table with awkward entries and on a full table.
// The router's files are scratch files and the firewall script is /bin/true.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "action_request.h"
#include "fuzz_support.h"
#include "quillan.h"

static char LanBuffer[16] = "192.168.1.1";

// A duplicate key, markup and UTF-8 in descriptions, a lower-case protocol, a client that is
// the prefix alone, leases that single precision rounds, and a disabled entry.
static const PortMapEntry Preset[] = {
    {1, 3600, 880, 80, "TCP", "192.168.1.100", "web"},
    {1, 0, 5000, 5000, "UDP", "192.168.1.101", "voice & <chat>"},
    {0, 16777217, 21, 21, "TCP", "192.168.1.102", "ftp"},
    {1, 0, 880, 8080, "TCP", "192.168.1.103", "\"later\" 'key'"},
    {1, -1, 443, 443, "tcp", "192.168.1.", "\xc3\xa9t\xc3\xa9"},
    {1, 2147483647, 65535, 1, "UDP", "10.0.0.5", "off the LAN"},
};
enum { PRESET_COUNT = sizeof Preset / sizeof Preset[0] };

struct Handler {
    const char *Action;
    int (*Call)(UpnpActionRequest *request);
};

static const Handler Handlers[] = {
    {"GetGenericPortMappingEntry", TarvelGetGenericPortMappingEntry},
    {"GetSpecificPortMappingEntry", TarvelGetSpecificPortMappingEntry},
    {"AddPortMapping", TarvelAddPortMapping},
    {"DeletePortMapping", TarvelDeletePortMapping},
};

static const char RouterConfig[] = "UPNP_UPDATE_ENABLE=1\nFIREWALL_FORWARD=''\nWAN_PROTO=dhcp\n";

static void CheckTable(void)
{
    FUZZ_CHECK(PortMapCount >= 0 && PortMapCount <= PORTMAP_MAX);
    for (int i = 0; i < PortMapCount; i++) {
        const PortMapEntry &e = PortMapTable[i];
        FUZZ_CHECK(FuzzTerminated(e.Protocol, sizeof e.Protocol));
        FUZZ_CHECK(FuzzTerminated(e.InternalClient, sizeof e.InternalClient));
        FUZZ_CHECK(FuzzTerminated(e.Description, sizeof e.Description));
    }
    char count[16];
    snprintf(count, sizeof count, "%d", PortMapCount);
    FUZZ_CHECK(strcmp(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], count) == 0);
}

static void SetTable(bool full)
{
    int count = full ? static_cast<int>(PORTMAP_MAX) : static_cast<int>(PRESET_COUNT);
    for (int i = 0; i < count; i++) {
        PortMapTable[i] = Preset[i % PRESET_COUNT];
        if (i >= PRESET_COUNT)
            PortMapTable[i].ExternalPort = 10000 + i;
    }
    PortMapCount = count;
    char text[16];
    snprintf(text, sizeof text, "%d", count);
    TarvelSetValue(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], text);
}

// The daemon as start-up leaves it, built once: libupnp is never started, so DeviceHandle
// stays -1 and every notification fails at once without touching the network.
static void Start(void)
{
    Paths.EtcConfig = FuzzScratchPath("etc_config");
    Paths.VarConfig = FuzzScratchPath("var_config");
    Paths.PortMapFile = FuzzScratchPath("portmapping.conf");
    Paths.ProcNetDev = FuzzScratchPath("dev");
    Paths.FirewallScript = "/bin/true";
    Paths.NetworkScript = "/bin/true";
    Paths.Shell = "/bin/sh";
    LanIpAddress = LanBuffer;
    FuzzWriteFile(Paths.VarConfig, RouterConfig);
    IXML_Document *description = ixmlParseBuffer(TestDescription);
    FUZZ_CHECK(description != nullptr);
    FUZZ_CHECK(TarvelDeviceStateTableBuild(description, "http://192.168.1.1:8091/descrip.xml") ==
               0);
    FUZZ_CHECK(DeviceHandle == -1);
}

static void Call(UpnpActionRequest *request, const Handler &handler)
{
    IXML_Document *previous = UpnpActionRequest_get_ActionResult(request);
    UpnpActionRequest_set_ActionResult(request, nullptr);
    if (previous != nullptr)
        ixmlDocument_free(previous);
    UpnpActionRequest_set_ErrCode(request, 0);
    FUZZ_CHECK(UpnpActionRequest_strcpy_ActionName(request, handler.Action) != 0);
    int result = handler.Call(request);
    FUZZ_CHECK(result == 1 || result == UPNP_E_INVALID_ARGUMENT);
    // A success always carries an answer that parsed, whatever the table held; a refusal none.
    FUZZ_CHECK((UpnpActionRequest_get_ActionResult(request) != nullptr) == (result == 1));
    FUZZ_CHECK(UpnpActionRequest_get_ErrCode(request) == 0);
    CheckTable();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool started = false;
    if (!started) {
        Start();
        started = true;
    }
    // libupnp hands the handlers a parsed document; the text ends at a NUL as any C string.
    char *text = static_cast<char *>(malloc(size + 1));
    FUZZ_CHECK(text != nullptr);
    memcpy(text, data, size);
    text[size] = '\0';
    IXML_Document *document = ixmlParseBuffer(text);
    free(text);
    if (document == nullptr)
        return 0;

    FuzzWriteFile(Paths.VarConfig, RouterConfig);
    DeviceStopping = 0;
    UpnpActionRequest *request = UpnpActionRequest_new();
    FUZZ_CHECK(request != nullptr);
    UpnpActionRequest_set_ActionRequest(request, document);

    SetTable(false);
    for (const Handler &handler : Handlers)
        Call(request, handler);
    // A full table: an AddPortMapping of a new key is refused, one of a known key updates.
    SetTable(true);
    Call(request, Handlers[2]);

    ActionRequestFree(request);
    PortMapCount = 0;
    return 0;
}
