// state_tables.cpp: the three services' state records, their fixed tables and the build.
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

// Builds the state records of the three services, which the other modules reach through
// ServiceTable. TarvelDeviceStateTableInit downloads the description and hands it to
// TarvelDeviceStateTableBuild, which finds each service in it, fills the records from the fixed
// tables and then loads the port mappings. A record holds pointers into the value arrays, so a
// text written to a value buffer is at once the record's value. Nothing here takes DeviceMutex:
// TarvelMain runs the build after libupnp is serving the web root but before it registers the
// device callback.
TarvelService ServiceTable[SERVICE_COUNT];
char L3FwdValue[1][SERVICE_VALUE_SIZE];
char CommonIfValues[COMMON_IF_VAR_COUNT][SERVICE_VALUE_SIZE];
char IpConnValues[IP_CONN_VAR_COUNT][SERVICE_VALUE_SIZE];
time_t DeviceStartTime;

// Indexed by SERVICE_L3FWD, SERVICE_COMMON_IF and SERVICE_IP_CONN, like the next two tables and
// ServiceSources, so all four must keep the same order. A record's UDN comes from here, not from
// the downloaded description.
const char *const DeviceUDNs[SERVICE_COUNT] = {
    "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0",
    "uuid:upnp-WANDevice-1_0-0093817264r0",
    "uuid:upnp-WANConnectionDevice-1_0-0093817264r0",
};

const char *const ServiceTypes[SERVICE_COUNT] = {
    "urn:schemas-upnp-org:service:Layer3Forwarding:1",
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
};

// FillRecord does not read these: a record's ServiceId is the text found in the description.
const char *const ServiceIds[SERVICE_COUNT] = {
    "urn:upnp-org:serviceId:L3Forwarding1",
    "urn:upnp-org:serviceId:WANCommonInterfaceConfig",
    "urn:upnp-org:serviceId:WANIPConnection",
};

static const char *const L3FwdVarName[1] = {"DefaultConnectionService"};
static const char *const L3FwdVarDefault[1] = {"WANIPConnection"};

// Order must follow the COMMON_IF_ indexes, and the defaults must line up with the names: entry 5
// is TotalBytesSent with "0".
static const char *const CommonIfVarNames[] = {
    "WANAccessType", "Layer1UpstreamMaxBitRate", "Layer1DownstreamMaxBitRate",
    "PhysicalLinkStatus", "MaximumActiveConnections", "TotalBytesSent", "TotalBytesReceived",
    "TotalPacketsSent", "TotalPacketsReceived", "PersonalFirewallEnabled", "X_Uptime",
};
static const char *const CommonIfVarDefaults[] = {
    "Ethernet", "10000000", "10000000", "Up", "254", "0", "0", "0", "0", "0", "0",
};

static const char *const IpConnVarNames[] = {
    "ConnectionType", "PossibleConnectionTypes", "ConnectionStatus", "Uptime",
    "LastConnectionError", "RSIPAvailable", "NATEnabled", "ExternalIPAddress",
    "PortMappingNumberOfEntries", "X_Name",
};
// The address at index 7 stays only when LanIpAddress is NULL; otherwise the build overwrites it.
static const char *const IpConnVarDefaults[] = {
    "IP_Routed", "IP_Routed", "Connected", "0", "ERROR_NONE", "1", "1", "192.168.1.1", "0",
    "Local Area Connection",
};

// These catch a missing or extra entry at compile time, but not two entries in the wrong order.
static_assert(sizeof CommonIfVarNames / sizeof CommonIfVarNames[0] == COMMON_IF_VAR_COUNT, "");
static_assert(sizeof CommonIfVarDefaults / sizeof CommonIfVarDefaults[0] == COMMON_IF_VAR_COUNT,
              "");
static_assert(sizeof IpConnVarNames / sizeof IpConnVarNames[0] == IP_CONN_VAR_COUNT, "");
static_assert(sizeof IpConnVarDefaults / sizeof IpConnVarDefaults[0] == IP_CONN_VAR_COUNT, "");
// FillRecord does not check its index against the record's arrays, so this is what keeps it in
// bounds; COMMON_IF_VAR_COUNT fills all 11 slots.
static_assert(static_cast<int>(COMMON_IF_VAR_COUNT) <= static_cast<int>(SERVICE_MAX_VARS) &&
                  static_cast<int>(IP_CONN_VAR_COUNT) <= static_cast<int>(SERVICE_MAX_VARS),
              "");

// What each record is filled from, in ServiceTable order; level is the device level at which
// the description holds the service.
struct ServiceSource {
    int Level;
    int VariableCount;
    const char *const *Names;
    const char *const *Defaults;
    // Points at the first row of a value array, so Values[j] is the whole buffer of variable j.
    char (*Values)[SERVICE_VALUE_SIZE];
};

static const ServiceSource ServiceSources[SERVICE_COUNT] = {
    {1, 1, L3FwdVarName, L3FwdVarDefault, L3FwdValue},
    {2, COMMON_IF_VAR_COUNT, CommonIfVarNames, CommonIfVarDefaults, CommonIfValues},
    {3, IP_CONN_VAR_COUNT, IpConnVarNames, IpConnVarDefaults, IpConnValues},
};

void TarvelSetValue(char *valueBuffer, const char *text)
{
    TarvelBoundedCopy(valueBuffer, SERVICE_VALUE_SIZE, text);
}

// The three texts one service lookup hands back.
struct FoundService {
    char *ServiceId;
    char *EventUrl;
    char *ControlUrl;
};

static void FreeFound(FoundService found[SERVICE_COUNT])
{
    // Also runs after a failed lookup: entries not yet reached are still NULL, which free ignores.
    for (int i = 0; i < SERVICE_COUNT; i++) {
        free(found[i].ServiceId);
        free(found[i].EventUrl);
        free(found[i].ControlUrl);
    }
}

// A service without a serviceId, or with one that does not fit the record, cannot be matched
// by queries, subscriptions or events: the build treats it as not found, so start-up stops
// with the description named instead of running with a broken id.
static bool FindService(IXML_Document *description, const char *descriptionUrl, int index,
                        FoundService *found)
{
    if (!TarvelUtilFindAndParseService(description, descriptionUrl, ServiceTypes[index],
                                       &found->ServiceId, &found->EventUrl, &found->ControlUrl,
                                       ServiceSources[index].Level))
        return false;
    return found->ServiceId != nullptr && strlen(found->ServiceId) < SERVICE_NAME_SIZE;
}

static void FillRecord(int index, const char *serviceId)
{
    const ServiceSource &source = ServiceSources[index];
    TarvelService &record = ServiceTable[index];
    memset(&record, 0, sizeof record);
    TarvelBoundedCopy(record.UDN, sizeof record.UDN, DeviceUDNs[index]);
    TarvelBoundedCopy(record.ServiceId, sizeof record.ServiceId, serviceId);
    TarvelBoundedCopy(record.ServiceType, sizeof record.ServiceType, ServiceTypes[index]);
    record.VariableCount = source.VariableCount;
    for (int j = 0; j < source.VariableCount; j++) {
        record.VariableName[j] = source.Names[j];
        record.VariableStrVal[j] = source.Values[j];
        TarvelSetValue(source.Values[j], source.Defaults[j]);
    }
}

int TarvelDeviceStateTableBuild(IXML_Document *description, const char *descriptionUrl)
{
    FoundService found[SERVICE_COUNT] = {};
    for (int i = 0; i < SERVICE_COUNT; i++) {
        if (!FindService(description, descriptionUrl, i, &found[i])) {
            TarvelMessage(MsgStateTableNoService, ServiceTypes[i]);
            FreeFound(found);
            ixmlDocument_free(description);
            return UPNP_E_INVALID_DESC;
        }
    }
    ixmlDocument_free(description);

    TarvelReadInterfaceCounters(CounterBase);
    DeviceStartTime = time(nullptr);
    for (int i = 0; i < SERVICE_COUNT; i++)
        FillRecord(i, found[i].ServiceId);
    if (LanIpAddress != nullptr)
        TarvelSetValue(IpConnValues[IP_CONN_EXTERNAL_IP_ADDRESS], LanIpAddress);
    FreeFound(found);

    return TarvelLoadPortMappings();
}

int TarvelDeviceStateTableInit(const char *descriptionUrl)
{
    IXML_Document *description = nullptr;
    if (UpnpDownloadXmlDoc(descriptionUrl, &description) != UPNP_E_SUCCESS) {
        TarvelMessage(MsgStateTableParse, descriptionUrl != nullptr ? descriptionUrl : "");
        return UPNP_E_INVALID_DESC;
    }
    return TarvelDeviceStateTableBuild(description, descriptionUrl);
}
