// The flash program: which requests writing one partition takes, computed
// from the image and what the partition holds now, with no device. The
// writer carries these requests out, the rollback computes its own from the
// raw copy, and the time model (quor-plan) costs them, so the rules below
// exist once: a block that already holds its final bytes is neither erased
// nor programmed; every block that is programmed is erased first, also one
// that reads as erased (an interrupted erase can leave such a block); erase
// runs never cross an erase step; the image goes in write chunks; the verify
// reads the image and its padding to the end of its last block; the blocks
// beyond the image are erased last.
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

// What an erase block must end with: `want`'s bytes where it reaches, 0xFF
// beyond. `have` is what the partition holds from offset 0 (a short span
// holds nothing beyond its end). True when the block already holds it.
bool BlockHolds(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t offset, uint32_t length);

// Whether a partition of `size` bytes holds `image` followed by 0xFF to its
// end, read block by block up to the first that does not; `blocksRead`
// counts the reads.
bool PartitionHolds(std::span<const uint8_t> image, std::span<const uint8_t> have, uint32_t size,
                    uint32_t eraseSize, uint64_t& blocksRead);

// Writing `image` into a partition of `size` bytes whose erase steps are
// `steps` (offset, length) and which holds `have`: the block reads, the
// erase runs, the program pieces, the verify reads. `program` marks the
// blocks that are programmed.
struct PartitionWrite {
    std::vector<FlashRequest> requests;
    std::vector<bool> program;
};
PartitionWrite PartitionWriteProgram(std::span<const uint8_t> image, std::span<const uint8_t> have, uint32_t size,
                                     uint32_t eraseSize, std::span<const std::pair<uint32_t, uint32_t>> steps);

// The blocks of a written partition beyond its image of `imageSize` bytes:
// each read, then the runs that are not all 0xFF erased and read again.
std::vector<FlashRequest> TailProgram(uint64_t imageSize, std::span<const uint8_t> have, uint32_t size,
                                      uint32_t eraseSize);

// Putting a raw copy back into the blocks [from, to) of a partition of
// `size` bytes that holds `have`: every block read, then only the runs that
// differ from the copy erased, programmed block by block (not the blocks the
// erase leaves as the copy has them) and read back. The rollback restores the
// blocks of each old image first and the blocks beyond it once every old
// entry is back, as the update does with its tails.
std::vector<FlashRequest> RestoreProgram(std::span<const uint8_t> copy, std::span<const uint8_t> have,
                                         uint32_t size, uint32_t eraseSize, uint64_t from, uint64_t to);

// The erase-block runs of `blocks` (true: the block is erased), each run
// inside one of `steps`.
std::vector<FlashRequest> EraseRuns(const std::vector<bool>& blocks, uint32_t eraseSize,
                                    std::span<const std::pair<uint32_t, uint32_t>> steps);

// --- The whole update ------------------------------------------------------

enum class UpdateKind {
    Check,     // a block read to see whether the partition already holds its image
    Resize,    // bounds and unlock of a partition to be written
    Read,      // a block read before deciding what to erase
    Erase,     // a run of erase blocks
    Program,   // a piece of the image
    Verify,    // a read back
    FisEntry,  // the row's FIS entry gets its planned bounds and length
};

// One request of an update, on the partition of plan row `row`; offsets are
// within the partition. `tail`: on the blocks beyond the image. A FisEntry
// request carries the entry's values in offset (start), length (size) and
// dataLength; a Resize one its new bounds the same way.
struct UpdateRequest {
    UpdateKind kind;
    size_t row;
    uint64_t offset;
    uint64_t length;
    uint32_t dataLength = 0;
    bool tail = false;
    bool operator==(const UpdateRequest&) const = default;
};

// A plan row as the update sees it.
struct UpdateRow {
    bool write = false;  // marked for writing; the other fields count only then
    uint64_t base = 0;   // chip offset of its planned bounds
    uint32_t start = 0;  // its planned flash address, size and length
    uint32_t size = 0;
    uint32_t dataLength = 0;
    std::span<const uint8_t> image;
    bool entryHolds = false;  // the FIS entry already holds start, size and length
    // Its device already has the planned size, at chip offset `currentBase`:
    // worth reading whether it holds the image there.
    bool mayHold = false;
    uint64_t currentBase = 0;
    std::vector<std::pair<uint32_t, uint32_t>> steps;  // erase steps (offset, length)
};

struct UpdateProgram {
    std::vector<UpdateRequest> requests;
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

enum class RollbackKind {
    Resize,    // the old bounds
    Unlock,    // the whole partition, before its first erase
    Read,      // a block read before deciding what to erase
    Erase,     // a run of erase blocks
    Program,   // a block of the raw copy
    Verify,    // a read back
    FisEntry,  // the old entry: start, size and length as in UpdateRequest
};

// One request of a rollback, on the partition of plan row `row` at its old
// bounds; offsets are within the partition. `tail`: beyond the old image.
struct RollbackRequest {
    RollbackKind kind;
    size_t row;
    uint64_t offset;
    uint64_t length;
    uint32_t dataLength = 0;
    bool tail = false;
    bool operator==(const RollbackRequest&) const = default;
};

// A plan row as the rollback sees it.
struct RollbackRow {
    bool write = false;  // marked for writing; the other fields count only then
    uint64_t base = 0;   // chip offset of its old bounds
    uint32_t start = 0;  // its old flash address, size and length
    uint32_t size = 0;
    uint32_t dataLength = 0;
    std::span<const uint8_t> copy;  // the raw copy taken before the update
    bool entryHolds = false;        // the directory holds the old entry
};

// The ordered requests of putting `rows` back on a chip holding `chip` (as
// the update, or its failure, left it): RollbackWalk's steps, each expanded
// into its requests. The chip copy follows the erases and programs.
std::vector<RollbackRequest> RollbackProgramCompute(std::span<const RollbackRow> rows, std::span<const uint8_t> chip,
                                                    uint32_t eraseSize);

}  // namespace quor::flash
