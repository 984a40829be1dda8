// May the installed system take this patch: the version rules.
#include "eligibility.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "capacity.h"
#include "execute.h"
#include "paths.h"
#include "progress.h"
#include "quor/disk.h"
#include "quor/log.h"
#include "settings.h"

namespace {
constexpr char kLogUnit[] = "updater";

using namespace quor::eligibility;

void WriteUserMessage(const char* text)
{
    // The refusal stands whether or not the user gets to read why.
    if (UpdateMessageSet(text) < 0) {
        QLOG_LIBFAIL("Failed to QLIBCFileSetKeyValue");
    }
}

const char* IntermediateReleaseMessage(int versionCode, int buildnumber)
{
    for (const IntermediateRelease& row : kIntermediateReleases) {
        if (versionCode >= row.lowestVersionCode && versionCode <= row.highestVersionCode &&
            buildnumber <= row.highestBuild) {
            return row.message;
        }
    }
    return nullptr;
}

std::string HistoryLine(const SystemVersionInfo& system, const PatchVersionInfo& patch)
{
    char line[1024];
    if (system.productversion[0] != '\0') {
        snprintf(line, sizeof(line), "Upgrade from version %s.%d to version %s.%d", system.productversion,
                 system.buildnumber, patch.productversion, patch.buildnumber);
    } else {
        snprintf(line, sizeof(line), "Upgrade from version %d.%d.%d.%d to version %s.%d", system.major,
                 system.minor, system.buildphase, system.buildnumber, patch.productversion, patch.buildnumber);
    }
    return line;
}

// Unmounts /tmpRoot when it leaves scope, in the installer environment only.
class TmpRootGuard {
public:
    explicit TmpRootGuard(bool active) : active_(active) {}
    ~TmpRootGuard()
    {
        if (active_) {
            RootPartitionUnmount(quor::paths::kTmpRoot);
        }
    }
    TmpRootGuard(const TmpRootGuard&) = delete;
    TmpRootGuard& operator=(const TmpRootGuard&) = delete;

private:
    bool active_;
};

// Mounts the system partition of this model at /tmpRoot; false (logged) when
// that fails.
bool MountDiskSystem()
{
    char device[32] = "";
    if (DiskSysDevicePathGet(device, sizeof(device)) != 0 || RootPartitionMount(device) != 0) {
        QLOG("fail to mount root partition at %s", quor::paths::kTmpRoot);
        return false;
    }
    return true;
}

// The system on the mounted disk against the patch; a disk without a
// readable system passes.
int CheckDiskSystem(const PatchVersionInfo& patch)
{
    SystemVersionInfo disk{};
    int failure = 0;
    if (SystemVersionInfoGet(quor::paths::kTmpRoot, &disk, &failure) != 0) {
        return 0;
    }
    if (UpgradeRulesCheck(&disk, &patch, 1, 1, &failure) != 0) {
        return failure;
    }
    return 0;
}
}  // namespace

namespace quor::eligibility {
RulesVerdict UpgradeRulesDecide(const SystemVersionInfo& system, const PatchVersionInfo& patch, int installer,
                                int onDisk)
{
    RulesVerdict verdict;
    if (system.major < kLowestMajor || patch.major < kLowestMajor) {
        QLOG("orgMajorVersion=%d, patch version: %d", system.major, patch.major);
        verdict.failure = UPDT_ERR_MAJOR_TOO_LOW;
        return verdict;
    }
    if (!installer && system.buildnumber <= kLastIntermediateBuild) {
        QLOG("orgKOSVersion=%d", system.version_code);
        verdict.failure = UPDT_ERR_VERSION_TOO_OLD;
        verdict.message = IntermediateReleaseMessage(system.version_code, system.buildnumber);
        return verdict;
    }
    QLOG("orgBuildNumber = %d, newBuildNumber=%d", system.buildnumber, patch.buildnumber);
    // A system on disk or under the installer may take the build it already has.
    const bool newEnough = (installer || onDisk) ? patch.buildnumber >= system.buildnumber
                                                 : patch.buildnumber > system.buildnumber;
    if (!newEnough) {
        verdict.failure = UPDT_ERR_BUILD_NOT_NEWER;
        return verdict;
    }
    verdict.history = HistoryLine(system, patch);
    return verdict;
}
}  // namespace quor::eligibility

int UpgradeRulesCheck(const SystemVersionInfo* system, const PatchVersionInfo* patch, int installer, int onDisk,
                      int* failure)
{
    if (system == nullptr || patch == nullptr || failure == nullptr) {
        QLOG("bad parameters");
        return -1;
    }
    const RulesVerdict verdict = UpgradeRulesDecide(*system, *patch, installer, onDisk);
    if (verdict.message != nullptr) {
        WriteUserMessage(verdict.message);
    }
    if (verdict.failure != 0) {
        *failure = verdict.failure;
        return -1;
    }
    UpdateLogWrite(verdict.history.c_str());
    return 0;
}

int UpgradeAnalyze(int installer, PatchVersionInfo* patch)
{
    if (patch == nullptr) {
        QLOG("bad parameters");
        return UPDT_ERR_PATCH_VERSION;
    }
    *patch = PatchVersionInfo{};
    int failure = 0;
    if (PatchVersionInfoGet(gszPatchDir, patch, &failure) != 0) {
        return failure;
    }
    const TmpRootGuard unmount(installer != 0);

    if (!SystemPartitionCapacityCheck(patch->extractsize)) {
        WriteUserMessage(kSystemVolumeInsufficient);
        return UPDT_ERR_CAPACITY;
    }
    SystemVersionInfo running{};
    if (SystemVersionInfoGet("/", &running, &failure) != 0) {
        return failure;
    }
    if (UpgradeRulesCheck(&running, patch, installer, 0, &failure) != 0) {
        return failure;
    }
    if (strncasecmp(running.unique, patch->unique, kUniqueCompareLength) != 0) {
        QLOG("Org Unique = [%s], New Unique=[%s]", running.unique, patch->unique);
        return UPDT_ERR_MODEL_MISMATCH;
    }
    if (running.buildnumber <= kLastPackageSizeBuild && CheckPackageSize(patch->packageextractsize) != 0) {
        return UPDT_ERR_CAPACITY;
    }
    if (installer) {
        if (!MountDiskSystem()) {
            return UPDT_ERR_MOUNT_ROOT;
        }
        return CheckDiskSystem(*patch);
    }
    return 0;
}

int UpgradeDiskCheck(const char* patchDir)
{
    int result = 0;
    if (!MountDiskSystem()) {
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        SystemVersionInfo disk{};
        PatchVersionInfo patch{};
        int failure = 0;
        if (SystemVersionInfoGet(quor::paths::kTmpRoot, &disk, &failure) != 0) {
            result = 0;  // a disk without a readable system passes
        } else if (PatchVersionInfoGet(patchDir, &patch, &failure) != 0) {
            result = failure;
        } else if (UpgradeRulesCheck(&disk, &patch, 1, 1, &failure) != 0) {
            result = failure;
        }
    }
    RootPartitionUnmount(quor::paths::kTmpRoot);
    return result;
}
