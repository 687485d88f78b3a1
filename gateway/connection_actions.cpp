// connection_actions.cpp: ForceTermination and RequestConnection, which mark the link down
// and have the router's network script stop or start the WAN.
#include "quillan.h"
#include "texts.h"

static void OverwriteFirstWithZero(char *value)
{
    if (value[0] == '\0')
        TarvelSetValue(value, "0");
    else
        value[0] = '0';
}

// Both actions answer first and leave the script to run on its own: the answer never waits
// for the WAN to go down or come up.
static void MarkLinkDownAndAnswer(UpnpActionRequest *request)
{
    UpnpActionRequest_set_ErrCode(request, 0);
    OverwriteFirstWithZero(IpConnValues[IP_CONN_RSIP_AVAILABLE]);
    OverwriteFirstWithZero(IpConnValues[IP_CONN_NAT_ENABLED]);
    TarvelSetValue(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], ValueLinkDown);
    TarvelSetValue(IpConnValues[IP_CONN_CONNECTION_STATUS], ValueDisconnected);
    TarvelActionResponse(request, ServiceTypes[SERVICE_IP_CONN], nullptr);
}

int TarvelForceTermination(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    MarkLinkDownAndAnswer(request);
    TarvelNotifyIpConnection();
    TarvelStartDetached(Paths.NetworkScript, NetworkScriptArg0, NetworkStopWan);
    TarvelDeviceUnlock();
    return 1;
}

int TarvelRequestConnection(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    MarkLinkDownAndAnswer(request);
    // The device leaves the network only when the script was started. libupnp cannot be
    // stopped from one of its own worker threads, so the main thread does it once this
    // request has been answered.
    if (TarvelStartDetached(Paths.NetworkScript, NetworkScriptArg0, NetworkStartWan) == 0)
        TarvelRequestWithdrawal();
    TarvelDeviceUnlock();
    return 1;
}
