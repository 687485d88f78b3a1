// description.cpp: the device description that libupnp serves, written at every start from
// the daemon's own header and the router's base file.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "quillan.h"
#include "texts.h"

enum { PORT_LOWEST = 1025 };

// Control points and libupnp's parser are only promised 7-bit text: the base file's NUL
// bytes and bytes above 127 are dropped, everything else is copied as it stands.
static bool DescriptionByteKept(int c)
{
    return c >= 1 && c <= 127;
}

int TarvelWriteDescription(int port)
{
    if (LanIpAddress == nullptr || port < PORT_LOWEST)
        return 1;
    FILE *base = fopen(Paths.DescBase, "r");
    if (base == nullptr)
        return 1;
    FILE *out = fopen(Paths.DescFile, "w");
    if (out == nullptr) {
        TarvelMessage(MsgDescriptionOpenFail, strerror(errno));
        fclose(base);
        return 1;
    }
    fprintf(out, DescriptionHeaderFormat, LanIpAddress, port);
    int c;
    while ((c = getc(base)) != EOF)
        if (DescriptionByteKept(c))
            putc(c, out);
    fclose(base);
    fclose(out);
    return 0;
}
