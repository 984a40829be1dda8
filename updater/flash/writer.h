// The flash writer: raw backups of every partition of the FIS directory,
// then for each partition the plan marks, resize, erase, write, read back and
// compare (three attempts), and its FIS entry rewritten last; on failure the
// rollback from the raw copies. Progress goes to the progress file with
// letter P. A power cut between the first erase and the last FIS entry may
// leave a flash that boots neither image, so that stretch holds only the
// erase, programming and read-back of blocks that change: bounds and unlocks
// come before it, blocks beyond the images after it, and partitions or blocks
// that already hold their final bytes are only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "flash/mtd.h"

namespace quor::flash {
// The backup folder inside the patch directory, and its files' prefix.
inline constexpr char kBackupFolder[] = "b@ckup";
inline constexpr char kBackupPrefix[] = "mtd_";
inline constexpr char kDdTool[] = "/bin/dd";
inline constexpr char kRmTool[] = "/bin/rm";
inline constexpr char kMkdirTool[] = "/bin/mkdir";
inline constexpr char kBackupBlock[] = "bs=16384";  // dd's reads of a raw copy
inline constexpr uint64_t kBackupBlockBytes = 16384;
// The second read of a partition, which its raw copy is held to.
inline constexpr uint64_t kBackupCheckBytes = 131072;
inline constexpr char kRestoreBlock[] = "bs=131072";
inline constexpr int kWriteChunk = 16384;
inline constexpr int kVerifyChunk = 8192;
inline constexpr int kAttempts = 3;
// The verify reads this much at a time and compares it chunk by chunk.
inline constexpr size_t kVerifyReadBlock = 65536;
// The erase goes in steps of this many bytes, the rest block by block.
inline constexpr uint32_t kEraseStep = 0x80000;

struct EraseStep {
    uint32_t start;
    uint32_t length;
};

enum class ErasePlan {
    Steps,          // `steps` cover the partition
    RestMisaligned, // the rest after the big steps is no whole number of blocks: retry
    GiveUp,         // erase block of 0, or one that does not divide kEraseStep: no attempt can succeed
};

// Runs `step` until it succeeds, at most kAttempts times: what the writer
// and the rollback do with every step a worn block can fail.
template <class Step>
bool Retried(Step&& step)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (step()) {
            return true;
        }
    }
    return false;
}

// The erase steps of a partition of `size` bytes with `eraseSize` blocks.
ErasePlan PlanErase(uint32_t size, uint32_t eraseSize, std::vector<EraseStep>& steps);

// Progress value of `done` work units out of `total`: 60 + done * 40 / total,
// 60 while there is no total, never above 100.
int FlashProgress(int64_t done, int64_t total);
}  // namespace quor::flash

// Raw copies of the `count` partitions of the FIS directory into
// gszPatchDir/b@ckup/mtd_<name> (flash/raw_copies.h): each held to a second
// read of its partition, three attempts, then flushed with their record.
// 0 or -1; an entry whose name is not in the flash device map fails the
// backup. (The update run skips it for a group update.)
int UPDTBackupOldPartition(const FISDirEntry* fis, int count);

// Writes every row of gFlashTable marked for update (adjusting the partitions
// first when one does not fit). 0 or -1; whatever was written before a
// failure stays until UPDTRollBack. Refused before the first erase: a plan
// that puts a partition off the erase blocks, outside the flash or over
// another entry, and an image that is not the size planned. Once every FIS
// entry names its new, verified image, a block beyond an image that will not
// erase is only logged ("keeps data beyond its image") and the result is 0.
int UPDTDoPatch(const FISDirEntry* fis, int count);

// Restores every row marked for update from its raw copy and puts its old FIS
// entry (from `fis`, the directory read before the update) back. Only the
// erase blocks that differ from the copy are erased and programmed, and only
// entries that changed are rewritten; a directory that lost entries gets its
// raw copy first. Every step has three attempts, and a row that still fails
// does not stop the others. 0 when every row is restored, else -1.
int UPDTRollBack(const FISDirEntry* fis, int count);

// When the FIS directory on the flash lost entries of `fis` (a power cut
// while an earlier run rewrote it), puts the directory's raw copy back, so
// that the entries can be rewritten by name. 0 when the directory holds
// every entry of `fis`, now or again.
int UPDTMendFisDirectory(const FISDirEntry* fis, int count);

// Which image a partition marked for update holds now: its old one (the raw
// copy under its old FIS entry), the new one (the patch's image under its
// planned entry), or neither.
enum class ImageSet { Old, New, Neither };
struct FlashRowHolds {
    std::string part;
    ImageSet set;
};
// One record per row marked for update, read from the devices (each
// partition's bounds are set to the entry's as it is read). `fis` is the
// directory read before the update.
std::vector<FlashRowHolds> UPDTFlashHolds(const FISDirEntry* fis, int count);

// Writes the whole file `source` to `device` in `chunk`-byte pieces; a length
// other than `expected` is only logged. 0 or -1.
int UPDTCopyFile(const char* source, const char* device, int64_t expected, size_t chunk);

// Reads `device` back and compares it with the whole file `source`. 0 or -1.
int UPDTVerifyFile(const char* source, const char* device, int64_t expected, size_t chunk);
