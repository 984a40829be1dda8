/*
 * Runs real child processes through the process calls and checks what comes back: exit codes, raw
 * wait statuses, stored errors, output, environment, working directory and open descriptors. Many
 * tests loop over a local table of cases, and the children are mostly small /bin/sh scripts that
 * report through an exit code, a pipe or a file in a temporary directory. SIGCHLD's action and the
 * SIGALRM timer belong to the whole process, so guard objects put them back when a test leaves its
 * scope.
 */
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

#include "quor/error.h"
#include "quor/process.h"

namespace fs = std::filesystem;

using quor::test::ReadAll;
using quor::test::TempDir;

namespace {
// Gathers the stream up to its end in pieces of at most 255 characters, as each piece is appended
// as a terminated string. A longer line simply takes several rounds.
std::string ReadStream(FILE* stream)
{
    std::string text;
    char buffer[256];
    while (QLIBCProcFgets(buffer, sizeof(buffer), stream) != nullptr) {
        text += buffer;
    }
    return text;
}

// The environment a child started with, as the kernel recorded it. The
// command after cat keeps a shell such as busybox ash from exec'ing cat in
// its own place, with the variables it exports (PWD, SHLVL) added.
std::vector<std::string> ChildEnvironment(const TempDir& dir, int flags)
{
    const std::string out = dir.File("environ");
    // The shell expands $$ to its own pid, so cat prints the shell's record and not its own.
    const std::string script = "/bin/cat /proc/$$/environ > " + out + "; true";
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", flags, "-c", script.c_str(), nullptr), 0);
    std::vector<std::string> vars;
    std::stringstream text(ReadAll(out));
    // Entries in environ end with a NUL byte, so "A=1\0B=2\0" gives two strings and an empty file
    // gives an empty vector.
    for (std::string var; std::getline(text, var, '\0');) {
        vars.push_back(var);
    }
    return vars;
}

// Puts SIGCHLD's action back as the test found it.
struct SigchldGuard {
    struct sigaction saved {};
    // A null new action only reads the current one, so making the guard changes nothing by itself.
    SigchldGuard() { sigaction(SIGCHLD, nullptr, &saved); }
    // Also runs when an ASSERT leaves the test early, so an ignored SIGCHLD does not leak into
    // later tests.
    ~SigchldGuard() { sigaction(SIGCHLD, &saved, nullptr); }
};
}  // namespace

TEST(ProcExecl, ExitStatusSignalAndMissingProgram)
{
    struct Case {
        const char* what;
        const char* path;
        const char* script;
        int result;
        int code;
    };
    // An exit code comes back unchanged. Death by a signal gives -1 with an error stored, while a
    // program that cannot be executed gives 255 with none stored, so 255 alone does not tell a
    // missing program from a child that exited with 255.
    const Case cases[] = {
        {"exit 0", "/bin/sh", "exit 0", 0, 0},
        {"exit 1", "/bin/sh", "exit 1", 1, 0},
        {"exit 3", "/bin/sh", "exit 3", 3, 0},
        {"killed by a signal", "/bin/sh", "kill -KILL $$", -1, QLIBC_ERR_CHILD},
        {"missing program", "/nonexistent/program", "exit 0", 255, 0},
    };
    for (const Case& c : cases) {
        // Without this, the QLIBC_ERR_CHILD stored by the killed case could be taken for the
        // result of the missing program after it.
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCProcExecl(c.path, 0, "-c", c.script, nullptr), c.result) << c.what;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.what;
    }
    // The last case stored no error, so the file name is still the null set by the reset.
    EXPECT_STREQ(QLIBCErrGetFile(), nullptr);
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "kill -TERM $$", nullptr), -1);
    EXPECT_STREQ(QLIBCErrGetFile(), "proc_execl");
}

TEST(ProcExecl, SelfReapingSigchldIsSuspendedAndSetAgain)
{
    struct Case {
        const char* what;
        void (*handler)(int);
        int flags;
    };
    // An ignored SIGCHLD is inherited through exec from whoever started us.
    const Case cases[] = {
        {"SA_NOCLDWAIT", SIG_DFL, SA_NOCLDWAIT},
        {"SIG_IGN", SIG_IGN, 0},
        {"SIG_IGN with SA_NOCLDWAIT", SIG_IGN, SA_NOCLDWAIT},
    };
    for (const Case& c : cases) {
        SigchldGuard guard;
        struct sigaction selfReaping {};
        selfReaping.sa_handler = c.handler;
        selfReaping.sa_flags = c.flags;
        // With any of these settings the kernel discards the child's status and a wait fails with
        // ECHILD. The 3 below can come back only if the call sets this action aside while it runs
        // its child.
        ASSERT_EQ(sigaction(SIGCHLD, &selfReaping, nullptr), 0);
        EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3) << c.what;
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        EXPECT_EQ(after.sa_handler, c.handler) << c.what;
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags) << c.what;
    }
}

TEST(ProcFork, EnvironmentReducedToPath)
{
    TempDir dir;
    // Copied into a string, because the pointer from getenv may not outlive the unsetenv below.
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    setenv("QUOR_TEST_MARK", "1", 1);
    const auto all = ChildEnvironment(dir, 0);
    EXPECT_NE(std::find(all.begin(), all.end(), "QUOR_TEST_MARK=1"), all.end());
    // Comparing the whole vector makes any extra variable fail the test, including QUOR_TEST_MARK,
    // which is still set in this process.
    EXPECT_EQ(ChildEnvironment(dir, QLIBC_PROC_ENV_PATH_ONLY), std::vector<std::string>{"PATH=" + path});
    unsetenv("PATH");
    // With no PATH to pass on, the child gets an empty environment and not an entry with an empty
    // value.
    EXPECT_EQ(ChildEnvironment(dir, QLIBC_PROC_ENV_PATH_ONLY), std::vector<std::string>{});
    setenv("PATH", path.c_str(), 1);
    unsetenv("QUOR_TEST_MARK");
}

TEST(ProcFork, WorkingDirectoryAndQuietDescriptors)
{
    TempDir dir;
    const std::string out = dir.File("out");
    // Standard output is on /dev/null with 0x01, so the script writes to a file by path.
    const std::string script = "pwd > " + out + "; echo lost";
    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path);
    // QLIBC_PROC_EXEC_FLAGS runs the child in "/", while QLIBC_PROC_COPY_FLAGS leaves it in the
    // caller's directory. The same script therefore writes two different paths.
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", QLIBC_PROC_EXEC_FLAGS, "-c", script.c_str(), nullptr), 0);
    EXPECT_EQ(ReadAll(out), "/\n");
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", QLIBC_PROC_COPY_FLAGS, "-c", script.c_str(), nullptr), 0);
    EXPECT_EQ(ReadAll(out), dir.path + "\n");
    // A relative argument is resolved from where the child runs.
    std::ofstream(dir.File("here")) << "x";
    EXPECT_EQ(QLIBCProcExecl("/bin/cp", QLIBC_PROC_COPY_FLAGS, "here", "there", nullptr), 0);
    EXPECT_TRUE(fs::exists(dir.File("there")));
    // The file "here" exists only in the temporary directory, and this child looks for it from
    // "/", so cp fails.
    EXPECT_NE(QLIBCProcExecl("/bin/cp", QLIBC_PROC_EXEC_FLAGS, "here", "elsewhere", nullptr), 0);
    // The working directory is shared by the whole process, so later tests would otherwise run
    // from this test's directory.
    fs::current_path(cwd);
}

TEST(ProcExec, ArgumentListEndsAtTheFirstNull)
{
    TempDir dir;
    const std::string script = dir.File("args.sh");
    // The temporary stream closes at the end of the statement. That flushes the script and matters
    // for running it, as executing a file still open for writing fails with ETXTBSY.
    std::ofstream(script) << "#!/bin/sh\necho \"$#:$*\" > " << dir.File("out") << "\n";
    ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    // The null ends the list, so "four" is not passed on and the script counts two arguments.
    EXPECT_EQ(QLIBCExec(script.c_str(), "one", "two", nullptr, "four"), 0);
    EXPECT_EQ(ReadAll(dir.File("out")), "2:one two\n");
    // The count of 4 shows that "a b" stays one argument; the joined text alone could not show it.
    EXPECT_EQ(QLIBCExec(script.c_str(), "a b", "c", "d", "e"), 0);
    EXPECT_EQ(ReadAll(dir.File("out")), "4:a b c d e\n");
    EXPECT_EQ(QLIBCExec(script.c_str(), nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(ReadAll(dir.File("out")), "0:\n");
}

TEST(ProcForkCloseIO, ChildDescriptorsOnDevNull)
{
    // Returns twice, like fork: 0 in the child and the child's pid in the parent.
    const int pid = QLIBCProcForkCloseIO();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool quiet = true;
        for (int fd : {0, 1, 2}) {
            char target[64] = {};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            // readlink adds no terminator, so the size passed keeps the last zero byte of the
            // buffer free. A closed descriptor has no link to read and counts as not quiet.
            quiet = quiet && readlink(link.c_str(), target, sizeof(target) - 1) > 0 &&
                    strcmp(target, "/dev/null") == 0;
        }
        // The verdict travels in the exit code, since the child's output goes to /dev/null. _exit
        // also keeps the child from running the exit handlers and flushing the stdio buffers it
        // copied from the parent.
        _exit(quiet ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ProcPopen, ReadsOutputAndReturnsTheRawStatus)
{
    struct Case {
        const char* what;
        const char* path;
        const char* script;
        const char* output;
        int status;
    };
    // A raw wait status holds the exit code in its second byte, so exit 3 reads as 3 * 256 = 768,
    // and 32512 is 127 * 256, exit code 127. A terminating signal sits in the low bits, so SIGKILL
    // reads as 9.
    const Case cases[] = {
        {"output", "/bin/sh", "echo one; echo two", "one\ntwo\n", 0},
        {"exit 3", "/bin/sh", "echo x; exit 3", "x\n", 3 * 256},
        {"stderr not captured", "/bin/sh", "echo err >&2", "", 0},
        {"missing program", "/nonexistent/program", "", "", 32512},
        // A signalled child is no exit 0: the raw status carries the signal.
        {"killed by SIGKILL", "/bin/sh", "echo x; kill -KILL $$", "x\n", SIGKILL},
    };
    for (const Case& c : cases) {
        FILE* stream = QLIBCProcPopen(c.path, "r", "-c", c.script, nullptr);
        ASSERT_NE(stream, nullptr) << c.what;
        EXPECT_EQ(ReadStream(stream), c.output) << c.what;
        EXPECT_EQ(QLIBCProcPclose(stream), c.status) << c.what;
    }
}

TEST(ProcPopen, BadArgumentsAndForeignStreams)
{
    // Writing to the child is not offered: "w" is refused like a null path or a null mode.
    EXPECT_EQ(QLIBCProcPopen("/bin/echo", "w", nullptr), nullptr);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QLIBCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(QLIBCProcPopen("/bin/echo", nullptr, nullptr), nullptr);
    EXPECT_STREQ(QLIBCErrGetFile(), "proc_popen");
    EXPECT_EQ(QLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);

    // This stream did not come from QLIBCProcPopen, so the close call must refuse it and leave it
    // open, and the caller still has to fclose it.
    FILE* file = fopen("/proc/self/status", "r");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(QLIBCProcPclose(file), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_NOT_PIPE);
    EXPECT_STREQ(QLIBCErrGetFile(), "proc_pclose");
    char line[64];
    EXPECT_NE(fgets(line, sizeof(line), file), nullptr);  // still open
    fclose(file);
}

TEST(ProcPopen, SecondChildDoesNotHoldTheFirstPipe)
{
    FILE* first = QLIBCProcPopen("/bin/cat", "r", nullptr);  // stdin is /dev/null: ends at once
    ASSERT_NE(first, nullptr);
    struct stat st {};
    ASSERT_EQ(fstat(fileno(first), &st), 0);
    // Linux shows a pipe under /proc as "pipe:[inode]", and both ends share the inode, so this
    // text finds either end in another process.
    const std::string firstPipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    // The listing may name a descriptor that the shell has closed again by the time readlink runs.
    // The final true keeps such a failure out of the exit status.
    FILE* second = QLIBCProcPopen("/bin/sh", "r", "-c", "for f in /proc/$$/fd/*; do readlink $f; done; true", nullptr);
    ASSERT_NE(second, nullptr);
    const std::string held = ReadStream(second);
    // Shows that the listing worked at all; an empty one would pass the next check for nothing.
    EXPECT_NE(held.find("pipe:["), std::string::npos) << held;  // its own output pipe
    EXPECT_EQ(held.find(firstPipe), std::string::npos) << held;
    EXPECT_EQ(QLIBCProcPclose(second), 0);
    EXPECT_EQ(QLIBCProcPclose(first), 0);
}

TEST(ProcReadWrite, TransferAndBadArgumentsKeepErrno)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    EXPECT_EQ(QLIBCProcWrite(ends[1], "abc", 3), 3);
    char buffer[8] = {};
    // Eight bytes are asked for and three are waiting, so the short count is returned as it is.
    // The zeroed buffer supplies the terminator for the string comparison.
    EXPECT_EQ(QLIBCProcRead(ends[0], buffer, sizeof(buffer)), 3);
    EXPECT_STREQ(buffer, "abc");
    struct Case {
        const char* what;
        ssize_t result;
    };
    // A marker value that a failing system call would overwrite. The calls run while the table
    // below is built, and reading descriptor 1000, expected not to be open, reaches the kernel or
    // is turned away without leaving a trace in errno.
    errno = 4242;
    const Case cases[] = {
        {"read negative fd", QLIBCProcRead(-1, buffer, 1)},
        {"read null buffer", QLIBCProcRead(ends[0], nullptr, 1)},
        {"read size 0", QLIBCProcRead(ends[0], buffer, 0)},
        {"write negative fd", QLIBCProcWrite(-1, "x", 1)},
        {"write size 0", QLIBCProcWrite(ends[1], "x", 0)},
        {"bad descriptor", QLIBCProcRead(1000, buffer, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, -1) << c.what;
    }
    EXPECT_EQ(errno, 4242);
    EXPECT_EQ(QLIBCProcFgets(buffer, 0, stdin), nullptr);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    close(ends[0]);
    close(ends[1]);
}

namespace {
// Shared between the handler and the test, so it has the type that a signal handler may store to.
volatile sig_atomic_t gAlarms = 0;
void OnAlarm(int)
{
    gAlarms = gAlarms + 1;
}

// SIGALRM every 20 ms without SA_RESTART: every blocking call fails with EINTR.
// Interval timers are not inherited through fork, so children run undisturbed.
struct Interrupter {
    struct sigaction saved {};
    Interrupter()
    {
        struct sigaction alarm {};
        alarm.sa_handler = OnAlarm;
        // The handler must be in place before the timer starts, because the default action of
        // SIGALRM ends the process.
        sigaction(SIGALRM, &alarm, &saved);
        // The first pair is the repeat interval and the second the delay to the first tick, both
        // 20,000 microseconds.
        const itimerval every20ms{{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every20ms, nullptr);
    }
    ~Interrupter()
    {
        const itimerval stop{};
        // Stops the ticks before the old action returns. In the other order, a late tick could
        // meet the default action and end the test run.
        setitimer(ITIMER_REAL, &stop, nullptr);
        sigaction(SIGALRM, &saved, nullptr);
    }
};
}  // namespace

TEST(ProcReadWrite, GivesUpAfterThreeInterruptionsKeepingErrno)
{
    int empty[2];
    ASSERT_EQ(pipe(empty), 0);  // nothing is ever written: every read blocks
    int full[2];
    ASSERT_EQ(pipe(full), 0);  // filled up: every write blocks
    // Non-blocking only while filling, so that a full pipe makes write fail with EAGAIN and ends
    // the loops.
    ASSERT_EQ(fcntl(full[1], F_SETFL, O_NONBLOCK), 0);
    const std::string chunk(4096, 'f');
    while (write(full[1], chunk.data(), chunk.size()) > 0) {
    }
    // A chunk that does not fit can be refused while some room is left. Single bytes use up that
    // room, so that even the one-byte write below blocks.
    while (write(full[1], "f", 1) > 0) {
    }
    // Left non-blocking, the measured write would fail at once without a single alarm.
    ASSERT_EQ(fcntl(full[1], F_SETFL, 0), 0);
    // The stream gets its own duplicate, so fclose and the loop at the end do not close the same
    // descriptor twice.
    FILE* stream = fdopen(dup(empty[0]), "r");
    ASSERT_NE(stream, nullptr);

    struct Result {
        const char* what;
        bool failed;
        int alarms;
        int errnoAfter;
    };
    char buffer[4];
    // Started only now, so that the ticks do not disturb the set-up above.
    Interrupter interrupter;
    // Resets the counter and errno, makes one blocking call and copies both before a gtest macro
    // can change errno. With a tick every 20 ms, three failed attempts take about 60 ms.
    auto measure = [](const char* what, auto call) {
        gAlarms = 0;
        errno = 4242;
        const bool failed = call();
        return Result{what, failed, gAlarms, errno};
    };
    const Result results[] = {
        measure("read", [&] { return QLIBCProcRead(empty[0], buffer, sizeof(buffer)) == -1; }),
        measure("write", [&] { return QLIBCProcWrite(full[1], "x", 1) == -1; }),
        measure("fgets", [&] { return QLIBCProcFgets(buffer, sizeof(buffer), stream) == nullptr; }),
    };
    for (const Result& r : results) {
        EXPECT_TRUE(r.failed) << r.what;
        EXPECT_EQ(r.alarms, 3) << r.what;  // one interruption per attempt
        EXPECT_EQ(r.errnoAfter, 4242) << r.what;
    }
    EXPECT_NE(ferror(stream), 0);  // the last failure is still on the stream
    fclose(stream);
    for (int fd : {empty[0], empty[1], full[0], full[1]}) {
        close(fd);
    }
}

TEST(ProcWait, WaitsThroughInterruptions)
{
    Interrupter interrupter;
    // Around ten ticks arrive during the 200 ms sleep. Reads and writes give up after three
    // interruptions, but waiting must go on until the child ends, or its status would be lost.
    EXPECT_EQ(QLIBCProcExecl("/bin/sh", 0, "-c", "sleep 0.2; exit 3", nullptr), 3);
    FILE* stream = QLIBCProcPopen("/bin/sh", "r", "-c", "sleep 0.2; exit 3", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(QLIBCProcPclose(stream), 3 * 256);
    const char* const slow[] = {"/bin/sh", "-c", "sleep 0.2; exit 3", nullptr};
    EXPECT_EQ(QLIBCExecRedirect(slow, nullptr, 0), 3);
}

TEST(ExecRedirect, OutputToAFileAndTheStatusAsTheShellFormGaveIt)
{
    TempDir dir;
    const std::string out = dir.File("out");
    // Holds shell syntax and a double space in one argument. Passed straight to echo, it is
    // printed as it stands; a shell would run the touch and squeeze the spaces.
    const char* const echo[] = {"/bin/echo", "$(touch pwned); a  b > c", nullptr};
    const char* const both[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
    const char* const exit3[] = {"/bin/sh", "-c", "echo partial; exit 3", nullptr};
    const char* const killed[] = {"/bin/sh", "-c", "kill -KILL $$", nullptr};
    const char* const missing[] = {"/nonexistent/program", nullptr};
    struct Case {
        const char* what;
        const char* const* argv;
        int mode;
        const char* before;
        int result;
        int code;
        const char* after;
    };
    // A child that ran to its end gives its own exit code and stores no error, even when the code
    // is not 0. Death by a signal and a failed start each have their own result, and both store
    // QLIBC_ERR_CHILD.
    const Case cases[] = {
        {"append", echo, QLIBC_OUT_APPEND, "old\n", 0, 0, "old\n$(touch pwned); a  b > c\n"},
        {"truncate", echo, QLIBC_OUT_TRUNCATE, "old\n", 0, 0, "$(touch pwned); a  b > c\n"},
        {"stdout only", both, QLIBC_OUT_TRUNCATE, "", 0, 0, "out\n"},
        {"stderr too", both, QLIBC_OUT_TRUNCATE | QLIBC_OUT_STDERR, "", 0, 0, "out\nerr\n"},
        {"non-zero exit", exit3, QLIBC_OUT_APPEND, "", 3, 0, "partial\n"},
        {"killed", killed, QLIBC_OUT_APPEND, "", QLIBC_EXEC_SIGNALED, QLIBC_ERR_CHILD, ""},
        {"not started", missing, QLIBC_OUT_APPEND, "", QLIBC_EXEC_NOT_STARTED, QLIBC_ERR_CHILD, ""},
    };
    for (const Case& c : cases) {
        // Opening the stream truncates the file, so each case starts from its own content and not
        // from the previous output.
        std::ofstream(out, std::ios::binary) << c.before;
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(QLIBCExecRedirect(c.argv, out.c_str(), c.mode), c.result) << c.what;
        EXPECT_EQ(QLIBCErrGet(), c.code) << c.what;
        EXPECT_EQ(ReadAll(out), c.after) << c.what;
    }
    // Looks in the current directory, where a shell would have made the file, as well as in the
    // temporary one.
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir.File("pwned")));
}

TEST(ExecRedirect, RefusesLinksAndBadArguments)
{
    TempDir dir;
    const std::string link = dir.File("link");
    // The target does not exist, so an open that followed the link could create it. Its absence
    // afterwards shows that the link was not followed.
    ASSERT_EQ(symlink(dir.File("target").c_str(), link.c_str()), 0);
    const char* const echo[] = {"/bin/echo", "x", nullptr};
    const char* const noProgram[] = {nullptr};
    EXPECT_EQ(QLIBCExecRedirect(echo, link.c_str(), QLIBC_OUT_APPEND), QLIBC_EXEC_NOT_STARTED);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_OPEN);
    EXPECT_FALSE(fs::exists(dir.File("target")));
    // Mode 0 selects neither append nor truncate. With an output file that is refused, but with a
    // null file it is accepted, as the last call shows.
    EXPECT_EQ(QLIBCExecRedirect(echo, dir.File("out").c_str(), 0), QLIBC_EXEC_NOT_STARTED);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(QLIBCExecRedirect(noProgram, nullptr, 0), QLIBC_EXEC_NOT_STARTED);
    EXPECT_EQ(QLIBCExecRedirect(nullptr, nullptr, 0), QLIBC_EXEC_NOT_STARTED);
    EXPECT_STREQ(QLIBCErrGetFile(), "exec_redirect");
    const char* const exit0[] = {"/bin/true", nullptr};
    EXPECT_EQ(QLIBCExecRedirect(exit0, nullptr, 0), 0);  // no redirection
}

// The descriptor form: the output of several runs lands in the one file the
// caller holds, which is never opened by name again.
TEST(ExecRedirectFd, RunsAppendToTheCallersDescriptor)
{
    TempDir dir;
    const std::string out = dir.File("out");
    // O_CLOEXEC closes this descriptor number at exec, so the child reaches the file only through
    // the duplicates made for its output.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const char* const first[] = {"/bin/sh", "-c", "echo one; echo err >&2", nullptr};
    const char* const second[] = {"/bin/sh", "-c", "echo two; exit 1", nullptr};
    EXPECT_EQ(QLIBCExecRedirectFd(first, fd, QLIBC_OUT_APPEND | QLIBC_OUT_STDERR), 0);
    // Exit code 1 is passed back, and the text written before it still lands after the first run's
    // lines.
    EXPECT_EQ(QLIBCExecRedirectFd(second, fd, QLIBC_OUT_APPEND), 1);
    EXPECT_EQ(ReadAll(out), "one\nerr\ntwo\n");
    EXPECT_EQ(QLIBCExecRedirectFd(first, -1, QLIBC_OUT_APPEND), QLIBC_EXEC_NOT_STARTED);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    close(fd);
}

// A caller started with standard descriptors closed: the runner's own output
// file and report pipe land on 0..2 and must not get in the child's way.
TEST(ExecRedirect, WorksWithStandardDescriptorsClosed)
{
    TempDir dir;
    const std::string stdoutClosed = dir.File("stdout-closed");
    const std::string allClosed = dir.File("all-closed");
    const std::string notStarted = dir.File("not-started");
    fflush(nullptr);  // nothing buffered may reach a descriptor reused below
    // The descriptors are closed in a forked child, so the test process keeps its own.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const char* const both[] = {"/bin/sh", "-c", "echo out; echo err >&2", nullptr};
        const char* const missing[] = {"/nonexistent/program", nullptr};
        const int mode = QLIBC_OUT_TRUNCATE | QLIBC_OUT_STDERR;
        // The kernel hands out the lowest free number, so the next file or pipe opened becomes
        // descriptor 1.
        close(1);
        const bool first = QLIBCExecRedirect(both, stdoutClosed.c_str(), mode) == 0;
        close(0);
        close(2);
        const bool second = QLIBCExecRedirect(both, allClosed.c_str(), mode) == 0;
        const bool third = QLIBCExecRedirect(missing, notStarted.c_str(), mode) == QLIBC_EXEC_NOT_STARTED;
        // One bit for each check: exit code 5 would mean that the first and the third failed.
        _exit((first ? 0 : 1) | (second ? 0 : 2) | (third ? 0 : 4));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadAll(stdoutClosed), "out\nerr\n");
    EXPECT_EQ(ReadAll(allClosed), "out\nerr\n");
    // The output file is created even though the program could not be started, and it stays empty.
    EXPECT_EQ(ReadAll(notStarted), "");
}

TEST(ExecRedirect, IgnoredSigchldStillGivesTheRealStatus)
{
    SigchldGuard guard;
    // Comes after the guard, which has to save the old action first.
    signal(SIGCHLD, SIG_IGN);
    const char* const exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(QLIBCExecRedirect(exit3, nullptr, 0), 3);
    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    EXPECT_EQ(after.sa_handler, SIG_IGN);
}
