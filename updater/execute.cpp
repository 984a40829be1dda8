// Running commands for the update steps, and mounting the installed system
// partition and the eMMC boot partition.
#include "execute.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <sys/wait.h>

#include "paths.h"
#include "quor/log.h"
#include "quor/mount_table.h"
#include "quor/process.h"
#include "settings.h"

namespace {
constexpr char kLogUnit[] = "updater";

// True when the mount table shows `device` on `mountPoint` (the topmost
// mount there, if several).
bool MountedFrom(const char* mountPoint, const char* device)
{
    FS_INFO* info = nullptr;
    FSInfoGet(mountPoint, &info);
    const bool mounted = info != nullptr && strcmp(info->szDevice, device) == 0;
    FSInfoFree(info);
    return mounted;
}

bool RootDirectory(const struct stat& st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// Makes `path` a directory of root's that is no link. It lies in /tmp, where
// anyone may plant a link or a directory of their own and repoint it during
// the run; a root-owned entry in the sticky /tmp is out of their reach.
// Whatever else stands there is removed; a name that reappears between the
// removal and the mkdir is looked at again.
bool OwnMountPoint(const char* path)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        struct stat st {};
        if (lstat(path, &st) == 0) {
            if (RootDirectory(st)) {
                return true;
            }
            QLOG("[%s] is not a directory of root's, removing it", path);
            // --one-file-system: nothing mounted below it is emptied.
            const char* const rmArgv[] = {"/bin/rm", "-rf", "--one-file-system", "--", path, nullptr};
            if (RunQuiet(rmArgv) != 0) {
                QLOG("fail to remove [%s]", path);
                return false;
            }
        } else if (errno != ENOENT) {
            return false;
        }
        if (mkdir(path, 0755) != 0 && errno != EEXIST) {
            return false;
        }
    }
    struct stat st {};
    return lstat(path, &st) == 0 && RootDirectory(st);
}
}  // namespace

int RunQuiet(const char* const argv[])
{
    return QLIBCExecRedirect(argv, "/dev/null", QLIBC_OUT_TRUNCATE | QLIBC_OUT_STDERR);
}

int UPDTExecute(const char* command)
{
    if (command == nullptr) {
        return -1;
    }
    const int status = system(command);
    if (status == -1) {
        QLOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command, -1);
        return -1;
    }
    // A command killed by a signal has failed; its signal number stands in
    // for the exit status in the log line.
    if (WIFSIGNALED(status)) {
        QLOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command,
             WTERMSIG(status));
        return -1;
    }
    const int exitStatus = status / 256;
    if (exitStatus != 0) {
        QLOG("%s(%d): failed to execute cmd=[%s], ret = %d", __func__, __LINE__, command, exitStatus);
        return -1;
    }
    return 0;
}

int RootPartitionMount(const char* device)
{
    using quor::paths::kTmpRoot;
    const char* const mkdirArgv[] = {"/bin/mkdir", "-p", kTmpRoot, nullptr};
    // A stale EEXIST from earlier must not excuse a failed mkdir.
    errno = 0;
    int status = RunQuiet(mkdirArgv);
    if (status != 0 && errno != EEXIST) {
        QLOG("fail to make directory :%s", kTmpRoot);
        return status;
    }

    FS_INFO* info = nullptr;
    FSInfoGet(kTmpRoot, &info);
    if (info != nullptr && device != nullptr && strcmp(info->szDevice, device) == 0) {
        QLOG("already mounted. dev=%s, path=%s", device, kTmpRoot);
        FSInfoFree(info);
        return 0;
    }
    FSInfoFree(info);

    // The device is a constant per model, but it goes to mount as an argument
    // all the same: no text of a caller's reaches a shell.
    const char* const mountArgv[] = {"/bin/mount", device, kTmpRoot, nullptr};
    status = device ? QLIBCExecRedirect(mountArgv, nullptr, 0) : QLIBC_EXEC_NOT_STARTED;
    if (status != 0) {
        QLOG("mount root partition failed. devPath=%s, path=%s", device ? device : "(null)", kTmpRoot);
    }
    return status;
}

int RootPartitionUnmount(const char* mountPoint)
{
    if (mountPoint == nullptr) {
        return -1;
    }
    const char* const argv[] = {"/bin/umount", gbNetworkInstall ? "-f" : "-R", mountPoint, nullptr};
    return QLIBCExecRedirect(argv, nullptr, 0);
}

bool BootPartitionMount()
{
    using quor::paths::kBootMountPoint;
    using quor::paths::kBootPartitionDevice;
    if (!OwnMountPoint(kBootMountPoint)) {
        QLOG("Fail to make directory [%s]", kBootMountPoint);
        return false;
    }
    if (MountedFrom(kBootMountPoint, kBootPartitionDevice)) {
        QLOG("root [%s] is already mounted on [%s]", kBootPartitionDevice, kBootMountPoint);
        return true;
    }
    const char* const mountArgv[] = {"/bin/mount", kBootPartitionDevice, kBootMountPoint, nullptr};
    if (QLIBCExecRedirect(mountArgv, nullptr, 0) != 0) {
        QLOG("Fail to mount volume [%s] on [%s]", kBootPartitionDevice, kBootMountPoint);
        return false;
    }
    // mount resolves the path it is given: only the table tells where the
    // partition really went.
    if (!MountedFrom(kBootMountPoint, kBootPartitionDevice)) {
        QLOG("[%s] is not mounted on [%s] after the mount", kBootPartitionDevice, kBootMountPoint);
        return false;
    }
    return true;
}
