#include "quor/scratch.h"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace qs = quor::scratch;

namespace {
std::string FolderOf(const std::string& path)
{
    return fs::path(path).parent_path().string();
}
}  // namespace

TEST(Scratch, OnePrivateFolderPerRunRemovedWithWhatIsLeftInIt)
{
    const std::string first = qs::Path("cksum.tmp");
    ASSERT_FALSE(first.empty());
    const std::string folder = FolderOf(first);
    EXPECT_EQ(folder.rfind("/tmp/quor.", 0), 0u) << folder;
    EXPECT_EQ(FolderOf(qs::Path("bootmnt")), folder);
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, getuid());

    std::ofstream(first) << "record\n";
    fs::create_directory(qs::Path("bootmnt"));
    // A forked child's removal leaves its parent's folder alone.
    const pid_t child = fork();
    if (child == 0) {
        qs::Remove();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(fs::exists(first));
    qs::Remove();
    EXPECT_FALSE(fs::exists(folder));

    // A folder still holding something (a partition still mounted) is not
    // emptied: it keeps the scratch folder, which stays ours to use.
    const std::string held = qs::Path("bootmnt");
    const std::string kept = FolderOf(held);
    EXPECT_NE(kept, folder);
    fs::create_directory(held);
    std::ofstream(held + "/zImage") << "image\n";
    std::ofstream(qs::Path("checksum.quor.tmp")) << "lines\n";
    qs::Remove();
    EXPECT_TRUE(fs::exists(held + "/zImage"));
    EXPECT_FALSE(fs::exists(kept + "/checksum.quor.tmp"));
    EXPECT_EQ(FolderOf(qs::Path("x")), kept);
    fs::remove(held + "/zImage");
    qs::Remove();
    EXPECT_FALSE(fs::exists(kept));
}
