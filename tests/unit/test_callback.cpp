// Tests of the device callback: action dispatch, the shared action response, state-variable
// queries, the stopping daemon's refusals, and the command-line forms of start-up.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "action_test.h"
#include "texts.h"

// Calls the daemon's request handlers directly, with real libupnp records but no running library,
// and checks what they leave in those records. Tables of cases name a device, a service and an
// action or variable; Dispatch and Query build the record, call the handler, copy its results out
// and free it. The tests share the daemon's globals (port-mapping table, UpdateEnable,
// DeviceStopping, DeviceMutex), so they depend on the fixture's set-up and tear-down to start from
// a known state. The command-line tests at the end need no device state and use no fixture.
static const char IpUdn[] = "uuid:upnp-WANConnectionDevice-1_0-0093817264r0";
static const char CommonUdn[] = "uuid:upnp-WANDevice-1_0-0093817264r0";
static const char RootUdn[] = "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0";
static const char IpSid[] = "urn:upnp-org:serviceId:WANIPConnection";
static const char CommonSid[] = "urn:upnp-org:serviceId:WANCommonInterfaceConfig";
static const char L3Sid[] = "urn:upnp-org:serviceId:L3Forwarding1";
static const char L3Type[] = "urn:schemas-upnp-org:service:Layer3Forwarding:1";

// eth0 with distinct numbers for each counter: received 1000 bytes in 10 packets, sent 2000
// bytes in 20 packets.
static const char DevFile[] =
    "Inter-|   Receive                            |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
    "  eth0:    1000      10    0    0    0     0          0         0     2000      20"
    "    0    0    0     0       0          0\n";

// Adds to the base fixture a rebuild of the state tables and wrappers that return a request's
// outcome by value, so that a test can compare it after the record is gone.
class CallbackTest : public ActionTest {
  protected:
    void TearDown() override
    {
        // Tests here set this global to 0, 2 or -1, and the base fixture does not touch it;
        // without this line the write actions would stay refused in the next test.
        UpdateEnable = 1;
        ActionTest::TearDown();
    }

    // The tables as start-up builds them, then the counters of DevFile as the kernel's.
    void Rebuild()
    {
        PortMapCount = 0;
        memset(CounterBase, 0, sizeof CounterBase);
        // The counters file is absent while the tables are built and written only afterwards, so
        // the build cannot take its numbers in. The counter cases then expect them whole, such as
        // 2000 bytes sent.
        unlink(Path("dev").c_str());
        IXML_Document *description = ixmlParseBuffer(TestDescription);
        ASSERT_NE(description, nullptr);
        ASSERT_EQ(TarvelDeviceStateTableBuild(description, "http://192.168.1.1:8091/descrip.xml"),
                  0);
        FixtureWrite(Path("dev"), DevFile);
    }

    // What a dispatched action left in its request, copied before the request is freed. An empty
    // response means that there was no result document.
    struct Answer {
        int returned;
        int errCode;
        std::string errStr;
        std::string response;
    };

    // The caller owns the record and releases it with ActionRequestFree, which also frees both
    // documents. ActionRequestNew fills in only the action name and the parsed body, so the device
    // and service identity are added here.
    static UpnpActionRequest *Request(const char *udn, const char *serviceId, const char *action,
                                      const char *serviceType, const ActionArgs &args = {})
    {
        UpnpActionRequest *request = ActionRequestNew(action, serviceType, args);
        UpnpActionRequest_strcpy_DevUDN(request, udn);
        UpnpActionRequest_strcpy_ServiceID(request, serviceId);
        return request;
    }

    static Answer Dispatch(const char *udn, const char *serviceId, const char *action,
                           const ActionArgs &args = {})
    {
        // IpConnType goes with actions of the other services too. The counter cases still expect
        // success, so the handler has to be found by device, service id and name, not by the
        // namespace of the action element.
        UpnpActionRequest *request = Request(udn, serviceId, action, IpConnType, args);
        Answer answer;
        answer.returned = TarvelDeviceHandleActionRequest(request);
        answer.errCode = UpnpActionRequest_get_ErrCode(request);
        // The accessor gives a pointer into the record, which is deleted below; the std::string
        // keeps the text.
        answer.errStr = UpnpActionRequest_get_ErrStr_cstr(request);
        answer.response = ActionResultText(request);
        ActionRequestFree(request);
        return answer;
    }

    // hasValue tells a null value from an empty one, since value is "" in both cases.
    struct VarAnswer {
        int returned;
        int errCode;
        std::string errStr;
        bool hasValue;
        std::string value;
    };

    static VarAnswer Query(const char *udn, const char *serviceId, const char *name)
    {
        UpnpStateVarRequest *request = UpnpStateVarRequest_new();
        UpnpStateVarRequest_strcpy_DevUDN(request, udn);
        UpnpStateVarRequest_strcpy_ServiceID(request, serviceId);
        UpnpStateVarRequest_strcpy_StateVarName(request, name);
        VarAnswer answer;
        answer.returned = TarvelDeviceHandleGetVarRequest(request);
        answer.errCode = UpnpStateVarRequest_get_ErrCode(request);
        answer.errStr = UpnpStateVarRequest_get_ErrStr_cstr(request);
        // Read once and tested for null before use: a refused query is expected to leave no value,
        // and a std::string must not be built from a null pointer.
        const char *value = UpnpStateVarRequest_get_CurrentVal_cstr(request);
        answer.hasValue = value != nullptr;
        answer.value = value != nullptr ? value : "";
        UpnpStateVarRequest_delete(request);
        return answer;
    }
};

// A complete argument list, mapping external TCP port 880 to port 80 of 192.168.1.100. A refusal
// of a request that carries it cannot be put down to a missing argument.
static const ActionArgs AddArgs = {
    {"NewRemoteHost", ""}, {"NewExternalPort", "880"}, {"NewProtocol", "TCP"},
    {"NewInternalPort", "80"}, {"NewInternalClient", "192.168.1.100"}, {"NewEnabled", "1"},
    {"NewPortMappingDescription", "web"}, {"NewLeaseDuration", "0"}};

// Which handler ran is told by what only it answers: an element of its response, or -501
// for a handler that finds its arguments missing (the request carries none).
struct DispatchCase {
    const char *udn;
    const char *serviceId;
    const char *action;
    // Given to the global UpdateEnable before the call; only the value 1 makes the write actions
    // available.
    int updateEnable;
    int errCode;
    const char *errStr;    // "" when the action succeeds
    const char *evidence;  // element in the response, or the whole response text
};

// Comes with 401, when no handler is selected at all. The text below comes with -501, when a
// handler ran and refused, so the pair shows how far a request got.
static const char *const NoHandler = "Invalid Action";
static const char *const BadArgs = "Invalid Args";

// Evidence is searched for only in rows with error code 0; the others must have an empty response.
// The counter rows include the bracket before the number, so ">20</NewTotalPacketsSent>" matches
// 20 but not 120.
static const DispatchCase DispatchCases[] = {
    // WANIPConnection, in table order.
    {IpUdn, IpSid, "GetConnectionTypeInfo", 1, 0, "", "<NewConnectionType>IP_Routed<"},
    {IpUdn, IpSid, "GetNATRSIPStatus", 1, 0, "", "<NewRSIPAvailable>1</NewRSIPAvailable>"},
    {IpUdn, IpSid, "GetStatusInfo", 1, 0, "", "<NewConnectionStatus>Connected<"},
    {IpUdn, IpSid, "GetExternalIPAddress", 1, 0, "", ">192.168.1.1</NewExternalIPAddress>"},
    {IpUdn, IpSid, "GetGenericPortMappingEntry", 1, -501, BadArgs, ""},
    {IpUdn, IpSid, "GetSpecificPortMappingEntry", 1, -501, BadArgs, ""},
    {IpUdn, IpSid, "ForceTermination", 1, 0, "",
     "<u:ForceTerminationResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
     "</u:ForceTerminationResponse>"},
    {IpUdn, IpSid, "RequestConnection", 1, 0, "", "<u:RequestConnectionResponse"},
    {IpUdn, IpSid, "DeletePortMapping", 1, -501, BadArgs, ""},
    {IpUdn, IpSid, "AddPortMapping", 1, -501, BadArgs, ""},
    // The write actions exist only while updates are enabled, exactly 1.
    {IpUdn, IpSid, "ForceTermination", 0, 401, NoHandler, ""},
    {IpUdn, IpSid, "RequestConnection", 0, 401, NoHandler, ""},
    {IpUdn, IpSid, "DeletePortMapping", 0, 401, NoHandler, ""},
    {IpUdn, IpSid, "AddPortMapping", 0, 401, NoHandler, ""},
    {IpUdn, IpSid, "AddPortMapping", 2, 401, NoHandler, ""},
    {IpUdn, IpSid, "AddPortMapping", -1, 401, NoHandler, ""},
    {IpUdn, IpSid, "GetStatusInfo", 0, 0, "", "<NewConnectionStatus>Connected<"},
    // WANCommonInterfaceConfig: each counter action asks for its own counter.
    {CommonUdn, CommonSid, "GetTotalBytesSent", 1, 0, "", ">2000</NewTotalBytesSent>"},
    {CommonUdn, CommonSid, "GetTotalBytesReceived", 1, 0, "", ">1000</NewTotalBytesReceived>"},
    {CommonUdn, CommonSid, "GetTotalPacketsSent", 1, 0, "", ">20</NewTotalPacketsSent>"},
    {CommonUdn, CommonSid, "GetTotalPacketsReceived", 1, 0, "", ">10</NewTotalPacketsReceived>"},
    {CommonUdn, CommonSid, "GetCommonLinkProperties", 1, 0, "", "<NewWANAccessType>Ethernet<"},
    {CommonUdn, CommonSid, "GetCommonLinkProperties", 0, 0, "", "<NewPhysicalLinkStatus>Up<"},
    // Names are looked up in the table of the service addressed only.
    {IpUdn, IpSid, "GetTotalBytesSent", 1, 401, NoHandler, ""},
    {CommonUdn, CommonSid, "GetStatusInfo", 1, 401, NoHandler, ""},
    {CommonUdn, CommonSid, "AddPortMapping", 1, 401, NoHandler, ""},
    // Layer3Forwarding has no action at all.
    {RootUdn, L3Sid, "GetDefaultConnectionService", 1, 401, NoHandler, ""},
    {RootUdn, L3Sid, "SetDefaultConnectionService", 1, 401, NoHandler, ""},
    {RootUdn, L3Sid, "GetStatusInfo", 1, 401, NoHandler, ""},
    // Exact, case-sensitive names and identities.
    {IpUdn, IpSid, "getstatusinfo", 1, 401, NoHandler, ""},
    {IpUdn, IpSid, "GetStatusInfo ", 1, 401, NoHandler, ""},
    {IpUdn, IpSid, "GetStatus", 1, 401, NoHandler, ""},
    {IpUdn, IpSid, "", 1, 401, NoHandler, ""},
    {IpUdn, "urn:upnp-org:serviceId:wanipconnection", "GetStatusInfo", 1, 401, NoHandler, ""},
    {"uuid:upnp-wanconnectiondevice-1_0-0093817264r0", IpSid, "GetStatusInfo", 1, 401,
     NoHandler, ""},
    {CommonUdn, IpSid, "GetStatusInfo", 1, 401, NoHandler, ""},
    {IpUdn, CommonSid, "GetTotalBytesSent", 1, 401, NoHandler, ""},
    {"", "", "GetStatusInfo", 1, 401, NoHandler, ""},
};

// Runs the whole table in one test, so a row must not depend on the row before it. Tables,
// counters and UpdateEnable are therefore set anew for each.
TEST_F(CallbackTest, DispatchSelectsTheHandlerByDeviceServiceAndName)
{
    for (const DispatchCase &c : DispatchCases) {
        // Names the row in a failure message; the expectations below have the same source position
        // for every row.
        SCOPED_TRACE(std::string(c.udn) + " | " + c.serviceId + " | " + c.action +
                     " | UpdateEnable " + std::to_string(c.updateEnable));
        // Every case starts from the tables of start-up (ForceTermination marks the link down).
        Rebuild();
        UpdateEnable = c.updateEnable;
        Answer answer = Dispatch(c.udn, c.serviceId, c.action);
        EXPECT_EQ(answer.errCode, c.errCode);
        // The dispatcher returns the same code that it stores in the record, 0, 401 or -501, so
        // both are held against one column.
        EXPECT_EQ(answer.returned, c.errCode);
        EXPECT_EQ(answer.errStr, c.errStr);
        if (c.errCode != 0)
            EXPECT_EQ(answer.response, "");
        else
            EXPECT_NE(answer.response.find(c.evidence), std::string::npos) << answer.response;
    }
}

// Sends the same request twice with only UpdateEnable changed. The success of the second shows
// that the first was refused because of the switch and not because of its arguments, and the
// refusal must reach neither the table nor the record file.
TEST_F(CallbackTest, WriteActionRefusedWhileUpdatesDisabledChangesNothing)
{
    UpdateEnable = 0;
    Answer answer = Dispatch(IpUdn, IpSid, "AddPortMapping", AddArgs);
    EXPECT_EQ(answer.errCode, 401);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_FALSE(FixtureExists(Path("portmapping.conf")));

    UpdateEnable = 1;
    answer = Dispatch(IpUdn, IpSid, "AddPortMapping", AddArgs);
    EXPECT_EQ(answer.errCode, 0);
    EXPECT_EQ(answer.response, EmptyResponse("AddPortMapping", IpConnType));
    EXPECT_EQ(PortMapCount, 1);
}

TEST_F(CallbackTest, ActionsFollowTheFixedIdsNotTheDescriptionsIds)
{
    // A description with other service ids: the records carry them, the dispatcher does not.
    std::string description = TestDescription;
    const std::string fixed = "urn:upnp-org:serviceId:WANIPConnection";
    // If TestDescription no longer held this id, find would give npos and replace would throw
    // std::out_of_range, which fails the test instead of letting it run on an unchanged
    // description.
    description.replace(description.find(fixed), fixed.size(), "urn:upnp-org:serviceId:WANIPConn1");
    IXML_Document *document = ixmlParseBuffer(description.c_str());
    ASSERT_NE(document, nullptr);
    // Set-up has already built the tables once. This second build has to replace the service ids
    // in them, or the last query of this test would still be answered.
    ASSERT_EQ(TarvelDeviceStateTableBuild(document, "http://192.168.1.1:8091/descrip.xml"), 0);

    // The two lookups must differ: the id from the description gets 401 for an action but finds
    // the variable, while the fixed id gets 404 for the same variable.
    EXPECT_EQ(Dispatch(IpUdn, "urn:upnp-org:serviceId:WANIPConn1", "GetStatusInfo").errCode, 401);
    VarAnswer found = Query(IpUdn, "urn:upnp-org:serviceId:WANIPConn1", "ConnectionStatus");
    EXPECT_EQ(found.returned, 1);
    EXPECT_EQ(found.value, "Connected");
    EXPECT_EQ(Query(IpUdn, IpSid, "ConnectionStatus").errCode, 404);
}

TEST_F(CallbackTest, HandlerFailureLeavesNoResponseDocument)
{
    // All three arguments are present, but the table is empty after set-up, so -501 stands here
    // for an entry that was not found. The dispatch table reaches the same code through missing
    // arguments.
    Answer answer = Dispatch(IpUdn, IpSid, "GetSpecificPortMappingEntry",
                             {{"NewRemoteHost", ""}, {"NewExternalPort", "880"},
                              {"NewProtocol", "TCP"}});
    EXPECT_EQ(answer.errCode, -501);
    EXPECT_EQ(answer.errStr, "Invalid Args");
    EXPECT_EQ(answer.response, "");
}

// A change that cannot be saved is refused as failed, not as a bad argument, and leaves
// nothing behind: the control point may try again once the router has room.
TEST_F(CallbackTest, ChangeThatCannotBeSavedIsAnsweredActionFailed)
{
    ASSERT_EQ(mkdir(Path("portmapping.conf").c_str(), 0700), 0);
    Answer answer = Dispatch(IpUdn, IpSid, "AddPortMapping", AddArgs);
    EXPECT_EQ(answer.errCode, 501);
    EXPECT_EQ(answer.returned, 501);
    EXPECT_EQ(answer.errStr, "Action Failed");
    EXPECT_EQ(answer.response, "");
    EXPECT_EQ(PortMapCount, 0);
}

TEST_F(CallbackTest, StoppingDaemonRefusesEveryRequestWithoutDoingIt)
{
    // Set directly, without the lock, which is fine here because no other thread is running. Both
    // entry points must now refuse, with the codes of an unknown action (401) and an unknown
    // variable (404).
    DeviceStopping = 1;
    Answer answer = Dispatch(IpUdn, IpSid, "AddPortMapping", AddArgs);
    EXPECT_EQ(answer.errCode, 401);
    EXPECT_EQ(answer.errStr, "Invalid Action");
    EXPECT_EQ(answer.response, "");
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_FALSE(FixtureExists(Path("portmapping.conf")));

    // A read-only action is refused as well, not just those that would change the table.
    EXPECT_EQ(Dispatch(IpUdn, IpSid, "GetStatusInfo").errCode, 401);

    VarAnswer query = Query(IpUdn, IpSid, "ConnectionStatus");
    EXPECT_EQ(query.returned, 0);
    EXPECT_EQ(query.errCode, 404);
    EXPECT_FALSE(query.hasValue);

    // Refused handlers leave the lock free.
    EXPECT_FALSE(TarvelDeviceLock());
    // A trylock reports a mutex left locked as a failed assertion; a plain lock would hang the
    // test instead. It is released at once because TarvelDeviceLock needs it below.
    ASSERT_EQ(pthread_mutex_trylock(&DeviceMutex), 0);
    pthread_mutex_unlock(&DeviceMutex);
    DeviceStopping = 0;
    // A true result means that the caller now holds DeviceMutex and must unlock it. The failing
    // trylock after it proves that the mutex is really held.
    ASSERT_TRUE(TarvelDeviceLock());
    EXPECT_NE(pthread_mutex_trylock(&DeviceMutex), 0);
    TarvelDeviceUnlock();
}

// Until the thread sleeps in the kernel (state S in /proc): a handler started by a test can
// block on nothing but DeviceMutex, which the test holds.
static bool WaitUntilAsleep(const std::atomic<pid_t> &tid)
{
    for (int i = 0; i < 10000; i++) {  // up to 10 s
        if (tid != 0) {
            std::string stat =
                FixtureRead("/proc/self/task/" + std::to_string(tid.load()) + "/stat");
            size_t end = stat.rfind(')');
            if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S')
                return true;
        }
        usleep(1000);
    }
    return false;
}

// A handler that is already waiting for the lock when shutdown begins must not start its work.
TEST_F(CallbackTest, HandlerWaitingForTheLockDuringShutdownDoesNothing)
{
    pthread_mutex_lock(&DeviceMutex);
    struct Shared {
        UpnpActionRequest *request;
        int errCode;
        std::atomic<pid_t> tid;
    } shared = {Request(IpUdn, IpSid, "AddPortMapping", IpConnType, AddArgs), 0, {0}};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, [](void *arg) -> void * {
        Shared *s = static_cast<Shared *>(arg);
        s->tid = gettid();
        s->errCode = TarvelDeviceHandleActionRequest(s->request);
        return nullptr;
    }, &shared), 0);
    // The shutdown's order: take the lock (held here), mark stopping, release; once the
    // handler waits for it.
    EXPECT_TRUE(WaitUntilAsleep(shared.tid));
    DeviceStopping = 1;
    pthread_mutex_unlock(&DeviceMutex);
    pthread_join(thread, nullptr);
    EXPECT_EQ(shared.errCode, 401);
    EXPECT_EQ(PortMapCount, 0);
    EXPECT_FALSE(FixtureExists(Path("portmapping.conf")));
    ActionRequestFree(shared.request);
}

TEST_F(CallbackTest, CallbackRoutesByEventType)
{
    UpnpActionRequest *action = Request(RootUdn, L3Sid, "GetStatusInfo", L3Type);
    // The callback returns 0 even for a refused action; the outcome is in the record. The 401
    // shows that the request went through the dispatcher, since a new record has error code 0.
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_CONTROL_ACTION_REQUEST, action, nullptr), 0);
    EXPECT_EQ(UpnpActionRequest_get_ErrCode(action), 401);
    ActionRequestFree(action);

    UpnpStateVarRequest *query = UpnpStateVarRequest_new();
    UpnpStateVarRequest_strcpy_DevUDN(query, RootUdn);
    UpnpStateVarRequest_strcpy_ServiceID(query, L3Sid);
    UpnpStateVarRequest_strcpy_StateVarName(query, "DefaultConnectionService");
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_CONTROL_GET_VAR_REQUEST, query, nullptr), 0);
    // The value in the record shows that this event type was routed to the variable query.
    EXPECT_STREQ(UpnpStateVarRequest_get_CurrentVal_cstr(query), "WANIPConnection");
    UpnpStateVarRequest_delete(query);

    // Other events are ignored, whatever record comes with them.
    action = Request(IpUdn, IpSid, "AddPortMapping", IpConnType, AddArgs);
    // The record is a complete AddPortMapping request, which would add an entry if either event
    // were taken for an action. Error code 0 and an empty table show that it was left alone.
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_EVENT_RECEIVED, action, nullptr), 0);
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_DISCOVERY_SEARCH_RESULT, action, nullptr), 0);
    EXPECT_EQ(UpnpActionRequest_get_ErrCode(action), 0);
    EXPECT_EQ(PortMapCount, 0);
    ActionRequestFree(action);
    // A null record must be tolerated even for an event type that is normally routed to a handler.
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_CONTROL_ACTION_REQUEST, nullptr, nullptr), 0);
}

TEST_F(CallbackTest, SubscriptionWithoutRunningLibraryIsHarmless)
{
    UpnpSubscriptionRequest *request = UpnpSubscriptionRequest_new();
    UpnpSubscriptionRequest_strcpy_UDN(request, IpUdn);
    UpnpSubscriptionRequest_strcpy_ServiceId(request, IpSid);
    UpnpSubscriptionRequest_strcpy_SID(request, "uuid:00000000-0000-0000-0000-000000000000");
    // The handler gives 1 although libupnp was never started, and the callback does not pass that
    // number on: it returns 0 for the same request.
    EXPECT_EQ(TarvelDeviceHandleSubscriptionRequest(request), 1);
    EXPECT_EQ(TarvelDeviceCallbackEventHandler(UPNP_EVENT_SUBSCRIPTION_REQUEST, request, nullptr),
              0);
    // A stopping daemon gives the same result for a subscription, unlike actions and queries,
    // which report an error in their record.
    DeviceStopping = 1;
    EXPECT_EQ(TarvelDeviceHandleSubscriptionRequest(request), 1);
    DeviceStopping = 0;
    UpnpSubscriptionRequest_delete(request);
    // The lock is free again afterwards.
    ASSERT_EQ(pthread_mutex_trylock(&DeviceMutex), 0);
    pthread_mutex_unlock(&DeviceMutex);
}

/* ---- action response ---- */

struct ResponseCase {
    // Goes into the request as its action name; the expected element is this name with "Response"
    // added.
    const char *action;
    const char *serviceType;
    const char *body;  // nullptr: no out-arguments
    const char *text;  // nullptr: no document
};

// The expected text is the whole document as ActionResultText prints it, without prolog and line
// ends. A null body and an empty one must give the same empty element, and the last two rows have
// bodies that do not parse.
static const ResponseCase ResponseCases[] = {
    {"GetNATRSIPStatus", "urn:schemas-upnp-org:service:WANIPConnection:1",
     "<NewRSIPAvailable>1</NewRSIPAvailable><NewNATEnabled>1</NewNATEnabled>",
     "<u:GetNATRSIPStatusResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
     "<NewRSIPAvailable>1</NewRSIPAvailable><NewNATEnabled>1</NewNATEnabled>"
     "</u:GetNATRSIPStatusResponse>"},
    {"GetTotalBytesSent", "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
     "<NewTotalBytesSent>5</NewTotalBytesSent>",
     "<u:GetTotalBytesSentResponse xmlns:u=\"urn:schemas-upnp-org:service:"
     "WANCommonInterfaceConfig:1\"><NewTotalBytesSent>5</NewTotalBytesSent>"
     "</u:GetTotalBytesSentResponse>"},
    {"AddPortMapping", "urn:schemas-upnp-org:service:WANIPConnection:1", nullptr,
     "<u:AddPortMappingResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
     "</u:AddPortMappingResponse>"},
    // An empty body is a body: the same element, empty.
    {"GetStatusInfo", "urn:schemas-upnp-org:service:WANIPConnection:1", "",
     "<u:GetStatusInfoResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
     "</u:GetStatusInfoResponse>"},
    // The body goes in as it is: markup that does not close is no document at all.
    {"GetExternalIPAddress", "urn:schemas-upnp-org:service:WANIPConnection:1",
     "<NewExternalIPAddress>a<b</NewExternalIPAddress>", nullptr},
    {"GetExternalIPAddress", "urn:schemas-upnp-org:service:WANIPConnection:1",
     "<NewExternalIPAddress>1</NewExternal>", nullptr},
};

TEST_F(CallbackTest, ActionResponseTextAndNamespace)
{
    for (const ResponseCase &c : ResponseCases) {
        SCOPED_TRACE(std::string(c.action) + " body " + (c.body != nullptr ? c.body : "(none)"));
        UpnpActionRequest *request = ActionRequestNew(c.action, c.serviceType, {});
        // 77 is just a stale code. Building the response has to reset it to 0, also in the rows
        // where no document comes out.
        UpnpActionRequest_set_ErrCode(request, 77);
        TarvelActionResponse(request, c.serviceType, c.body);
        EXPECT_EQ(UpnpActionRequest_get_ErrCode(request), 0);
        IXML_Document *result = UpnpActionRequest_get_ActionResult(request);
        if (c.text == nullptr) {
            EXPECT_EQ(result, nullptr);
        } else {
            ASSERT_NE(result, nullptr);
            EXPECT_EQ(ActionResultText(request), c.text);
            // The printed text shows only a prefix and an attribute. The parsed node shows that
            // the prefix is bound to the service type, and its local name comes without the "u:".
            IXML_Node *element = ixmlNode_getFirstChild(reinterpret_cast<IXML_Node *>(result));
            ASSERT_NE(element, nullptr);
            EXPECT_STREQ(ixmlNode_getNamespaceURI(element), c.serviceType);
            EXPECT_EQ(std::string(ixmlNode_getLocalName(element)),
                      std::string(c.action) + "Response");
        }
        ActionRequestFree(request);
    }
}

TEST_F(CallbackTest, ActionResponseIsBuiltWholeAndReplacesAnEarlierOne)
{
    // Long enough that a response cut short by a fixed buffer of a few kilobytes would either not
    // parse or give back a shorter value.
    std::string value(5000, 'x');
    std::string body = "<NewPortMappingDescription>" + value + "</NewPortMappingDescription>";
    UpnpActionRequest *request = ActionRequestNew("GetGenericPortMappingEntry", IpConnType, {});
    // NewEnabled occurs only in this first answer. If the second call kept or extended the earlier
    // document, the element would still be found below.
    TarvelActionResponse(request, IpConnType, "<NewEnabled>1</NewEnabled>");
    TarvelActionResponse(request, IpConnType, body.c_str());
    EXPECT_EQ(ActionResultValue(request, "NewPortMappingDescription"), value);
    EXPECT_EQ(ActionResultValue(request, "NewEnabled"), "(no element)");
    ActionRequestFree(request);
}

/* ---- state-variable queries ---- */

struct QueryCase {
    const char *udn;
    const char *serviceId;
    const char *name;
    const char *value;  // nullptr: not found
};

// The expected values are those of a fresh build, so the counters are "0" and the external address
// is the LAN address of the fixture. Queries change nothing, so all rows share the tables from
// set-up.
static const QueryCase QueryCases[] = {
    {RootUdn, L3Sid, "DefaultConnectionService", "WANIPConnection"},
    {CommonUdn, CommonSid, "WANAccessType", "Ethernet"},
    {CommonUdn, CommonSid, "X_Uptime", "0"},
    {CommonUdn, CommonSid, "TotalBytesSent", "0"},
    {IpUdn, IpSid, "ConnectionType", "IP_Routed"},
    {IpUdn, IpSid, "ExternalIPAddress", "192.168.1.1"},
    {IpUdn, IpSid, "X_Name", "Local Area Connection"},
    // Names match exactly, case included.
    {IpUdn, IpSid, "externalipaddress", nullptr},
    {IpUdn, IpSid, "ExternalIPAddres", nullptr},
    {IpUdn, IpSid, "ExternalIPAddress ", nullptr},
    {IpUdn, IpSid, "", nullptr},
    // A variable of another service.
    {CommonUdn, CommonSid, "ExternalIPAddress", nullptr},
    {IpUdn, IpSid, "WANAccessType", nullptr},
    {RootUdn, L3Sid, "ConnectionStatus", nullptr},
    // Device and service must both be the record's.
    {CommonUdn, IpSid, "ExternalIPAddress", nullptr},
    {IpUdn, CommonSid, "ExternalIPAddress", nullptr},
    {RootUdn, IpSid, "ExternalIPAddress", nullptr},
    {IpUdn, "urn:upnp-org:serviceId:wanipconnection", "ExternalIPAddress", nullptr},
    {"", "", "ExternalIPAddress", nullptr},
};

TEST_F(CallbackTest, StateVariableQueries)
{
    for (const QueryCase &c : QueryCases) {
        SCOPED_TRACE(std::string(c.udn) + " | " + c.serviceId + " | " + c.name);
        VarAnswer answer = Query(c.udn, c.serviceId, c.name);
        if (c.value != nullptr) {
            // A query returns 1 for found and 0 for not found, the reverse of an action's return
            // value, where 0 is success; the error code is in the record in both cases.
            EXPECT_EQ(answer.returned, 1);
            EXPECT_EQ(answer.errCode, 0);
            ASSERT_TRUE(answer.hasValue);
            EXPECT_EQ(answer.value, c.value);
        } else {
            EXPECT_EQ(answer.returned, 0);
            EXPECT_EQ(answer.errCode, 404);
            EXPECT_EQ(answer.errStr, "Invalid Variable");
            // No value with an error: libupnp would send our text from a freed record.
            EXPECT_FALSE(answer.hasValue);
        }
    }
}

TEST_F(CallbackTest, QueryAnswersTheCurrentValueAsACopy)
{
    // Two lines make two entries, and loading them must also bring the count variable up to date,
    // from which the query below answers "2".
    FixtureWrite(Path("portmapping.conf"), "TCP:880:1:100:80:web\nUDP:5000:0:7:5000:voice\n");
    ASSERT_EQ(TarvelLoadPortMappings(), 0);
    UpnpStateVarRequest *request = UpnpStateVarRequest_new();
    UpnpStateVarRequest_strcpy_DevUDN(request, IpUdn);
    UpnpStateVarRequest_strcpy_ServiceID(request, IpSid);
    UpnpStateVarRequest_strcpy_StateVarName(request, "PortMappingNumberOfEntries");
    EXPECT_EQ(TarvelDeviceHandleGetVarRequest(request), 1);
    const char *value = UpnpStateVarRequest_get_CurrentVal_cstr(request);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "2");
    // Equal text at a different address: the answer must not point into the daemon's own table.
    EXPECT_NE(value, IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES]);
    // Changes the daemon's value after the answer was given. The record must still say "2", so a
    // later update cannot alter an answer already handed to libupnp.
    TarvelSetValue(IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES], "9");
    EXPECT_STREQ(UpnpStateVarRequest_get_CurrentVal_cstr(request), "2");
    UpnpStateVarRequest_delete(request);
}

TEST_F(CallbackTest, NotifyWithoutRunningLibraryIsHarmless)
{
    // The notification cannot be sent without a started library. The call still has to return and
    // leave DeviceMutex free, which the trylock checks without risking a hang.
    TarvelNotifyIpConnection();
    ASSERT_EQ(pthread_mutex_trylock(&DeviceMutex), 0);
    pthread_mutex_unlock(&DeviceMutex);
}

/* ---- command line ---- */

struct CommandLineCase {
    std::vector<const char *> args;  // after the program name
    int port;                        // -1: refused
};

// A port is accepted as decimal digits only, from 1025 to 65535, after exactly one -p; no
// arguments at all give 8091. Leading zeros do not count, however many there are, while signs,
// blanks and hexadecimal are refused: 0x1f9b is 8091 and still not taken.
static const CommandLineCase CommandLineCases[] = {
    {{}, 8091},
    {{"-p", "1025"}, 1025},
    {{"-p", "65535"}, 65535},
    {{"-p", "8091"}, 8091},
    {{"-p", "08091"}, 8091},
    {{"-p", "0000000000000000000001025"}, 1025},
    {{"-p", "1024"}, -1},
    {{"-p", "65536"}, -1},
    {{"-p", "0"}, -1},
    {{"-p", ""}, -1},
    {{"-p", "99999999999999999999"}, -1},
    {{"-p", "4294975387"}, -1},  // 8091 beyond 2^32: no wrap-around
    {{"-p", "-8091"}, -1},
    {{"-p", "+8091"}, -1},
    {{"-p", " 8091"}, -1},
    {{"-p", "8091 "}, -1},
    {{"-p", "80a1"}, -1},
    {{"-p", "0x1f9b"}, -1},
    {{"-P", "8091"}, -1},
    {{"--p", "8091"}, -1},
    {{"-p8091"}, -1},
    {{"-p"}, -1},
    {{"8091"}, -1},
    {{""}, -1},
    {{"-p", "8091", "x"}, -1},
    {{"-p", "8091", "-p", "8092"}, -1},
    {{"8091", "-p"}, -1},
};

TEST(CommandLine, AcceptedAndRefusedForms)
{
    for (const CommandLineCase &c : CommandLineCases) {
        std::vector<char *> argv;
        std::string shown = "quillan";
        // The parser takes char ** as main does, so the constness of the literals is cast away; it
        // must not write to these strings.
        argv.push_back(const_cast<char *>("quillan"));
        for (const char *a : c.args) {
            argv.push_back(const_cast<char *>(a));
            shown += std::string(" '") + a + "'";
        }
        // The array ends with a null pointer as main's does, and the count passed below leaves it
        // out: "-p 1025" makes four elements and an argc of 3.
        argv.push_back(nullptr);
        SCOPED_TRACE(shown);
        // A marker outside the accepted answers in the table. A refused command line must leave
        // the caller's port as it was, so 4711 has to survive it.
        int port = 4711;
        int result = TarvelParseCommandLine(static_cast<int>(argv.size()) - 1, argv.data(), &port);
        if (c.port < 0) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(port, 4711);
        } else {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(port, c.port);
        }
    }
}

TEST(CommandLine, UsageGoesToStandardError)
{
    StderrCaptureBegin();
    TarvelPrintUsage();
    // Both parts must come out in this order with nothing before, between or after them.
    EXPECT_EQ(StderrCaptureEnd(), std::string(UsageLine1) + UsageLine2);
    // The comparison above follows any change of the constant; this literal pins the wording of
    // the first line.
    EXPECT_EQ(std::string(UsageLine1), "Usage: quillan [-p portnumber]\n");
}
