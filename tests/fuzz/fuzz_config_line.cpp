// fuzz_config_line.cpp: any bytes as a router configuration file, through the line reader, the
// LAN address reader and the write-action switch. Each result is checked against a model of
// the file rules written here from scratch, so that a wrong line is a finding too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz_support.h"
#include "quillan.h"

static bool IsConfigSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Compacted lines: every line that a newline ends and that keeps a character once its white
// space is gone, cut after CONFIG_LINE_MAX characters.
static std::vector<std::string> ModelLines(const uint8_t *data, size_t size)
{
    std::vector<std::string> lines;
    std::string current;
    for (size_t i = 0; i < size; i++) {
        int c = data[i];
        if (c == '\n' && !current.empty()) {
            lines.push_back(current);
            current.clear();
        } else if (!IsConfigSpace(c) && current.size() < CONFIG_LINE_MAX) {
            current += static_cast<char>(c);
        }
    }
    return lines;
}

struct ModelEntry {
    std::string Key, RestOfLine, NextToken;
};

// Key and values of a compacted line, read as the C string that the readers see; false for a
// line without a key and for a comment.
static bool ModelSplit(const std::string &compacted, ModelEntry *entry)
{
    std::string line = compacted.c_str();
    size_t p = line.find_first_not_of('=');
    if (p == std::string::npos || line[p] == '#')
        return false;
    size_t keyEnd = line.find('=', p);
    if (keyEnd == std::string::npos)
        keyEnd = line.size();
    entry->Key = line.substr(p, keyEnd - p);
    entry->RestOfLine = keyEnd < line.size() ? line.substr(keyEnd + 1) : "";
    size_t token = line.find_first_not_of('=', keyEnd);
    if (token == std::string::npos) {
        entry->NextToken = "";
    } else {
        size_t tokenEnd = line.find('=', token);
        entry->NextToken = line.substr(token, tokenEnd == std::string::npos ? std::string::npos
                                                                            : tokenEnd - token);
    }
    return true;
}

static void CheckLineReader(const char *path, const std::vector<std::string> &expected)
{
    FILE *file = fopen(path, "r");
    FUZZ_CHECK(file != nullptr);
    char *lineBuf = static_cast<char *>(malloc(CONFIG_LINE_MAX + 1));
    FUZZ_CHECK(lineBuf != nullptr);
    size_t delivered = 0;
    while (TarvelReadConfigLine(file, lineBuf)) {
        FUZZ_CHECK(delivered < expected.size());
        const std::string &line = expected[delivered];
        FUZZ_CHECK(memcmp(lineBuf, line.data(), line.size()) == 0);
        FUZZ_CHECK(lineBuf[line.size()] == '\0');
        delivered++;
    }
    FUZZ_CHECK(delivered == expected.size());
    free(lineBuf);
    fclose(file);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *configPath = FuzzScratchPath("config");
    FuzzWriteFile(configPath, data, size);
    Paths.EtcConfig = configPath;
    Paths.VarConfig = configPath;

    std::vector<std::string> lines = ModelLines(data, size);
    CheckLineReader(configPath, lines);

    bool haveAddress = false;
    std::string address;
    int enable = 0;
    bool enableSeen = false;
    for (const std::string &line : lines) {
        ModelEntry entry;
        if (!ModelSplit(line, &entry))
            continue;
        size_t valueLength = entry.RestOfLine.size();
        if (entry.Key == "IP" && valueLength >= 2 && valueLength <= 17) {
            haveAddress = true;
            address = entry.RestOfLine.substr(1, valueLength - 2);
        }
        if (!enableSeen && entry.Key == "UPNP_UPDATE_ENABLE") {
            enableSeen = true;
            enable = entry.NextToken.find('1') != std::string::npos ? 1 : 0;
        }
    }

    free(LanIpAddress);
    LanIpAddress = nullptr;
    FUZZ_CHECK(TarvelGetLanAddress() == 0);
    FUZZ_CHECK((LanIpAddress != nullptr) == haveAddress);
    if (LanIpAddress != nullptr) {
        FUZZ_CHECK(strlen(LanIpAddress) <= 15);
        FUZZ_CHECK(address == LanIpAddress);
    }
    free(LanIpAddress);
    LanIpAddress = nullptr;

    FUZZ_CHECK(TarvelGetUpdateEnable() == enable);
    return 0;
}
