// texts.h: every fixed message, format and file text of the gateway daemon, spelled once.
// The paths live in paths.cpp (Paths); the strings here are the system's own wording and are
// used exactly as they stand, typos included, since integrators match on them.
#ifndef QUILLAN_TEXTS_H
#define QUILLAN_TEXTS_H

/* ---- file_replace.cpp ---- */
// "<directory>/.<name><suffix>" beside each file that is replaced.
inline constexpr char ReplaceSideNameFormat[] = "%.*s.%s%s";
inline constexpr char ReplaceNewSuffix[] = ".quillan-new";
inline constexpr char ReplaceOldSuffix[] = ".quillan-old";

/* ---- startup.cpp ---- */
inline constexpr char UsageLine1[] = "Usage: quillan [-p portnumber]\n";
inline constexpr char UsageLine2[] =
    "The portnumber must larger than 1024. If the -p option is not specified, the default "
    "portnumber 8091 will be used.\n\n";
inline constexpr char MsgOutOfMemory[] = "Fatal error: Out_of_memory.\n";
inline constexpr char MsgNoLanAddress[] =
    "Unable to figure out LAN interface IP. Check if you have the %s file and the IP2 value is "
    "valid.\n";
inline constexpr char MsgNotAFile[] = "The %s is not a file.\n";
inline constexpr char MsgUpnpInitError[] = "Error with UpnpInit -- %s\n";
inline constexpr char MsgUpnpError[] = "Error: %s\n";
inline constexpr char MsgDeviceInitFail[] = "Error: Device Initialization fail(ret=%d)\n";
inline constexpr char MsgShuttingDown[] = "Shutting down on signal %d...\n";
inline constexpr char DescriptionUrlFormat[] = "http://%s:%d/descrip.xml";

/* ---- config.cpp ---- */
inline constexpr char ConfigKeyLanAddress[] = "IP";
// The first line with this key decides, and later ones are ignored. The value counts as on when
// its token contains a 1 anywhere, so 10 is on too; without the key the result is 0.
inline constexpr char ConfigKeyUpdateEnable[] = "UPNP_UPDATE_ENABLE";

/* ---- description.cpp ---- */
inline constexpr char DescriptionHeaderFormat[] =
    "<?xml version=\"1.0\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
    "\t<specVersion>\n"
    "\t\t<major>1</major>\n"
    "\t\t<minor>0</minor>\n"
    "\t</specVersion>\n"
    "\t<URLBase>http://%s:%d</URLBase>\n";
inline constexpr char MsgDescriptionOpenFail[] = "fopen /etc/xml/descrip.xml fail: %s\n";

/* ---- lookup.cpp ---- */
inline constexpr char MsgLookupNoElement[] = "Error finding %s in XML Node\n";
inline constexpr char MsgLookupNoValue[] = "Error getting node value for %s in XML Node\n";
inline constexpr char MsgLookupNoMemory[] = "Error allocating memory for %s in XML Node\n";
inline constexpr char MsgLookupControlUrl[] = "Error generating controlURL from %s + %s\n";
inline constexpr char MsgLookupEventUrl[] = "Error generating eventURL from %s + %s\n";

/* ---- counters.cpp ---- */
inline constexpr char CounterInterfacePrefix[] = "eth0:";
// The first eight numbers of a /proc/net/dev line are receive counters, so ten conversions are
// needed to reach the sent bytes (ninth) and sent packets (tenth). Each %f stores through a
// pointer to float, not double.
inline constexpr char CounterScanFormat[] = "%f %f %f %f %f %f %f %f %f %f";
inline constexpr char CounterBytesSentFormat[] = "<NewTotalBytesSent>%.0f</NewTotalBytesSent>";
inline constexpr char CounterBytesReceivedFormat[] =
    "<NewTotalBytesReceived>%.0f</NewTotalBytesReceived>";
inline constexpr char CounterPacketsSentFormat[] =
    "<NewTotalPacketsSent>%.0f</NewTotalPacketsSent>";
// The longest fragment of the four: two 23-character tags, 5 characters of brackets and slash, up
// to 39 digits of a float and a minus sign make 91 characters, plus the terminator.
inline constexpr char CounterPacketsReceivedFormat[] =
    "<NewTotalPacketsReceived>%.0f</NewTotalPacketsReceived>";

/* ---- state_tables.cpp ---- */
inline constexpr char MsgStateTableParse[] = "TarvelDeviceStateTableInit -- Error Parsing %s\n";
inline constexpr char MsgStateTableNoService[] =
    "TarvelDeviceStateTableInit -- Error: Could not find Service: %s\n";

/* ---- portmap_store.cpp ---- */
inline constexpr char PortMapHeaderLine1[] =
    "# This file holds the portmapping records which are maintained by both quillan & dorrik.\n";
inline constexpr char PortMapHeaderLine2[] =
    "# Format: external port:protocol:status:lan host ip last part:internal port:description\n";
inline constexpr char PortMapHeaderLine3[] =
    "# Fields as stored: protocol:external port:status:lan host ip last part:internal port:"
    "description\n";
inline constexpr char PortMapHeaderLine4[] = "####\n";
inline constexpr char PortMapRecordOnLan[] = "%s:%d:%d:%s:%d:%s\n";
inline constexpr char PortMapRecordOffLan[] = "%s:%d:%d:0:%d:%s\n";
// A client off the LAN is stored as the LAN prefix followed by this host part.
inline constexpr char OffLanHostPart[] = "0";

/* ---- firewall_rules.cpp ---- */
inline constexpr char FirewallRuleFormat[] = ":%c%d,%s,%d";
// Rules are joined by colons with none before the first, as in T880,100,80:U5000,101,5000,
// although FirewallRuleFormat starts each with one. Disabled entries and clients off the LAN are
// left out.
inline constexpr char FirewallForwardLine[] = "FIREWALL_FORWARD='%s'\n";
// Compared with the start of a line after its white space is dropped. The equals sign belongs to
// the key, so a longer name such as FIREWALL_FORWARD2 does not match and its line is kept byte for
// byte.
inline constexpr char FirewallForwardKey[] = "FIREWALL_FORWARD=";

/* ---- callback.cpp ---- */
inline constexpr char ErrInvalidAction[] = "Invalid Action";
inline constexpr char ErrInvalidArgs[] = "Invalid Args";
inline constexpr char ErrActionFailed[] = "Action Failed";
inline constexpr char ErrInvalidVariable[] = "Invalid Variable";
inline constexpr char ActionResponseFormat[] = "<u:%sResponse xmlns:u=\"%s\">%s</u:%sResponse>";

/* ---- query_actions.cpp ---- */
inline constexpr char BodyConnectionTypeInfo[] =
    "<NewConnectionType>IP_Routed</NewConnectionType>"
    "<NewPossibleConnectionTypes>IP_Routed</NewPossibleConnectionTypes>";
inline constexpr char BodyNATRSIPStatus[] =
    "<NewRSIPAvailable>%s</NewRSIPAvailable><NewNATEnabled>%s</NewNATEnabled>";
inline constexpr char BodyStatusInfo[] =
    "<NewConnectionStatus>%s</NewConnectionStatus>"
    "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>%d</NewUptime>";
inline constexpr char BodyExternalIPAddress[] = "<NewExternalIPAddress>%s</NewExternalIPAddress>";
inline constexpr char BodyCommonLinkProperties[] =
    "<NewWANAccessType>%s</NewWANAccessType>"
    "<NewLayer1UpstreamMaxBitRate>%s</NewLayer1UpstreamMaxBitRate>"
    "<NewLayer1DownstreamMaxBitRate>%s</NewLayer1DownstreamMaxBitRate>"
    "<NewPhysicalLinkStatus>%s</NewPhysicalLinkStatus>";
// The %.0f needs a floating-point argument, unlike the %d of the enabled flag.
inline constexpr char BodyGenericPortMappingEntry[] =
    "<NewRemoteHost></NewRemoteHost><NewExternalPort>%d</NewExternalPort>"
    "<NewProtocol>%s</NewProtocol><NewInternalPort>%d</NewInternalPort>"
    "<NewInternalClient>%s</NewInternalClient><NewEnabled>%d</NewEnabled>"
    "<NewPortMappingDescription>%s</NewPortMappingDescription>"
    "<NewLeaseDuration>%.0f</NewLeaseDuration>";
inline constexpr char BodySpecificPortMappingEntry[] =
    "<NewInternalPort>%d</NewInternalPort><NewInternalClient>%s</NewInternalClient>"
    "<NewEnabled>%d</NewEnabled><NewPortMappingDescription>%s</NewPortMappingDescription>"
    "<NewLeaseDuration>%.0f</NewLeaseDuration>";
inline constexpr char ArgPortMappingIndex[] = "NewPortMappingIndex";
inline constexpr char ArgExternalPort[] = "NewExternalPort";
inline constexpr char ArgProtocol[] = "NewProtocol";
inline constexpr char ArgInternalPort[] = "NewInternalPort";
inline constexpr char ArgInternalClient[] = "NewInternalClient";
inline constexpr char ArgEnabled[] = "NewEnabled";
inline constexpr char ArgPortMappingDescription[] = "NewPortMappingDescription";
inline constexpr char ArgLeaseDuration[] = "NewLeaseDuration";
inline constexpr char ValueLinkDown[] = "Down";
inline constexpr char ValueDisconnected[] = "Disconnected";

/* ---- portmap_actions.cpp ---- */
inline constexpr char FirewallCommandFormat[] = "%s restart_portmap";

/* ---- connection_actions.cpp ---- */
inline constexpr char NetworkScriptArg0[] = "network";
inline constexpr char NetworkStopWan[] = "stopwan";
inline constexpr char NetworkStartWan[] = "startwan";

#endif
