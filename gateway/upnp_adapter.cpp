// upnp_adapter.cpp: libupnp 1.14's quirks at start-up (an interface name, a port it never
// returns from, the address and port it really serves) and in refusing a state-variable query.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "quillan.h"

enum { PORT_NEVER_RETURNS = 65535 };

// libupnp 1.14 is started with an interface name, not an address: the name is that of the
// interface whose IPv4 address reads exactly as lanAddress.
static bool FindInterface(const char *lanAddress, char *name, size_t nameSize)
{
    struct ifaddrs *list;
    if (getifaddrs(&list) != 0)
        return false;
    bool found = false;
    for (struct ifaddrs *entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
            entry->ifa_name == nullptr)
            continue;
        const struct sockaddr_in *address =
            reinterpret_cast<const struct sockaddr_in *>(entry->ifa_addr);
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) == nullptr ||
            strcmp(text, lanAddress) != 0)
            continue;
        int written = snprintf(name, nameSize, "%s", entry->ifa_name);
        found = written > 0 && static_cast<size_t>(written) < nameSize;
    }
    freeifaddrs(list);
    return found;
}

int TarvelUpnpStart(const char *lanAddress, unsigned short port)
{
    char interfaceName[IF_NAMESIZE];
    if (lanAddress == nullptr || !FindInterface(lanAddress, interfaceName, sizeof interfaceName))
        return UPNP_E_INVALID_INTERFACE;
    // libupnp 1.14 never returns from UpnpInit2 with the highest port: after the bind its
    // port counter wraps to 0, and it binds the bound socket again and again, for ever.
    if (port == PORT_NEVER_RETURNS)
        return UPNP_E_SOCKET_BIND;
    int result = UpnpInit2(interfaceName, port);
    if (result != UPNP_E_SUCCESS)
        return result;
    // libupnp serves on the last IPv4 address of the interface and moves on to the next free
    // port when the one asked for is taken. The description URL names lanAddress and port, so
    // anything else would announce a server that is not there (or is some other program).
    const char *servedAddress = UpnpGetServerIpAddress();
    if (servedAddress == nullptr || strcmp(servedAddress, lanAddress) != 0)
        return UPNP_E_INVALID_INTERFACE;
    if (UpnpGetServerPort() != port)
        return UPNP_E_SOCKET_BIND;
    return UPNP_E_SUCCESS;
}

void TarvelUpnpRefuseStateVar(UpnpStateVarRequest *request, int errorCode, const char *errorText)
{
    UpnpStateVarRequest_set_ErrCode(request, errorCode);
    UpnpStateVarRequest_strcpy_ErrStr(request, errorText);
    // No value goes with the error: libupnp 1.14 then answers 404 with its own text, "Invalid
    // Var". Given a value and an error code it would send the record's error text, which it
    // reads after freeing the record.
}
