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

// Hostile text: a control character would end a record line or a configuration line, a quote
// the quoted FIREWALL_FORWARD value, a ':' a record line's field.
static bool HasControlCharacter(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (static_cast<unsigned char>(*p) < 0x20)
            return true;
    return false;
}

// Hostile text: the client goes into the record file and its host part into the forwarding
// rules, which the router's scripts may use unquoted, so only the plain dotted form passes:
// four decimal numbers 0 to 255 and nothing before, between or after them. A number with a
// leading zero is refused too: inet_aton and the tools built on it read "010" as octal 8,
// so the firewall would forward to another host than the listing shows.
static bool IsDottedIpv4(const char *text)
{
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return false;
        const char *digits = p;
        int value = 0;
        while (*p >= '0' && *p <= '9' && p - digits < 3)
            value = value * 10 + (*p++ - '0');
        if (p == digits || (*p >= '0' && *p <= '9') || value > 255 ||
            (p - digits > 1 && *digits == '0'))
            return false;
    }
    return *p == '\0';
}

static bool Refused(char *const *args)
{
    if (HasControlCharacter(args[ARG_PROTOCOL]) || HasControlCharacter(args[ARG_DESCRIPTION]) ||
        strpbrk(args[ARG_PROTOCOL], "':") != nullptr || !IsDottedIpv4(args[ARG_INTERNAL_CLIENT]))
        return true;
    // A longer text cannot name TCP or UDP.
    return strlen(args[ARG_PROTOCOL]) >= PORTMAP_PROTOCOL_SIZE;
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

// A change whose files cannot be written is taken back whole: the control point is told, and
// the table, the files, the subscribers and the firewall stay as they were.
static bool Saved(const PortMapUndo *undo, bool rulesChanged)
{
    if (TarvelSavePortMappings(rulesChanged) == 0)
        return true;
    TarvelPortMapUndo(undo);
    return false;
}

// The end of a change that holds in both files: the answer is set, the subscribers hear of it,
// and only then is the firewall told, as its command may hang (see RestartFirewall).
static int AnsweredAndUnlocked(UpnpActionRequest *request, bool rulesChanged)
{
    TarvelActionResponse(request, ServiceTypes[SERVICE_IP_CONN], nullptr);
    TarvelNotifyIpConnection();
    if (rulesChanged)
        RestartFirewall();
    TarvelDeviceUnlock();
    return 1;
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
    PortMapUndo undo;
    bool rulesChanged = false;
    bool put = false;
    if (!Refused(args)) {
        const PortMapRequest mapping = {
            TarvelArgumentToInt(args[ARG_EXTERNAL_PORT]), args[ARG_PROTOCOL],
            TarvelArgumentToInt(args[ARG_INTERNAL_PORT]), args[ARG_INTERNAL_CLIENT],
            TarvelArgumentToInt(args[ARG_ENABLED]),       args[ARG_DESCRIPTION],
            TarvelArgumentToInt(args[ARG_LEASE])};
        put = TarvelPortMapPut(&mapping, &undo, &rulesChanged) == 0;
    }
    FreeArguments(args, ADD_ARG_COUNT);
    if (!put) {
        TarvelDeviceUnlock();
        return UPNP_E_INVALID_ARGUMENT;
    }
    if (!Saved(&undo, rulesChanged)) {
        TarvelDeviceUnlock();
        return UPNP_SOAP_E_ACTION_FAILED;
    }
    return AnsweredAndUnlocked(request, rulesChanged);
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
    int found = TarvelPortMapFind(TarvelArgumentToInt(args[ARG_EXTERNAL_PORT]),
                                  args[ARG_PROTOCOL]);
    FreeArguments(args, DELETE_ARG_COUNT);
    bool wasActive = false;
    if (found >= 0) {
        PortMapUndo undo;
        TarvelPortMapRemove(found, &undo, &wasActive);
        if (!Saved(&undo, wasActive)) {
            TarvelDeviceUnlock();
            return UPNP_SOAP_E_ACTION_FAILED;
        }
    }
    return AnsweredAndUnlocked(request, wasActive);
}
