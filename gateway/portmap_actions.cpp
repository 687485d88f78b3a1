// portmap_actions.cpp: AddPortMapping and DeletePortMapping, which keep the table, the record
// file, the router's forwarding rules and the running firewall in step.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

enum { ARG_EXTERNAL_PORT, ARG_PROTOCOL, ARG_INTERNAL_PORT, ARG_INTERNAL_CLIENT, ARG_ENABLED,
       ARG_DESCRIPTION, ARG_LEASE, ADD_ARG_COUNT };
enum { DELETE_ARG_COUNT = 2 };

// In the order in which they are read; DeletePortMapping reads the first two.
static const char *const ArgumentNames[ADD_ARG_COUNT] = {
    ArgExternalPort, ArgProtocol,  ArgInternalPort,          ArgInternalClient,
    ArgEnabled,      ArgPortMappingDescription, ArgLeaseDuration};

static void FreeArguments(char **args, int count)
{
    for (int i = 0; i < count; i++) {
        free(args[i]);
        args[i] = nullptr;
    }
}

// Reads the first count arguments in order; false, with nothing left allocated, at the first
// one missing.
static bool ReadArguments(UpnpActionRequest *request, int count, char **args)
{
    IXML_Document *document = UpnpActionRequest_get_ActionRequest(request);
    for (int i = 0; i < count; i++) {
        args[i] = TarvelUtilGetFirstDocumentItem(document, ArgumentNames[i]);
        if (args[i] == nullptr) {
            FreeArguments(args, i);
            return false;
        }
    }
    return true;
}

static bool SameProtocol(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

// Position of the last entry with this key, -1 when there is none.
static int FindKey(int port, const char *protocol)
{
    int found = -1;
    for (int i = 0; i < PortMapCount; i++)
        if (PortMapTable[i].ExternalPort == port &&
            SameProtocol(PortMapTable[i].Protocol, protocol))
            found = i;
    return found;
}

// Hostile text: a control character would end a record line or a configuration line, a quote
// the quoted FIREWALL_FORWARD value; a ':' or ',' would split a record line or a forwarding
// rule into fields of a mapping that was never added.
static bool HasControlCharacter(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20)
            return true;
    return false;
}

static bool Refused(char *const *args)
{
    if (HasControlCharacter(args[ARG_PROTOCOL]) ||
        HasControlCharacter(args[ARG_INTERNAL_CLIENT]) ||
        HasControlCharacter(args[ARG_DESCRIPTION]))
        return true;
    if (strpbrk(args[ARG_PROTOCOL], "':") != nullptr ||
        strpbrk(args[ARG_INTERNAL_CLIENT], "':,") != nullptr)
        return true;
    // Longer texts cannot name TCP, UDP or a dotted IPv4 address.
    return strlen(args[ARG_PROTOCOL]) >= PORTMAP_PROTOCOL_SIZE ||
           strlen(args[ARG_INTERNAL_CLIENT]) >= PORTMAP_CLIENT_SIZE;
}

// The description is only a label: a long one is cut, at a character boundary so that the
// UTF-8 text stays well-formed for the answers that carry it.
static void StoreDescription(PortMapEntry *entry, const char *text)
{
    size_t length = TarvelUtf8CutLength(text, PORTMAP_DESCRIPTION_SIZE - 1);
    memcpy(entry->Description, text, length);
    entry->Description[length] = '\0';
}

// The client as sent when it is on the LAN; otherwise the LAN prefix and "0", disabled.
static void StoreClient(PortMapEntry *entry, const char *client)
{
    if (TarvelClientOnLan(client)) {
        TarvelBoundedCopy(entry->InternalClient, sizeof entry->InternalClient, client);
        return;
    }
    entry->Enabled = 0;
    char prefix[PORTMAP_CLIENT_SIZE] = "";
    const char *lastDot = LanIpAddress == nullptr ? nullptr : strrchr(LanIpAddress, '.');
    if (lastDot != nullptr && static_cast<size_t>(lastDot - LanIpAddress) + 1 < sizeof prefix)
        TarvelBoundedCopy(prefix, static_cast<size_t>(lastDot - LanIpAddress) + 2, LanIpAddress);
    int written = snprintf(entry->InternalClient, sizeof entry->InternalClient,
                           OffLanClientFormat, prefix);
    if (written < 0 || static_cast<size_t>(written) >= sizeof entry->InternalClient)
        entry->InternalClient[0] = '\0';
}

static void StoreCount(void)
{
    char text[16];
    int written = snprintf(text, sizeof text, "%d", PortMapCount);
    if (written > 0 && static_cast<size_t>(written) < sizeof text)
        TarvelSetValue(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], text);
}

static void RestartFirewall(void)
{
    char command[PATH_MAX + 32];
    int written = snprintf(command, sizeof command, FirewallCommandFormat, Paths.FirewallScript);
    // The files and the event are out; a command that hangs must not hold up a shutdown.
    TarvelDeviceWorkDone();
    if (written > 0 && static_cast<size_t>(written) < sizeof command)
        TarvelRunShellCommand(command);
}

// Adds the mapping at the end of the table; false when the table is full.
static bool AddEntry(char *const *args, bool *rulesChanged)
{
    if (PortMapCount >= PORTMAP_MAX)
        return false;
    PortMapEntry *entry = &PortMapTable[PortMapCount];
    memset(entry, 0, sizeof *entry);
    entry->Enabled = TarvelArgumentToInt(args[ARG_ENABLED]);
    entry->LeaseDuration = TarvelArgumentToInt(args[ARG_LEASE]);
    entry->ExternalPort = TarvelArgumentToInt(args[ARG_EXTERNAL_PORT]);
    entry->InternalPort = TarvelArgumentToInt(args[ARG_INTERNAL_PORT]);
    TarvelBoundedCopy(entry->Protocol, sizeof entry->Protocol, args[ARG_PROTOCOL]);
    StoreDescription(entry, args[ARG_DESCRIPTION]);
    StoreClient(entry, args[ARG_INTERNAL_CLIENT]);
    *rulesChanged = entry->Enabled != 0;
    PortMapCount++;
    StoreCount();
    return true;
}

// The key, the protocol as stored and the lease stay; a rule changes with any of the three
// fields that the forwarding rule or its qualification uses.
static void UpdateEntry(PortMapEntry *entry, char *const *args, bool *rulesChanged)
{
    PortMapEntry before = *entry;
    entry->Enabled = TarvelArgumentToInt(args[ARG_ENABLED]);
    entry->InternalPort = TarvelArgumentToInt(args[ARG_INTERNAL_PORT]);
    StoreClient(entry, args[ARG_INTERNAL_CLIENT]);
    StoreDescription(entry, args[ARG_DESCRIPTION]);
    *rulesChanged = entry->Enabled != before.Enabled ||
                    entry->InternalPort != before.InternalPort ||
                    strcmp(entry->InternalClient, before.InternalClient) != 0;
}

int TarvelAddPortMapping(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    char *args[ADD_ARG_COUNT] = {};
    if (!ReadArguments(request, ADD_ARG_COUNT, args)) {
        TarvelDeviceUnlock();
        return UPNP_E_INVALID_ARGUMENT;
    }
    bool rulesChanged = false;
    bool done;
    if (Refused(args)) {
        done = false;
    } else {
        int found = FindKey(TarvelArgumentToInt(args[ARG_EXTERNAL_PORT]), args[ARG_PROTOCOL]);
        if (found < 0) {
            done = AddEntry(args, &rulesChanged);
        } else {
            UpdateEntry(&PortMapTable[found], args, &rulesChanged);
            done = true;
        }
    }
    FreeArguments(args, ADD_ARG_COUNT);
    if (!done) {
        TarvelDeviceUnlock();
        return UPNP_E_INVALID_ARGUMENT;
    }
    TarvelSavePortMappings();
    if (rulesChanged)
        TarvelWriteFirewallForward();
    TarvelActionResponse(request, ServiceTypes[SERVICE_IP_CONN], nullptr);
    TarvelNotifyIpConnection();
    if (rulesChanged)
        RestartFirewall();
    TarvelDeviceUnlock();
    return 1;
}

int TarvelDeletePortMapping(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    char *args[DELETE_ARG_COUNT] = {};
    if (!ReadArguments(request, DELETE_ARG_COUNT, args)) {
        TarvelDeviceUnlock();
        return UPNP_E_INVALID_ARGUMENT;
    }
    int found = FindKey(TarvelArgumentToInt(args[ARG_EXTERNAL_PORT]), args[ARG_PROTOCOL]);
    FreeArguments(args, DELETE_ARG_COUNT);
    bool wasActive = false;
    if (found >= 0) {
        const PortMapEntry *entry = &PortMapTable[found];
        wasActive = entry->Enabled != 0 && TarvelClientOnLan(entry->InternalClient);
        int behind = PortMapCount - found - 1;
        memmove(&PortMapTable[found], &PortMapTable[found + 1],
                static_cast<size_t>(behind) * sizeof PortMapTable[0]);
        PortMapCount--;
        StoreCount();
        TarvelSavePortMappings();
        if (wasActive)
            TarvelWriteFirewallForward();
    }
    TarvelActionResponse(request, ServiceTypes[SERVICE_IP_CONN], nullptr);
    TarvelNotifyIpConnection();
    if (wasActive)
        RestartFirewall();
    TarvelDeviceUnlock();
    return 1;
}
