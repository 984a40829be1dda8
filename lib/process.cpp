// Running external programs without a shell: fork, exec from an argument
// vector, redirected descriptors and a wait that tells exit from signal.
#include "quor/process.h"

#include <atomic>
#include <initializer_list>
#include <memory>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/log.h"
#include "quor/unique_fd.h"

namespace {
using quor::ChildWaitable;
using quor::UniqueFd;

using Argv = std::vector<char*>;

// path, the variadic strings up to the first null, then null; nullopt when
// memory runs out.
std::optional<Argv> BuildArgv(const char* path, va_list args)
{
    try {
        Argv argv{const_cast<char*>(path)};
        while (char* arg = va_arg(args, char*)) {
            argv.push_back(arg);
        }
        argv.push_back(nullptr);
        return argv;
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

// Descriptors 0, 1 and 2 (those in `targets`) onto /dev/null; left alone when
// /dev/null cannot be opened.
void NullDescriptors(std::initializer_list<int> targets)
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    for (int target : targets) {
        dup2(fd, target);
    }
    if (fd > 2) {
        close(fd);
    }
}

// The child's preparations, in their fixed order.
void PrepareChild(int flags)
{
    if (flags & QLIBC_PROC_NICE_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & QLIBC_PROC_ENV_PATH_ONLY) {
        const char* path = getenv("PATH");
        const std::optional<std::string> saved = path ? std::optional<std::string>(path) : std::nullopt;
        clearenv();
        if (saved) {
            setenv("PATH", saved->c_str(), 1);
        }
    }
    // QLIBC_PROC_RELEASE_LOCKS: the library holds no lock files.
    if (flags & QLIBC_PROC_NULL_IO) {
        NullDescriptors({0, 1, 2});
    }
    if (flags & QLIBC_PROC_SETSID) {
        setsid();
    }
    if (flags & QLIBC_PROC_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // The child runs where it was; the program reports its own errors.
        }
    }
}

// waitpid() for one child, repeated when a signal interrupts it.
pid_t WaitChild(pid_t pid, int* status)
{
    pid_t result;
    do {
        result = waitpid(pid, status, 0);
    } while (result < 0 && errno == EINTR);
    return result;
}

int ExecAndWait(const char* path, int flags, const Argv& argv)
{
    static constexpr char kUnit[] = "proc_execl";
    ChildWaitable waitable;
    const pid_t pid = QLIBCProcFork(flags);
    if (pid == 0) {
        execv(path, argv.data());
        _exit(-1);  // seen as exit status 255
    }
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return -1;
    }
    int status = 0;
    if (WaitChild(pid, &status) < 0) {
        if (errno == ECHILD) {
            return 0;  // reaped elsewhere
        }
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return -1;
    }
    if (WIFSIGNALED(status)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return -1;
    }
    return WEXITSTATUS(status);
}

// A caller started with 0, 1 or 2 closed gets our own descriptors there. Moved
// above 2, they stay out of the child's way: dup2 onto itself would keep the
// close-on-exec flag, and a dup2 onto 1 or 2 would overwrite them.
int AboveStdio(int fd)
{
    if (fd < 0 || fd > 2) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// ---------------------------------------------------------------------------
// Table of open pipes, newest first, under a spin lock that forked children
// release (a child must never inherit it held).

struct PipeEntry {
    FILE* stream = nullptr;
    pid_t pid = -1;
    PipeEntry* next = nullptr;
};

PipeEntry* gPipes = nullptr;
std::atomic<int> gPipesLock{0};

void LockPipes()
{
    for (;;) {
        for (int tries = 0; tries < 65536; ++tries) {
            const int old = gPipesLock.exchange(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (old == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void UnlockPipes()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    gPipesLock.store(0);
}

struct ReleaseLockInChildren {
    ReleaseLockInChildren() { pthread_atfork(nullptr, nullptr, UnlockPipes); }
} gReleaseLockInChildren;

// The popen child: standard output on the pipe, the rest on /dev/null, and
// no other pipe's read end held open.
[[noreturn]] void RunPipeChild(const char* path, const Argv& argv, int writeEnd)
{
    static constexpr char kLogUnit[] = "proc_popen";
    if (writeEnd == 1) {
        if (fcntl(1, F_SETFD, 0) != 0) {
            QLOG("fcntl failed, %m");
        }
    } else {
        dup2(writeEnd, 1);
    }
    NullDescriptors({0, 2});
    for (const PipeEntry* entry = gPipes; entry != nullptr; entry = entry->next) {
        const int fd = fileno(entry->stream);
        if (fd > 2) {
            close(fd);
        }
    }
    execv(path, argv.data());
    _exit(127);
}
}  // namespace

int QLIBCProcFork(int flags)
{
    static constexpr char kUnit[] = "proc_fork";
    fflush(nullptr);  // buffered output must not be written twice
    const pid_t pid = fork();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_FORK, kUnit);
        return -1;
    }
    if (pid == 0) {
        PrepareChild(flags);
    }
    return pid;
}

int QLIBCProcExecl(const char* path, int flags, ...)
{
    static constexpr char kUnit[] = "proc_execl";
    if (path == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    va_list args;
    va_start(args, flags);
    // Built before the fork, so a shortage is an orderly failure here.
    const std::optional<Argv> argv = BuildArgv(path, args);
    va_end(args);
    if (!argv) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return -1;
    }
    return ExecAndWait(path, flags, *argv);
}

int QLIBCExec(const char* path, const char* first, const char* second, const char* third,
              const char* fourth)
{
    // The list ends at the first null, as QLIBCProcExecl reads it.
    return QLIBCProcExecl(path, QLIBC_PROC_EXEC_FLAGS, first, second, third, fourth, nullptr);
}

int QLIBCProcForkCloseIO()
{
    static constexpr char kLogUnit[] = "proc_fork_close_io";
    const pid_t pid = fork();
    if (pid < 0) {
        QLOG("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        NullDescriptors({0, 1, 2});
    }
    return pid;
}

FILE* QLIBCProcPopen(const char* path, const char* mode, ...)
{
    static constexpr char kLogUnit[] = "proc_popen";
    if (path == nullptr || mode == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    const std::optional<Argv> argv = BuildArgv(path, args);
    va_end(args);
    if (!argv) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
        return nullptr;
    }
    if (strcmp(mode, "r") != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return nullptr;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_SYSCALL, kLogUnit);
        return nullptr;
    }
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    std::unique_ptr<PipeEntry> entry(new (std::nothrow) PipeEntry);
    if (!entry) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
        return nullptr;
    }
    LockPipes();
    const pid_t pid = fork();  // the child's lock is released by the fork handler
    entry->pid = pid;
    if (pid == 0) {
        RunPipeChild(path, *argv, writeEnd.Get());
    }
    UnlockPipes();
    writeEnd.Reset();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_FORK, kLogUnit);
        return nullptr;
    }
    if (fcntl(readEnd.Get(), F_SETFD, 0) != 0) {
        QLOG("fcntl failed, %m");
    }
    entry->stream = fdopen(readEnd.Get(), "r");
    if (entry->stream == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kLogUnit);
        readEnd.Reset();
        int status = 0;
        WaitChild(pid, &status);  // no stream will ever reap it
        return nullptr;
    }
    readEnd.Release();
    LockPipes();
    entry->next = gPipes;
    gPipes = entry.release();
    FILE* stream = gPipes->stream;
    UnlockPipes();
    return stream;
}

int QLIBCProcPclose(FILE* stream)
{
    static constexpr char kUnit[] = "proc_pclose";
    if (stream == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    pid_t pid = -1;
    LockPipes();
    for (PipeEntry** link = &gPipes; *link != nullptr; link = &(*link)->next) {
        PipeEntry* entry = *link;
        if (entry->stream == stream) {
            fclose(stream);
            *link = entry->next;
            pid = entry->pid;
            delete entry;
            break;
        }
    }
    UnlockPipes();
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_NOT_PIPE, kUnit);
        return -1;
    }
    int status = 0;
    if (WaitChild(pid, &status) < 0) {
        if (errno == ECHILD) {
            return 0;
        }
        QLIBC_ERR_RECORD(QLIBC_ERR_NOT_PIPE, kUnit);
        return -1;
    }
    return status;
}

char* QLIBCProcFgets(char* buffer, int size, FILE* stream)
{
    static constexpr char kUnit[] = "proc_fgets";
    const int savedErrno = errno;
    if (buffer == nullptr || size <= 0 || stream == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        errno = savedErrno;
        return nullptr;
    }
    char* result = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            clearerr(stream);  // only before a retry: a final failure stays visible to ferror()
        }
        errno = 0;
        result = fgets(buffer, size, stream);
        if (result != nullptr || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}

namespace {
// read() or write() tried up to three times while interrupted; the caller's
// errno is given back whatever happens.
template <typename Transfer>
ssize_t TransferRetried(const char* unit, int fd, const void* buffer, size_t size, Transfer transfer)
{
    const int savedErrno = errno;
    if (fd < 0 || buffer == nullptr || size == 0) {
        QLIBCErrSet(QLIBC_ERR_BAD_ARGUMENT, unit, __LINE__);
        errno = savedErrno;
        return -1;
    }
    ssize_t result = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = transfer();
        if (result >= 0 || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}
}  // namespace

ssize_t QLIBCProcRead(int fd, void* buffer, size_t size)
{
    return TransferRetried("proc_read", fd, buffer, size, [&] { return read(fd, buffer, size); });
}

ssize_t QLIBCProcWrite(int fd, const void* buffer, size_t size)
{
    return TransferRetried("proc_write", fd, buffer, size, [&] { return write(fd, buffer, size); });
}

namespace {
constexpr char kRedirectUnit[] = "exec_redirect";

// Runs argv with its standard output (and with QLIBC_OUT_STDERR its standard
// error) on `out`, a descriptor above 2, or with the descriptors left alone
// for -1. Results as QLIBCExecRedirect.
int RunRedirected(const char* const argv[], int out, int outMode)
{
    static constexpr const char* kUnit = kRedirectUnit;
    // The child reports a failed exec through this pipe; a successful exec closes it.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_SYSCALL, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }
    UniqueFd reportRead(AboveStdio(ends[0]));
    UniqueFd reportWrite(AboveStdio(ends[1]));
    if (reportRead.Get() < 0 || reportWrite.Get() < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_SYSCALL, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }

    ChildWaitable waitable;
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        bool ready = true;
        if (out >= 0) {
            ready = dup2(out, 1) == 1 && (!(outMode & QLIBC_OUT_STDERR) || dup2(out, 2) == 2);
        }
        if (ready) {
            execv(argv[0], const_cast<char* const*>(argv));
        }
        const int error = errno;
        if (write(reportWrite.Get(), &error, sizeof(error)) < 0) {
            // The parent then sees the exit status below.
        }
        _exit(127);
    }
    if (pid < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_FORK, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }
    reportWrite.Reset();
    int childError = 0;
    ssize_t got;
    do {
        got = read(reportRead.Get(), &childError, sizeof(childError));
    } while (got < 0 && errno == EINTR);

    int status = 0;
    if (WaitChild(pid, &status) < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return QLIBC_EXEC_WAIT_FAILED;
    }
    if (got > 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }
    if (WIFSIGNALED(status)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_CHILD, kUnit);
        return QLIBC_EXEC_SIGNALED;
    }
    return WEXITSTATUS(status);
}
}  // namespace

int QLIBCExecRedirect(const char* const argv[], const char* outPath, int outMode)
{
    static constexpr const char* kUnit = kRedirectUnit;
    const int target = outMode & ~QLIBC_OUT_STDERR;
    if (argv == nullptr || argv[0] == nullptr ||
        (outPath != nullptr && target != QLIBC_OUT_TRUNCATE && target != QLIBC_OUT_APPEND)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }
    UniqueFd out;
    if (outPath != nullptr) {
        const int how = target == QLIBC_OUT_APPEND ? O_APPEND : O_TRUNC;
        out.Reset(AboveStdio(open(outPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | how, 0666)));
        if (out.Get() < 0) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
            return QLIBC_EXEC_NOT_STARTED;
        }
    }
    return RunRedirected(argv, out.Get(), outMode);
}

int QLIBCExecRedirectFd(const char* const argv[], int outFd, int outMode)
{
    static constexpr const char* kUnit = kRedirectUnit;
    if (argv == nullptr || argv[0] == nullptr || outFd < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return QLIBC_EXEC_NOT_STARTED;
    }
    // The child's dup2 onto 1 or 2 must not find the descriptor already there.
    UniqueFd moved;
    if (outFd <= 2) {
        moved.Reset(fcntl(outFd, F_DUPFD_CLOEXEC, 3));
        if (!moved) {
            QLIBC_ERR_RECORD(QLIBC_ERR_SYSCALL, kUnit);
            return QLIBC_EXEC_NOT_STARTED;
        }
        outFd = moved.Get();
    }
    return RunRedirected(argv, outFd, outMode);
}

namespace quor {
void RestoreChildSignal()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
}

ChildWaitable::ChildWaitable()
{
    struct sigaction current {};
    sigaction(SIGCHLD, nullptr, &current);
    const bool ignored = current.sa_handler == SIG_IGN && !(current.sa_flags & SA_SIGINFO);
    if (!(current.sa_flags & SA_NOCLDWAIT) && !ignored) {
        return;
    }
    saved_ = current;
    noCldWait_ = current.sa_flags & SA_NOCLDWAIT;
    struct sigaction waitable = current;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (ignored) {
        waitable.sa_handler = SIG_DFL;
    }
    changed_ = sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

ChildWaitable::~ChildWaitable()
{
    if (!changed_) {
        return;
    }
    if (saved_.sa_handler == SIG_IGN) {
        sigaction(SIGCHLD, &saved_, nullptr);
        return;
    }
    // Put the flag back on whatever action is current now.
    struct sigaction current {};
    sigaction(SIGCHLD, nullptr, &current);
    if (noCldWait_) {
        current.sa_flags |= SA_NOCLDWAIT;
    }
    sigaction(SIGCHLD, &current, nullptr);
}
}  // namespace quor
