// Times one command inside the ARM guest and prints one JSON line: its wall
// time, its own CPU time and that of the children it waited for.
//
//   guest_clock [-o FILE] [-t] [-p PROGRESS] -- PROGRAM [ARG...]
//
// -o FILE      the command's standard output (default /dev/null)
// -t           follows every descendant (ptrace, stopping only at fork, exec
//              and exit) and adds each one's own CPU time (what it was
//              charged when reaped, less its children's) to the name it
//              ended with: which programs the children's time went to
// -p PROGRESS  with -t: at each change of the progress record's letter,
//              the wall time and the command's own and children's CPU time
//
// Built static by bench/guest_speed.py with the armel cross compiler; the
// guest has no Python, and a shell's clock is too coarse.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kMaxNames = 64, kMaxStages = 32, kMaxProcs = 4096 };

struct Times {
    double user, sys, cuser, csys;
};

struct Program {
    char name[32];
    int runs;
    double user, sys;
};

static struct Program programs[kMaxNames];
static int programCount;
static double ticks;

// Every process followed: its parent, its name at exit, and the CPU time the
// kernel reports when it is reaped (its own and that of the children it
// waited for, to the microsecond; /proc's ticks would round each short
// child down to nothing).
struct Proc {
    pid_t pid, parent;
    char name[32];
    double user, sys;
};
static struct Proc procs[kMaxProcs];
static int procCount;

static struct Proc* Find(pid_t pid)
{
    for (int i = 0; i < procCount; ++i) {
        if (procs[i].pid == pid) {
            return &procs[i];
        }
    }
    if (procCount == kMaxProcs) {
        return NULL;
    }
    procs[procCount] = (struct Proc){.pid = pid};
    snprintf(procs[procCount].name, sizeof procs[procCount].name, "?");
    return &procs[procCount++];
}

static double Seconds(struct timeval tv)
{
    return (double)tv.tv_sec + (double)tv.tv_usec / 1e6;
}

static double Now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// The name and the CPU times of a process from /proc/PID/stat (a zombie's
// too, until it is reaped).
static int ReadStat(pid_t pid, char* name, size_t nameSize, struct Times* t)
{
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    const ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) {
        return -1;
    }
    text[got] = '\0';
    // The name sits in parentheses and may hold blanks: the fields follow the last ")".
    char* open = strchr(text, '(');
    char* close = strrchr(text, ')');
    if (open == NULL || close == NULL) {
        return -1;
    }
    if (name != NULL) {
        const size_t n = (size_t)(close - open - 1) < nameSize - 1 ? (size_t)(close - open - 1) : nameSize - 1;
        memcpy(name, open + 1, n);
        name[n] = '\0';
    }
    unsigned long long utime, stime;
    long long cutime, cstime;
    // Fields 3..13 are skipped; 14 to 17 are utime, stime, cutime, cstime.
    if (sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &utime, &stime,
               &cutime, &cstime) != 4) {
        return -1;
    }
    t->user = (double)utime / ticks;
    t->sys = (double)stime / ticks;
    t->cuser = (double)cutime / ticks;
    t->csys = (double)cstime / ticks;
    return 0;
}

static void Account(const char* name, const struct Times* t)
{
    int i = 0;
    while (i < programCount && strcmp(programs[i].name, name) != 0) {
        ++i;
    }
    if (i == programCount) {
        if (programCount == kMaxNames) {
            return;
        }
        snprintf(programs[i].name, sizeof programs[i].name, "%s", name);
        ++programCount;
    }
    programs[i].runs++;
    programs[i].user += t->user;
    programs[i].sys += t->sys;
}

static void Usage(void)
{
    fputs("usage: guest_clock [-o FILE] [-t] [-p PROGRESS] -- PROGRAM [ARG...]\n", stderr);
    exit(2);
}

int main(int argc, char** argv)
{
    const char* output = "/dev/null";
    const char* progress = NULL;
    int trace = 0;
    int opt;
    while ((opt = getopt(argc, argv, "o:tp:")) != -1) {
        switch (opt) {
        case 'o': output = optarg; break;
        case 't': trace = 1; break;
        case 'p': progress = optarg; break;
        default: Usage();
        }
    }
    if (optind >= argc || (progress != NULL && !trace)) {
        Usage();
    }
    ticks = (double)sysconf(_SC_CLK_TCK);

    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, NULL);
    const int sigfd = trace ? signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK) : -1;

    int watch = -1;
    char progressDir[PATH_MAX] = ".", progressName[NAME_MAX + 1] = "";
    if (progress != NULL) {
        const char* slash = strrchr(progress, '/');
        if (slash != NULL) {
            snprintf(progressDir, sizeof progressDir, "%.*s", (int)(slash - progress), progress);
        }
        snprintf(progressName, sizeof progressName, "%s", slash ? slash + 1 : progress);
        watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0 || inotify_add_watch(watch, progressDir[0] ? progressDir : "/", IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
            perror("guest_clock: inotify");
            return 1;
        }
    }

    const double start = Now();
    const pid_t root = fork();
    if (root < 0) {
        perror("guest_clock: fork");
        return 1;
    }
    if (root == 0) {
        sigprocmask(SIG_UNBLOCK, &chld, NULL);
        const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || dup2(out, 1) < 0) {
            perror("guest_clock: output");
            _exit(126);
        }
        if (trace) {
            ptrace(PTRACE_TRACEME, 0, NULL, NULL);
            raise(SIGSTOP);
        }
        execv(argv[optind], argv + optind);
        perror("guest_clock: exec");
        _exit(127);
    }

    struct Times own = {0};
    int status = 0;
    double end = 0;
    char stageLetters[kMaxStages];
    double stageAt[kMaxStages];
    struct Times stageTimes[kMaxStages];
    int stages = 0;

    if (!trace) {
        siginfo_t info;
        while (waitid(P_PID, (id_t)root, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        end = Now();
        ReadStat(root, NULL, 0, &own);
        waitpid(root, &status, 0);
    } else {
        int rootDone = 0;
        int first = 1;
        Find(root);
        for (;;) {
            // Every stop and exit waiting is handled before the next sleep;
            // the loop ends once no descendant is left.
            int st;
            pid_t pid;
            struct rusage usage;
            while ((pid = wait4(-1, &st, WNOHANG | __WALL, &usage)) > 0) {
                if (WIFEXITED(st) || WIFSIGNALED(st)) {
                    struct Proc* p = Find(pid);
                    if (p != NULL) {
                        p->user = Seconds(usage.ru_utime);
                        p->sys = Seconds(usage.ru_stime);
                    }
                    if (pid == root) {
                        status = st;
                        rootDone = 1;
                    }
                    continue;
                }
                if (!WIFSTOPPED(st)) {
                    continue;
                }
                const int event = st >> 16;
                const int sig = WSTOPSIG(st);
                int deliver = 0;
                if (pid == root && first) {
                    first = 0;
                    ptrace(PTRACE_SETOPTIONS, pid, NULL,
                           (void*)(long)(PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                                         PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
                } else if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK) {
                    unsigned long child = 0;
                    struct Proc* p = ptrace(PTRACE_GETEVENTMSG, pid, NULL, &child) == 0 ? Find((pid_t)child) : NULL;
                    if (p != NULL) {
                        p->parent = pid;
                    }
                } else if (event == PTRACE_EVENT_EXIT) {
                    struct Proc* p = Find(pid);
                    struct Times t;
                    if (p != NULL) {
                        ReadStat(pid, p->name, sizeof p->name, &t);
                    }
                    if (pid == root) {
                        end = Now();
                    }
                } else if (event == 0 && sig != SIGSTOP && sig != SIGTRAP) {
                    deliver = sig;  // a signal for the program: passed on
                }
                ptrace(PTRACE_CONT, pid, NULL, (void*)(long)deliver);
            }
            if (pid < 0 && errno == ECHILD) {
                break;
            }
            struct pollfd fds[2] = {{sigfd, POLLIN, 0}, {watch, POLLIN, 0}};
            if (poll(fds, watch >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
                perror("guest_clock: poll");
                return 1;
            }
            if (watch >= 0 && (fds[1].revents & POLLIN)) {
                char events[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
                ssize_t got;
                int changed = 0;
                while ((got = read(watch, events, sizeof events)) > 0) {
                    for (char* p = events; p < events + got;) {
                        const struct inotify_event* e = (const struct inotify_event*)p;
                        changed |= e->len > 0 && strcmp(e->name, progressName) == 0;
                        p += sizeof *e + e->len;
                    }
                }
                char letter = 0;
                const int fd = changed ? open(progress, O_RDONLY | O_CLOEXEC) : -1;
                if (fd >= 0) {
                    if (read(fd, &letter, 1) != 1) {
                        letter = 0;
                    }
                    close(fd);
                }
                if (letter > ' ' && !rootDone && stages < kMaxStages &&
                    (stages == 0 || stageLetters[stages - 1] != letter)) {
                    stageLetters[stages] = letter;
                    stageAt[stages] = Now() - start;
                    ReadStat(root, NULL, 0, &stageTimes[stages]);
                    ++stages;
                }
            }
            struct signalfd_siginfo si;
            while (read(sigfd, &si, sizeof si) == sizeof si) {
            }
        }
    }
    if (end == 0) {
        end = Now();
    }
    if (trace) {
        // Each one's own time: what it was charged, less what its followed
        // children were charged (they were its waited-for children).
        for (int i = 0; i < procCount; ++i) {
            struct Times t = {procs[i].user, procs[i].sys, 0, 0};
            for (int j = 0; j < procCount; ++j) {
                if (procs[j].parent == procs[i].pid && j != i) {
                    t.cuser += procs[j].user;
                    t.csys += procs[j].sys;
                }
            }
            t.user -= t.cuser;
            t.sys -= t.csys;
            if (procs[i].pid == root) {
                own = t;
            } else {
                Account(procs[i].name, &t);
            }
        }
    }

    printf("{\"status\": %d, \"wall\": %.6f, \"user\": %.4f, \"sys\": %.4f, \"cuser\": %.4f, \"csys\": %.4f",
           WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), end - start, own.user, own.sys,
           own.cuser, own.csys);
    if (trace) {
        printf(", \"children\": {");
        for (int i = 0; i < programCount; ++i) {
            printf("%s\"%s\": [%d, %.4f, %.4f]", i ? ", " : "", programs[i].name, programs[i].runs,
                   programs[i].user, programs[i].sys);
        }
        printf("}, \"stages\": [");
        for (int i = 0; i < stages; ++i) {
            printf("%s[\"%c\", %.6f, %.2f, %.2f, %.2f, %.2f]", i ? ", " : "", stageLetters[i], stageAt[i],
                   stageTimes[i].user, stageTimes[i].sys, stageTimes[i].cuser, stageTimes[i].csys);
        }
        printf("]");
    }
    printf("}\n");
    return 0;
}
