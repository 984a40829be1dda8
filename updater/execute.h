// Running commands for the update steps, mounting the installed system
// partition at /tmpRoot and the eMMC boot partition in the run's scratch
// folder.
#pragma once

// Runs `command` through /bin/sh (system()). Only for commands whose text is
// made of constants: anything carrying a name or path from outside runs from
// an argument vector (quor/process.h). Returns 0 when the command exited 0;
// -1 for a null command (not logged), when the shell could not run, when the
// command exited non-zero or ended through a signal (each logged).
int UPDTExecute(const char* command);

// Runs the null-terminated argument vector `argv` without a shell, its output
// and errors thrown away: the shell-free "prog args > /dev/null 2>&1". The
// result is that of QLIBCExecRedirect (0 only for exit status 0).
int RunQuiet(const char* const argv[]);

// Mounts `device` at /tmpRoot (made first if needed). 0 when the device is
// mounted there (already or now), otherwise the non-zero status of the
// failing step.
int RootPartitionMount(const char* device);

// Mounts the eMMC boot partition /dev/sda4 at gszBootMountPoint, made on
// the first call as "bootmnt" in the run's scratch folder; the mount table
// must show the partition there afterwards. True when it is mounted there
// (already or now); false, logged, when the mount point cannot be made or
// the partition is not mounted on it.
bool BootPartitionMount();

// Flushes the file system that holds the folder `path` (syncfs), files and
// renames alike; false, logged, when it cannot. What the run reports done
// must not sit in the page cache only.
bool FlushFileSystem(const char* path);

// Unmounts `mountPoint`: "umount -f" in the installer environment, "umount -R"
// on an installed system. Returns umount's exit status; callers ignore it.
int RootPartitionUnmount(const char* mountPoint);
