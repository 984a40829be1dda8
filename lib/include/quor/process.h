// Running external programs without a shell: a fork with a fixed set of child
// preparations, run-and-wait from an argument list, a pipe from a program's
// standard output with its own table of open pipes, read/write/fgets that
// retry on EINTR, and a runner that redirects the child's output to a file in
// place of a shell's ">" or ">>". Programs are named by absolute path; PATH is
// never searched.
#pragma once

#include <cstdio>

#include <signal.h>
#include <sys/types.h>

// Child preparations of QLIBCProcFork and QLIBCProcExecl, applied in the
// child in the order listed here.
inline constexpr int QLIBC_PROC_NICE_ZERO = 0x80;     // setpriority(PRIO_PROCESS, 0, 0)
inline constexpr int QLIBC_PROC_ENV_PATH_ONLY = 0x08; // environment reduced to PATH
inline constexpr int QLIBC_PROC_RELEASE_LOCKS = 0x02; // no effect: no library lock files
inline constexpr int QLIBC_PROC_NULL_IO = 0x01;       // descriptors 0, 1, 2 on /dev/null
inline constexpr int QLIBC_PROC_SETSID = 0x20;        // detach from the terminal
inline constexpr int QLIBC_PROC_CHDIR_ROOT = 0x10;    // working directory "/"
// The two combinations in use: copies, and QLIBCExec.
inline constexpr int QLIBC_PROC_COPY_FLAGS = 0xAB;
inline constexpr int QLIBC_PROC_EXEC_FLAGS = 0xBB;

// fflush(NULL), then fork(). Parent: the child's id, or -1 (0x9700). Child: 0,
// after the preparations that `flags` selects.
int QLIBCProcFork(int flags);

// Runs `path` with argv = path, the variadic strings, null; waits for it.
// Returns its exit status 0..255 (255 also when it cannot be executed), or -1
// (0x2A00: fork or wait failed, or the child ended through a signal). A
// SIGCHLD action that would reap the child by itself (SA_NOCLDWAIT or SIG_IGN)
// is suspended for the duration of the call.
int QLIBCProcExecl(const char* path, int flags, ...) __attribute__((sentinel));

// QLIBCProcExecl(path, 0xBB, first .. fourth, null); the list ends at the
// first null argument.
int QLIBCExec(const char* path, const char* first, const char* second, const char* third,
              const char* fourth);

// fork() with the child's descriptors 0, 1, 2 on /dev/null. Parent: the
// child's id; child: 0; -1 when fork() failed (logged, nothing recorded).
int QLIBCProcForkCloseIO();

// Starts `path` (argv built as for QLIBCProcExecl) and returns a stream that
// reads its standard output, or null (0x0D00, 0x0200, 0x0900, 0x8100, 0x9700).
// `mode` must be "r". Close it with QLIBCProcPclose, never fclose.
FILE* QLIBCProcPopen(const char* path, const char* mode, ...) __attribute__((sentinel));

// Closes a stream from QLIBCProcPopen and returns the child's raw wait status
// (exit code * 256; 127 * 256 when the program could not run), 0 when the
// child was reaped elsewhere, or -1 (0x0D00; 0xE300 for a stream not opened
// by QLIBCProcPopen, which is left open, or a failed wait).
int QLIBCProcPclose(FILE* stream);

// fgets(), read() and write() retried up to three times on EINTR; the
// caller's errno is restored whatever happens.
char* QLIBCProcFgets(char* buffer, int size, FILE* stream);
ssize_t QLIBCProcRead(int fd, void* buffer, size_t size);
ssize_t QLIBCProcWrite(int fd, const void* buffer, size_t size);

// ---------------------------------------------------------------------------
// QLIBCExecRedirect: the shell-free form of `system("prog args > file")`.
//
// Runs argv[0] (an absolute path) with the null-terminated vector `argv`,
// keeping the caller's environment, working directory and standard input.
// With a non-null `outPath` the child's standard output goes to that file,
// opened in the parent with O_NOFOLLOW (a symbolic link makes the call fail):
//   QLIBC_OUT_TRUNCATE  ">"   create or truncate
//   QLIBC_OUT_APPEND    ">>"  create or append
// and with QLIBC_OUT_STDERR added, standard error goes there too ("2>&1").
// A null `outPath` leaves the descriptors alone (the mode is then ignored).
//
// Result, to be tested the way the shell form's status / 256 was:
//   0                        the program ran and exited 0: success
//   1 .. 255                 the program ran and exited with that status
//   QLIBC_EXEC_NOT_STARTED   nothing ran: bad argument (0x0D00), output file
//                            not opened (0x0900), no pipe (0x8100), fork
//                            failed (0x9700) or the program could not be
//                            executed (0x2A00)
//   QLIBC_EXEC_SIGNALED      the program ended through a signal (0x2A00)
//   QLIBC_EXEC_WAIT_FAILED   the child could not be waited for (0x2A00)
// Only 0 is success. A SIGCHLD action that would reap the child by itself
// (SIG_IGN or SA_NOCLDWAIT) is suspended for the duration of the call.
inline constexpr int QLIBC_OUT_TRUNCATE = 1;
inline constexpr int QLIBC_OUT_APPEND = 2;
inline constexpr int QLIBC_OUT_STDERR = 0x100;

inline constexpr int QLIBC_EXEC_NOT_STARTED = -1;
inline constexpr int QLIBC_EXEC_SIGNALED = -2;
inline constexpr int QLIBC_EXEC_WAIT_FAILED = -3;

int QLIBCExecRedirect(const char* const argv[], const char* outPath, int outMode);

// QLIBCExecRedirect with the child's standard output on `outFd`, a
// descriptor the caller opened and keeps (the child writes where its file
// offset stands, or at the end with O_APPEND): for a file that must not be
// opened by name again. QLIBC_OUT_STDERR in `outMode` sends standard error
// there too; its other bits are ignored. A negative `outFd` is a bad
// argument (0x0D00).
int QLIBCExecRedirectFd(const char* const argv[], int outFd, int outMode);

namespace quor {
// Puts SIGCHLD back to its default action. An ignored SIGCHLD survives exec
// from whoever started us and has the kernel reap every child by itself, so
// that no wait for one can succeed: a program of ours that waits for
// children calls this once, first thing.
void RestoreChildSignal();

// Keeps a child waitable while this object lives: a SIGCHLD action with
// SA_NOCLDWAIT, or SIG_IGN (which survives exec from whoever started us),
// would have the kernel reap it, and the wait would end in ECHILD. Such an
// action is suspended, and put back afterwards.
class ChildWaitable {
public:
    ChildWaitable();
    ~ChildWaitable();
    ChildWaitable(const ChildWaitable&) = delete;
    ChildWaitable& operator=(const ChildWaitable&) = delete;

private:
    struct sigaction saved_ {};
    bool noCldWait_ = false;
    bool changed_ = false;
};
}  // namespace quor
