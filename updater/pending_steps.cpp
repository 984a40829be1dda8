#include "pending_steps.h"
#include "quor/log.h"
namespace { constexpr char kLogUnit[] = "updater"; }
#define PENDING(...) { QLOG("%s is not part of this build", __func__); return -1; }
int UpgradeAnalyze(int, PatchVersionInfo*) PENDING()
int QUORBootInitPatch(BootImageEntry*, int) PENDING()
int BootImageBackup(BootImageEntry*, int) PENDING()
int BootImageInstall(BootImageEntry*, int, int) PENDING()
int BootImageRestore(BootImageEntry*, int) PENDING()
int UPDTInitPatchInfo(FISDirEntry*, int) PENDING()
int UPDTBackupOldPartition(FISDirEntry*, int) PENDING()
int UPDTDoPatch(FISDirEntry*, int) PENDING()
int UPDTRollBack(FISDirEntry*, int) PENDING()
int UpdatePostAction(const PatchVersionInfo*, int) PENDING()
void StagedPayloadRemove() { QLOG("%s is not part of this build", __func__); }
void ServiceUpgradeReasonReset() { QLOG("%s is not part of this build", __func__); }
