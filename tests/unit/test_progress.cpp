#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support.h"

#include "progress.h"
#include "quor/error.h"
#include "quor/error_log.h"

using quor::test::ReadAll;
using quor::test::TempDir;

namespace {
}  // namespace

TEST(ProgressRecord, ClampsAtHundredAndKeepsNegativeValues)
{
    EXPECT_EQ(FormatProgressRecord('P', 150), "P:100:      ");
    EXPECT_EQ(FormatProgressRecord('P', 100), "P:100:      ");
    EXPECT_EQ(FormatProgressRecord('A', -21), "A:-21:      ");
    EXPECT_EQ(FormatProgressRecord('C', 0), "C:0:      ");
    EXPECT_EQ(FormatProgressRecord('A', -2147483647 - 1), "A:-2147483648:     ");  // cut at 19 characters
}

TEST(UpdateFileOverwrite, CreatesThenOverwritesLeavingOnlyBlanksBehind)
{
    TempDir dir;
    const std::string file = dir.File("update.progress");
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "P:100:      "), 0);
    EXPECT_EQ(ReadAll(file), "P:100:      ");
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "C:0:      "), 0);
    EXPECT_EQ(ReadAll(file), "C:0:        ");
}

TEST(UpdateFileOverwrite, GivesUpQuicklyWhileAnotherHolderHasTheLock)
{
    TempDir dir;
    const std::string file = dir.File("update.progress");
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "P:40:      "), 0);
    // flock locks belong to the open file description: a second open conflicts.
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_EQ(UpdateFileOverwrite(file.c_str(), "P:50:      "), -2);
    EXPECT_EQ(ReadAll(file), "P:40:      ");
    close(holder);
    EXPECT_EQ(UpdateFileOverwrite(file.c_str(), "P:50:      "), 0);
    EXPECT_EQ(ReadAll(file), "P:50:      ");
}

TEST(UpdateFileOverwrite, UnopenablePathIsMinusOne)
{
    EXPECT_EQ(UpdateFileOverwrite("/nonexistent-dir/update.progress", "A:0:      "), -1);
}

TEST(UpdateFileOverwrite, RefusesASymbolicLinkLiveOrDangling)
{
    TempDir dir;
    const std::string victim = dir.File("victim");
    const std::string live = dir.File("live.progress");
    const std::string dangling = dir.File("dangling.progress");
    ASSERT_EQ(QLIBCErrorLogSet(victim.c_str(), "keep"), 0);
    ASSERT_EQ(symlink(victim.c_str(), live.c_str()), 0);
    ASSERT_EQ(symlink(dir.File("absent").c_str(), dangling.c_str()), 0);

    EXPECT_EQ(UpdateFileOverwrite(live.c_str(), "A:-21:      "), -1);
    EXPECT_EQ(UpdateFileOverwrite(dangling.c_str(), "A:-21:      "), -1);
    EXPECT_EQ(ReadAll(victim), "keep\n");
    EXPECT_FALSE(std::ifstream(dir.File("absent")).good());
}

TEST(ErrorLogSet, AppendsLinesAndRecordsFailures)
{
    TempDir dir;
    const std::string file = dir.File("log");
    EXPECT_EQ(QLIBCErrorLogSet(file.c_str(), "one"), 0);
    EXPECT_EQ(QLIBCErrorLogSet(file.c_str(), "two"), 0);
    EXPECT_EQ(ReadAll(file), "one\ntwo\n");

    EXPECT_EQ(QLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(QLIBCErrGet(), 0x0D00);
    EXPECT_STREQ(QLIBCErrGetFile(), "error_log_set");
    EXPECT_EQ(QLIBCErrorLogSet(dir.path.c_str(), "x"), -1);
    EXPECT_EQ(QLIBCErrGet(), 0x0900);
}

TEST(UpdateMessage, ReplacesExtramsgAndKeepsOtherLines)
{
    TempDir dir;
    const std::string file = dir.File("update.message");
    EXPECT_EQ(UpdateMessageWrite(file.c_str(), "Please upgrade to KOS 5.0 first."), 1);
    EXPECT_EQ(ReadAll(file), "extramsg=\"Please upgrade to KOS 5.0 first.\"\n");
    std::ofstream(file, std::ios::app) << "other=kept\n";
    EXPECT_EQ(UpdateMessageWrite(file.c_str(), "Please reboot the system and upgrade immediately."), 1);
    EXPECT_EQ(ReadAll(file), "extramsg=\"Please reboot the system and upgrade immediately.\"\nother=kept\n");
    EXPECT_EQ(UpdateMessageWrite(dir.path.c_str(), "x"), -1);
    EXPECT_EQ(QLIBCErrGet(), 0x0900);
}
