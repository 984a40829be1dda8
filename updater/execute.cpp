// Running commands for the update steps, and mounting the installed system
// partition and the eMMC boot partition.
#include "execute.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "paths.h"
#include "quor/log.h"
#include "quor/mount_table.h"
#include "quor/process.h"
#include "quor/scratch.h"
#include "quor/unique_fd.h"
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
    using quor::paths::kBootPartitionDevice;
    // In the run's own folder: no one else can plant a folder, a link or a
    // tree at the name, or fill it while the partition is not mounted.
    if (gszBootMountPoint[0] == '\0') {
        const std::string point = quor::scratch::Path(quor::paths::kBootMountName);
        if (point.empty() || point.size() >= sizeof gszBootMountPoint ||
            (mkdir(point.c_str(), 0755) != 0 && errno != EEXIST)) {
            QLOG("Fail to make directory [%s]", point.c_str());
            return false;
        }
        snprintf(gszBootMountPoint, sizeof gszBootMountPoint, "%s", point.c_str());
    }
    if (MountedFrom(gszBootMountPoint, kBootPartitionDevice)) {
        QLOG("root [%s] is already mounted on [%s]", kBootPartitionDevice, gszBootMountPoint);
        return true;
    }
    const char* const mountArgv[] = {"/bin/mount", kBootPartitionDevice, gszBootMountPoint, nullptr};
    if (QLIBCExecRedirect(mountArgv, nullptr, 0) != 0) {
        QLOG("Fail to mount volume [%s] on [%s]", kBootPartitionDevice, gszBootMountPoint);
        return false;
    }
    // The table tells where the partition really went.
    if (!MountedFrom(gszBootMountPoint, kBootPartitionDevice)) {
        QLOG("[%s] is not mounted on [%s] after the mount", kBootPartitionDevice, gszBootMountPoint);
        return false;
    }
    return true;
}

bool FlushFileSystem(const char* path)
{
    const quor::UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.Get()) != 0) {
        QLOG("failed to flush %s to disk [%m]", path);
        return false;
    }
    return true;
}
