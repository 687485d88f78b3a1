// startup.cpp: the daemon's start-up, its pid file, its one lock and the signal loop.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "quillan.h"
#include "texts.h"

// GCC says so with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QUILLAN_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLAN_LEAK_CHECK 1
#endif
#endif
#ifdef QUILLAN_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

UpnpDevice_Handle DeviceHandle = -1;
const int DefaultAdvrExpire = 1800;
pthread_mutex_t DeviceMutex = PTHREAD_MUTEX_INITIALIZER;
std::atomic<int> DeviceStopping{0};

enum { DEFAULT_PORT = 8091, PORT_MIN = 1025, PORT_MAX = 65535 };
enum { DESCRIPTION_URL_SIZE = 208, PID_TEXT_SIZE = 24 };
// How long the shutdown waits for libupnp to stop (it waits for every worker, and a worker
// reading from a slow client may take half a minute) before the process ends regardless.
enum { SHUTDOWN_GRACE_MS = 5000, SHUTDOWN_POLL_MS = 20 };

// SIGUSR1 is the wake-up of the withdrawal a handler asks for; blocked like the others so
// that only the main thread's wait takes it.
static const int LoopSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGUSR1};

static pthread_t MainThread;
static std::atomic<int> MainThreadKnown{0};
static std::atomic<int> WithdrawalRequested{0};
static std::atomic<int> LibraryStopStarted{0};
static std::atomic<int> LibraryStopped{0};

// The holder of DeviceMutex is at work (its tables, the router's files, its event) from the
// lock until TarvelDeviceWorkDone or the unlock. The shutdown waits for that work to end, not
// for the lock: a handler keeps the lock while the firewall command runs, and that command
// may never end. Working belongs to the holder of DeviceMutex; WorkLock only lets the
// shutdown see it.
static pthread_mutex_t WorkLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t WorkEnded = PTHREAD_COND_INITIALIZER;
static bool Working = false;
static bool ShutdownBegun = false;

// The caller holds DeviceMutex; false once the shutdown has begun.
static bool BeginWork(void)
{
    pthread_mutex_lock(&WorkLock);
    bool allowed = !ShutdownBegun;
    Working = allowed;
    pthread_mutex_unlock(&WorkLock);
    return allowed;
}

void TarvelDeviceWorkDone(void)
{
    pthread_mutex_lock(&WorkLock);
    Working = false;
    pthread_cond_broadcast(&WorkEnded);
    pthread_mutex_unlock(&WorkLock);
}

// WorkLock is held: returns once no holder of DeviceMutex is at work.
static void AwaitNoWork(void)
{
    while (Working)
        pthread_cond_wait(&WorkEnded, &WorkLock);
}

bool TarvelDeviceLock(void)
{
    pthread_mutex_lock(&DeviceMutex);
    if (DeviceStopping.load() || !BeginWork()) {
        pthread_mutex_unlock(&DeviceMutex);
        return false;
    }
    return true;
}

void TarvelDeviceUnlock(void)
{
    TarvelDeviceWorkDone();
    pthread_mutex_unlock(&DeviceMutex);
}

void TarvelRequestWithdrawal(void)
{
    WithdrawalRequested.store(1);
    if (MainThreadKnown.load())
        pthread_kill(MainThread, SIGUSR1);
}

void TarvelPrintUsage(void)
{
    TarvelMessage("%s%s", UsageLine1, UsageLine2);
}

void TarvelFatalOutOfMemory(void)
{
    TarvelMessage("%s", MsgOutOfMemory);
    _exit(1);
}

// Hostile input: the command line. A value of only digits, saturated at INT_MAX; -1 when
// anything else appears in it.
static int DigitsValue(const char *text)
{
    size_t length = strlen(text);
    for (size_t i = 0; i < length; i++) {
        if (text[i] < '0' || text[i] > '9')
            return -1;
    }
    return TarvelDecimalValue(text, length);
}

int TarvelParseCommandLine(int argc, char **argv, int *port)
{
    if (argc == 1) {
        *port = DEFAULT_PORT;
        return 0;
    }
    if (argc != 3 || argv[1] == nullptr || argv[2] == nullptr || strcmp(argv[1], "-p") != 0)
        return -1;
    int value = DigitsValue(argv[2]);
    if (value < PORT_MIN || value > PORT_MAX)
        return -1;
    *port = value;
    return 0;
}

// The message, flushed by TarvelMessage, is out before libupnp is stopped.
[[noreturn]] static void EndStartup(bool stopLibrary)
{
    if (stopLibrary)
        UpnpFinish();
    exit(1);
}

[[noreturn]] static void FailUpnpInit(int result)
{
    TarvelMessage(MsgUpnpInitError, UpnpGetErrorMessage(result));
    EndStartup(true);
}

[[noreturn]] static void FailUpnp(int result)
{
    TarvelMessage(MsgUpnpError, UpnpGetErrorMessage(result));
    EndStartup(true);
}

// A directory (links followed) refuses start-up; anything else there, a dangling link too, is
// replaced. The open follows no link: only what was just removed could have been one.
static bool WritePidFile(void)
{
    struct stat status;
    if (stat(Paths.PidFile, &status) == 0 && S_ISDIR(status.st_mode))
        return false;
    if (lstat(Paths.PidFile, &status) == 0)
        unlink(Paths.PidFile);
    int fd = open(Paths.PidFile, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    char text[PID_TEXT_SIZE];
    int length = snprintf(text, sizeof text, "%d", getpid());
    bool written = length > 0 && static_cast<size_t>(length) < sizeof text &&
                   TarvelWriteAll(fd, text, static_cast<size_t>(length));
    return close(fd) == 0 && written;
}

static void LoopSignalSet(sigset_t *set)
{
    sigemptyset(set);
    for (int s : LoopSignals)
        sigaddset(set, s);
}

static void *StopLibrary(void *unused)
{
    (void)unused;
    UpnpUnRegisterRootDevice(DeviceHandle);
    UpnpFinish();
    // No worker is left to call a handler; the flag keeps any late one from starting work.
    DeviceStopping.store(1);
    LibraryStopped.store(1);
    return nullptr;
}

// libupnp is stopped on a thread of its own, never with DeviceMutex held: UpnpFinish waits for
// every worker, also for one that waits for the lock, and the loop has to stay responsive
// meanwhile. The thread inherits the blocked signals. Only the first call starts it. The mark
// is set between two pieces of work, so that a reload either sends its event before libupnp
// is stopped or sees the mark and sends none (UpnpFinish does not wait for the reload).
static void BeginLibraryStop(void)
{
    pthread_mutex_lock(&WorkLock);
    AwaitNoWork();
    bool already = LibraryStopStarted.exchange(1);
    pthread_mutex_unlock(&WorkLock);
    if (already)
        return;
    pthread_attr_t attributes;
    pthread_t thread;
    bool started = pthread_attr_init(&attributes) == 0;
    if (started) {
        started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                  pthread_create(&thread, &attributes, StopLibrary, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    if (!started)
        StopLibrary(nullptr);
}

static long long MonotonicMs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // time_t is long on the build machine and long long on the router: no cast is right for both.
    long long seconds = now.tv_sec;
    return seconds * 1000 + now.tv_nsec / 1000000;
}

// The work in flight finishes (its tables and files stay whole), none starts afterwards, and
// queued requests are answered as refused while libupnp drains them. A handler that waits for
// the firewall command has written its files: the process may end under it, and the command
// runs on by itself.
[[noreturn]] static void Shutdown(int signalNumber)
{
    TarvelMessage(MsgShuttingDown, signalNumber);
    DeviceStopping.store(1);
    pthread_mutex_lock(&WorkLock);
    ShutdownBegun = true;
    AwaitNoWork();
    pthread_mutex_unlock(&WorkLock);
    BeginLibraryStop();
    long long deadline = MonotonicMs() + SHUTDOWN_GRACE_MS;
    while (!LibraryStopped.load() && MonotonicMs() < deadline) {
        struct timespec pause = {0, SHUTDOWN_POLL_MS * 1000000L};
        nanosleep(&pause, nullptr);
    }
    if (LibraryStopped.load())
        exit(0);
    // libupnp's threads still run: no exit handlers under them, only the streams flushed.
    fflush(stdout);
    fflush(stderr);
#ifdef QUILLAN_LEAK_CHECK
    // LeakSanitizer checks from exit(), which this path skips; what the threads still hold is
    // reachable from their stacks.
    __lsan_do_leak_check();
#endif
    _exit(0);
}

// Not TarvelDeviceLock: after a withdrawal handlers are refused, but SIGHUP still reloads.
static void Reload(void)
{
    pthread_mutex_lock(&DeviceMutex);
    if (BeginWork()) {
        TarvelLoadPortMappings();
        // Once libupnp is being stopped the event can reach nobody, and UpnpFinish tears down
        // the locks that UpnpNotify takes on this thread, which it does not wait for.
        if (!LibraryStopStarted.load())
            TarvelNotifyIpConnection();
        TarvelDeviceWorkDone();
    }
    pthread_mutex_unlock(&DeviceMutex);
}

// The reload waits for DeviceMutex, which a handler holds while the firewall command runs, so
// it runs on a thread of its own and the loop keeps taking SIGINT and SIGTERM. SIGHUPs that
// come while one is pending count as one.
static pthread_mutex_t ReloadLock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ReloadWanted = PTHREAD_COND_INITIALIZER;
static bool ReloadPending = false;
static bool ReloadThreadRuns = false;  // main thread only

static void *ReloadThread(void *unused)
{
    (void)unused;
    for (;;) {
        pthread_mutex_lock(&ReloadLock);
        while (!ReloadPending)
            pthread_cond_wait(&ReloadWanted, &ReloadLock);
        ReloadPending = false;
        pthread_mutex_unlock(&ReloadLock);
        Reload();
    }
    return nullptr;
}

// The thread is started at the first SIGHUP and inherits the blocked signals. Should it not
// start, the reload runs here and the loop waits for it.
static void RequestReload(void)
{
    if (!ReloadThreadRuns) {
        pthread_attr_t attributes;
        pthread_t thread;
        if (pthread_attr_init(&attributes) == 0) {
            ReloadThreadRuns =
                pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                pthread_create(&thread, &attributes, ReloadThread, nullptr) == 0;
            pthread_attr_destroy(&attributes);
        }
        if (!ReloadThreadRuns) {
            Reload();
            return;
        }
    }
    pthread_mutex_lock(&ReloadLock);
    ReloadPending = true;
    pthread_cond_signal(&ReloadWanted);
    pthread_mutex_unlock(&ReloadLock);
}

[[noreturn]] static void SignalLoop(const sigset_t *signals)
{
    for (;;) {
        int signalNumber = 0;
        if (sigwait(signals, &signalNumber) != 0)
            continue;
        switch (signalNumber) {
        case SIGHUP:
            RequestReload();
            break;
        case SIGUSR1:
            // A SIGUSR1 from outside, without a request, changes nothing.
            if (WithdrawalRequested.exchange(0))
                BeginLibraryStop();
            break;
        case SIGINT:
        case SIGTERM:
            Shutdown(signalNumber);
        default:
            break;
        }
    }
}

void TarvelMain(int argc, char **argv)
{
    MainThread = pthread_self();
    MainThreadKnown.store(1);

    int port = DEFAULT_PORT;
    if (TarvelParseCommandLine(argc, argv, &port) != 0) {
        TarvelPrintUsage();
        exit(1);
    }

    TarvelGetLanAddress();
    if (LanIpAddress == nullptr) {
        TarvelMessage(MsgNoLanAddress, Paths.EtcConfig);
        EndStartup(false);
    }

    if (!WritePidFile()) {
        TarvelMessage(MsgNotAFile, Paths.PidFile);
        EndStartup(false);
    }

    char descriptionUrl[DESCRIPTION_URL_SIZE];
    int urlLength = snprintf(descriptionUrl, sizeof descriptionUrl, DescriptionUrlFormat,
                             LanIpAddress, port);
    // No interface carries an address this long.
    if (urlLength < 0 || static_cast<size_t>(urlLength) >= sizeof descriptionUrl) {
        TarvelMessage(MsgUpnpInitError, UpnpGetErrorMessage(UPNP_E_INVALID_INTERFACE));
        EndStartup(false);
    }

    TarvelWriteDescription(port);

    sigset_t signals;
    LoopSignalSet(&signals);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    int result = TarvelUpnpStart(LanIpAddress, static_cast<unsigned short>(port));
    if (result != UPNP_E_SUCCESS)
        FailUpnpInit(result);

    result = UpnpSetWebServerRootDir(Paths.WebRoot);
    if (result != UPNP_E_SUCCESS)
        FailUpnp(result);

    result = TarvelDeviceStateTableInit(descriptionUrl);
    if (result != 0) {
        TarvelMessage(MsgDeviceInitFail, result);
        EndStartup(true);
    }

    result = UpnpRegisterRootDevice(descriptionUrl, TarvelDeviceCallbackEventHandler,
                                    &DeviceHandle, &DeviceHandle);
    if (result != UPNP_E_SUCCESS)
        FailUpnp(result);

    result = UpnpSendAdvertisement(DeviceHandle, DefaultAdvrExpire);
    if (result != UPNP_E_SUCCESS)
        FailUpnp(result);

    SignalLoop(&signals);
}
