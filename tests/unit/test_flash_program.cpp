// The flash program: which blocks a write reads, erases and programs, what
// the verify reads, which tail blocks are erased, and what a restore from a
// raw copy rewrites, all from the image and what the partition holds.
#include "flash/program.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quor::flash::FlashRequest;
using quor::flash::RequestKind;
using quor::flash::SpanSource;

constexpr uint32_t kBlock = 4096;

std::vector<uint8_t> Fill(size_t size, uint8_t value)
{
    return std::vector<uint8_t>(size, value);
}

std::vector<FlashRequest> Of(const std::vector<FlashRequest>& requests, RequestKind kind)
{
    std::vector<FlashRequest> out;
    for (const FlashRequest& r : requests) {
        if (r.kind == kind) {
            out.push_back(r);
        }
    }
    return out;
}

FlashRequest Erase(uint64_t offset, uint64_t length)
{
    return {RequestKind::Erase, offset, length};
}

// The program's functions on bytes in memory, as the time model calls them.
quor::flash::PartitionWrite WriteProgram(const std::vector<uint8_t>& image, const std::vector<uint8_t>& have,
                                         uint32_t size, uint32_t block,
                                         std::span<const std::pair<uint32_t, uint32_t>> steps)
{
    SpanSource in(image), now(have);
    return quor::flash::PartitionWriteProgram(in, image.size(), now, size, block, steps);
}

std::vector<FlashRequest> Tail(uint64_t imageSize, const std::vector<uint8_t>& have, uint32_t size)
{
    SpanSource now(have);
    return quor::flash::TailProgram(imageSize, now, size, kBlock);
}

std::vector<FlashRequest> Restore(const std::vector<uint8_t>& copy, const std::vector<uint8_t>& have, uint32_t size,
                                  uint64_t from, uint64_t to)
{
    SpanSource in(copy), now(have);
    return quor::flash::RestoreProgram(in, now, size, kBlock, from, to);
}

bool Holds(const std::vector<uint8_t>& image, const std::vector<uint8_t>& have, uint32_t size,
           std::vector<FlashRequest>& reads)
{
    SpanSource in(image), now(have);
    return quor::flash::PartitionHolds(in, now, size, kBlock, reads);
}

// Bytes in memory, served as a file or a device would serve them, with
// every read recorded.
struct RecordingSource : quor::flash::ByteSource {
    explicit RecordingSource(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
    std::span<const uint8_t> Read(uint64_t offset, uint64_t length) override
    {
        reads.emplace_back(offset, length);
        return SpanSource(bytes).Read(offset, length);
    }
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
};

TEST(FlashProgram, WriteErasesEveryBlockItProgramsAndSkipsThoseThatHold)
{
    // Eight blocks; the image covers two and a half. Block 0 already holds
    // its bytes, block 1 holds old data, block 2 reads as erased (0xFF).
    std::vector<uint8_t> image = Fill(2 * kBlock + 100, 0x5A);
    std::vector<uint8_t> have = Fill(8 * kBlock, 0xFF);
    std::fill_n(have.begin(), kBlock, 0x5A);
    std::fill_n(have.begin() + kBlock, kBlock, 0x11);
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 8 * kBlock}};
    const auto write = WriteProgram(image, have, 8 * kBlock, kBlock, steps);

    EXPECT_EQ(write.program, (std::vector<bool>{false, true, true, false, false, false, false, false}));
    // The block that reads as erased is erased too; nothing past the image.
    EXPECT_EQ(Of(write.requests, RequestKind::Erase), (std::vector<FlashRequest>{Erase(kBlock, 2 * kBlock)}));
    EXPECT_EQ(Of(write.requests, RequestKind::Read).size(), 3u);
    const auto programs = Of(write.requests, RequestKind::Program);
    ASSERT_EQ(programs.size(), 2u);
    EXPECT_EQ(programs[0], (FlashRequest{RequestKind::Program, kBlock, kBlock}));
    EXPECT_EQ(programs[1], (FlashRequest{RequestKind::Program, 2 * kBlock, 100}));
    // The verify reads the image and its padding to the end of its last block.
    EXPECT_EQ(Of(write.requests, RequestKind::Verify),
              (std::vector<FlashRequest>{{RequestKind::Verify, 0, image.size()},
                                         {RequestKind::Verify, image.size(), 3 * kBlock - image.size()}}));
    // Reads, erases, programs, verify: in that order.
    std::vector<RequestKind> order;
    for (const FlashRequest& r : write.requests) {
        if (order.empty() || order.back() != r.kind) {
            order.push_back(r.kind);
        }
    }
    EXPECT_EQ(order, (std::vector<RequestKind>{RequestKind::Read, RequestKind::Erase, RequestKind::Program,
                                               RequestKind::Verify}));
}

// The writer streams: each rule reads a block at a time, and a write reads
// the whole image once, in order from its start (what its digest is taken
// over), however the erase steps fall.
TEST(FlashProgram, RulesReadABlockAtATimeAndTheWholeImageInOrder)
{
    using Reads = std::vector<std::pair<uint64_t, uint64_t>>;
    RecordingSource image(Fill(2 * kBlock + 100, 0x5A)), have(Fill(8 * kBlock, 0x11));
    const std::pair<uint32_t, uint32_t> steps[] = {{0, 2 * kBlock}, {2 * kBlock, kBlock}, {3 * kBlock, 5 * kBlock}};
    quor::flash::PartitionWriteProgram(image, image.bytes.size(), have, 8 * kBlock, kBlock, steps);
    EXPECT_EQ(image.reads, (Reads{{0, kBlock}, {kBlock, kBlock}, {2 * kBlock, 100}}));
    EXPECT_EQ(have.reads, (Reads{{0, kBlock}, {kBlock, kBlock}, {2 * kBlock, kBlock}}));

    RecordingSource copy(Fill(3 * kBlock, 0x33)), now(Fill(5 * kBlock, 0xFF));
    quor::flash::RestoreProgram(copy, now, 5 * kBlock, kBlock, kBlock, 5 * kBlock);
    EXPECT_EQ(copy.reads, (Reads{{kBlock, kBlock}, {2 * kBlock, kBlock}, {3 * kBlock, kBlock}, {4 * kBlock, kBlock}}));
    EXPECT_EQ(now.reads, copy.reads);
}

TEST(FlashProgram, WriteCutsPiecesAtChunksAndBlocksAndRunsAtSteps)
{
    // 64 KiB blocks, a 40 KiB image in one block: write chunks of 16 KiB.
    constexpr uint32_t big = 65536;
    const std::vector<uint8_t> image = Fill(40 * 1024, 1);
    const std::vector<uint8_t> have = Fill(4 * big, 0);
    const std::pair<uint32_t, uint32_t> one[] = {{0, 4 * big}};
    auto pieces = Of(WriteProgram(image, have, 4 * big, big, one).requests, RequestKind::Program);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[2], (FlashRequest{RequestKind::Program, 32 * 1024, 8 * 1024}));

    // Runs never cross a step: two steps of two blocks, all four differ.
    const std::vector<bool> blocks(4, true);
    const std::pair<uint32_t, uint32_t> two[] = {{0, 2 * kBlock}, {2 * kBlock, 2 * kBlock}};
    EXPECT_EQ(quor::flash::EraseRuns(blocks, kBlock, two),
              (std::vector<FlashRequest>{Erase(0, 2 * kBlock), Erase(2 * kBlock, 2 * kBlock)}));
}

TEST(FlashProgram, PartitionHoldsReadsUpToTheFirstBlockThatDiffers)
{
    const std::vector<uint8_t> image = Fill(kBlock + 10, 7);
    std::vector<uint8_t> have = Fill(4 * kBlock, 0xFF);
    std::fill_n(have.begin(), kBlock + 10, 7);
    std::vector<FlashRequest> reads;
    EXPECT_TRUE(Holds(image, have, 4 * kBlock, reads));
    EXPECT_EQ(reads.size(), 4u);
    have[kBlock + 20] = 0;  // a stray byte in the padding
    EXPECT_FALSE(Holds(image, have, 4 * kBlock, reads));
    EXPECT_EQ(reads.size(), 2u);
    // What could not be read never passes for holding its bytes.
    have.resize(kBlock);
    EXPECT_FALSE(quor::flash::BlockHolds(image, have, 2 * kBlock));
}

// A large block: the rest of it is read only when its first piece holds,
// and every block that differs anywhere, read partly or whole, is
// programmed. The reads listed are the reads made (the time model counts
// them). Smaller blocks are read whole (the other tests here).
TEST(FlashProgram, ALargeBlockIsReadPastItsFirstPieceOnlyWhenThatPieceHolds)
{
    constexpr uint32_t big = 2 * quor::flash::kWholeBlockRead;
    constexpr uint64_t piece = quor::flash::kFirstBlockPiece;
    using Reads = std::vector<std::pair<uint64_t, uint64_t>>;
    struct Case {
        const char* what;
        size_t changed;  // the byte of the block that differs from the image, or SIZE_MAX
        bool programmed;
        Reads reads;
    };
    const Case cases[] = {
        {"holds", SIZE_MAX, false, {{0, piece}, {piece, big - piece}}},
        {"differs at its first byte", 0, true, {{0, piece}}},
        {"differs at the last byte of its first piece", piece - 1, true, {{0, piece}}},
        {"differs at the first byte after it", piece, true, {{0, piece}, {piece, big - piece}}},
        {"differs at its last byte", big - 1, true, {{0, piece}, {piece, big - piece}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> bytes = Fill(big, 0x5A);
        std::vector<uint8_t> flash = bytes;
        if (c.changed != SIZE_MAX) {
            flash[c.changed] = 0x11;
        }
        RecordingSource image(bytes), have(flash);
        const std::pair<uint32_t, uint32_t> steps[] = {{0, big}};
        const auto write = quor::flash::PartitionWriteProgram(image, bytes.size(), have, big, big, steps);
        EXPECT_EQ(write.program, (std::vector<bool>{c.programmed}));
        EXPECT_EQ(have.reads, c.reads);
        // The image is read whole whatever the flash holds: its digest is taken over it.
        EXPECT_EQ(image.reads, (Reads{{0, big}}));
        Reads listed;
        for (const FlashRequest& r : Of(write.requests, RequestKind::Read)) {
            listed.emplace_back(r.offset, r.length);
        }
        EXPECT_EQ(listed, c.reads);

        std::vector<FlashRequest> checked;
        SpanSource in(bytes), now(flash);
        EXPECT_EQ(quor::flash::PartitionHolds(in, now, big, big, checked), !c.programmed);
        Reads checkedReads;
        for (const FlashRequest& r : checked) {
            checkedReads.emplace_back(r.offset, r.length);
        }
        EXPECT_EQ(checkedReads, c.reads);
    }
}

TEST(FlashProgram, FirstDifferenceFindsTheImageByteOrThePaddingByte)
{
    const std::vector<uint8_t> want = Fill(10, 7);
    struct Case {
        const char* what;
        size_t at;       // the byte changed in `have`, or SIZE_MAX
        size_t length;   // of `have`
        uint64_t found;  // where the range first differs
    };
    const Case cases[] = {
        {"holds", SIZE_MAX, 16, 16},
        {"an image byte", 3, 16, 3},
        {"a padding byte", 12, 16, 12},
        {"read short", SIZE_MAX, 11, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> have = want;
        have.resize(16, 0xFF);
        if (c.at != SIZE_MAX) {
            have[c.at] ^= 1;
        }
        have.resize(c.length);
        EXPECT_EQ(quor::flash::FirstDifference(want, have, 16), c.found);
    }
}

TEST(FlashProgram, TailErasesOnlyBlocksThatAreNotErasedAndReadsThemAgain)
{
    // The image ends in block 1; blocks 2 and 4 hold old data.
    std::vector<uint8_t> have = Fill(6 * kBlock, 0xFF);
    have[2 * kBlock + 5] = 0;
    have[4 * kBlock] = 0;
    const auto tail = Tail(kBlock + 1, have, 6 * kBlock);
    EXPECT_EQ(Of(tail, RequestKind::Erase), (std::vector<FlashRequest>{Erase(2 * kBlock, kBlock), Erase(4 * kBlock, kBlock)}));
    EXPECT_EQ(Of(tail, RequestKind::Read).size(), 8u);  // four blocks, twice

    const std::vector<uint8_t> clean = Fill(6 * kBlock, 0xFF);
    const auto none = Tail(kBlock + 1, clean, 6 * kBlock);
    EXPECT_TRUE(Of(none, RequestKind::Erase).empty());
    EXPECT_EQ(none.size(), 4u);
}

TEST(FlashProgram, RestoreRewritesOnlyBlocksThatDifferFromTheCopy)
{
    // The copy: old data in blocks 0-1, erased after. The update changed
    // blocks 1 and 2 (block 2 past the old image).
    std::vector<uint8_t> copy = Fill(5 * kBlock, 0xFF);
    std::fill_n(copy.begin(), 2 * kBlock, 0x33);
    std::vector<uint8_t> have = copy;
    have[kBlock] = 0;
    have[2 * kBlock + 1] = 0;
    const auto restore = Restore(copy, have, 5 * kBlock, 0, 5 * kBlock);
    EXPECT_EQ(Of(restore, RequestKind::Read).size(), 5u);
    EXPECT_EQ(Of(restore, RequestKind::Erase), (std::vector<FlashRequest>{Erase(kBlock, 2 * kBlock)}));
    // Block 2 of the copy is all 0xFF: its erase restores it.
    EXPECT_EQ(Of(restore, RequestKind::Program), (std::vector<FlashRequest>{{RequestKind::Program, kBlock, kBlock}}));
    EXPECT_EQ(Of(restore, RequestKind::Verify).size(), 2u);

    // A partition the update never reached is only read.
    EXPECT_EQ(Restore(copy, copy, 5 * kBlock, 0, 5 * kBlock).size(), 5u);
    // The old image's blocks alone, then the rest: each pass only its own.
    EXPECT_EQ(Of(Restore(copy, have, 5 * kBlock, 0, 2 * kBlock), RequestKind::Erase),
              (std::vector<FlashRequest>{Erase(kBlock, kBlock)}));
    EXPECT_EQ(Of(Restore(copy, have, 5 * kBlock, 2 * kBlock, 5 * kBlock), RequestKind::Erase),
              (std::vector<FlashRequest>{Erase(2 * kBlock, kBlock)}));
}

// A 10-block chip: a row not written, the kernel (blocks 1-3, old data, a
// shorter image), rd.gz (blocks 4-5) and vendor (blocks 6-7), each of these
// two either already holding its image or one byte off.
TEST(FlashProgram, UpdateOrdersBoundsFirstEntriesAfterTheirRowTailsLast)
{
    using quor::flash::RowKind;
    using quor::flash::RowRequest;
    struct Case {
        const char* what;
        bool entriesHold;  // the FIS entries already hold the planned values
        bool rdHolds, vendorHolds;
        std::vector<bool> inPlace;
        std::vector<size_t> entries;  // rows whose FIS entry is rewritten
    };
    const Case cases[] = {
        {"entries change", false, true, true, {false, false, false, false}, {1, 2, 3}},
        {"entries hold, images too", true, true, true, {false, false, true, true}, {}},
        {"entries hold, rd.gz differs", true, false, true, {false, false, false, true}, {}},
        {"entries hold, vendor differs", true, true, false, {false, false, true, false}, {}},
    };
    const std::vector<uint8_t> kernel = Fill(kBlock + 100, 0x5A), rd = Fill(kBlock + 7, 0x21),
                               vendor = Fill(2 * kBlock, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> chip = Fill(10 * kBlock, 0xFF);
        std::fill_n(chip.begin() + kBlock, 3 * kBlock, 0x11);
        std::copy(rd.begin(), rd.end(), chip.begin() + 4 * kBlock);
        std::copy(vendor.begin(), vendor.end(), chip.begin() + 6 * kBlock);
        chip[4 * kBlock + 2] ^= c.rdHolds ? 0 : 1;
        chip[7 * kBlock + 9] ^= c.vendorHolds ? 0 : 1;

        auto row = [&](uint32_t block, uint32_t blocks, const std::vector<uint8_t>& image) {
            quor::flash::UpdateRow r;
            r.write = true;
            r.base = block * kBlock;
            r.start = 0x1000000 + block * kBlock;
            r.size = blocks * kBlock;
            r.dataLength = static_cast<uint32_t>(image.size());
            r.bytes = image;
            r.entryHolds = c.entriesHold;
            r.deviceSize = r.size;
            r.currentBase = r.base;
            r.steps = {{0, r.size}};
            return r;
        };
        const std::vector<quor::flash::UpdateRow> rows = {{}, row(1, 3, kernel), row(4, 2, rd), row(6, 2, vendor)};
        const auto program = quor::flash::UpdateProgramCompute(rows, chip, kBlock);
        const auto& rq = program.requests;
        EXPECT_EQ(program.inPlace, c.inPlace);

        auto first = [&](auto pred) { return std::find_if(rq.begin(), rq.end(), pred) - rq.begin(); };
        auto last = [&](auto pred) { return rq.rend() - std::find_if(rq.rbegin(), rq.rend(), pred) - 1; };
        auto is = [](RowKind k) { return [k](const RowRequest& r) { return r.kind == k; }; };
        auto before = [](const RowRequest& r) {
            return r.kind == RowKind::Check || r.kind == RowKind::Resize || r.kind == RowKind::Unlock;
        };
        // Checks and bounds, then rows in table order, then tails.
        EXPECT_LT(last(before), first([&](const RowRequest& r) { return !before(r); }));
        EXPECT_LT(last(before), first(is(RowKind::Erase)));
        EXPECT_GT(first([](const RowRequest& r) { return r.tail; }), last([](const RowRequest& r) { return !r.tail; }));
        std::vector<size_t> entries, resized;
        size_t rowNow = 0;
        for (size_t k = 0; k < rq.size(); ++k) {
            EXPECT_NE(rq[k].row, 0u);  // the row not written has no request
            if (rq[k].kind == RowKind::Resize) {
                resized.push_back(rq[k].row);
            }
            if (before(rq[k]) || rq[k].tail) {
                continue;
            }
            EXPECT_GE(rq[k].row, rowNow);
            rowNow = rq[k].row;
            if (rq[k].kind == RowKind::FisEntry) {
                entries.push_back(rq[k].row);
                EXPECT_EQ(rq[k], (RowRequest{RowKind::FisEntry, rowNow, rows[rowNow].start, rows[rowNow].size,
                                                rows[rowNow].dataLength}));
                // Its row's last request.
                EXPECT_TRUE(k + 1 == rq.size() || rq[k + 1].row != rowNow || rq[k + 1].tail);
            }
        }
        EXPECT_EQ(entries, c.entries);
        std::vector<size_t> notInPlace;
        for (size_t i = 1; i < rows.size(); ++i) {
            if (!c.inPlace[i]) {
                notInPlace.push_back(i);
            }
        }
        EXPECT_EQ(resized, notInPlace);
        // A row in place is only read; the kernel's old block 3 is a tail erase.
        for (const RowRequest& r : rq) {
            if (c.inPlace[r.row]) {
                EXPECT_TRUE(r.kind == RowKind::Check || r.kind == RowKind::Verify);
            }
        }
        EXPECT_EQ(std::count_if(rq.begin(), rq.end(),
                                [](const RowRequest& r) { return r.tail && r.kind == RowKind::Erase; }),
                  1);
    }
}


// The walk of an update's steps, as the writer carries it out: a recorder
// answers the checks and fails the step it is told to.
TEST(FlashProgram, WalkOrdersStepsAndStopsAtAFailure)
{
    struct Recorder : quor::flash::UpdateSteps {
        std::vector<bool> holds, verifies;
        std::string fail;  // the step that fails, e.g. "W2"
        std::string trail;
        bool Step(const char* what, size_t row)
        {
            const std::string step = what + std::to_string(row);
            trail += step + " ";
            return step != fail;
        }
        bool Check(size_t i, bool& inPlace) override
        {
            inPlace = holds[i];
            return Step("C", i);
        }
        bool Prepare(size_t i) override { return Step("P", i); }
        void Skip(size_t i) override { Step("S", i); }
        bool VerifyInPlace(size_t i) override { return Step("V", i) && verifies[i]; }
        bool Write(size_t i) override { return Step("W", i); }
        bool Entry(size_t i, bool change) override { return Step(change ? "E" : "K", i); }
        void Tail(size_t i) override { Step("T", i); }
    };
    struct Case {
        std::vector<bool> holds, verifies;
        const char* fail;
        bool ok;
        const char* trail;
    };
    // Row 0 is not written; row 2's entry already holds its values.
    const Case cases[] = {
        {{false, false, false, false}, {true, true, true, true}, "", true,
         "C1 P1 C2 P2 C3 P3 S0 W1 E1 W2 K2 W3 E3 T1 T2 T3 "},
        {{false, false, true, false}, {true, true, true, true}, "", true, "C1 P1 C2 C3 P3 S0 W1 E1 V2 W3 E3 T1 T3 "},
        // A partition found holding its image that fails its verify is
        // bounded, unlocked and written after all, and its tail erased.
        {{false, false, true, false}, {true, true, false, true}, "", true,
         "C1 P1 C2 C3 P3 S0 W1 E1 V2 P2 W2 K2 W3 E3 T1 T2 T3 "},
        // A failure ends the walk: no tails, nothing after it.
        {{false, false, false, false}, {true, true, true, true}, "P2", false, "C1 P1 C2 P2 "},
        {{false, false, false, false}, {true, true, true, true}, "W2", false, "C1 P1 C2 P2 C3 P3 S0 W1 E1 W2 "},
        {{false, false, false, false}, {true, true, true, true}, "E3", false,
         "C1 P1 C2 P2 C3 P3 S0 W1 E1 W2 K2 W3 E3 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trail);
        Recorder steps;
        steps.holds = c.holds;
        steps.verifies = c.verifies;
        steps.fail = c.fail;
        std::vector<bool> inPlace;
        EXPECT_EQ(quor::flash::UpdateWalk({false, true, true, true}, {false, false, true, false}, steps, inPlace), c.ok);
        EXPECT_EQ(steps.trail, c.trail);
    }
}

// The rollback's walk: a row's failing step skips what is left of that row,
// its tail included, and the next row is put back all the same.
TEST(FlashProgram, RollbackWalkGoesOnAfterAFailingRow)
{
    struct Recorder : quor::flash::RollbackSteps {
        std::string fail;
        std::string trail;
        bool Step(const char* what, size_t row)
        {
            const std::string step = what + std::to_string(row);
            trail += step + " ";
            return step != fail;
        }
        bool Bounds(size_t i) override { return Step("B", i); }
        bool Restore(size_t i) override { return Step("R", i); }
        bool Entry(size_t i) override { return Step("E", i); }
        bool Tail(size_t i) override { return Step("T", i); }
        void Skip(size_t i) override { Step("S", i); }
    };
    struct Case {
        const char* fail;
        bool ok;
        const char* trail;
    } const cases[] = {
        {"", true, "S0 B1 R1 E1 B2 R2 E2 S3 T1 T2 "},
        {"B1", false, "S0 B1 B2 R2 E2 S3 T2 "},
        {"R1", false, "S0 B1 R1 B2 R2 E2 S3 T2 "},
        {"E2", false, "S0 B1 R1 E1 B2 R2 E2 S3 T1 "},
        {"T1", false, "S0 B1 R1 E1 B2 R2 E2 S3 T1 T2 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fail);
        Recorder steps;
        steps.fail = c.fail;
        EXPECT_EQ(quor::flash::RollbackWalk({false, true, true, false}, steps), c.ok);
        EXPECT_EQ(steps.trail, c.trail);
    }
}

// The rollback's requests on a chip the update left: the kernel (blocks
// 1-3, old image two blocks) holds a new image in its first block and an
// erased second one, and a new block 3 beyond its old image; the ramdisk
// (blocks 4-5) already holds its copy and its entry. Only what differs from
// the copies is unlocked, erased and programmed; the kernel's tail comes
// after every entry.
TEST(FlashProgram, RollbackRestoresOnlyWhatDiffersAndTailsLast)
{
    using quor::flash::RowKind;
    using quor::flash::RowRequest;
    std::vector<uint8_t> kernelCopy = Fill(2 * kBlock, 0x11);
    kernelCopy.resize(3 * kBlock, 0xFF);
    const std::vector<uint8_t> rdCopy = Fill(2 * kBlock, 0x22);
    std::vector<uint8_t> chip = Fill(6 * kBlock, 0xFF);
    std::fill_n(chip.begin() + kBlock, kBlock, 0x33);
    std::fill_n(chip.begin() + 3 * kBlock, 100, 0x44);
    std::copy(rdCopy.begin(), rdCopy.end(), chip.begin() + 4 * kBlock);

    auto row = [](uint32_t block, uint32_t blocks, uint32_t length, const std::vector<uint8_t>& copy, bool holds) {
        quor::flash::RollbackRow r;
        r.write = true;
        r.base = block * kBlock;
        r.start = 0x1000000 + block * kBlock;
        r.size = blocks * kBlock;
        r.dataLength = length;
        r.bytes = copy;
        r.entryHolds = holds;
        return r;
    };
    const std::vector<quor::flash::RollbackRow> rows = {{}, row(1, 3, 2 * kBlock - 5, kernelCopy, false),
                                                        row(4, 2, 2 * kBlock, rdCopy, true)};
    const auto rq = quor::flash::RollbackProgramCompute(rows, chip, kBlock);
    const std::vector<RowRequest> expected = {
        {RowKind::Resize, 1, rows[1].start, 3 * kBlock},
        {RowKind::Read, 1, 0, kBlock},
        {RowKind::Read, 1, kBlock, kBlock},
        {RowKind::Unlock, 1, 0, 3 * kBlock},
        {RowKind::Erase, 1, 0, 2 * kBlock},
        {RowKind::Program, 1, 0, kBlock},
        {RowKind::Program, 1, kBlock, kBlock},
        {RowKind::Verify, 1, 0, kBlock},
        {RowKind::Verify, 1, kBlock, kBlock},
        {RowKind::FisEntry, 1, rows[1].start, 3 * kBlock, 2 * kBlock - 5},
        {RowKind::Resize, 2, rows[2].start, 2 * kBlock},
        {RowKind::Read, 2, 0, kBlock},
        {RowKind::Read, 2, kBlock, kBlock},
        // The kernel's block beyond its old image.
        {RowKind::Read, 1, 2 * kBlock, kBlock, 0, true},
        {RowKind::Unlock, 1, 0, 3 * kBlock, 0, true},
        {RowKind::Erase, 1, 2 * kBlock, kBlock, 0, true},
        {RowKind::Verify, 1, 2 * kBlock, kBlock, 0, true},
    };
    EXPECT_EQ(rq, expected);
}

}  // namespace
