// callback.cpp: the device callback, the dispatch of actions to their handlers, state-variable
// queries and subscriptions, and the answer and event that the action handlers share.
//
// Every field of a request record comes from the LAN: it is only compared, never trusted.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

// Handles the events libupnp delivers to the device: action calls, state-variable queries and new
// subscriptions. An action is looked up in constant tables and passed to its handler, which builds
// the answer through TarvelActionResponse; refusals go through Fail, and the outcome travels back
// inside the request object. Queries and subscriptions instead search ServiceTable directly,
// holding the device lock for as long as they use its strings. Action dispatch takes no lock
// itself, so handlers that touch shared state, such as TarvelForceTermination, lock for
// themselves.
enum { ERROR_INVALID_ACTION = 401, ERROR_INVALID_VARIABLE = 404 };

// A result above zero keeps the answer the handler stored in the request; zero or less makes the
// dispatcher discard that answer and report an error instead.
typedef int (*ActionHandler)(UpnpActionRequest *request);

struct ActionEntry {
    const char *Name;
    ActionHandler Handler;
    bool Write;  // offered only while UpdateEnable is 1
};

// This and the three functions below bind a counter kind to the shared reader, because a table
// entry can hold only a function that takes the request alone.
static int GetTotalBytesSent(UpnpActionRequest *request)
{
    return TarvelGetTotalCounter(COUNTER_BYTES_SENT, request);
}

static int GetTotalBytesReceived(UpnpActionRequest *request)
{
    return TarvelGetTotalCounter(COUNTER_BYTES_RECEIVED, request);
}

static int GetTotalPacketsSent(UpnpActionRequest *request)
{
    return TarvelGetTotalCounter(COUNTER_PACKETS_SENT, request);
}

static int GetTotalPacketsReceived(UpnpActionRequest *request)
{
    return TarvelGetTotalCounter(COUNTER_PACKETS_RECEIVED, request);
}

// Names are compared exactly, including case. The last column must be true for an action that
// changes the connection or the mappings, since nothing else in the dispatch consults
// UpdateEnable.
static const ActionEntry IpConnActions[] = {
    {"GetConnectionTypeInfo", TarvelGetConnectionTypeInfo, false},
    {"GetNATRSIPStatus", TarvelGetNATRSIPStatus, false},
    {"GetStatusInfo", TarvelGetStatusInfo, false},
    {"GetExternalIPAddress", TarvelGetExternalIPAddress, false},
    {"GetGenericPortMappingEntry", TarvelGetGenericPortMappingEntry, false},
    {"GetSpecificPortMappingEntry", TarvelGetSpecificPortMappingEntry, false},
    {"ForceTermination", TarvelForceTermination, true},
    {"RequestConnection", TarvelRequestConnection, true},
    {"DeletePortMapping", TarvelDeletePortMapping, true},
    {"AddPortMapping", TarvelAddPortMapping, true},
};

static const ActionEntry CommonIfActions[] = {
    {"GetTotalBytesSent", GetTotalBytesSent, false},
    {"GetTotalBytesReceived", GetTotalBytesReceived, false},
    {"GetTotalPacketsSent", GetTotalPacketsSent, false},
    {"GetTotalPacketsReceived", GetTotalPacketsReceived, false},
    {"GetCommonLinkProperties", TarvelGetCommonLinkProperties, false},
};

// Adding or removing a table row stops the build until the count here is changed too.
static_assert(sizeof IpConnActions / sizeof IpConnActions[0] == 10, "ten WANIPConnection actions");
static_assert(sizeof CommonIfActions / sizeof CommonIfActions[0] == 5,
              "five WANCommonInterfaceConfig actions");

// Actions are looked up by the fixed identities, never by the ids read from the description.
struct ServiceActions {
    // One index selects from both DeviceUDNs and ServiceIds, so those two arrays must keep the
    // same order.
    int Service;
    const ActionEntry *Entries;
    size_t Count;
};

static const ServiceActions ActionTables[] = {
    {SERVICE_IP_CONN, IpConnActions, sizeof IpConnActions / sizeof IpConnActions[0]},
    {SERVICE_COMMON_IF, CommonIfActions, sizeof CommonIfActions / sizeof CommonIfActions[0]},
};

static const char *Text(const char *text)
{
    return text != nullptr ? text : "";
}

// Hostile input: udn, serviceId and name are the request's.
static const ActionEntry *FindAction(const char *udn, const char *serviceId, const char *name)
{
    for (const ServiceActions &table : ActionTables) {
        if (strcmp(udn, DeviceUDNs[table.Service]) != 0 ||
            strcmp(serviceId, ServiceIds[table.Service]) != 0)
            continue;
        for (size_t i = 0; i < table.Count; i++) {
            const ActionEntry &entry = table.Entries[i];
            if (strcmp(name, entry.Name) != 0)
                continue;
            if (entry.Write && UpdateEnable.load() != 1)
                return nullptr;
            return &entry;
        }
        return nullptr;
    }
    return nullptr;
}

static void Fail(UpnpActionRequest *request, int errorCode, const char *errorText)
{
    IXML_Document *result = UpnpActionRequest_get_ActionResult(request);
    if (result != nullptr) {
        ixmlDocument_free(result);
        UpnpActionRequest_set_ActionResult(request, nullptr);
    }
    UpnpActionRequest_set_ErrCode(request, errorCode);
    UpnpActionRequest_strcpy_ErrStr(request, errorText);
}

int TarvelDeviceHandleActionRequest(UpnpActionRequest *request)
{
    UpnpActionRequest_set_ErrCode(request, 0);
    UpnpActionRequest_set_ActionResult(request, nullptr);
    const ActionEntry *entry = FindAction(Text(UpnpActionRequest_get_DevUDN_cstr(request)),
                                          Text(UpnpActionRequest_get_ServiceID_cstr(request)),
                                          Text(UpnpActionRequest_get_ActionName_cstr(request)));
    // A handler that finds the daemon stopping does nothing: that is no handler at all.
    if (entry == nullptr || DeviceStopping.load()) {
        Fail(request, ERROR_INVALID_ACTION, ErrInvalidAction);
    } else {
        int result = entry->Handler(request);
        if (result == UPNP_SOAP_E_ACTION_FAILED)
            Fail(request, UPNP_SOAP_E_ACTION_FAILED, ErrActionFailed);
        else if (result <= 0 && DeviceStopping.load())
            Fail(request, ERROR_INVALID_ACTION, ErrInvalidAction);
        else if (result <= 0)
            Fail(request, result, ErrInvalidArgs);
    }
    return UpnpActionRequest_get_ErrCode(request);
}

// Hostile input: udn, serviceId and name are the request's. The caller holds DeviceMutex.
static const char *FindVariable(const char *udn, const char *serviceId, const char *name)
{
    for (const TarvelService &record : ServiceTable) {
        if (strcmp(record.UDN, udn) != 0 || strcmp(record.ServiceId, serviceId) != 0)
            continue;
        for (int j = 0; j < record.VariableCount && j < SERVICE_MAX_VARS; j++) {
            if (record.VariableName[j] != nullptr && record.VariableStrVal[j] != nullptr &&
                strcmp(record.VariableName[j], name) == 0)
                return record.VariableStrVal[j];
        }
    }
    return nullptr;
}

int TarvelDeviceHandleGetVarRequest(UpnpStateVarRequest *request)
{
    if (!TarvelDeviceLock()) {
        TarvelUpnpRefuseStateVar(request, ERROR_INVALID_VARIABLE, ErrInvalidVariable);
        return 0;
    }
    const char *value = FindVariable(Text(UpnpStateVarRequest_get_DevUDN_cstr(request)),
                                     Text(UpnpStateVarRequest_get_ServiceID_cstr(request)),
                                     Text(UpnpStateVarRequest_get_StateVarName_cstr(request)));
    // libupnp keeps a copy of its own of the value and frees it after sending.
    bool found = value != nullptr && UpnpStateVarRequest_set_CurrentVal(request, value);
    if (found)
        UpnpStateVarRequest_set_ErrCode(request, 0);
    else
        TarvelUpnpRefuseStateVar(request, ERROR_INVALID_VARIABLE, ErrInvalidVariable);
    TarvelDeviceUnlock();
    return found ? 1 : 0;
}

// libupnp hands over copies of the UDN and service id, so a request that waited here while
// the device was withdrawn reads no freed memory; its acceptance then simply fails.
int TarvelDeviceHandleSubscriptionRequest(const UpnpSubscriptionRequest *request)
{
    if (!TarvelDeviceLock())
        return 1;
    const char *udn = Text(UpnpSubscriptionRequest_get_UDN_cstr(request));
    const char *serviceId = Text(UpnpSubscriptionRequest_get_ServiceId_cstr(request));
    const char *sid = Text(UpnpSubscriptionRequest_get_SID_cstr(request));
    for (const TarvelService &record : ServiceTable) {
        if (strcmp(record.UDN, udn) != 0 || strcmp(record.ServiceId, serviceId) != 0)
            continue;
        IXML_Document *propertySet = nullptr;
        for (int j = 0; j < record.VariableCount && j < SERVICE_MAX_VARS; j++)
            UpnpAddToPropertySet(&propertySet, record.VariableName[j], record.VariableStrVal[j]);
        UpnpAcceptSubscriptionExt(DeviceHandle, udn, serviceId, propertySet, sid);
        ixmlDocument_free(propertySet);
    }
    TarvelDeviceUnlock();
    return 1;
}

int TarvelDeviceCallbackEventHandler(Upnp_EventType eventType, const void *event, void *cookie)
{
    (void)cookie;
    if (event == nullptr)
        return 0;
    switch (eventType) {
    case UPNP_CONTROL_ACTION_REQUEST:
        TarvelDeviceHandleActionRequest(
            static_cast<UpnpActionRequest *>(const_cast<void *>(event)));
        break;
    case UPNP_CONTROL_GET_VAR_REQUEST:
        TarvelDeviceHandleGetVarRequest(
            static_cast<UpnpStateVarRequest *>(const_cast<void *>(event)));
        break;
    case UPNP_EVENT_SUBSCRIPTION_REQUEST:
        TarvelDeviceHandleSubscriptionRequest(static_cast<const UpnpSubscriptionRequest *>(event));
        break;
    default:
        break;
    }
    return 0;
}

// The body goes in as the handler built it: the handlers escape the values they put into it.
void TarvelActionResponse(UpnpActionRequest *request, const char *serviceType, const char *body)
{
    UpnpActionRequest_set_ErrCode(request, 0);
    const char *name = Text(UpnpActionRequest_get_ActionName_cstr(request));
    const char *type = Text(serviceType);
    const char *content = Text(body);
    int length = snprintf(nullptr, 0, ActionResponseFormat, name, type, content, name);
    IXML_Document *document = nullptr;
    char *text = length >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(length) + 1))
                             : nullptr;
    if (text != nullptr) {
        int written = snprintf(text, static_cast<size_t>(length) + 1, ActionResponseFormat, name,
                               type, content, name);
        if (written == length)
            document = ixmlParseBuffer(text);
        free(text);
    }
    IXML_Document *previous = UpnpActionRequest_get_ActionResult(request);
    if (previous != nullptr)
        ixmlDocument_free(previous);
    UpnpActionRequest_set_ActionResult(request, document);
}

void TarvelNotifyIpConnection(void)
{
    // No lock is taken here: the caller must already hold it, as TarvelForceTermination does.
    const TarvelService &record = ServiceTable[SERVICE_IP_CONN];
    const char *names[IP_CONN_VAR_COUNT];
    const char *values[IP_CONN_VAR_COUNT];
    // Only pointers are gathered, name and value at the same index, so the table must stay
    // unchanged until UpnpNotify returns.
    for (int j = 0; j < IP_CONN_VAR_COUNT; j++) {
        names[j] = record.VariableName[j];
        values[j] = record.VariableStrVal[j];
    }
    UpnpNotify(DeviceHandle, record.UDN, record.ServiceId, names, values, IP_CONN_VAR_COUNT);
}
