// The flash plan's arithmetic: blocks an image needs, the flash-size limit,
// the block moves between partitions and the layout after them, and the
// name lookups. What reads the flash runs inside the simulated appliance.
#include "flash/plan.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "flash_support.h"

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

// --- The whole plan from a FIS directory and the patch's image sizes --------

namespace plan_cases {

using quor::flash::FlashPlan;
using quor::flash::PlanImage;
using quor::flash::PlanVerdict;

FISDirEntry Entry(const char* name, uint32_t startBlocks, uint32_t sizeBlocks, uint32_t dataLength)
{
    return quor::test::FisEntry(name, kBlock, startBlocks, sizeBlocks, dataLength);
}

// A 32-block flash: RedBoot 2 blocks, zImage 8, rd.gz 19, then one block each.
std::vector<FISDirEntry> Fis()
{
    return {Entry("RedBoot", 0, 2, 40 * K),          Entry("zImage", 2, 8, 300 * K),
            Entry("rd.gz", 10, 19, 600 * K),         Entry("vendor", 29, 1, 64 * K),
            Entry("RedBoot config", 30, 1, 700),     Entry("FIS directory", 31, 1, 0)};
}

// Image sizes in table order: RedBoot.msys, zImage, rd.bin, vendor, RedBoot Config, FIS Directory.
std::vector<PlanImage> Images(std::vector<int64_t> sizes)
{
    std::vector<PlanImage> images;
    for (int64_t size : sizes) {
        images.push_back(size < 0 ? PlanImage{} : PlanImage{true, static_cast<uint64_t>(size)});
    }
    return images;
}

FlashPlan Compute(const std::vector<FISDirEntry>& fis, const std::vector<PlanImage>& images, bool differs = false)
{
    return quor::flash::FlashPlanCompute({fis, kBlock, kFlashTable, images, differs, "/p"});
}

constexpr int64_t kNone = -1;

}  // namespace plan_cases

TEST(FlashPlanCompute, RowsAsPlannedAndAfterTheMoves)
{
    using namespace plan_cases;
    // The kernel grows to 10 blocks: rd.gz, with the most to spare, gives two.
    const FlashPlan plan = Compute(Fis(), Images({40 * K, 600 * K, 700 * K, kNone, kNone, kNone}));
    ASSERT_EQ(plan.verdict, PlanVerdict::Fits) << plan.message;
    EXPECT_EQ(plan.span.size, 32 * kBlock);
    EXPECT_EQ(plan.totalBlocks, 10 + 11);
    ASSERT_EQ(plan.rows.size(), 6u);
    struct Want {
        uint32_t start, size;  // blocks
        int32_t datalen;
        int64_t blocks;
        int32_t balance, fneedupdate;
        uint32_t newStart, newSize;
        int32_t extra, newUpdate;
    } const want[] = {
        // The boot loader is the same as on flash: kept, with its FIS data length.
        {0, 2, 40 * K, 0, 1, 0, 0, 2, 0, 0},
        {2, 8, 600 * K, 10, -2, 1, 2, 10, 2, 1},
        {10, 19, 700 * K, 11, 8, 1, 12, 17, -2, 1},
        // Missing from the patch: kept, and its blocks do not count.
        {29, 1, 64 * K, 0, 0, 0, 29, 1, 0, 0},
        {30, 1, 700, 0, 0, 0, 30, 1, 0, 0},
        {31, 1, 0, 0, 1, 0, 31, 1, 0, 0},
    };
    for (size_t i = 0; i < 6; ++i) {
        const auto& row = plan.rows[i];
        SCOPED_TRACE(row.planned.part);
        EXPECT_EQ(row.planned.start, want[i].start * kBlock);
        EXPECT_EQ(row.planned.size, want[i].size * kBlock);
        EXPECT_EQ(row.planned.datalen, want[i].datalen);
        EXPECT_EQ(row.blocks, want[i].blocks);
        EXPECT_EQ(row.planned.balance, want[i].balance);
        EXPECT_EQ(row.planned.fneedupdate, want[i].fneedupdate);
        EXPECT_EQ(row.adjusted.start, want[i].newStart * kBlock);
        EXPECT_EQ(row.adjusted.size, want[i].newSize * kBlock);
        EXPECT_EQ(row.adjusted.extra, want[i].extra);
        EXPECT_EQ(row.adjusted.fneedupdate, want[i].newUpdate);
    }
}

TEST(FlashPlanCompute, Verdicts)
{
    using namespace plan_cases;
    std::vector<FISDirEntry> noRd = Fis();
    noRd.erase(noRd.begin() + 2);
    std::vector<FISDirEntry> fisFirst = Fis();
    fisFirst[5].flash_base = 0;  // the directory does not lie after the boot loader
    // The boot loader has the most to spare but no image: moving it needs one.
    const std::vector<FISDirEntry> bigBoot = {
        Entry("RedBoot", 0, 6, 0),             Entry("zImage", 6, 8, 300 * K),  Entry("rd.gz", 14, 15, 600 * K),
        Entry("vendor", 29, 1, 64 * K),        Entry("RedBoot config", 30, 1, 700), Entry("FIS directory", 31, 1, 0)};
    // RedBoot 2 blocks, rd.gz 19, vendor 1, zImage 8, then one block each.
    const std::vector<FISDirEntry> kernelLast = {
        Entry("RedBoot", 0, 2, 40 * K),        Entry("rd.gz", 2, 19, 600 * K),  Entry("vendor", 21, 1, 64 * K),
        Entry("zImage", 22, 8, 300 * K),       Entry("RedBoot config", 30, 1, 700), Entry("FIS directory", 31, 1, 0)};
    // A folder of a file system that gives folders a size, where the ramdisk should be.
    std::vector<PlanImage> rdFolder = Images({kNone, 100, 4096, kNone, kNone, kNone});
    rdFolder[2].regular = false;

    struct Case {
        const char* what;
        std::vector<FISDirEntry> fis;
        std::vector<PlanImage> images;
        bool differs;
        PlanVerdict verdict;
        const char* operation;
        const char* message;
        size_t rows;
    } const cases[] = {
        {"images filling the flash exactly fit", Fis(),
         Images({2 * kBlock, 8 * kBlock, 19 * kBlock, kBlock, kBlock, kBlock}), true, PlanVerdict::Fits, "", "", 6},
        {"one block more than the flash", Fis(),
         Images({2 * kBlock, 8 * kBlock, 19 * kBlock + 1, kBlock, kBlock, kBlock}), true, PlanVerdict::ExceedsFlash,
         "UPDTInitPatchInfo", "the binary size exceeds flash size limit(total = 33)", 6},
        {"a boot loader equal to its partition does not count", Fis(),
         Images({2 * kBlock, 8 * kBlock, 19 * kBlock + 1, kBlock, kBlock, kBlock}), false, PlanVerdict::Fits, "", "",
         6},
        {"a partition missing from the directory", noRd, Images({kNone, 100, 100, kNone, kNone, kNone}), false,
         PlanVerdict::UnknownPartition, "UPDTInitPatchInfo", "get idx of partition 2 [rd.gz] fail", 2},
        {"no flash span", fisFirst, Images({kNone, 100, kNone, kNone, kNone, kNone}), false, PlanVerdict::NoFlashSize,
         "UPDTInitPatchInfo", "flashsize == 0", 0},
        {"nobody has a block to give", Fis(), Images({kNone, 10 * kBlock, 19 * kBlock, kNone, kNone, kNone}), false,
         PlanVerdict::NegativeBalance, "ErrUPDTAdjustPartitionSize", "negative balance", 6},
        {"a boot loader that must move without its image", bigBoot,
         Images({kNone, 10 * kBlock, 11 * kBlock, kNone, kNone, kNone}), false, PlanVerdict::NothingToWrite,
         "UPDTDoPatch", "open [/p/RedBoot.msys] error: (2) No such file or directory.", 6},
        {"an empty image", Fis(), Images({kNone, 0, kNone, kNone, kNone, kNone}), false, PlanVerdict::NothingToWrite,
         "UPDTDoPatch", "nothing to write from [/p/zImage]", 6},
        {"an image that is no regular file", Fis(), rdFolder, false, PlanVerdict::NothingToWrite, "UPDTDoPatch",
         "nothing to write from [/p/rd.bin]", 6},
        {"a kernel after vendor grows over the partition behind it", kernelLast,
         Images({kNone, 8 * kBlock + 1, kNone, kNone, kNone, kNone}), false, PlanVerdict::Misplaced, "UPDTDoPatch",
         "partition [zImage] 0x00160000+0x00090000 overlaps [RedBoot config] 0x001E0000+0x00010000", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FlashPlan plan = Compute(c.fis, c.images, c.differs);
        EXPECT_EQ(plan.verdict, c.verdict);
        EXPECT_EQ(plan.operation, c.operation);
        EXPECT_EQ(plan.message, c.message);
        EXPECT_EQ(plan.rows.size(), c.rows);
    }
}

TEST(FlashPlanCompute, LayoutOfTheWrittenPartitions)
{
    using namespace plan_cases;
    const std::vector<FISDirEntry> fis = Fis();
    // Rows as the flash table has them, at their FIS bounds; zImage written.
    auto rows = [&] {
        std::vector<BootImageEntry> table(kFlashTable, kFlashTable + 6);
        for (size_t i = 0; i < 6; ++i) {
            table[i].start = fis[i].flash_base;
            table[i].size = fis[i].size;
        }
        table[1].fneedupdate = 1;
        return table;
    };
    struct Case {
        const char* what;
        int64_t start, size;  // zImage's, in bytes; rd.gz follows it when `follows`
        bool follows;
        const char* fault;
    } const cases[] = {
        {"where it was", 2 * kBlock, 8 * kBlock, false, ""},
        {"grown, with rd.gz moved behind it", 2 * kBlock, 10 * kBlock, true, ""},
        {"grown over rd.gz that stays", 2 * kBlock, 10 * kBlock, false,
         "partition [zImage] 0x00020000+0x000A0000 overlaps [rd.gz] 0x000A0000+0x00130000"},
        {"over the boot loader", kBlock, 8 * kBlock, false,
         "partition [zImage] 0x00010000+0x00080000 overlaps [RedBoot] 0x00000000+0x00020000"},
        {"off the erase blocks", 2 * kBlock + 4096, 8 * kBlock - 4096, false,
         "partition [zImage] 0x00021000+0x0007F000 is not aligned to the erase block 0x00010000"},
        {"past the end of the span", 30 * kBlock, 4 * kBlock, false,
         "partition [zImage] 0x001E0000+0x00040000 lies outside the flash 0x00000000+0x00200000"},
        {"so large its end wraps", 2 * kBlock, 0x100000000 - 2 * kBlock, false,
         "partition [zImage] 0x00020000+0xFFFE0000 lies outside the flash 0x00000000+0x00200000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<BootImageEntry> table = rows();
        table[1].start = static_cast<uint32_t>(c.start);
        table[1].size = static_cast<uint32_t>(c.size);
        if (c.follows) {
            const uint32_t end = table[1].start + table[1].size;
            table[2].size -= end - table[2].start;
            table[2].start = end;
            table[2].fneedupdate = 1;
        }
        EXPECT_EQ(quor::flash::LayoutFault(table, fis, kBlock), c.fault);
    }
    // A partition that is not written is never in the way of itself.
    std::vector<BootImageEntry> kept = rows();
    kept[1].fneedupdate = 0;
    kept[1].start = kBlock;
    EXPECT_EQ(quor::flash::LayoutFault(kept, fis, kBlock), "");
}
