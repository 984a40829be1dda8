// Test driver: runs one staging function inside the simulated appliance, from
// the patch directory as the update run does, and prints its result and
// whether /tmpRoot is still mounted afterwards:
//
//   staging_driver [-x] [-r] [-i] [-v VOLUME] STEP PATCHDIR
//
//   STEP   post (UpdatePostAction), stage (PayloadStage), backup
//          (SystemMigrationImageBackup) or remove (StagedPayloadRemove)
//   -x -r -i   decompress, small update, force the image backup
//
// Output: "result N" and "tmpRoot mounted" or "tmpRoot unmounted".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

#include "quor/process.h"
#include "settings.h"
#include "migration_backup.h"
#include "post_action.h"
#include "staging.h"
#include "version.h"

namespace {
bool TmpRootMounted()
{
    std::ifstream mounts("/proc/self/mounts");
    std::string device;
    std::string point;
    std::string rest;
    while (mounts >> device >> point && std::getline(mounts, rest)) {
        if (point == "/tmpRoot") {
            return true;
        }
    }
    return false;
}
}  // namespace

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    int decompress = 0;
    int smallUpdate = 0;
    int force = 0;
    int opt;
    while ((opt = getopt(argc, argv, "xriv:")) != -1) {
        switch (opt) {
        case 'x': decompress = 1; break;
        case 'r': smallUpdate = 1; break;
        case 'i': force = 1; break;
        case 'v': snprintf(gszVolumePath, sizeof(gszVolumePath), "%s", optarg); break;
        default: return 2;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: staging_driver [-x] [-r] [-i] [-v VOLUME] STEP PATCHDIR\n");
        return 2;
    }
    const std::string step = argv[optind];
    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", argv[optind + 1]);
    if (chdir(gszPatchDir) != 0) {
        perror(gszPatchDir);
        return 2;
    }
    PatchVersionInfo patch{};
    int failure = 0;
    const bool haveRecord = PatchVersionInfoGet(".", &patch, &failure) == 0;

    int result = 0;
    if (step == "post") {
        result = UpdatePostAction(haveRecord ? &patch : nullptr, decompress, smallUpdate, force);
    } else if (step == "stage") {
        result = PayloadStage(haveRecord ? &patch : nullptr, decompress);
    } else if (step == "backup") {
        result = SystemMigrationImageBackup();
    } else if (step == "remove") {
        StagedPayloadRemove();
    } else {
        fprintf(stderr, "staging_driver: bad step %s\n", step.c_str());
        return 2;
    }
    printf("result %d\ntmpRoot %s\n", result, TmpRootMounted() ? "mounted" : "unmounted");
    return 0;
}
