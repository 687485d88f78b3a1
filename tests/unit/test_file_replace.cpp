// Replacing the router's files whole: written beside the target, flushed, renamed over it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

class FileReplaceTest : public FixtureTest {
  protected:
    // The names in the test directory, sorted: no side file may be left behind.
    std::vector<std::string> Names()
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        if (d == nullptr)
            return names;
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    int Replace(const std::string &path, const std::string &bytes)
    {
        static TarvelStagedFile file;
        if (TarvelStageFile(&file, path.c_str(), bytes.data(), bytes.size()) != 0)
            return -1;
        return TarvelCommitFiles(&file, 1);
    }
    static std::string LinkOf(const std::string &path)
    {
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
        return n < 0 ? "(no link)" : std::string(buf, static_cast<size_t>(n));
    }
    static mode_t Mode(const std::string &path)
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
};

TEST_F(FileReplaceTest, NewContentReplacesTheFileWholeWithItsModeAndOwner)
{
    const std::string target = Path("config");
    FixtureWrite(target, std::string(5000, 'o'));
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(target.c_str(), 1234, 5678), 0);
    }
    struct stat before, after;
    ASSERT_EQ(stat(target.c_str(), &before), 0);
    ASSERT_EQ(Replace(target, "new\n"), 0);
    ASSERT_EQ(stat(target.c_str(), &after), 0);
    EXPECT_EQ(FixtureRead(target), "new\n");
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file, never the old one cut short
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"config"});

    // A file that is not there yet is created, with the permissions of a new file.
    mode_t mask = umask(022);
    EXPECT_EQ(Replace(Path("fresh"), "x"), 0);
    umask(mask);
    EXPECT_EQ(FixtureRead(Path("fresh")), "x");
    EXPECT_EQ(Mode(Path("fresh")), 0644u);
    EXPECT_EQ(Names(), (std::vector<std::string>{"config", "fresh"}));
}

// The router may keep a file elsewhere and link it into place: the link stays, its target
// (followed through every link) gets the new content and keeps its mode.
TEST_F(FileReplaceTest, LinksStayAndTheirTargetIsReplaced)
{
    ASSERT_EQ(mkdir(Path("real").c_str(), 0755), 0);
    const std::string real = Path("real/config");
    FixtureWrite(real, "old");
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    struct Case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> links;  // name, link text
        std::string path;
    };
    const Case cases[] = {
        {"absolute link", {{"abs", real}}, "abs"},
        {"relative link", {{"rel", "real/config"}}, "rel"},
        {"link to a link", {{"second", "real/../real/config"}, {"first", "second"}}, "first"},
        {"relative link inside a linked directory", {{"dir", "real"}}, "dir/config"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &link : c.links)
            ASSERT_EQ(symlink(link.second.c_str(), Path(link.first.c_str()).c_str()), 0);
        const std::string content = std::string("new by ") + c.what;
        ASSERT_EQ(Replace(Path(c.path.c_str()), content), 0);
        EXPECT_EQ(FixtureRead(real), content);
        EXPECT_EQ(Mode(real), 0600u);
        for (const auto &link : c.links) {
            EXPECT_EQ(LinkOf(Path(link.first.c_str())), link.second);
            unlink(Path(link.first.c_str()).c_str());
        }
        EXPECT_EQ(Names(), std::vector<std::string>{"real"});
    }
    DIR *d = opendir(Path("real").c_str());
    int entries = 0;
    while (readdir(d) != nullptr)
        entries++;
    closedir(d);
    EXPECT_EQ(entries, 3);  // ".", ".." and config: no side file in the target's directory

    // A dangling link keeps pointing where it did, and there the file is created.
    ASSERT_EQ(symlink("real/later", Path("dangling").c_str()), 0);
    ASSERT_EQ(Replace(Path("dangling"), "created"), 0);
    EXPECT_EQ(LinkOf(Path("dangling")), "real/later");
    EXPECT_EQ(FixtureRead(Path("real/later")), "created");

    ASSERT_EQ(symlink("loop", Path("loop").c_str()), 0);
    EXPECT_EQ(Replace(Path("loop"), "x"), -1);
    EXPECT_EQ(LinkOf(Path("loop")), "loop");
}

// What a crash or another user left at the side name is neither followed nor read: the
// file written is one that the replacement created itself.
TEST_F(FileReplaceTest, WhateverLiesAtTheSideNameIsReplacedNotFollowed)
{
    const std::string target = Path("config");
    const std::string side = Path(".config.quillan-new");
    const std::string victim = Path("victim");
    struct Case {
        const char *what;
        void (*plant)(const std::string &side, const std::string &victim);
    };
    const Case cases[] = {
        {"leftover of a crash",
         [](const std::string &s, const std::string &) { FixtureWrite(s, "half writ"); }},
        {"link to a file",
         [](const std::string &s, const std::string &v) { (void)!symlink(v.c_str(), s.c_str()); }},
        {"dangling link", [](const std::string &s, const std::string &) {
             (void)!symlink("/nonexistent/file", s.c_str());
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FixtureWrite(target, "old");
        FixtureWrite(victim, "precious");
        c.plant(side, victim);
        ASSERT_EQ(Replace(target, "new"), 0);
        EXPECT_EQ(FixtureRead(target), "new");
        EXPECT_EQ(FixtureRead(victim), "precious");
        EXPECT_EQ(Names(), (std::vector<std::string>{"config", "victim"}));
    }
}

// Every failure before the rename leaves the target byte for byte and no side file.
TEST_F(FileReplaceTest, FailedStagingLeavesTheTargetAsItWas)
{
    const std::string target = Path("config");
    FixtureWrite(target, "old\n");
    // The side name cannot be taken: a non-empty directory stands there.
    ASSERT_EQ(mkdir(Path(".config.quillan-new").c_str(), 0700), 0);
    FixtureWrite(Path(".config.quillan-new/x"), "");
    EXPECT_EQ(Replace(target, "new\n"), -1);
    EXPECT_EQ(FixtureRead(target), "old\n");
    ASSERT_EQ(system(("rm -r '" + Path(".config.quillan-new") + "'").c_str()), 0);

    // The file system takes only part of the content, as a full one does.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {16 * 1024, 16 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(Replace(target, std::string(64 * 1024, 'n')) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(FixtureRead(target), "old\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"config"});

    // Not a file of ours to replace: a directory, a FIFO (refused at once, never waited on)
    // and a socket, made here rather than borrowed from /dev.
    ASSERT_EQ(mkdir(Path("adir").c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(Path("afifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(Path("asock").size(), sizeof address.sun_path);
    memcpy(address.sun_path, Path("asock").c_str(), Path("asock").size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<struct sockaddr *>(&address), sizeof address), 0);
    close(sock);
    struct Kind {
        const char *name;
        mode_t type;
    };
    for (const Kind &k : {Kind{"adir", S_IFDIR}, Kind{"afifo", S_IFIFO}, Kind{"asock", S_IFSOCK}}) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(Replace(Path(k.name), "x"), -1);
        struct stat st;
        ASSERT_EQ(lstat(Path(k.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, k.type);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"adir", "afifo", "asock", "config"}));
}

// Two files change together: when the second cannot be renamed after the first was, the
// first gets its old content back, so that neither has changed.
TEST_F(FileReplaceTest, FailedSecondRenamePutsTheFirstBack)
{
    struct Case {
        const char *what;
        bool firstExists;
    };
    for (const Case &c : {Case{"first file there before", true}, Case{"first file new", false}}) {
        SCOPED_TRACE(c.what);
        const std::string first = Path("config"), second = Path("records");
        if (c.firstExists)
            FixtureWrite(first, "old config");
        FixtureWrite(second, "old records");
        static TarvelStagedFile files[2];
        ASSERT_EQ(TarvelStageFile(&files[0], first.c_str(), "new config", 10), 0);
        ASSERT_EQ(TarvelStageFile(&files[1], second.c_str(), "new records", 11), 0);
        // Between staging and renaming, something else takes the second path.
        ASSERT_EQ(unlink(second.c_str()), 0);
        ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
        FixtureWrite(second + "/keep", "");
        EXPECT_EQ(TarvelCommitFiles(files, 2), -1);
        EXPECT_EQ(FixtureExists(first), c.firstExists);
        if (c.firstExists) {
            EXPECT_EQ(FixtureRead(first), "old config");
        }
        EXPECT_TRUE(FixtureExists(second + "/keep"));
        EXPECT_EQ(Names().size(), c.firstExists ? 2u : 1u);
        ASSERT_EQ(system(("rm -r '" + second + "'").c_str()), 0);
        unlink(first.c_str());
    }

    // Discarding staged files leaves the targets and no side file.
    FixtureWrite(Path("config"), "old");
    static TarvelStagedFile file;
    ASSERT_EQ(TarvelStageFile(&file, Path("config").c_str(), "new", 3), 0);
    TarvelDiscardFiles(&file, 1);
    EXPECT_EQ(FixtureRead(Path("config")), "old");
    EXPECT_EQ(Names(), std::vector<std::string>{"config"});
}

TEST_F(FileReplaceTest, BothFilesReplacedInOrder)
{
    FixtureWrite(Path("config"), "old config");
    FixtureWrite(Path("records"), "old records");
    static TarvelStagedFile files[2];
    ASSERT_EQ(TarvelStageFile(&files[0], Path("config").c_str(), "new config", 10), 0);
    ASSERT_EQ(TarvelStageFile(&files[1], Path("records").c_str(), "new records", 11), 0);
    // Staged, not yet renamed: both targets still old.
    EXPECT_EQ(FixtureRead(Path("config")), "old config");
    EXPECT_EQ(FixtureRead(Path("records")), "old records");
    ASSERT_EQ(TarvelCommitFiles(files, 2), 0);
    EXPECT_EQ(FixtureRead(Path("config")), "new config");
    EXPECT_EQ(FixtureRead(Path("records")), "new records");
    EXPECT_EQ(Names(), (std::vector<std::string>{"config", "records"}));
}

}  // namespace
