// Reading a raw flash dump: where its FIS directory is, which flash address
// it starts at, the device windows, and the dumps quor-plan must refuse.
#include "flash/flash_dump.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quor::flash::FlashDump;
using quor::flash::FlashDumpParse;

constexpr uint32_t kBlock = 4096;

void Put(std::vector<uint8_t>& dump, size_t at, const char* name, uint32_t base, uint32_t size)
{
    FISDirEntry e{};
    memcpy(e.name, name, std::min(strlen(name), sizeof e.name));
    e.flash_base = base;
    e.size = size;
    e.data_length = size / 2;
    memcpy(dump.data() + at, &e, sizeof e);
}

// An 8-block flash mapped at `base`: RedBoot 2 blocks, zImage 2, rd.gz 1,
// vendor, RedBoot config, and the FIS directory in the last block.
std::vector<uint8_t> Dump(uint32_t base)
{
    std::vector<uint8_t> dump(8 * kBlock, 0xFF);
    const size_t dir = 7 * kBlock;
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", "FIS directory"};
    const uint32_t starts[] = {0, 2, 4, 5, 6, 7, 8};
    for (int i = 0; i < 6; ++i) {
        Put(dump, dir + 256 * i, names[i], base + starts[i] * kBlock, (starts[i + 1] - starts[i]) * kBlock);
    }
    dump[0] = 0x5A;  // the boot loader's first byte
    return dump;
}

TEST(FlashDump, FindsTheDirectoryAndTheWindows)
{
    for (const uint32_t base : {0u, 0xF8000000u}) {
        SCOPED_TRACE(base);
        FlashDump dump;
        dump.bytes = Dump(base);
        dump.eraseSize = kBlock;
        std::string error;
        ASSERT_TRUE(FlashDumpParse(dump, error)) << error;
        EXPECT_EQ(dump.base, base);
        ASSERT_EQ(dump.fis.size(), 6u);
        EXPECT_STREQ(dump.fis[4].name, "RedBoot config");
        ASSERT_TRUE(dump.devices[0] && dump.devices[2] && dump.devices[5]);
        EXPECT_EQ(dump.devices[0]->offset, 0u);
        EXPECT_EQ(dump.devices[0]->size, 2 * kBlock);
        EXPECT_EQ(dump.devices[2]->offset, 4 * kBlock);
        EXPECT_EQ(dump.devices[5]->offset, 7 * kBlock);
    }
}

TEST(FlashDump, UnusableDumps)
{
    const std::vector<uint8_t> good = Dump(0);
    std::vector<uint8_t> missingFirst(good.begin() + kBlock, good.end());  // mtd0 left out of the copy
    std::vector<uint8_t> cutInsideBlock(good.begin(), good.end() - 100);
    std::vector<uint8_t> cutAtBlock(good.begin(), good.end() - kBlock);  // the directory block lost
    std::vector<uint8_t> unterminated = good;
    memset(unterminated.data() + 7 * kBlock + 6 * 256, 0, kBlock - 6 * 256);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        uint32_t erase;
        const char* error;
    } const cases[] = {
        {"empty", {}, kBlock, "the dump is empty"},
        {"erase size not dividing the dump", cutInsideBlock, kBlock, "does not divide the dump's"},
        {"erase size below an entry", good, 128, "at least 256 bytes"},
        {"no directory", cutAtBlock, kBlock, "no FIS directory in the dump"},
        {"directory without an end", unterminated, kBlock, "no FIS directory in the dump"},
        {"a partition before the dump's start", missingFirst, kBlock, "truncated: the FIS directory puts \"RedBoot\""},
        // Read with twice the block: the directory no longer starts a block.
        {"wrong erase size", good, 2 * kBlock, "no FIS directory in the dump"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FlashDump dump;
        dump.bytes = c.bytes;
        dump.eraseSize = c.erase;
        std::string error;
        EXPECT_FALSE(FlashDumpParse(dump, error));
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
}

TEST(FlashDump, Sizes)
{
    EXPECT_EQ(quor::flash::ParseSize("65536"), 65536u);
    EXPECT_EQ(quor::flash::ParseSize("0x10000"), 65536u);
    EXPECT_EQ(quor::flash::ParseSize("64K"), 65536u);
    EXPECT_EQ(quor::flash::ParseSize("2M"), 2u << 20);
    for (const char* bad : {"", "K", "-1", "12q", "0x", "99999999999999999999"}) {
        EXPECT_FALSE(quor::flash::ParseSize(bad)) << bad;
    }
}

}  // namespace
