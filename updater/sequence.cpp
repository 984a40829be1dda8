// The normal update run as its steps: the patch directory, the checks, the
// eMMC and flash parts, the post-action, and the endings and rollback.
#include "sequence.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include <strings.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "boot/boot_image.h"
#include "boot/checksum.h"
#include "eligibility.h"
#include "execute.h"
#include "flash/mtd.h"
#include "flash/plan.h"
#include "flash/raw_copies.h"
#include "flash/writer.h"
#include "image_tables.h"
#include "paths.h"
#include "post_action.h"
#include "progress.h"
#include "quor/keyvalue.h"
#include "quor/log.h"
#include "quor/mount_table.h"
#include "quor/process.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"
#include "reason_reset.h"
#include "settings.h"
#include "staging.h"
#include "version.h"

// The number of the appliance kernel's flash-buffer call is a build setting:
// other kernels use the same number for something else.
#ifndef QUOR_FLASH_BUFFER_SYSCALL
#error "QUOR_FLASH_BUFFER_SYSCALL must be set by the build"
#endif

namespace {
constexpr char kLogUnit[] = "updater";

constexpr char kPatchSubdir[] = "upd@te";
constexpr char kPatchVersionFile[] = "VERSION";
constexpr char kPrepareProgram[] = "updater_manutil";
constexpr char kNoFlashMarker[] = "noflashupdate";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kRebootMessage[] = "Please reboot the system and upgrade immediately.";
constexpr char kCongratulations[] = "Congratulations!! The update has been completed!!";
constexpr char kFlashUnrestoredMessage[] = "The flash could not be restored. Do not restart the appliance.";
constexpr char kFlashUnrestoredLog[] = "The flash could not be restored: do not restart the appliance.";
constexpr char kFlashNeitherImage[] = "[%s] holds neither the old nor the new image";
constexpr char kEarlierCopiesKept[] =
    "The raw copies of an earlier run are kept: the flash holds neither them nor the new images.";
constexpr char kFlashKeepsNewImages[] = "The old flash images could not be restored: the flash holds the new ones.";
constexpr char kVolumeRefusedMessage[] =
    "The volume %s cannot take the update: it must be a folder of root's that no one else can write.";
constexpr char kEmmcKeepsNewImages[] =
    "The eMMC boot partition keeps the new images as well: the appliance boots the new ones.";
constexpr char kFlashBeyondUnrestored[] =
    "The old flash images are restored, not all data beyond them: the raw copies stay in b@ckup.";
constexpr char kEmmcUnrestoredMessage[] =
    "The eMMC boot partition could not be restored. Do not restart the appliance.";
constexpr char kEmmcUnrestoredLog[] =
    "The eMMC boot partition could not be restored: do not restart the appliance.";
// What a file on the boot partition holds, by BootFileSet.
constexpr const char* kEmmcHolds[] = {
    "[%s] on the eMMC boot partition holds the old image",
    "[%s] on the eMMC boot partition holds the new image",
    "[%s] on the eMMC boot partition holds neither the old nor the new image",
};

// The flash driver's buffer, reserved for the flash stage and released at
// the end. Kernels without the call (ENOSYS) need no buffer.
long FlashDriverBuffer(int reserve)
{
    return syscall(QUOR_FLASH_BUFFER_SYSCALL, reserve);
}

bool Exists(const char* path)
{
    return access(path, F_OK) == 0;
}

// A patch found from a bare program name lies in upd@te on the volume; with
// -g on eMMC models the volume is /tmp, where anyone may make that folder
// and fill it with a program the run starts as root. Only a real directory
// of root's that no one else can write is taken.
bool RootOnlyDirectory(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A program from the patch runs as root: only when it, and every folder from
// the patch folder `folder` down to it, are root's alone (quor/trust.h);
// otherwise whoever can write one of them chooses what root runs.
bool PatchProgramTrusted(const char* folder, const char* name)
{
    const quor::UniqueFd dir(open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string why;
    if (!dir) {
        why = std::string(folder) + ": " + strerror(errno);
    } else if (quor::trust::TrustedProgram(dir.Get(), name, why)) {
        return true;
    }
    QLOG("refusing to run [%s/%s]: %s", gszPatchDir, name, why.c_str());
    return false;
}

enum class Ending {
    Common,    // straight to the common end
    Rollback,  // undo what was written, then the common end
};

class UpdateRun {
public:
    explicit UpdateRun(const UpdateRunFlags& flags) : flags_(flags) {}
    int Run();

private:
    // Each stage returns 0 to go on, or sets failure_ and returns the ending.
    bool EnterPatchDirectory(bool again = false);
    bool RunChecks();
    bool SmallUpdateIdentityCheck();
    bool RunPrepareProgram();
    bool VolumeUsable();
    bool FlashStage(Ending& ending);
    bool EmmcPart();
    bool FlashPart(Ending& ending);
    bool PostAction();
    void Succeed();
    void RollBack();
    void SettleFlash();
    void RestoreEmmcImages();
    bool RestoreBootPartition();
    void EmmcUnrestored(const std::vector<BootFileHolds>& held);
    void RemoveFlashBackups();
    int CommonEnd();
    int FailureEnd();

    bool Fail(int failure)
    {
        failure_ = failure;
        return false;
    }
    void Progress(int value) { UpdateProgressSet(letter_, value); }
    // On eMMC models the flash values sit above those of the boot partition.
    int FlashValue(int plain, int emmc) const { return gbEmmcBoot ? emmc : plain; }

    const UpdateRunFlags& flags_;
    quor::UniqueFd saved_;
    int failure_ = 0;
    char letter_ = 'A';
    bool flashSkipped_ = false;
    // The success record is written and the flash backups are gone: from
    // here on nothing may turn the run into a failure.
    bool succeeded_ = false;
    bool emmcWritten_ = false;      // the eMMC part installed the new boot images
    bool emmcUnrestored_ = false;   // the eMMC restore failed: the run says what the partition holds
    bool flashWritten_ = false;     // the flash part reached the writing
    bool flashKeptNew_ = false;     // the rollback completed the new flash images instead
    bool flashUnrestored_ = false;  // the flash holds neither whole image set
    bool keptCopies_ = false;       // the raw copies are an earlier run's
    std::unique_ptr<unsigned char[]> partitions_;
    int partitionCount_ = 0;
    PatchVersionInfo patch_{};
};

// Saves the current directory, derives the patch directory from the
// invocation path and changes into it.
bool UpdateRun::EnterPatchDirectory(bool again)
{
    const int fd = open(".", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        QLOG("fail to open current directory. errno=%d, %s", errno, strerror(errno));
        return Fail(UPDT_ERR_OPEN_CWD);
    }
    // Entered again, the current directory is the patch directory already:
    // the run keeps the one it started in, to return there at the end, and
    // the absolute patch directory found the first time. The invocation
    // path may be relative to where the run started, not to here.
    if (again) {
        close(fd);
        if (chdir(gszPatchDir) != 0) {
            QLOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
            return Fail(UPDT_ERR_CHDIR_PATCH);
        }
        return true;
    }
    saved_.Reset(fd);

    snprintf(gszPatchDir, sizeof(gszPatchDir), "%s", flags_.invocationPath);
    char* slash = strrchr(gszPatchDir, '/');
    const bool bareName = slash == nullptr;
    if (!bareName) {
        *slash = '\0';
    } else {
        snprintf(gszPatchDir, sizeof(gszPatchDir), "%s/%s", gszVolumePath, kPatchSubdir);
    }
    // "/updater" leaves an empty name, which is the root.
    if (chdir(gszPatchDir[0] ? gszPatchDir : "/") != 0) {
        QLOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return Fail(UPDT_ERR_CHDIR_PATCH);
    }
    if (bareName) {
        // The folder entered must be the one looked at: no link, no swap.
        struct stat named {};
        struct stat entered {};
        if (lstat(gszPatchDir, &named) != 0 || stat(".", &entered) != 0 || !RootOnlyDirectory(named) ||
            named.st_dev != entered.st_dev || named.st_ino != entered.st_ino) {
            QLOG("refusing the patch folder [%s]: not a directory of root's that only root can write",
                 gszPatchDir);
            return Fail(UPDT_ERR_CHDIR_PATCH);
        }
    }
    if (getcwd(gszPatchDir, sizeof(gszPatchDir)) == nullptr) {
        QLOG("fail to chdir, errno = %d, %s", errno, strerror(errno));
        return Fail(UPDT_ERR_CHDIR_PATCH);
    }
    return true;
}

bool UpdateRun::SmallUpdateIdentityCheck()
{
    SystemVersionInfo system{};
    int unused = 0;
    if (SystemVersionInfoGet("/", &system, &unused) != 0) {
        return false;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", gszPatchDir, kPatchVersionFile);
    if (!PatchVersionFileUsable(path)) {
        QLOG("the file [%s] is not exist", path);
        return false;
    }
    char unique[129] = "";
    if (QLIBCFileGetKeyValue(path, "unique", unique, sizeof(unique), 0) <= 0) {
        QLOG("Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(system.unique, unique, 128) != 0) {
        QLOG("Org Unique = [%s], New Unique=[%s]", system.unique, unique);
        return false;
    }
    return true;
}

bool UpdateRun::RunChecks()
{
    if (flags_.smallUpdate) {
        if (!SmallUpdateIdentityCheck()) {
            QLOG("fail to analyze smallupdate Unique");
            return Fail(UPDT_ERR_MODEL_MISMATCH);
        }
        return true;
    }
    if (gbGroupUpdate) {
        return true;
    }
    const int result = UpgradeAnalyze(gbNetworkInstall, &patch_);
    if (result != 0) {
        QLOG("fail to analyze, error = %d, %s", result, strerror(errno));
        return Fail(result);
    }
    return true;
}

// The volume receives the boot images' backup and the staged payload, which
// the next boot installs as the root file system: whoever else could write
// its folder could swap or append to them after the run. Refused before
// anything is written, as a volume that cannot take the update. A group
// update writes nothing there.
bool UpdateRun::VolumeUsable()
{
    if (gbGroupUpdate || (flags_.smallUpdate && !gbEmmcBoot)) {
        return true;
    }
    std::string why;
    if (quor::trust::OpenTrusted(AT_FDCWD, gszVolumePath, quor::trust::Kind::Folder, why)) {
        return true;
    }
    QLOG("refusing the volume [%s]: %s", gszVolumePath, why.c_str());
    char message[160];
    snprintf(message, sizeof(message), kVolumeRefusedMessage, gszVolumePath);
    UpdateMessageSet(message);
    return Fail(UPDT_ERR_CAPACITY);
}

// The patch's own preparation program; its failure does not stop the run,
// but one that others could have written is not run at all.
bool UpdateRun::RunPrepareProgram()
{
    char path[256];
    snprintf(path, sizeof(path), "%s/%s", gszPatchDir, kPrepareProgram);
    struct stat st {};
    if (lstat(path, &st) != 0) {
        return true;
    }
    if (!PatchProgramTrusted(gszPatchDir, kPrepareProgram)) {
        return Fail(UPDT_ERR_CHDIR_PATCH);
    }
    QLOG("%s exist, execute %s", path, path);
    if (QLIBCExec(path, gszPatchDir, gszVolumePath, nullptr, nullptr) != 0) {
        QLOG("Fail to execute %s", path);
    }
    return true;
}

// The boot images as files on the eMMC boot partition. Every failure here
// ends the run without a rollback: nothing has reached the raw flash yet.
bool UpdateRun::EmmcPart()
{
    // Nothing may be copied into a bare folder in place of the partition.
    if (!BootPartitionMount()) {
        return Fail(UPDT_ERR_PLAN);
    }
    auto failWith = [&](int failure) {
        RootPartitionUnmount(gszBootMountPoint);
        return Fail(failure);
    };

    Progress(10);
    if (QUORBootInitPatch(gBootPartitionTable, kBootPartitionTableCount) < 0) {
        QLOG("Fail to initialize patch info");
        return failWith(UPDT_ERR_PLAN);
    }
    Progress(20);
    if (!gbGroupUpdate && BootImageBackup(gBootPartitionTable, kBootPartitionTableCount) < 0) {
        QLOG("failed to backup images");
        return failWith(UPDT_ERR_BACKUP);
    }
    Progress(30);
    if (BootImageInstall(gBootPartitionTable, kBootPartitionTableCount, flags_.smallUpdate) != 0) {
        QLOG("failed to install images");
        // A group update took no backup to restore from.
        if (!gbGroupUpdate) {
            RestoreBootPartition();
        }
        return failWith(UPDT_ERR_EMMC_INSTALL);
    }
    Progress(40);
    if (QUORBootVerifyPatch(gszBootMountPoint) != 0) {
        QLOG("failed to verify images");
        if (!gbGroupUpdate) {
            RestoreBootPartition();
        }
        return failWith(UPDT_ERR_EMMC_VERIFY);
    }
    Progress(50);
    RootPartitionUnmount(gszBootMountPoint);
    emmcWritten_ = true;
    return true;
}

// The raw flash: read the FIS directory, plan, back up, write and verify.
bool UpdateRun::FlashPart(Ending& ending)
{
    // The copies an earlier run recorded are the only way back when it was
    // cut in its window: then they, and the directory they came from, are
    // this run's, and the flash as it stands now is never copied over them.
    quor::flash::CopiesRecord earlier;
    const bool recorded = !gbGroupUpdate && quor::flash::ReadWholeCopies(earlier);

    auto allocate = [&](size_t size) {
        partitions_.reset(new (std::nothrow) unsigned char[size > 0 ? size : 1]());
        if (!partitions_) {
            QLOG("malloc fail, errno = %d, %s", errno, strerror(errno));
        }
        return static_cast<bool>(partitions_);
    };
    int bytes = 0;
    int count = QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
    if (count >= 0) {
        if (!allocate(static_cast<size_t>(bytes))) {
            return Fail(UPDT_ERR_EMMC_VERIFY);
        }
        count = QUORMTDGetPartitionInfo(gszDevMtdPartition, partitions_.get(), bytes, &bytes);
    }
    const auto* read = reinterpret_cast<const FISDirEntry*>(partitions_.get());
    if (recorded && quor::flash::EarlierCopiesNeeded(earlier, std::vector<FISDirEntry>(read, read + std::max(count, 0)))) {
        const size_t size = earlier.directory.size() * sizeof(FISDirEntry);
        if (!allocate(size)) {
            return Fail(UPDT_ERR_EMMC_VERIFY);
        }
        memcpy(partitions_.get(), earlier.directory.data(), size);
        count = static_cast<int>(earlier.directory.size());
        keptCopies_ = true;
        QLOG("%s [%s]", kEarlierCopiesKept, quor::flash::CopiesRecordPath().c_str());
        UpdateLogWrite(kEarlierCopiesKept);
    } else if (count < 0) {
        QLOG("fail to get partition info");
        return Fail(UPDT_ERR_READ_FIS);
    }
    partitionCount_ = count;
    auto* dir = reinterpret_cast<FISDirEntry*>(partitions_.get());
    QLOG("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        QLOG("[%.16s]  0x%08X  0x%08X  0x%08X\n", dir[i].name, dir[i].flash_base, dir[i].size,
             dir[i].data_length);
    }

    Progress(FlashValue(10, 60));
    if (UPDTInitPatchInfo(dir, count) < 0) {
        QLOG("fail to initialize patch info ");
        return Fail(UPDT_ERR_PLAN);
    }
    Progress(FlashValue(20, 70));
    if (!gbGroupUpdate && !keptCopies_ && UPDTBackupOldPartition(dir, count) < 0) {
        QLOG("fail to backup old patch info ");
        // Copies without their record are no way back for anyone.
        RemoveFlashBackups();
        return Fail(UPDT_ERR_BACKUP);
    }
    Progress(FlashValue(60, 80));
    // Entries are rewritten by name: a directory the earlier run left torn
    // gets its copy back first.
    if ((keptCopies_ && UPDTMendFisDirectory(dir, count) != 0) || UPDTDoPatch(dir, count) < 0) {
        QLOG("fail to patch new binaries!!");
        ending = Ending::Rollback;
        return Fail(UPDT_ERR_FLASH_WRITE);
    }
    Progress(100);
    QLOG("==== Finish flash update ====");
    return true;
}

bool UpdateRun::FlashStage(Ending& ending)
{
    if (gbEmmcBoot) {
        BootPartitionTableLoad();
        QLOG("The Emmc exist.");
    }
    snprintf(gszDevMtdPartition, sizeof(gszDevMtdPartition), "%s", "/dev/mtd5");
    FlashTableLoad();
    QLOG("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);

    if (!EnterPatchDirectory(true)) {
        return false;
    }

    Progress(10);
    if (FlashDriverBuffer(1) != 0) {
        const int error = errno;
        QLOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
        if (error != ENOSYS) {
            UpdateMessageSet(kRebootMessage);
            return Fail(UPDT_ERR_FLASH_BUFFER);
        }
    }

    letter_ = 'P';
    Progress(0);
    const int bootLoader = QUORRedBootUpdCheckAndApply();
    if (bootLoader == kBootLoaderUntrusted) {
        return Fail(UPDT_ERR_CHDIR_PATCH);
    }
    if (bootLoader < 0) {
        QLOG("fail to check if the uboot update is needed");
        return Fail(UPDT_ERR_PLAN);
    }
    if (gbEmmcBoot && !EmmcPart()) {
        return false;
    }
    const bool flashDone = FlashPart(ending);
    flashWritten_ = flashDone || ending == Ending::Rollback;
    // A flash part that stopped before it wrote leaves the flash and the root
    // file system old: the eMMC must not boot the new kernel over them.
    if (!flashWritten_) {
        RestoreEmmcImages();
    }
    return flashDone;
}

bool UpdateRun::PostAction()
{
    letter_ = 'C';
    Progress(0);
    if (!gbGroupUpdate) {
        const int result = UpdatePostAction(&patch_, flags_.decompress ? 1 : 0, flags_.smallUpdate ? 1 : 0,
                                            flags_.forceImageBackup ? 1 : 0);
        if (result != 0) {
            return Fail(result);
        }
    }
    Progress(100);
    QLOG("==== Finish updater post-action ====");
    return true;
}

void UpdateRun::RemoveFlashBackups()
{
    const std::string path = quor::flash::RawCopiesFolder();
    const int result = QLIBCExec("/bin/rm", "-rf", path.c_str(), nullptr, nullptr);
    if (result != 0) {
        QLOG("fail to remove %s [%d]", path.c_str(), result);
    }
}

void UpdateRun::Succeed()
{
    letter_ = flags_.finishWithS ? 'S' : 'R';
    Progress(0);
    succeeded_ = true;
    QLOG("%s", kCongratulations);
    UpdateLogWrite(kCongratulations);
    RemoveFlashBackups();
}

// A boot partition that did not get its old images back, told with what
// each file holds now: booting it may start a kernel without its ramdisk.
void UpdateRun::EmmcUnrestored(const std::vector<BootFileHolds>& held)
{
    emmcUnrestored_ = true;
    QLOG("%s", kEmmcUnrestoredLog);
    // The flash's own warning says as much and stays.
    if (!flashUnrestored_) {
        UpdateMessageSet(kEmmcUnrestoredMessage);
    }
    UpdateLogWrite(kEmmcUnrestoredLog);
    for (const BootFileHolds& file : held) {
        char line[160];
        snprintf(line, sizeof(line), kEmmcHolds[static_cast<int>(file.set)], file.file.c_str());
        QLOG("%s", line);
        UpdateLogWrite(line);
    }
}

// The eMMC backup put back on the mounted boot partition, with the flash's
// three attempts; a restore that still fails is its own outcome.
bool UpdateRun::RestoreBootPartition()
{
    auto restore = [] { return BootImageRestore(gBootPartitionTable, kBootPartitionTableCount) == 0; };
    if (quor::flash::Retried(restore)) {
        return true;
    }
    EmmcUnrestored(BootImageHolds(gBootPartitionTable, kBootPartitionTableCount));
    return false;
}

// The eMMC part's backup put back, once the eMMC part has written (a group
// update took no backup to restore from).
void UpdateRun::RestoreEmmcImages()
{
    if (!emmcWritten_ || gbGroupUpdate) {
        return;
    }
    // The eMMC part unmounted the boot partition when it finished; the
    // restore must reach the partition, never the bare folder.
    if (!quor::flash::Retried([] { return BootPartitionMount(); })) {
        QLOG("the boot images are not restored: [%s] is not mounted on [%s]", quor::paths::kBootPartitionDevice,
             gszBootMountPoint);
        // Untouched since the eMMC part verified it: the new images.
        std::vector<BootFileHolds> held;
        for (int i = 0; i < kBootPartitionTableCount; ++i) {
            if (gBootPartitionTable[i].fneedupdate == 1) {
                held.push_back({gBootPartitionTable[i].file, BootFileSet::New});
            }
        }
        EmmcUnrestored(held);
        return;
    }
    RestoreBootPartition();
    RootPartitionUnmount(gszBootMountPoint);
}

// Puts back what the flash stage and the post-action wrote: the flash
// partitions, then the eMMC images to match what the flash now holds, and
// the staged payload.
void UpdateRun::RollBack()
{
    if (!flashSkipped_ && !gbGroupUpdate) {
        const bool flashRestored =
            UPDTRollBack(reinterpret_cast<FISDirEntry*>(partitions_.get()), partitionCount_) == 0;
        if (!flashRestored) {
            QLOG("UPDTRollBack() fail");
            // The raw copies are then the only copy of the old partitions.
            QLOG("the raw copies of the old flash partitions stay in [%s]", quor::flash::RawCopiesFolder().c_str());
            SettleFlash();
        }
        // A flash that keeps the new images boots them with the new eMMC
        // images, not with the old ones.
        if (!flashKeptNew_) {
            RestoreEmmcImages();
        }
        StagedPayloadRemove();
        if (!flashRestored) {
            return;
        }
    }
    RemoveFlashBackups();
}

bool AllHold(const std::vector<FlashRowHolds>& held, ImageSet set)
{
    return std::all_of(held.begin(), held.end(), [set](const FlashRowHolds& row) { return row.set == set; });
}

// After a rollback that did not restore every partition, the flash must
// still boot one whole set: the new images are written again when the old
// ones cannot be had. Only when neither set is whole is the user told, since
// restarting the appliance would then leave it without a boot image.
void UpdateRun::SettleFlash()
{
    const auto* fis = reinterpret_cast<FISDirEntry*>(partitions_.get());
    std::vector<FlashRowHolds> held = UPDTFlashHolds(fis, partitionCount_);
    if (!held.empty() && AllHold(held, ImageSet::Old)) {
        // What failed lies beyond the images the boot loader reads: a block
        // that would not take its old bytes. The copies keep those bytes.
        QLOG("the flash holds the old images");
        QLOG("%s", kFlashBeyondUnrestored);
        UpdateLogWrite(kFlashBeyondUnrestored);
        return;
    }
    QLOG("the old flash images cannot be restored: writing the new ones again");
    if (UPDTDoPatch(fis, partitionCount_) != 0) {
        QLOG("UPDTDoPatch() fail");
    }
    held = UPDTFlashHolds(fis, partitionCount_);
    if (!held.empty() && AllHold(held, ImageSet::New)) {
        flashKeptNew_ = true;
        QLOG("%s", kFlashKeepsNewImages);
        UpdateLogWrite(kFlashKeepsNewImages);
        if (emmcWritten_) {
            QLOG("%s", kEmmcKeepsNewImages);
            UpdateLogWrite(kEmmcKeepsNewImages);
        }
        return;
    }
    flashUnrestored_ = true;
    QLOG("%s", kFlashUnrestoredLog);
    UpdateMessageSet(kFlashUnrestoredMessage);
    UpdateLogWrite(kFlashUnrestoredLog);
    for (const FlashRowHolds& row : held) {
        if (row.set == ImageSet::Neither) {
            char line[128];
            snprintf(line, sizeof(line), kFlashNeitherImage, row.part.c_str());
            QLOG("%s", line);
            UpdateLogWrite(line);
        }
    }
}

// After a success, what fails here is only logged: the update is complete
// and there is no backup left to roll back to. Its record is written again
// as it was. So it is once the flash was written, or an eMMC restore
// failed: the outcome says what the appliance boots, and a reboot is what a
// boot medium without a whole image set forbids.
int UpdateRun::CommonEnd()
{
    if (FlashDriverBuffer(0) != 0) {
        const int error = errno;
        QLOG("fail to malloc mtd driver buffer, error = %d, %s", error, strerror(error));
        if (error != ENOSYS && !succeeded_ && !flashWritten_ && !emmcUnrestored_) {
            UpdateMessageSet(kRebootMessage);
            failure_ = UPDT_ERR_FLASH_BUFFER;
        }
    }
    partitions_.reset();
    partitionCount_ = 0;
    if (fchdir(saved_.Get()) != 0) {
        if (succeeded_) {
            QLOG("fail to return to the starting directory, errno = %d, %s", errno, strerror(errno));
        } else {
            failure_ = UPDT_ERR_RETURN_CWD;
        }
    }
    saved_.Reset();
    if (failure_ == 0) {
        Progress(0);
        return 0;
    }
    return FailureEnd();
}

int UpdateRun::FailureEnd()
{
    ServiceUpgradeReasonReset();
    char message[128];
    snprintf(message, sizeof(message), "Failed to accomplish the update! (errno = %d)", failure_);
    QLOG("%s", message);
    UpdateLogWrite(message);
    Progress(-failure_);
    return failure_;
}

int UpdateRun::Run()
{
    if (!EnterPatchDirectory() && !saved_) {
        return FailureEnd();  // nothing to return to: none of the common end applies
    }
    if (failure_ != 0) {
        return CommonEnd();
    }
    if (!RunChecks() || !VolumeUsable()) {
        return CommonEnd();
    }
    if (!RunPrepareProgram()) {
        return CommonEnd();
    }

    char marker[256];
    snprintf(marker, sizeof(marker), "%s/%s", gszPatchDir, kNoFlashMarker);
    Ending ending = Ending::Common;
    if (Exists(marker)) {
        QLOG("==== Skip flash update ====");
        flashSkipped_ = true;
    } else {
        QLOG("==== Start flash update ====");
        if (!FlashStage(ending)) {
            if (ending == Ending::Rollback) {
                RollBack();
            }
            return CommonEnd();
        }
    }

    if (!PostAction()) {
        RollBack();
        return CommonEnd();
    }
    Succeed();
    return CommonEnd();
}
}  // namespace

int QUORRedBootUpdCheckAndApply()
{
    struct stat st {};
    if (lstat(kBootLoaderScript, &st) != 0) {
        QLOG("%s(%d): Skip bootloader update, no %s exists", __func__, __LINE__, kBootLoaderScript);
        return 0;
    }
    // Run from the patch folder, which is the current one here.
    if (!PatchProgramTrusted(".", kBootLoaderScript)) {
        return kBootLoaderUntrusted;
    }
    // The script's own exit status is its business; only a script that could
    // not be run, or that was killed, fails the step.
    const char* const argv[] = {"/bin/sh", kBootLoaderScript, nullptr};
    const int result = QLIBCExecRedirect(argv, nullptr, 0);
    if (result < 0) {
        QLOG("%s(%d):Execute %s %s Error", __func__, __LINE__, "/bin/sh", kBootLoaderScript);
        return -1;
    }
    return 0;
}

int UpdateSequenceRun(const UpdateRunFlags& flags)
{
    return UpdateRun(flags).Run();
}
