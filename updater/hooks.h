// Upgrade hooks: version-specific actions run before (-k pre) or after
// (-k post) an upgrade, each in a child process of its own so a crashing
// action cannot take the updater with it. Tables end with a null action.
#pragma once

#include <cstdint>

namespace quor::hooks {
inline constexpr char kVersionFile[] = "/etc.defaults/VERSION";
// A failing pre-hook of this type stops the upgrade flow.
inline constexpr int32_t kHardType = 2;
}  // namespace quor::hooks

struct UPGRADE_HOOK {
    uint32_t version;  // 0: always; else only while the installed build <= version
    int (*action)();   // 0 is success
    int32_t type;
};

extern const UPGRADE_HOOK kPreUpgradeHooks[];
extern const UPGRADE_HOOK kPostUpgradeHooks[];

// pre 1: the pre-upgrade table, else the post-upgrade table. 0, or the
// failure value of the first hard pre-hook that failed.
int UpgradeHooksRun(int pre);

// UpgradeHooksRun over a table of the caller's.
int UpgradeHooksRunTable(const UPGRADE_HOOK* table, int pre);

// 0 when the entry does not apply on `build` or its action succeeded, -1 for
// a null entry, else the action's failure value.
int UpgradeHookRunEntry(const UPGRADE_HOOK* entry, uint32_t build);

// Runs `action` in a child: its exit status 0..255, 128 + the signal number
// when it ended through a signal, -1 when no child was made or waited for.
int UpgradeHookAction(int (*action)());
