// Upgrade hooks: the version-specific actions before and after an upgrade.
#include "hooks.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include <sys/wait.h>
#include <unistd.h>

#include "quor/keyvalue.h"
#include "quor/log.h"
#include "quor/process.h"

namespace {
constexpr char kLogUnit[] = "updater_hook";

int NothingToDo()
{
    return 0;
}
}  // namespace

const UPGRADE_HOOK kPreUpgradeHooks[] = {
    {0, NothingToDo, quor::hooks::kHardType},
    {0, nullptr, 0},
};

const UPGRADE_HOOK kPostUpgradeHooks[] = {
    {0, NothingToDo, quor::hooks::kHardType},
    {0, nullptr, 0},
};

int UpgradeHookAction(int (*action)())
{
    // A SIGCHLD inherited as ignored would have the kernel reap the hook.
    const quor::ChildWaitable waitable;
    const pid_t pid = QLIBCProcForkCloseIO();
    if (pid == 0) {
        _exit(action());  // no exit handlers, no flush of inherited buffers
    }
    if (pid < 0) {
        QLOG("fork failed");
        return -1;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            QLOG("failed to wait for hook action, errno=%m");
            return -1;
        }
    }
    if (WIFSIGNALED(status)) {
        QLOG("hook action killed by signal %d", WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

int UpgradeHookRunEntry(const UPGRADE_HOOK* entry, uint32_t build)
{
    if (entry == nullptr) {
        QLOG("bad parameter");
        return -1;
    }
    if (entry->version != 0) {
        if (entry->version < build) {
            return 0;
        }
        QLOG("execute hook action for version: %d", entry->version);
    }
    const int result = UpgradeHookAction(entry->action);
    if (result != 0) {
        QLOG("failed to execute action: %d", entry->version);
    }
    return result;
}

int UpgradeHooksRunTable(const UPGRADE_HOOK* table, int pre)
{
    char text[16] = {};
    if (QLIBCFileGetKeyValue(quor::hooks::kVersionFile, "buildnumber", text, sizeof(text), 0) <= 0) {
        QLOG("Failed to get buildnum from %s", quor::hooks::kVersionFile);
        text[0] = '\0';
    }
    const auto build = static_cast<uint32_t>(strtol(text, nullptr, 10));
    for (const UPGRADE_HOOK* entry = table; entry->action != nullptr; ++entry) {
        const int result = UpgradeHookRunEntry(entry, build);
        if (result == 0) {
            continue;
        }
        if (pre == 1) {
            if (entry->type == quor::hooks::kHardType) {
                QLOG("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
                return result;
            }
        } else {
            QLOG("post-hook of version %d failed, err=%d", entry->version, result);
        }
    }
    return 0;
}

int UpgradeHooksRun(int pre)
{
    return UpgradeHooksRunTable(pre == 1 ? kPreUpgradeHooks : kPostUpgradeHooks, pre);
}
