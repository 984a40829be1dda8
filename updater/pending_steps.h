// Steps of the update run whose modules have not landed yet. Each refuses.
#pragma once
#include "flash/mtd.h"
#include "image_tables.h"
#include "version.h"
int UpgradeAnalyze(int installer, PatchVersionInfo* patch);
int QUORBootInitPatch(BootImageEntry* table, int count);
int BootImageBackup(BootImageEntry* table, int count);
int BootImageInstall(BootImageEntry* table, int count, int smallUpdate);
int BootImageRestore(BootImageEntry* table, int count);
int UPDTInitPatchInfo(FISDirEntry* dir, int count);
int UPDTBackupOldPartition(FISDirEntry* dir, int count);
int UPDTDoPatch(FISDirEntry* dir, int count);
int UPDTRollBack(FISDirEntry* dir, int count);
int UpdatePostAction(const PatchVersionInfo* patch, int decompress);
void StagedPayloadRemove();
void ServiceUpgradeReasonReset();
