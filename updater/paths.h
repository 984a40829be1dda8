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
// The eMMC boot partition, and the name of its mount point during an update
// in the run's scratch folder (quor/scratch.h; the path is gszBootMountPoint).
inline constexpr char kBootPartitionDevice[] = "/dev/sda4";
inline constexpr char kBootMountName[] = "bootmnt";
// System programs the update steps run, by absolute path.
inline constexpr char kCp[] = "/bin/cp";
inline constexpr char kMv[] = "/bin/mv";
inline constexpr char kRm[] = "/bin/rm";
inline constexpr char kMkdir[] = "/bin/mkdir";
inline constexpr char kGrep[] = "/bin/grep";
inline constexpr char kXz[] = "/usr/bin/xz";
}  // namespace quor::paths
