// The update's flash requests replayed on a copy of the chip: partitions that
// already hold their image are only read, blocks that hold their bytes are
// neither erased nor programmed, and the window covers the requests between
// the first that breaks the old images and the one that completes the new.
#include "flash/flash_time.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "flash_support.h"

namespace {

using namespace quor::flash;

constexpr uint32_t kBlock = 4096;
constexpr uint64_t kEraseNs = 1000000;  // far above any program time here

FISDirEntry Entry(const char* name, uint32_t startBlocks, uint32_t sizeBlocks, uint32_t dataLength)
{
    return quor::test::FisEntry(name, kBlock, startBlocks, sizeBlocks, dataLength);
}

std::vector<uint8_t> Bytes(size_t n, uint8_t seed)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return out;
}

// An 8-block chip: RedBoot 1 block, zImage 2, rd.gz 2, then one block each;
// zImage holds `kernel`.
FlashDump Chip(const std::vector<uint8_t>& kernel)
{
    FlashDump dump;
    dump.eraseSize = kBlock;
    dump.bytes.assign(8 * kBlock, 0xFF);
    const std::vector<uint8_t> boot = Bytes(1000, 1), rd = Bytes(5000, 2), vendor = Bytes(300, 4);
    std::copy(boot.begin(), boot.end(), dump.bytes.begin());
    std::copy(kernel.begin(), kernel.end(), dump.bytes.begin() + kBlock);
    std::copy(rd.begin(), rd.end(), dump.bytes.begin() + 3 * kBlock);
    std::copy(vendor.begin(), vendor.end(), dump.bytes.begin() + 5 * kBlock);
    const FISDirEntry entries[] = {Entry("RedBoot", 0, 1, 1000),          Entry("zImage", 1, 2, kernel.size()),
                                   Entry("rd.gz", 3, 2, 5000),            Entry("vendor", 5, 1, 300),
                                   Entry("RedBoot config", 6, 1, 0),      Entry("FIS directory", 7, 1, 0)};
    memcpy(dump.bytes.data() + 7 * kBlock, entries, sizeof entries);
    std::string error;
    EXPECT_TRUE(FlashDumpParse(dump, error)) << error;
    dump.timing = {kEraseNs, 1, 1, 0, 1};  // reads free: only erases and programs count
    return dump;
}

// The patch brings `image` for plan row `row` (1 the kernel, 3 vendor).
FlashTime Replay(const FlashDump& dump, const std::vector<uint8_t>& image, size_t row = 1)
{
    std::vector<PlanImage> present(6);
    present[row] = {true, image.size()};
    const FlashPlan plan = FlashPlanCompute({dump.fis, kBlock, kFlashTable, present, false, ""});
    EXPECT_EQ(plan.verdict, PlanVerdict::Fits) << plan.message;
    std::vector<std::vector<uint8_t>> images(6);
    images[row] = image;
    return FlashTimeCompute(plan, dump, images, dump.timing);
}

TEST(FlashTime, WhatTheWriterSkipsAndWhenTheFlashBootsNeither)
{
    const std::vector<uint8_t> old = Bytes(6000, 3);
    std::vector<uint8_t> second = old;  // one byte of the second block differs
    second[5000] ^= 0x40;
    const std::vector<uint8_t> shorter = Bytes(3000, 9);
    const uint64_t fisNs = kEraseNs + kBlock;  // an erase and a program of the directory block

    struct Case {
        const char* what;
        std::vector<uint8_t> kernel;
        uint64_t erases, programs, fis, wholeNs, windowNs;
        bool inPlace;
    } const cases[] = {
        {"the kernel already on flash is only verified", old, 0, 0, 0, 0, 0, true},
        // Erasing block 1 breaks the old kernel, programming it completes the
        // new; the entry already holds bounds and length.
        {"one changed block: only it is erased and programmed", second, 1, 1, 0, kEraseNs + 6000 - kBlock,
         kEraseNs + 6000 - kBlock, false},
        // The new kernel is whole once its entry says so; the block beyond
        // it is erased after that, outside the window.
        {"a shorter kernel: its tail is erased after the entry", shorter, 2, 1, 1, 2 * kEraseNs + 3000 + fisNs,
         kEraseNs + 3000 + fisNs, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlashTime time = Replay(Chip(old), c.kernel);
        EXPECT_EQ(time.erases, c.erases);
        EXPECT_EQ(time.programs, c.programs);
        EXPECT_EQ(time.fisUpdates, c.fis);
        EXPECT_EQ(time.wholeNs, c.wholeNs);
        EXPECT_EQ(time.windowNs, c.windowNs);
        EXPECT_EQ(time.inPlace[1], c.inPlace);
    }
}

// Every written partition is in the image sets: vendor erased breaks the old
// set as the kernel would, until its new entry completes the new one.
TEST(FlashTime, VendorWrittenIsInsideTheWindow)
{
    const std::vector<uint8_t> kernel = Bytes(6000, 3);
    const uint64_t fisNs = kEraseNs + kBlock;
    // Bounds and unlock (2 operations), the erase, the program, the entry.
    const FlashTime vendor = Replay(Chip(kernel), Bytes(200, 8), 3);
    EXPECT_EQ(vendor.windowNs, kEraseNs + 200 + fisNs);
    EXPECT_EQ(vendor.wholeNs, vendor.windowNs);
    EXPECT_EQ(std::make_pair(vendor.windowFirst, vendor.windowLast), std::make_pair(uint64_t{3}, uint64_t{5}));
}

// The rollback puts the old, longer kernel back from its raw copy on the
// chip the update left: its old blocks differ, so both are erased in one run
// and programmed; its entry changed, so it is rewritten. From the erase to
// the entry, nothing boots.
TEST(FlashTime, TheRollbackWindowRunsFromItsFirstEraseToTheOldEntry)
{
    const std::vector<uint8_t> old = Bytes(6000, 3);
    const FlashTime time = Replay(Chip(old), Bytes(3000, 9));
    const FlashCost& back = time.rollback;
    const uint64_t fisNs = kEraseNs + kBlock;
    EXPECT_EQ((std::vector<uint64_t>{back.erases, back.programs, back.fisUpdates}),
              (std::vector<uint64_t>{1, 2, 1}));
    EXPECT_EQ(back.wholeNs, 2 * kEraseNs + 2 * kBlock + fisNs);
    EXPECT_EQ(back.windowNs, back.wholeNs);
    // Bounds 1, unlock 2, erase 3, programs 4 and 5, entry 6.
    EXPECT_EQ(std::make_pair(back.windowFirst, back.windowLast), std::make_pair(uint64_t{3}, uint64_t{6}));

    // Nothing written, nothing to put back.
    EXPECT_EQ(Replay(Chip(old), old).rollback.wholeNs, 0u);
}

// A directory may put the kernel last; growing in place would run it off
// the chip. The plan refuses it, and nothing but the reads is modelled.
TEST(FlashTime, APartitionPushedOffTheChipIsRefused)
{
    FlashDump dump;
    dump.eraseSize = kBlock;
    dump.bytes.assign(9 * kBlock, 0xFF);
    dump.bytes[0] = 1;
    const FISDirEntry entries[] = {Entry("RedBoot", 0, 1, 1000),     Entry("rd.gz", 1, 3, 0),
                                   Entry("vendor", 4, 1, 0),         Entry("RedBoot config", 5, 1, 0),
                                   Entry("zImage", 6, 2, 100),       Entry("FIS directory", 8, 1, 0)};
    memcpy(dump.bytes.data() + 8 * kBlock, entries, sizeof entries);
    std::string error;
    ASSERT_TRUE(FlashDumpParse(dump, error)) << error;
    // The ramdisk would give the kernel two blocks; the kernel keeps its start.
    const std::vector<uint8_t> kernel = Bytes(4 * kBlock, 5), rd = Bytes(10, 6);
    std::vector<PlanImage> present(6);
    present[1] = {true, kernel.size()};
    present[2] = {true, rd.size()};
    const FlashPlan plan = FlashPlanCompute({dump.fis, kBlock, kFlashTable, present, false, ""});
    EXPECT_EQ(plan.verdict, PlanVerdict::Misplaced);
    EXPECT_EQ(plan.message, "partition [zImage] 0x00006000+0x00004000 lies outside the flash 0x00000000+0x00009000");
    std::vector<std::vector<uint8_t>> images(6);
    images[1] = kernel;
    images[2] = rd;
    const FlashTime time = FlashTimeCompute(plan, dump, images, dump.timing);
    EXPECT_EQ(time.erases + time.programs + time.fisUpdates, 0u);
}

TEST(FlashTime, Durations)
{
    struct Case {
        const char* text;
        bool ok;
        uint64_t ns;
    } const cases[] = {{"700ms", true, 700000000}, {"11us", true, 11000},  {"70ns", true, 70},
                       {"1.5s", true, 1500000000}, {"0.5ns", false, 0},    {"12", false, 0},
                       {"ms", false, 0},           {"1.ms", false, 0},     {"-1s", false, 0}};
    for (const Case& c : cases) {
        uint64_t ns = 0;
        EXPECT_EQ(ParseDuration(c.text, ns), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(ns, c.ns) << c.text;
        }
    }
}

}  // namespace
