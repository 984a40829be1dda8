// Does the patch fit before anything is written: the system partition against
// the root file system, and a data volume with room for the add-on packages.
#include "capacity.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "progress.h"
#include "quor/disk.h"
#include "quor/list.h"
#include "quor/log.h"
#include "quor/mount_table.h"
#include "quor/platform.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "updater";
constexpr char kCheckPackageSize[] = "CheckPackageSize";

using namespace quor::capacity;

// The RAID device's size in KiB, cut to 32 bits as the partition sizes are;
// false when it cannot be read.
bool RaidSizeKiB(std::uint32_t& sizeKiB)
{
    const quor::UniqueFd fd(open(quor::disk::kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        QLOG("Failed to open [%s]", quor::disk::kRaidDevice);
        return false;
    }
    std::uint64_t bytes = 0;
    if (ioctl(fd.Get(), BLKGETSIZE64, &bytes) != 0) {
        QLOG("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    sizeKiB = static_cast<std::uint32_t>(bytes >> 10);
    return true;
}

bool PartitionSizeKiB(std::uint32_t& sizeKiB)
{
    unsigned long long start = 0;
    unsigned int type = 0;
    const long long sectors = RCPartitionConfigs(1, kSystemDisk, &start, &type);
    if (sectors < 0) {
        QLOG("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    sizeKiB = SystemPartitionResizable(sectors) ? kGrownSystemKiB : static_cast<std::uint32_t>(sectors / 2);
    return true;
}

int PackageSizeResult(StrList* list, int result)
{
    QLIBCListFree(list);
    QLOG("%s, err=%d", kCheckPackageSize, result);
    return result;
}
}  // namespace

int SystemPartitionCapacityCheck(long long extractsize)
{
    std::uint32_t sizeKiB = 0;
    if (!(ConfSupportRaid() == 1 ? RaidSizeKiB(sizeKiB) : PartitionSizeKiB(sizeKiB))) {
        return 0;
    }
    // extractsize + 10239 < size, written so that a huge extractsize from a
    // damaged VERSION cannot overflow.
    if (extractsize < static_cast<long long>(sizeKiB) - (kSystemMarginKiB - 1)) {
        return 1;
    }
    const long long needed =
        extractsize > LLONG_MAX - kSystemMarginKiB ? LLONG_MAX : extractsize + kSystemMarginKiB;
    QLOG("System Partition is not sufficient. (%llu < %lld)", static_cast<unsigned long long>(sizeKiB), needed);
    return 0;
}

int SystemPartitionResizable(long long sectors)
{
    unsigned long long start = 0;
    unsigned int type = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &type) < 0) {
        QLOG("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kLastStartTooEarly) {
        QLOG("System Partition is not resizeable. (%llu)", start);
        return 0;
    }
    return sectors == kOldSystemSectorsSmall || sectors == kOldSystemSectorsLarge;
}

int CheckPackageSize(long long packageextractsize)
{
    StrList* list = QLIBCListAlloc(1024);
    if (list == nullptr) {
        return PackageSizeResult(list, -1);
    }
    // A negative or absurd size from a damaged VERSION is a requirement no
    // volume meets, as an unsigned comparison would have made it.
    const unsigned long long required = packageextractsize < 0 || packageextractsize > LLONG_MAX / kVolumeFactor
                                            ? ULLONG_MAX
                                            : static_cast<unsigned long long>(packageextractsize * kVolumeFactor);

    const FS_PATH_FILTER filter{kVolumePrefix, FS_PATH_RW};
    if (FSPathEnum(&filter, &list) != 0) {
        QLOG("Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
        return PackageSizeResult(list, -1);
    }

    int external = 0;
    for (int i = 0; i < list->count; ++i) {
        const char* path = list->items[i];
        VOLUME_PATH_INFO info{};
        VolumePathParse(path, &info);
        if (info.iKind != VOLUME_KIND_INTERNAL) {
            ++external;
            continue;
        }
        const unsigned long long freeKiB = FSGetFSAvailSize(path) >> 10;
        if (freeKiB > required) {
            if (list->count != external) {
                QLOG("[%s] Find [%d] internal volume, external volume count= [%d]", kCheckPackageSize, list->count,
                     external);
            }
            return PackageSizeResult(list, 0);
        }
    }
    if (external == list->count) {
        return PackageSizeResult(list, 0);  // no internal volume: nothing to refuse on
    }

    QLOG("[%s] Find [%d] internal volume, external volume count= [%d]", kCheckPackageSize, list->count, external);
    const double megabytes = static_cast<double>((required >> 10) + 1);
    char message[256];
    snprintf(message, sizeof(message), kInsufficientCapacityFormat, megabytes);
    if (UpdateMessageSet(message) < 0) {
        QLOG_LIBFAIL("Failed to QLIBCFileSetKeyValue");
    }
    return PackageSizeResult(list, -1);
}
