// Test driver: runs the boot-image operations inside the simulated
// appliance on the boot partition table, from inside the patch directory as
// the update run does, and prints one line per step: "STEP RESULT".
//
//   boot_image_driver PATCHDIR [-v VOLUME] [-row PART FILE REQUIRED]... STEP...
//
// -v sets the upgrade volume (default /volume1); -row rows replace the boot
// partition table. Steps, run in order on one table:
//   init                QUORBootInitPatch, then "flags" and the fneedupdate values
//   backup              BootImageBackup
//   install             BootImageInstall with the small-update flag 0
//   install-small       ... with the flag 1
//   restore             BootImageRestore
//   verify              QUORBootVerifyPatch("/tmp/bootmnt")
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "boot/boot_image.h"
#include "boot/checksum.h"
#include "image_tables.h"
#include "paths.h"
#include "quor/process.h"
#include "settings.h"

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    if (argc < 2 || chdir(argv[1]) != 0) {
        fprintf(stderr, "boot_image_driver: no patch directory\n");
        return 2;
    }
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", argv[1]);
    // The test mounts the partition here, as the update run does in its scratch folder.
    snprintf(gszBootMountPoint, sizeof gszBootMountPoint, "%s", "/tmp/bootmnt");
    int count = BootPartitionTableLoad();
    std::vector<BootImageEntry> rows;
    int i = 2;
    while (i < argc && argv[i][0] == '-') {
        if (strcmp(argv[i], "-v") == 0 && i + 1 < argc) {
            snprintf(gszVolumePath, sizeof gszVolumePath, "%s", argv[i + 1]);
            i += 2;
        } else if (strcmp(argv[i], "-row") == 0 && i + 3 < argc) {
            rows.push_back(BootImageEntry{argv[i + 1], argv[i + 2], 0, 0, 0, 0, 0, 0, atoi(argv[i + 3])});
            i += 4;
        } else {
            fprintf(stderr, "boot_image_driver: bad option %s\n", argv[i]);
            return 2;
        }
    }
    BootImageEntry* table = gBootPartitionTable;
    if (!rows.empty()) {
        table = rows.data();
        count = static_cast<int>(rows.size());
    }
    for (; i < argc; ++i) {
        const std::string step = argv[i];
        int result;
        if (step == "init") {
            result = QUORBootInitPatch(table, count);
            printf("init %d flags", result);
            for (int row = 0; row < count; ++row) {
                printf(" %d", table[row].fneedupdate);
            }
            printf("\n");
            continue;
        } else if (step == "backup") {
            result = BootImageBackup(table, count);
        } else if (step == "install") {
            result = BootImageInstall(table, count, 0);
        } else if (step == "install-small") {
            result = BootImageInstall(table, count, 1);
        } else if (step == "restore") {
            result = BootImageRestore(table, count);
        } else if (step == "verify") {
            result = QUORBootVerifyPatch(gszBootMountPoint);
        } else {
            fprintf(stderr, "boot_image_driver: bad step %s\n", step.c_str());
            return 2;
        }
        printf("%s %d\n", step.c_str(), result);
        fflush(stdout);
    }
    return 0;
}
