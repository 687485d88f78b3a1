// quillan.h: the records, globals and functions that the gateway daemon's modules share.
//
// One section per module file. Helpers of a module stay static in its file; what is here is
// what another module, main or the unit tests need.
#ifndef QUILLAN_H
#define QUILLAN_H

#include <atomic>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <ixml.h>
#include <upnp.h>
#include <upnptools.h>

/* ---- util.cpp: helpers that several modules share ------------------------------------- */

bool TarvelIsWhiteSpace(int c);
// The first length bytes of a decimal text (hostile) read as atoi and strtol read it: leading
// white space, a sign, digits up to the first other character or a NUL, 0 without digits;
// saturated to the int range.
int TarvelDecimalValue(const char *text, size_t length);
// Stores text (nullptr as empty) in a buffer of size bytes, cut to size - 1 characters.
void TarvelBoundedCopy(char *buffer, size_t size, const char *text);
// Length of text cut to at most limit bytes, never inside a UTF-8 character.
size_t TarvelUtf8CutLength(const char *text, size_t limit);
// write() until all length bytes are out; false on an error or a write of nothing.
bool TarvelWriteAll(int fd, const char *bytes, size_t length);
// open() with O_NONBLOCK, O_NOCTTY and O_CLOEXEC added to flags (see util.cpp for why).
int TarvelOpenNonBlocking(const char *path, int flags, mode_t mode);
// A read stream of TarvelOpenNonBlocking(path, O_RDONLY); nullptr when it cannot be opened.
FILE *TarvelOpenReadStream(const char *path);
// Writes a message line to standard error and flushes it.
__attribute__((format(printf, 1, 2))) void TarvelMessage(const char *format, ...);

/* ---- paths.cpp: the fixed paths of the router's files ---------------------------------- */

// Every fixed path the daemon uses. The daemon never changes them; unit tests point single
// entries at fixture files so that the readers can be run without touching the real ones.
struct TarvelPathSet {
    const char *EtcConfig;       // "/etc/config"
    const char *VarConfig;       // "/var/conf/config"
    const char *PortMapFile;     // "/var/conf/portmapping.conf"
    const char *DescBase;        // "/etc/xml/desc_base_0.xml"
    const char *DescFile;        // "/etc/xml/descrip.xml"
    const char *WebRoot;         // "/etc/xml/"
    const char *PidFile;         // "/var/run/quillan.pid"
    const char *ProcNetDev;      // "/proc/net/dev"
    const char *FirewallScript;  // "/etc/init.d/firewall"
    const char *NetworkScript;   // "/etc/init.d/network"
    const char *Shell;           // "/bin/sh"
};
extern TarvelPathSet Paths;

/* ---- file_replace.cpp: the router's files replaced whole -------------------------------- */

// One file's new content, written beside its target: the file that its path names once
// symbolic links are followed.
struct TarvelStagedFile {
    char Target[PATH_MAX];
    char Temp[PATH_MAX];  // the new content until it is renamed over Target
    char Old[PATH_MAX];   // a second name of the old content while a change is committed
    bool Staged;
    bool HasOld;
};

// Writes bytes to a new file beside the target of path, with the target's owner and mode, and
// flushes it to disk. 0, or -1 with nothing left behind and the target untouched.
int TarvelStageFile(TarvelStagedFile *file, const char *path, const char *bytes, size_t size);
// Renames the staged files over their targets in array order. 0 when every target has its new
// content; -1 when one could not be replaced, with every target as it was. No staged file is
// left either way.
int TarvelCommitFiles(TarvelStagedFile *files, int count);
void TarvelDiscardFiles(TarvelStagedFile *files, int count);

/* ---- startup.cpp: start-up, signal loop, the daemon's lock ----------------------------- */

extern UpnpDevice_Handle DeviceHandle;  // -1 until UpnpRegisterRootDevice
extern const int DefaultAdvrExpire;     // 1800
extern pthread_mutex_t DeviceMutex;     // guards ServiceTable and PortMapTable

// Set once the daemon is stopping (SIGINT/SIGTERM) or its device has been withdrawn: a handler
// that takes DeviceMutex after this must not start its work (see startup.cpp).
extern std::atomic<int> DeviceStopping;

// Every handler's first step: takes DeviceMutex and returns true, or returns false with the
// mutex NOT held when the daemon is stopping, so that no handler starts work after shutdown has
// begun while queued requests still drain quickly (libupnp's UpnpFinish waits for them).
bool TarvelDeviceLock(void);
void TarvelDeviceUnlock(void);
// The holder of DeviceMutex has made its last change to the tables and the router's files and
// keeps the lock only to wait for an outside command: from here the shutdown no longer waits
// for it, and the process may end before the command does.
void TarvelDeviceWorkDone(void);
// Called by RequestConnection with DeviceMutex held: the main thread withdraws the device and
// stops libupnp once the request has been answered (libupnp cannot be stopped from one of its
// own worker threads).
void TarvelRequestWithdrawal(void);

void TarvelPrintUsage(void);
[[noreturn]] void TarvelFatalOutOfMemory(void);
// 0 with *port set for the two accepted forms, -1 for anything else.
int TarvelParseCommandLine(int argc, char **argv, int *port);
// main's body: never returns.
[[noreturn]] void TarvelMain(int argc, char **argv);

/* ---- config.cpp: router configuration files -------------------------------------------- */

enum { CONFIG_LINE_MAX = 40959 };  // characters kept of one compacted line

extern char *LanIpAddress;             // nullptr until TarvelGetLanAddress finds one
extern std::atomic<int> UpdateEnable;  // 1 at process start

// Reads the next compacted line of an untrusted file into lineBuf (CONFIG_LINE_MAX + 1 bytes).
bool TarvelReadConfigLine(FILE *file, char *lineBuf);
int TarvelGetLanAddress(void);
int TarvelGetUpdateEnable(void);

/* ---- description.cpp: the device description file -------------------------------------- */

int TarvelWriteDescription(int port);

/* ---- lookup.cpp: description and argument lookup --------------------------------------- */

char *TarvelUtilGetFirstDocumentItem(IXML_Document *document, const char *tagName);
char *TarvelUtilGetFirstElementItem(IXML_Element *element, const char *tagName);
// scope: a document or an element node. Node handles belong to their document: only the
// returned node list is the caller's to free (ixmlNodeList_free).
IXML_NodeList *TarvelUtilGetFirstServiceList(IXML_Node *scope);
IXML_Node *TarvelUtilGetFirstDeviceList(IXML_Node *scope);
int TarvelUtilFindAndParseService(IXML_Document *description, const char *descriptionUrl,
                                  const char *serviceType, char **serviceId, char **eventUrl,
                                  char **controlUrl, int level);

/* ---- counters.cpp: interface traffic counters ------------------------------------------ */

enum { COUNTER_BYTES_SENT = 0, COUNTER_BYTES_RECEIVED = 1, COUNTER_PACKETS_SENT = 2,
       COUNTER_PACKETS_RECEIVED = 3, COUNTER_KINDS = 4 };

extern float CounterBase[COUNTER_KINDS];  // bytes sent, bytes received, packets sent, received

int TarvelReadInterfaceCounters(float destination[COUNTER_KINDS]);
char *TarvelGetInterfaceCounter(int kind);

/* ---- state_tables.cpp: service state tables -------------------------------------------- */

enum { SERVICE_NAME_SIZE = 100, SERVICE_MAX_VARS = 11, SERVICE_VALUE_SIZE = 64 };
enum { SERVICE_L3FWD = 0, SERVICE_COMMON_IF = 1, SERVICE_IP_CONN = 2, SERVICE_COUNT = 3 };

// Variable indexes of WANCommonInterfaceConfig.
enum { COMMON_IF_WAN_ACCESS_TYPE = 0, COMMON_IF_UPSTREAM_MAX_BIT_RATE = 1,
       COMMON_IF_DOWNSTREAM_MAX_BIT_RATE = 2, COMMON_IF_PHYSICAL_LINK_STATUS = 3,
       COMMON_IF_MAXIMUM_ACTIVE_CONNECTIONS = 4, COMMON_IF_TOTAL_BYTES_SENT = 5,
       COMMON_IF_TOTAL_BYTES_RECEIVED = 6, COMMON_IF_TOTAL_PACKETS_SENT = 7,
       COMMON_IF_TOTAL_PACKETS_RECEIVED = 8, COMMON_IF_PERSONAL_FIREWALL_ENABLED = 9,
       COMMON_IF_X_UPTIME = 10, COMMON_IF_VAR_COUNT = 11 };

// Variable indexes of WANIPConnection.
enum { IP_CONN_CONNECTION_TYPE = 0, IP_CONN_POSSIBLE_CONNECTION_TYPES = 1,
       IP_CONN_CONNECTION_STATUS = 2, IP_CONN_UPTIME = 3, IP_CONN_LAST_CONNECTION_ERROR = 4,
       IP_CONN_RSIP_AVAILABLE = 5, IP_CONN_NAT_ENABLED = 6, IP_CONN_EXTERNAL_IP_ADDRESS = 7,
       IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES = 8, IP_CONN_X_NAME = 9, IP_CONN_VAR_COUNT = 10 };

struct TarvelService {
    char UDN[SERVICE_NAME_SIZE];
    char ServiceId[SERVICE_NAME_SIZE];
    char ServiceType[SERVICE_NAME_SIZE];
    const char *VariableName[SERVICE_MAX_VARS];
    char *VariableStrVal[SERVICE_MAX_VARS];
    int VariableCount;
};

extern TarvelService ServiceTable[SERVICE_COUNT];
extern const char *const DeviceUDNs[SERVICE_COUNT];
extern const char *const ServiceTypes[SERVICE_COUNT];
extern const char *const ServiceIds[SERVICE_COUNT];
extern char L3FwdValue[1][SERVICE_VALUE_SIZE];
extern char CommonIfValues[COMMON_IF_VAR_COUNT][SERVICE_VALUE_SIZE];
extern char IpConnValues[IP_CONN_VAR_COUNT][SERVICE_VALUE_SIZE];
extern time_t DeviceStartTime;

int TarvelDeviceStateTableInit(const char *descriptionUrl);
// The build after the download: takes the parsed description (and always frees it).
int TarvelDeviceStateTableBuild(IXML_Document *description, const char *descriptionUrl);
// Stores text in a value buffer, cut to SERVICE_VALUE_SIZE - 1 characters.
void TarvelSetValue(char *valueBuffer, const char *text);

/* ---- portmap_store.cpp: port-mapping table and record file ----------------------------- */

enum { PORTMAP_MAX = 128, PORTMAP_PROTOCOL_SIZE = 6, PORTMAP_CLIENT_SIZE = 32,
       PORTMAP_DESCRIPTION_SIZE = 34 };

struct PortMapEntry {
    int Enabled;
    int LeaseDuration;
    int ExternalPort;
    int InternalPort;
    char Protocol[PORTMAP_PROTOCOL_SIZE];
    char InternalClient[PORTMAP_CLIENT_SIZE];
    char Description[PORTMAP_DESCRIPTION_SIZE];
};

extern PortMapEntry PortMapTable[PORTMAP_MAX];
extern int PortMapCount;

// One AddPortMapping, its numbers converted; the texts are the request's.
struct PortMapRequest {
    int ExternalPort;
    const char *Protocol;
    int InternalPort;
    const char *InternalClient;
    int Enabled;
    const char *Description;
    int LeaseDuration;
};

enum { PORTMAP_UNCHANGED = 0, PORTMAP_ADDED = 1, PORTMAP_UPDATED = 2, PORTMAP_REMOVED = 3 };

// What one change of the table replaced, so that the change can be taken back.
struct PortMapUndo {
    int Change;  // PORTMAP_UNCHANGED, _ADDED, _UPDATED or _REMOVED
    int Position;
    PortMapEntry Entry;  // the entry as it was before an update or a removal
};

int TarvelLoadPortMappings(void);
int TarvelParsePortMappingLine(const char *line, int *count);
// Saves the table: the record file and, with forwardRules, the configuration's FIREWALL_FORWARD
// line, each replaced whole; both are written or neither changes. 0, or -1.
int TarvelSavePortMappings(bool forwardRules);
// LAN prefix: LanIpAddress up to and including its last '.'.
int TarvelClientOnLan(const char *client);             // 1 when client begins with the prefix
const char *TarvelClientHostPart(const char *client);  // the text after the last '.'

// The table's rules for the actions. Position of the last entry with this key (protocol
// compared without regard to ASCII case), -1 when there is none.
int TarvelPortMapFind(int externalPort, const char *protocol);
// Adds the mapping, or updates the last one with its key. 0 with *rulesChanged telling whether
// its forwarding rule changed, or -1 with nothing changed when a new key finds the table full.
int TarvelPortMapPut(const PortMapRequest *request, PortMapUndo *undo, bool *rulesChanged);
// Removes the entry at position; *wasActive tells whether it had a forwarding rule.
void TarvelPortMapRemove(int position, PortMapUndo *undo, bool *wasActive);
// Takes back the change that undo describes, PortMappingNumberOfEntries included.
void TarvelPortMapUndo(const PortMapUndo *undo);

/* ---- firewall_rules.cpp: forwarding rules in the router configuration ------------------ */

// The configuration with its FIREWALL_FORWARD lines made from the table: a new heap text of
// *size bytes for the caller to free. 0, or -1 with *text nullptr.
int TarvelFormatFirewallForward(char **text, size_t *size);

/* ---- callback.cpp: device callback and request dispatch -------------------------------- */

int TarvelDeviceCallbackEventHandler(Upnp_EventType eventType, const void *event, void *cookie);
int TarvelDeviceHandleGetVarRequest(UpnpStateVarRequest *request);
int TarvelDeviceHandleActionRequest(UpnpActionRequest *request);
int TarvelDeviceHandleSubscriptionRequest(const UpnpSubscriptionRequest *request);
// The success answer of every action; body nullptr for an action without out-arguments.
void TarvelActionResponse(UpnpActionRequest *request, const char *serviceType, const char *body);
// UpnpNotify of the ten WANIPConnection variables; the caller holds DeviceMutex.
void TarvelNotifyIpConnection(void);

/* ---- query_actions.cpp: the eleven query actions --------------------------------------- */

int TarvelGetConnectionTypeInfo(UpnpActionRequest *request);
int TarvelGetNATRSIPStatus(UpnpActionRequest *request);
int TarvelGetStatusInfo(UpnpActionRequest *request);
int TarvelGetExternalIPAddress(UpnpActionRequest *request);
int TarvelGetGenericPortMappingEntry(UpnpActionRequest *request);
int TarvelGetSpecificPortMappingEntry(UpnpActionRequest *request);
int TarvelGetCommonLinkProperties(UpnpActionRequest *request);
int TarvelGetTotalCounter(int kind, UpnpActionRequest *request);
// A decimal argument text (hostile), read as TarvelDecimalValue reads it.
int TarvelArgumentToInt(const char *text);

/* ---- portmap_actions.cpp: AddPortMapping and DeletePortMapping ------------------------- */

// Both return 1, UPNP_E_INVALID_ARGUMENT for a refused request, or UPNP_SOAP_E_ACTION_FAILED
// when the change could not be saved and was taken back.

int TarvelAddPortMapping(UpnpActionRequest *request);
int TarvelDeletePortMapping(UpnpActionRequest *request);

/* ---- connection_actions.cpp: ForceTermination and RequestConnection -------------------- */

int TarvelForceTermination(UpnpActionRequest *request);
int TarvelRequestConnection(UpnpActionRequest *request);

/* ---- process.cpp: starting the router's scripts ---------------------------------------- */

// Runs "/bin/sh -c command" with SIGHUP, SIGINT and SIGTERM unblocked and descriptors 3 and
// up closed, and waits for it. Returns the shell's wait status, or -1 when it could not be
// started.
int TarvelRunShellCommand(const char *command);
// Starts path with one argument word, detached (double fork, own session, descriptors 3 to
// 255 closed, the three signals unblocked); waits only for the intermediate child.
// Returns 0 when the first fork succeeded, -1 when not.
int TarvelStartDetached(const char *path, const char *argv0, const char *word);

/* ---- upnp_adapter.cpp: libupnp 1.14's start-up quirks ---------------------------------- */

// Starts libupnp on the interface that carries lanAddress; libupnp's error number otherwise
// (UPNP_E_INVALID_INTERFACE when no interface carries it or libupnp serves on another of its
// addresses, UPNP_E_SOCKET_BIND when libupnp could not take the port). The caller stops
// libupnp (UpnpFinish) on failure.
int TarvelUpnpStart(const char *lanAddress, unsigned short port);
// Refuses a state-variable query with errorCode/errorText (libupnp 1.14 sends 404 and a text of
// its own on the wire).
void TarvelUpnpRefuseStateVar(UpnpStateVarRequest *request, int errorCode, const char *errorText);

#endif
