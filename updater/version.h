// The version records every upgrade decision rests on: the identity and
// version of an installed system (the running one at "/", or one on disk at
// "/tmpRoot"), and the identity, version and unpacked sizes of the patch.
// The readers only read, convert and validate; they compare nothing.
#pragma once

namespace quor::version {
// Under the root of the system being read.
inline constexpr char kSystemInfoFile[] = "/etc.defaults/quorinfo.conf";
inline constexpr char kSystemVersionFile[] = "/etc.defaults/VERSION";
// In the patch directory.
inline constexpr char kPatchVersionFile[] = "VERSION";
inline constexpr char kDefaultOsName[] = "KOS";
}  // namespace quor::version

struct SystemVersionInfo {
    int major;
    int minor;
    int version_code;  // major * 100 + minor % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

// Sizes in KiB.
struct PatchVersionInfo {
    char unique[129];
    char productversion[33];
    int major;
    int minor;
    int buildphase;
    int buildnumber;
    int version_code;
    long long extractsize;
    long long packageextractsize;
    long long indexdbextractsize;
    long long quorhdpackimgextractsize;
};

// Reads the system mounted at `root`. 0, or -1 with *failure set to 8 when
// the model identity cannot be read and 6 otherwise; a null argument leaves
// *failure alone. A record from a failed call must not be used.
int SystemVersionInfoGet(const char* root, SystemVersionInfo* info, int* failure);

// True when `path` is a regular file with the owner-read bit and a non-zero
// size: the condition for a patch VERSION file to be read at all.
bool PatchVersionFileUsable(const char* path);

// Reads `directory`/VERSION. 0, or -1 with *failure set to 9 when the model
// identity cannot be read and 7 otherwise; a null argument leaves *failure alone.
int PatchVersionInfoGet(const char* directory, PatchVersionInfo* info, int* failure);
