// action_test.h: the fixture of the action handler tests, on top of the scratch directory.
#ifndef QUILLAN_TEST_ACTION_TEST_H
#define QUILLAN_TEST_ACTION_TEST_H

#include "action_request.h"
#include "fixture.h"

// The daemon's state as start-up leaves it, LAN address 192.168.1.1, no record file, a
// router configuration with updates enabled and an empty forwarding rule.
class ActionTest : public FixtureTest {
  protected:
    void SetUp() override;
    void TearDown() override;
    // An entry as a load of the record file would leave it.
    static void PutEntry(int enabled, int lease, int externalPort, int internalPort,
                         const char *protocol, const char *client, const char *description);
    char lanAddress[16];
};

#endif
