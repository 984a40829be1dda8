// The boot images an update writes: the record of one image, the constant
// templates of the eMMC boot-partition table and of the flash table, the map
// from flash partition names to MTD devices, and the process-wide working
// copies that the plan builders fill and the writers work from.
#pragma once

#include <cstdint>

struct BootImageEntry {
    const char* part;     // partition name, or the image's name on the boot partition
    const char* file;     // file name in the patch directory
    uint32_t start;       // flash address of the partition
    int32_t datalen;      // bytes to write
    uint32_t size;        // partition size in bytes
    int32_t balance;      // spare erase blocks; negative when the image does not fit
    int32_t extra;        // erase blocks gained or given away by an adjustment
    int32_t fneedupdate;  // 1: the image is written (boot partition: the patch carries it)
    int32_t required;     // 1: a patch without the file is refused
};

struct FlashDeviceMapEntry {
    const char* name;
    const char* device;
};

inline constexpr int kImageTableRows = 32;
inline constexpr int kBootPartitionTableCount = 3;
inline constexpr int kFlashTableCount = 6;

// The templates; rows after those in use are zero.
extern const BootImageEntry kBootPartitionTable[kBootPartitionTableCount];
extern const BootImageEntry kFlashTable[kFlashTableCount];
// Ended by a pair of null pointers.
extern const FlashDeviceMapEntry kFlashDeviceMap[];
// The device of the partition `name` (case ignored), or null; logs nothing.
const char* FlashDeviceFor(const char* name);

// Working copies, filled from the templates at the start of the flash stage.
extern BootImageEntry gBootPartitionTable[kImageTableRows];
extern BootImageEntry gFlashTable[kImageTableRows];
extern int gFlashTableCount;

// The device whose FIS directory is read and rewritten.
extern char gszDevMtdPartition[64];

// Copies a template into its working table (zeroing the other rows) and
// returns the number of rows in use.
int BootPartitionTableLoad();
int FlashTableLoad();
