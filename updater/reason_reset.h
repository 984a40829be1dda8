// Service upgrade-reason reset: after a failed update on the one build that
// marks add-on package services with the reason "kos-upgrade", take that mark
// off again so the failed update leaves nothing behind.
#pragma once

namespace quor::reason_reset {
inline constexpr char kVersionFile[] = "/etc.defaults/VERSION";
inline constexpr char kMarkedBuild[] = "7135";
inline constexpr char kUpgradeReason[] = "kos-upgrade";
}  // namespace quor::reason_reset

// Errors are logged and never change the outcome of the run.
void ServiceUpgradeReasonReset();
