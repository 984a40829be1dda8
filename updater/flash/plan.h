// The flash plan on the appliance: for every row of the flash table, whether
// its image is written, where its partition lies and how many erase blocks it
// has to spare; and the adjustment that moves erase blocks between
// neighbouring partitions when an image no longer fits. The arithmetic is
// plan_compute.h's; this is the device reads, the boot-loader comparison and
// the log lines around it. The writer carries the plan out.
#pragma once

#include <cstdint>
#include <string>

#include "flash/mtd.h"
#include "flash/plan_compute.h"
#include "image_tables.h"

namespace quor::flash {
inline constexpr char kChecksumTool[] = "/usr/bin/cksum";
// UPDTGetChecksum's two output fields.
inline constexpr int kChecksumFieldSize = 16;
}  // namespace quor::flash

// Erase-block size of the flash (the FIS directory partition's), set by
// UPDTInitPatchInfo.
extern uint32_t gEraseBlockSize;

// The MTD device of a partition name (case ignored), or null after a log line.
const char* SzUPDTGetDeviceByName(const char* name);

// Index of the first of `count` FIS entries named `name` (case ignored), or -1.
int GetIdxByName(const char* name, const FISDirEntry* fis, int count);

// 1 for the partitions that never give blocks away and never move
// ("vendor", "RedBoot Config", "FIS Directory"; case ignored), else 0.
int UPDTIsFixedPartition(const char* name);

// Runs the checksum tool on `path`; its checksum and byte count go to the
// caller's two 16-byte fields. 0, or -1 when the tool could not run, did not
// succeed or printed no checksum and count (the fields then hold "").
int UPDTGetChecksum(const char* path, char* checksum, char* size);

// Fills gFlashTable (gFlashTableCount rows, loaded by FlashTableLoad()) from
// the FIS directory read before the update and the images in the current
// directory. 0 or -1; after -1 the table must not be used.
int UPDTInitPatchInfo(const FISDirEntry* fis, int count);

// Moves erase blocks so that no row of `table` has a negative balance and
// lays the movable partitions out again. 0, or -1 when no row can give.
int ErrUPDTAdjustPartitionSize(BootImageEntry* table, int count);
