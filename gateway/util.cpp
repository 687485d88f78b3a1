// util.cpp: the small helpers that several modules need: white space, decimal text, bounded
// and UTF-8-safe copies, writing all of a buffer, the non-blocking open and the message line.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "quillan.h"

// White space of the POSIX locale, byte by byte: isspace() would follow the locale and is
// undefined for the negative chars that bytes above 127 become.
bool TarvelIsWhiteSpace(int c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int TarvelDecimalValue(const char *text, size_t length)
{
    const char *p = text;
    const char *end = text + length;
    while (p < end && TarvelIsWhiteSpace(*p))
        p++;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        p++;
    }
    // Accumulate towards the negative side, which holds the larger magnitude.
    long long value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; p++) {
        value = value * 10 - (*p - '0');
        if (value < INT_MIN)
            break;  // out of range: the digits that follow cannot bring it back
    }
    if (negative)
        return value < INT_MIN ? INT_MIN : static_cast<int>(value);
    if (value < -static_cast<long long>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(-value);
}

void TarvelBoundedCopy(char *buffer, size_t size, const char *text)
{
    if (buffer == nullptr || size == 0)
        return;
    size_t length = text != nullptr ? strnlen(text, size - 1) : 0;
    if (length > 0)
        memcpy(buffer, text, length);
    buffer[length] = '\0';
}

size_t TarvelUtf8CutLength(const char *text, size_t limit)
{
    size_t length = strnlen(text, limit + 1);
    if (length <= limit)
        return length;
    length = limit;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        length--;
    return length;
}

bool TarvelWriteAll(int fd, const char *bytes, size_t length)
{
    while (length > 0) {
        ssize_t written = write(fd, bytes, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes += written;
        length -= static_cast<size_t>(written);
    }
    return true;
}

// O_NONBLOCK: the router's files may be opened with DeviceMutex held (by a handler, or by the
// reload on SIGHUP), and a FIFO planted at the path must not hold the daemon in open until a
// peer comes: opened for reading it gives no data, opened for writing the open fails at once.
// A regular file is read and written as without the flag.
int TarvelOpenNonBlocking(const char *path, int flags, mode_t mode)
{
    return open(path, flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
}

FILE *TarvelOpenReadStream(const char *path)
{
    int fd = TarvelOpenNonBlocking(path, O_RDONLY, 0);
    if (fd < 0)
        return nullptr;
    FILE *file = fdopen(fd, "r");
    if (file == nullptr)
        close(fd);
    return file;
}

void TarvelMessage(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fflush(stderr);
}
