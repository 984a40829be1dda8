// The version records every upgrade decision rests on, and reading them.
#include "version.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "quor/keyvalue.h"
#include "quor/log.h"
#include "settings.h"

namespace {
constexpr char kLogUnit[] = "updater_util";

// Text buffers, terminating NUL included: a longer value is not found.
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
// Eight characters at most, so a build number always fits in an int: the largest, 99999999, is far
// below 2^31.
constexpr int kBuildNumberSize = 9;
constexpr int kBuildPhaseSize = 17;
// This size, kUniqueSize and kOsNameSize equal the record fields they are copied into, so CopyText
// never shortens a value. Change them together with the arrays in the header.
constexpr int kProductVersionSize = 33;
constexpr int kUniqueSize = 129;
constexpr int kOsNameSize = 9;
constexpr int kSizeTextSize = 128;

// Leaves room for a root of 99 characters: the format adds a slash, the longer file name takes 27
// and the NUL one. snprintf cuts off a longer path.
constexpr int kSystemPathSize = 128;
constexpr int kPatchPathSize = 512;

// First matching line; "found" is a positive result.
bool Found(const char* path, const char* key, char* buffer, int size)
{
    // Zero counts as missing too, whereas the product version reads call the library directly and
    // reject only negative results.
    return QLIBCFileGetKeyValue(path, key, buffer, size, 0) > 0;
}

int ToInt(const char* text)
{
    // Base 10 keeps leading zeros harmless: "08" gives 8. Text without a leading number gives 0
    // and no error, which the range checks at the end of each reader rely on.
    return static_cast<int>(strtol(text, nullptr, 10));
}

int VersionCode(int major, int minor)
{
    // Version 7.2 gives 702. The remainder keeps a large minor from spilling into the major part,
    // so 7.102 also gives 702.
    return major * 100 + minor % 100;
}

// N is deduced from the destination array, so a plain pointer does not compile and the bound
// cannot disagree with the field.
template <std::size_t N>
void CopyText(char (&field)[N], const char* text)
{
    snprintf(field, N, "%s", text);
}
}  // namespace

int SystemVersionInfoGet(const char* root, SystemVersionInfo* info, int* failure)
{
    if (root == nullptr || info == nullptr || failure == nullptr) {
        QLOG("bad parameters");
        return -1;
    }
    char unique[kUniqueSize] = "";
    char path[kSystemPathSize];
    // A root of "/" gives three leading slashes, which POSIX resolves like one, so the running
    // system needs no special case.
    snprintf(path, sizeof(path), "%s/%s", root, quor::version::kSystemInfoFile);
    if (!Found(path, "unique", unique, sizeof(unique))) {
        QLOG("fail to read company in %s", path);
        *failure = UPDT_ERR_SYSTEM_MODEL;
        return -1;
    }
    char osName[kOsNameSize] = "";
    if (!Found(path, "os_name", osName, sizeof(osName))) {
        // A missing OS name is no failure, unlike a missing model identity.
        CopyText(osName, quor::version::kDefaultOsName);
    }

    // The path buffer is reused: from here on, reads and messages refer to the VERSION file.
    snprintf(path, sizeof(path), "%s/%s", root, quor::version::kSystemVersionFile);
    char major[kMajorSize] = "";
    char minor[kMinorSize] = "";
    char buildPhase[kBuildPhaseSize] = "";
    char productVersion[kProductVersionSize] = "";
    char buildNumber[kBuildNumberSize] = "";
    if (!Found(path, "majorversion", major, sizeof(major))) {
        QLOG("fail to read major version in %s", path);
        *failure = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (!Found(path, "minorversion", minor, sizeof(minor))) {
        QLOG("fail to read minor version in %s", path);
        *failure = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (!Found(path, "buildphase", buildPhase, sizeof(buildPhase))) {
        QLOG("fail to read buildphase in %s", path);
        *failure = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    // The product version is only shown; a missing one is no failure.
    if (QLIBCFileGetKeyValue(path, "productversion", productVersion, sizeof(productVersion), 0) < 0) {
        QLOG("fail to read porduct version in %s", path);
        productVersion[0] = '\0';
    }
    if (!Found(path, "buildnumber", buildNumber, sizeof(buildNumber))) {
        QLOG("fail to read buildnumber in %s", path);
        *failure = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    // The record is first written here, once every mandatory key has been read. The range check
    // below comes later still, so a call failing there leaves a filled record behind.
    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->buildnumber = ToInt(buildNumber);
    info->buildphase = ToInt(buildPhase);
    info->version_code = VersionCode(info->major, info->minor);
    CopyText(info->unique, unique);
    CopyText(info->os_name, osName);
    CopyText(info->productversion, productVersion);

    // Catches text that converted to 0. A major of 0 cannot pass, since 0.99 gives only 99, while
    // 1.0 gives 100 and is accepted.
    if (info->buildnumber == 0 || info->version_code <= 99) {
        QLOG("bad buildnumber or version of system in [%s]: %s, %s, %s", root, buildNumber, major, minor);
        *failure = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

bool PatchVersionFileUsable(const char* path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes. The mode bit is tested as
    // stored, whoever owns the file.
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IRUSR) != 0 && st.st_size != 0;
}

int PatchVersionInfoGet(const char* directory, PatchVersionInfo* info, int* failure)
{
    if (directory == nullptr || info == nullptr || failure == nullptr) {
        QLOG("bad parameters");
        return -1;
    }
    char path[kPatchPathSize];
    snprintf(path, sizeof(path), "%s/%s", directory, quor::version::kPatchVersionFile);
    if (!PatchVersionFileUsable(path)) {
        QLOG("the file [%s]", path);
        *failure = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    char unique[kUniqueSize] = "";
    if (!Found(path, "unique", unique, sizeof(unique))) {
        *failure = UPDT_ERR_PATCH_MODEL;
        return -1;
    }

    char major[kMajorSize] = "";
    char minor[kMinorSize] = "";
    char buildPhase[kBuildPhaseSize] = "";
    char productVersion[kProductVersionSize] = "";
    char buildNumber[kBuildNumberSize] = "";
    char extractSize[kSizeTextSize] = "";
    char packageSize[kSizeTextSize] = "";
    char indexdbSize[kSizeTextSize] = "";
    char hdpackSize[kSizeTextSize] = "";
    // Each row ties a key to its buffer and log text, so a new mandatory key needs a buffer, a row
    // and a conversion below.
    struct Mandatory {
        const char* key;
        char* buffer;
        int size;
        const char* message;
        bool kib;  // a size in KiB: a negative one is as unusable as none
    };
    // In reading order; the product version sits between build phase and number.
    const Mandatory before[] = {
        {"majorversion", major, sizeof(major), "Fail to read new major version", false},
        {"minorversion", minor, sizeof(minor), "Fail to read new minor version", false},
        {"buildphase", buildPhase, sizeof(buildPhase), "Fail to read new build phase", false},
    };
    const Mandatory after[] = {
        {"buildnumber", buildNumber, sizeof(buildNumber), "Fail to read new build number", false},
        {"extractsize", extractSize, sizeof(extractSize), "Fail to get patch size", true},
        {"packageextractsize", packageSize, sizeof(packageSize), "Fail to get package size", true},
        {"indexdbextractsize", indexdbSize, sizeof(indexdbSize), "Fail to get indexdb size", true},
        {"quorhdpackimgextractsize", hdpackSize, sizeof(hdpackSize), "Fail to get quorhdpack size", true},
    };
    // Generic because the two tables are arrays of different lengths. It stops at the first bad
    // key, so only that one is logged.
    auto readAll = [&](const auto& keys) {
        for (const Mandatory& m : keys) {
            // Found must run first, as it fills the buffer that strtoll parses. A size of 0 is
            // accepted; "-1" is refused with the same message as a missing key.
            if (!Found(path, m.key, m.buffer, m.size) || (m.kib && strtoll(m.buffer, nullptr, 10) < 0)) {
                QLOG("%s", m.message);
                return false;
            }
        }
        return true;
    };
    if (!readAll(before)) {
        *failure = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    if (QLIBCFileGetKeyValue(path, "productversion", productVersion, sizeof(productVersion), 0) < 0) {
        QLOG("Fail to read new product version");
        productVersion[0] = '\0';
    }
    if (!readAll(after)) {
        *failure = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    CopyText(info->unique, unique);
    CopyText(info->productversion, productVersion);
    info->major = ToInt(major);
    info->minor = ToInt(minor);
    info->buildphase = ToInt(buildPhase);
    info->buildnumber = ToInt(buildNumber);
    info->version_code = VersionCode(info->major, info->minor);
    // The same conversion already passed the sign test in readAll, so no size is negative here.
    info->extractsize = strtoll(extractSize, nullptr, 10);
    info->packageextractsize = strtoll(packageSize, nullptr, 10);
    info->indexdbextractsize = strtoll(indexdbSize, nullptr, 10);
    info->quorhdpackimgextractsize = strtoll(hdpackSize, nullptr, 10);

    // The same limits as for an installed system: below 100 and at most 99 are one test for an
    // integer.
    if (info->buildnumber == 0 || info->version_code < 100) {
        QLOG("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, buildNumber, major, minor);
        *failure = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
