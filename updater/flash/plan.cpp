#include "flash/plan.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "quor/log.h"
#include "quor/process.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "updater";

// Never moved and never asked for blocks: they sit at fixed places the boot
// loader knows.
constexpr const char* kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// --- The boot-loader comparison ---------------------------------------------

// Removes the scratch file when it goes out of scope.
struct ScratchGuard {
    ~ScratchGuard() { unlink(quor::flash::kScratchImage); }
};

// A fresh scratch file of our own (an old one, or a link planted in its
// place, is removed first), then the image copied into it. Returns the copy's
// status (0 for success) and the file's identity in `made`.
int CopyToScratch(const char* file, struct stat& made)
{
    using quor::flash::kScratchImage;
    if (unlink(kScratchImage) != 0 && errno != ENOENT) {
        return QLIBC_EXEC_NOT_STARTED;
    }
    quor::UniqueFd fd(open(kScratchImage, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || fstat(fd.Get(), &made) != 0) {
        return QLIBC_EXEC_NOT_STARTED;
    }
    fd.Reset();
    const char* const argv[] = {quor::flash::kCopyTool, file, kScratchImage, nullptr};
    return QLIBCExecRedirect(argv, nullptr, 0);
}

// Appends 0xFF to the scratch file `made` until it holds `length` bytes.
bool PadScratch(const struct stat& made, uint64_t length)
{
    quor::UniqueFd fd(open(quor::flash::kScratchImage, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    struct stat now {};
    if (!fd || fstat(fd.Get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != made.st_dev ||
        now.st_ino != made.st_ino) {
        return false;
    }
    char fill[4096];
    memset(fill, 0xFF, sizeof fill);
    for (uint64_t have = static_cast<uint64_t>(now.st_size); have < length;) {
        const size_t piece = static_cast<size_t>(std::min<uint64_t>(sizeof fill, length - have));
        const ssize_t wrote = write(fd.Get(), fill, piece);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        have += static_cast<uint64_t>(wrote);
    }
    return close(fd.Release()) == 0;
}

// True when the boot loader must be written: the image differs from what
// mtd0 holds once padded with 0xFF to the partition's length. Whatever keeps
// us from knowing leaves the boot loader alone, except a failed copy.
bool BootLoaderDiffers(const char* file)
{
    using quor::flash::kChecksumFieldSize;
    using quor::flash::kScratchImage;
    auto keep = [file] {
        unlink(kScratchImage);
        syslog(LOG_ERR, "Skipping %s due to the checksum matches", file);
        return false;
    };
    char partSum[kChecksumFieldSize] = {};
    char partSize[kChecksumFieldSize] = {};
    if (UPDTGetChecksum(quor::mtd::kDevMtd0, partSum, partSize) != 0) {
        return keep();
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long length = strtoull(partSize, &end, 10);
    if (errno != 0 || end == partSize || *end != '\0') {
        return keep();
    }
    struct stat made {};
    const int status = CopyToScratch(file, made);
    if (status != 0) {
        QLOG("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", file, status);
        unlink(kScratchImage);
        return true;
    }
    ScratchGuard scratch;
    if (!PadScratch(made, length)) {
        QLOG("fail to open %s", kScratchImage);
        return keep();
    }
    char sum[kChecksumFieldSize] = {};
    char size[kChecksumFieldSize] = {};
    if (UPDTGetChecksum(kScratchImage, sum, size) != 0 || strcmp(sum, partSum) == 0) {
        return keep();
    }
    return true;
}

// --- Filling one row --------------------------------------------------------

// The row keeps what the FIS entry says; its blocks do not count.
void KeepRow(BootImageEntry& row, const FISDirEntry& entry)
{
    row.size = entry.size;
    row.datalen = static_cast<int32_t>(entry.data_length);
    row.balance = static_cast<int32_t>(entry.size / gEraseBlockSize -
                                       quor::flash::BlocksFor(entry.data_length, gEraseBlockSize));
    row.start = entry.flash_base;
    row.extra = 0;
    row.fneedupdate = 0;
}

// The row's image is written; returns the blocks it needs.
int64_t WriteRow(BootImageEntry& row, const FISDirEntry& entry, uint64_t fileSize)
{
    const int64_t blocks = quor::flash::BlocksFor(fileSize, gEraseBlockSize);
    row.datalen = static_cast<int32_t>(static_cast<uint32_t>(fileSize));
    row.size = entry.size;
    row.balance = static_cast<int32_t>(entry.size / gEraseBlockSize - blocks);
    row.start = entry.flash_base;
    row.extra = 0;
    row.fneedupdate = 1;
    return blocks;
}

int RowsInUse(const BootImageEntry* table, int count)
{
    int rows = 0;
    while (rows < count && table[rows].part != nullptr) {
        ++rows;
    }
    return rows;
}

}  // namespace

uint32_t gEraseBlockSize = 0;

namespace quor::flash {

int64_t BlocksFor(uint64_t bytes, uint32_t eraseSize)
{
    return eraseSize == 0 ? 0 : static_cast<int64_t>((bytes + eraseSize - 1) / eraseSize);
}

bool FitsFlash(int64_t totalBlocks, uint32_t flashSize, uint32_t eraseSize)
{
    return eraseSize != 0 && totalBlocks <= static_cast<int64_t>(flashSize / eraseSize);
}

std::string FisName(const FISDirEntry& entry)
{
    return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

}  // namespace quor::flash

const char* SzUPDTGetDeviceByName(const char* name)
{
    if (name == nullptr) {
        QLOG_OP("parameter error");
        return nullptr;
    }
    for (const FlashDeviceMapEntry* entry = kFlashDeviceMap; entry->name != nullptr; ++entry) {
        if (strcasecmp(entry->name, name) == 0) {
            return entry->device;
        }
    }
    QLOG_OP("unknown partition name [%s]", name);
    return nullptr;
}

int GetIdxByName(const char* name, const FISDirEntry* fis, int count)
{
    if (name == nullptr || fis == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (SameName(quor::flash::FisName(fis[i]), name)) {
            return i;
        }
    }
    QLOG_OP("unknown partition name [%s]", name);
    return -1;
}

int UPDTIsFixedPartition(const char* name)
{
    if (name == nullptr) {
        return 0;
    }
    for (const char* fixed : kFixedPartitions) {
        if (strcasecmp(fixed, name) == 0) {
            return 1;
        }
    }
    return 0;
}

int UPDTGetChecksum(const char* path, char* checksum, char* size)
{
    if (path == nullptr || checksum == nullptr || size == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path ? path : "(null)");
        return -1;
    }
    checksum[0] = size[0] = '\0';
    FILE* pipe = QLIBCProcPopen(quor::flash::kChecksumTool, "r", path, nullptr);
    if (pipe == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        return -1;
    }
    char line[256] = {};
    const bool got = QLIBCProcFgets(line, sizeof line, pipe) != nullptr;
    // Read to the end, so the tool never blocks on a full pipe.
    for (char rest[256]; QLIBCProcFgets(rest, sizeof rest, pipe) != nullptr;) {
    }
    const int status = QLIBCProcPclose(pipe);
    // Both words fit their 16-byte fields: a CRC has at most 10 digits.
    const int words = got ? sscanf(line, "%15s %15s", checksum, size) : 0;
    if (words < 1) {
        QLOG("Fail to get checksum, err=%m");
    } else if (words < 2) {
        QLOG("Fail to get file size, err=%m");
    }
    // A tool that failed, or output without both words, is no checksum: two
    // failures must never compare equal.
    if (words < 2 || status != 0) {
        if (words >= 2) {
            syslog(LOG_ERR, "Fail to get checksum of %s\n", path);
        }
        checksum[0] = size[0] = '\0';
        return -1;
    }
    return 0;
}

int UPDTInitPatchInfo(const FISDirEntry* fis, int count)
{
    if (fis == nullptr || count <= 0) {
        QLOG_OP("parameter error ");
        return -1;
    }
    const int rows = RowsInUse(gFlashTable, gFlashTableCount);
    if (rows == 0) {
        return 0;
    }
    const char* fisDevice = SzUPDTGetDeviceByName(quor::flash::kFisDirectoryName);
    MTDInfo info{};
    if (fisDevice == nullptr || QUORMTDGetDeviceInfo(fisDevice, &info, sizeof info) != 0) {
        QLOG_OP("fail to get device info");
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        QLOG_OP("gEraseBlockSize == 0");
        return -1;
    }

    uint32_t ulAddrMtd7 = 0, ulSizeMtd7 = 0, ulAddrMtd0 = 0;
    for (int i = 0; i < count; ++i) {
        const std::string name = quor::flash::FisName(fis[i]);
        if (SameName(name, quor::flash::kFisDirectoryName)) {
            ulAddrMtd7 = fis[i].flash_base;
            ulSizeMtd7 = fis[i].size;
        } else if (SameName(name, quor::flash::kBootLoaderName)) {
            ulAddrMtd0 = fis[i].flash_base;
        }
    }
    if (ulSizeMtd7 == 0 || ulAddrMtd7 <= ulAddrMtd0) {
        QLOG_OP("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(ulAddrMtd7),
                static_cast<unsigned long>(ulAddrMtd0), static_cast<unsigned long>(ulSizeMtd7));
        QLOG_OP("flashsize == 0");
        return -1;
    }
    const uint32_t flashSize = ulSizeMtd7 + ulAddrMtd7 - ulAddrMtd0;
    if (flashSize == 0) {
        QLOG_OP("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    int64_t total = 0;
    for (int i = 0; i < rows; ++i) {
        BootImageEntry& row = gFlashTable[i];
        const int idx = GetIdxByName(row.part, fis, count);
        if (idx < 0) {
            QLOG_OP("get idx of partition %d [%s] fail", i, row.part);
            return -1;
        }
        const FISDirEntry& entry = fis[idx];
        int64_t blocks = 0;
        struct stat st {};
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            QLOG_OP("file [%s] not included in the patch package ", row.file ? row.file : "(null)");
            KeepRow(row, entry);
        } else if (strcmp(row.file, quor::flash::kBootLoaderFile) != 0 || BootLoaderDiffers(row.file)) {
            blocks = WriteRow(row, entry, static_cast<uint64_t>(st.st_size));
        } else {
            KeepRow(row, entry);
        }
        total += blocks;
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part, row.file ? row.file : "(null)", row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), static_cast<int>(blocks),
               row.balance, row.fneedupdate);
    }
    if (!quor::flash::FitsFlash(total, flashSize, gEraseBlockSize)) {
        QLOG_OP("the binary size exceeds flash size limit(total = %d)", static_cast<int>(total));
        return -1;
    }
    return 0;
}

int ErrUPDTAdjustPartitionSize(BootImageEntry* table, int count)
{
    if (table == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    const int rows = RowsInUse(table, count);
    for (int i = 0; i < rows; ++i) {
        while (table[i].balance < 0) {
            // The movable row with the most spare blocks gives one; row 0
            // unless another has strictly more.
            int donor = 0;
            for (int j = 0; j < rows; ++j) {
                if (j != i && !UPDTIsFixedPartition(table[j].part) && table[j].balance > table[donor].balance) {
                    donor = j;
                }
            }
            if (table[donor].balance < 1) {
                QLOG_OP("negative balance");
                return -1;
            }
            --table[donor].balance;
            --table[donor].extra;
            ++table[i].balance;
            ++table[i].extra;
        }
    }
    // The movable partitions stay contiguous: each one that grows pushes
    // those after it back, and whatever moves or changes size is rewritten.
    int64_t shift = 0;
    for (int i = 0; i < rows; ++i) {
        BootImageEntry& row = table[i];
        if (UPDTIsFixedPartition(row.part) || (shift == 0 && row.extra == 0)) {
            continue;
        }
        row.fneedupdate = 1;
        row.start = static_cast<uint32_t>(row.start + shift * gEraseBlockSize);
        shift += row.extra;
        row.size = static_cast<uint32_t>(row.size + int64_t{row.extra} * gEraseBlockSize);
    }
    return 0;
}
