// The kernel's mount table and the appliance's volume paths.
#include "quor/mount_table.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include <mntent.h>
#include <sys/statfs.h>

#include "quor/error.h"
#include "quor/log.h"

namespace {
// One mount-table line; longer lines are cut by getmntent_r.
constexpr int kLineSize = 4096;

// Closes the table with endmntent, the counterpart of setmntent; unique_ptr skips the call when
// opening failed and the pointer is null.
struct MountTableCloser {
    void operator()(FILE* table) const { endmntent(table); }
};
using MountTable = std::unique_ptr<FILE, MountTableCloser>;

MountTable OpenMountTable()
{
    return MountTable(setmntent(quor::mount_table::kMounts, "r"));
}

// Type by the mount table's own type field; -1 when it does not decide.
int TypeByMountType(const char* type)
{
    struct Entry {
        const char* name;
        int id;
    };
    // Names must match in full. ext4 has to be recognised here because ext2, ext3 and ext4 share
    // one statfs magic, which the table below maps to ext3.
    static constexpr Entry kTypes[] = {
        {"ext4", FS_TYPE_EXT4},
        {"fuse.glusterfs", FS_TYPE_GLUSTERFS},
        {"fuse.gvfsd-fuse", FS_TYPE_GVFS},
        {"fuse.quorhbkpvfs", FS_TYPE_QUORHBKPVFS},
        {"fuseblk.ntfs", FS_TYPE_NTFS},
        {"fuse.ntfs", FS_TYPE_NTFS},
    };
    for (const Entry& entry : kTypes) {
        if (strcmp(type, entry.name) == 0) {
            return entry.id;
        }
    }
    return -1;
}

// Type by the statfs magic; -1 for a file system this table does not know.
int TypeByMagic(std::uint32_t magic)
{
    struct Entry {
        std::uint32_t magic;
        int id;
    };
    static constexpr Entry kMagics[] = {
        {0x4D44, FS_TYPE_VFAT},
        {0xEF53, FS_TYPE_EXT3},
        {0x01021994, FS_TYPE_EXT3},  // tmpfs passes for ext3
        {0x9123683E, FS_TYPE_BTRFS},
        {0x5346544E, FS_TYPE_NTFS},
        {0xFF534D42, FS_TYPE_CIFS},
        {0x482B, FS_TYPE_HFSPLUS},
        {0x9660, FS_TYPE_ISO9660},
        {0x15013346, FS_TYPE_UDF},
        {0x24051905, FS_TYPE_UBIFS},
        {0x61756673, FS_TYPE_AUFS},
        {0x6969, FS_TYPE_NFS},
        {0x2011BAB0, FS_TYPE_EXFAT},
    };
    for (const Entry& entry : kMagics) {
        if (entry.magic == magic) {
            return entry.id;
        }
    }
    return -1;
}

bool StartsWith(const char* text, const char* prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0;
}

// The slot array with its records, released on every failure path.
class RecordArray {
public:
    // At least one slot is allocated because calloc may return null for zero elements, which would
    // look like a failure. Zeroed slots let the destructor run over those never filled.
    explicit RecordArray(int slots)
        : slots_(slots), array_(static_cast<FS_INFO**>(calloc(slots > 0 ? slots : 1, sizeof(FS_INFO*))))
    {
    }
    ~RecordArray()
    {
        // Null after Release, so records handed to the caller are not freed here.
        if (array_ != nullptr) {
            for (int i = 0; i < slots_; ++i) {
                FSInfoFree(array_[i]);
            }
            free(array_);
        }
    }
    // A copy would free the same records twice.
    RecordArray(const RecordArray&) = delete;
    RecordArray& operator=(const RecordArray&) = delete;

    bool Ok() const { return array_ != nullptr; }
    // Returns a reference so that callers can swap a record in place and free the one it replaces.
    FS_INFO*& operator[](int i) { return array_[i]; }
    // Ownership of the array and of its records passes to the caller.
    FS_INFO** Release() { return std::exchange(array_, nullptr); }

private:
    int slots_;
    FS_INFO** array_;
};

// Index of the item equal to `mountPoint`, searching round the list from the
// item after the previous match: mount points mostly come in list order.
int FindCircular(const StrList* list, const char* mountPoint, int previous)
{
    const int count = list->count;
    for (int step = 0; step < count; ++step) {
        // With three items and previous 1 the order is 2, 0, 1; previous -1 starts at item 0. The
        // previous match is tried last, so a second mount on the same point is still found. An
        // empty list never gets here, so the remainder never divides by zero.
        const int index = (previous + 1 + step) % count;
        const char* item = list->items[index];
        if (item != nullptr && strcmp(item, mountPoint) == 0) {
            return index;
        }
    }
    return -1;
}

// Takes only 256-byte arrays, so `sizeof` is the true field size; longer text is cut to 255
// characters and stays terminated.
void CopyTruncated(char (&field)[256], const char* text)
{
    snprintf(field, sizeof(field), "%s", text);
}
}  // namespace

// Walks the mount table once and fills an array parallel to `list`: slot i describes item i and
// stays null when that item is not mounted, cannot be queried or has an unknown type. On success
// the caller owns the array and its records; on failure the result is -1 and the output pointer,
// if given, is null.
int FSInfoGetAll(const StrList* list, FS_INFO*** rgpFSInfo)
{
    static constexpr char kLogUnit[] = "fs_info_get";
    if (list == nullptr || rgpFSInfo == nullptr) {
        QLOG("null input found in FSInfoGetAll()");
        if (rgpFSInfo != nullptr) {
            *rgpFSInfo = nullptr;
        }
        return -1;
    }
    *rgpFSInfo = nullptr;
    MountTable table = OpenMountTable();
    if (!table) {
        QLOG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    // Until Release the guard owns everything allocated, so an early return frees the records
    // gathered so far.
    RecordArray slots(list->count);
    if (!slots.Ok()) {
        QLOG("Failed to calloc for FS_INFO pointer array");
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
        return -1;
    }

    int produced = 0;
    int previous = -1;
    struct mntent entry {};
    char line[kLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof(line)) != nullptr) {
        // Skipped before the lookup, so such a mount neither fills a slot nor replaces the record
        // of an earlier mount on the same point.
        if (strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        const int index = FindCircular(list, entry.mnt_dir, previous);
        if (index < 0) {
            continue;
        }
        previous = index;
        auto* info = static_cast<FS_INFO*>(calloc(1, sizeof(FS_INFO)));
        if (info == nullptr) {
            QLOG("Failed to calloc for %s", entry.mnt_dir);
            QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
            return -1;
        }
        // A later entry for the same point is the mount on top: it wins.
        FSInfoFree(std::exchange(slots[index], info));

        // The mount point is stored first because the statfs call below reads it from the record.
        CopyTruncated(info->szMountPoint, list->items[index]);
        CopyTruncated(info->szDevice, entry.mnt_fsname);
        // The access mode leads the option string, hence the prefix test. A mount with "corrupt"
        // among its options counts as read-only even if it is mounted "rw".
        const bool readOnly = StartsWith(entry.mnt_opts, "ro") || strstr(entry.mnt_opts, "corrupt") != nullptr;
        info->iAccessMode = readOnly ? FS_ACCESS_RO : FS_ACCESS_RW;
        int type = TypeByMountType(entry.mnt_type);

        struct statfs fs {};
        if (statfs(info->szMountPoint, &fs) != 0) {
            QLOG("Failed to statfs %s", info->szMountPoint);
            // One unreachable mount only empties its own slot; the walk goes on with the next
            // entry.
            FSInfoFree(std::exchange(slots[index], nullptr));
            continue;
        }
        // Widening before the multiplication keeps large volumes exact: 2,000,000 blocks of 4096
        // bytes are 8,192,000,000 bytes, more than 32 bits hold.
        const auto blockSize = static_cast<unsigned long long>(fs.f_bsize);
        // f_bavail leaves out blocks reserved for the superuser, so this is what ordinary
        // processes can still use.
        info->ullAvailSize = static_cast<unsigned long long>(fs.f_bavail) * blockSize;
        info->ullTotalSize = static_cast<unsigned long long>(fs.f_blocks) * blockSize;
        info->ullFreeInodes = fs.f_ffree;
        info->ullTotalInodes = fs.f_files;
        // The type name from the mount table takes precedence; the magic is only a fallback.
        if (type < 0) {
            // f_type may be a signed type, so the cast brings values such as 0xFF534D42 to the
            // form the table uses.
            type = TypeByMagic(static_cast<std::uint32_t>(fs.f_type));
        }
        if (type < 0) {
            FSInfoFree(std::exchange(slots[index], nullptr));
            continue;
        }
        info->iFSType = type;
        ++produced;
    }
    *rgpFSInfo = slots.Release();
    return produced;
}

// Wraps `path` in a one-item list for FSInfoGetAll, so it must equal a mount point exactly; a path
// below one is not resolved. A path that is not mounted gives 0 with `*info` null. The record
// belongs to the caller, who releases it with FSInfoFree.
int FSInfoGet(const char* path, FS_INFO** info)
{
    static constexpr char kLogUnit[] = "fs_info_get";
    if (path == nullptr || info == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    std::unique_ptr<StrList, void (*)(StrList*)> list(QLIBCListAlloc(1024), QLIBCListFree);
    if (!list) {
        return -1;
    }
    // Insertion may free the block and return another, so the smart pointer lets go first and then
    // takes back whatever `raw` holds. This also holds on failure, when `raw` is still a valid
    // list.
    StrList* raw = list.release();
    const int inserted = QLIBCListInsert(&raw, path);
    list.reset(raw);
    if (inserted < 0) {
        return -1;
    }
    FS_INFO** slots = nullptr;
    const int result = FSInfoGetAll(list.get(), &slots);
    // No array means the lookup itself failed; `*info` is left as it was, so the result has to be
    // tested first.
    if (slots == nullptr) {
        QLOG("FSInfoGetAll(): rgpFSInfo is NULL");
        return result;
    }
    *info = slots[0];
    // Only the array is freed, since its single record has just been handed out.
    free(slots);
    return result;
}

void FSInfoFree(FS_INFO* info)
{
    free(info);
}

// Appends the matching mount points to the items already in `*list`. Insertion can replace the
// block, so other copies of the list pointer and strings read from it may be stale afterwards.
int FSPathEnum(const FS_PATH_FILTER* filter, StrList** list)
{
    static constexpr char kLogUnit[] = "fs_path_enum";
    if (list == nullptr || *list == nullptr) {
        QLOG_DEBUG("bad parameter");
        return -1;
    }
    MountTable table = OpenMountTable();
    if (!table) {
        QLOG_DEBUG("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry {};
    char line[kLineSize];
    while (getmntent_r(table.get(), &entry, line, sizeof(line)) != nullptr) {
        if (strcmp(entry.mnt_type, "aufs") == 0) {
            continue;
        }
        // Without a filter every entry except aufs is taken. The prefix is compared as plain text,
        // so "/volume1" also matches "/volume10".
        if (filter != nullptr) {
            if (filter->szPrefix != nullptr && !StartsWith(entry.mnt_dir, filter->szPrefix)) {
                continue;
            }
            // Zero flags mean no access test. With both bits set, an entry passes if its options
            // begin with either "ro" or "rw".
            if (filter->iFlags != 0) {
                const bool ro = StartsWith(entry.mnt_opts, "ro") && (filter->iFlags & FS_PATH_RO);
                const bool rw = StartsWith(entry.mnt_opts, "rw") && (filter->iFlags & FS_PATH_RW);
                if (!ro && !rw) {
                    continue;
                }
            }
        }
        QLIBCListInsert(list, entry.mnt_dir);  // a full list only shortens the answer
    }
    return 0;
}

// `path` may be any file or directory on the volume, not just its mount point. A result of 0 can
// mean a full volume, a null path or a failed query.
unsigned long long FSGetFSAvailSize(const char* path)
{
    if (path == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", "fs_get_fs_avail_size", __LINE__);
        return 0;
    }
    struct statfs fs {};
    if (statfs(path, &fs) != 0) {
        return 0;
    }
    return static_cast<unsigned long long>(fs.f_bavail) * static_cast<unsigned long long>(fs.f_bsize);
}

namespace {
// The rest of a volume path up to the end or the first "/" must be digits.
bool DigitsUpToSlash(const char* rest)
{
    // An empty rest passes as well, so the test alone does not prove that a number is present. The
    // cast is needed because isdigit is undefined for negative values.
    for (; *rest != '\0' && *rest != '/'; ++rest) {
        if (!isdigit(static_cast<unsigned char>(*rest))) {
            return false;
        }
    }
    return true;
}
}  // namespace

// Returns 1 for a recognised path, 0 for any other and -1 for null arguments; `info` is written
// only in the first case.
int VolumePathParse(const char* path, VOLUME_PATH_INFO* info)
{
    static constexpr char kLogUnit[] = "volume_path_parse";
    if (path == nullptr || info == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    struct Form {
        const char* prefix;
        int kind;
        bool digitsOnly;  // the number must stand alone up to the next "/"
    };
    // Longer prefixes first: every form begins with "/volume".
    static constexpr Form kForms[] = {
        {"/volumeX", VOLUME_KIND_X, true},
        {"/volumeUSB", VOLUME_KIND_USB, false},
        {"/volumeSATA", VOLUME_KIND_SATA, false},
        {"/volumeGluster", VOLUME_KIND_GLUSTER, false},
        {"/volume", VOLUME_KIND_INTERNAL, true},
    };
    for (const Form& form : kForms) {
        if (!StartsWith(path, form.prefix)) {
            continue;
        }
        const char* rest = path + strlen(form.prefix);
        // Giving up at once loses nothing: after "/volumeX" only "/volume" could still match, and
        // the "X" would fail its digit test.
        if (form.digitsOnly && !DigitsUpToSlash(rest)) {
            break;
        }
        // Parsing stops at the first non-digit: "/volume12/photo" gives 12 and the internal kind,
        // "/volumeUSB2a" gives 2. With no digits at all the number is 0.
        info->iNumber = static_cast<int>(strtol(rest, nullptr, 10));
        info->iKind = form.kind;
        return 1;
    }
    QLOG_DEBUG("NOT supported volume path: %s", path);
    return 0;
}
