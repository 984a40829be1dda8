// Does the patch fit before anything is written: the size of the system
// partition against the unpacked root file system (allowing for the partition
// that the next boot grows on old layouts), and one internal data volume with
// room for the add-on packages.
#pragma once

namespace quor::capacity {
// Partition 1 of this disk is the system partition on models without RAID;
// partition 3 tells whether it can be grown.
inline constexpr char kSystemDisk[] = "/dev/sda";
inline constexpr char kVolumePrefix[] = "/volume";

inline constexpr long long kSystemMarginKiB = 10240;
// Old layouts whose system partition the next boot grows, in 512-byte sectors,
// and the size it is taken to have then.
inline constexpr long long kOldSystemSectorsSmall = 273042;
inline constexpr long long kOldSystemSectorsLarge = 530082;
inline constexpr unsigned long long kLastStartTooEarly = 1333331;
inline constexpr unsigned int kGrownSystemKiB = 361431;
// An internal volume needs more than this many times the package size free.
inline constexpr long long kVolumeFactor = 2;

inline constexpr char kInsufficientCapacityFormat[] =
    "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.";
}  // namespace quor::capacity

// 1 when the system partition holds `extractsize` KiB plus the margin, 0 when
// it does not or when its size cannot be found out.
int SystemPartitionCapacityCheck(long long extractsize);

// 1 when partition 1 of `sectors` sectors is one of the old sizes and
// partition 3 starts late enough for it to be grown, else 0.
int SystemPartitionResizable(long long sectors);

// 0 when an internal read-write volume has more than twice `packageextractsize`
// KiB free, or when there is no internal volume; -1 otherwise (with the
// "Insufficient capacity" message when a volume was too full).
int CheckPackageSize(long long packageextractsize);
