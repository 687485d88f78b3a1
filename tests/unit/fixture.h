// fixture.h: a scratch directory per test with the daemon's fixed paths pointed into it, and
// capture of standard error, for the module tests.
#ifndef QUILLAN_TEST_FIXTURE_H
#define QUILLAN_TEST_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "quillan.h"

// Each test gets a new directory; Paths entries point at files of the same base name inside
// it (config, portmapping.conf, desc_base_0.xml, descrip.xml, quillan.pid, dev...).
// Paths.EtcConfig is "<dir>/etc_config" and Paths.VarConfig "<dir>/var_config" because both
// are called config on the router. Restored after each test.
class FixtureTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string dir;
    std::string Path(const char *name) const { return dir + "/" + name; }
    // LanIpAddress as the configuration reader would leave it (NULL: absent); the address of
    // before the test is restored after it.
    static void SetLan(const char *address);

  private:
    char *savedLan = nullptr;
};

void FixtureWrite(const std::string &path, const std::string &bytes);
std::string FixtureRead(const std::string &path);  // "" when missing
bool FixtureExists(const std::string &path);

// Standard error of the process between Begin and End, as text.
void StderrCaptureBegin(void);
std::string StderrCaptureEnd(void);

#endif
