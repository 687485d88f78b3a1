// process.cpp: starting the router's scripts from a daemon whose threads block SIGHUP, SIGINT
// and SIGTERM and run libupnp's workers.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quillan.h"

extern char **environ;

static const int ChildSignals[] = {SIGHUP, SIGINT, SIGTERM};
enum { FIRST_CLOSED_DESCRIPTOR = 3, LAST_CLOSED_DESCRIPTOR = 255 };

static void ChildSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (int s : ChildSignals)
        sigaddset(set, s);
}

static pid_t WaitFor(pid_t pid, int *status)
{
    pid_t waited;
    do
        waited = waitpid(pid, status, 0);
    while (waited < 0 && errno == EINTR);
    return waited;
}

// Not system(): it cannot give the child another signal mask, and it changes the process's
// signal dispositions while it waits, under libupnp's running threads. The daemon's
// descriptors from 3 up (libupnp's listening sockets, the request's connection) are closed in
// the child: a process the script leaves running would otherwise keep the daemon's port bound
// after the daemon has gone, and it could never start again. One closefrom action costs the
// child one system call (the command runs under DeviceMutex), not one per descriptor.
int TarvelRunShellCommand(const char *command)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    // An action on a descriptor at or above the descriptor limit is refused, and would keep
    // the command from running; under such a limit no descriptor from 3 up can be open.
    long limit = sysconf(_SC_OPEN_MAX);
    if ((limit < 0 || limit > FIRST_CLOSED_DESCRIPTOR) &&
        posix_spawn_file_actions_addclosefrom_np(&actions, FIRST_CLOSED_DESCRIPTOR) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t noSignals, defaults;
    sigemptyset(&noSignals);
    ChildSignalSet(&defaults);
    int result = -1;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (posix_spawnattr_setsigmask(&attributes, &noSignals) == 0 &&
        posix_spawnattr_setsigdefault(&attributes, &defaults) == 0 &&
        posix_spawnattr_setflags(&attributes, flags) == 0) {
        char *argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>(command), nullptr};
        pid_t pid;
        int status;
        if (posix_spawn(&pid, Paths.Shell, &actions, &attributes, argv, environ) == 0 &&
            WaitFor(pid, &status) == pid)
            result = status;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return result;
}

// Between fork and exec the children call only async-signal-safe functions (another thread
// may hold malloc's or stdio's locks), so everything they use is made before the first fork.
int TarvelStartDetached(const char *path, const char *argv0, const char *word)
{
    // The script starts with no signal blocked, as if the daemon had never blocked any (it
    // blocks SIGUSR1 too, for its own wake-up).
    sigset_t noSignals;
    sigemptyset(&noSignals);
    struct sigaction defaultAction;
    memset(&defaultAction, 0, sizeof defaultAction);
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);

    pid_t child = fork();
    if (child < 0)
        return -1;
    if (child == 0) {
        if (fork() == 0) {
            setsid();
            for (int fd = FIRST_CLOSED_DESCRIPTOR; fd <= LAST_CLOSED_DESCRIPTOR; fd++)
                close(fd);
            for (int s : ChildSignals)
                sigaction(s, &defaultAction, nullptr);
            sigprocmask(SIG_SETMASK, &noSignals, nullptr);
            execl(path, argv0, word, static_cast<char *>(nullptr));
            _exit(255);
        }
        _exit(0);
    }
    // The intermediate child ends at once; collecting it leaves no finished process behind.
    int status;
    WaitFor(child, &status);
    return 0;
}
