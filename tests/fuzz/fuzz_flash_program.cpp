// The flash program over any image, any partition content and any erase
// geometry: carried out on a model of NOR flash (an erase sets a run to 0xFF,
// a program can only clear bits), the write must leave each block up to the
// image's end holding the image and then 0xFF, the tail must leave every
// block after it erased, and a restore must leave the raw copy. Every
// request stays inside the partition on whole blocks, and every block that
// is programmed is erased first. The same holds for a whole update of two
// partitions side by side, where bounds come before the first erase, the
// blocks beyond the images after the last FIS entry, and a partition found
// holding its image is only read; and for the rollback of that update from
// raw copies, which must leave both partitions as they were.
#include <algorithm>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "flash/program.h"
#include "fuzz_util.h"

namespace {

using quor::flash::FlashRequest;
using quor::flash::RequestKind;
using quor::flash::SpanSource;

bool Holds(const std::vector<uint8_t>& image, std::span<const uint8_t> chip, uint32_t partition, uint32_t eraseSize)
{
    SpanSource in(image), now(chip);
    std::vector<FlashRequest> reads;
    return quor::flash::PartitionHolds(in, now, partition, eraseSize, reads);
}

std::vector<FlashRequest> Restore(const std::vector<uint8_t>& copy, const std::vector<uint8_t>& chip,
                                  uint32_t partition, uint32_t eraseSize, uint64_t from, uint64_t to)
{
    SpanSource in(copy), now(chip);
    return quor::flash::RestoreProgram(in, now, partition, eraseSize, from, to);
}

// Carries out `requests` on `chip`; programs come from `source`.
void Carry(std::vector<uint8_t>& chip, const std::vector<FlashRequest>& requests, const std::vector<uint8_t>& source,
           uint32_t eraseSize)
{
    std::vector<bool> erased(chip.size() / eraseSize + 1, false);
    for (const FlashRequest& r : requests) {
        FUZZ_CHECK(r.offset + r.length <= chip.size());
        switch (r.kind) {
        case RequestKind::Erase:
            FUZZ_CHECK(r.offset % eraseSize == 0 && r.length % eraseSize == 0 && r.length > 0);
            std::fill_n(chip.begin() + static_cast<ptrdiff_t>(r.offset), r.length, 0xFF);
            for (uint64_t b = r.offset / eraseSize; b < (r.offset + r.length) / eraseSize; ++b) {
                erased[b] = true;
            }
            break;
        case RequestKind::Program:
            FUZZ_CHECK(r.offset + r.length <= source.size());
            FUZZ_CHECK(r.offset / eraseSize == (r.offset + r.length - 1) / eraseSize);
            FUZZ_CHECK(erased[r.offset / eraseSize]);
            for (uint64_t i = r.offset; i < r.offset + r.length; ++i) {
                chip[i] &= source[i];
            }
            break;
        case RequestKind::Read:
        case RequestKind::Verify:
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size < 4) {
        return 0;
    }
    const uint32_t eraseSize = 16u << (data[0] % 5);
    const uint32_t blocks = 1 + data[1] % 16;
    const uint32_t partition = blocks * eraseSize;
    const uint64_t imageSize = 1 + (uint64_t{data[2]} * partition) / 255 % partition;
    const uint32_t stepBlocks = 1 + data[3] % 4;
    const uint64_t oldEnd = uint64_t{data[0] / 5u % (blocks + 1)} * eraseSize;  // where an old image's blocks end
    data += 4;
    size -= 4;
    // The rest fills the image, then what the partition holds (a byte repeated
    // when the input runs out, so long erased stretches are common).
    auto take = [&](std::size_t n, std::size_t from) {
        std::vector<uint8_t> out(n);
        for (std::size_t i = 0; i < n; ++i) {
            out[i] = size == 0 ? 0xFF : data[(from + i) % size];
        }
        return out;
    };
    const std::vector<uint8_t> image = take(imageSize, 0);
    std::vector<uint8_t> have = take(partition, imageSize);
    for (std::size_t i = 0; i < have.size(); ++i) {
        if (size > 0 && data[i % size] & 1) {
            have[i] = i < image.size() ? image[i] : 0xFF;  // parts already hold their bytes
        }
    }
    std::vector<std::pair<uint32_t, uint32_t>> steps;
    for (uint32_t at = 0; at < partition; at += stepBlocks * eraseSize) {
        steps.emplace_back(at, std::min(stepBlocks * eraseSize, partition - at));
    }

    std::vector<uint8_t> chip = have;
    SpanSource imageSource(image), haveSource(have);
    const auto write =
        quor::flash::PartitionWriteProgram(imageSource, image.size(), haveSource, partition, eraseSize, steps);
    for (const FlashRequest& r : write.requests) {
        if (r.kind == RequestKind::Erase) {
            FUZZ_CHECK(std::any_of(steps.begin(), steps.end(), [&](const auto& s) {
                return r.offset >= s.first && r.offset + r.length <= uint64_t{s.first} + s.second;
            }));
        }
    }
    Carry(chip, write.requests, image, eraseSize);
    const uint64_t imageEnd = (imageSize + eraseSize - 1) / eraseSize * eraseSize;
    for (uint64_t at = 0; at < imageEnd; at += eraseSize) {
        SpanSource in(image), now(chip);
        FUZZ_CHECK(quor::flash::BlockHolds(in.Read(at, eraseSize), now.Read(at, eraseSize), eraseSize));
    }
    FUZZ_CHECK(std::equal(chip.begin() + static_cast<ptrdiff_t>(imageEnd), chip.end(),
                          have.begin() + static_cast<ptrdiff_t>(imageEnd)));

    SpanSource written(chip);
    Carry(chip, quor::flash::TailProgram(imageSize, written, partition, eraseSize), image, eraseSize);
    FUZZ_CHECK(Holds(image, chip, partition, eraseSize));

    // Back to what the partition held before: the blocks of an old image,
    // then the rest.
    Carry(chip, Restore(have, chip, partition, eraseSize, 0, oldEnd), have, eraseSize);
    FUZZ_CHECK(std::equal(chip.begin(), chip.begin() + static_cast<ptrdiff_t>(oldEnd), have.begin()));
    Carry(chip, Restore(have, chip, partition, eraseSize, oldEnd, partition), have, eraseSize);
    FUZZ_CHECK(chip == have);

    // The whole update: `image` into the first partition, its bytes in
    // reverse into the second.
    const std::vector<uint8_t> second(image.rbegin(), image.rend());
    std::vector<uint8_t> both = have;
    both.insert(both.end(), have.rbegin(), have.rend());
    const std::vector<uint8_t> before = both;
    std::vector<quor::flash::UpdateRow> rows(2);
    for (size_t i = 0; i < 2; ++i) {
        rows[i].write = true;
        rows[i].base = i * partition;
        rows[i].size = partition;
        rows[i].bytes = i == 0 ? image : second;
        rows[i].dataLength = static_cast<uint32_t>(imageSize);
        rows[i].entryHolds = size > i && (data[i] & 2) != 0;
        rows[i].deviceSize = size > i && (data[i] & 4) != 0 ? partition : 0;
        rows[i].currentBase = rows[i].base;
        rows[i].steps = steps;
    }
    const auto program = quor::flash::UpdateProgramCompute(rows, both, eraseSize);
    std::vector<bool> erased(both.size() / eraseSize, false);
    bool destructive = false, tails = false;
    size_t entered = 0;  // rows up to here have their entry: nothing but tails on them after it
    for (const quor::flash::RowRequest& r : program.requests) {
        const quor::flash::UpdateRow& row = rows[r.row];
        FUZZ_CHECK(r.kind == quor::flash::RowKind::Resize || r.kind == quor::flash::RowKind::FisEntry ||
                   r.offset + r.length <= row.size);
        FUZZ_CHECK(r.tail || (!tails && r.row >= entered));
        tails = tails || r.tail;
        const uint64_t at = row.base + r.offset;
        switch (r.kind) {
        case quor::flash::RowKind::Check:
        case quor::flash::RowKind::Read:
        case quor::flash::RowKind::Verify:
            break;
        case quor::flash::RowKind::Resize:
        case quor::flash::RowKind::Unlock:
            FUZZ_CHECK(!destructive && !program.inPlace[r.row]);
            break;
        case quor::flash::RowKind::FisEntry:
            FUZZ_CHECK(!row.entryHolds && !program.inPlace[r.row]);
            entered = r.row + 1;
            break;
        case quor::flash::RowKind::Erase:
            FUZZ_CHECK(!program.inPlace[r.row]);
            FUZZ_CHECK(r.offset % eraseSize == 0 && r.length % eraseSize == 0 && r.length > 0);
            std::fill_n(both.begin() + static_cast<ptrdiff_t>(at), r.length, 0xFF);
            for (uint64_t b = at / eraseSize; b < (at + r.length) / eraseSize; ++b) {
                erased[b] = true;
            }
            destructive = true;
            break;
        case quor::flash::RowKind::Program:
            FUZZ_CHECK(!program.inPlace[r.row] && !r.tail && erased[at / eraseSize]);
            for (uint64_t k = 0; k < r.length; ++k) {
                both[at + k] &= row.bytes[r.offset + k];
            }
            destructive = true;
            break;
        }
    }
    for (size_t i = 0; i < 2; ++i) {
        FUZZ_CHECK(Holds(i == 0 ? image : second, std::span<const uint8_t>(both).subspan(rows[i].base), partition,
                         eraseSize));
    }

    // And back: the rollback from raw copies of both partitions as they were
    // puts every byte back, unlocks a partition before it erases it, and
    // reaches the blocks beyond the old images only after every entry.
    std::vector<quor::flash::RollbackRow> back(2);
    for (size_t i = 0; i < 2; ++i) {
        back[i].write = true;
        back[i].base = i * partition;
        back[i].size = partition;
        back[i].dataLength = static_cast<uint32_t>(oldEnd);
        back[i].bytes = std::span<const uint8_t>(before).subspan(i * partition, partition);
        back[i].entryHolds = size > i && (data[i] & 8) != 0;
    }
    std::fill(erased.begin(), erased.end(), false);
    std::vector<bool> unlocked(2, false);
    tails = false;
    for (const quor::flash::RowRequest& r : quor::flash::RollbackProgramCompute(back, both, eraseSize)) {
        const quor::flash::RollbackRow& row = back[r.row];
        FUZZ_CHECK(r.tail || !tails);
        tails = tails || r.tail;
        const uint64_t at = row.base + r.offset;
        switch (r.kind) {
        case quor::flash::RowKind::Check:
            FUZZ_CHECK(false);  // only the update checks for an image in place
            break;
        case quor::flash::RowKind::Resize:
        case quor::flash::RowKind::Read:
        case quor::flash::RowKind::Verify:
            break;
        case quor::flash::RowKind::FisEntry:
            FUZZ_CHECK(!row.entryHolds && !r.tail);
            break;
        case quor::flash::RowKind::Unlock:
            unlocked[r.row] = true;
            break;
        case quor::flash::RowKind::Erase:
            FUZZ_CHECK(unlocked[r.row] && r.offset % eraseSize == 0 && r.length % eraseSize == 0 && r.length > 0);
            FUZZ_CHECK(r.offset + r.length <= row.size);
            std::fill_n(both.begin() + static_cast<ptrdiff_t>(at), r.length, 0xFF);
            for (uint64_t b = at / eraseSize; b < (at + r.length) / eraseSize; ++b) {
                erased[b] = true;
            }
            break;
        case quor::flash::RowKind::Program:
            FUZZ_CHECK(r.offset + r.length <= row.size && erased[at / eraseSize]);
            for (uint64_t k = 0; k < r.length; ++k) {
                both[at + k] &= row.bytes[r.offset + k];
            }
            break;
        }
    }
    FUZZ_CHECK(both == before);
    return 0;
}
