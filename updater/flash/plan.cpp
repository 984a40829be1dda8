// The flash plan on the appliance: the boot-loader comparison, the device
// lookups, each row's checksum and size, and the adjustment of partition sizes.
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
#include "flash/program.h"
#include "flash/writer_io.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "updater";

// --- The boot-loader comparison ---------------------------------------------

// True when the boot loader must be written: mtd0 does not hold the image
// followed by 0xFF to the partition's end, compared a block at a time with
// the rule the writer uses. Whatever keeps us from reading mtd0 leaves the
// boot loader alone; an image that cannot be read is written (and then
// refused before the first erase).
bool BootLoaderDiffers(const char* file)
{
    auto keep = [file] {
        syslog(LOG_ERR, "Skipping %s due to the checksum matches", file);
        return false;
    };
    MTDInfo info{};
    const quor::UniqueFd device(open(quor::mtd::kDevMtd0, O_RDONLY | O_CLOEXEC));
    if (!device || QUORMTDGetDeviceInfo(quor::mtd::kDevMtd0, &info, sizeof info) != 0 || info.erasesize == 0) {
        return keep();
    }
    // Not held up by a FIFO: only a regular file is compared.
    const quor::UniqueFd image(open(file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!image || fstat(image.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QLOG("fail to read Image (%s)", file);
        return true;
    }
    quor::flash::io::FileSource in(image.Get());
    quor::flash::io::FileSource have(device.Get());
    const bool holds = quor::flash::PartitionHoldsImage(in, static_cast<uint64_t>(st.st_size), have, info.size,
                                                        info.erasesize);
    if (in.Failed()) {
        QLOG("fail to read Image (%s)", file);
        return true;
    }
    return holds ? keep() : true;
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
