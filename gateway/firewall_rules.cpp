// firewall_rules.cpp: the FIREWALL_FORWARD line of the router configuration, rebuilt from the
// active port mappings.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

enum {
    FORWARD_VALUE_SIZE = 40960,
    FORWARD_KEY_LENGTH = sizeof FirewallForwardKey - 1,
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

int TarvelFormatFirewallForward(char **text, size_t *size)
{
    static char rules[FORWARD_VALUE_SIZE];  // callers hold DeviceMutex
    *text = nullptr;
    *size = 0;
    const char *value = BuildForwardValue(rules);
    if (value == nullptr)
        return -1;
    FILE *config = TarvelOpenReadStream(Paths.VarConfig);
    if (config == nullptr)
        return -1;
    char *bytes = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&bytes, &length);
    if (out == nullptr) {
        fclose(config);
        return -1;
    }
    bool copied = CopyReplacing(config, out, value);
    fclose(config);
    // Closing the memory stream completes its text, which is then the caller's, or fails.
    if (fclose(out) != 0 || !copied || bytes == nullptr) {
        free(bytes);
        return -1;
    }
    *text = bytes;
    *size = length;
    return 0;
}
