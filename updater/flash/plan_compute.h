// The flash plan as arithmetic alone: from the FIS directory, the erase-block
// size, what the patch holds for each row of the flash table and whether the
// boot loader differs, the rows as planned, the rows after the block moves
// and the verdict with the message the updater logs. No device, no file: the
// updater's plan functions wrap it with their device reads and log lines, and
// quor-plan wraps it with a flash dump.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/fis.h"
#include "flash/mtd.h"
#include "image_tables.h"

namespace quor::flash {
// Whole erase blocks that hold `bytes` (0 for 0 bytes).
int64_t BlocksFor(uint64_t bytes, uint32_t eraseSize);
// True when `totalBlocks` fit a flash of `flashSize` bytes.
bool FitsFlash(int64_t totalBlocks, uint32_t flashSize, uint32_t eraseSize);

// The partitions that never give blocks away and never move ("vendor",
// "RedBoot Config", "FIS Directory"; case ignored).
bool IsFixedPartition(const char* name);

// The span the boot loader reads: from the "RedBoot" entry's start to the
// end of the "FIS Directory" entry (a later entry of a name wins).
struct FlashSpan {
    uint32_t addrMtd7 = 0;  // FIS directory start
    uint32_t sizeMtd7 = 0;  // FIS directory size
    uint32_t addrMtd0 = 0;  // boot loader start
    uint32_t size = 0;      // 0 when the directory does not lie after the boot loader
};
FlashSpan FlashSpanOf(std::span<const FISDirEntry> fis);

// What the patch directory holds for one row of the flash table.
struct PlanImage {
    bool present = false;  // the file exists
    uint64_t size = 0;     // its size in bytes
    bool regular = true;   // a regular file: nothing else is ever written
};

struct PlanInput {
    std::span<const FISDirEntry> fis;
    uint32_t eraseSize = 0;
    std::span<const BootImageEntry> table;  // the flash table; ends at its first row without a name
    std::span<const PlanImage> images;      // one a table row; rows beyond it count as absent
    bool bootLoaderDiffers = false;         // the boot loader image differs from its partition
    std::string patchDir;                   // only for the messages that name an image's path
};

enum class PlanVerdict {
    Fits,
    NoEraseSize,       // "gEraseBlockSize == 0"
    NoFlashSize,       // "flashsize == 0"
    UnknownPartition,  // a row has no FIS entry
    ExceedsFlash,      // "the binary size exceeds flash size limit(total = %d)"
    NegativeBalance,   // no partition can give a block
    NothingToWrite,    // a row to be written (moved) whose image the patch lacks, is empty or no regular file
    EraseGeometry,     // a partition to be written that the writer's erase steps cannot cover
    BackupFails,       // not computed here: quor-plan's finding that the raw backup of an entry fails
    Misplaced,         // a partition to be written off the erase blocks, outside the span or over another entry
};

struct PlanRow {
    int fisIndex = -1;
    bool imagePresent = false;
    bool imageRegular = true;
    uint64_t imageSize = 0;
    int64_t blocks = 0;       // erase blocks the image needs (0 when the row is kept)
    BootImageEntry planned{};  // as planned before any move: the updater's PATCHINFO line
    BootImageEntry adjusted{};  // after the block moves: what is written and what its FIS entry gets
};

struct FlashPlan {
    PlanVerdict verdict = PlanVerdict::Fits;
    // The updater's log line of the failure without its "name(line): "
    // prefix, and the operation that logs it; empty when the patch fits.
    std::string operation;
    std::string message;
    int failedRow = -1;  // UnknownPartition, NothingToWrite, EraseGeometry: the row
    FlashSpan span;
    int64_t totalBlocks = 0;  // blocks of the images written, before any move
    std::vector<PlanRow> rows;  // the rows planned before a failure
    // Moves are computed only when the rows fit the flash.
    bool adjusted = false;
};

// The row of a partition that keeps its image: what its FIS entry says.
BootImageEntry KeepRow(const BootImageEntry& row, const FISDirEntry& entry, uint32_t eraseSize);
// The row of a partition that gets an image of `size` bytes.
BootImageEntry WriteRow(const BootImageEntry& row, const FISDirEntry& entry, uint64_t size, uint32_t eraseSize);

// Moves erase blocks so that no row has a negative balance and lays the
// movable partitions out again; false (rows partly changed) when no row can give.
bool FlashPlanAdjust(std::span<BootImageEntry> rows, uint32_t eraseSize);

// Why the partitions `rows` marks for writing cannot lie where the rows put
// them: each must start and end on an erase block, lie inside the span and
// overlap no other FIS entry as the directory stands after the update (an
// entry of a row at the row's bounds, any other at its own). The block moves
// assume the movable partitions border each other in table order; a flash
// laid out otherwise would have one grow over a neighbour. Empty when they can.
std::string LayoutFault(std::span<const BootImageEntry> rows, std::span<const FISDirEntry> fis, uint32_t eraseSize);

FlashPlan FlashPlanCompute(const PlanInput& input);

// Rows of `table` before its first row without a name, at most `count`.
int PlanRowsInUse(const BootImageEntry* table, int count);

}  // namespace quor::flash
