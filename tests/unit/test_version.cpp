#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support.h"

#include "settings.h"
#include "version.h"

using quor::test::TempDir;

namespace {
constexpr int kUntouched = -99;

// ---------------------------------------------------------------------------
// Installed system: <root>/etc.defaults/quorinfo.conf and VERSION

const char kInfo[] = "unique=\"quor_x86_ds418\"\nos_name=\"QOS\"\n";
const char kVersion[] =
    "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"GM\"\nproductversion=\"6.2\"\nbuildnumber=\"25556\"\n";

struct SystemCase {
    const char* name;
    std::string info;
    std::string version;
    int result;
    int failure;
};

const SystemCase kSystemCases[] = {
    {"complete", kInfo, kVersion, 0, kUntouched},
    {"no os_name", "unique=\"quor_x86_ds418\"\n", kVersion, 0, kUntouched},
    {"no productversion", kInfo, "majorversion=6\nminorversion=2\nbuildphase=3\nbuildnumber=25556\n", 0,
     kUntouched},
    {"no unique", "os_name=QOS\n", kVersion, -1, UPDT_ERR_SYSTEM_MODEL},
    {"unique too long", "unique=" + std::string(129, 'u') + "\n", kVersion, -1, UPDT_ERR_SYSTEM_MODEL},
    {"no quorinfo.conf", "", "", -1, UPDT_ERR_SYSTEM_MODEL},
    {"no majorversion", kInfo, "minorversion=2\nbuildphase=0\nbuildnumber=25556\n", -1, UPDT_ERR_SYSTEM_VERSION},
    {"major too long", kInfo, "majorversion=12345\nminorversion=2\nbuildphase=0\nbuildnumber=25556\n", -1,
     UPDT_ERR_SYSTEM_VERSION},
    {"no minorversion", kInfo, "majorversion=6\nbuildphase=0\nbuildnumber=25556\n", -1, UPDT_ERR_SYSTEM_VERSION},
    {"no buildphase", kInfo, "majorversion=6\nminorversion=2\nbuildnumber=25556\n", -1, UPDT_ERR_SYSTEM_VERSION},
    {"no buildnumber", kInfo, "majorversion=6\nminorversion=2\nbuildphase=0\n", -1, UPDT_ERR_SYSTEM_VERSION},
    {"build 0", kInfo, "majorversion=6\nminorversion=2\nbuildphase=0\nbuildnumber=0\n", -1,
     UPDT_ERR_SYSTEM_VERSION},
    {"major 0", kInfo, "majorversion=0\nminorversion=99\nbuildphase=0\nbuildnumber=25556\n", -1,
     UPDT_ERR_SYSTEM_VERSION},
    {"version 1.0 is the lowest valid", kInfo, "majorversion=1\nminorversion=0\nbuildphase=0\nbuildnumber=1\n", 0,
     kUntouched},
};
}  // namespace

TEST(SystemVersionInfoGet, ReadsAndValidatesFixtureFiles)
{
    for (const SystemCase& c : kSystemCases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        mkdir((root.path + "/etc.defaults").c_str(), 0755);
        if (!c.info.empty()) {
            root.Write("etc.defaults/quorinfo.conf", c.info);
        }
        if (!c.version.empty()) {
            root.Write("etc.defaults/VERSION", c.version);
        }
        SystemVersionInfo info{};
        int failure = kUntouched;
        EXPECT_EQ(SystemVersionInfoGet(root.path.c_str(), &info, &failure), c.result);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(SystemVersionInfoGet, FillsTheRecord)
{
    TempDir root;
    mkdir((root.path + "/etc.defaults").c_str(), 0755);
    root.Write("etc.defaults/quorinfo.conf", kInfo);
    root.Write("etc.defaults/VERSION",
              "majorversion=6\nminorversion=123\nbuildphase=7rc\nbuildnumber=25556\nproductversion=\"6.2-beta\"\n");
    SystemVersionInfo info{};
    int failure = kUntouched;
    ASSERT_EQ(SystemVersionInfoGet(root.path.c_str(), &info, &failure), 0);
    EXPECT_EQ(info.major, 6);
    EXPECT_EQ(info.minor, 123);
    EXPECT_EQ(info.version_code, 623);
    EXPECT_EQ(info.buildnumber, 25556);
    EXPECT_EQ(info.buildphase, 7);
    EXPECT_STREQ(info.productversion, "6.2-beta");
    EXPECT_STREQ(info.unique, "quor_x86_ds418");
    EXPECT_STREQ(info.os_name, "QOS");

    root.Write("etc.defaults/quorinfo.conf", "unique=m\nos_name=NINECHARS\n");  // too long: default
    ASSERT_EQ(SystemVersionInfoGet(root.path.c_str(), &info, &failure), 0);
    EXPECT_STREQ(info.os_name, "KOS");
}

TEST(SystemVersionInfoGet, KeepsTheFailureNumberOnNullArguments)
{
    SystemVersionInfo info{};
    int failure = kUntouched;
    EXPECT_EQ(SystemVersionInfoGet(nullptr, &info, &failure), -1);
    EXPECT_EQ(SystemVersionInfoGet("/", nullptr, &failure), -1);
    EXPECT_EQ(failure, kUntouched);
    EXPECT_EQ(SystemVersionInfoGet("/", &info, nullptr), -1);
}

// ---------------------------------------------------------------------------
// Patch: <dir>/VERSION

namespace {
std::string PatchVersion(const std::string& extra = "", const std::string& drop = "")
{
    const char* lines[] = {
        "unique=\"quor_x86_ds418\"", "majorversion=\"7\"", "minorversion=\"1\"",
        "buildphase=\"2\"",          "productversion=\"7.1\"", "buildnumber=\"42218\"",
        "extractsize=1048576",       "packageextractsize=2048", "indexdbextractsize=30",
        "quorhdpackimgextractsize=0",
    };
    std::string text;
    for (const char* line : lines) {
        if (drop.empty() || std::string(line).rfind(drop + "=", 0) != 0) {
            text += std::string(line) + "\n";
        }
    }
    // The first occurrence counts: extra lines go first to override.
    return extra + text;
}

struct PatchCase {
    const char* name;
    std::string version;
    int result;
    int failure;
};

const PatchCase kPatchCases[] = {
    {"complete", PatchVersion(), 0, kUntouched},
    {"no productversion", PatchVersion("", "productversion"), 0, kUntouched},
    {"no unique", PatchVersion("", "unique"), -1, UPDT_ERR_PATCH_MODEL},
    {"no majorversion", PatchVersion("", "majorversion"), -1, UPDT_ERR_PATCH_VERSION},
    {"no minorversion", PatchVersion("", "minorversion"), -1, UPDT_ERR_PATCH_VERSION},
    {"no buildphase", PatchVersion("", "buildphase"), -1, UPDT_ERR_PATCH_VERSION},
    {"no buildnumber", PatchVersion("", "buildnumber"), -1, UPDT_ERR_PATCH_VERSION},
    {"no extractsize", PatchVersion("", "extractsize"), -1, UPDT_ERR_PATCH_VERSION},
    {"no packageextractsize", PatchVersion("", "packageextractsize"), -1, UPDT_ERR_PATCH_VERSION},
    {"no indexdbextractsize", PatchVersion("", "indexdbextractsize"), -1, UPDT_ERR_PATCH_VERSION},
    {"no quorhdpackimgextractsize", PatchVersion("", "quorhdpackimgextractsize"), -1, UPDT_ERR_PATCH_VERSION},
    {"buildnumber too long", PatchVersion("buildnumber=123456789\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"extractsize too long", PatchVersion("extractsize=" + std::string(128, '1') + "\n"), -1,
     UPDT_ERR_PATCH_VERSION},
    // A negative size would pass every room check: refused as an unreadable one.
    {"negative extractsize", PatchVersion("extractsize=-1\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"negative packageextractsize", PatchVersion("packageextractsize=\"-102400\"\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"negative indexdbextractsize", PatchVersion("indexdbextractsize= -30\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"negative quorhdpackimgextractsize", PatchVersion("quorhdpackimgextractsize=-9223372036854775808\n"), -1,
     UPDT_ERR_PATCH_VERSION},
    {"size 0 and a size past 64 bits are usable", PatchVersion("extractsize=0\npackageextractsize=99999999999999999999\n"),
     0, kUntouched},
    {"build 0", PatchVersion("buildnumber=0\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"major 0", PatchVersion("majorversion=0\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"version 0.99", PatchVersion("majorversion=0\nminorversion=99\n"), -1, UPDT_ERR_PATCH_VERSION},
    {"version 1.0 is the lowest valid", PatchVersion("majorversion=1\nminorversion=0\n"), 0, kUntouched},
    // The identity is read first: with it missing, a major version that reads
    // as absent (the first line carries the key without a value) is never reached.
    {"no unique, no majorversion", PatchVersion("majorversion\n", "unique"), -1, UPDT_ERR_PATCH_MODEL},
    {"empty file", "", -1, UPDT_ERR_PATCH_VERSION},
};
}  // namespace

TEST(PatchVersionInfoGet, ReadsAndValidatesFixtureFiles)
{
    for (const PatchCase& c : kPatchCases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        dir.Write("VERSION", c.version);
        PatchVersionInfo info{};
        int failure = kUntouched;
        EXPECT_EQ(PatchVersionInfoGet(dir.path.c_str(), &info, &failure), c.result);
        EXPECT_EQ(failure, c.failure);
    }
}

TEST(PatchVersionInfoGet, RefusesAVersionThatIsNoReadableFile)
{
    TempDir missing;
    TempDir directory;
    mkdir((directory.path + "/VERSION").c_str(), 0755);
    TempDir unreadable;
    unreadable.Write("VERSION", PatchVersion());
    chmod((unreadable.path + "/VERSION").c_str(), 0044);  // root could read it: the owner bit decides
    for (const TempDir* dir : {&missing, &directory, &unreadable}) {
        SCOPED_TRACE(dir->path);
        PatchVersionInfo info{};
        int failure = kUntouched;
        EXPECT_EQ(PatchVersionInfoGet(dir->path.c_str(), &info, &failure), -1);
        EXPECT_EQ(failure, UPDT_ERR_PATCH_VERSION);
    }
}

TEST(PatchVersionInfoGet, FillsTheRecordWithSizesBeyond32Bits)
{
    TempDir dir;
    dir.Write("VERSION", PatchVersion("extractsize=\"5000000000\"\nminorversion=123\n"));
    PatchVersionInfo info{};
    int failure = kUntouched;
    ASSERT_EQ(PatchVersionInfoGet(dir.path.c_str(), &info, &failure), 0);
    EXPECT_STREQ(info.unique, "quor_x86_ds418");
    EXPECT_STREQ(info.productversion, "7.1");
    EXPECT_EQ(info.major, 7);
    EXPECT_EQ(info.minor, 123);
    EXPECT_EQ(info.version_code, 723);
    EXPECT_EQ(info.buildphase, 2);
    EXPECT_EQ(info.buildnumber, 42218);
    EXPECT_EQ(info.extractsize, 5000000000LL);
    EXPECT_EQ(info.packageextractsize, 2048);
    EXPECT_EQ(info.indexdbextractsize, 30);
    EXPECT_EQ(info.quorhdpackimgextractsize, 0);
    EXPECT_EQ(failure, kUntouched);
}

TEST(PatchVersionInfoGet, KeepsTheFailureNumberOnNullArguments)
{
    PatchVersionInfo info{};
    int failure = kUntouched;
    EXPECT_EQ(PatchVersionInfoGet(nullptr, &info, &failure), -1);
    EXPECT_EQ(PatchVersionInfoGet("/tmp", nullptr, &failure), -1);
    EXPECT_EQ(failure, kUntouched);
}
