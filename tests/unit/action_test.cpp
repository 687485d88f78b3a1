// action_test.cpp: the start-up state that every action handler test begins from.
#include "action_test.h"

#include <stdio.h>
#include <string.h>

void ActionTest::SetUp()
{
    FixtureTest::SetUp();
    snprintf(lanAddress, sizeof lanAddress, "%s", "192.168.1.1");
    LanIpAddress = lanAddress;
    DeviceStopping = 0;
    memset(CounterBase, 0, sizeof CounterBase);
    FixtureWrite(Path("var_config"), "UPNP_UPDATE_ENABLE=1\nFIREWALL_FORWARD=''\n");
    IXML_Document *description = ixmlParseBuffer(TestDescription);
    ASSERT_NE(description, nullptr);
    ASSERT_EQ(TarvelDeviceStateTableBuild(description, "http://192.168.1.1:8091/descrip.xml"), 0);
    ASSERT_EQ(PortMapCount, 0);
}

void ActionTest::TearDown()
{
    PortMapCount = 0;
    DeviceStopping = 0;
    LanIpAddress = nullptr;
    FixtureTest::TearDown();
}

void ActionTest::PutEntry(int enabled, int lease, int externalPort, int internalPort,
                          const char *protocol, const char *client, const char *description)
{
    ASSERT_LT(PortMapCount, PORTMAP_MAX);
    PortMapEntry &e = PortMapTable[PortMapCount++];
    memset(&e, 0, sizeof e);
    e.Enabled = enabled;
    e.LeaseDuration = lease;
    e.ExternalPort = externalPort;
    e.InternalPort = internalPort;
    snprintf(e.Protocol, sizeof e.Protocol, "%s", protocol);
    snprintf(e.InternalClient, sizeof e.InternalClient, "%s", client);
    snprintf(e.Description, sizeof e.Description, "%s", description);
}
