// fixture.cpp: scratch directories, file helpers and standard-error capture for module tests.
#include "fixture.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

static TarvelPathSet SavedPaths;
static char LanBuffer[32];
static std::string PathStore[11];

void FixtureTest::SetUp()
{
    char tmpl[] = "/tmp/quillan-unit-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    SavedPaths = Paths;
    savedLan = LanIpAddress;
    const char *names[11] = {"etc_config", "var_config", "portmapping.conf", "desc_base_0.xml",
                             "descrip.xml", "", "quillan.pid", "dev", "firewall", "network", ""};
    for (int i = 0; i < 11; i++)
        PathStore[i] = dir + "/" + names[i];
    PathStore[5] = dir + "/";
    PathStore[10] = "/bin/sh";
    Paths.EtcConfig = PathStore[0].c_str();
    Paths.VarConfig = PathStore[1].c_str();
    Paths.PortMapFile = PathStore[2].c_str();
    Paths.DescBase = PathStore[3].c_str();
    Paths.DescFile = PathStore[4].c_str();
    Paths.WebRoot = PathStore[5].c_str();
    Paths.PidFile = PathStore[6].c_str();
    Paths.ProcNetDev = PathStore[7].c_str();
    Paths.FirewallScript = PathStore[8].c_str();
    Paths.NetworkScript = PathStore[9].c_str();
    Paths.Shell = PathStore[10].c_str();
}

void FixtureTest::TearDown()
{
    Paths = SavedPaths;
    LanIpAddress = savedLan;
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir;
}

void FixtureTest::SetLan(const char *address)
{
    if (address == NULL) {
        LanIpAddress = NULL;
        return;
    }
    snprintf(LanBuffer, sizeof LanBuffer, "%s", address);
    LanIpAddress = LanBuffer;
}

void FixtureWrite(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out.good()) << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string FixtureRead(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

bool FixtureExists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

static int SavedStderr = -1;
static char CapturePath[64];

void StderrCaptureBegin(void)
{
    // Text buffered earlier belongs to the old target and would otherwise land in the capture.
    fflush(stderr);
    snprintf(CapturePath, sizeof CapturePath, "/tmp/quillan-stderr-XXXXXX");
    int fd = mkstemp(CapturePath);
    ASSERT_GE(fd, 0);
    SavedStderr = dup(2);
    dup2(fd, 2);
    close(fd);
}

std::string StderrCaptureEnd(void)
{
    // Flushed before descriptor 2 goes back, or buffered text would miss the file.
    fflush(stderr);
    dup2(SavedStderr, 2);
    close(SavedStderr);
    SavedStderr = -1;
    std::string text = FixtureRead(CapturePath);
    unlink(CapturePath);
    return text;
}
