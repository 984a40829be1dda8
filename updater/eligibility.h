// May the installed system take this patch: the version rules (lowest major
// version, mandatory intermediate releases, no downgrade), the analysis that
// an update run makes before writing anything, and the check of a system
// installed on disk from the installer environment.
#pragma once

#include <climits>
#include <string>

#include "version.h"

namespace quor::eligibility {
inline constexpr int kLowestMajor = 2;
// Systems up to this build must go through an intermediate release first.
inline constexpr int kLastIntermediateBuild = 7320;
// Systems up to this build also get the volume space test.
inline constexpr int kLastPackageSizeBuild = 7277;
// Compared over this many characters, ignoring case.
inline constexpr int kUniqueCompareLength = 128;

inline constexpr char kSystemVolumeInsufficient[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

// The release a system must reach before this patch, by its version code and
// build; the first row that matches applies.
struct IntermediateRelease {
    int lowestVersionCode;
    int highestVersionCode;
    int highestBuild;
    const char* message;
};

inline constexpr IntermediateRelease kIntermediateReleases[] = {
    {INT_MIN, 200, INT_MAX, "Please upgrade to KOS 2.1 first."},
    {201, 402, INT_MAX, "Please upgrade to KOS 4.3 first."},
    {403, 499, INT_MAX, "Please upgrade to KOS 5.0 first."},
    {500, INT_MAX, 5564, "Please upgrade to KOS 5.2-5565 first."},
    {500, INT_MAX, kLastIntermediateBuild, "Please upgrade to KOS 6.0-7321 first."},
};

// What the rules decide, before anything is written: the failure number (0
// when the patch may go on), the message for the user when there is one, and
// the history line for the update log when it passed.
struct RulesVerdict {
    int failure = 0;
    const char* message = nullptr;
    std::string history;
};

// The rules without their side effects (the system log aside).
RulesVerdict UpgradeRulesDecide(const SystemVersionInfo& system, const PatchVersionInfo& patch, int installer,
                                int onDisk);
}  // namespace quor::eligibility

// 0 when `patch` may be installed over `system`; -1 with the failure number
// (10, 13 or 20) in *failure otherwise. Writes the intermediate release's
// message to the message file, and the history line to the update log on
// success. A null argument logs "bad parameters" and stores nothing.
int UpgradeRulesCheck(const SystemVersionInfo* system, const PatchVersionInfo* patch, int installer, int onDisk,
                      int* failure);

// Reads the patch record from gszPatchDir into *patch and decides whether the
// running system may take it (and, with `installer`, the system on disk too).
// 0, or a failure number: 5, 6, 7, 8, 9, 10, 12, 13, 16 or 20.
int UpgradeAnalyze(int installer, PatchVersionInfo* patch);

// The -d check in the installer environment: the system on the disk against
// the patch whose VERSION lies in `patchDir`. 0 when it may take the patch or
// holds no readable system; else 5, 7, 9, 10 or 13.
int UpgradeDiskCheck(const char* patchDir);
