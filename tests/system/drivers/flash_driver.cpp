// Test driver: runs the flash plan, backup, write and rollback inside the
// simulated appliance, the way the update run calls them, and prints each
// result on one line.
//
//   flash_driver STEP [ARGS] [STEP [ARGS] ...]
//
// Steps:
//   patchdir DIR      gszPatchDir = DIR, and DIR becomes the working directory
//   read              FlashTableLoad(), then the FIS directory of
//                     gszDevMtdPartition read into memory (kept for the steps below)
//   plan              UPDTInitPatchInfo
//   rows              one line per row of the flash table
//   backup            UPDTBackupOldPartition
//   patch             UPDTDoPatch
//   rollback          UPDTRollBack
//   checksum PATH     UPDTGetChecksum
//   truncate FILE N   cuts FILE to N bytes (an image that changed after the plan)
//   timed STEP ...    runs STEP and prints its duration in microseconds
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "flash/plan.h"
#include "flash/writer.h"
#include "image_tables.h"
#include "quor/process.h"
#include "settings.h"

namespace {

std::vector<FISDirEntry> gFis;

int Count()
{
    return static_cast<int>(gFis.size());
}

// Runs the step at args[0]; returns how many words it used, 0 when unknown.
int Step(char** args, int left)
{
    const std::string step = args[0];
    if (step == "patchdir" && left >= 2) {
        snprintf(gszPatchDir, sizeof gszPatchDir, "%s", args[1]);
        if (chdir(args[1]) != 0) {
            perror("chdir");
            exit(2);
        }
        return 2;
    }
    if (step == "read") {
        FlashTableLoad();
        int bytes = 0;
        const int count = QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
        gFis.assign(count > 0 ? count : 0, FISDirEntry{});
        const int copied = count > 0 ? QUORMTDGetPartitionInfo(gszDevMtdPartition, gFis.data(), bytes, &bytes) : count;
        printf("read entries=%d\n", copied);
        return 1;
    }
    if (step == "plan") {
        printf("plan result=%d\n", UPDTInitPatchInfo(gFis.data(), Count()));
        return 1;
    }
    if (step == "rows") {
        for (int i = 0; i < gFlashTableCount; ++i) {
            const BootImageEntry& r = gFlashTable[i];
            printf("row %s start=0x%X size=0x%X datalen=%d balance=%d extra=%d fneedupdate=%d\n", r.part, r.start,
                   r.size, r.datalen, r.balance, r.extra, r.fneedupdate);
        }
        return 1;
    }
    if (step == "backup") {
        printf("backup result=%d\n", UPDTBackupOldPartition(gFis.data(), Count()));
        return 1;
    }
    if (step == "patch") {
        printf("patch result=%d\n", UPDTDoPatch(gFis.data(), Count()));
        return 1;
    }
    if (step == "rollback") {
        printf("rollback result=%d\n", UPDTRollBack(gFis.data(), Count()));
        return 1;
    }
    if (step == "checksum" && left >= 2) {
        char sum[quor::flash::kChecksumFieldSize] = "x";
        char size[quor::flash::kChecksumFieldSize] = "x";
        const int r = UPDTGetChecksum(args[1], sum, size);
        printf("checksum result=%d sum=[%s] size=[%s]\n", r, sum, size);
        return 2;
    }
    if (step == "truncate" && left >= 3) {
        if (truncate(args[1], atoll(args[2])) != 0) {
            perror("truncate");
            exit(2);
        }
        return 3;
    }
    if (step == "timed" && left >= 2) {
        const auto start = std::chrono::steady_clock::now();
        const int used = Step(args + 1, left - 1);
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        printf("timed %s us=%lld\n", args[1], static_cast<long long>(us));
        return used == 0 ? 0 : used + 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    quor::RestoreChildSignal();
    setvbuf(stdout, nullptr, _IOLBF, 0);
    for (int i = 1; i < argc;) {
        const int used = Step(argv + i, argc - i);
        if (used == 0) {
            fprintf(stderr, "flash_driver: bad step at '%s'\n", argv[i]);
            return 2;
        }
        i += used;
    }
    return 0;
}
