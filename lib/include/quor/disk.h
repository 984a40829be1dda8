// Where the system lives on disk: the block device of the root file system,
// and one partition's first sector, length and type as the partitioning tool
// lists them.
#pragma once

#include <string_view>

namespace quor::disk {
inline constexpr char kRaidDevice[] = "/dev/md0";
inline constexpr char kDevDir[] = "/dev";
inline constexpr char kDiskPrefix[] = "sd";
inline constexpr char kSfdisk[] = "/sbin/sfdisk";

struct PartitionLine {
    unsigned long long start = 0;    // first sector
    long long sectors = 0;           // length in 512-byte sectors
    unsigned int type = 0;           // partition type id
};

// Reads the first line of `sfdisk -l -uS -N<n>`: device, start, end, sectors,
// type (hexadecimal), description. A line beginning with a blank has no
// device column. False when the line ends before the description.
bool ParsePartitionLine(std::string_view line, PartitionLine& out);
}  // namespace quor::disk

// The root file system's device ("/dev/md0" on RAID models, else
// "/dev/sda1") into `buffer`, cut to `size` bytes; 0, or -1 for a null
// buffer or a size below 1.
int DiskSysDevicePathGet(char* buffer, int size);

// Length in sectors of partition `partition` of `disk` ("sda" or "/dev/sda"),
// with its first sector in *start and its type in *type; -1 on any failure
// (*start and *type then untouched).
long long RCPartitionConfigs(int partition, const char* disk, unsigned long long* start, unsigned int* type);
