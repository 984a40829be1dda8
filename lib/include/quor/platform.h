// Platform flags: what kind of appliance this is (eMMC boot, USB box, RAID,
// two controller heads) and whether an HA cluster runs with this node active.
// Answers come from the platform description files; some are remembered for
// the process, and some in marker files under /tmp until the next boot; a
// marker counts only as a regular file of root's.
#pragma once

namespace quor::platform {
inline constexpr char kDefaultsInfo[] = "/etc.defaults/quorinfo.conf";
inline constexpr char kCurrentInfo[] = "/etc/quorinfo.conf";
inline constexpr char kDualHeadMarker[] = "/tmp/.dualhead";
inline constexpr char kNotDualHeadMarker[] = "/tmp/.not.dualhead";
inline constexpr char kHaRunningMarker[] = "/tmp/.ha.running";
inline constexpr char kHaNotRunningMarker[] = "/tmp/.ha.not.running";
inline constexpr char kHaActiveRoleMarker[] = "/tmp/ha_role_active";
}  // namespace quor::platform

// 1 when `key` of the platform description reads "yes" (any case), else 0.
int ConfDefaultsFlagGet(const char* key);

// `usbbox` and `supportraid`, read once per process.
int ConfIsUsbBox();
int ConfSupportRaid();

// Two heads: decided once per process, and once per boot through the markers
// /tmp/.dualhead and /tmp/.not.dualhead.
int ConfSupportDualHead();

// 1 when an HA cluster runs; a negative answer is kept in /tmp/.ha.not.running.
int HAIsRunning();

// 1 when an HA cluster runs and this node holds the active role.
int HAIsActiveRole();
