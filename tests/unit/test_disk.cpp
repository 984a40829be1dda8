#include <gtest/gtest.h>

#include "quor/disk.h"

using quor::disk::ParsePartitionLine;
using quor::disk::PartitionLine;

namespace {
struct LineCase {
    const char* line;
    bool ok;
    unsigned long long start;
    long long sectors;
    unsigned int type;
};

const LineCase kLineCases[] = {
    {"/dev/sda1          2048   4982527   4980480  fd  Linux raid autodetect\n", true, 2048, 4980480, 0xFD},
    {"/dev/sda3\t9176832\t1953520064\t1944343233\t83\tLinux\n", true, 9176832, 1944343233, 0x83},
    {"/dev/sda1 2048 4982527 4980480 fd Linux", true, 2048, 4980480, 0xFD},  // no LF
    {"/dev/sda1 6000000000 9000000000 3000000000 f Big", true, 6000000000ULL, 3000000000LL, 0xF},
    // Zero padding beyond 63 characters still reads as the number.
    {"/dev/sda1 00000000000000000000000000000000000"
     "000000000000000000000000000000000002048 4982527 4980480 fd Linux\n",
     true, 2048, 4980480, 0xFD},
    // No device column: the first word is the start sector.
    {"  2048   4982527   4980480  fd  Linux raid autodetect\n", true, 2048, 4980480, 0xFD},
    // Text where a number belongs reads as 0.
    {"/dev/sda1 start end count type description\n", true, 0, 0, 0},
    // No description.
    {"/dev/sda1 2048 4982527 4980480 fd\n", false, 0, 0, 0},
    {"/dev/sda1 2048 4982527 4980480 fd   \n", false, 0, 0, 0},
    {"/dev/sda1 2048 4982527 4980480 fd", false, 0, 0, 0},
    {"/dev/sda1 2048 4982527\n", false, 0, 0, 0},
    {"\n", false, 0, 0, 0},
    {"", false, 0, 0, 0},
};
}  // namespace

TEST(ParsePartitionLine, ReadsStartSectorsAndTypeAndNeedsADescription)
{
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.line);
        PartitionLine out;
        ASSERT_EQ(ParsePartitionLine(c.line, out), c.ok);
        if (c.ok) {
            EXPECT_EQ(out.start, c.start);
            EXPECT_EQ(out.sectors, c.sectors);
            EXPECT_EQ(out.type, c.type);
        }
    }
}

TEST(RCPartitionConfigs, RefusesBadArgumentsWithoutRunningTheTool)
{
    unsigned long long start = 7;
    unsigned int type = 7;
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(0, "sda", &start, &type), -1);
    EXPECT_EQ(RCPartitionConfigs(-3, "sda", &start, &type), -1);
    EXPECT_EQ(start, 7u);
    EXPECT_EQ(type, 7u);
}
