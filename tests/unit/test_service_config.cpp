// Service configuration store: the schema walk over real files, the shallow
// merge, and QUORFSMkdirP's replace, ownership and mode rules.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/service_config.h"
#include "support.h"

namespace {
using quor::test::TempDir;

struct SchemaCase {
    const char* name;
    const char* json;
    int result;
};

const SchemaCase kSchemaCases[] = {
    {"minimal", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]}})", 0},
    {"unknown keys pass", R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"y":1},"x":[]})", 0},
    {"every optional member", R"({"auto_start":"no","service_name":"s","user_controllable":"yes",
        "required_resource":{"volume":["v"],"share":["s"],"custom":["c"]},
        "init_job_map":{"upstart":["a"],"sysv":["b"]},"required_quorservice":["r"],
        "conflict_quorservice":["c"],"firewall_section_map":["f"],"status_hook":"h",
        "display_name":"d","request_service":["q"],"set_stop_on_bootup":"no"})", 0},
    {"auto_start missing", R"({"init_job_map":{"upstart":["a"]}})", -1},
    {"auto_start not a string", R"({"auto_start":true,"init_job_map":{"upstart":["a"]}})", -1},
    {"init_job_map missing", R"({"auto_start":"yes"})", -1},
    {"init_job_map not an object", R"({"auto_start":"yes","init_job_map":["upstart"]})", -1},
    {"upstart empty", R"({"auto_start":"yes","init_job_map":{"upstart":[]}})", -1},
    {"upstart a string", R"({"auto_start":"yes","init_job_map":{"upstart":"a"}})", -1},
    {"optional sysv empty", R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"sysv":[]}})", -1},
    {"optional array empty", R"({"auto_start":"yes","init_job_map":{"upstart":["a"]},"request_service":[]})", -1},
    {"optional parent not an object",
     R"({"auto_start":"yes","required_resource":"v","init_job_map":{"upstart":["a"]}})", -1},
    {"optional key null", R"({"auto_start":"yes","display_name":null,"init_job_map":{"upstart":["a"]}})", -1},
    {"root an array", R"([{"auto_start":"yes","init_job_map":{"upstart":["a"]}}])", -1},
    {"not JSON", R"({"auto_start":"yes",)", -1},
};

TEST(ServiceCfgValidate, SchemaCases)
{
    TempDir dir;
    for (const SchemaCase& c : kSchemaCases) {
        const std::string path = dir.Write("s.cfg", c.json);
        QLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(ServiceCfgValidate(path.c_str()), c.result) << c.name;
        EXPECT_EQ(QLIBCErrGet(), c.result == 0 ? 0 : QLIBC_ERR_MALFORMED) << c.name;
    }
}

TEST(ServiceCfgValidate, MissingFileAndNullPath)
{
    TempDir dir;
    EXPECT_EQ(ServiceCfgValidate(dir.File("none.cfg").c_str()), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_NOT_EXIST);
    EXPECT_EQ(ServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(ServiceCfgSchema, TableEndsAndEveryArrayRuleIsNamedOnce)
{
    int rows = 0;
    for (const ServiceCfgSchemaRule* rule = kServiceCfgSchema; rule->key != nullptr; ++rule) {
        ++rows;
    }
    EXPECT_EQ(rows, 23);
    int items = 0;
    int bits = 0;
    for (const ServiceCfgItem* item = kServiceCfgItems; item->key != nullptr; ++item) {
        ++items;
        EXPECT_EQ(bits & item->id, 0) << item->key;  // each id its own bit
        bits |= item->id;
    }
    EXPECT_EQ(items, 9);
    EXPECT_EQ(bits, 511);
}

TEST(ServiceCfgRootObjectMerge, LaterLayersReplaceWholeTopLevelMembers)
{
    json_object* base = json_tokener_parse(
        R"({"auto_start":"yes","init_job_map":{"upstart":["a"],"sysv":["s"]},"custom":["base"],"keep":1})");
    json_object* override = json_tokener_parse(R"({"init_job_map":{"sysv":["o"]},"custom":["over"]})");
    json_object* runtime = json_tokener_parse(R"({"custom":["run"],"pause":"yes"})");
    ServiceCfgRootObjectMerge(base, override);
    ServiceCfgRootObjectMerge(base, runtime);
    json_object_put(override);
    json_object_put(runtime);  // the merged values hold references of their own
    EXPECT_STREQ(json_object_to_json_string_ext(base, JSON_C_TO_STRING_PLAIN),
                 R"({"auto_start":"yes","keep":1,"init_job_map":{"sysv":["o"]},"custom":["run"],"pause":"yes"})");
    json_object_put(base);
}

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

bool IsDir(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct MkdirCase {
    const char* name;
    const char* file;  // a regular file made before the call, or null
    const char* path;  // below the scratch folder
    int replace;
    int result;
    int error;
    int errnoValue;
    const char* end;  // where the end pointer points, as the rest of the path
};

const MkdirCase kMkdirCases[] = {
    {"existing prefix", nullptr, "a/b/c", 0, 0, 0, 0, ""},
    {"trailing slash", nullptr, "a/b/", 0, 0, 0, 0, "/"},
    {"file is the last component", "a/b", "a/b", 0, -1, QLIBC_ERR_NOT_DIRECTORY, EEXIST, "b"},
    {"file is an inner component", "a/b", "a/b/c/d", 0, -1, QLIBC_ERR_PATH_NOT_DIRECTORY, ENOTDIR, "b/c/d"},
    {"last file replaced", "a/b", "a/b", 1, 0, 0, 0, ""},
    {"inner file replaced", "a/b", "a/b/c", 1, 0, 0, 0, ""},
};

TEST(QUORFSMkdirP, Cases)
{
    for (const MkdirCase& c : kMkdirCases) {
        TempDir dir;
        ASSERT_EQ(mkdir(dir.File("a").c_str(), 0755), 0);
        if (c.file != nullptr) {
            dir.Write(c.file, "x");
        }
        const std::string path = dir.File(c.path);
        const char* end = nullptr;
        QLIBCErrSet(0, nullptr, 0);
        errno = 0;
        EXPECT_EQ(QUORFSMkdirP(path.c_str(), &end, c.replace, -1, -1, -1), c.result) << c.name;
        EXPECT_EQ(QLIBCErrGet(), c.error) << c.name;
        if (c.result != 0) {
            EXPECT_EQ(errno, c.errnoValue) << c.name;
            EXPECT_FALSE(IsDir(path)) << c.name;
        } else {
            EXPECT_TRUE(IsDir(path)) << c.name;
        }
        ASSERT_NE(end, nullptr) << c.name;
        EXPECT_STREQ(end, c.end) << c.name;
    }
}

TEST(QUORFSMkdirP, ModeMinusOneKeepsTheUmaskAndAnExplicitModeIsExact)
{
    TempDir dir;
    const mode_t old = umask(077);
    EXPECT_EQ(QUORFSMkdirP(dir.File("u/v").c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_EQ(QUORFSMkdirP(dir.File("m/n").c_str(), nullptr, 0, -1, -1, 0755), 0);
    EXPECT_EQ(umask(old), 077);  // put back after the call
    EXPECT_EQ(ModeOf(dir.File("u")), 0700u);
    EXPECT_EQ(ModeOf(dir.File("u/v")), 0700u);
    EXPECT_EQ(ModeOf(dir.File("m")), 0755u);
    EXPECT_EQ(ModeOf(dir.File("m/n")), 0755u);
}

TEST(QUORFSMkdirP, OwnerGoesToCreatedDirectoriesOnly)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to give directories away";
    }
    TempDir dir;
    ASSERT_EQ(mkdir(dir.File("old").c_str(), 0755), 0);
    EXPECT_EQ(QUORFSMkdirP(dir.File("old/new").c_str(), nullptr, 0, 1234, -1, 0750), 0);
    struct stat created {};
    struct stat kept {};
    ASSERT_EQ(stat(dir.File("old/new").c_str(), &created), 0);
    ASSERT_EQ(stat(dir.File("old").c_str(), &kept), 0);
    EXPECT_EQ(created.st_uid, 1234u);
    EXPECT_EQ(created.st_gid, getegid());
    EXPECT_EQ(kept.st_uid, 0u);
}

TEST(QUORFSMkdirP, EmptyOrNullPathIsABadArgument)
{
    EXPECT_EQ(QUORFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
    QLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(QUORFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_BAD_ARGUMENT);
}

TEST(ServiceCfgRootObjectSetByPath, WritesAWholeFileOfMode0644AndLeavesNoTemporary)
{
    TempDir dir;
    const mode_t old = umask(077);
    json_object* object = json_tokener_parse(R"({"custom":["kos-upgrade"]})");
    const std::string path = dir.File("x/y/s.cfg");
    EXPECT_EQ(ServiceCfgRootObjectSetByPath(path.c_str(), object), 0);
    umask(old);
    EXPECT_EQ(ModeOf(path), 0644u);
    EXPECT_EQ(ModeOf(dir.File("x")), 0755u);
    json_object* back = json_object_from_file(path.c_str());
    EXPECT_TRUE(json_object_equal(back, object));
    json_object_put(back);

    // A rename that cannot happen (a folder in the file's place) leaves the
    // folder and no temporary.
    ASSERT_EQ(mkdir(dir.File("x/y/d.cfg").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("x/y/d.cfg/inside").c_str(), 0755), 0);
    EXPECT_EQ(ServiceCfgRootObjectSetByPath(dir.File("x/y/d.cfg").c_str(), object), -1);
    EXPECT_EQ(QLIBCErrGet(), QLIBC_ERR_RENAME);
    json_object_put(object);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("x/y"))) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d.cfg", "s.cfg"}));
}
}  // namespace
