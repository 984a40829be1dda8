// Running commands for the update steps, and mounting the installed system
// partition at /tmpRoot.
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

// Unmounts `mountPoint`: "umount -f" in the installer environment, "umount -R"
// on an installed system. Returns umount's exit status; callers ignore it.
int RootPartitionUnmount(const char* mountPoint);
