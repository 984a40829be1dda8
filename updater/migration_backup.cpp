// The system-migration backup of an update run's post-action: the patch's
// system files copied from the patch directory into /tmpRoot/.quor/patch on
// the installed system partition, with a checksum.quor of their lines from
// the patch's, so that a later migration can boot them.
#include "migration_backup.h"

#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "execute.h"
#include "paths.h"
#include "quor/checksum_file.h"
#include "quor/disk.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/scratch.h"
#include "quor/system_patch.h"
#include "quor/unique_fd.h"

using quor::checksum::kChecksumFileName;
using quor::paths::kCp;
using quor::paths::kGrep;
using quor::paths::kMkdir;
using quor::paths::kRm;

namespace {
constexpr char kLogUnit[] = "updater";

// The patch's system files: 64-byte name slots within this many bytes.
constexpr int kSystemFileTableSize = 2048;
constexpr int kSystemFileSlots = kSystemFileTableSize / quor::system_patch::kSlotSize;

enum class BackupEnd { Done, Failed, FailedFilling };

// Logs, for information only, when the system files look larger than the room
// left on the system partition.
void EstimateBackupSpace(const struct statfs& fs, const char (*names)[quor::system_patch::kSlotSize], int count)
{
    long long left = static_cast<long long>(fs.f_bsize) * static_cast<long long>(fs.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat st {};
        if (stat(names[i], &st) != 0) {
            QLOG("can't stat file %s", names[i]);
            break;
        }
        left -= static_cast<long long>(st.st_blocks) * 512;
    }
    if (left < 0) {
        QLOG("not enough space.");
    }
}

// Appends the patch checksum lines that mention `name` to the scratch file
// `path`, which the first call makes: a patch without system files leaves
// none, and its backup fails.
int GatherChecksumLines(const char* name, const std::string& path, quor::UniqueFd& scratch)
{
    if (!scratch) {
        scratch = quor::CreateScratchFile(path.c_str());
        if (!scratch) {
            return QLIBC_EXEC_NOT_STARTED;
        }
    }
    const char* const argv[] = {kGrep, "-i", "--", name, kChecksumFileName, nullptr};
    return QLIBCExecRedirectFd(argv, scratch.Get(), QLIBC_OUT_APPEND);
}

BackupEnd FillMigrationFolder(const std::string& folder)
{
    char names[kSystemFileSlots][quor::system_patch::kSlotSize] = {};
    int count = 0;
    if (SystemPatchFileGet(".", names, kSystemFileTableSize, &count) < 0) {
        QLOG("fail to get system patch file names");
        return BackupEnd::Failed;
    }
    char device[32] = "";
    if (DiskSysDevicePathGet(device, sizeof(device)) != 0 || RootPartitionMount(device) != 0) {
        QLOG("fail to mount root partition at %s", quor::paths::kTmpRoot);
        return BackupEnd::Failed;
    }
    struct statfs fs {};
    if (statfs(quor::paths::kTmpRoot, &fs) != 0) {
        QLOG("failed to statfs %s", quor::paths::kTmpRoot);
        QLOG("not enough space for backup quor image.");
        return BackupEnd::Failed;
    }
    EstimateBackupSpace(fs, names, count);

    int status = QLIBCExec(kRm, "-rf", folder.c_str(), nullptr, nullptr);
    if (status != 0) {
        QLOG("fail to clear quor boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), status);
    }
    errno = 0;
    status = QLIBCExec(kMkdir, "-p", folder.c_str(), nullptr, nullptr);
    if (status != 0 && errno != EEXIST) {
        QLOG("fail to create quor boot folder (%s). WEXITSTATUS()=%d", folder.c_str(), status);
        QLOG("fail to make quor boot folder (%s).", folder.c_str());
        return BackupEnd::Failed;
    }
    // In the run's own folder: a name in /tmp that someone else holds (a
    // folder, a file of theirs) would leave the copy without its checksum
    // file while the run goes on to report success.
    const std::string scratchPath = quor::scratch::Path(quor::migration::kScratchName);
    if (scratchPath.empty()) {
        QLOG("failed to update recover patch checksum");
        return BackupEnd::FailedFilling;
    }
    unlink(scratchPath.c_str());
    quor::UniqueFd scratch;

    for (int i = 0; i < count; ++i) {
        // "--": a file name is never read as an option.
        if (QLIBCProcExecl(kCp, QLIBC_PROC_COPY_FLAGS, "-f", "--", names[i], folder.c_str(),
                           static_cast<char*>(nullptr)) != 0) {
            QLOG("fail to backup image files. file(%s), to path(%s)", names[i], folder.c_str());
            return BackupEnd::FailedFilling;
        }
        status = GatherChecksumLines(names[i], scratchPath, scratch);
        if (status != 0) {
            QLOG("failed to get checksum, file(%s), Error[%d]", names[i], status);
            return BackupEnd::FailedFilling;
        }
    }
    // Without system files there is no scratch file and this copy fails.
    // "cp -a" keeps the mode: that of the copies made before the scratch
    // file was private.
    if (scratch) {
        fchmod(scratch.Get(), 0644);
    }
    const std::string target = folder + "/" + kChecksumFileName;
    if (QLIBCProcExecl(kCp, QLIBC_PROC_COPY_FLAGS, "-af", scratchPath.c_str(), target.c_str(),
                       static_cast<char*>(nullptr)) != 0) {
        QLOG("failed to update recover patch checksum");
        return BackupEnd::FailedFilling;
    }
    // Before the unmount, which flushes nothing while the system partition
    // is mounted elsewhere too.
    if (!FlushFileSystem(folder.c_str())) {
        return BackupEnd::FailedFilling;
    }
    return BackupEnd::Done;
}
}  // namespace

int SystemMigrationImageBackup()
{
    BackupEnd end = BackupEnd::Failed;
    std::string folder;
    try {
        folder = std::string(quor::paths::kTmpRoot) + quor::paths::kRecoverPatchSuffix;
        end = FillMigrationFolder(folder);
        if (end == BackupEnd::Done) {
            QLOG("successfully backup image for System Migration in path (%s).", folder.c_str());
        } else if (end == BackupEnd::FailedFilling) {
            QLOG("fail to back up image to %s", folder.c_str());
        }
    } catch (const std::bad_alloc&) {
        end = BackupEnd::Failed;
    }
    RootPartitionUnmount(quor::paths::kTmpRoot);
    return end == BackupEnd::Done ? 0 : -1;
}
