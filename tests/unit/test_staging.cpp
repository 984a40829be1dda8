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

// The line carries the position key (size plus position), which the
// verifier turns back into the position: for a staged file of 123456789
// bytes sampled at byte 1000, and for payloads past 2 GiB and 4 GiB, whose
// keys a 32-bit long cannot hold (sparse files, cheap under emulation too).
TEST(StagedChecksumLine, KeyIsSizePlusPosition)
{
    struct {
        std::int64_t size;
        std::int64_t position;
        const char* line;
    } cases[] = {
        {123456789, 1000, "3735928559 123456789 QuorUpgrade.tar 123457789 256\n"},
        {1932735283, 214748364, "3735928559 1932735283 QuorUpgrade.tar 2147483647 256\n"},
        {1932735283, 214748365, "3735928559 1932735283 QuorUpgrade.tar 2147483648 256\n"},
        {2684354560, 2147483000, "3735928559 2684354560 QuorUpgrade.tar 4831837560 256\n"},
        {4831838208, 1000, "3735928559 4831838208 QuorUpgrade.tar 4831839208 256\n"},
    };
    quor::test::TempDir dir;
    const std::string path = dir.File("QuorUpgrade.tar");
    for (const auto& c : cases) {
        const std::string size = std::to_string(c.size);
        {
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            const unsigned char bytes[4] = {1, 2, 3, 250};
            ASSERT_EQ(pwrite(fd, bytes, sizeof(bytes), c.position), 4);
            ASSERT_EQ(ftruncate(fd, c.size), 0);
            close(fd);
        }
        const std::string line = StagedChecksumLine("3735928559 " + size + " QuorUpgrade.tar", c.size, c.position, 256);
        EXPECT_EQ(line, c.line);

        std::int64_t position = c.size + c.position;
        std::int64_t sample = 0;
        std::int64_t got = 0;
        ASSERT_EQ(QUORChecksumFileSample(path.c_str(), &position, &sample, &got), QUOR_CKSUM_OK) << size;
        EXPECT_EQ(position, c.position);
        EXPECT_EQ(got, c.size);
        EXPECT_EQ(sample, 256);
    }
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
