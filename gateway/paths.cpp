// paths.cpp: the fixed paths of the router's files, in one place.
#include "quillan.h"

TarvelPathSet Paths = {
    "/etc/config",
    "/var/conf/config",
    "/var/conf/portmapping.conf",
    "/etc/xml/desc_base_0.xml",
    "/etc/xml/descrip.xml",
    "/etc/xml/",
    "/var/run/quillan.pid",
    "/proc/net/dev",
    "/etc/init.d/firewall",
    "/etc/init.d/network",
    "/bin/sh",
};
