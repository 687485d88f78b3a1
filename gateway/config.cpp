// config.cpp: the router's configuration files: the line reader and the two values taken
// from them, the LAN address and the write-action switch.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

char *LanIpAddress = nullptr;
std::atomic<int> UpdateEnable(1);

enum {
    LAN_VALUE_MIN = 2,   // the two characters dropped around the address
    LAN_VALUE_MAX = 17,  // 15 address characters between them
};

// Reads an untrusted file of any content: every byte but white space is kept, up to
// CONFIG_LINE_MAX of them, in the caller's buffer of CONFIG_LINE_MAX + 1 bytes. A NUL byte is
// stored like any other; since the compacted line is handed on as a C string, whatever
// follows a NUL is invisible to the key and value rules.
bool TarvelReadConfigLine(FILE *file, char *lineBuf)
{
    size_t stored = 0;
    for (;;) {
        if (feof(file) || ferror(file))
            return false;
        int c = getc(file);
        if (c == EOF)
            return false;
        if (c == '\n' && stored > 0) {
            lineBuf[stored] = '\0';
            return true;
        }
        if (TarvelIsWhiteSpace(c))
            continue;
        if (stored < CONFIG_LINE_MAX)
            lineBuf[stored++] = static_cast<char>(c);
    }
}

enum ValueRule { VALUE_REST_OF_LINE, VALUE_NEXT_TOKEN };

struct ConfigEntry {
    const char *Key;
    size_t KeyLength;
    const char *Value;
    size_t ValueLength;  // 0: the line has no value
};

// Splits a compacted line (untrusted) into key and value; false for a line without a key
// and for a comment line.
static bool SplitConfigLine(const char *line, ValueRule rule, ConfigEntry *entry)
{
    const char *p = line;
    while (*p == '=')
        p++;
    if (*p == '\0' || *p == '#')
        return false;
    entry->Key = p;
    while (*p != '\0' && *p != '=')
        p++;
    entry->KeyLength = static_cast<size_t>(p - entry->Key);
    if (rule == VALUE_REST_OF_LINE) {
        if (*p == '=')
            p++;
        entry->Value = p;
        entry->ValueLength = strlen(p);
    } else {
        while (*p == '=')
            p++;
        entry->Value = p;
        while (*p != '\0' && *p != '=')
            p++;
        entry->ValueLength = static_cast<size_t>(p - entry->Value);
    }
    return true;
}

static bool KeyIs(const ConfigEntry *entry, const char *key)
{
    return entry->KeyLength == strlen(key) && memcmp(entry->Key, key, entry->KeyLength) == 0;
}

// A heap text of the length bytes at text; nullptr when there is no memory.
static char *HeapCopyOfSpan(const char *text, size_t length)
{
    char *copy = static_cast<char *>(malloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

static char *NewLineBuffer(FILE *file)
{
    char *lineBuf = static_cast<char *>(malloc(CONFIG_LINE_MAX + 1));
    if (lineBuf == nullptr) {
        fclose(file);
        TarvelFatalOutOfMemory();
    }
    return lineBuf;
}

int TarvelGetLanAddress(void)
{
    FILE *file = TarvelOpenReadStream(Paths.EtcConfig);
    if (file == nullptr)
        return -1;
    char *lineBuf = NewLineBuffer(file);
    while (TarvelReadConfigLine(file, lineBuf)) {
        ConfigEntry entry;
        if (!SplitConfigLine(lineBuf, VALUE_REST_OF_LINE, &entry) || entry.ValueLength == 0)
            continue;
        // Copied whatever the key: out of memory ends the daemon on any line, as it always has.
        char *value = HeapCopyOfSpan(entry.Value, entry.ValueLength);
        if (value == nullptr)
            TarvelFatalOutOfMemory();
        // The router writes IP='a.b.c.d': the first and last characters are the quotes,
        // dropped whatever they are.
        if (KeyIs(&entry, ConfigKeyLanAddress) && entry.ValueLength >= LAN_VALUE_MIN &&
            entry.ValueLength <= LAN_VALUE_MAX) {
            free(LanIpAddress);
            LanIpAddress = HeapCopyOfSpan(value + 1, entry.ValueLength - 2);
        }
        free(value);
    }
    free(lineBuf);
    fclose(file);
    return 0;
}

int TarvelGetUpdateEnable(void)
{
    FILE *file = TarvelOpenReadStream(Paths.VarConfig);
    if (file == nullptr)
        return 0;
    char *lineBuf = NewLineBuffer(file);
    int enable = 0;
    while (TarvelReadConfigLine(file, lineBuf)) {
        ConfigEntry entry;
        if (!SplitConfigLine(lineBuf, VALUE_NEXT_TOKEN, &entry))
            continue;
        char *value = nullptr;
        if (entry.ValueLength > 0) {
            value = HeapCopyOfSpan(entry.Value, entry.ValueLength);
            if (value == nullptr)
                TarvelFatalOutOfMemory();
        }
        // Only the first such line counts, even when it has no value.
        if (KeyIs(&entry, ConfigKeyUpdateEnable)) {
            enable = value != nullptr && strchr(value, '1') != nullptr ? 1 : 0;
            free(value);
            break;
        }
        free(value);
    }
    free(lineBuf);
    fclose(file);
    return enable;
}
