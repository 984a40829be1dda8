// Fixed paths of the appliance that the update driver reads and writes.
#pragma once

namespace quor::paths {
inline constexpr char kProgressFile[] = "/tmp/update.progress";
inline constexpr char kMessageFile[] = "/tmp/update.message";
inline constexpr char kUpdateLog[] = "/var/log/quorupdate.log";
inline constexpr char kInitrd[] = "/initrd";
inline constexpr char kDisableNcqScript[] = "/usr/quor/etc/rc.d/J30DisableNCQ.sh";
inline constexpr char kDefaultVolume[] = "/volume1";
inline constexpr char kGroupUpdateVolume[] = "/tmp";
inline constexpr char kRecoverPatchSuffix[] = "/.quor/patch";
// Where the installed system partition is mounted by the checks and the staging.
inline constexpr char kTmpRoot[] = "/tmpRoot";
// The eMMC boot partition and its mount point during an update.
inline constexpr char kBootPartitionDevice[] = "/dev/sda4";
inline constexpr char kBootMountPoint[] = "/tmp/bootmnt";
}  // namespace quor::paths
