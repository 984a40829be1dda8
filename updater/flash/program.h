// The flash program: which requests writing one partition takes, computed
// from the image and what the partition holds now, with no device. The
// writer carries these requests out, the rollback computes its own from the
// raw copy, and the time model (quor-plan) costs them, so the rules below
// exist once: a block that already holds its final bytes is neither erased
// nor programmed; every block that is programmed is erased first, also one
// that reads as erased (an interrupted erase can leave such a block); erase
// runs never cross an erase step; the image goes in write chunks; the verify
// reads the image and its padding to the end of its last block; the blocks
// beyond the image are erased last. The rules read the image, the partition
// and the raw copy through ByteSources, a block at a time and in order: the
// writer and the rollback stream from files and devices, the time model
// reads a copy of the chip in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quor::flash {

enum class RequestKind {
    Read,     // what a block holds, before deciding
    Erase,    // a run of erase blocks
    Program,  // a piece of the image (or of the raw copy)
    Verify,   // a read back after programming
};

// One request on a partition; offsets are within the partition.
struct FlashRequest {
    RequestKind kind;
    uint64_t offset;
    uint64_t length;
    bool operator==(const FlashRequest&) const = default;
};

uint64_t RoundUp(uint64_t value, uint32_t unit);

// Where the last erase block of an image of `imageSize` bytes ends in a
// partition of `size` bytes: the image and its 0xFF padding.
uint64_t ImageEnd(uint64_t imageSize, uint64_t size, uint32_t eraseSize);

// The bytes of an image, a partition or a raw copy, a piece at a time, so
// that nobody holds more than a block or two of them. Read gives the bytes
// of [offset, offset + length), fewer at the end or after a failed read; the
// span stays valid until the next Read.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::span<const uint8_t> Read(uint64_t offset, uint64_t length) = 0;
};

// Bytes already in memory.
class SpanSource : public ByteSource {
public:
    explicit SpanSource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::span<const uint8_t> Read(uint64_t offset, uint64_t length) override;

private:
    std::span<const uint8_t> bytes_;
};

// Where a range of `length` bytes that must hold `want` followed by 0xFF
// first differs from `have` (a short `have` differs where it ends): the
// index within the range, or `length` when it holds.
uint64_t FirstDifference(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t length);

// The rule of one erase block of `length` bytes: it must end with `want`,
// that block's bytes of the image (0xFF beyond them); `have` is what it
// holds (a short span could not be read and never holds).
bool BlockHolds(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t length);

// A block that differs anywhere is erased and programmed whatever the rest
// of it holds, and most that differ do so from their start: the first piece
// of a large block is read from the flash alone, the rest only when that
// piece holds. A block up to kWholeBlockRead is read whole, since a read of
// its own costs more than those bytes.
inline constexpr uint64_t kFirstBlockPiece = 16384;
inline constexpr uint64_t kWholeBlockRead = 131072;
inline constexpr uint64_t FirstBlockRead(uint64_t length)
{
    return length > kWholeBlockRead ? kFirstBlockPiece : length;
}

// The rule of BlockHolds for the block of `length` bytes at `at` of `have`,
// read as above; each read is added to `reads`.
bool BlockHoldsAt(std::span<const uint8_t> want, ByteSource& have, uint64_t at, uint64_t length,
                  std::vector<FlashRequest>& reads);

// Whether a partition of `size` bytes holds `image` (`imageSize` bytes)
// followed by 0xFF to its end, read block by block up to the first that does
// not; `reads` lists the reads of `have`.
bool PartitionHolds(ByteSource& image, ByteSource& have, uint32_t size, uint32_t eraseSize,
                    std::vector<FlashRequest>& reads);

// The same for an image that may not fit: false when it is longer than the
// partition. What decides whether the boot loader is written.
bool PartitionHoldsImage(ByteSource& image, uint64_t imageSize, ByteSource& have, uint32_t size, uint32_t eraseSize);

// The verify reads of an image of `imageSize` bytes, then of its padding up
// to `end` (the padding must read 0xFF).
std::vector<FlashRequest> VerifyProgram(uint64_t imageSize, uint64_t end);

// Writing `image` (`imageSize` bytes) into a partition of `size` bytes whose
// erase steps are `steps` (offset, length) and which holds `have`: each block
// of the image read from both and marked for programming unless it holds its
// bytes (the reads of `have` as BlockHoldsAt makes them), then the erase
// runs, the program pieces and the verify reads.
// `program` marks the blocks that are programmed.
struct PartitionWrite {
    std::vector<FlashRequest> requests;
    std::vector<bool> program;
};
PartitionWrite PartitionWriteProgram(ByteSource& image, uint64_t imageSize, ByteSource& have, uint32_t size,
                                     uint32_t eraseSize, std::span<const std::pair<uint32_t, uint32_t>> steps);

// The blocks of a written partition beyond its image of `imageSize` bytes:
// each read, then the runs that are not all 0xFF erased and read again.
std::vector<FlashRequest> TailProgram(uint64_t imageSize, ByteSource& have, uint32_t size, uint32_t eraseSize);

// Putting a raw copy back into the blocks [from, to) of a partition of
// `size` bytes that holds `have`: every block read from both, then only the
// runs that differ from the copy erased, programmed block by block (not the
// blocks the erase leaves as the copy has them) and read back. The rollback
// restores the blocks of each old image first and the blocks beyond it once
// every old entry is back, as the update does with its tails.
std::vector<FlashRequest> RestoreProgram(ByteSource& copy, ByteSource& have, uint32_t size, uint32_t eraseSize,
                                         uint64_t from, uint64_t to);

// The erase-block runs of `blocks` (true: the block is erased), each run
// inside one of `steps`.
std::vector<FlashRequest> EraseRuns(const std::vector<bool>& blocks, uint32_t eraseSize,
                                    std::span<const std::pair<uint32_t, uint32_t>> steps);

// --- The whole update ------------------------------------------------------

// What one request of an update or a rollback does to the partition of its
// plan row.
enum class RowKind {
    Check,     // a block read to see whether the partition already holds its image
    Resize,    // the partition's bounds
    Unlock,    // the whole partition, before its first erase
    Read,      // a block read before deciding what to erase
    Erase,     // a run of erase blocks
    Program,   // a piece of the image, or of the raw copy
    Verify,    // a read back
    FisEntry,  // the row's FIS entry gets the row's start, size and length
};

// One request of an update or a rollback, on the partition of plan row
// `row`; offsets are within the partition. `tail`: on the blocks beyond the
// image. A FisEntry request carries the entry's values in offset (start),
// length (size) and dataLength; a Resize one its bounds the same way.
struct RowRequest {
    RowKind kind;
    size_t row;
    uint64_t offset;
    uint64_t length;
    uint32_t dataLength = 0;
    bool tail = false;
    bool operator==(const RowRequest&) const = default;
};

// A plan row as the update or the rollback sees it: the bounds it is
// written to and the bytes it gets.
struct FlashRow {
    bool write = false;  // marked for writing; the other fields count only then
    uint64_t base = 0;   // chip offset of the bounds
    uint32_t start = 0;  // its flash address, size and length
    uint32_t size = 0;
    uint32_t dataLength = 0;
    std::span<const uint8_t> bytes;  // the image; for the rollback, the raw copy taken before the update
    bool entryHolds = false;         // the FIS entry already holds start, size and length
};

// The update also needs what the partition is now.
struct UpdateRow : FlashRow {
    uint64_t deviceSize = 0;   // the size of its device now,
    uint64_t currentBase = 0;  // at this chip offset
    std::vector<std::pair<uint32_t, uint32_t>> steps;  // erase steps (offset, length)
};

using RollbackRow = FlashRow;

// Whether a partition is worth reading for its image before the update:
// only when its FIS entry and its device already have the planned values
// can it be left as it is.
inline bool MayBeInPlace(bool entryHolds, uint64_t deviceSize, uint32_t plannedSize)
{
    return entryHolds && deviceSize == plannedSize;
}

struct UpdateProgram {
    std::vector<RowRequest> requests;
    std::vector<bool> inPlace;  // per row: already holds its image, only verified
};

// The coarse steps of an update, as whoever walks it carries them out: the
// writer on the devices, UpdateProgramCompute on a copy of the chip. A step
// that returns false is a failure and ends the walk.
class UpdateSteps {
public:
    virtual ~UpdateSteps() = default;
    // Before the first erase: whether the row's partition already holds its
    // image (`inPlace`).
    virtual bool Check(size_t row, bool& inPlace) = 0;
    // Bounds and unlock of a partition to be written.
    virtual bool Prepare(size_t row) = 0;
    // A row that is not written.
    virtual void Skip(size_t row) = 0;
    // The verify of a partition found holding its image; false when it must
    // be written after all.
    virtual bool VerifyInPlace(size_t row) = 0;
    // Erase, program and verify of the image.
    virtual bool Write(size_t row) = 0;
    // The row's FIS entry after its write; `change` is false when the entry
    // already holds the planned values and is left alone.
    virtual bool Entry(size_t row, bool change) = 0;
    // The blocks beyond a written image.
    virtual void Tail(size_t row) = 0;
};

// Walks the steps of writing the rows marked in `write`; `entryHolds`: the
// row's FIS entry already holds its planned values. Before the first erase,
// per row: the check, then bounds and unlock unless it holds its image. Then
// per row in table order its write (or, in place, its verify) and its FIS
// entry. The blocks beyond each written image come last, once every entry
// names its new image. `inPlace` gets the checks' answers. False when a step
// failed.
bool UpdateWalk(const std::vector<bool>& write, const std::vector<bool>& entryHolds, UpdateSteps& steps,
                std::vector<bool>& inPlace);

// The ordered requests of writing `rows` into a chip holding `chip`, with
// `eraseSize` blocks: UpdateWalk's steps, each expanded into its requests.
// The chip copy follows the erases and programs, so a row reads what the
// rows before it left.
UpdateProgram UpdateProgramCompute(std::span<const UpdateRow> rows, std::span<const uint8_t> chip, uint32_t eraseSize);

// --- The rollback ------------------------------------------------------------

// The coarse steps of a rollback from the raw copies, as whoever walks it
// carries them out: the writer on the devices, RollbackProgramCompute on a
// copy of the chip. A step that returns false is a failure of its row.
class RollbackSteps {
public:
    virtual ~RollbackSteps() = default;
    // The row's partition gets its old bounds back.
    virtual bool Bounds(size_t row) = 0;
    // The blocks of the old image that differ from the raw copy.
    virtual bool Restore(size_t row) = 0;
    // The old FIS entry, rewritten only when the directory no longer holds it.
    virtual bool Entry(size_t row) = 0;
    // The blocks beyond the old image.
    virtual bool Tail(size_t row) = 0;
    // A row that was not written.
    virtual void Skip(size_t row) = 0;
};

// Walks the steps of putting back the rows marked in `write`: per row in
// table order its bounds, its old image and its entry; then the blocks beyond
// each old image, once every old entry is back, so that the old images boot
// meanwhile. A row whose step fails skips its remaining steps (its tail
// too) and the walk goes on with the next: every other partition is still
// worth having back. False when a step failed.
bool RollbackWalk(const std::vector<bool>& write, RollbackSteps& steps);

// The ordered requests of putting `rows` back on a chip holding `chip` (as
// the update, or its failure, left it): RollbackWalk's steps, each expanded
// into its requests. The chip copy follows the erases and programs.
std::vector<RowRequest> RollbackProgramCompute(std::span<const RollbackRow> rows, std::span<const uint8_t> chip,
                                               uint32_t eraseSize);

}  // namespace quor::flash
