// portmap_store.cpp: the port-mapping table with its rules (find, add or update, remove, undo)
// and its record file, which the router's dorrik maintains in the same format.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillan.h"
#include "texts.h"

PortMapEntry PortMapTable[PORTMAP_MAX];
int PortMapCount = 0;

enum {
    LOAD_UNUSABLE = -117,          // libupnp's UPNP_E_INIT_FAILED
    RECORD_FILE_MAX = 1024 * 1024, // far above 128 records; a larger file is not ours
    RECORD_MIN_LENGTH = 11,        // shorter lines are never records
    RECORD_LINE_MAX = 160,         // one written record line, with room to spare
    RECORD_TEXT_MAX = 512 + PORTMAP_MAX * RECORD_LINE_MAX,
};

static_assert(PORTMAP_DESCRIPTION_SIZE + PORTMAP_CLIENT_SIZE + PORTMAP_PROTOCOL_SIZE + 5 * 11 <
                  RECORD_LINE_MAX,
              "a record line always fits");

/* ---- LAN prefix ---- */

// Length of the LAN prefix, or -1 when there is none: without a LAN address, or with one that
// holds no '.', no client counts as on the LAN (an empty prefix would put every address on it).
static int LanPrefixLength(void)
{
    if (LanIpAddress == nullptr)
        return -1;
    const char *dot = strrchr(LanIpAddress, '.');
    if (dot == nullptr)
        return -1;
    // Through size_t: on the 32-bit target ptrdiff_t is int, and a cast to int is useless there.
    const size_t length = static_cast<size_t>(dot - LanIpAddress) + 1;
    return static_cast<int>(length);
}

int TarvelClientOnLan(const char *client)
{
    int length = LanPrefixLength();
    if (client == nullptr || length < 0)
        return 0;
    return strncmp(client, LanIpAddress, static_cast<size_t>(length)) == 0 ? 1 : 0;
}

// A client without any '.' is all host part.
const char *TarvelClientHostPart(const char *client)
{
    if (client == nullptr)
        return "";
    const char *dot = strrchr(client, '.');
    return dot != nullptr ? dot + 1 : client;
}

/* ---- the rules of an entry, shared by the loader and the actions ---- */

static void SetEntriesValue(void)
{
    char *value = IpConnValues[IP_CONN_PORT_MAPPING_NUMBER_OF_ENTRIES];
    if (snprintf(value, SERVICE_VALUE_SIZE, "%d", PortMapCount) < 0)
        value[0] = '\0';
}

// The description is only a label: a long one is cut, at a character boundary so that the
// UTF-8 text stays well-formed for the answers that carry it.
static void StoreDescription(PortMapEntry *entry, const char *text)
{
    size_t length = TarvelUtf8CutLength(text, PORTMAP_DESCRIPTION_SIZE - 1);
    memcpy(entry->Description, text, length);
    entry->Description[length] = '\0';
}

// InternalClient = the LAN prefix followed by the host text [host, host + length); false,
// with the entry untouched, when that does not fit (a cut address would name another host).
static bool StoreClientOnPrefix(PortMapEntry *entry, const char *host, size_t length)
{
    int prefixLength = LanPrefixLength();
    if (prefixLength < 0)
        prefixLength = 0;
    if (static_cast<size_t>(prefixLength) + length > PORTMAP_CLIENT_SIZE - 1)
        return false;
    if (prefixLength > 0)
        memcpy(entry->InternalClient, LanIpAddress, static_cast<size_t>(prefixLength));
    memcpy(entry->InternalClient + prefixLength, host, length);
    entry->InternalClient[static_cast<size_t>(prefixLength) + length] = '\0';
    return true;
}

/* ---- parsing one record line ---- */

static const char *const RecordProtocols[] = {"TCP", "UDP"};  // case as the reader demands

// The numeric value of the field [field, end): blanks, one sign, then decimal digits up to the
// first other character; no digit gives 0, and a field of any number of digits saturates.
static int FieldValue(const char *field, const char *end)
{
    return TarvelDecimalValue(field, static_cast<size_t>(end - field));
}

static bool InRange(int value, int low, int high)
{
    return value >= low && value <= high;
}

// Hostile input: one line of the record file, which other programs write too.
// A host text that would make the client longer than InternalClient holds rejects the line;
// a description longer than Description holds is cut as AddPortMapping cuts it.
int TarvelParsePortMappingLine(const char *line, int *count)
{
    if (line == nullptr || count == nullptr || *count < 0 || *count >= PORTMAP_MAX)
        return 1;
    bool known = false;
    for (const char *protocol : RecordProtocols)
        known = known || strncmp(line, protocol, 3) == 0;
    if (!known)
        return 1;
    if (line[3] == '\0')
        return 1;

    const char *field[4];
    const char *end[4];
    const char *p = line + 4;
    for (int i = 0; i < 4; i++) {
        const char *colon = strchr(p, ':');
        if (colon == nullptr)
            return 1;
        field[i] = p;
        end[i] = colon;
        p = colon + 1;
    }
    int externalPort = FieldValue(field[0], end[0]);
    int status = FieldValue(field[1], end[1]);
    int host = FieldValue(field[2], end[2]);
    int internalPort = FieldValue(field[3], end[3]);
    if (!InRange(externalPort, 1, 65535) || !InRange(host, 0, 254) ||
        !InRange(internalPort, 1, 65535))
        return 1;

    PortMapEntry entry;
    memset(&entry, 0, sizeof entry);
    if (!StoreClientOnPrefix(&entry, field[2], static_cast<size_t>(end[2] - field[2])))
        return 1;
    memcpy(entry.Protocol, line, 3);
    entry.ExternalPort = externalPort;
    entry.InternalPort = internalPort;
    entry.Enabled = status != 0 ? 1 : 0;
    entry.LeaseDuration = 0;
    StoreDescription(&entry, strrchr(line, ':') + 1);

    PortMapTable[*count] = entry;
    (*count)++;
    return 0;
}

/* ---- loading ---- */

// Reads all of an opened record file into a new heap text that ends at its first NUL byte.
// nullptr when the file is empty, too large, not a regular file or cannot be read.
static char *ReadRecordText(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        st.st_size > RECORD_FILE_MAX)
        return nullptr;
    size_t size = static_cast<size_t>(st.st_size);
    char *text = static_cast<char *>(malloc(size + 1));
    if (text == nullptr)
        return nullptr;
    size_t used = 0;
    while (used < size) {
        ssize_t got = read(fd, text + used, size - used);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            free(text);
            return nullptr;
        }
        if (got == 0)
            break;
        used += static_cast<size_t>(got);
    }
    if (used == 0) {
        free(text);
        return nullptr;
    }
    text[used] = '\0';
    return text;
}

// TAB ends a line as CR and LF do, a rule of the record format that dorrik shares; no record
// written here holds one, since AddPortMapping refuses control characters.
static bool IsLineBreak(char c)
{
    return c == '\r' || c == '\n' || c == '\t';
}

int TarvelLoadPortMappings(void)
{
    UpdateEnable = TarvelGetUpdateEnable();

    struct stat st;
    if (stat(Paths.PortMapFile, &st) != 0) {
        PortMapCount = 0;
        SetEntriesValue();
        return 0;
    }
    if (S_ISDIR(st.st_mode))
        return LOAD_UNUSABLE;
    int fd = TarvelOpenNonBlocking(Paths.PortMapFile, O_RDONLY, 0);
    if (fd < 0)
        return LOAD_UNUSABLE;
    char *text = ReadRecordText(fd);
    close(fd);
    if (text == nullptr)
        return LOAD_UNUSABLE;

    PortMapCount = 0;
    char *p = text;
    while (*p != '\0') {
        while (IsLineBreak(*p))
            p++;
        if (*p == '\0')
            break;
        char *line = p;
        while (*p != '\0' && !IsLineBreak(*p))
            p++;
        if (*p != '\0')
            *p++ = '\0';
        if (strlen(line) >= RECORD_MIN_LENGTH && line[0] != '#')
            TarvelParsePortMappingLine(line, &PortMapCount);
    }
    free(text);
    SetEntriesValue();
    return 0;
}

/* ---- saving ---- */

// Appends formatted text; false when it does not fit.
__attribute__((format(printf, 3, 4))) static bool Append(char *text, size_t *used,
                                                         const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text + *used, RECORD_TEXT_MAX - *used, format, args);
    va_end(args);
    if (written < 0 || static_cast<size_t>(written) >= RECORD_TEXT_MAX - *used)
        return false;
    *used += static_cast<size_t>(written);
    return true;
}

static bool FormatRecordText(char *text, size_t *used)
{
    *used = 0;
    if (!Append(text, used, "%s%s%s%s", PortMapHeaderLine1, PortMapHeaderLine2,
                PortMapHeaderLine3, PortMapHeaderLine4))
        return false;
    for (int i = 0; i < PortMapCount && i < PORTMAP_MAX; i++) {
        const PortMapEntry *e = &PortMapTable[i];
        bool fits;
        if (TarvelClientOnLan(e->InternalClient))
            fits = Append(text, used, PortMapRecordOnLan, e->Protocol, e->ExternalPort,
                          e->Enabled, TarvelClientHostPart(e->InternalClient), e->InternalPort,
                          e->Description);
        else
            fits = Append(text, used, PortMapRecordOffLan, e->Protocol, e->ExternalPort,
                          e->Enabled, e->InternalPort, e->Description);
        if (!fits)
            return false;
    }
    return true;
}

// The configuration is replaced before the record file. A crash between the two renames
// leaves the forwarding rules of the new table beside the records of the old one; the control
// point got no answer, and when it repeats the action the restarted daemon finds the old table,
// carries the change out again and writes both files. In the other order the record file would
// hold the change already, the repeated action would find nothing to do, and a deleted mapping
// would stay forwarded with no listing showing it.
int TarvelSavePortMappings(bool forwardRules)
{
    static char text[RECORD_TEXT_MAX];  // callers hold DeviceMutex
    static TarvelStagedFile files[2];   // too large for a worker thread's stack
    size_t used;
    if (!FormatRecordText(text, &used))
        return -1;
    int count = 0;
    if (forwardRules) {
        char *config;
        size_t size;
        if (TarvelFormatFirewallForward(&config, &size) != 0)
            return -1;
        int staged = TarvelStageFile(&files[count], Paths.VarConfig, config, size);
        free(config);
        if (staged != 0)
            return -1;
        count++;
    }
    if (TarvelStageFile(&files[count], Paths.PortMapFile, text, used) != 0) {
        TarvelDiscardFiles(files, count);
        return -1;
    }
    count++;
    return TarvelCommitFiles(files, count);
}

/* ---- the table's rules for the actions ---- */

static bool SameProtocol(const char *a, const char *b)
{
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
        if (x == '\0')
            return true;
    }
}

int TarvelPortMapFind(int externalPort, const char *protocol)
{
    int found = -1;
    for (int i = 0; i < PortMapCount && i < PORTMAP_MAX; i++)
        if (PortMapTable[i].ExternalPort == externalPort &&
            SameProtocol(PortMapTable[i].Protocol, protocol))
            found = i;
    return found;
}

// The client as sent when it is on the LAN; otherwise the LAN prefix and "0", disabled.
static void StoreClient(PortMapEntry *entry, const char *client)
{
    if (TarvelClientOnLan(client)) {
        TarvelBoundedCopy(entry->InternalClient, sizeof entry->InternalClient, client);
        return;
    }
    entry->Enabled = 0;
    if (!StoreClientOnPrefix(entry, OffLanHostPart, strlen(OffLanHostPart)))
        entry->InternalClient[0] = '\0';
}

int TarvelPortMapPut(const PortMapRequest *request, PortMapUndo *undo, bool *rulesChanged)
{
    undo->Change = PORTMAP_UNCHANGED;
    *rulesChanged = false;
    int found = TarvelPortMapFind(request->ExternalPort, request->Protocol);
    if (found < 0) {
        if (PortMapCount >= PORTMAP_MAX)
            return -1;
        PortMapEntry *entry = &PortMapTable[PortMapCount];
        memset(entry, 0, sizeof *entry);
        entry->Enabled = request->Enabled;
        entry->LeaseDuration = request->LeaseDuration;
        entry->ExternalPort = request->ExternalPort;
        entry->InternalPort = request->InternalPort;
        TarvelBoundedCopy(entry->Protocol, sizeof entry->Protocol, request->Protocol);
        StoreDescription(entry, request->Description);
        StoreClient(entry, request->InternalClient);
        *rulesChanged = entry->Enabled != 0;
        undo->Change = PORTMAP_ADDED;
        undo->Position = PortMapCount;
        PortMapCount++;
        SetEntriesValue();
        return 0;
    }
    // The key, the protocol as stored and the lease stay; the rule changes with any of the
    // three fields that the forwarding rule or its qualification uses.
    PortMapEntry *entry = &PortMapTable[found];
    undo->Change = PORTMAP_UPDATED;
    undo->Position = found;
    undo->Entry = *entry;
    entry->Enabled = request->Enabled;
    entry->InternalPort = request->InternalPort;
    StoreClient(entry, request->InternalClient);
    StoreDescription(entry, request->Description);
    *rulesChanged = entry->Enabled != undo->Entry.Enabled ||
                    entry->InternalPort != undo->Entry.InternalPort ||
                    strcmp(entry->InternalClient, undo->Entry.InternalClient) != 0;
    return 0;
}

void TarvelPortMapRemove(int position, PortMapUndo *undo, bool *wasActive)
{
    const PortMapEntry *entry = &PortMapTable[position];
    *wasActive = entry->Enabled != 0 && TarvelClientOnLan(entry->InternalClient);
    undo->Change = PORTMAP_REMOVED;
    undo->Position = position;
    undo->Entry = *entry;
    int behind = PortMapCount - position - 1;
    memmove(&PortMapTable[position], &PortMapTable[position + 1],
            static_cast<size_t>(behind) * sizeof PortMapTable[0]);
    PortMapCount--;
    SetEntriesValue();
}

void TarvelPortMapUndo(const PortMapUndo *undo)
{
    switch (undo->Change) {
    case PORTMAP_ADDED:
        PortMapCount = undo->Position;
        break;
    case PORTMAP_UPDATED:
        PortMapTable[undo->Position] = undo->Entry;
        break;
    case PORTMAP_REMOVED: {
        int behind = PortMapCount - undo->Position;
        memmove(&PortMapTable[undo->Position + 1], &PortMapTable[undo->Position],
                static_cast<size_t>(behind) * sizeof PortMapTable[0]);
        PortMapTable[undo->Position] = undo->Entry;
        PortMapCount++;
        break;
    }
    default:
        return;
    }
    SetEntriesValue();
}
