// The eMMC boot partition's images: which the patch carries, their backup,
// their install with the partition's checksum file, and their restore.
#include "boot/boot_image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/replace.h"
#include "paths.h"
#include "quor/checksum_file.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/read_all.h"
#include "quor/scratch.h"
#include "quor/unique_fd.h"
#include "settings.h"
#include "execute.h"
#include "version.h"

using quor::UniqueFd;
using quor::boot::kBackupFolder;
using quor::boot::kCollectingFile;
using quor::checksum::kChecksumFileName;

namespace {
constexpr char kLogUnit[] = "updater";
constexpr std::size_t kPathBuffer = 4096;

std::string Join(std::string_view dir, std::string_view name)
{
    std::string path(dir);
    path += '/';
    path += name;
    return path;
}

std::string BackupFolder()
{
    return Join(gszVolumePath, kBackupFolder);
}

// Runs argv without a shell; only an exit status of 0 is success.
int Run(const char* const argv[])
{
    return QLIBCExecRedirect(argv, nullptr, 0);
}

// "cp -f SOURCE TARGET": the operands follow "--", so a name beginning with
// '-' is copied as the file it names.
int Copy(const std::string& source, const std::string& target)
{
    const char* const argv[] = {"/bin/cp", "-f", "--", source.c_str(), target.c_str(), nullptr};
    return Run(argv);
}

bool Exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes a file that may be absent; 0 when it is gone.
int RemoveFile(const std::string& path)
{
    return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

struct PipeCloser {
    void operator()(std::FILE* stream) const { QLIBCProcPclose(stream); }
};

// Appends every line of the patch's checksum file that contains `pattern`
// (a case-insensitive basic regular expression) to the collecting file `out`,
// as "grep -i PATTERN checksum.quor >> FILE" would. True when grep found
// lines and all were appended.
bool CollectChecksumLines(const char* pattern, const UniqueFd& out)
{
    std::unique_ptr<std::FILE, PipeCloser> grep(QLIBCProcPopen(
        "/bin/grep", "r", "-i", "--", pattern, kChecksumFileName, static_cast<char*>(nullptr)));
    if (!grep) {
        return false;
    }
    bool written = true;
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), grep.get())) > 0) {
        for (std::size_t done = 0; written && done < got;) {
            const ssize_t put = write(out.Get(), buffer + done, got - done);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            written = put > 0;
            done += written ? static_cast<std::size_t>(put) : 0;
        }
    }
    const bool readError = std::ferror(grep.get()) != 0;
    // grep exits 1 when no line matched: the image would go unverified.
    const int status = QLIBCProcPclose(grep.release());
    return written && !readError && status == 0;
}

// Restores `name` on the boot partition from its backup, or removes it when
// there is none. Logs as the restore does; true on success.
bool RestoreFile(const char* name, const char* shown)
{
    QLOG("Restoring [%s]", shown);
    const std::string backup = Join(BackupFolder(), name);
    const std::string target = Join(gszBootMountPoint, name);
    int result;
    if (Exists(backup)) {
        result = quor::boot::ReplaceFile(backup, target) ? 0 : -1;
        QLOG("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), result);
    } else {
        // The file was not there before the update.
        result = quor::boot::RemoveFileDurably(target) ? 0 : -1;
        QLOG("Removing file [%s], result[%d]", target.c_str(), result);
    }
    if (result != 0) {
        QLOG("Restore [%s] fail, remove it from quorboot", shown);
        return false;
    }
    return true;
}

// Backs `name` up from the boot partition. A file the partition does not
// hold leaves no backup behind; `missingIsFailure` says whether its absence
// fails the backup.
bool BackupFile(const char* name, bool missingIsFailure)
{
    const std::string source = Join(gszBootMountPoint, name);
    const std::string folder = BackupFolder();
    // Looked at before copying, so that cp does not report on a quiet run
    // that a partition lacks a file it may lack.
    if (!missingIsFailure && !Exists(source)) {
        if (RemoveFile(Join(folder, name)) == 0) {
            return true;
        }
    } else if (Copy(source, folder) == 0) {
        return true;
    }
    const std::string command = "cp -f " + source + " " + folder;
    QLOG("fail to backup images. %s", command.c_str());
    return false;
}

// A copy made by cp sits in the page cache: flushed here, so that a power
// cut after the first replace on the boot partition still finds it.
bool FlushFile(const std::string& path)
{
    const UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd || fsync(fd.Get()) != 0) {
        QLOG("failed to flush %s [%m]", path.c_str());
        return false;
    }
    return true;
}

// Flushes the backups just taken (the files the partition holds), then the
// volume's file system for their folder entries and the stale ones removed.
bool FlushBackups(const std::vector<std::string>& names)
{
    const std::string folder = BackupFolder();
    for (const std::string& name : names) {
        if (Exists(Join(gszBootMountPoint, name)) && !FlushFile(Join(folder, name))) {
            return false;
        }
    }
    return FlushFileSystem(folder.c_str());
}

// Whether the files `a` and `b` hold the same bytes; false when either
// cannot be read. Boot images are read whole: a few MiB.
bool SameBytes(const std::string& a, const std::string& b)
{
    const UniqueFd x(open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const UniqueFd y(open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    std::string p, q;
    return x && y && quor::ReadAll(x.Get(), p) == quor::ReadAllResult::Ok &&
           quor::ReadAll(y.Get(), q) == quor::ReadAllResult::Ok && p == q;
}

bool Valid(const BootImageEntry* table, int count)
{
    return table != nullptr && count >= 0;
}

// Runs an operation's body (which logs under the unit's name only) with no
// exception escaping: running out of
// memory for a path is a failed step like any other.
template <typename Body>
int Guarded(Body body)
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        QLOG("out of memory");
        return -1;
    }
}

}  // namespace

int QUORBootInitPatch(BootImageEntry* table, int count)
{
    if (!Valid(table, count)) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        BootImageEntry& row = table[i];
        struct stat st;
        if (access(row.file, F_OK) == 0) {
            if (stat(row.file, &st) != 0) {
                QLOG_OP("failed to stat file %s", row.file);
                return -1;
            }
            row.fneedupdate = 1;
            continue;
        }
        row.fneedupdate = 0;
        if (row.required == 1) {
            QLOG("Lake of %s for upgrade", row.file);
            return -1;
        }
        char onPartition[kPathBuffer];
        snprintf(onPartition, sizeof onPartition, "%s/%s", gszBootMountPoint, row.file);
        if (stat(onPartition, &st) != 0 && errno != ENOENT) {
            QLOG("Failed to stat file %s", onPartition);
            return -1;
        }
    }
    return 0;
}

int BootImageBackup(BootImageEntry* table, int count)
{
    return Guarded([&] {
        if (!Valid(table, count)) {
            return -1;
        }
        const std::string folder = BackupFolder();
        // Made afresh by every backup: nothing found there is written
        // through, or taken for a backup of this run's.
        const char* const rmArgv[] = {"/bin/rm", "-rf", "--", folder.c_str(), nullptr};
        const char* const mkdirArgv[] = {"/bin/mkdir", "-p", "--", folder.c_str(), nullptr};
        if (Run(rmArgv) != 0 || Run(mkdirArgv) != 0) {
            QLOG("fail to create %s.", kBackupFolder);
            return -1;
        }
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            const BootImageEntry& row = table[i];
            if (row.fneedupdate == 1) {
                if (!BackupFile(row.file, row.required == 1)) {
                    return -1;
                }
                names.emplace_back(row.file);
            }
        }
        // A partition without a checksum file yet is restored to having none.
        if (!BackupFile(kChecksumFileName, false)) {
            return -1;
        }
        names.emplace_back(kChecksumFileName);
        return FlushBackups(names) ? 0 : -1;
    });
}

int BootImageInstall(BootImageEntry* table, int count, int smallUpdate)
{
    return Guarded([&] {
        if (!Valid(table, count)) {
            return -1;
        }
        // Only whether both records are readable matters here.
        SystemVersionInfo system{};
        PatchVersionInfo patch{};
        int failure = -1;
        if (SystemVersionInfoGet("/", &system, &failure) != 0) {
            QLOG("Failed to get sys (/) info");
            return failure;
        }
        if (PatchVersionInfoGet(gszPatchDir, &patch, &failure) != 0) {
            QLOG("Failed to get patch (%s) info", gszPatchDir);
            return failure;
        }
        const std::string collectingPath = quor::scratch::Path(kCollectingFile);
        RemoveFile(collectingPath);
        // Made anew, and written through this descriptor only.
        UniqueFd collecting;
        if (!smallUpdate) {
            collecting = quor::CreateScratchFile(collectingPath.c_str());
            if (!collecting) {
                QLOG("fail to create %s [%m]", collectingPath.c_str());
                return -1;
            }
        }

        for (int i = 0; i < count; ++i) {
            const BootImageEntry& row = table[i];
            if (row.fneedupdate != 1) {
                continue;
            }
            if (!smallUpdate) {
                const std::string command = std::string("/bin/grep -i ") + row.part + " " +
                                            kChecksumFileName + " >> " + collectingPath;
                if (!CollectChecksumLines(row.part, collecting)) {
                    QLOG("Fail to get checksum. [%s]", command.c_str());
                    return -1;
                }
                QLOG("checksum generated by [%s]", command.c_str());
            }
            QLOG("file [%s] is being copied to [%s]", row.file, gszBootMountPoint);
            // Replaced whole: a kill or a power cut leaves the old image or the new one.
            if (!quor::boot::ReplaceFile(row.file, Join(gszBootMountPoint, row.file))) {
                QLOG("fail to install patch.");
                return -1;
            }
            QLOG("file [%s/%s] process done.", gszBootMountPoint, row.file);
        }

        // Last, after every image is in place: a partition whose checksum
        // file is new holds the new images.
        if (!smallUpdate) {
            // A first copy takes the scratch file's mode: that of the checksum
            // files written before the scratch file was made private.
            fchmod(collecting.Get(), 0644);
            const std::string target = Join(gszBootMountPoint, kChecksumFileName);
            const std::string command = "/bin/cp -f " + collectingPath + " " + target;
            if (!quor::boot::ReplaceFile(collectingPath, target, quor::boot::SourceLinks::Refuse)) {
                QLOG("Cmd [%s] fail, ret = %d [%m]", command.c_str(), -1);
                return -1;
            }
            QLOG("checksum file updated by [%s]", command.c_str());
        }

        const char* const syncArgv[] = {"/bin/sync", nullptr};
        const int status = Run(syncArgv);
        if (status != 0) {
            QLOG("Cmd [%s] fail, ret = %d", syncArgv[0], status);
            return -1;
        }
        return 0;
    });
}

int BootImageRestore(BootImageEntry* table, int count)
{
    return Guarded([&] {
        if (!Valid(table, count)) {
            return -1;
        }
        // The install's checksum file goes first and the backed-up one comes
        // back last: a restore stopped halfway leaves no checksum file that
        // vouches for images no longer there.
        const std::string checksum = Join(gszBootMountPoint, kChecksumFileName);
        if (!quor::boot::RemoveFileDurably(checksum)) {
            QLOG("failed to remove %s [%m]", checksum.c_str());
        }
        bool ok = true;
        for (int i = 0; i < count; ++i) {
            const BootImageEntry& row = table[i];
            if (row.fneedupdate != 1) {
                QLOG("Skip restoring [%s]", row.part);
                continue;
            }
            ok = RestoreFile(row.file, row.part) && ok;
        }
        ok = RestoreFile(kChecksumFileName, kChecksumFileName) && ok;
        return ok ? 0 : -1;
    });
}

std::vector<BootFileHolds> BootImageHolds(const BootImageEntry* table, int count)
{
    std::vector<BootFileHolds> held;
    if (!Valid(table, count)) {
        return held;
    }
    try {
        for (int i = 0; i < count; ++i) {
            const BootImageEntry& row = table[i];
            if (row.fneedupdate != 1) {
                continue;
            }
            const std::string target = Join(gszBootMountPoint, row.file);
            const std::string backup = Join(BackupFolder(), row.file);
            // An image without a backup was not there before the update.
            const bool old = Exists(backup) ? SameBytes(target, backup) : !Exists(target);
            BootFileSet set = BootFileSet::Neither;
            if (old) {
                set = BootFileSet::Old;
            } else if (SameBytes(target, Join(gszPatchDir, row.file))) {
                set = BootFileSet::New;
            }
            held.push_back({row.file, set});
        }
    } catch (const std::bad_alloc&) {
        QLOG("out of memory");
        held.clear();
    }
    return held;
}
