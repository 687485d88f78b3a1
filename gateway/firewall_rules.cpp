// firewall_rules.cpp: the FIREWALL_FORWARD line of the router configuration, rebuilt from the
// active port mappings.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillan.h"
#include "texts.h"

enum {
    FORWARD_VALUE_SIZE = 40960,
    FORWARD_KEY_LENGTH = sizeof FirewallForwardKey - 1,
    COPY_CHUNK = 8192,
};

static_assert(PORTMAP_MAX * (1 + 1 + 11 + 1 + PORTMAP_CLIENT_SIZE + 1 + 11) < FORWARD_VALUE_SIZE,
              "the rules of a full table fit");

// The configuration is single-quoted text for the router's scripts: a quote or a control
// character in a rule would end the value or the line early, and a ':' or ',' (a host field
// such as "5,53" from the record file passes its numeric test) would make rules or fields that
// no mapping has, so such an entry gives no rule.
static bool SafeRuleText(const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != 0; p++) {
        if (*p < 32 || *p == '\'' || *p == ':' || *p == ',')
            return false;
    }
    return true;
}

// The rules of the active mappings on the LAN, in table order, each formed with its leading
// ':' separator; the value is the text after the first one. nullptr when they do not fit.
static const char *BuildForwardValue(char *rules)
{
    size_t used = 0;
    rules[0] = '\0';
    for (int i = 0; i < PortMapCount && i < PORTMAP_MAX; i++) {
        const PortMapEntry *e = &PortMapTable[i];
        if (e->Enabled == 0 || !TarvelClientOnLan(e->InternalClient))
            continue;
        const char *host = TarvelClientHostPart(e->InternalClient);
        const char letter[2] = {e->Protocol[0], '\0'};
        if (letter[0] == '\0' || !SafeRuleText(letter) || !SafeRuleText(host))
            continue;
        int written = snprintf(rules + used, FORWARD_VALUE_SIZE - used, FirewallRuleFormat,
                               letter[0], e->ExternalPort, host, e->InternalPort);
        if (written < 0 || static_cast<size_t>(written) >= FORWARD_VALUE_SIZE - used)
            return nullptr;
        used += static_cast<size_t>(written);
    }
    return used > 0 ? rules + 1 : rules;
}

// Copies the configuration into out line by line, the FIREWALL_FORWARD lines replaced by
// newLine. Only the first characters of a line's white-space-free form decide, so a line is
// scanned that far, then either skipped or read again from its start and copied byte for
// byte: lines of any length and content come through unchanged.
static bool CopyReplacing(FILE *in, FILE *out, const char *value)
{
    for (;;) {
        off_t start = ftello(in);
        if (start < 0)
            return false;
        char form[FORWARD_KEY_LENGTH];
        size_t formLength = 0;
        bool any = false;
        int c = 0;
        while (formLength < FORWARD_KEY_LENGTH && (c = getc(in)) != EOF) {
            any = true;
            if (c == '\n')
                break;
            if (!TarvelIsWhiteSpace(c))
                form[formLength++] = static_cast<char>(c);
        }
        if (ferror(in))
            return false;
        if (!any)
            return true;
        if (formLength == FORWARD_KEY_LENGTH &&
            memcmp(form, FirewallForwardKey, FORWARD_KEY_LENGTH) == 0) {
            while ((c = getc(in)) != EOF && c != '\n') {
            }
            if (fprintf(out, FirewallForwardLine, value) < 0)
                return false;
        } else {
            if (fseeko(in, start, SEEK_SET) != 0)
                return false;
            while ((c = getc(in)) != EOF) {
                if (putc(c, out) == EOF)
                    return false;
                if (c == '\n')
                    break;
            }
        }
        if (ferror(in))
            return false;
    }
}

static FILE *OpenStream(const char *path, int flags, mode_t mode, const char *streamMode)
{
    int fd = open(path, flags | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, streamMode);
    if (file == nullptr)
        close(fd);
    return file;
}

static bool CloseWritten(FILE *file)
{
    bool ok = fflush(file) == 0 && fsync(fileno(file)) == 0;
    return fclose(file) == 0 && ok;
}

// The scratch file lies in world-writable /tmp and the daemon runs as root: whatever another
// user planted at its path (a symbolic link, a file of theirs) is removed, and only a file
// that this call creates itself is written.
static FILE *CreateScratch(struct stat *created)
{
    if (unlink(Paths.ScratchFile) != 0 && errno != ENOENT)
        return nullptr;
    FILE *scratch = OpenStream(Paths.ScratchFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                               0600, "w");
    if (scratch != nullptr && fstat(fileno(scratch), created) != 0) {
        fclose(scratch);
        return nullptr;
    }
    return scratch;
}

// Reopens the scratch file, refusing anything but the very file written before.
static int OpenScratchAgain(const struct stat *created)
{
    int fd = open(Paths.ScratchFile, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != created->st_dev || st.st_ino != created->st_ino) {
        close(fd);
        return -1;
    }
    return fd;
}

static bool CopyAll(int from, int to)
{
    char chunk[COPY_CHUNK];
    for (;;) {
        ssize_t got = read(from, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            return true;
        if (!TarvelWriteAll(to, chunk, static_cast<size_t>(got)))
            return false;
    }
}

// Every write is checked: a failure before the configuration is opened for writing leaves it
// untouched; one after leaves the complete new content in the scratch file.
int TarvelWriteFirewallForward(void)
{
    static char rules[FORWARD_VALUE_SIZE];  // callers hold DeviceMutex
    const char *value = BuildForwardValue(rules);
    if (value == nullptr)
        return -1;

    FILE *config = TarvelOpenReadStream(Paths.VarConfig);
    if (config == nullptr)
        return -1;
    struct stat created;
    FILE *scratch = CreateScratch(&created);
    if (scratch == nullptr) {
        fclose(config);
        return -1;
    }
    bool copied = CopyReplacing(config, scratch, value);
    fclose(config);
    if (!CloseWritten(scratch) || !copied)
        return -1;

    int from = OpenScratchAgain(&created);
    if (from < 0)
        return -1;
    // Reused, not replaced: the configuration keeps its owner and permissions.
    int to = open(Paths.VarConfig, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY | O_CLOEXEC, 0666);
    if (to < 0) {
        close(from);
        return -1;
    }
    bool written = CopyAll(from, to) && fsync(to) == 0;
    if (close(to) != 0)
        written = false;
    close(from);
    if (!written)
        return -1;
    unlink(Paths.ScratchFile);
    return 0;
}
