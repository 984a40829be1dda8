#include "flash/program.h"

#include <algorithm>

#include "flash/writer.h"

namespace quor::flash {
namespace {

uint64_t RoundUp(uint64_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

bool AllErased(std::span<const uint8_t> have, uint64_t offset, uint32_t length)
{
    if (offset + length > have.size()) {
        return false;
    }
    return std::all_of(have.begin() + static_cast<ptrdiff_t>(offset),
                       have.begin() + static_cast<ptrdiff_t>(offset + length), [](uint8_t b) { return b == 0xFF; });
}

// Runs of marked blocks, without regard to steps.
std::vector<FlashRequest> Runs(const std::vector<bool>& blocks, uint32_t eraseSize)
{
    const std::pair<uint32_t, uint32_t> whole[] = {{0, static_cast<uint32_t>(blocks.size() * eraseSize)}};
    return EraseRuns(blocks, eraseSize, whole);
}

}  // namespace

bool BlockHolds(std::span<const uint8_t> want, std::span<const uint8_t> have, uint64_t offset, uint32_t length)
{
    if (offset + length > have.size()) {
        return false;
    }
    for (uint64_t i = offset; i < offset + length; ++i) {
        if (have[i] != (i < want.size() ? want[i] : 0xFF)) {
            return false;
        }
    }
    return true;
}

bool PartitionHolds(std::span<const uint8_t> image, std::span<const uint8_t> have, uint32_t size,
                    uint32_t eraseSize, uint64_t& blocksRead)
{
    blocksRead = 0;
    if (eraseSize == 0) {
        return false;
    }
    for (uint64_t at = 0; at < size; at += eraseSize) {
        ++blocksRead;
        if (!BlockHolds(image, have, at, eraseSize)) {
            return false;
        }
    }
    return true;
}

std::vector<FlashRequest> EraseRuns(const std::vector<bool>& blocks, uint32_t eraseSize,
                                    std::span<const std::pair<uint32_t, uint32_t>> steps)
{
    std::vector<FlashRequest> runs;
    for (const auto& [start, length] : steps) {
        bool open = false;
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

PartitionWrite PartitionWriteProgram(std::span<const uint8_t> image, std::span<const uint8_t> have, uint32_t size,
                                     uint32_t eraseSize, std::span<const std::pair<uint32_t, uint32_t>> steps)
{
    PartitionWrite write;
    if (eraseSize == 0) {
        return write;
    }
    const uint64_t imageEnd = std::min<uint64_t>(size, RoundUp(image.size(), eraseSize));
    write.program.assign(size / eraseSize, false);
    for (const auto& [start, length] : steps) {
        for (uint64_t at = start; at < uint64_t{start} + length && at < imageEnd; at += eraseSize) {
            write.requests.push_back({RequestKind::Read, at, eraseSize});
            write.program[at / eraseSize] = !BlockHolds(image, have, at, eraseSize);
        }
    }
    const std::vector<FlashRequest> runs = EraseRuns(write.program, eraseSize, steps);
    write.requests.insert(write.requests.end(), runs.begin(), runs.end());
    // The image in write chunks, only the pieces in blocks to be programmed.
    for (uint64_t at = 0; at < image.size();) {
        const uint64_t chunkEnd = std::min<uint64_t>(image.size(), (at / kWriteChunk + 1) * kWriteChunk);
        const uint64_t stop = std::min<uint64_t>(chunkEnd, (at / eraseSize + 1) * eraseSize);
        if (at / eraseSize < write.program.size() && write.program[at / eraseSize]) {
            write.requests.push_back({RequestKind::Program, at, stop - at});
        }
        at = stop;
    }
    for (uint64_t at = 0; at < image.size(); at += kVerifyReadBlock) {
        write.requests.push_back({RequestKind::Verify, at, std::min<uint64_t>(kVerifyReadBlock, image.size() - at)});
    }
    if (image.size() < imageEnd) {
        write.requests.push_back({RequestKind::Verify, image.size(), imageEnd - image.size()});
    }
    return write;
}

std::vector<FlashRequest> TailProgram(uint64_t imageSize, std::span<const uint8_t> have, uint32_t size,
                                      uint32_t eraseSize)
{
    std::vector<FlashRequest> requests;
    if (eraseSize == 0) {
        return requests;
    }
    const uint64_t from = std::min<uint64_t>(size, RoundUp(imageSize, eraseSize));
    std::vector<bool> dirty(size / eraseSize, false);
    for (uint64_t at = from; at < size; at += eraseSize) {
        requests.push_back({RequestKind::Read, at, eraseSize});
        dirty[at / eraseSize] = !AllErased(have, at, eraseSize);
    }
    const std::vector<FlashRequest> runs = Runs(dirty, eraseSize);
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

std::vector<FlashRequest> RestoreProgram(std::span<const uint8_t> copy, std::span<const uint8_t> have,
                                         uint32_t size, uint32_t eraseSize, uint64_t from, uint64_t to)
{
    std::vector<FlashRequest> requests;
    if (eraseSize == 0) {
        return requests;
    }
    to = std::min<uint64_t>(to, size);
    std::vector<bool> differs(RoundUp(size, eraseSize) / eraseSize, false);
    for (uint64_t at = from; at < to; at += eraseSize) {
        const uint32_t block = static_cast<uint32_t>(std::min<uint64_t>(eraseSize, size - at));
        requests.push_back({RequestKind::Read, at, block});
        differs[at / eraseSize] = !BlockHolds(copy, have, at, block);
    }
    std::vector<FlashRequest> runs = Runs(differs, eraseSize);
    for (FlashRequest& run : runs) {
        run.length = std::min<uint64_t>(run.length, size - run.offset);
    }
    // A block of the copy that is all 0xFF is done by its erase.
    for (const FlashRequest& run : runs) {
        requests.push_back(run);
        const uint64_t end = std::min<uint64_t>(run.offset + run.length, copy.size());
        for (uint64_t at = run.offset; at < end; at += eraseSize) {
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(eraseSize, end - at));
            if (!AllErased(copy, at, length)) {
                requests.push_back({RequestKind::Program, at, length});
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

UpdateProgram UpdateProgramCompute(std::span<const UpdateRow> rows, std::span<const uint8_t> chip, uint32_t eraseSize)
{
    UpdateProgram out;
    out.inPlace.assign(rows.size(), false);
    if (eraseSize == 0) {
        return out;
    }
    std::vector<uint8_t> now(chip.begin(), chip.end());
    auto fits = [&](const UpdateRow& row) { return row.write && row.base + row.size <= now.size(); };
    auto slice = [&](const UpdateRow& row) { return std::span<const uint8_t>(now).subspan(row.base, row.size); };
    auto add = [&](size_t i, const FlashRequest& r, bool tail) {
        const UpdateKind kinds[] = {UpdateKind::Read, UpdateKind::Erase, UpdateKind::Program, UpdateKind::Verify};
        out.requests.push_back({kinds[static_cast<int>(r.kind)], i, r.offset, r.length, 0, tail});
        uint8_t* at = now.data() + rows[i].base + r.offset;
        if (r.kind == RequestKind::Erase) {
            std::fill_n(at, r.length, 0xFF);
        } else if (r.kind == RequestKind::Program) {
            for (uint64_t k = 0; k < r.length; ++k) {
                at[k] &= rows[i].image[r.offset + k];
            }
        }
    };

    // Nothing is erased before every partition is known to hold its image
    // or has its bounds.
    for (size_t i = 0; i < rows.size(); ++i) {
        const UpdateRow& row = rows[i];
        if (!fits(row)) {
            continue;
        }
        if (row.mayHold && row.entryHolds && row.image.size() == row.dataLength &&
            row.currentBase + row.size <= now.size()) {
            uint64_t reads = 0;
            out.inPlace[i] = PartitionHolds(row.image, std::span<const uint8_t>(now).subspan(row.currentBase, row.size),
                                            row.size, eraseSize, reads);
            for (uint64_t b = 0; b < reads; ++b) {
                out.requests.push_back({UpdateKind::Check, i, b * eraseSize, eraseSize});
            }
        }
        if (!out.inPlace[i]) {
            out.requests.push_back({UpdateKind::Resize, i, row.start, row.size});
        }
    }

    // Until a row's entry changes, the boot loader reads its old bounds.
    std::vector<bool> written(rows.size(), false);
    for (size_t i = 0; i < rows.size(); ++i) {
        const UpdateRow& row = rows[i];
        if (!fits(row)) {
            continue;
        }
        if (out.inPlace[i]) {
            for (uint64_t at = 0; at < row.image.size(); at += kVerifyReadBlock) {
                out.requests.push_back({UpdateKind::Verify, i, at,
                                        std::min<uint64_t>(kVerifyReadBlock, row.image.size() - at)});
            }
            continue;
        }
        const PartitionWrite write = PartitionWriteProgram(row.image, slice(row), row.size, eraseSize, row.steps);
        for (const FlashRequest& r : write.requests) {
            add(i, r, false);
        }
        written[i] = true;
        if (!row.entryHolds) {
            out.requests.push_back({UpdateKind::FisEntry, i, row.start, row.size, row.dataLength});
        }
    }

    for (size_t i = 0; i < rows.size(); ++i) {
        if (written[i]) {
            const std::vector<FlashRequest> tail =
                TailProgram(rows[i].image.size(), slice(rows[i]), rows[i].size, eraseSize);
            for (const FlashRequest& r : tail) {
                add(i, r, true);
            }
        }
    }
    return out;
}

}  // namespace quor::flash
