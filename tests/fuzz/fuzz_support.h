// fuzz_support.h: what every fuzz target shares: a scratch directory for the files that the
// daemon's fixed paths are pointed at, whole-file helpers and a check that stops the run.
#ifndef QUILLAN_FUZZ_SUPPORT_H
#define QUILLAN_FUZZ_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A broken invariant is a finding like a sanitizer report: abort, which libFuzzer keeps as a
// crash input and the replay reports as a failed test.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            fflush(stderr);                                                                    \
            abort();                                                                           \
        }                                                                                      \
    } while (0)

inline std::string &FuzzScratchDirStore()
{
    static std::string dir;
    return dir;
}

inline void FuzzScratchRemove(void)
{
    const std::string &dir = FuzzScratchDirStore();
    if (dir.empty())
        return;
    DIR *d = opendir(dir.c_str());
    if (d != nullptr) {
        for (struct dirent *e = readdir(d); e != nullptr; e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                unlink((dir + "/" + e->d_name).c_str());
        }
        closedir(d);
    }
    rmdir(dir.c_str());
}

// One directory per process, removed at exit: in QUILLAN_FUZZ_SCRATCH when set (tests/fuzz/run
// sets it), else in /dev/shm, which keeps the many small rewrites off the disk, else in /tmp.
inline const std::string &FuzzScratchDir(void)
{
    std::string &dir = FuzzScratchDirStore();
    if (!dir.empty())
        return dir;
    const char *parent = getenv("QUILLAN_FUZZ_SCRATCH");
    if (parent == nullptr || *parent == '\0')
        parent = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    mkdir(parent, 0700);
    std::string pattern = std::string(parent) + "/quillan-fuzz-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        fprintf(stderr, "fuzz: cannot make a scratch directory in %s: %s\n", parent,
                strerror(errno));
        abort();
    }
    dir = pattern;
    atexit(FuzzScratchRemove);
    return dir;
}

// A path in the scratch directory, kept for the life of the process so that Paths entries can
// point at it (the caller keeps the pointer).
inline const char *FuzzScratchPath(const char *name)
{
    std::string path = FuzzScratchDir() + "/" + name;
    char *copy = strdup(path.c_str());
    FUZZ_CHECK(copy != nullptr);
    return copy;
}

inline void FuzzWriteFile(const char *path, const void *bytes, size_t size)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    const char *p = static_cast<const char *>(bytes);
    while (size > 0) {
        ssize_t put = write(fd, p, size);
        FUZZ_CHECK(put > 0);
        p += put;
        size -= static_cast<size_t>(put);
    }
    FUZZ_CHECK(close(fd) == 0);
}

inline void FuzzWriteFile(const char *path, const std::string &bytes)
{
    FuzzWriteFile(path, bytes.data(), bytes.size());
}

// The whole file; "(missing)" when it cannot be opened.
inline std::string FuzzReadFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "(missing)";
    std::string text;
    char chunk[8192];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        FUZZ_CHECK(got >= 0);
        if (got == 0)
            break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return text;
}

inline bool FuzzExists(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0;
}

// A text field of a fixed-size record ends inside its size.
inline bool FuzzTerminated(const char *field, size_t size)
{
    return memchr(field, '\0', size) != nullptr;
}

#endif
