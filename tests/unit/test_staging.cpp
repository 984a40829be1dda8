#include "staging.h"

#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "boot/checksum.h"
#include "support.h"

using quor::staging::RoomToUnpack;
using quor::staging::StagedChecksumLine;
using quor::staging::UnpackProgress;

// A staged file of 123456789 bytes sampled at byte 1000: the line carries the
// position key (size plus position), which the verifier turns back into 1000.
TEST(StagedChecksumLine, KeyIsSizePlusPosition)
{
    quor::test::TempDir dir;
    const std::string path = dir.File("QuorUpgrade.tar");
    {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const unsigned char bytes[4] = {1, 2, 3, 250};
        ASSERT_EQ(pwrite(fd, bytes, sizeof(bytes), 1000), 4);
        ASSERT_EQ(ftruncate(fd, 123456789), 0);
        close(fd);
    }
    const std::string line = StagedChecksumLine("3735928559 123456789 QuorUpgrade.tar", 123456789, 1000, 256);
    EXPECT_EQ(line, "3735928559 123456789 QuorUpgrade.tar 123457789 256\n");

    long position = 123457789;
    long sample = 0;
    long size = 0;
    ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &size), QUOR_CKSUM_OK);
    EXPECT_EQ(position, 1000);
    EXPECT_EQ(size, 123456789);
    EXPECT_EQ(sample, 256);
}

TEST(UnpackProgress, SeventyPercentOfTheShareWritten)
{
    struct Case {
        long long written;
        long long extract;
        int progress;
    };
    const Case cases[] = {
        {0, 1000, 0},
        {10, 1000, 0},         // 1 % gives 0.7, truncated
        {15, 1000, 0},         // 1 % (1.5 truncated) gives 0.7
        {20, 1000, 1},         // 2 % gives 1.4
        {500, 1000, 35},
        {1000, 1000, 70},
        {5000, 1000, 70},      // more than announced: the share ends at 70
        {1000, 0, 0},          // size unknown: no division
        {1000, -4, 0},
        {LLONG_MAX / 50, LLONG_MAX / 10, 14},  // no overflow on huge sizes
        {LLONG_MAX - 1, LLONG_MAX, 69},        // 99 %, the largest below the end
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UnpackProgress(c.written, c.extract), c.progress) << c.written << " of " << c.extract;
    }
}

TEST(RoomToUnpack, NeedsTenMebibytesBeyondTheUnpackedSizes)
{
    EXPECT_TRUE(RoomToUnpack(300000, 310240));
    EXPECT_FALSE(RoomToUnpack(300000, 310239));
    EXPECT_TRUE(RoomToUnpack(1, 10241));
    EXPECT_FALSE(RoomToUnpack(1, 10240));
}
