// action_request.cpp: action requests built and read back through libupnp's own accessors.
#include "action_request.h"

#include <stdio.h>
#include <stdlib.h>

// Builds a SOAP action element as text, parses it with ixml and wraps it in a UpnpActionRequest,
// so that a handler can be called directly and its answer read back as plain strings. ActionCall
// runs the whole path and hands back copies, which outlive the request. A caller that builds a
// request itself reads the result document through the two ActionResult functions and must do so
// before ActionRequestFree.
const char IpConnType[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char CommonIfType[] = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// Three nested devices with one service each: a lookup of the two WAN services has to descend
// through the inner device lists.
const char TestDescription[] =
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

// One pass over the input, so an ampersand that an escape brings in is not escaped again: "R&D"
// grows from 3 to 7 characters. Quotes stay as they are, which suits element text but not an
// attribute value.
std::string XmlEscaped(const std::string &text)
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

// Only argument values are escaped; the action, service type and argument names must already be
// valid in XML. The caller releases the request with ActionRequestFree.
UpnpActionRequest *ActionRequestNew(const char *action, const char *serviceType,
                                    const ActionArgs &args)
{
    std::string text = std::string("<u:") + action + " xmlns:u=\"" + serviceType + "\">";
    for (const auto &arg : args)
        text += "<" + arg.first + ">" + XmlEscaped(arg.second) + "</" + arg.first + ">";
    text += std::string("</u:") + action + ">";
    IXML_Document *document = ixmlParseBuffer(text.c_str());
    if (document == nullptr) {
        fprintf(stderr, "action request does not parse: %s\n", text.c_str());
        abort();
    }
    UpnpActionRequest *request = UpnpActionRequest_new();
    UpnpActionRequest_strcpy_ActionName(request, action);
    UpnpActionRequest_set_ActionRequest(request, document);
    return request;
}

// Each document is detached before it is freed, so the request never holds a dangling pointer when
// it is deleted.
void ActionRequestFree(UpnpActionRequest *request)
{
    IXML_Document *document = UpnpActionRequest_get_ActionRequest(request);
    UpnpActionRequest_set_ActionRequest(request, nullptr);
    ixmlDocument_free(document);
    document = UpnpActionRequest_get_ActionResult(request);
    UpnpActionRequest_set_ActionResult(request, nullptr);
    // A handler that gave no answer leaves no result document.
    if (document != nullptr)
        ixmlDocument_free(document);
    UpnpActionRequest_delete(request);
}

std::string ActionResultText(UpnpActionRequest *request)
{
    IXML_Document *result = UpnpActionRequest_get_ActionResult(request);
    if (result == nullptr)
        return "";
    DOMString text = ixmlNodetoString(reinterpret_cast<IXML_Node *>(result));
    std::string copy;
    // Line breaks are dropped everywhere, inside values too, so the text compares with a one-line
    // string.
    for (const char *p = text; p != nullptr && *p != '\0'; p++)
        if (*p != '\r' && *p != '\n')
            copy += *p;
    ixmlFreeDOMString(text);
    return copy;
}

// Reads the first element of that name. The bracketed texts tell a missing answer or element from
// an empty one, which gives an empty string.
std::string ActionResultValue(UpnpActionRequest *request, const char *tag)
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

ActionOutcome ActionCall(int (*handler)(UpnpActionRequest *), const char *action,
                         const char *serviceType, const ActionArgs &args)
{
    UpnpActionRequest *request = ActionRequestNew(action, serviceType, args);
    ActionOutcome outcome;
    outcome.result = handler(request);
    outcome.errCode = UpnpActionRequest_get_ErrCode(request);
    // The text has to be copied here, since the next call frees the result document.
    outcome.response = ActionResultText(request);
    ActionRequestFree(request);
    return outcome;
}

// The one-line form of an answer without arguments, with separate start and end tags.
std::string EmptyResponse(const char *action, const char *serviceType)
{
    return std::string("<u:") + action + "Response xmlns:u=\"" + serviceType + "\"></u:" +
           action + "Response>";
}
