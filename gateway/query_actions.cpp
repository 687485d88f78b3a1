// query_actions.cpp: the eleven actions that read the device's state and change nothing.
//
// Values go into the bodies as XML character data: a description holding "&" or "<" must come
// back as the text stored, not turn the answer into a fault or add elements of its own.
#include <limits.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

enum { ESCAPE_FACTOR = 5 };  // "&amp;": the longest text one byte can become
// The longest int, "-2147483648", takes 11 characters and a NUL, hence 12.
enum { INT_TEXT_SIZE = 12, LEASE_TEXT_SIZE = 48 };
// A field of N bytes holds at most N - 1 characters before its NUL, so N times the factor is
// enough: 15 quotes from a 16-byte field become 90 characters and a NUL, within 96.
enum { VALUE_ESCAPED_SIZE = SERVICE_VALUE_SIZE * ESCAPE_FACTOR,
       PROTOCOL_ESCAPED_SIZE = PORTMAP_PROTOCOL_SIZE * ESCAPE_FACTOR,
       CLIENT_ESCAPED_SIZE = PORTMAP_CLIENT_SIZE * ESCAPE_FACTOR,
       DESCRIPTION_ESCAPED_SIZE = PORTMAP_DESCRIPTION_SIZE * ESCAPE_FACTOR };

// Each sum is an upper bound, because sizeof the format text already counts its placeholders and
// the NUL. A placeholder added to a body needs its own term here, or long values will make
// FormatBody fail.
enum { GENERIC_BODY_SIZE = sizeof BodyGenericPortMappingEntry + 3 * INT_TEXT_SIZE +
           LEASE_TEXT_SIZE + PROTOCOL_ESCAPED_SIZE + CLIENT_ESCAPED_SIZE +
           DESCRIPTION_ESCAPED_SIZE,
       SPECIFIC_BODY_SIZE = sizeof BodySpecificPortMappingEntry + 2 * INT_TEXT_SIZE +
           LEASE_TEXT_SIZE + CLIENT_ESCAPED_SIZE + DESCRIPTION_ESCAPED_SIZE,
       VALUES_BODY_SIZE = sizeof BodyCommonLinkProperties + 4 * VALUE_ESCAPED_SIZE };
// The buffer is sized from the link-properties body with its four values, and three other bodies
// share it. Lengthening one of those past the limit stops the build here instead of turning its
// answers into refusals.
static_assert(sizeof BodyNATRSIPStatus + 2 * VALUE_ESCAPED_SIZE <= VALUES_BODY_SIZE &&
                  sizeof BodyStatusInfo + VALUE_ESCAPED_SIZE + INT_TEXT_SIZE <= VALUES_BODY_SIZE &&
                  sizeof BodyExternalIPAddress + VALUE_ESCAPED_SIZE <= VALUES_BODY_SIZE,
              "every body of table values fits its buffer");

int TarvelArgumentToInt(const char *text)
{
    return TarvelDecimalValue(text, strlen(text));
}

// Length of the well-formed UTF-8 sequence at p that XML text may carry, 0 when there is none.
static int Utf8SequenceLength(const unsigned char *p)
{
    unsigned char c = p[0];
    int length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. The
    // narrowed second-byte ranges below likewise exclude overlong forms after 0xE0 and 0xF0, and
    // code points above U+10FFFF after 0xF4.
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0)
            low = 0xA0;
        else if (c == 0xED)
            high = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0)
            low = 0x90;
        else if (c == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A text that ends inside a sequence is caught here or in the loop: its NUL is no continuation
    // byte, so the checks stop there and nothing behind the terminator is read.
    if (p[1] < low || p[1] > high)
        return 0;
    for (int i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    if (c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
        return 0;  // U+FFFE and U+FFFF are no XML characters
    return length;
}

// Writes text (hostile: record-file lines land in the table) as XML character data: "&", "<"
// and ">" as entities (quotes need none there, and control points that do not decode entities
// would show them), each byte that no XML text can carry (a control character, a byte outside
// well-formed UTF-8) as '?', so that the answer always parses. False when out (size bytes) is
// too small.
static bool EscapeText(const char *text, char *out, size_t size)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t used = 0;
    while (*p != '\0') {
        const char *piece;
        char single[5];
        int step = 1;
        switch (*p) {
        case '&': piece = "&amp;"; break;
        case '<': piece = "&lt;"; break;
        case '>': piece = "&gt;"; break;
        default:
            step = *p < 0x20 ? 0 : Utf8SequenceLength(p);
            if (step == 0) {
                piece = "?";
                step = 1;
            } else {
                memcpy(single, p, static_cast<size_t>(step));
                single[step] = '\0';
                piece = single;
            }
            break;
        }
        size_t pieceLength = strlen(piece);
        if (used + pieceLength >= size)
            return false;
        memcpy(out + used, piece, pieceLength);
        used += pieceLength;
        p += step;
    }
    out[used] = '\0';
    return true;
}

// The attribute lets the compiler check the arguments against the format, which matters because
// the body texts are defined elsewhere.
__attribute__((format(printf, 3, 4))) static bool FormatBody(char *body, size_t size,
                                                               const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int length = vsnprintf(body, size, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, so a result of size or more
    // means the body was cut.
    return length >= 0 && static_cast<size_t>(length) < size;
}

static int AnswerAndUnlock(UpnpActionRequest *request, int service, const char *body)
{
    TarvelActionResponse(request, ServiceTypes[service], body);
    TarvelDeviceUnlock();
    return 1;
}

static int RefuseAndUnlock(void)
{
    TarvelDeviceUnlock();
    return UPNP_E_INVALID_ARGUMENT;
}

// The lease as control points have always been told it: rounded to single precision.
static double LeaseAsReported(int lease)
{
    // A float keeps 24 significant bits, so leases up to 16777216 are unchanged, while 16777217 is
    // reported as 16777216.
    return static_cast<double>(static_cast<float>(static_cast<double>(lease)));
}

int TarvelGetConnectionTypeInfo(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    return AnswerAndUnlock(request, SERVICE_IP_CONN, BodyConnectionTypeInfo);
}

int TarvelGetNATRSIPStatus(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    char rsip[VALUE_ESCAPED_SIZE], nat[VALUE_ESCAPED_SIZE], body[VALUES_BODY_SIZE];
    if (!EscapeText(IpConnValues[IP_CONN_RSIP_AVAILABLE], rsip, sizeof rsip) ||
        !EscapeText(IpConnValues[IP_CONN_NAT_ENABLED], nat, sizeof nat) ||
        !FormatBody(body, sizeof body, BodyNATRSIPStatus, rsip, nat))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_IP_CONN, body);
}

int TarvelGetStatusInfo(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    int uptime = 0;
    if (strcmp(CommonIfValues[COMMON_IF_PHYSICAL_LINK_STATUS], ValueLinkDown) != 0 &&
        strcmp(IpConnValues[IP_CONN_CONNECTION_STATUS], ValueDisconnected) != 0) {
        time_t now = time(nullptr);
        if (now >= DeviceStartTime) {
            time_t seconds = now - DeviceStartTime;
            uptime = seconds > INT_MAX ? INT_MAX : static_cast<int>(seconds);
        }
    }
    char status[VALUE_ESCAPED_SIZE], body[VALUES_BODY_SIZE];
    if (!EscapeText(IpConnValues[IP_CONN_CONNECTION_STATUS], status, sizeof status) ||
        !FormatBody(body, sizeof body, BodyStatusInfo, status, uptime))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_IP_CONN, body);
}

int TarvelGetExternalIPAddress(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    char address[VALUE_ESCAPED_SIZE], body[VALUES_BODY_SIZE];
    if (!EscapeText(IpConnValues[IP_CONN_EXTERNAL_IP_ADDRESS], address, sizeof address) ||
        !FormatBody(body, sizeof body, BodyExternalIPAddress, address))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_IP_CONN, body);
}

int TarvelGetCommonLinkProperties(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    static const int order[4] = {COMMON_IF_WAN_ACCESS_TYPE, COMMON_IF_UPSTREAM_MAX_BIT_RATE,
                                 COMMON_IF_DOWNSTREAM_MAX_BIT_RATE,
                                 COMMON_IF_PHYSICAL_LINK_STATUS};
    char values[4][VALUE_ESCAPED_SIZE], body[VALUES_BODY_SIZE];
    for (int i = 0; i < 4; i++)
        if (!EscapeText(CommonIfValues[order[i]], values[i], sizeof values[i]))
            return RefuseAndUnlock();
    if (!FormatBody(body, sizeof body, BodyCommonLinkProperties, values[0], values[1],
                    values[2], values[3]))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_COMMON_IF, body);
}

int TarvelGetTotalCounter(int kind, UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    // No counter (link marked down, no kernel line): a fault, not a number made up.
    char *fragment = TarvelGetInterfaceCounter(kind);
    if (fragment == nullptr)
        return RefuseAndUnlock();
    int answered = AnswerAndUnlock(request, SERVICE_COMMON_IF, fragment);
    free(fragment);
    return answered;
}

// Reads an argument (hostile) and converts it; false when it is missing.
static bool ReadIntArgument(UpnpActionRequest *request, const char *name, int *value)
{
    // Only presence is checked, not content: "abc" reads as 0. When the argument is missing,
    // *value stays unset, so callers must test the result before using it.
    char *text = TarvelUtilGetFirstDocumentItem(UpnpActionRequest_get_ActionRequest(request),
                                                name);
    if (text == nullptr)
        return false;
    *value = TarvelArgumentToInt(text);
    free(text);
    return true;
}

// The sizes come from the constants because the parameters are plain pointers; each caller's
// arrays must be declared with the matching *_ESCAPED_SIZE.
static bool EscapeEntry(const PortMapEntry *entry, char *protocol, char *client,
                        char *description)
{
    return EscapeText(entry->Protocol, protocol, PROTOCOL_ESCAPED_SIZE) &&
           EscapeText(entry->InternalClient, client, CLIENT_ESCAPED_SIZE) &&
           EscapeText(entry->Description, description, DESCRIPTION_ESCAPED_SIZE);
}

int TarvelGetGenericPortMappingEntry(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    int index;
    if (!ReadIntArgument(request, ArgPortMappingIndex, &index) || index < 0 ||
        index >= PortMapCount)
        return RefuseAndUnlock();
    const PortMapEntry *entry = &PortMapTable[index];
    char protocol[PROTOCOL_ESCAPED_SIZE], client[CLIENT_ESCAPED_SIZE];
    char description[DESCRIPTION_ESCAPED_SIZE], body[GENERIC_BODY_SIZE];
    if (!EscapeEntry(entry, protocol, client, description) ||
        !FormatBody(body, sizeof body, BodyGenericPortMappingEntry, entry->ExternalPort,
                    protocol, entry->InternalPort, client, entry->Enabled, description,
                    LeaseAsReported(entry->LeaseDuration)))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_IP_CONN, body);
}

int TarvelGetSpecificPortMappingEntry(UpnpActionRequest *request)
{
    if (!TarvelDeviceLock())
        return UPNP_E_INVALID_ARGUMENT;
    int port;
    if (!ReadIntArgument(request, ArgExternalPort, &port))
        return RefuseAndUnlock();
    char *protocolArg = TarvelUtilGetFirstDocumentItem(
        UpnpActionRequest_get_ActionRequest(request), ArgProtocol);
    if (protocolArg == nullptr)
        return RefuseAndUnlock();
    const PortMapEntry *entry = nullptr;
    for (int i = 0; i < PortMapCount; i++)
        if (PortMapTable[i].ExternalPort == port &&
            strcmp(PortMapTable[i].Protocol, protocolArg) == 0)
            entry = &PortMapTable[i];
    free(protocolArg);
    if (entry == nullptr)
        return RefuseAndUnlock();
    char protocol[PROTOCOL_ESCAPED_SIZE], client[CLIENT_ESCAPED_SIZE];
    char description[DESCRIPTION_ESCAPED_SIZE], body[SPECIFIC_BODY_SIZE];
    if (!EscapeEntry(entry, protocol, client, description) ||
        !FormatBody(body, sizeof body, BodySpecificPortMappingEntry, entry->InternalPort,
                    client, entry->Enabled, description,
                    LeaseAsReported(entry->LeaseDuration)))
        return RefuseAndUnlock();
    return AnswerAndUnlock(request, SERVICE_IP_CONN, body);
}
