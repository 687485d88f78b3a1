// file_replace.cpp: the router's files replaced whole, never rewritten in place.
//
// A file truncated and then written is empty or torn when the file system fills up or the
// daemon dies half-way, and other programs of the router read it meanwhile. Instead each new
// content goes to a file of its own beside its target, is flushed to disk, and is renamed over
// the target only when every file of the change has been written: each target is then either
// its old or its new self.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quillan.h"
#include "texts.h"

enum { LINK_HOPS_MAX = 40 };  // as the kernel's own limit, after which it says ELOOP

static bool CopyPath(char *out, const char *text)
{
    int written = snprintf(out, PATH_MAX, "%s", text);
    return written >= 0 && written < PATH_MAX;
}

// Length of the directory part of path, its last '/' included; 0 for a bare name.
static size_t DirectoryLength(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash == nullptr ? 0 : static_cast<size_t>(slash - path) + 1;
}

// The file that path names once its symbolic links are followed: the router may keep its
// files elsewhere and link them into place, so the link stays and its target is replaced. A
// path with nothing at it (a dangling link's end included) names the file to create.
static bool ResolveTarget(const char *path, char *target)
{
    if (!CopyPath(target, path))
        return false;
    for (int hop = 0; hop <= LINK_HOPS_MAX; hop++) {
        struct stat st;
        if (lstat(target, &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            return true;
        char link[PATH_MAX];
        ssize_t length = readlink(target, link, sizeof link - 1);
        if (length < 0)
            return false;
        link[length] = '\0';
        char next[PATH_MAX];
        // A relative link is read from the directory that holds it.
        size_t directory = link[0] == '/' ? 0 : DirectoryLength(target);
        int written = snprintf(next, sizeof next, "%.*s%s", static_cast<int>(directory), target,
                               link);
        if (written < 0 || written >= PATH_MAX)
            return false;
        memcpy(target, next, static_cast<size_t>(written) + 1);
    }
    return false;
}

// "<directory>/.<name><suffix>": beside the target, so that the rename stays within one file
// system, and a name that neither the router's readers nor dorrik take for the file itself.
static bool SideName(const char *target, const char *suffix, char *out)
{
    size_t directory = DirectoryLength(target);
    int written = snprintf(out, PATH_MAX, ReplaceSideNameFormat, static_cast<int>(directory),
                           target, target + directory, suffix);
    return written >= 0 && written < PATH_MAX;
}

// The new file takes the place of the old one for the router's other programs too: same
// owner, same permissions. The owner first, since a change of owner clears set-id bits.
static bool KeepOwnerAndMode(int fd, const struct stat *old)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    if ((st.st_uid != old->st_uid || st.st_gid != old->st_gid) &&
        fchown(fd, old->st_uid, old->st_gid) != 0)
        return false;
    return fchmod(fd, old->st_mode & 07777) == 0;
}

// Makes a rename durable before the next one, so that the order of the renames also holds
// after a power cut. Its failure cannot be reported: the rename is done and stays.
static void SyncDirectory(const char *target)
{
    char directory[PATH_MAX];
    size_t length = DirectoryLength(target);
    int written = snprintf(directory, sizeof directory, "%.*s", static_cast<int>(length), target);
    if (written < 0 || written >= PATH_MAX)
        return;
    if (length == 0)
        memcpy(directory, ".", 2);
    int fd = open(directory, O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)fsync(fd);
    close(fd);
}

int TarvelStageFile(TarvelStagedFile *file, const char *path, const char *bytes, size_t size)
{
    memset(file, 0, sizeof *file);
    if (!ResolveTarget(path, file->Target) || !SideName(file->Target, ReplaceNewSuffix,
                                                         file->Temp) ||
        !SideName(file->Target, ReplaceOldSuffix, file->Old))
        return -1;
    struct stat old;
    bool exists = lstat(file->Target, &old) == 0;
    if (!exists && errno != ENOENT)
        return -1;
    // A directory, FIFO or device at the path is not a file of ours to replace.
    if (exists && !S_ISREG(old.st_mode))
        return -1;
    // What a crash left at the side name is removed; created exclusively and without following
    // a link, the file written is then always one that this call made.
    if (unlink(file->Temp) != 0 && errno != ENOENT)
        return -1;
    int fd = open(file->Temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  exists ? 0600 : 0666);
    if (fd < 0)
        return -1;
    file->Staged = true;
    bool written = TarvelWriteAll(fd, bytes, size) && (!exists || KeepOwnerAndMode(fd, &old)) &&
                   fsync(fd) == 0;
    if (close(fd) != 0)
        written = false;
    if (!written) {
        TarvelDiscardFiles(file, 1);
        return -1;
    }
    return 0;
}

void TarvelDiscardFiles(TarvelStagedFile *files, int count)
{
    for (int i = 0; i < count; i++) {
        if (files[i].Staged)
            unlink(files[i].Temp);
        files[i].Staged = false;
    }
}

// Each renamed file but the last keeps its old content under a second name until all are
// renamed: a hard link, which needs no room on a full file system, so that a rename that fails
// after an earlier one succeeded can still put the earlier target back.
int TarvelCommitFiles(TarvelStagedFile *files, int count)
{
    for (int i = 0; i < count - 1; i++) {
        files[i].HasOld = false;
        if (unlink(files[i].Old) != 0 && errno != ENOENT) {
            TarvelDiscardFiles(files, count);
            return -1;
        }
        if (link(files[i].Target, files[i].Old) == 0) {
            files[i].HasOld = true;
        } else if (errno != ENOENT) {
            for (int j = 0; j < i; j++)
                if (files[j].HasOld)
                    unlink(files[j].Old);
            TarvelDiscardFiles(files, count);
            return -1;
        }
    }
    int renamed = 0;
    while (renamed < count && rename(files[renamed].Temp, files[renamed].Target) == 0) {
        files[renamed].Staged = false;
        SyncDirectory(files[renamed].Target);
        renamed++;
    }
    bool failed = renamed < count;
    for (int j = renamed - 1; failed && j >= 0; j--) {
        if (!files[j].HasOld)
            unlink(files[j].Target);  // there was none before
        else if (rename(files[j].Old, files[j].Target) == 0)
            files[j].HasOld = false;
    }
    for (int i = 0; i < count - 1; i++)
        if (files[i].HasOld)
            unlink(files[i].Old);
    TarvelDiscardFiles(files, count);
    return failed ? -1 : 0;
}
