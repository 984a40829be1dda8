// The post-action: the system-migration backup, then the payload staging.
#include "post_action.h"

#include "migration_backup.h"
#include "quor/log.h"
#include "quor/platform.h"
#include "settings.h"
#include "staging.h"

namespace {
constexpr char kLogUnit[] = "updater";
}  // namespace

int UpdatePostAction(const PatchVersionInfo* patch, int decompress, int smallUpdate, int forceImageBackup)
{
    if ((!smallUpdate || forceImageBackup) && ConfIsUsbBox() == 0) {
        if (SystemMigrationImageBackup() != 0) {
            QLOG("Failed to backup image");
            if (ConfSupportDualHead()) {
                return UPDT_ERR_MIGRATION_BACKUP;
            }
        }
    }
    if (!smallUpdate && PayloadStage(patch, decompress) != 0) {
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    return 0;
}
