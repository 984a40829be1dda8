// The entry point: start-up, the banner, the command line and the dispatch
// to one run mode.
#include "updater.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "eligibility.h"
#include "compatibility.h"
#include "hooks.h"
#include "paths.h"
#include "progress.h"
#include "quor/log.h"
#include "quor/platform.h"
#include "quor/scratch.h"
#include "sequence.h"
#include "settings.h"

namespace {
constexpr char kLogUnit[] = "updater";
constexpr char kOptions[] = "hgxspv:ir:d:a:f:b:k:l:";

// Texts of the banner, stored `shift` codes below what is printed.
template <std::size_t N>
struct ShiftedText {
    std::array<char, N - 1> codes{};
    int shift;
    consteval ShiftedText(const char (&text)[N], int by) : shift(by)
    {
        for (std::size_t i = 0; i + 1 < N; ++i) {
            codes[i] = static_cast<char>(text[i] - by);
        }
    }
    void Print() const
    {
        for (char code : codes) {
            putchar(code + shift);
        }
    }
};

constexpr ShiftedText kBannerHead("KOS updater v1 (C) ", 1);
constexpr ShiftedText kBannerTail(" Quor Networks. All rights reserved.", 3);
static_assert(kBannerHead.codes.size() == 19 && kBannerTail.codes.size() == 36);

constexpr const char* kUsage[] = {
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]",
    " -g: for group update",
    " -v: specify an avaible volume for upgrade task.",
    " -x: decompress hda1.tgz to QuorUpgrade.tar, default to mv hda1.tgz to QuorUpgrade.tar.gz",
    " -d: specify an upd@ter path and check version of system on disk.",
    " -a: check the recover patch is available or not.",
    " -k: execute pre/post hook",
};

// The year is the last blank-separated word of the build date; a date without
// a blank prints no banner at all.
void PrintBanner(const char* buildDate)
{
    const std::string_view date(buildDate, strnlen(buildDate, 16));
    const std::size_t blank = date.rfind(' ');
    if (blank == std::string_view::npos) {
        return;
    }
    kBannerHead.Print();
    fwrite(date.data() + blank + 1, 1, date.size() - blank - 1, stdout);
    kBannerTail.Print();
    putchar('\n');
}

void PrintUsage()
{
    PrintBanner(__DATE__);
    for (const char* line : kUsage) {
        puts(line);
    }
}

struct RunOptions {
    bool smallUpdate = false;
    bool finishWithS = false;
    bool forceImageBackup = false;
    bool decompress = false;
    bool preHook = false;
    bool postHook = false;
    bool report = false;
    bool diskCheck = false;
    bool recoverCheck = false;
    char recoverRoot[32] = "";
};

int RejectCommandLine()
{
    UpdateProgressSet('A', kProgressBadCommandLine);
    return -1;
}

// With -d, gszVolumePath is the folder that holds the patch's VERSION.
int RunDiskCheck()
{
    return UpgradeDiskCheck(gszVolumePath);
}

// The recovery copy of the patch lies below the given root; the root and the
// suffix are simply joined, so "/" gives a doubled slash.
int RunRecoverPatchCheck(const RunOptions& opts)
{
    char path[1024];
    snprintf(path, sizeof(path), "%s%s", opts.recoverRoot, quor::paths::kRecoverPatchSuffix);
    if (QUORBootVerifyPatch(path) != 0) {
        QLOG("fail to verify recover patch at %s", path);
        return -1;
    }
    return 0;
}

int RunReport()
{
    return CheckCompatibility();
}

int RunHooks(bool pre)
{
    return UpgradeHooksRun(pre ? 1 : 0);
}

int RunUpdate(const RunOptions& opts, const char* invocationPath)
{
    // A message left by another user must not speak for this run.
    StatusFileClaim(quor::paths::kMessageFile);
    StatusFileClaim(quor::paths::kProgressFile);
    UpdateRunFlags flags;
    flags.invocationPath = invocationPath;
    flags.smallUpdate = opts.smallUpdate;
    flags.finishWithS = opts.finishWithS;
    flags.forceImageBackup = opts.forceImageBackup;
    flags.decompress = opts.decompress;
    return UpdateSequenceRun(flags);
}

int RunMode(const RunOptions& opts, const char* invocationPath)
{
    if (opts.diskCheck) {
        if (!gbNetworkInstall) {
            QLOG("Bad parameters: is network install: %d", gbNetworkInstall);
            return -1;
        }
        return RunDiskCheck();
    }
    if (opts.recoverCheck) {
        return RunRecoverPatchCheck(opts);
    }
    if (!gbNetworkInstall) {
        if (opts.report) {
            return RunReport();
        }
        if (opts.preHook || opts.postHook) {
            return RunHooks(opts.preHook);
        }
    }
    return RunUpdate(opts, invocationPath);
}

// What the management software reads after the run is root's or absent,
// whatever another user planted at the names while it ran; and the run's
// scratch folder goes.
void EndRun()
{
    StatusFileClaim(quor::paths::kMessageFile);
    StatusFileClaim(quor::compatibility::kReasonFile);
    quor::scratch::Remove();
}

void DisableNcqInInstaller()
{
    if (access(quor::paths::kDisableNcqScript, F_OK) != 0) {
        return;
    }
    // A constant path: the shell sees nothing from outside.
    const int status = system(quor::paths::kDisableNcqScript);
    if (status != -1 && status / 256 == 0 && WIFEXITED(status)) {
        QLOG("Disable NCQ done");
    }
}
}  // namespace

int UpdaterMain(int argc, char* argv[])
{
    // Every file and folder the run makes is root's alone, whatever umask
    // the caller left; the /tmp files also set their modes themselves.
    umask(022);
    gbEmmcBoot = ConfDefaultsFlagGet("support_emmc_boot");
    QLOG("Start of the updater...");
    UpdateLogWrite("Start of the update...");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", quor::paths::kDefaultVolume);

    RunOptions opts;
    int opt;
    while ((opt = getopt(argc, argv, kOptions)) != -1) {
        switch (opt) {
        case 'h':
            PrintUsage();
            return 0;
        case 'g':
            gbGroupUpdate = 1;
            if (gbEmmcBoot) {
                snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", quor::paths::kGroupUpdateVolume);
            }
            break;
        case 'x':
            opts.decompress = true;
            break;
        case 's':
            opts.finishWithS = true;
            break;
        case 'p':
            opts.report = true;
            snprintf(gszProgramPath, sizeof(gszProgramPath), "%s", argv[0]);
            break;
        case 'v':
            snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            break;
        case 'i':
            opts.forceImageBackup = true;
            break;
        case 'r':
            snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            opts.smallUpdate = true;
            break;
        case 'd':
            snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg);
            opts.diskCheck = true;
            break;
        case 'a':
            snprintf(opts.recoverRoot, sizeof(opts.recoverRoot), "%s", optarg);
            opts.recoverCheck = true;
            break;
        case 'k':
            if (strcmp(optarg, "pre") == 0) {
                opts.preHook = true;
            } else if (strcmp(optarg, "post") == 0) {
                opts.postHook = true;
            } else {
                QLOG("updater: invalid option for -k [pre/post]");
                return RejectCommandLine();
            }
            break;
        case 'l':
            if (optarg[0] != '\0') {
                snprintf(gszLanguage, sizeof(gszLanguage), "%s", optarg);
            }
            break;
        default:  // -f, -b, unknown letters and missing arguments
            QLOG("updater: invalid option [%c]", opt);
            return RejectCommandLine();
        }
    }

    if (access(quor::paths::kInitrd, F_OK) != 0) {
        gbNetworkInstall = 1;
    }
    if (gbNetworkInstall) {
        DisableNcqInInstaller();
    }

    const int result = RunMode(opts, argv[0]);
    EndRun();
    return result;
}
