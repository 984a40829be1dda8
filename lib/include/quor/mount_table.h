// The kernel's mount table and the appliance's volume paths: the record of a
// mount point (device, sizes, access mode, file-system type), the mounted
// paths that match a prefix and an access mode, the free bytes under a path,
// and what kind of volume a "/volume..." path names. Nothing is cached.
#pragma once

#include "quor/list.h"

namespace quor::mount_table {
inline constexpr char kMounts[] = "/proc/mounts";
}  // namespace quor::mount_table

// File-system type ids of FS_INFO.iFSType (gaps are ids never produced).
enum : int {
    FS_TYPE_VFAT = 0,
    FS_TYPE_EXT3 = 1,  // ext2/ext3, and tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_GVFS = 12,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
    FS_TYPE_EXT2 = 19,
    FS_TYPE_QUORHBKPVFS = 20,
};

// FS_INFO.iAccessMode
inline constexpr int FS_ACCESS_RW = 1;
inline constexpr int FS_ACCESS_RO = 2;  // read-only, or marked corrupt

struct FS_INFO {
    char szMountPoint[256];
    char szDevice[256];
    unsigned long long ullAvailSize;  // bytes free for unprivileged users
    unsigned long long ullTotalSize;
    int iAccessMode;
    int iFSType;
    unsigned long long ullFreeInodes;
    unsigned long long ullTotalInodes;
};

// FS_PATH_FILTER.iFlags; 0 accepts any access mode.
inline constexpr int FS_PATH_RW = 0x1;
inline constexpr int FS_PATH_RO = 0x2;

struct FS_PATH_FILTER {
    const char* szPrefix;  // null: any mount point
    int iFlags;
};

// VOLUME_PATH_INFO.iKind
inline constexpr int VOLUME_KIND_INTERNAL = 1;  // /volumeN
inline constexpr int VOLUME_KIND_X = 2;         // /volumeXN
inline constexpr int VOLUME_KIND_USB = 4;       // /volumeUSBN
inline constexpr int VOLUME_KIND_SATA = 8;      // /volumeSATAN
inline constexpr int VOLUME_KIND_GLUSTER = 64;  // /volumeGlusterN

struct VOLUME_PATH_INFO {
    int iNumber;
    int iKind;
};

// One slot per item of `list`, in list order: the mount point's record, or
// null when it is not mounted (or its type is unknown). Returns the number of
// records made (a point mounted twice counts twice and keeps the later one),
// or -1 with *rgpFSInfo null. Release each record with FSInfoFree and the
// array with free().
int FSInfoGetAll(const StrList* list, FS_INFO*** rgpFSInfo);

// The record of one mount point into *info (null when not mounted); returns
// what FSInfoGetAll returned: 0 when not a mount point, > 0, or -1.
int FSInfoGet(const char* path, FS_INFO** info);

// Releases a record; null is accepted.
void FSInfoFree(FS_INFO* info);

// Appends the mount points that pass `filter` (null: all) to *list, in mount
// table order. 0, or -1 before anything was appended.
int FSPathEnum(const FS_PATH_FILTER* filter, StrList** list);

// Bytes free for unprivileged users on the file system holding `path`; 0 when
// `path` is null or statfs fails.
unsigned long long FSGetFSAvailSize(const char* path);

// 1 and *info filled when `path` is a recognised volume path, 0 when it is
// not (*info untouched), -1 for a null argument (0x0D00).
int VolumePathParse(const char* path, VOLUME_PATH_INFO* info);
