#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

#include "quor/system_patch.h"

using quor::test::TempDir;

namespace {
using Table = char[32][quor::system_patch::kSlotSize];

std::vector<std::string> Names(const Table& table, int count)
{
    std::vector<std::string> names(table, table + count);
    std::sort(names.begin(), names.end());
    return names;
}
}  // namespace

TEST(SystemPatchFileGet, ListsRegularFilesButPayloadsBookkeepingLinksAndFolders)
{
    TempDir dir;
    for (const char* name : {"zImage", "rd.gz", "VERSION", "hda1.tgz", "indexdb.txz", "quorhdpack_img.txz",
                             "checksum.quor", "Quorvane.sig", "RedBoot.msys", "HDA1.TGZ"}) {
        dir.Write(name, "x");
    }
    mkdir((dir.path + "/texts").c_str(), 0755);
    symlink("zImage", (dir.path + "/zImage.link").c_str());
    symlink("/nonexistent", (dir.path + "/dangling").c_str());

    Table table{};
    int count = -1;
    ASSERT_EQ(SystemPatchFileGet(dir.path.c_str(), table, sizeof(table), &count), 0);
    EXPECT_EQ(Names(table, count), (std::vector<std::string>{"HDA1.TGZ", "VERSION", "rd.gz", "zImage"}));
}

TEST(SystemPatchFileGet, EmptyDirectoryGivesNoNames)
{
    TempDir dir;
    Table table{};
    int count = -1;
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, sizeof(table), &count), 0);
    EXPECT_EQ(count, 0);
}

TEST(SystemPatchFileGet, FullTableKeepsTheNamesStoredSoFar)
{
    TempDir dir;
    dir.Write("zImage", "x");
    dir.Write("rd.gz", "x");
    char table[2][quor::system_patch::kSlotSize] = {"", "untouched"};
    int count = -1;
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, quor::system_patch::kSlotSize, &count), -7);
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(std::string(table[0]) == "zImage" || std::string(table[0]) == "rd.gz") << table[0];
    EXPECT_STREQ(table[1], "untouched");
}

TEST(SystemPatchFileGet, NeverWritesPastAPartialLastSlot)
{
    TempDir dir;
    dir.Write("zImage", "x");
    dir.Write("rd.gz", "x");
    char table[2][quor::system_patch::kSlotSize] = {"", "untouched"};
    int count = -1;
    // 100 bytes hold one whole slot only.
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, 100, &count), -7);
    EXPECT_EQ(count, 1);
    EXPECT_STREQ(table[1], "untouched");
}

TEST(SystemPatchFileGet, RefusesANameTooLongForASlot)
{
    for (const std::size_t length : {63u, 64u}) {
        SCOPED_TRACE(length);
        TempDir dir;
        dir.Write(std::string(length, 'n'), "x");
        Table table{};
        int count = -1;
        EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, sizeof(table), &count), length < 64 ? 0 : -1);
        EXPECT_EQ(count, length < 64 ? 1 : 0);
    }
}

TEST(SystemPatchFileGet, ArgumentAndDirectoryFailures)
{
    TempDir dir;
    Table table{};
    int count = -1;
    EXPECT_EQ(SystemPatchFileGet(nullptr, table, sizeof(table), &count), -1);
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), nullptr, sizeof(table), &count), -1);
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, 0, &count), -1);
    EXPECT_EQ(SystemPatchFileGet(dir.path.c_str(), table, sizeof(table), nullptr), -1);
    EXPECT_EQ(SystemPatchFileGet((dir.path + "/missing").c_str(), table, sizeof(table), &count), -5);
    dir.Write("file", "x");
    EXPECT_EQ(SystemPatchFileGet((dir.path + "/file").c_str(), table, sizeof(table), &count), -5);
}
