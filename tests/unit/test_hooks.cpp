// Upgrade hooks: one entry's version rule and the child that runs its action,
// whose exit status, crash or success is the entry's result.
#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "hooks.h"
#include "support.h"

namespace {
std::string gMarker;  // set before each run; the child inherits it

int MarkAndSucceed()
{
    FILE* f = fopen(gMarker.c_str(), "a");
    if (f == nullptr) {
        return 99;
    }
    fputs("ran\n", f);
    fclose(f);
    return 0;
}

int MarkAndFail()
{
    return MarkAndSucceed() == 0 ? 7 : 99;
}

int Crash()
{
    MarkAndSucceed();
    signal(SIGSEGV, SIG_DFL);  // die as a crash would, past any sanitizer handler
    raise(SIGSEGV);
    return 0;
}

int ExitWithStatusAbove255()
{
    return 256 + 3;  // the parent sees the low byte, as any exit status
}

struct EntryCase {
    const char* name;
    UPGRADE_HOOK entry;
    uint32_t build;
    int result;
    bool ran;
};

const EntryCase kEntryCases[] = {
    {"version equal to the build runs", {7300, MarkAndSucceed, 2}, 7300, 0, true},
    {"version below the build is skipped", {7300, MarkAndFail, 2}, 7301, 0, false},
    {"version above the build runs", {7300, MarkAndFail, 1}, 7000, 7, true},
    {"version 0 runs on any build", {0, MarkAndFail, 2}, 0xFFFFFFFFu, 7, true},
    {"a crash is the signal's shell status", {0, Crash, 2}, 1, 128 + SIGSEGV, true},
    {"exit status is one byte", {0, ExitWithStatusAbove255, 2}, 1, 3, false},
};

TEST(UpgradeHookRunEntry, Cases)
{
    for (const EntryCase& c : kEntryCases) {
        quor::test::TempDir dir;
        gMarker = dir.File("marker");
        EXPECT_EQ(UpgradeHookRunEntry(&c.entry, c.build), c.result) << c.name;
        EXPECT_EQ(quor::test::ReadAll(gMarker) == "ran\n", c.ran) << c.name;
    }
    EXPECT_EQ(UpgradeHookRunEntry(nullptr, 1), -1);
}

// The updater may be started with SIGCHLD ignored; the action's result must
// still come through, and the caller's action must be back afterwards.
TEST(UpgradeHookAction, ResultSurvivesAChildSignalThatReaps)
{
    quor::test::TempDir dir;
    gMarker = dir.File("marker");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction noWait {};
    noWait.sa_handler = SIG_DFL;
    noWait.sa_flags = SA_NOCLDWAIT;
    for (const struct sigaction& action : {ignore, noWait}) {
        struct sigaction old {};
        ASSERT_EQ(sigaction(SIGCHLD, &action, &old), 0);
        EXPECT_EQ(UpgradeHookAction(MarkAndFail), 7);
        struct sigaction after {};
        sigaction(SIGCHLD, &old, &after);
        EXPECT_EQ(after.sa_handler, action.sa_handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, action.sa_flags & SA_NOCLDWAIT);
    }
}
}  // namespace
