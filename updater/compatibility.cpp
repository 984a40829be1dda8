// The compatibility report (-p): whether an upgrade may go ahead, and why not.
#include "compatibility.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include <libgen.h>
#include <unistd.h>

#include "quor/keyvalue.h"
#include "quor/list.h"
#include "quor/log.h"
#include "quor/mount_table.h"
#include "quor/platform.h"
#include "quor/service_config.h"
#include "settings.h"
#include "version.h"

namespace {
using namespace quor::compatibility;

constexpr char kLogUnit[] = "updater_util";
constexpr char kPackageSpaceCheck[] = "CheckPackageSizeFullVolume";

// Sizes of the texts, each with its NUL; longer results are cut.
constexpr size_t kPathSize = 1024;
constexpr size_t kVersionTextSize = 128;
constexpr int kDescriptionSize = 512;
constexpr size_t kItemSize = 1024;
constexpr int kJoinedSize = 2048;
constexpr size_t kTextSize = 4096;
constexpr size_t kShortReasonSize = 512;

constexpr unsigned long long kLunFreeLimit = 104857600;  // 100 MiB
constexpr int kNewestOldBuild = 7321;                    // below it the system is too old
constexpr int kLdapShaBuild = 15016;

struct Package {
    const char* id;
    const char* name;
};

constexpr Package kIncompatiblePackages[] = {
    {"Ombrelle", "Ombrelle"},
    {"Zandor Stream Host", "Zandor"},
    {"Quillsong", "Quillsong"},
    {nullptr, nullptr},
};

constexpr Package kNeverSupportedPackages[] = {
    {"Brackenfold", "Brackenfold"},
    {"Ferrowind", "Ferrowind"},
    {"Moorvault", "Moor Vault"},
    {"Skellcopy", "Skell Copy"},
    {"Gatewarden", "Gate Warden"},
    {nullptr, nullptr},
};

struct VersionLabel {
    int maxVersionCode;  // inclusive
    int maxBuild;        // inclusive
    const char* label;
};

// The first row that the system fits names the release it must reach first.
constexpr VersionLabel kVersionLabels[] = {
    {200, INT32_MAX, "2.1"},
    {402, INT32_MAX, "4.3"},
    {499, INT32_MAX, "5.0"},
    {INT32_MAX, 5564, "5.2-5565"},
    {INT32_MAX, INT32_MAX, "6.0-7321"},
};

struct ListFree {
    void operator()(StrList* list) const { QLIBCListFree(list); }
};
using List = std::unique_ptr<StrList, ListFree>;

// Text formatted into a buffer of `size` bytes: cut to size - 1.
std::string Cut(std::string text, size_t size)
{
    if (text.size() >= size) {
        text.resize(size - 1);
    }
    return text;
}

class Report {
public:
    explicit Report(std::string stringsPath) : strings_(std::move(stringsPath)) {}

    // A strings text; missing, unreadable or too long reads as empty.
    std::string Text(const char* key) const
    {
        char buffer[kDescriptionSize] = "";
        if (QLIBCFileGetKeyValue(strings_.c_str(), key, buffer, sizeof(buffer), 0) <= 0) {
            QLOG_LIBFAIL("Failed to find key ");
            return "";
        }
        return buffer;
    }

    static bool Set(const char* key, const std::string& value)
    {
        if (QLIBCFileSetKeyValue(kReasonFile, key, value.c_str(), nullptr) != 1) {
            QLOG_LIBFAIL("Failed to set key value ");
            return false;
        }
        return true;
    }

    static void Block(const std::string& reason)
    {
        Set("can_continue", "no");
        Set("reason", reason);
    }

    const std::string& StringsPath() const { return strings_; }

private:
    std::string strings_;
};

std::string DirectoryOf(const char* path)
{
    std::string copy(path);
    return dirname(copy.data());
}

List EnumVolumes(bool* failed)
{
    *failed = false;
    List list(QLIBCListAlloc(1024));
    if (!list) {
        *failed = true;
        QLOG_LIBFAIL("Failed to allocate memory for list. ");
        return list;
    }
    const FS_PATH_FILTER filter{kVolumePrefix, FS_PATH_RW};
    StrList* raw = list.release();
    const int result = FSPathEnum(&filter, &raw);
    list.reset(raw);
    if (result != 0) {
        *failed = true;
    }
    return list;
}

// Hard: a system below the newest old build must first reach the label's release.
std::optional<int> CheckVersion(const Report& report)
{
    SystemVersionInfo system{};
    int failure = 0;
    if (SystemVersionInfoGet("/", &system, &failure) != 0) {
        QLOG("Failed to get system info, errorNum = %d", failure);
        QLOG("Failed to parse version to update");
        return kReportResult;
    }
    if (system.buildnumber >= kNewestOldBuild) {
        return std::nullopt;
    }
    QLOG("orgKOSVersion=%d", system.version_code);
    const std::string templ = report.Text("not_enough_version");
    const char* label = "";
    for (const VersionLabel& row : kVersionLabels) {
        if (system.version_code <= row.maxVersionCode && system.buildnumber <= row.maxBuild) {
            label = row.label;
            break;
        }
    }
    const std::string version = Cut(std::string(system.os_name) + " " + label, kVersionTextSize);
    const std::string reason = Cut(ExpandVersionTemplate(templ, version), kTextSize);
    QLIBCFileSetKeyValue(kReasonFile, "can_continue", "no", nullptr);  // the reason tells
    Report::Set("reason", reason);
    if (!reason.empty()) {
        QLOG("Version not enough");
        return kReportResult;
    }
    return std::nullopt;
}

// True when the file is a regular file with at least one [section].
std::optional<bool> HoldsLuns(const std::string& path)
{
    List sections(QLIBCListAlloc(1024));
    if (!sections) {
        QLOG_LIBFAIL("Failed to allocate memory for list. ");
        return std::nullopt;
    }
    if (!QLIBCFileIsRegular(path.c_str())) {
        return false;
    }
    StrList* raw = sections.release();
    const int count = QLIBCFileEnumSection(path.c_str(), &raw);
    sections.reset(raw);
    return count > 0;
}

// Hard: a nearly full volume that carries iSCSI LUNs.
std::optional<int> CheckLunSpace(const Report& report)
{
    bool failed = false;
    const List volumes = EnumVolumes(&failed);
    if (failed) {
        if (volumes) {
            QLOG_LIBFAIL("Failed to enumerate file system path. ");
        }
    } else {
        for (int i = 0; i < volumes->count && !failed; ++i) {
            const char* volume = QLIBCListGet(volumes.get(), i);
            if (FSGetFSAvailSize(volume) > kLunFreeLimit) {
                continue;
            }
            bool luns = false;
            for (const char* pattern : kLunConfigPatterns) {
                char path[kPathSize];
                snprintf(path, sizeof(path), pattern, volume);
                const std::optional<bool> holds = HoldsLuns(path);
                if (!holds) {
                    failed = true;
                    break;
                }
                if (*holds) {
                    luns = true;
                    break;
                }
            }
            if (luns) {
                QLOG("Out of free space for iSCSI LUN updater. root path: %s", volume);
                const std::string description = report.Text("full_volume_desc");
                Report::Block(Cut(description + "<br>[" + volume + "]", kShortReasonSize));
                failed = true;
            }
        }
        if (!failed) {
            return std::nullopt;
        }
    }
    QLOG("Failed to pass free volume space hard check for iSCSI LUN updater.");
    return kReportResult;
}

// Hard, on the active node of a cluster: an LDAP server of a build that
// stores SHA passwords.
std::optional<int> CheckLdap(const Report& report)
{
    if (!HAIsRunning()) {
        return std::nullopt;
    }
    SystemVersionInfo system{};
    int failure = 0;
    if (SystemVersionInfoGet("/", &system, &failure) != 0) {
        QLOG("Failed to get system info, errorNum = %d", failure);
        QLOG("Failed to check ldap server enable state.");
        return kReportResult;
    }
    if (system.buildnumber <= kLdapShaBuild && ServiceIsEnabled(kLdapService)) {
        Report::Block(Cut(report.Text("ldap_with_sha_desc") + "<br>", kShortReasonSize));
        QLOG("Failed to check ldap server enable state.");
        return kReportResult;
    }
    return std::nullopt;
}

// Appends the list item of every enabled package of the table.
void CollectPackages(const Package* table, StrList** list)
{
    for (const Package* package = table; package->id != nullptr; ++package) {
        char marker[kPathSize];
        char item[kItemSize];
        snprintf(marker, sizeof(marker), kPackageMarkerPattern, package->id);
        snprintf(item, sizeof(item), "<li style=\"list-style-position: inside;\">%s</li>", package->name);
        if (QLIBCFileIsRegular(marker) && QLIBCListInsert(list, item) < 0) {
            QLOG("Failed to append %s to list", item);
        }
    }
}

std::string Join(const StrList* list, const char* failure)
{
    char joined[kJoinedSize] = "";
    if (QLIBCListDump2Str(list, "", joined, sizeof(joined)) < 0) {
        QLOG("%s", failure);
        return "";
    }
    return joined;
}

// Soft: add-on packages that the new release cannot run.
std::optional<std::string> PackageText(const Report& report)
{
    StrList* incompatible = QLIBCListAlloc(512);
    StrList* never = QLIBCListAlloc(512);
    if (incompatible == nullptr || never == nullptr) {
        QLIBCListFree(incompatible);
        QLIBCListFree(never);
        QLOG("Failed to allocate list");
        return std::nullopt;
    }
    CollectPackages(kIncompatiblePackages, &incompatible);
    CollectPackages(kNeverSupportedPackages, &never);
    const List incompatibleOwner(incompatible);
    const List neverOwner(never);
    if (incompatible->count == 0 && never->count == 0) {
        return std::string();
    }
    const std::string incompatibleHeading = report.Text("incompatible_desc");
    const std::string neverHeading = report.Text("never_support_desc");
    const std::string incompatibleItems = Join(incompatible, "Failed to dump incompatible list to string");
    const std::string neverItems = Join(never, "Failed to dump never_support list to string");
    std::string text;
    if (incompatible->count == 0) {
        text = neverHeading + neverItems + "<br>";
    } else if (never->count == 0) {
        text = incompatibleHeading + incompatibleItems + "<br>";
    } else {
        text = incompatibleHeading + incompatibleItems + "<br>" + neverHeading + neverItems + "<br>";
    }
    return Cut(text, kTextSize);
}

// Soft: room on an internal volume for twice the packages' unpacked size.
// Gives the full_volume_desc text as read when the volumes are full.
std::optional<std::string> PackageSpaceText(const Report& report)
{
    PatchVersionInfo patch{};
    int failure = 0;
    if (PatchVersionInfoGet(DirectoryOf(gszProgramPath).c_str(), &patch, &failure) != 0) {
        QLOG("Failed to get patch info, errorNum = %d", failure);
        return std::nullopt;
    }
    // A need past the 64-bit range is one no volume meets.
    long long required = 0;
    const bool unmeetable = __builtin_mul_overflow(patch.packageextractsize, 2LL, &required);

    bool passed = false;
    bool failed = false;
    const List volumes = EnumVolumes(&failed);
    if (failed && volumes) {
        QLOG("Failed to enumerate file system path, errno=%d \n", QLIBCErrGet());
    }
    if (!failed) {
        int external = 0;
        const int count = volumes->count;
        for (int i = 0; i < count && !passed; ++i) {
            const char* volume = QLIBCListGet(volumes.get(), i);
            VOLUME_PATH_INFO info{};
            if (VolumePathParse(volume, &info) != 1 || info.iKind != VOLUME_KIND_INTERNAL) {
                ++external;
                continue;
            }
            passed = !unmeetable && static_cast<long long>(FSGetFSAvailSize(volume) / 1024) > required;
        }
        if (passed || external != count) {
            QLOG("[%s] Find [%d] internal volume, external volume count= [%d]", kPackageSpaceCheck, count, external);
        }
        passed = passed || external == count;
    }
    QLOG("%s, err=%d", kPackageSpaceCheck, passed ? 0 : -1);
    return passed ? std::string() : report.Text("full_volume_desc");
}
}  // namespace

std::string quor::compatibility::ExpandVersionTemplate(std::string_view text, std::string_view version)
{
    std::string out;
    bool substituted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
        } else if (text[i + 1] == '%') {
            out += '%';
            ++i;
        } else if (text[i + 1] == 's' && !substituted) {
            out += version;
            substituted = true;
            ++i;
        } else {
            out += text[i];  // copied as written, conversion letter included
        }
    }
    return out;
}

namespace {
int CheckCompatibilitySteps()
{
    if (HAIsRunning() && !HAIsActiveRole()) {
        return 0;  // the active node answers for the cluster
    }
    const std::string patchDir = DirectoryOf(gszProgramPath);
    const Report report(Cut(std::string(patchDir) + "/texts/" + gszLanguage + "/strings", kPathSize));
    unlink(kReasonFile);
    if (!QLIBCFileIsRegular(report.StringsPath().c_str())) {
        QLOG_LIBFAIL("Failed to get strings! %s", report.StringsPath().c_str());
        return kReportResult;
    }

    for (auto check : {CheckVersion, CheckLunSpace, CheckLdap}) {
        if (const std::optional<int> result = check(report)) {
            return *result;
        }
    }

    const std::optional<std::string> packages = PackageText(report);
    const std::optional<std::string> fullVolume = packages ? PackageSpaceText(report) : std::nullopt;
    if (!packages || !fullVolume) {
        QLOG("soft check failed");
        return kReportResult;
    }
    // Full volumes add their description alone: without one, nothing.
    const std::string reason = Cut(*packages + *fullVolume, kTextSize);
    Report::Set("can_continue", "yes");
    Report::Set("reason", reason);
    if (!reason.empty()) {
        QLOG("Inform user or block update flow");
        return kReportResult;
    }
    return 0;
}
}  // namespace

int CheckCompatibility()
{
    try {
        return CheckCompatibilitySteps();
    } catch (const std::bad_alloc&) {
        QLOG("Failed to strdup, err=%m");
        return kReportResult;
    }
}
