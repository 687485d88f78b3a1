// action_request.h: real libupnp action requests for the action handler tests, and their
// answers read back as text.
#ifndef QUILLAN_TEST_ACTION_REQUEST_H
#define QUILLAN_TEST_ACTION_REQUEST_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "quillan.h"

inline const char IpConnType[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline const char CommonIfType[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

using ActionArgs = std::vector<std::pair<std::string, std::string>>;

inline std::string XmlEscaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
    return out;
}

// The request as libupnp hands it to the device callback: the action element, parsed, with
// one element per argument (an empty value gives an empty element).
inline UpnpActionRequest *ActionRequestNew(const char *action, const char *serviceType,
                                           const ActionArgs &args)
{
    std::string text = std::string("<u:") + action + " xmlns:u=\"" + serviceType + "\">";
    for (const auto &arg : args)
        text += "<" + arg.first + ">" + XmlEscaped(arg.second) + "</" + arg.first + ">";
    text += std::string("</u:") + action + ">";
    IXML_Document *document = ixmlParseBuffer(text.c_str());
    EXPECT_NE(document, nullptr) << text;
    UpnpActionRequest *request = UpnpActionRequest_new();
    UpnpActionRequest_strcpy_ActionName(request, action);
    UpnpActionRequest_set_ActionRequest(request, document);
    return request;
}

inline void ActionRequestFree(UpnpActionRequest *request)
{
    IXML_Document *document = UpnpActionRequest_get_ActionRequest(request);
    UpnpActionRequest_set_ActionRequest(request, nullptr);
    ixmlDocument_free(document);
    document = UpnpActionRequest_get_ActionResult(request);
    UpnpActionRequest_set_ActionResult(request, nullptr);
    if (document != nullptr)
        ixmlDocument_free(document);
    UpnpActionRequest_delete(request);
}

// The response document printed without prolog and without the line ends that ixml puts
// after each element (no value in these answers holds one); "" when there is none.
inline std::string ActionResultText(UpnpActionRequest *request)
{
    IXML_Document *result = UpnpActionRequest_get_ActionResult(request);
    if (result == nullptr)
        return "";
    DOMString text = ixmlNodetoString(reinterpret_cast<IXML_Node *>(result));
    std::string copy;
    for (const char *p = text; p != nullptr && *p != '\0'; p++)
        if (*p != '\r' && *p != '\n')
            copy += *p;
    ixmlFreeDOMString(text);
    return copy;
}

// The text of the first element of that name in the response, as a control point reads it.
inline std::string ActionResultValue(UpnpActionRequest *request, const char *tag)
{
    IXML_Document *result = UpnpActionRequest_get_ActionResult(request);
    if (result == nullptr)
        return "(no response)";
    IXML_NodeList *list = ixmlDocument_getElementsByTagName(result, tag);
    if (list == nullptr)
        return "(no element)";
    IXML_Node *child = ixmlNode_getFirstChild(ixmlNodeList_item(list, 0));
    std::string value = child != nullptr && ixmlNode_getNodeValue(child) != nullptr
                            ? ixmlNode_getNodeValue(child)
                            : "";
    ixmlNodeList_free(list);
    return value;
}

// One handler call: its result, the error code and the response text.
struct ActionOutcome {
    int result;
    int errCode;
    std::string response;
};

template <typename Handler>
ActionOutcome ActionCall(Handler handler, const char *action, const char *serviceType,
                         const ActionArgs &args)
{
    UpnpActionRequest *request = ActionRequestNew(action, serviceType, args);
    ActionOutcome outcome;
    outcome.result = handler(request);
    outcome.errCode = UpnpActionRequest_get_ErrCode(request);
    outcome.response = ActionResultText(request);
    ActionRequestFree(request);
    return outcome;
}

// The empty response of an action without out-arguments, as printed back.
inline std::string EmptyResponse(const char *action, const char *serviceType)
{
    return std::string("<u:") + action + "Response xmlns:u=\"" + serviceType + "\"></u:" +
           action + "Response>";
}

// A description that the state-table build accepts: the three services at their levels.
inline const char TestDescription[] =
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
    "<URLBase>http://192.168.1.1:8091/</URLBase><device>"
    "<UDN>uuid:upnp-InternetGatewayDevice-1_0-0093817264r0</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:L3Forwarding1</serviceId>"
    "<controlURL>/l3f/control</controlURL><eventSubURL>/l3f/event</eventSubURL>"
    "</service></serviceList><deviceList><device>"
    "<UDN>uuid:upnp-WANDevice-1_0-0093817264r0</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANCommonInterfaceConfig</serviceId>"
    "<controlURL>/wcic/control</controlURL><eventSubURL>/wcic/event</eventSubURL>"
    "</service></serviceList><deviceList><device>"
    "<UDN>uuid:upnp-WANConnectionDevice-1_0-0093817264r0</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:WANIPConnection</serviceId>"
    "<controlURL>/wipc/control</controlURL><eventSubURL>/wipc/event</eventSubURL>"
    "</service></serviceList></device></deviceList></device></deviceList></device></root>";

// The daemon's state as start-up leaves it, LAN address 192.168.1.1, no record file, a
// router configuration with updates enabled and an empty forwarding rule.
class ActionTest : public FixtureTest {
  protected:
    void SetUp() override
    {
        FixtureTest::SetUp();
        snprintf(lanAddress, sizeof lanAddress, "%s", "192.168.1.1");
        LanIpAddress = lanAddress;
        DeviceStopping = 0;
        memset(CounterBase, 0, sizeof CounterBase);
        FixtureWrite(Path("var_config"), "UPNP_UPDATE_ENABLE=1\nFIREWALL_FORWARD=''\n");
        IXML_Document *description = ixmlParseBuffer(TestDescription);
        ASSERT_NE(description, nullptr);
        ASSERT_EQ(TarvelDeviceStateTableBuild(description, "http://192.168.1.1:8091/descrip.xml"),
                  0);
        ASSERT_EQ(PortMapCount, 0);
    }
    void TearDown() override
    {
        PortMapCount = 0;
        DeviceStopping = 0;
        LanIpAddress = nullptr;
        FixtureTest::TearDown();
    }
    // An entry as a load of the record file would leave it.
    static void PutEntry(int enabled, int lease, int externalPort, int internalPort,
                         const char *protocol, const char *client, const char *description)
    {
        ASSERT_LT(PortMapCount, PORTMAP_MAX);
        PortMapEntry &e = PortMapTable[PortMapCount++];
        memset(&e, 0, sizeof e);
        e.Enabled = enabled;
        e.LeaseDuration = lease;
        e.ExternalPort = externalPort;
        e.InternalPort = internalPort;
        snprintf(e.Protocol, sizeof e.Protocol, "%s", protocol);
        snprintf(e.InternalClient, sizeof e.InternalClient, "%s", client);
        snprintf(e.Description, sizeof e.Description, "%s", description);
    }
    char lanAddress[16];
};

#endif
