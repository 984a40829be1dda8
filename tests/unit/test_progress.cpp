/*
 * Covers the small text files that report an update: the progress record, the message file and the
 * error log. The progress tests format a record, write it over an earlier one and then check the
 * exact bytes, including the blanks that cover a longer predecessor. Others put a lock, a link or
 * another user's file in the way and check that a fresh file takes the name while whatever was
 * linked stays unchanged. Several expect files owned by root, and two of them skip themselves
 * without it.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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
    // The full text would be 14 characters and 6 blanks, 20 in all, so the limit costs one blank.
    // The value is written as a subtraction because 2147483648 does not fit in an int.
    EXPECT_EQ(FormatProgressRecord('A', -2147483647 - 1), "A:-2147483648:     ");  // cut at 19 characters
}

TEST(UpdateFileOverwrite, CreatesThenOverwritesLeavingOnlyBlanksBehind)
{
    TempDir dir;
    const std::string file = dir.File("update.progress");
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "P:100:      "), 0);
    EXPECT_EQ(ReadAll(file), "P:100:      ");
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "C:0:      "), 0);
    // The file is not shortened: 10 characters go over 12, and the last two blanks of the old
    // record remain, which makes eight.
    EXPECT_EQ(ReadAll(file), "C:0:        ");
}

// Anyone who can read the file can hold its lock: the record is not lost to
// them but lands in a fresh root file renamed over the name.
TEST(UpdateFileOverwrite, ALockHeldByAnotherDoesNotLoseTheRecord)
{
    TempDir dir;
    const std::string file = dir.File("update.progress");
    // With a zero umask the 0644 checked below is the mode the function chose, not one narrowed by
    // the environment.
    const mode_t mask = umask(0);
    ASSERT_EQ(UpdateFileOverwrite(file.c_str(), "P:40:      "), 0);
    // flock locks belong to the open file description: a second open conflicts.
    const int holder = open(file.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    // flock grants even an exclusive lock on a descriptor opened only for reading.
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_EQ(UpdateFileOverwrite(file.c_str(), "A:-20:      "), 0);
    umask(mask);
    EXPECT_EQ(ReadAll(file), "A:-20:      ");
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    // No temporary name may be left beside the file after the rename.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"update.progress"});
    close(holder);
    // The holder still locks the old file, but the name now leads to the new one. This write
    // therefore gets its lock and goes over the record in place, as the two extra blanks show.
    EXPECT_EQ(UpdateFileOverwrite(file.c_str(), "R:0:      "), 0);
    EXPECT_EQ(ReadAll(file), "R:0:        ");
}

TEST(UpdateFileOverwrite, UnopenablePathIsMinusOne)
{
    EXPECT_EQ(UpdateFileOverwrite("/nonexistent-dir/update.progress", "A:0:      "), -1);
}

// The file lives in /tmp: what root did not make there alone is replaced by
// a file of root's holding only the record, and nothing is written through it.
TEST(UpdateFileOverwrite, ReplacesWhatRootDidNotMakeAlone)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "files of root's and of another user need root";
    }
    struct Plant {
        const char* name;
        void (*make)(const TempDir& dir, const std::string& file);
    };
    const Plant plants[] = {
        {"link to a file of root's",
         [](const TempDir& dir, const std::string& file) { ASSERT_EQ(symlink(dir.File("victim").c_str(), file.c_str()), 0); }},
        {"dangling link",
         [](const TempDir& dir, const std::string& file) { ASSERT_EQ(symlink(dir.File("absent").c_str(), file.c_str()), 0); }},
        {"another user's file",
         [](const TempDir&, const std::string& file) {
             std::ofstream(file) << "R:0:      ";
             ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
         }},
        {"second name of a file of root's",
         [](const TempDir& dir, const std::string& file) { ASSERT_EQ(link(dir.File("victim").c_str(), file.c_str()), 0); }},
        {"file of root's that others can write",
         [](const TempDir&, const std::string& file) {
             std::ofstream(file) << "R:0:      ";
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         }},
        {"FIFO", [](const TempDir&, const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0666), 0); }},
        {"another user's folder",
         [](const TempDir&, const std::string& file) {
             ASSERT_EQ(mkdir(file.c_str(), 0777), 0);
             // Something inside means that a plain rmdir would fail, yet the record must still
             // take over the name.
             std::ofstream(file + "/inside") << "x";
             ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
         }},
    };
    const mode_t mask = umask(0);
    for (const Plant& plant : plants) {
        SCOPED_TRACE(plant.name);
        TempDir dir;
        const std::string file = dir.File("update.progress");
        // Written before the obstacle is made, because a hard link needs an existing file.
        dir.Write("victim", "keep");
        plant.make(dir, file);

        EXPECT_EQ(UpdateFileOverwrite(file.c_str(), "A:-21:      "), 0);
        struct stat st {};
        // lstat looks at the name itself, so a link left in place would fail the regular file
        // check instead of being followed.
        ASSERT_EQ(lstat(file.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(ReadAll(file), "A:-21:      ");
        EXPECT_EQ(ReadAll(dir.File("victim")), "keep");
        EXPECT_FALSE(std::ifstream(dir.File("absent")).good());
    }
    umask(mask);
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
    // A directory cannot be opened for writing, and this failure stores a different code from the
    // null path above.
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
    // Only the extramsg line changes, and it keeps its place before the line appended by hand.
    EXPECT_EQ(ReadAll(file), "extramsg=\"Please reboot the system and upgrade immediately.\"\nother=kept\n");
}

TEST(UpdateMessage, AnotherUsersFileIsReplacedNotRewritten)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's file needs root";
    }
    TempDir dir;
    const std::string file = dir.Write("update.message", "extramsg=\"planted\"\nother=planted\n");
    ASSERT_EQ(chown(file.c_str(), 1234, 1234), 0);
    EXPECT_EQ(UpdateMessageWrite(file.c_str(), "Please reboot the system and upgrade immediately."), 1);
    // The other line is gone as well: nothing is carried over from a file that another user owns,
    // unlike in the test above.
    EXPECT_EQ(ReadAll(file), "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}
