// The boot images an update writes: the constant image tables, the flash
// device map and the working copies the run fills in.
#include "image_tables.h"

#include <algorithm>
#include <iterator>

#include <strings.h>

const BootImageEntry kBootPartitionTable[kBootPartitionTableCount] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const BootImageEntry kFlashTable[kFlashTableCount] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

const FlashDeviceMapEntry kFlashDeviceMap[] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

const char* FlashDeviceFor(const char* name)
{
    for (const FlashDeviceMapEntry* entry = kFlashDeviceMap; name != nullptr && entry->name != nullptr; ++entry) {
        if (strcasecmp(entry->name, name) == 0) {
            return entry->device;
        }
    }
    return nullptr;
}

BootImageEntry gBootPartitionTable[kImageTableRows];
BootImageEntry gFlashTable[kImageTableRows];
int gFlashTableCount = 0;
char gszDevMtdPartition[64] = "/dev/mtd5";

namespace {
template <int N>
int Load(BootImageEntry (&table)[kImageTableRows], const BootImageEntry (&rows)[N])
{
    std::fill(std::begin(table), std::end(table), BootImageEntry{});
    std::copy(std::begin(rows), std::end(rows), table);
    return N;
}
}  // namespace

int BootPartitionTableLoad()
{
    return Load(gBootPartitionTable, kBootPartitionTable);
}

int FlashTableLoad()
{
    gFlashTableCount = Load(gFlashTable, kFlashTable);
    return gFlashTableCount;
}
