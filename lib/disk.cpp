// Where the system lives on disk: the root file system's block device, and a
// partition's first sector, length and type as the partitioning tool lists them.
#include "quor/disk.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "quor/log.h"
#include "quor/platform.h"
#include "quor/process.h"

namespace quor::disk {
namespace {
constexpr bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Five columns, each closed by a blank; then the description must begin.
constexpr int kColumns = 5;

// A column as a C string for the strto* functions. The tool's line is read
// into 256 bytes, so no column of it is cut here (a number padded with zeros
// may be long and still small).
struct NumberText {
    char text[256] = "";
    explicit NumberText(std::string_view column)
    {
        const std::size_t n = std::min(column.size(), sizeof(text) - 1);
        memcpy(text, column.data(), n);
        text[n] = '\0';
    }
};
}  // namespace

bool ParsePartitionLine(std::string_view line, PartitionLine& out)
{
    std::string_view columns[kColumns];
    std::size_t pos = 0;
    for (int i = 0; i < kColumns; ++i) {
        if (i > 0) {
            while (pos < line.size() && IsBlank(line[pos])) {
                ++pos;
            }
        }
        const std::size_t begin = pos;
        while (pos < line.size() && !IsBlank(line[pos]) && line[pos] != '\n' && line[pos] != '\0') {
            ++pos;
        }
        if (pos >= line.size() || !IsBlank(line[pos])) {
            return false;
        }
        columns[i] = line.substr(begin, pos - begin);
    }
    while (pos < line.size() && IsBlank(line[pos])) {
        ++pos;
    }
    if (pos >= line.size() || line[pos] == '\n' || line[pos] == '\0') {
        return false;  // no description
    }
    // Text that is not a number reads as 0, as the tool's callers always had it.
    NumberText start(columns[1]);
    NumberText sectors(columns[3]);
    NumberText type(columns[4]);
    out.start = strtoull(start.text, nullptr, 10);
    out.sectors = strtoll(sectors.text, nullptr, 10);
    out.type = static_cast<unsigned int>(strtoul(type.text, nullptr, 16));
    return true;
}
}  // namespace quor::disk

int DiskSysDevicePathGet(char* buffer, int size)
{
    static constexpr char kLogUnit[] = "disk_sys_device_path_get";
    const int raid = ConfSupportRaid();
    if (buffer == nullptr || size <= 0) {
        QLOG("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    if (raid) {
        snprintf(buffer, static_cast<size_t>(size), "%s", quor::disk::kRaidDevice);
    } else {
        snprintf(buffer, static_cast<size_t>(size), "%s/%sa1", quor::disk::kDevDir, quor::disk::kDiskPrefix);
    }
    return 0;
}

long long RCPartitionConfigs(int partition, const char* disk, unsigned long long* start, unsigned int* type)
{
    if (disk == nullptr || partition < 1 || start == nullptr || type == nullptr) {
        return -1;
    }
    constexpr char kDevPrefix[] = "/dev/";
    if (strncmp(disk, kDevPrefix, sizeof(kDevPrefix) - 1) == 0) {
        disk += sizeof(kDevPrefix) - 1;
    }
    char partitionArg[64];
    char devicePath[64];
    snprintf(partitionArg, sizeof(partitionArg), "-N%d", partition);
    snprintf(devicePath, sizeof(devicePath), "/dev/%s", disk);

    struct PipeCloser {
        void operator()(FILE* stream) const { QLIBCProcPclose(stream); }
    };
    std::unique_ptr<FILE, PipeCloser> pipe(
        QLIBCProcPopen(quor::disk::kSfdisk, "r", "-l", "-uS", partitionArg, devicePath, nullptr));
    if (!pipe) {
        return -1;
    }
    char line[256];
    if (QLIBCProcFgets(line, sizeof(line), pipe.get()) == nullptr) {
        return -1;
    }
    quor::disk::PartitionLine parsed;
    if (!quor::disk::ParsePartitionLine(std::string_view(line, strlen(line)), parsed)) {
        return -1;
    }
    *start = parsed.start;
    *type = parsed.type;
    return parsed.sectors;
}
