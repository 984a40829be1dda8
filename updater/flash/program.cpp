// The flash program: the requests that writing one partition takes.
#include "flash/program.h"

#include <algorithm>
#include <cstring>

#include "flash/writer.h"

namespace quor::flash {
namespace {

// An empty span also counts as erased, since there is no byte to contradict it.
bool AllErased(std::span<const uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; });
}

// Runs of marked blocks, without regard to steps.
std::vector<FlashRequest> Runs(const std::vector<bool>& blocks, uint32_t eraseSize)
{
    // One step over all the blocks lets EraseRuns join neighbouring marks freely; only an unmarked
    // block ends a run.
    const std::pair<uint32_t, uint32_t> whole[] = {{0, static_cast<uint32_t>(blocks.size() * eraseSize)}};
    return EraseRuns(blocks, eraseSize, whole);
}

}  // namespace

// Adds unit - 1 before the truncating division: with a unit of 65536, 65537 becomes 131072, while
// 65536 and 0 stay as they are. The unit must not be 0.
uint64_t RoundUp(uint64_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// The end is clamped to the partition: an image of 100000 bytes with 65536-byte blocks ends at
// 131072 in a partition of 262144, but at 120000 in one of 120000. Without a block size there is
// no padding to count, and RoundUp would divide by 0.
uint64_t ImageEnd(uint64_t imageSize, uint64_t size, uint32_t eraseSize)
{
    return eraseSize == 0 ? std::min(imageSize, size) : std::min(size, RoundUp(imageSize, eraseSize));
}

std::span<const uint8_t> SpanSource::Read(uint64_t offset, uint64_t length)
{
    // Tested first because the subtraction below would wrap for an offset beyond the end. Callers
    // depend on the empty answer: past the image, it makes the comparison expect 0xFF.
    if (offset >= bytes_.size()) {
        return {};
    }
    return bytes_.subspan(offset, std::min<uint64_t>(length, bytes_.size() - offset));
}

// Works in two stages: the bytes that `want`, `have` and the range share are compared, then the
// rest of `have` must be 0xFF. With 3 bytes wanted in a range of 8, indexes 3 to 7 must be 0xFF.
// If `have` gives only 5 good bytes the answer is 5, not 8, so a short read shows up as a
// difference.
uint64_t FirstDifference(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t length)
{
    const uint64_t compared = std::min<uint64_t>(want.size(), std::min<uint64_t>(have.size(), length));
    // Most ranges hold: memcmp first, the byte only when they do not.
    if (compared > 0 && memcmp(want.data(), have.data(), compared) != 0) {
        const auto differs = std::mismatch(want.begin(), want.begin() + static_cast<ptrdiff_t>(compared), have.begin());
        return static_cast<uint64_t>(differs.first - want.begin());
    }
    const uint64_t filled = std::min<uint64_t>(have.size(), length);
    // When nothing stray is found the iterator stops at `filled`, which equals `length` only if
    // `have` covered the whole range.
    const auto stray = std::find_if(have.begin() + static_cast<ptrdiff_t>(compared),
                                    have.begin() + static_cast<ptrdiff_t>(filled), [](uint8_t b) { return b != 0xFF; });
    return static_cast<uint64_t>(stray - have.begin());
}

bool BlockHolds(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t length)
{
    return FirstDifference(want, have, length) == length;
}

bool BlockHoldsAt(std::span<const uint8_t> want, ByteSource& have, uint64_t at, uint64_t length,
                  std::vector<FlashRequest>& reads)
{
    const uint64_t first = FirstBlockRead(length);
    const std::span<const uint8_t> head = want.first(static_cast<size_t>(std::min<uint64_t>(first, want.size())));
    reads.push_back({RequestKind::Read, at, first});
    if (!BlockHolds(head, have.Read(at, first), first)) {
        return false;
    }
    if (first == length) {
        return true;
    }
    reads.push_back({RequestKind::Read, at + first, length - first});
    return BlockHolds(want.subspan(head.size()), have.Read(at + first, length - first), length - first);
}

bool PartitionHolds(ByteSource& image, ByteSource& have, uint32_t size, uint32_t eraseSize,
                    std::vector<FlashRequest>& reads)
{
    reads.clear();
    if (eraseSize == 0) {
        return false;
    }
    for (uint64_t at = 0; at < size; at += eraseSize) {
        const uint64_t length = std::min<uint64_t>(eraseSize, size - at);
        const std::span<const uint8_t> want = image.Read(at, length);
        if (!BlockHoldsAt(want, have, at, length, reads)) {
            return false;
        }
    }
    return true;
}

bool PartitionHoldsImage(ByteSource& image, uint64_t imageSize, ByteSource& have, uint32_t size, uint32_t eraseSize)
{
    std::vector<FlashRequest> reads;
    return imageSize <= size && PartitionHolds(image, have, size, eraseSize, reads);
}

// Walks each step block by block and extends the last run while marked blocks follow each other.
// With blocks 0, 1 and 2 marked and steps of two blocks each, the result is one run of blocks 0
// and 1 and another of block 2. `eraseSize` must not be 0 when a step has a length.
std::vector<FlashRequest> EraseRuns(const std::vector<bool>& blocks, uint32_t eraseSize,
                                    std::span<const std::pair<uint32_t, uint32_t>> steps)
{
    std::vector<FlashRequest> runs;
    for (const auto& [start, length] : steps) {
        // Starts closed for each step, which is what keeps a run from continuing over a step
        // boundary.
        bool open = false;
        // The end is computed in 64 bits because start plus length could wrap in 32.
        for (uint64_t at = start; at < uint64_t{start} + length; at += eraseSize) {
            const uint64_t block = at / eraseSize;
            if (block < blocks.size() && blocks[block]) {
                if (open) {
                    runs.back().length += eraseSize;
                } else {
                    runs.push_back({RequestKind::Erase, at, eraseSize});
                }
                open = true;
            } else {
                open = false;
            }
        }
    }
    return runs;
}

// The padding is one request of its own, as it is checked against 0xFF and not against the image.
// For an image of 100000 bytes and an end of 131072 it is offset 100000, length 31072; when the
// two are equal there is none.
std::vector<FlashRequest> VerifyProgram(uint64_t imageSize, uint64_t end)
{
    std::vector<FlashRequest> requests;
    for (uint64_t at = 0; at < imageSize; at += kVerifyReadBlock) {
        requests.push_back({RequestKind::Verify, at, std::min<uint64_t>(kVerifyReadBlock, imageSize - at)});
    }
    if (imageSize < end) {
        requests.push_back({RequestKind::Verify, imageSize, end - imageSize});
    }
    return requests;
}

PartitionWrite PartitionWriteProgram(ByteSource& image, uint64_t imageSize, ByteSource& have, uint32_t size,
                                     uint32_t eraseSize, std::span<const std::pair<uint32_t, uint32_t>> steps)
{
    PartitionWrite write;
    if (eraseSize == 0) {
        return write;
    }
    const uint64_t imageEnd = ImageEnd(imageSize, size, eraseSize);
    write.program.assign(size / eraseSize, false);
    for (const auto& [start, length] : steps) {
        for (uint64_t at = start; at < uint64_t{start} + length && at < imageEnd; at += eraseSize) {
            // The whole image is read, what its digest is taken over.
            const std::span<const uint8_t> want = image.Read(at, std::min<uint64_t>(eraseSize, imageSize - at));
            write.program[at / eraseSize] = !BlockHoldsAt(want, have, at, eraseSize, write.requests);
        }
    }
    const std::vector<FlashRequest> runs = EraseRuns(write.program, eraseSize, steps);
    write.requests.insert(write.requests.end(), runs.begin(), runs.end());
    // The image in write chunks, only the pieces in blocks to be programmed.
    for (uint64_t at = 0; at < imageSize;) {
        const uint64_t chunkEnd = std::min<uint64_t>(imageSize, (at / kWriteChunk + 1) * kWriteChunk);
        const uint64_t stop = std::min<uint64_t>(chunkEnd, (at / eraseSize + 1) * eraseSize);
        if (at / eraseSize < write.program.size() && write.program[at / eraseSize]) {
            write.requests.push_back({RequestKind::Program, at, stop - at});
        }
        at = stop;
    }
    const std::vector<FlashRequest> verify = VerifyProgram(imageSize, imageEnd);
    write.requests.insert(write.requests.end(), verify.begin(), verify.end());
    return write;
}

std::vector<FlashRequest> TailProgram(uint64_t imageSize, ByteSource& have, uint32_t size, uint32_t eraseSize)
{
    std::vector<FlashRequest> requests;
    if (eraseSize == 0) {
        return requests;
    }
    // Either a block boundary or the partition's end; in the latter case the loops do nothing and
    // the result is empty.
    const uint64_t from = ImageEnd(imageSize, size, eraseSize);
    std::vector<bool> dirty(size / eraseSize, false);
    for (uint64_t at = from; at < size; at += eraseSize) {
        requests.push_back({RequestKind::Read, at, eraseSize});
        // With nothing wanted, the block must be 0xFF throughout. A short read never holds, so a
        // block that could not be read is marked for erasing.
        dirty[at / eraseSize] = !BlockHolds({}, have.Read(at, eraseSize), eraseSize);
    }
    const std::vector<FlashRequest> runs = Runs(dirty, eraseSize);
    // A tail that is already erased costs its reads and nothing more.
    if (runs.empty()) {
        return requests;
    }
    requests.insert(requests.end(), runs.begin(), runs.end());
    // Read again to see the erases took.
    for (uint64_t at = from; at < size; at += eraseSize) {
        requests.push_back({RequestKind::Read, at, eraseSize});
    }
    return requests;
}

// Decides on all blocks first, then lists each differing run's erase directly followed by its
// programs, and the verifies after all runs. This differs from PartitionWriteProgram, which lists
// every erase before the first program. `from` must be a block boundary, as the offsets step on
// from it.
std::vector<FlashRequest> RestoreProgram(ByteSource& copy, ByteSource& have, uint32_t size, uint32_t eraseSize,
                                         uint64_t from, uint64_t to)
{
    std::vector<FlashRequest> requests;
    if (eraseSize == 0) {
        return requests;
    }
    to = std::min<uint64_t>(to, size);
    // Rounded up so that a short last block has an entry too: 100 bytes in blocks of 60 give 2.
    const size_t blocks = RoundUp(size, eraseSize) / eraseSize;
    std::vector<bool> differs(blocks, false);
    // Per block, how much of the copy must be programmed after its erase: a
    // block of the copy that is all 0xFF is done by its erase.
    std::vector<uint32_t> programmed(blocks, 0);
    for (uint64_t at = from; at < to; at += eraseSize) {
        const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(eraseSize, size - at));
        requests.push_back({RequestKind::Read, at, block});
        const std::span<const uint8_t> want = copy.Read(at, block);
        // Keeps the length of the copy's piece, not of the block: where the copy ends early, the
        // erase alone supplies the 0xFF after it.
        programmed[at / eraseSize] = AllErased(want) ? 0 : static_cast<uint32_t>(want.size());
        differs[at / eraseSize] = !BlockHolds(want, have.Read(at, block), block);
    }
    std::vector<FlashRequest> runs = Runs(differs, eraseSize);
    for (FlashRequest& run : runs) {
        // EraseRuns counts in whole blocks, so a run over a short last block reaches past the
        // partition. With a size of 100 and blocks of 60, a run of 120 from offset 0 is cut to
        // 100.
        run.length = std::min<uint64_t>(run.length, size - run.offset);
    }
    for (const FlashRequest& run : runs) {
        requests.push_back(run);
        for (uint64_t at = run.offset; at < run.offset + run.length; at += eraseSize) {
            if (programmed[at / eraseSize] > 0) {
                requests.push_back({RequestKind::Program, at, programmed[at / eraseSize]});
            }
        }
    }
    for (const FlashRequest& run : runs) {
        for (uint64_t at = run.offset; at < run.offset + run.length; at += eraseSize) {
            requests.push_back({RequestKind::Verify, at, std::min<uint64_t>(eraseSize, run.offset + run.length - at)});
        }
    }
    return requests;
}

// Three passes over the rows: check and prepare, then write and change entries, then clear the
// tails. A failure in the first two ends the walk at once, so later rows and all tails are left
// undone.
bool UpdateWalk(const std::vector<bool>& write, const std::vector<bool>& entryHolds, UpdateSteps& steps,
                std::vector<bool>& inPlace)
{
    const size_t rows = write.size();
    inPlace.assign(rows, false);
    // Nothing is erased before every partition is known to hold its image
    // or has its bounds.
    for (size_t i = 0; i < rows; ++i) {
        if (!write[i]) {
            continue;
        }
        bool holds = false;
        if (!steps.Check(i, holds)) {
            return false;
        }
        inPlace[i] = holds;
        // Only rows that will be written get bounds and unlock here; a row found in place is left
        // untouched unless its verify fails later.
        if (!holds && !steps.Prepare(i)) {
            return false;
        }
    }

    // Until a row's entry changes, the boot loader reads its old bounds.
    std::vector<bool> written(rows, false);
    for (size_t i = 0; i < rows; ++i) {
        if (!write[i]) {
            steps.Skip(i);
            continue;
        }
        if (inPlace[i]) {
            // A good verify finishes the row: no write, no entry change and, because `written`
            // stays false, no tail.
            if (steps.VerifyInPlace(i)) {
                continue;
            }
            // Makes up for the preparation that the first pass skipped, then falls through to the
            // ordinary write. `inPlace` keeps the check's original answer.
            if (!steps.Prepare(i)) {
                return false;
            }
        }
        if (!steps.Write(i)) {
            return false;
        }
        written[i] = true;
        // A row without a value in `entryHolds` counts as one whose entry must change.
        if (!steps.Entry(i, i >= entryHolds.size() || !entryHolds[i])) {
            return false;
        }
    }

    // Tail returns nothing, so the tails have no influence on the result of the walk.
    for (size_t i = 0; i < rows; ++i) {
        if (written[i]) {
            steps.Tail(i);
        }
    }
    return true;
}

namespace {

// Records request `r` on row `i` and carries it out on `chip`, the copy of
// the chip that the program follows.
void Record(std::vector<RowRequest>& out, std::vector<uint8_t>& chip, size_t i, const FlashRow& row,
            const FlashRequest& r, bool tail)
{
    // Indexed by the value of RequestKind, so the order here must match that enum's: Read, Erase,
    // Program, Verify.
    constexpr RowKind kKinds[] = {RowKind::Read, RowKind::Erase, RowKind::Program, RowKind::Verify};
    out.push_back({kKinds[static_cast<int>(r.kind)], i, r.offset, r.length, 0, tail});
    // Not range-checked here: the compute functions unmark rows whose bounds leave the chip before
    // any step can get this far.
    uint8_t* at = chip.data() + row.base + r.offset;
    if (r.kind == RequestKind::Erase) {
        std::fill_n(at, r.length, 0xFF);
    } else if (r.kind == RequestKind::Program) {
        for (uint64_t k = 0; k < r.length; ++k) {
            // Programming flash can only clear bits, hence the AND: 0x0F over an erased 0xFF gives
            // 0x0F, but over 0xF0 it gives 0x00. A program without its erase would therefore show
            // up as wrong contents in the copy.
            at[k] &= row.bytes[r.offset + k];
        }
    }
}

// The update's steps expanded into requests on a copy of the chip.
class ChipSteps : public UpdateSteps {
public:
    ChipSteps(std::span<const UpdateRow> rows, std::span<const uint8_t> chip, uint32_t eraseSize,
              std::vector<RowRequest>& out)
        : rows_(rows), now_(chip.begin(), chip.end()), eraseSize_(eraseSize), out_(out)
    {
    }

    bool Check(size_t i, bool& inPlace) override
    {
        const UpdateRow& row = rows_[i];
        inPlace = false;
        if (MayBeInPlace(row.entryHolds, row.deviceSize, row.size) && row.bytes.size() == row.dataLength &&
            row.currentBase + row.size <= now_.size()) {
            std::vector<FlashRequest> reads;
            SpanSource image(row.bytes);
            SpanSource have(std::span<const uint8_t>(now_).subspan(row.currentBase, row.size));
            inPlace = PartitionHolds(image, have, row.size, eraseSize_, reads);
            for (const FlashRequest& r : reads) {
                out_.push_back({RowKind::Check, i, r.offset, r.length});
            }
        }
        return true;
    }

    bool Prepare(size_t i) override
    {
        // The Resize carries a flash address and a size, whereas the Unlock's offset is within the
        // partition, hence 0.
        out_.push_back({RowKind::Resize, i, rows_[i].start, rows_[i].size});
        out_.push_back({RowKind::Unlock, i, 0, rows_[i].size});
        return true;
    }

    void Skip(size_t) override {}

    bool VerifyInPlace(size_t i) override
    {
        // Passing the image size as the end as well leaves out the padding request; Check has
        // already compared the partition to its end.
        for (const FlashRequest& r : VerifyProgram(rows_[i].bytes.size(), rows_[i].bytes.size())) {
            out_.push_back({RowKind::Verify, i, r.offset, r.length});
        }
        return true;
    }

    bool Write(size_t i) override
    {
        const UpdateRow& row = rows_[i];
        SpanSource image(row.bytes);
        SpanSource have(Slice(row));
        // The full list is computed before the loop body first runs, so the changes Record makes
        // to `now_`, which `have` views, cannot affect the decisions for this row.
        for (const FlashRequest& r :
             PartitionWriteProgram(image, row.bytes.size(), have, row.size, eraseSize_, row.steps).requests) {
            Record(out_, now_, i, row, r, false);
        }
        return true;
    }

    bool Entry(size_t i, bool change) override
    {
        if (change) {
            const UpdateRow& row = rows_[i];
            out_.push_back({RowKind::FisEntry, i, row.start, row.size, row.dataLength});
        }
        return true;
    }

    void Tail(size_t i) override
    {
        const UpdateRow& row = rows_[i];
        // Taken when the tails run, so it shows the chip after every row's write, including blocks
        // another row has since filled or erased.
        SpanSource have(Slice(row));
        for (const FlashRequest& r : TailProgram(row.bytes.size(), have, row.size, eraseSize_)) {
            Record(out_, now_, i, row, r, true);
        }
    }

private:
    std::span<const uint8_t> Slice(const UpdateRow& row) const
    {
        // The view stays valid while Record works because `now_` changes its bytes but never its
        // size.
        return std::span<const uint8_t>(now_).subspan(row.base, row.size);
    }

    std::span<const UpdateRow> rows_;
    std::vector<uint8_t> now_;
    uint32_t eraseSize_;
    std::vector<RowRequest>& out_;
};

}  // namespace

UpdateProgram UpdateProgramCompute(std::span<const UpdateRow> rows, std::span<const uint8_t> chip, uint32_t eraseSize)
{
    UpdateProgram out;
    // Sized before the early return, so a caller can index it by row even when there is no block
    // size.
    out.inPlace.assign(rows.size(), false);
    if (eraseSize == 0) {
        return out;
    }
    // A row whose bounds leave the chip has nothing to model.
    std::vector<bool> write(rows.size()), entryHolds(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        write[i] = rows[i].write && rows[i].base + rows[i].size <= chip.size();
        entryHolds[i] = rows[i].entryHolds;
    }
    ChipSteps steps(rows, chip, eraseSize, out.requests);
    // The result can be dropped because every ChipSteps step that reports an outcome returns true.
    UpdateWalk(write, entryHolds, steps, out.inPlace);
    return out;
}

bool RollbackWalk(const std::vector<bool>& write, RollbackSteps& steps)
{
    const size_t rows = write.size();
    std::vector<bool> restored(rows, false);
    bool ok = true;
    for (size_t i = 0; i < rows; ++i) {
        if (!write[i]) {
            steps.Skip(i);
            continue;
        }
        // The short circuit gives the order and the skipping: if Restore fails, Entry is not
        // called and the row stays unrestored. With three rows of which the second fails there,
        // the first and third still get all their steps and tails, and the walk returns false.
        restored[i] = steps.Bounds(i) && steps.Restore(i) && steps.Entry(i);
        ok = ok && restored[i];
    }
    for (size_t i = 0; i < rows; ++i) {
        if (restored[i] && !steps.Tail(i)) {
            ok = false;
        }
    }
    return ok;
}

namespace {

// The rollback's steps expanded into requests on a copy of the chip.
class ChipRollback : public RollbackSteps {
public:
    ChipRollback(std::span<const RollbackRow> rows, std::span<const uint8_t> chip, uint32_t eraseSize,
                 std::vector<RowRequest>& out)
        : rows_(rows), now_(chip.begin(), chip.end()), eraseSize_(eraseSize), out_(out)
    {
    }

    bool Bounds(size_t i) override
    {
        out_.push_back({RowKind::Resize, i, rows_[i].start, rows_[i].size});
        return true;
    }

    bool Restore(size_t i) override
    {
        // The image part ends at the rounded-up end of the old data length, and Tail continues
        // from that same offset, so together they cover the partition once without overlap.
        Put(i, 0, ImageEnd(rows_[i]), false);
        return true;
    }

    bool Entry(size_t i) override
    {
        const RollbackRow& row = rows_[i];
        if (!row.entryHolds) {
            out_.push_back({RowKind::FisEntry, i, row.start, row.size, row.dataLength});
        }
        return true;
    }

    bool Tail(size_t i) override
    {
        Put(i, ImageEnd(rows_[i]), rows_[i].size, true);
        return true;
    }

    void Skip(size_t) override {}

private:
    uint64_t ImageEnd(const RollbackRow& row) const
    {
        // Qualified because this member hides the free function of the same name. It uses
        // dataLength, not the size of `bytes`, since the raw copy can reach beyond the old image.
        return quor::flash::ImageEnd(row.dataLength, row.size, eraseSize_);
    }

    // RestoreProgram's requests on [from, to), with the partition unlocked
    // before its first erase, as only a partition that changes is unlocked.
    void Put(size_t i, uint64_t from, uint64_t to, bool tail)
    {
        const RollbackRow& row = rows_[i];
        SpanSource copy(row.bytes);
        SpanSource have(std::span<const uint8_t>(now_).subspan(row.base, row.size));
        // Local to one call, so a row whose image and tail both change gets an Unlock for each of
        // the two passes.
        bool unlocked = false;
        for (const FlashRequest& r : RestoreProgram(copy, have, row.size, eraseSize_, from, to)) {
            if (r.kind == RequestKind::Erase && !unlocked) {
                out_.push_back({RowKind::Unlock, i, 0, row.size, 0, tail});
                unlocked = true;
            }
            Record(out_, now_, i, row, r, tail);
        }
    }

    std::span<const RollbackRow> rows_;
    std::vector<uint8_t> now_;
    uint32_t eraseSize_;
    std::vector<RowRequest>& out_;
};

}  // namespace

std::vector<RowRequest> RollbackProgramCompute(std::span<const RollbackRow> rows, std::span<const uint8_t> chip,
                                               uint32_t eraseSize)
{
    std::vector<RowRequest> out;
    if (eraseSize == 0) {
        return out;
    }
    // A row whose old bounds leave the chip, or whose copy does not fit
    // them, has nothing to put back (the writer refuses such a copy).
    std::vector<bool> write(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        // A copy may be shorter than the partition; RestoreProgram then expects 0xFF after its
        // end.
        write[i] = rows[i].write && rows[i].base + rows[i].size <= chip.size() && !rows[i].bytes.empty() &&
                   rows[i].bytes.size() <= rows[i].size;
    }
    ChipRollback steps(rows, chip, eraseSize, out);
    // As with the update, no step of ChipRollback reports a failure, so the result tells nothing.
    RollbackWalk(write, steps);
    return out;
}

}  // namespace quor::flash
