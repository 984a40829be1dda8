// Test driver: calls the system-information functions inside the simulated
// appliance and prints what they answer, one line per answer, so system tests
// can check them against real mounts, devices and marker files.
//
//   sysinfo_driver STEP [ARGS] [STEP [ARGS] ...]
//
// Steps run in order in one process (so per-process caches show):
//   flag KEY | usbbox | raid | dualhead | ha-running | ha-active
//   fsinfo N PATH1 .. PATHN      FSInfoGetAll over the N paths
//   fsget PATH                   FSInfoGet
//   fsenum PREFIX|- FLAGS        FSPathEnum ("-": no prefix)
//   avail PATH                   FSGetFSAvailSize
//   sysdev SIZE                  DiskSysDevicePathGet into SIZE bytes
//   partition N DISK             RCPartitionConfigs
//   patchfiles DIR SIZE          SystemPatchFileGet into SIZE bytes
//   sysversion ROOT | patchversion DIR
//   rm PATH                      test helper: remove a file or empty folder
//   write PATH TEXT              test helper: replace a file's content
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quor/disk.h"
#include "quor/list.h"
#include "quor/mount_table.h"
#include "quor/platform.h"
#include "quor/process.h"
#include "quor/system_patch.h"
#include "version.h"

namespace {
struct ListDeleter {
    void operator()(StrList* list) const { QLIBCListFree(list); }
};

void PrintRecord(const char* label, const FS_INFO* info)
{
    if (info == nullptr) {
        printf("%s null\n", label);
        return;
    }
    printf("%s mount=%s device=%s avail=%llu total=%llu access=%d type=%d ffree=%llu files=%llu\n", label,
           info->szMountPoint, info->szDevice, info->ullAvailSize, info->ullTotalSize, info->iAccessMode,
           info->iFSType, info->ullFreeInodes, info->ullTotalInodes);
}

StrList* NewList()
{
    return QLIBCListAlloc(1024);
}

int FsInfo(char** args, int n)
{
    std::unique_ptr<StrList, ListDeleter> owner(NewList());
    StrList* list = owner.release();
    for (int i = 0; i < n; ++i) {
        QLIBCListInsert(&list, args[i]);
    }
    owner.reset(list);
    FS_INFO** slots = nullptr;
    const int count = FSInfoGetAll(list, &slots);
    printf("fsinfo count=%d\n", count);
    if (slots != nullptr) {
        for (int i = 0; i < n; ++i) {
            PrintRecord(("slot " + std::to_string(i)).c_str(), slots[i]);
            FSInfoFree(slots[i]);
        }
        free(slots);
    }
    return 0;
}

int FsGet(const char* path)
{
    FS_INFO* info = nullptr;
    const int result = FSInfoGet(path, &info);
    printf("fsget result=%d\n", result);
    PrintRecord("record", info);
    FSInfoFree(info);
    return 0;
}

int FsEnum(const char* prefix, const char* flags)
{
    std::unique_ptr<StrList, ListDeleter> owner(NewList());
    StrList* list = owner.release();
    FS_PATH_FILTER filter{strcmp(prefix, "-") == 0 ? nullptr : prefix, atoi(flags)};
    const int result = FSPathEnum(&filter, &list);
    owner.reset(list);
    printf("fsenum result=%d\n", result);
    for (int i = 0; i < list->count; ++i) {
        printf("path %s\n", QLIBCListGet(list, i));
    }
    return 0;
}

int PatchFiles(const char* dir, int size)
{
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 1));
    auto* table = reinterpret_cast<char(*)[quor::system_patch::kSlotSize]>(buffer.data());
    int count = -1;
    const int result = SystemPatchFileGet(dir, table, size, &count);
    printf("patchfiles result=%d count=%d\n", result, count);
    for (int i = 0; i < count && i * quor::system_patch::kSlotSize < size; ++i) {
        printf("name %s\n", table[i]);
    }
    return 0;
}

int SysVersion(const char* root)
{
    SystemVersionInfo info{};
    int failure = 0;
    const int result = SystemVersionInfoGet(root, &info, &failure);
    printf("sysversion result=%d failure=%d major=%d minor=%d code=%d build=%d phase=%d product=%s unique=%s os=%s\n",
           result, failure, info.major, info.minor, info.version_code, info.buildnumber, info.buildphase,
           info.productversion, info.unique, info.os_name);
    return 0;
}

int PatchVersion(const char* dir)
{
    PatchVersionInfo info{};
    int failure = 0;
    const int result = PatchVersionInfoGet(dir, &info, &failure);
    printf("patchversion result=%d failure=%d code=%d build=%d extract=%lld\n", result, failure, info.version_code,
           info.buildnumber, info.extractsize);
    return 0;
}

bool Need(int have, int need, const char* step)
{
    if (have < need) {
        fprintf(stderr, "sysinfo_driver: %s needs %d argument(s)\n", step, need);
        return false;
    }
    return true;
}
}  // namespace

int main(int argc, char* argv[])
{
    quor::RestoreChildSignal();
    int i = 1;
    while (i < argc) {
        const std::string step = argv[i++];
        const int left = argc - i;
        char** args = argv + i;
        if (step == "flag" && Need(left, 1, "flag")) {
            printf("flag %s=%d\n", args[0], ConfDefaultsFlagGet(args[0]));
            i += 1;
        } else if (step == "usbbox") {
            printf("usbbox=%d\n", ConfIsUsbBox());
        } else if (step == "raid") {
            printf("raid=%d\n", ConfSupportRaid());
        } else if (step == "dualhead") {
            printf("dualhead=%d\n", ConfSupportDualHead());
        } else if (step == "ha-running") {
            printf("ha-running=%d\n", HAIsRunning());
        } else if (step == "ha-active") {
            printf("ha-active=%d\n", HAIsActiveRole());
        } else if (step == "fsinfo" && Need(left, 1, "fsinfo") && Need(left - 1, atoi(args[0]), "fsinfo")) {
            const int n = atoi(args[0]);
            FsInfo(args + 1, n);
            i += 1 + n;
        } else if (step == "fsget" && Need(left, 1, "fsget")) {
            FsGet(args[0]);
            i += 1;
        } else if (step == "fsenum" && Need(left, 2, "fsenum")) {
            FsEnum(args[0], args[1]);
            i += 2;
        } else if (step == "avail" && Need(left, 1, "avail")) {
            printf("avail=%llu\n", FSGetFSAvailSize(args[0]));
            i += 1;
        } else if (step == "sysdev" && Need(left, 1, "sysdev")) {
            std::vector<char> buffer(static_cast<size_t>(std::max(atoi(args[0]), 1)), 'X');
            const int result = DiskSysDevicePathGet(buffer.data(), atoi(args[0]));
            printf("sysdev result=%d path=%.*s\n", result, result == 0 ? static_cast<int>(buffer.size()) : 0,
                   buffer.data());
            i += 1;
        } else if (step == "partition" && Need(left, 2, "partition")) {
            unsigned long long start = 0;
            unsigned int type = 0;
            const long long sectors = RCPartitionConfigs(atoi(args[0]), args[1], &start, &type);
            printf("partition result=%lld start=%llu type=0x%X\n", sectors, start, type);
            i += 2;
        } else if (step == "patchfiles" && Need(left, 2, "patchfiles")) {
            PatchFiles(args[0], atoi(args[1]));
            i += 2;
        } else if (step == "sysversion" && Need(left, 1, "sysversion")) {
            SysVersion(args[0]);
            i += 1;
        } else if (step == "patchversion" && Need(left, 1, "patchversion")) {
            PatchVersion(args[0]);
            i += 1;
        } else if (step == "rm" && Need(left, 1, "rm")) {
            if (remove(args[0]) != 0) {
                perror(args[0]);
                return 1;
            }
            i += 1;
        } else if (step == "write" && Need(left, 2, "write")) {
            FILE* file = fopen(args[0], "w");
            if (file == nullptr || fputs(args[1], file) == EOF || fclose(file) != 0) {
                perror(args[0]);
                return 1;
            }
            i += 2;
        } else {
            fprintf(stderr, "sysinfo_driver: bad step '%s'\n", step.c_str());
            return 2;
        }
        fflush(stdout);
    }
    return 0;
}
