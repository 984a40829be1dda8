// The post-action of an update run: the system-migration backup
// (migration_backup.h), then the payload staging (staging.h).
#pragma once

#include "version.h"

// Run from the patch directory with gszPatchDir and gszVolumePath set: the
// system-migration backup (unless a small update without
// `forceImageBackup`, or a usbbox model), then, unless a small update, the
// payload staging. 0, 61 (backup failed on a dual-head system) or 26
// (staging failed, the staged files removed again). `patch` holds the
// unpacked sizes; null counts as all sizes 0.
int UpdatePostAction(const PatchVersionInfo* patch, int decompress, int smallUpdate = 0,
                     int forceImageBackup = 0);
