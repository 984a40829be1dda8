#include "flash/plan.h"


#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/image_digest.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "updater";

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

}  // namespace

uint32_t gEraseBlockSize = 0;

const char* SzUPDTGetDeviceByName(const char* name)
{
    if (name == nullptr) {
        QLOG_OP("parameter error");
        return nullptr;
    }
    if (const char* device = FlashDeviceFor(name)) {
        return device;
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
    const int found = count > 0 ? quor::flash::FindFisEntry({fis, static_cast<size_t>(count)}, name) : -1;
    if (found >= 0) {
        return found;
    }
    QLOG_OP("unknown partition name [%s]", name);
    return -1;
}

int UPDTIsFixedPartition(const char* name)
{
    return quor::flash::IsFixedPartition(name) ? 1 : 0;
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
    using namespace quor::flash;
    if (fis == nullptr || count <= 0) {
        QLOG_OP("parameter error ");
        return -1;
    }
    const int rows = PlanRowsInUse(gFlashTable, gFlashTableCount);
    if (rows == 0) {
        return 0;
    }
    const char* fisDevice = SzUPDTGetDeviceByName(kFisDirectoryName);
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
    const std::span<const FISDirEntry> dir(fis, static_cast<size_t>(count));
    const FlashSpan span = FlashSpanOf(dir);
    if (span.size == 0) {
        QLOG_OP("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(span.addrMtd7),
                static_cast<unsigned long>(span.addrMtd0), static_cast<unsigned long>(span.sizeMtd7));
        QLOG_OP("flashsize == 0");
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", span.size, gEraseBlockSize);

    // What the patch holds, in table order and only as far as the plan gets:
    // a row without a FIS entry ends it before its image is looked at.
    std::vector<PlanImage> images(static_cast<size_t>(rows));
    bool bootLoaderDiffers = false;
    for (int i = 0; i < rows; ++i) {
        const BootImageEntry& row = gFlashTable[i];
        if (FindFisEntry(dir, row.part) < 0) {
            break;
        }
        struct stat st {};
        if (row.file == nullptr || stat(row.file, &st) != 0) {
            continue;
        }
        const bool regular = S_ISREG(st.st_mode);
        images[static_cast<size_t>(i)] = {true, static_cast<uint64_t>(st.st_size), regular};
        // Anything but a regular file is refused before the first erase; it
        // is never copied for the comparison (a FIFO would hold the copy up).
        if (strcmp(row.file, kBootLoaderFile) == 0) {
            bootLoaderDiffers = !regular || BootLoaderDiffers(row.file);
        }
    }

    const FlashPlan plan = FlashPlanCompute(
        {dir, gEraseBlockSize, std::span<const BootImageEntry>(gFlashTable, static_cast<size_t>(rows)), images,
         bootLoaderDiffers, {}});
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const PlanRow& planned = plan.rows[i];
        BootImageEntry& row = gFlashTable[i];
        row = planned.planned;
        if (!planned.imagePresent) {
            QLOG_OP("file [%s] not included in the patch package ", row.file ? row.file : "(null)");
        }
        syslog(LOG_ERR,
               "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part, row.file ? row.file : "(null)", row.start, static_cast<int>(row.size),
               static_cast<unsigned long>(static_cast<uint32_t>(row.datalen)), static_cast<int>(planned.blocks),
               row.balance, row.fneedupdate);
    }
    // What the writer writes and verifies must be these bytes, whatever
    // happens to the files until then.
    std::fill(std::begin(gImageDigest), std::end(gImageDigest), ImageDigest{});
    for (size_t i = 0; i < plan.rows.size() && i < std::size(gImageDigest); ++i) {
        const BootImageEntry& row = gFlashTable[i];
        if (row.fneedupdate == 1 && row.file != nullptr && !DigestFile(row.file, gImageDigest[i])) {
            QLOG_OP("fail to read [%s]: it is read again before the write", row.file);
        }
    }
    switch (plan.verdict) {
    case PlanVerdict::UnknownPartition:
        GetIdxByName(gFlashTable[plan.failedRow].part, fis, count);
        QLOG_OP("get idx of partition %d [%s] fail", plan.failedRow, gFlashTable[plan.failedRow].part);
        return -1;
    case PlanVerdict::ExceedsFlash:
        QLOG_OP("the binary size exceeds flash size limit(total = %d)", static_cast<int>(plan.totalBlocks));
        return -1;
    default:
        // The block moves and the images they need are the writer's business.
        return 0;
    }
}

int ErrUPDTAdjustPartitionSize(BootImageEntry* table, int count)
{
    if (table == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    const int rows = quor::flash::PlanRowsInUse(table, count);
    if (!quor::flash::FlashPlanAdjust(std::span<BootImageEntry>(table, static_cast<size_t>(rows)), gEraseBlockSize)) {
        QLOG_OP("negative balance");
        return -1;
    }
    return 0;
}
