// Lookups on real ixml documents: argument texts from SOAP requests and the three services of
// a gateway description, with the exact messages on standard error.
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "fixture.h"

namespace {

// Lets a unique_ptr release the whole ixml tree in one call. Nodes taken from a document point
// into that tree, so they may be used only while its Document is alive, and they are not freed one
// by one.
struct DocumentFree {
    void operator()(IXML_Document *doc) const { ixmlDocument_free(doc); }
};
using Document = std::unique_ptr<IXML_Document, DocumentFree>;

// Text that does not parse records a failure here but still gives back an empty Document, because
// a function that returns a value cannot use the fatal ASSERT macros. Callers therefore test the
// result before they use it.
Document Parse(const std::string &text)
{
    Document doc(ixmlParseBuffer(text.c_str()));
    EXPECT_NE(doc, nullptr) << text;
    return doc;
}

// The cast works because an ixml document structure begins with its own node, so both pointers
// name the same address.
IXML_Node *AsNode(IXML_Document *doc) { return reinterpret_cast<IXML_Node *>(doc); }
IXML_Node *AsNode(const Document &doc) { return AsNode(doc.get()); }

// A heap text from a lookup, as std::string (or "<null>"), freed.
std::string Take(char *text)
{
    // Null gets a text of its own, so a failed lookup cannot be mistaken for an empty string.
    if (text == nullptr)
        return "<null>";
    // The copy has to be made before the free, since the pointer is dead afterwards.
    std::string copy = text;
    free(text);
    return copy;
}

// There is no slash at the end, because the expected URLs are built by appending paths that start
// with one. DescUrl has the same host and port, so resolving a root-relative path against either
// gives the same URL.
const char *const BaseUrl = "http://192.168.1.1:8091";
const char *const DescUrl = "http://192.168.1.1:8091/descrip.xml";
const char *const L3fType = "urn:schemas-upnp-org:service:Layer3Forwarding:1";
const char *const CommonType = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
const char *const IpConnType = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The single name goes into all three URLs, so a test can tell from a returned URL which service
// was picked. The paths start with a slash, so only the scheme, host and port of the base count
// when they are resolved.
std::string Service(const std::string &type, const std::string &id, const std::string &name)
{
    return "<service><serviceType>" + type + "</serviceType><serviceId>" + id +
           "</serviceId><SCPDURL>/" + name + ".xml</SCPDURL><controlURL>/upnp/control/" + name +
           "</controlURL><eventSubURL>/upnp/event/" + name + "</eventSubURL></service>";
}

// Writes the service list before the list of embedded devices. The lookups go by document order,
// so this order makes a device's own services come before those of the devices inside it.
std::string Device(const std::string &type, const std::string &udn, const std::string &services,
                   const std::string &devices)
{
    std::string text = "<device><deviceType>" + type + "</deviceType><friendlyName>Gateway</"
                       "friendlyName><UDN>" + udn + "</UDN>";
    text += "<serviceList>" + services + "</serviceList>";
    // An empty argument leaves the deviceList element out altogether instead of writing an empty
    // one. The innermost device relies on this, as it must have no further list to find.
    if (!devices.empty())
        text += "<deviceList>" + devices + "</deviceList>";
    return text + "</device>";
}

// The base is passed as a finished element, not as a bare URL. An empty string thus gives a
// description without URLBase, while UrlBase("") gives one whose URLBase is present but empty; the
// two lead to different messages.
std::string Root(const std::string &urlBase, const std::string &device)
{
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">\n"
           "\t<specVersion>\n\t\t<major>1</major>\n\t\t<minor>0</minor>\n\t</specVersion>\n" +
           urlBase + device + "</root>\n";
}

std::string UrlBase(const std::string &url) { return "\t<URLBase>" + url + "</URLBase>\n"; }

// These strings are built at start-up from top to bottom, and WanDevice copies the text of this
// one. It has to stay above WanDevice, or that would read a string not yet constructed.
const std::string WanConnDevice =
    Device("urn:schemas-upnp-org:device:WANConnectionDevice:1",
           "uuid:upnp-WANConnectionDevice-1_0-0093817264r0",
           Service(IpConnType, "urn:upnp-org:serviceId:WANIPConnection", "WANIPConn1"), "");
const std::string WanDevice =
    Device("urn:schemas-upnp-org:device:WANDevice:1", "uuid:upnp-WANDevice-1_0-0093817264r0",
           Service(CommonType, "urn:upnp-org:serviceId:WANCommonInterfaceConfig", "WANCommonIFC1"),
           WanConnDevice);
// Kept apart from the device texts so that tests can place the same service in a root device of
// another shape.
const std::string L3fService =
    Service(L3fType, "urn:upnp-org:serviceId:L3Forwarding1", "L3Forwarding1");

// Nests three devices, each with one service: Layer3Forwarding in the root,
// WANCommonInterfaceConfig one deviceList down and WANIPConnection two down. These depths are what
// levels 1, 2 and 3 of the service lookup refer to.
std::string GoodDescription(const std::string &urlBase = UrlBase(BaseUrl))
{
    return Root(urlBase, Device("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                "uuid:upnp-InternetGatewayDevice-1_0-0093817264r0", L3fService,
                                WanDevice));
}

struct Found {
    // Stays -1 when the description did not parse, which differs from both 0 for a miss and 1 for
    // a hit.
    int result = -1;
    std::string id, event, control;
    std::string messages;
};

// Runs the service lookup; out-parameters start as a sentinel so that "left as they were"
// can be seen.
Found Find(const std::string &description, const char *type, int level,
           const char *descriptionUrl = DescUrl)
{
    Document doc = Parse(description);
    Found found;
    if (doc == nullptr)
        return found;
    // The sentinel is recognised by its address, not by its text. It is a static array and not
    // heap memory, so it must never reach Take, which would free it.
    static char sentinel[] = "untouched";
    char *id = sentinel, *event = sentinel, *control = sentinel;
    // The capture encloses the lookup alone, so the messages compared later are exactly those of
    // this one call.
    StderrCaptureBegin();
    found.result = TarvelUtilFindAndParseService(doc.get(), descriptionUrl, type, &id, &event,
                                                 &control, level);
    found.messages = StderrCaptureEnd();
    // Three outcomes stay apart: "untouched" when the lookup did not write the pointer, "<null>"
    // when it stored null, and otherwise the text itself, which Take frees.
    found.id = id == sentinel ? "untouched" : Take(id);
    found.event = event == sentinel ? "untouched" : Take(event);
    found.control = control == sentinel ? "untouched" : Take(control);
    return found;
}

}  // namespace

/* ---- element texts ---- */

const char *const SoapRequest =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
    "<u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
    "<NewRemoteHost></NewRemoteHost>"
    "<NewExternalPort>8080</NewExternalPort>"
    "<u:NewProtocol>TCP</u:NewProtocol>"
    "<NewInternalPort><Port>80</Port></NewInternalPort>"
    "<NewInternalClient>  192.168.1.100 </NewInternalClient>"
    "<NewEnabled/>"
    "<NewPortMappingDescription><![CDATA[cdata]]></NewPortMappingDescription>"
    "<NewLeaseDuration> </NewLeaseDuration>"
    "<Twice></Twice><Twice>second</Twice>"
    "<Both>first</Both><Both>second</Both>"
    "<Amp>a&amp;b&lt;c</Amp>"
    "</u:AddPortMapping></s:Body></s:Envelope>";

// One tag name looked up in SoapRequest, with the text and the message expected for it.
struct ItemCase {
    const char *tagName;
    const char *expected;  // "<null>" when the lookup fails
    const char *message;   // format of the expected message, "" for none
};

// Two kinds of failure are told apart. "Error finding" means that no element has the name, which
// must agree in case and in full length. "Error getting node value" means that the element is
// there but gives no text: it is empty, holds an element or a CDATA section first, or contains
// just a blank. The first element of the name decides alone, so Twice fails although its second
// element has text.
static const ItemCase ItemCases[] = {
    {"NewExternalPort", "8080", ""},
    {"NewProtocol", "TCP", ""},                  // written with a prefix
    {"NewInternalClient", "  192.168.1.100 ", ""},  // copied as it stands
    {"Amp", "a&b<c", ""},
    {"Both", "first", ""},
    {"NewRemoteHost", "<null>", "Error getting node value for %s in XML Node\n"},
    {"NewEnabled", "<null>", "Error getting node value for %s in XML Node\n"},
    {"NewInternalPort", "<null>", "Error getting node value for %s in XML Node\n"},
    {"NewPortMappingDescription", "<null>", "Error getting node value for %s in XML Node\n"},
    {"NewLeaseDuration", "<null>", "Error getting node value for %s in XML Node\n"},
    {"Twice", "<null>", "Error getting node value for %s in XML Node\n"},
    {"NewPortMappingIndex", "<null>", "Error finding %s in XML Node\n"},
    {"newexternalport", "<null>", "Error finding %s in XML Node\n"},
    {"NewExternalPor", "<null>", "Error finding %s in XML Node\n"},
    {"u", "<null>", "Error finding %s in XML Node\n"},  // a prefix is not a name
    {"Port", "80", ""},
};

TEST(DocumentItem, ArgumentsOfARequestByLocalName)
{
    Document doc = Parse(SoapRequest);
    ASSERT_NE(doc, nullptr);
    for (const ItemCase &c : ItemCases) {
        StderrCaptureBegin();
        std::string value = Take(TarvelUtilGetFirstDocumentItem(doc.get(), c.tagName));
        std::string messages = StderrCaptureEnd();
        std::string expectedMessage = c.message;
        // Puts the tag name in place of the two characters "%s"; for the tag "u" the expected text
        // becomes "Error finding u in XML Node". Cases without a message have no placeholder and
        // stay empty.
        size_t at = expectedMessage.find("%s");
        if (at != std::string::npos)
            expectedMessage.replace(at, 2, c.tagName);
        EXPECT_EQ(value, c.expected) << c.tagName;
        EXPECT_EQ(messages, expectedMessage) << c.tagName;
    }
}

// Two lookups of one element must give separate buffers. Overwriting the first may change neither
// the second nor the document, which the third lookup confirms.
TEST(DocumentItem, ResultIsACopyOwnedByTheCaller)
{
    Document doc = Parse(SoapRequest);
    ASSERT_NE(doc, nullptr);
    char *first = TarvelUtilGetFirstDocumentItem(doc.get(), "NewExternalPort");
    char *second = TarvelUtilGetFirstDocumentItem(doc.get(), "NewExternalPort");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    first[0] = 'X';
    EXPECT_STREQ(second, "8080");
    free(first);
    free(second);
    EXPECT_EQ(Take(TarvelUtilGetFirstDocumentItem(doc.get(), "NewExternalPort")), "8080");
}

// The search goes down into a child before it moves on to the next sibling. The t three levels
// down therefore wins over the one directly below the root, because its tag opens earlier.
TEST(DocumentItem, FirstInDocumentOrderIsTheDeeperEarlierOne)
{
    Document doc = Parse("<r><a><b><t>deep</t></b></a><t>shallow</t></r>");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Take(TarvelUtilGetFirstDocumentItem(doc.get(), "t")), "deep");
}

// A null document gives the same result and message as an absent element, so callers have one
// failure to handle.
TEST(DocumentItem, NoDocumentIsAMissingElement)
{
    StderrCaptureBegin();
    EXPECT_EQ(TarvelUtilGetFirstDocumentItem(nullptr, "NewExternalPort"), nullptr);
    EXPECT_EQ(StderrCaptureEnd(), "Error finding NewExternalPort in XML Node\n");
}

// The target comes after 5000 siblings and below 500 nested elements, so the search has to pass
// all of them. A search that recursed from sibling to sibling would need a stack frame for each of
// the 5000, whereas recursion by depth needs about 500.
TEST(DocumentItem, LongSiblingChainAndDeepNesting)
{
    std::string text = "<r>";
    for (int i = 0; i < 5000; i++)
        text += "<x>1</x>";
    std::string open, close;
    for (int i = 0; i < 500; i++) {
        open += "<n>";
        close += "</n>";
    }
    text += open + "<last>found</last>" + close + "</r>";
    Document doc = Parse(text);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(Take(TarvelUtilGetFirstDocumentItem(doc.get(), "last")), "found");
}

// An element search covers the descendants of the given element. It leaves out the element itself
// and whatever follows it in the document.
TEST(ElementItem, SearchesOnlyBelowTheElement)
{
    Document doc = Parse("<r><a><a>inner</a><id>mine</id></a><b><other>x</other></b>"
                         "<id>sibling</id></r>");
    ASSERT_NE(doc, nullptr);
    IXML_NodeList *as = ixmlDocument_getElementsByTagName(doc.get(), "a");
    ASSERT_NE(as, nullptr);
    // The list is in document order, so item 0 is the enclosing a and item 1 the one inside it.
    IXML_Element *outer = reinterpret_cast<IXML_Element *>(ixmlNodeList_item(as, 0));
    IXML_Element *inner = reinterpret_cast<IXML_Element *>(ixmlNodeList_item(as, 1));
    // Frees the list alone. The two elements belong to the document and stay valid for the checks
    // below.
    ixmlNodeList_free(as);
    IXML_NodeList *bs = ixmlDocument_getElementsByTagName(doc.get(), "b");
    IXML_Element *b = reinterpret_cast<IXML_Element *>(ixmlNodeList_item(bs, 0));
    ixmlNodeList_free(bs);

    // The scope itself never counts: its first child is an element, yet the inner a is found.
    EXPECT_EQ(Take(TarvelUtilGetFirstElementItem(outer, "a")), "inner");
    EXPECT_EQ(Take(TarvelUtilGetFirstElementItem(outer, "id")), "mine");
    StderrCaptureBegin();
    // The inner a holds nothing but text, so finding an a here would mean that the search had
    // counted its own starting point.
    EXPECT_EQ(TarvelUtilGetFirstElementItem(inner, "a"), nullptr);
    EXPECT_EQ(TarvelUtilGetFirstElementItem(b, "id"), nullptr);  // not the following sibling
    EXPECT_EQ(StderrCaptureEnd(), "Error finding a in XML Node\nError finding id in XML Node\n");
}

/* ---- service and device lists ---- */

static std::string FirstChildText(IXML_Node *element, const char *tagName)
{
    // The list functions hand out generic nodes while the item lookup wants an element, hence the
    // cast. It is valid only for element nodes, which service entries are.
    return Take(TarvelUtilGetFirstElementItem(reinterpret_cast<IXML_Element *>(element), tagName));
}

TEST(ServiceList, FirstServiceListOfDocumentAndElements)
{
    Document doc = Parse(GoodDescription());
    ASSERT_NE(doc, nullptr);
    StderrCaptureBegin();
    // The device lists are chained: the second search starts from the node that the first one
    // returned and so finds the list nested in it. Asking each of these nodes for its first
    // service list then gives the services of that depth.
    IXML_NodeList *root = TarvelUtilGetFirstServiceList(AsNode(doc));
    IXML_Node *wanList = TarvelUtilGetFirstDeviceList(AsNode(doc));
    IXML_Node *connList = TarvelUtilGetFirstDeviceList(wanList);
    IXML_NodeList *wan = TarvelUtilGetFirstServiceList(wanList);
    IXML_NodeList *conn = TarvelUtilGetFirstServiceList(connList);
    EXPECT_EQ(StderrCaptureEnd(), "");

    // ixmlNodeList_length gives 0 for a null list, so this assertion also stops the test when
    // nothing was found.
    ASSERT_EQ(ixmlNodeList_length(root), 1u);
    EXPECT_EQ(FirstChildText(ixmlNodeList_item(root, 0), "serviceType"), L3fType);
    ASSERT_NE(wanList, nullptr);
    ASSERT_NE(connList, nullptr);
    EXPECT_STREQ(ixmlNode_getNodeName(wanList), "deviceList");
    EXPECT_NE(connList, wanList);  // below the list, never the list itself
    ASSERT_EQ(ixmlNodeList_length(wan), 1u);
    EXPECT_EQ(FirstChildText(ixmlNodeList_item(wan, 0), "serviceType"), CommonType);
    ASSERT_EQ(ixmlNodeList_length(conn), 1u);
    EXPECT_EQ(FirstChildText(ixmlNodeList_item(conn, 0), "serviceType"), IpConnType);
    // The WANConnectionDevice was built without embedded devices, so the chain ends here with
    // null.
    EXPECT_EQ(TarvelUtilGetFirstDeviceList(connList), nullptr);
    // Service lists are allocated for the caller and freed here. The device lists are plain nodes
    // inside the document and must not be freed.
    ixmlNodeList_free(root);
    ixmlNodeList_free(wan);
    ixmlNodeList_free(conn);
}

// The result holds the service children of the first list in their order. The element named other
// is passed over, a prefixed service counts like a plain one, and service 4 is missing because it
// stands in a second list.
TEST(ServiceList, EveryServiceOfTheFirstListInOrderAndPrefixesIgnored)
{
    Document doc = Parse("<root><d:serviceList xmlns:d=\"urn:d\"><d:service><n>1</n></d:service>"
                         "<other/><service><n>2</n></service><service><n>3</n></service>"
                         "</d:serviceList><serviceList><service><n>4</n></service></serviceList>"
                         "</root>");
    ASSERT_NE(doc, nullptr);
    IXML_NodeList *list = TarvelUtilGetFirstServiceList(AsNode(doc));
    ASSERT_EQ(ixmlNodeList_length(list), 3u);
    for (unsigned long i = 0; i < 3; i++)
        EXPECT_EQ(FirstChildText(ixmlNodeList_item(list, i), "n"), std::to_string(i + 1));
    ixmlNodeList_free(list);
}

TEST(ServiceList, MissingListsGiveNullSilently)
{
    // The flags tell whether each of the two lookups should return something for the text.
    struct Case {
        const char *text;
        bool serviceList;
        bool deviceList;
    };
    const Case cases[] = {
        {"<root><device/></root>", false, false},
        // the first serviceList is empty: a later one with services does not count
        {"<root><serviceList/><deviceList><serviceList><service/></serviceList></deviceList>"
         "</root>",
         false, true},
        {"<root><serviceList><x/></serviceList></root>", false, false},
        {"<root><serviceList><service/></serviceList></root>", true, false},
    };
    for (const Case &c : cases) {
        Document doc = Parse(c.text);
        ASSERT_NE(doc, nullptr);
        // Absent lists are an ordinary answer here, so nothing may be printed, unlike the item
        // lookups, which report an absent element.
        StderrCaptureBegin();
        IXML_NodeList *list = TarvelUtilGetFirstServiceList(AsNode(doc));
        IXML_Node *devices = TarvelUtilGetFirstDeviceList(AsNode(doc));
        EXPECT_EQ(StderrCaptureEnd(), "") << c.text;
        EXPECT_EQ(list != nullptr, c.serviceList) << c.text;
        EXPECT_EQ(devices != nullptr, c.deviceList) << c.text;
        // The list is null in three of the four cases, which ixmlNodeList_free accepts.
        ixmlNodeList_free(list);
    }
    EXPECT_EQ(TarvelUtilGetFirstServiceList(nullptr), nullptr);
    EXPECT_EQ(TarvelUtilGetFirstDeviceList(nullptr), nullptr);
}

TEST(ServiceList, ATextNodeIsNoScope)
{
    Document doc = Parse("<root><a>text</a></root>");
    ASSERT_NE(doc, nullptr);
    // Three steps down: from the document to root, from root to a, and from a to its text node.
    IXML_Node *text = ixmlNode_getFirstChild(ixmlNode_getFirstChild(ixmlNode_getFirstChild(
        AsNode(doc))));
    ASSERT_NE(text, nullptr);
    ASSERT_EQ(ixmlNode_getNodeType(text), eTEXT_NODE);
    EXPECT_EQ(TarvelUtilGetFirstServiceList(text), nullptr);
    EXPECT_EQ(TarvelUtilGetFirstDeviceList(text), nullptr);
}

/* ---- service lookup ---- */

TEST(FindService, TheThreeServicesOfAGoodDescription)
{
    struct Case {
        const char *type;
        int level;
        const char *id;
        const char *name;
    };
    const Case cases[] = {
        {L3fType, 1, "urn:upnp-org:serviceId:L3Forwarding1", "L3Forwarding1"},
        {CommonType, 2, "urn:upnp-org:serviceId:WANCommonInterfaceConfig", "WANCommonIFC1"},
        {IpConnType, 3, "urn:upnp-org:serviceId:WANIPConnection", "WANIPConn1"},
    };
    for (const Case &c : cases) {
        Found found = Find(GoodDescription(), c.type, c.level);
        EXPECT_EQ(found.result, 1) << c.type;
        EXPECT_EQ(found.id, c.id);
        EXPECT_EQ(found.control, std::string(BaseUrl) + "/upnp/control/" + c.name);
        EXPECT_EQ(found.event, std::string(BaseUrl) + "/upnp/event/" + c.name);
        EXPECT_EQ(found.messages, "");
    }
}

// A lookup does not fall back to another level. A miss returns 0, prints nothing when URLBase is
// present, and leaves all three out-parameters as the caller set them.
TEST(FindService, EachServiceOnlyAtItsOwnLevel)
{
    struct Case {
        const char *type;
        int level;
        int result;
    };
    // The type has to match as a whole: neither a change of case nor a missing version at the end
    // is accepted. IpConnType at level 7 fails because that level is treated as level 1, where
    // only Layer3Forwarding is listed.
    const Case cases[] = {
        {L3fType, 2, 0},    {L3fType, 3, 0},    {CommonType, 1, 0}, {CommonType, 3, 0},
        {IpConnType, 1, 0}, {IpConnType, 2, 0},
        // any other level is level 1
        {L3fType, 7, 1},    {L3fType, 0, 1},    {L3fType, -1, 1},   {IpConnType, 7, 0},
        {"urn:schemas-upnp-org:service:layer3forwarding:1", 1, 0},
        {"urn:schemas-upnp-org:service:Layer3Forwarding", 1, 0},
    };
    for (const Case &c : cases) {
        Found found = Find(GoodDescription(), c.type, c.level);
        EXPECT_EQ(found.result, c.result) << c.type << " level " << c.level;
        EXPECT_EQ(found.messages, "");
        if (c.result == 0) {
            EXPECT_EQ(found.id, "untouched");
            EXPECT_EQ(found.control, "untouched");
            EXPECT_EQ(found.event, "untouched");
        }
    }
}

TEST(FindService, DeviceListBeforeServiceListHidesTheRootService)
{
    // Written out by hand because Device puts the service list first. With the order reversed, the
    // first serviceList in the document is the one inside WanDevice, so the root's own service is
    // out of reach.
    std::string root = "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
                       "</deviceType><deviceList>" + WanDevice + "</deviceList><serviceList>" +
                       L3fService + "</serviceList></device>";
    std::string text = Root(UrlBase(BaseUrl), root);
    EXPECT_EQ(Find(text, L3fType, 1).result, 0);
    // level 1 now searches the first embedded device's list
    EXPECT_EQ(Find(text, CommonType, 1).result, 1);
}

// Level 2 looks at one service list, the first below the root's deviceList, which is that of the
// first embedded device. A service of the second device is not found, even though it sits at the
// same depth.
TEST(FindService, ASecondEmbeddedDeviceIsNotSearchedAtLevelTwo)
{
    std::string first = Device("urn:schemas-upnp-org:device:WANDevice:1", "uuid:first",
                               Service(IpConnType, "urn:upnp-org:serviceId:WANIPConnection",
                                       "WANIPConn1"),
                               "");
    std::string second = Device("urn:schemas-upnp-org:device:WANDevice:1", "uuid:second",
                                Service(CommonType, "urn:upnp-org:serviceId:Second", "Second"),
                                WanConnDevice);
    std::string text = Root(UrlBase(BaseUrl),
                            Device("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                   "uuid:root", L3fService, first + second));
    EXPECT_EQ(Find(text, CommonType, 2).result, 0);
    EXPECT_EQ(Find(text, IpConnType, 2).result, 1);
    // level 3 follows the first deviceList nested in the root's, here the second device's
    Found third = Find(text, IpConnType, 3);
    EXPECT_EQ(third.result, 1);
    EXPECT_EQ(third.id, "urn:upnp-org:serviceId:WANIPConnection");
}

// Without a usable URLBase the URL of the description serves as the base. The lookup still
// succeeds, and the message about URLBase is the only one printed.
TEST(FindService, NoUrlBaseResolvesAgainstTheDescriptionUrl)
{
    const char *types[] = {L3fType, CommonType, IpConnType};
    for (int level = 1; level <= 3; level++) {
        Found found = Find(GoodDescription(""), types[level - 1], level);
        EXPECT_EQ(found.result, 1);
        EXPECT_EQ(found.messages, "Error finding URLBase in XML Node\n");
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(found.control.rfind(std::string(BaseUrl) + "/upnp/control/", 0), 0u)
            << found.control;
    }
    // An element that is present but empty leads to the same fallback, with the message for a
    // missing value instead of the one for a missing element.
    Found empty = Find(GoodDescription(UrlBase("")), L3fType, 1);
    EXPECT_EQ(empty.result, 1);
    EXPECT_EQ(empty.messages, "Error getting node value for URLBase in XML Node\n");
    EXPECT_EQ(empty.event, std::string(BaseUrl) + "/upnp/event/L3Forwarding1");
    // the base is read before the service is searched, so a miss reports it too
    Found missed = Find(GoodDescription(""), L3fType, 2);
    EXPECT_EQ(missed.result, 0);
    EXPECT_EQ(missed.messages, "Error finding URLBase in XML Node\n");
}

// A relative path replaces what follows the last slash of the base, so descrip.xml gives way to
// ctl/l3f while the directory igd stays. A URL that is already absolute ignores the base.
TEST(FindService, RelativeAndAbsoluteUrls)
{
    std::string service = "<service><serviceType>" + std::string(L3fType) +
                          "</serviceType><serviceId>id</serviceId>"
                          "<controlURL>ctl/l3f</controlURL>"
                          "<eventSubURL>http://10.0.0.2:5000/evt</eventSubURL></service>";
    std::string text = Root(UrlBase("http://192.168.1.1:8091/igd/descrip.xml"),
                            Device("t", "uuid:root", service, ""));
    Found found = Find(text, L3fType, 1);
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.control, "http://192.168.1.1:8091/igd/ctl/l3f");
    EXPECT_EQ(found.event, "http://10.0.0.2:5000/evt");
}

TEST(FindService, UnresolvableUrlsAreReportedAndTheServiceIsStillFound)
{
    std::string service = "<service><serviceType>" + std::string(L3fType) +
                          "</serviceType><serviceId>id</serviceId>"
                          "<controlURL>http://[zz</controlURL>"
                          "<eventSubURL>/evt</eventSubURL></service>";
    // A bad control URL is stored as null, not left untouched, and does not keep the event URL
    // from being resolved. The message quotes the base and the relative part.
    Found found = Find(Root(UrlBase(BaseUrl), Device("t", "u", service, "")), L3fType, 1);
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.id, "id");
    EXPECT_EQ(found.messages,
              "Error generating controlURL from http://192.168.1.1:8091 + http://[zz\n");
    EXPECT_EQ(found.control, "<null>");
    EXPECT_EQ(found.event, "http://192.168.1.1:8091/evt");

    // A base that is not a URL spoils both results. The control URL is handled first, which fixes
    // the order of the two messages.
    Found badBase = Find(Root(UrlBase("not a url"), Device("t", "u", L3fService, "")), L3fType, 1);
    EXPECT_EQ(badBase.result, 1);
    EXPECT_EQ(badBase.messages,
              "Error generating controlURL from not a url + /upnp/control/L3Forwarding1\n"
              "Error generating eventURL from not a url + /upnp/event/L3Forwarding1\n");
    EXPECT_EQ(badBase.control, "<null>");
    EXPECT_EQ(badBase.event, "<null>");
}

// The service type alone decides whether a service is found. An empty serviceId and the two absent
// URLs turn into null values with one message each, in the order id, control, event.
TEST(FindService, MissingChildrenOfTheMatchingService)
{
    std::string service = "<service><serviceType>" + std::string(L3fType) +
                          "</serviceType><serviceId></serviceId></service>";
    Found found = Find(Root(UrlBase(BaseUrl), Device("t", "u", service, "")), L3fType, 1);
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.id, "<null>");
    EXPECT_EQ(found.control, "<null>");
    EXPECT_EQ(found.event, "<null>");
    EXPECT_EQ(found.messages, "Error getting node value for serviceId in XML Node\n"
                              "Error finding controlURL in XML Node\n"
                              "Error finding eventSubURL in XML Node\n");
}

// A service without a type is reported and skipped, and the scan goes on. A service of another
// type is passed over silently, and of the two matches the earlier one is returned.
TEST(FindService, ScanSkipsServicesWithoutTypeAndTakesTheFirstMatch)
{
    std::string services = "<service><serviceId>typeless</serviceId></service>" +
                           Service(CommonType, "other", "Other") +
                           Service(L3fType, "first", "First") +
                           Service(L3fType, "second", "Second");
    Found found = Find(Root(UrlBase(BaseUrl), Device("t", "u", services, "")), L3fType, 1);
    EXPECT_EQ(found.result, 1);
    EXPECT_EQ(found.id, "first");
    EXPECT_EQ(found.control, std::string(BaseUrl) + "/upnp/control/First");
    EXPECT_EQ(found.messages, "Error finding serviceType in XML Node\n");
}
