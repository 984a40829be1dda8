// Process-wide run settings, written at start-up and read everywhere, and the
// failure numbers that an update run returns and writes into the progress file.
#pragma once

extern char gszVolumePath[32];
extern char gszPatchDir[256];
extern char gszLanguage[8];
extern char gszProgramPath[1024];
extern int gbNetworkInstall;
extern int gbGroupUpdate;
extern int gbEmmcBoot;
// Where the eMMC boot partition is mounted: set by BootPartitionMount to
// "bootmnt" in the run's scratch folder; read by the boot-image steps.
extern char gszBootMountPoint[256];

// Failure numbers of an update run. Some numbers serve two stages.
enum UpdateFailure : int {
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RETURN_CWD = 2,
    UPDT_ERR_CHDIR_PATCH = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYSTEM_MODEL = 8,
    UPDT_ERR_PATCH_MODEL = 9,
    UPDT_ERR_BUILD_NOT_NEWER = 10,
    UPDT_ERR_MODEL_MISMATCH = 12,
    UPDT_ERR_MAJOR_TOO_LOW = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_CAPACITY = 16,
    UPDT_ERR_EMMC_INSTALL = 16,
    UPDT_ERR_READ_FIS = 18,
    UPDT_ERR_PLAN = 19,
    UPDT_ERR_VERSION_TOO_OLD = 20,
    UPDT_ERR_FLASH_WRITE = 20,
    UPDT_ERR_EMMC_VERIFY = 21,
    UPDT_ERR_FLASH_BUFFER = 23,
    UPDT_ERR_STAGE_PAYLOAD = 26,
    UPDT_ERR_MIGRATION_BACKUP = 61,
};

// A rejected command line, written with stage letter A.
inline constexpr int kProgressBadCommandLine = -21;
