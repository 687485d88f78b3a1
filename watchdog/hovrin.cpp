// hovrin: keeps at least a given number of processes of one name running.
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

// Fixed texts. The argument words are mutable arrays because exec takes char *const[].
static const char usage_text[] =
    "Usage: hovrin <name> <mininum number of process> <sleep time> <command>\n";
static const char open_error_prefix[] = "fopen";
static const char command_too_long_format[] =
    "hovrin: restart command longer than %d characters\n";
static const char cannot_run_format[] = "hovrin: cannot run %s: %s\n";
static const char shell_path[] = "/bin/sh";
static char shell_word[] = "sh";
static char shell_command_option[] = "-c";
static char pidof_word[] = "pidof";
static char killall_word[] = "killall";
static char kill_option[] = "-9";

enum { command_max = 1023, line_max = 4095 };

static char command_buf[command_max + 1];
static char line_buf[line_max + 1];

static void wait_for(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Starts a program (found on PATH unless shell is set), optionally with its standard output
// on out_fd; -1 when it could not be started. Its exit status does not matter to the watchdog.
static pid_t start(char *const run_argv[], int out_fd, bool shell)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t *actions_used = nullptr;
    if (out_fd >= 0) {
        if (posix_spawn_file_actions_init(&actions) != 0)
            return -1;
        actions_used = &actions;
        if (posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
    }

    pid_t pid = -1;
    int rc = shell ? posix_spawn(&pid, shell_path, actions_used, nullptr, run_argv, environ)
                   : posix_spawnp(&pid, run_argv[0], actions_used, nullptr, run_argv, environ);
    if (actions_used != nullptr)
        posix_spawn_file_actions_destroy(actions_used);
    if (rc != 0) {
        fprintf(stderr, cannot_run_format, shell ? shell_path : run_argv[0], strerror(rc));
        return -1;
    }
    return pid;
}

static void run_and_wait(char *const run_argv[], bool shell)
{
    pid_t pid = start(run_argv, -1, shell);
    if (pid > 0)
        wait_for(pid);
}

[[noreturn]] static void fail_open(void)
{
    perror(open_error_prefix);
    exit(0);
}

// pidof's output comes through a pipe: a full or read-only /tmp cannot lose it (a lost count
// reads 0 and would end a healthy process), and no other watchdog or planted link reaches it.
// With a standard stream closed an end may be descriptor 0 or 1: the dup2 onto pidof's
// standard output then clears its close-on-exec flag, as POSIX has it.
static void make_pipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        fail_open();
}

static int count_processes(const char *name)
{
    int fds[2];
    make_pipe(fds);
    char *pidof_argv[] = {pidof_word, const_cast<char *>(name), nullptr};
    pid_t pid = start(pidof_argv, fds[1], false);
    close(fds[1]);

    FILE *output = fdopen(fds[0], "r");
    if (output == nullptr) {
        int saved = errno;
        close(fds[0]);
        if (pid > 0)
            wait_for(pid);
        errno = saved;
        fail_open();
    }
    line_buf[0] = '\0';
    if (fgets(line_buf, sizeof line_buf, output) == nullptr)
        line_buf[0] = '\0';
    // The rest is read too, so that pidof never blocks on a full pipe.
    char rest[512];
    while (fread(rest, 1, sizeof rest, output) > 0) {
    }
    fclose(output);
    if (pid > 0)
        wait_for(pid);

    if (line_buf[0] < '0' || line_buf[0] > '9')
        return 0;
    int count = 1;
    for (const char *p = line_buf; *p != '\0'; p++) {
        if (*p == ' ')
            count++;
    }
    return count;
}

static void pause_seconds(int seconds)
{
    if (seconds <= 0)
        return;
    unsigned int left = static_cast<unsigned int>(seconds);
    while (left > 0)
        left = sleep(left);
}

static void end_processes(const char *name)
{
    // The name is the only operand: not every killall a router ships takes "--" before it.
    char *term_argv[] = {killall_word, const_cast<char *>(name), nullptr};
    char *kill_argv[] = {killall_word, kill_option, const_cast<char *>(name), nullptr};
    run_and_wait(term_argv, false);
    pause_seconds(1);
    run_and_wait(kill_argv, false);
}

static void run_command(void)
{
    char *shell_argv[] = {shell_word, shell_command_option, command_buf, nullptr};
    run_and_wait(shell_argv, true);
}

static void build_command(int argc, char *argv[])
{
    size_t used = 0;
    command_buf[0] = '\0';
    for (int i = 4; i < argc; i++) {
        size_t len = strlen(argv[i]);
        if (len > command_max - used) {
            fprintf(stderr, command_too_long_format, command_max);
            exit(EXIT_FAILURE);
        }
        memcpy(command_buf + used, argv[i], len);
        used += len;
        command_buf[used] = '\0';
    }
}

int main(int argc, char *argv[])
{
    if (argc < 5) {
        fputs(usage_text, stdout);
        exit(0);
    }
    const char *name = argv[1];
    int minimum = atoi(argv[2]);
    int interval = atoi(argv[3]);
    build_command(argc, argv);

    for (;;) {
        if (count_processes(name) < minimum) {
            end_processes(name);
            while (count_processes(name) != 0) {
            }
            run_command();
        }
        pause_seconds(interval);
    }
}
