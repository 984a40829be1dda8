// The flash plan's arithmetic: blocks an image needs, the flash-size limit,
// the block moves between partitions and the layout after them, and the
// name lookups. What reads the flash runs inside the simulated appliance.
#include "flash/plan.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr uint32_t K = 1024;
constexpr uint32_t kBlock = 64 * K;

TEST(FlashPlan, BlocksAnImageNeeds)
{
    struct Case {
        uint64_t bytes;
        uint32_t erase;
        int64_t blocks;
    } const cases[] = {
        {0, kBlock, 0},
        {1, kBlock, 1},
        {kBlock, kBlock, 1},
        {3 * kBlock, kBlock, 3},
        {3 * kBlock + 1, kBlock, 4},
        {3 * kBlock - 1, kBlock, 3},
        {uint64_t{1} << 32, kBlock, 65536},  // 64-bit: a 4 GiB file does not wrap to 0
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quor::flash::BlocksFor(c.bytes, c.erase), c.blocks) << c.bytes;
    }
}

TEST(FlashPlan, FlashSizeLimit)
{
    const uint32_t flash = 128 * kBlock;
    EXPECT_TRUE(quor::flash::FitsFlash(128, flash, kBlock));
    EXPECT_FALSE(quor::flash::FitsFlash(129, flash, kBlock));
    EXPECT_TRUE(quor::flash::FitsFlash(0, flash, kBlock));
    // A flash that is no whole number of blocks counts whole blocks only.
    EXPECT_FALSE(quor::flash::FitsFlash(128, flash - 1, kBlock));
}

// A row of a test table: name, start and size in blocks, balance.
struct Row {
    const char* part;
    uint32_t start;
    uint32_t size;
    int32_t balance;
    int32_t fneedupdate;
};

std::vector<BootImageEntry> Table(const std::vector<Row>& rows)
{
    std::vector<BootImageEntry> table;
    for (const Row& r : rows) {
        table.push_back({r.part, r.part, r.start * kBlock, 0, r.size * kBlock, r.balance, 0, r.fneedupdate, 1});
    }
    table.push_back({});
    return table;
}

struct Expect {
    uint32_t start;  // blocks
    uint32_t size;   // blocks
    int32_t balance;
    int32_t extra;
    int32_t fneedupdate;
};

void ExpectRows(const std::vector<BootImageEntry>& table, const std::vector<Expect>& want)
{
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(table[i].part);
        EXPECT_EQ(table[i].start, want[i].start * kBlock);
        EXPECT_EQ(table[i].size, want[i].size * kBlock);
        EXPECT_EQ(table[i].balance, want[i].balance);
        EXPECT_EQ(table[i].extra, want[i].extra);
        EXPECT_EQ(table[i].fneedupdate, want[i].fneedupdate);
    }
}

struct AdjustCase {
    const char* what;
    std::vector<Row> rows;
    int result;
    std::vector<Expect> after;
};

TEST(FlashPlan, Adjustment)
{
    gEraseBlockSize = kBlock;
    const AdjustCase cases[] = {
        {"the neighbour with the most spare blocks gives both",
         {{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 10, -2, 1}, {"rd.gz", 14, 20, 5, 1}, {"vendor", 34, 1, 9, 0},
          {"RedBoot Config", 35, 1, 9, 0}, {"FIS Directory", 36, 1, 9, 0}},
         0,
         {{0, 4, 1, 0, 0}, {4, 12, 0, 2, 1}, {16, 18, 3, -2, 1}, {34, 1, 9, 0, 0}, {35, 1, 9, 0, 0},
          {36, 1, 9, 0, 0}}},
        {"fixed partitions never give: nobody eligible has a block",
         {{"RedBoot", 0, 4, 0, 0}, {"zImage", 4, 10, -1, 1}, {"rd.gz", 14, 20, 0, 1}, {"VENDOR", 34, 1, 9, 0}},
         -1,
         {}},
        {"the boot loader gives when it has the most; everything after it moves",
         {{"RedBoot", 0, 4, 3, 0}, {"zImage", 4, 10, 0, 0}, {"rd.gz", 14, 20, -1, 1}},
         0,
         {{0, 3, 2, -1, 1}, {3, 10, 0, 0, 1}, {13, 21, 0, 1, 1}}},
        {"ties go to the earliest row",
         {{"RedBoot", 0, 4, 0, 0}, {"zImage", 4, 10, 2, 1}, {"rd.gz", 14, 20, 2, 1}, {"extra", 34, 4, -1, 1}},
         0,
         {{0, 4, 0, 0, 0}, {4, 9, 1, -1, 1}, {13, 20, 2, 0, 1}, {33, 5, 0, 1, 1}}},
        {"nothing to move leaves the table alone",
         {{"RedBoot", 0, 4, 0, 0}, {"zImage", 4, 10, 0, 1}, {"rd.gz", 14, 20, 3, 0}},
         0,
         {{0, 4, 0, 0, 0}, {4, 10, 0, 0, 1}, {14, 20, 3, 0, 0}}},
    };
    for (const AdjustCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BootImageEntry> table = Table(c.rows);
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(c.rows.size())), c.result);
        ExpectRows(table, c.after);
    }
}

TEST(FlashPlan, AdjustmentStopsAtTheFirstRowWithoutName)
{
    gEraseBlockSize = kBlock;
    std::vector<BootImageEntry> table = Table({{"zImage", 4, 10, -1, 1}, {"rd.gz", 14, 20, 3, 1}});
    table.push_back(table[1]);  // after the null row: never a donor
    table.back().balance = 9;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(table.data(), static_cast<int>(table.size())), 0);
    ExpectRows(table, {{4, 11, 0, 1, 1}, {15, 19, 2, -1, 1}});
    EXPECT_EQ(table.back().balance, 9);
}

TEST(FlashPlan, Names)
{
    EXPECT_STREQ(SzUPDTGetDeviceByName("rd.GZ"), "/dev/mtd2");
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    EXPECT_EQ(SzUPDTGetDeviceByName("rd"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);

    const std::vector<std::pair<const char*, int>> fixed = {
        {"vendor", 1}, {"Redboot CONFIG", 1}, {"fis directory", 1}, {"RedBoot", 0}, {"zImage", 0}, {"vendor ", 0}};
    for (const auto& [name, expected] : fixed) {
        EXPECT_EQ(UPDTIsFixedPartition(name), expected) << name;
    }

    // Names on flash need not end in a NUL within their 16 bytes.
    std::vector<FISDirEntry> fis(4);
    memset(fis.data(), 0, fis.size() * sizeof(FISDirEntry));
    memcpy(fis[0].name, "RedBoot", 7);
    memcpy(fis[1].name, "ABCDEFGHIJKLMNOP", 16);
    memcpy(fis[2].name, "zImage", 6);
    memcpy(fis[3].name, "ZIMAGE", 6);
    EXPECT_EQ(GetIdxByName("zimage", fis.data(), 4), 2);
    EXPECT_EQ(GetIdxByName("abcdefghijklmnop", fis.data(), 4), 1);
    EXPECT_EQ(GetIdxByName("ABCDEFGHIJKLMNOPQ", fis.data(), 4), -1);
    EXPECT_EQ(GetIdxByName("zImage", fis.data(), 2), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", fis.data(), 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, fis.data(), 4), -1);
    EXPECT_EQ(GetIdxByName("RedBoot", nullptr, 4), -1);
    EXPECT_EQ(quor::flash::FisName(fis[1]), "ABCDEFGHIJKLMNOP");
}

}  // namespace
