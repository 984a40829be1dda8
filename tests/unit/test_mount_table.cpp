/*
 * Checks how volume paths are split into a kind and a number, and how the parser, the free-space
 * query and the mount table calls answer null or missing input. A table of paths drives the parser
 * test, while the other tests pass bad arguments directly and look at the result, the output
 * pointer or the stored error code.
 */
#include <gtest/gtest.h>

#include "quor/error.h"
#include "quor/mount_table.h"

namespace {
struct VolumeCase {
    const char* path;
    int result;
    int number;
    int kind;
};

// Preset in both output fields, so a rejected path must leave them alone: "/data" has to return 0
// with -99 still in each.
constexpr int kUntouched = -99;

const VolumeCase kVolumeCases[] = {
    {"/volume1", 1, 1, VOLUME_KIND_INTERNAL},
    {"/volume12/share", 1, 12, VOLUME_KIND_INTERNAL},
    {"/volume", 1, 0, VOLUME_KIND_INTERNAL},
    {"/volume/", 1, 0, VOLUME_KIND_INTERNAL},
    {"/volumeX2", 1, 2, VOLUME_KIND_X},
    {"/volumeX", 1, 0, VOLUME_KIND_X},
    {"/volumeUSB3/usbshare", 1, 3, VOLUME_KIND_USB},
    {"/volumeUSBx", 1, 0, VOLUME_KIND_USB},  // the rest is not checked
    {"/volumeSATA1/satashare", 1, 1, VOLUME_KIND_SATA},
    {"/volumeGluster2", 1, 2, VOLUME_KIND_GLUSTER},
    // Digits must reach the end or the next "/".
    {"/volume1a", 0, kUntouched, kUntouched},
    {"/volumeX2b/share", 0, kUntouched, kUntouched},
    {"/volumeY1", 0, kUntouched, kUntouched},  // not a form of its own, not digits either
    {"/data", 0, kUntouched, kUntouched},
    {"", 0, kUntouched, kUntouched},
    {"/Volume1", 0, kUntouched, kUntouched},
};
}  // namespace

TEST(VolumePathParse, ClassifiesEveryForm)
{
    for (const VolumeCase& c : kVolumeCases) {
        SCOPED_TRACE(c.path);
        VOLUME_PATH_INFO info{kUntouched, kUntouched};
        EXPECT_EQ(VolumePathParse(c.path, &info), c.result);
        EXPECT_EQ(info.iNumber, c.number);
        EXPECT_EQ(info.iKind, c.kind);
    }
}

TEST(VolumePathParse, RefusesNullArguments)
{
    VOLUME_PATH_INFO info{};
    // Cleared before each call, so the code read afterwards can only come from that call.
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(FSGetFSAvailSize, IsZeroForANullOrMissingPath)
{
    EXPECT_EQ(FSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(FSGetFSAvailSize("/nonexistent/quor/path"), 0u);
}

TEST(MountTable, RefusesNullArguments)
{
    // A non-null junk value shows that the failing call itself resets the output to null. It is
    // never dereferenced here.
    FS_INFO** slots = reinterpret_cast<FS_INFO**>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &slots), -1);
    EXPECT_EQ(slots, nullptr);
    EXPECT_EQ(FSInfoGetAll(nullptr, nullptr), -1);

    StrList* none = nullptr;
    EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
    EXPECT_EQ(FSPathEnum(nullptr, &none), -1);
    FSInfoFree(nullptr);
}
