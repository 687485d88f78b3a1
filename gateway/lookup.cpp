// lookup.cpp: finding elements and their texts in the device description and in requests.
//
// Elements are matched by local name (the part after the prefix's ':'), so that an argument
// written as u:NewExternalPort answers to NewExternalPort. ixml's getElementsByTagName compares
// the whole qualified name, and its NS form skips elements without a namespace (the usual
// unprefixed SOAP arguments), so the tree is walked here. Node handles belong to their
// document and are never freed on their own.
#include <stdlib.h>
#include <string.h>

#include <upnptools.h>

#include "quillan.h"
#include "texts.h"

static const char *LocalName(IXML_Node *node)
{
    const char *name = ixmlNode_getNodeName(node);
    if (name == nullptr)
        return "";
    const char *colon = strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

// The node after node in document order, staying among scope's descendants; nullptr after the
// last. Iterative, since a request document (hostile) may nest or chain elements deeply.
static IXML_Node *NextInScope(IXML_Node *scope, IXML_Node *node)
{
    IXML_Node *child = ixmlNode_getFirstChild(node);
    if (child != nullptr)
        return child;
    while (node != nullptr && node != scope) {
        IXML_Node *sibling = ixmlNode_getNextSibling(node);
        if (sibling != nullptr)
            return sibling;
        node = ixmlNode_getParentNode(node);
    }
    return nullptr;
}

static bool IsElementNamed(IXML_Node *node, const char *tagName)
{
    return ixmlNode_getNodeType(node) == eELEMENT_NODE && strcmp(LocalName(node), tagName) == 0;
}

static bool IsScope(IXML_Node *scope)
{
    if (scope == nullptr)
        return false;
    unsigned short type = ixmlNode_getNodeType(scope);
    return type == eDOCUMENT_NODE || type == eELEMENT_NODE;
}

// First descendant of scope (never scope itself) named tagName, in document order.
static IXML_Node *FirstElementNamed(IXML_Node *scope, const char *tagName)
{
    if (!IsScope(scope) || tagName == nullptr)
        return nullptr;
    for (IXML_Node *node = NextInScope(scope, scope); node != nullptr;
         node = NextInScope(scope, node)) {
        if (IsElementNamed(node, tagName))
            return node;
    }
    return nullptr;
}

// All descendants of parent named tagName, as a list the caller frees with ixmlNodeList_free.
// Built by thinning ixml's list of every element below parent (which starts with parent
// itself), so that each cell stays ixml's own allocation.
static IXML_NodeList *ElementsNamed(IXML_Node *parent, const char *tagName)
{
    IXML_NodeList *all =
        ixmlElement_getElementsByTagName(reinterpret_cast<IXML_Element *>(parent), "*");
    IXML_NodeList *kept = nullptr;
    IXML_NodeList **tail = &kept;
    while (all != nullptr) {
        IXML_NodeList *cell = all;
        all = all->next;
        cell->next = nullptr;
        if (cell->nodeItem != parent && IsElementNamed(cell->nodeItem, tagName)) {
            *tail = cell;
            tail = &cell->next;
        } else {
            ixmlNodeList_free(cell);
        }
    }
    return kept;
}

// Element text of the first element named tagName below scope; the scope may be a request
// document from the LAN (hostile): the text is copied whatever it holds.
static char *FirstItemText(IXML_Node *scope, const char *tagName)
{
    const char *name = tagName != nullptr ? tagName : "";
    IXML_Node *element = FirstElementNamed(scope, name);
    if (element == nullptr) {
        TarvelMessage(MsgLookupNoElement, name);
        return nullptr;
    }
    IXML_Node *text = ixmlNode_getFirstChild(element);
    const char *value = nullptr;
    if (text != nullptr && ixmlNode_getNodeType(text) == eTEXT_NODE)
        value = ixmlNode_getNodeValue(text);
    if (value == nullptr) {
        TarvelMessage(MsgLookupNoValue, name);
        return nullptr;
    }
    size_t length = strlen(value);
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr) {
        TarvelMessage(MsgLookupNoMemory, name);
        return nullptr;
    }
    memcpy(copy, value, length + 1);
    return copy;
}

char *TarvelUtilGetFirstDocumentItem(IXML_Document *document, const char *tagName)
{
    return FirstItemText(reinterpret_cast<IXML_Node *>(document), tagName);
}

char *TarvelUtilGetFirstElementItem(IXML_Element *element, const char *tagName)
{
    return FirstItemText(reinterpret_cast<IXML_Node *>(element), tagName);
}

IXML_NodeList *TarvelUtilGetFirstServiceList(IXML_Node *scope)
{
    IXML_Node *serviceList = FirstElementNamed(scope, "serviceList");
    if (serviceList == nullptr)
        return nullptr;
    return ElementsNamed(serviceList, "service");
}

IXML_Node *TarvelUtilGetFirstDeviceList(IXML_Node *scope)
{
    return FirstElementNamed(scope, "deviceList");
}

// A heap text of relative resolved against base, or nullptr (reported unless memory ran out).
static char *ResolveUrl(const char *base, const char *relative, bool isControlUrl)
{
    if (relative == nullptr)
        return nullptr;
    // UpnpResolveURL writes into a buffer it does not measure; its result is never longer
    // than the two texts with a '/' between them.
    char *resolved = static_cast<char *>(malloc(strlen(base) + strlen(relative) + 2));
    if (resolved == nullptr)
        return nullptr;
    if (UpnpResolveURL(base, relative, resolved) != UPNP_E_SUCCESS) {
        if (isControlUrl)
            TarvelMessage(MsgLookupControlUrl, base, relative);
        else
            TarvelMessage(MsgLookupEventUrl, base, relative);
        free(resolved);
        return nullptr;
    }
    return resolved;
}

// The service list of the device at level: 1 the root device (also every unknown level),
// 2 its first embedded device, 3 the first device embedded in that one.
static IXML_NodeList *ServiceListAtLevel(IXML_Document *description, int level)
{
    IXML_Node *scope = reinterpret_cast<IXML_Node *>(description);
    int depth = (level == 2 || level == 3) ? level - 1 : 0;
    for (int i = 0; i < depth && scope != nullptr; i++)
        scope = TarvelUtilGetFirstDeviceList(scope);
    return scope != nullptr ? TarvelUtilGetFirstServiceList(scope) : nullptr;
}

int TarvelUtilFindAndParseService(IXML_Document *description, const char *descriptionUrl,
                                  const char *serviceType, char **serviceId, char **eventUrl,
                                  char **controlUrl, int level)
{
    char *urlBase = TarvelUtilGetFirstDocumentItem(description, "URLBase");
    const char *base =
        urlBase != nullptr ? urlBase : (descriptionUrl != nullptr ? descriptionUrl : "");

    IXML_NodeList *services = ServiceListAtLevel(description, level);
    IXML_Element *match = nullptr;
    unsigned long count = ixmlNodeList_length(services);
    for (unsigned long i = 0; i < count && match == nullptr; i++) {
        IXML_Element *service = reinterpret_cast<IXML_Element *>(ixmlNodeList_item(services, i));
        char *type = TarvelUtilGetFirstElementItem(service, "serviceType");
        if (type != nullptr && serviceType != nullptr && strcmp(type, serviceType) == 0)
            match = service;
        free(type);
    }
    if (match == nullptr) {
        ixmlNodeList_free(services);
        free(urlBase);
        return 0;
    }

    char *id = TarvelUtilGetFirstElementItem(match, "serviceId");
    char *control = TarvelUtilGetFirstElementItem(match, "controlURL");
    char *event = TarvelUtilGetFirstElementItem(match, "eventSubURL");
    *serviceId = id;
    *controlUrl = ResolveUrl(base, control, true);
    *eventUrl = ResolveUrl(base, event, false);

    free(control);
    free(event);
    ixmlNodeList_free(services);
    free(urlBase);
    return 1;
}
