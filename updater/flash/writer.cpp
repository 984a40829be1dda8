#include "flash/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/plan.h"
#include "flash/plan_compute.h"
#include "flash/program.h"
#include "image_tables.h"
#include "progress.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/unique_fd.h"
#include "settings.h"

namespace {
constexpr char kLogUnit[] = "updater";
constexpr char kDoPatch[] = "UPDTDoPatch";
constexpr char kProgressLetter = 'P';

// The messages of a step that a helper carries out name the public function.
#define LOG_NAME(op, fmt, ...) syslog(LOG_ERR, "%s: " fmt, op __VA_OPT__(, ) __VA_ARGS__)
#define LOG_NAME_LINE(op, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, op, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOG_UNIT_NAME(op, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kLogUnit, __LINE__, op __VA_OPT__(, ) __VA_ARGS__)

// Progress of the flash stage: the work total T, the work done D and the
// erase credit E (work of the erases that completed), for the whole run.
int64_t gWorkTotal = 0;
int64_t gWorkDone = 0;
int64_t gEraseCredit = 0;

void ReportProgress()
{
    UpdateProgressReport(kProgressLetter, quor::flash::FlashProgress(gWorkDone, gWorkTotal));
}

// std::string and std::vector may throw; nothing crosses a public function.
template <class Body>
int NoThrow(const char* op, Body&& body)
{
    try {
        return body();
    } catch (const std::exception& e) {
        LOG_NAME_LINE(op, "%s", e.what());
        return -1;
    }
}

int RowsInUse()
{
    return quor::flash::PlanRowsInUse(gFlashTable, std::min(gFlashTableCount, kImageTableRows));
}

std::string BackupPath(const std::string& name)
{
    return std::string(gszPatchDir) + "/" + quor::flash::kBackupFolder + "/" + quor::flash::kBackupPrefix + name;
}

// Runs `args` without a shell; `text` is the command as the log shows it.
bool Run(const char* op, const std::vector<std::string>& args, const std::string& text)
{
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    const int status = QLIBCExecRedirect(argv.data(), nullptr, 0);
    if (status != 0) {
        LOG_NAME_LINE(op, "failed to execute cmd=[%s], ret = %d", text.c_str(), status);
        return false;
    }
    return true;
}

// The FIS entry update of a partition: its name cut to 15 characters.
FISEntryRequest EntryRequest(const char* name, uint32_t start, uint32_t size, uint32_t length)
{
    FISEntryRequest request{};
    strncpy(request.name, name, sizeof request.name - 1);
    request.flash_base = start;
    request.size = size;
    request.data_length = length;
    return request;
}

// --- Reading and writing in chunks ------------------------------------------

ssize_t ReadSome(int fd, char* buffer, size_t size)
{
    ssize_t got;
    do {
        got = read(fd, buffer, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

// Up to `size` bytes, fewer only at the end of the file or on an error
// (then `failed` is set and errno tells which).
size_t ReadFull(int fd, char* buffer, size_t size, bool& failed)
{
    size_t have = 0;
    failed = false;
    while (have < size) {
        const ssize_t got = ReadSome(fd, buffer + have, size - have);
        if (got < 0) {
            failed = true;
            break;
        }
        if (got == 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    return have;
}

bool WriteAll(int fd, const char* buffer, size_t size)
{
    while (size > 0) {
        const ssize_t wrote = write(fd, buffer, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        buffer += wrote;
        size -= static_cast<size_t>(wrote);
    }
    return true;
}

quor::UniqueFd OpenLogged(const char* op, const char* path, int flags)
{
    quor::UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        LOG_UNIT_NAME(op, "open [%s] error: (%d) %s.", path, err, strerror(err));
    }
    return fd;
}

std::unique_ptr<char[]> AllocLogged(const char* op, size_t size)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        const int err = ENOMEM;
        LOG_UNIT_NAME(op, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(size), err, strerror(err));
    }
    return buffer;
}

void LogShort(const char* op, const char* source, int64_t copied, int64_t expected)
{
    const int err = errno;
    LOG_UNIT_NAME(op, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", source,
                  static_cast<long long>(copied), static_cast<long long>(expected), err, strerror(err));
}

// Compares the whole file `source` with the start of `device`, chunk by
// chunk; with `progress` every matching chunk counts as work done. Both are
// read several chunks at a time (one request to the flash driver per
// block, not per chunk); comparison, offsets and progress stay per chunk.
int Compare(const char* op, const char* source, const char* device, int64_t expected, size_t chunk,
            bool progress)
{
    if (source == nullptr || device == nullptr || expected <= 0 || chunk == 0) {
        return -1;
    }
    const quor::UniqueFd in = OpenLogged(op, source, O_RDONLY);
    if (!in) {
        return -1;
    }
    const quor::UniqueFd flash = OpenLogged(op, device, O_RDONLY);
    if (!flash) {
        return -1;
    }
    const size_t block = chunk * std::max<size_t>(1, quor::flash::kVerifyReadBlock / chunk);
    const auto wanted = AllocLogged(op, block);
    const auto found = wanted ? AllocLogged(op, block) : nullptr;
    if (!found) {
        return -1;
    }
    int64_t offset = 0;
    for (;;) {
        errno = 0;
        bool failed = false;
        const size_t got = ReadFull(in.Get(), wanted.get(), block, failed);
        if (failed) {
            const int err = errno;
            LOG_UNIT_NAME(op, "read file [%s] error: (%d) %s.", source, err, strerror(err));
            return -1;
        }
        if (got == 0) {
            break;
        }
        const size_t have = ReadFull(flash.Get(), found.get(), got, failed);
        const int flashErr = errno;
        for (size_t at = 0; at < got; at += chunk) {
            const size_t n = std::min(chunk, got - at);
            if (have < at + n) {
                LOG_UNIT_NAME(op, "read file [%s] error: (%d) %s.", device, flashErr, strerror(flashErr));
                return -1;
            }
            if (memcmp(wanted.get() + at, found.get() + at, n) != 0) {
                LOG_UNIT_NAME(op, "compare file [%s] vs [%s] error at offset 0x%lld", source, device,
                              static_cast<long long>(offset + static_cast<int64_t>(at)));
                return -1;
            }
            if (progress) {
                gWorkDone += static_cast<int64_t>(n);
                ReportProgress();
            }
        }
        offset += static_cast<int64_t>(got);
        if (got < block) {
            break;
        }
    }
    if (offset != expected) {
        LogShort(op, source, offset, expected);
    }
    return 0;
}

// --- What a partition already holds -----------------------------------------

// Up to `size` bytes at `offset`; fewer only at the end of the file or on an error.
size_t ReadAt(int fd, char* buffer, size_t size, uint64_t offset)
{
    size_t have = 0;
    while (have < size) {
        const ssize_t got = pread(fd, buffer + have, size - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    return have;
}

// Reads [offset, offset + length) of `fd` onto the end of `have` (which
// holds the bytes before `offset`); a short read ends `have` there, so
// nothing after it passes for holding its bytes.
void ReadBlock(int fd, std::vector<uint8_t>& have, uint64_t offset, uint64_t length)
{
    have.resize(offset + length);
    const size_t got = ReadAt(fd, reinterpret_cast<char*>(have.data() + offset), length, offset);
    have.resize(offset + got);
}

// The whole file, or nothing after a logged failure.
bool ReadWhole(const char* op, const std::string& path, std::vector<uint8_t>& data)
{
    const quor::UniqueFd fd = OpenLogged(op, path.c_str(), O_RDONLY);
    if (!fd) {
        return false;
    }
    data.clear();
    for (;;) {
        const size_t at = data.size();
        data.resize(at + 65536);
        bool failed = false;
        const size_t got = ReadFull(fd.Get(), reinterpret_cast<char*>(data.data() + at), 65536, failed);
        data.resize(at + got);
        if (failed) {
            const int err = errno;
            LOG_UNIT_NAME(op, "read file [%s] error: (%d) %s.", path.c_str(), err, strerror(err));
            return false;
        }
        if (got < 65536) {
            return true;
        }
    }
}

bool WriteAt(const char* op, int fd, const char* device, const uint8_t* data, uint64_t length, uint64_t offset)
{
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0 ||
        !WriteAll(fd, reinterpret_cast<const char*>(data), static_cast<size_t>(length))) {
        const int err = errno;
        LOG_UNIT_NAME(op, "write file [%s] error: (%d) %s.", device, err, strerror(err));
        return false;
    }
    return true;
}

uint64_t RoundUp(uint64_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Erases [start, start + length) of `device`; a failure is only logged, the
// read-back decides.
void EraseRun(const char* device, uint64_t start, uint64_t length)
{
    if (length == 0) {
        return;
    }
    if (QUORMTDErasePartitionRange(device, static_cast<uint32_t>(start), static_cast<uint32_t>(length)) != 0) {
        LOG_NAME(kDoPatch, "QUORMTDErasePartitionRange() %d - %d fail", static_cast<int>(start),
                 static_cast<int>(start + length));
    }
}

// --- Writing in chunks ----------------------------------------------------------

// Writes the whole file `source` to `device` in `chunk`-byte pieces; every
// byte counts as work done.
int Copy(const char* source, const char* device, int64_t expected, size_t chunk)
{
    constexpr const char* kOp = "UPDTCopyFile";
    if (source == nullptr || device == nullptr || expected <= 0 || chunk == 0) {
        return -1;
    }
    const quor::UniqueFd in = OpenLogged(kOp, source, O_RDONLY);
    if (!in) {
        return -1;
    }
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_WRONLY);
    if (!flash) {
        return -1;
    }
    const auto buffer = AllocLogged(kOp, chunk);
    if (!buffer) {
        return -1;
    }
    int64_t copied = 0;
    for (;;) {
        errno = 0;
        const ssize_t got = ReadSome(in.Get(), buffer.get(), chunk);
        if (got == 0) {
            break;
        }
        if (got < 0 || errno != 0) {
            const int err = errno;
            LOG_UNIT_NAME(kOp, "read file [%s] error: (%d) %s.", source, err, strerror(err));
            return -1;
        }
        if (!WriteAll(flash.Get(), buffer.get(), static_cast<size_t>(got))) {
            const int err = errno;
            LOG_UNIT_NAME(kOp, "write file [%s] error: (%d) %s.", device, err, strerror(err));
            return -1;
        }
        copied += got;
        gWorkDone += got;
        ReportProgress();
    }
    if (copied != expected) {
        LogShort(kOp, source, copied, expected);
    }
    return 0;
}

// Carries out the program pieces of `requests` from `image`, a write chunk
// at a time: every byte of the image counts as work done, written or not.
bool ProgramPieces(const char* device, std::span<const uint8_t> image,
                   const std::vector<quor::flash::FlashRequest>& requests)
{
    constexpr const char* kOp = "UPDTCopyFile";
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_WRONLY);
    if (!flash) {
        return false;
    }
    std::vector<quor::flash::FlashRequest> pieces;
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(pieces),
                 [](const quor::flash::FlashRequest& r) { return r.kind == quor::flash::RequestKind::Program; });
    auto piece = pieces.begin();
    for (uint64_t chunk = 0; chunk < image.size(); chunk += quor::flash::kWriteChunk) {
        const uint64_t end = std::min<uint64_t>(image.size(), chunk + quor::flash::kWriteChunk);
        for (; piece != pieces.end() && piece->offset < end; ++piece) {
            if (!WriteAt(kOp, flash.Get(), device, image.data() + piece->offset, piece->length, piece->offset)) {
                return false;
            }
        }
        gWorkDone += static_cast<int64_t>(end - chunk);
        ReportProgress();
    }
    return true;
}

// A run of erase blocks, [start, end) in the partition.
struct EraseStepRun {
    uint64_t start;
    uint64_t end;
};

bool SameBounds(const FISDirEntry* entry, const FISDirEntry& old)
{
    return entry != nullptr && entry->flash_base == old.flash_base && entry->size == old.size &&
           entry->data_length == old.data_length;
}

// Puts the raw copy `source` (`length` bytes, the partition's start) back on
// `device`: only the erase blocks that differ from it are unlocked, erased and
// programmed, and then read back, so a partition the update never reached is
// only read, and a power cut during the rollback finds every other block as
// it was before the update.
bool RestoreBlocks(const char* device, const std::string& source)
{
    using quor::flash::RequestKind;
    constexpr const char* kOp = "UPDTRollBack";
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(device, &info, sizeof info) != 0 || info.erasesize == 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return false;
    }
    std::vector<uint8_t> copy;
    if (!ReadWhole(kOp, source, copy)) {
        return false;
    }
    const quor::UniqueFd current = OpenLogged(kOp, device, O_RDONLY);
    if (!current) {
        return false;
    }
    std::vector<uint8_t> have;
    for (uint64_t at = 0; at < info.size && have.size() == at; at += info.erasesize) {
        ReadBlock(current.Get(), have, at, std::min<uint64_t>(info.erasesize, info.size - at));
    }
    const auto requests = quor::flash::RestoreProgram(copy, have, info.size, info.erasesize);
    if (std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.kind == RequestKind::Erase; })) {
        LOG_NAME(kOp, "[%s] already holds [%s]", device, source.c_str());
        return true;
    }
    if (QUORMTDILock(device, 0) != 0) {
        LOG_NAME(kOp, "unlock [%s] fail", device);
        return false;
    }
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_WRONLY);
    if (!flash) {
        return false;
    }
    for (const quor::flash::FlashRequest& r : requests) {
        switch (r.kind) {
        case RequestKind::Read:
            break;  // read above
        case RequestKind::Erase:
            LOG_NAME(kOp, "restore [%s] %d - %d from [%s]", device, static_cast<int>(r.offset),
                     static_cast<int>(r.offset + r.length), source.c_str());
            if (QUORMTDErasePartitionRange(device, static_cast<uint32_t>(r.offset), static_cast<uint32_t>(r.length)) !=
                0) {
                LOG_NAME(kOp, "QUORMTDErasePartition() fail");
                return false;
            }
            break;
        case RequestKind::Program:
            if (!WriteAt(kOp, flash.Get(), device, copy.data() + r.offset, r.length, r.offset)) {
                return false;
            }
            break;
        case RequestKind::Verify: {
            // A restore that did not take (a block that would not erase keeps
            // old bits) must not pass for a recovered partition.
            have.resize(std::min<uint64_t>(have.size(), r.offset));
            ReadBlock(current.Get(), have, r.offset, r.length);
            if (quor::flash::BlockHolds(copy, have, r.offset, static_cast<uint32_t>(r.length))) {
                break;
            }
            // Name the first chunk that differs, as the verify does.
            uint64_t chunk = r.offset;
            while (chunk + quor::flash::kVerifyChunk < r.offset + r.length &&
                   quor::flash::BlockHolds(copy, have, chunk, quor::flash::kVerifyChunk)) {
                chunk += quor::flash::kVerifyChunk;
            }
            LOG_UNIT_NAME(kOp, "compare file [%s] vs [%s] error at offset 0x%lld", source.c_str(), device,
                          static_cast<long long>(chunk));
            return false;
        }
        }
    }
    return true;
}

// The bytes from the image's end to the end of its last erase block were
// erased with the block and must still read 0xFF: the boot loader does not
// read them, but a later update takes a block for what it reads.
bool VerifyPadding(const char* device, uint64_t imageSize, uint32_t eraseSize, uint32_t partitionSize)
{
    constexpr const char* kOp = "UPDTVerifyFile";
    const uint64_t end = std::min<uint64_t>(partitionSize, RoundUp(imageSize, eraseSize));
    if (imageSize >= end) {
        return true;
    }
    const quor::UniqueFd fd = OpenLogged(kOp, device, O_RDONLY);
    if (!fd) {
        return false;
    }
    std::vector<char> have(static_cast<size_t>(end - imageSize));
    if (ReadAt(fd.Get(), have.data(), have.size(), imageSize) != have.size()) {
        const int err = errno;
        LOG_UNIT_NAME(kOp, "read file [%s] error: (%d) %s.", device, err, strerror(err));
        return false;
    }
    const auto stray = std::find_if(have.begin(), have.end(), [](char c) { return c != '\xff'; });
    if (stray != have.end()) {
        LOG_UNIT_NAME(kOp, "[%s] holds data after its image at offset 0x%llx", device,
                      static_cast<unsigned long long>(imageSize + static_cast<uint64_t>(stray - have.begin())));
        return false;
    }
    return true;
}

// --- One partition ----------------------------------------------------------

enum class Attempt { Done, Retry, GiveUp };

// One row marked for writing, and what was found out about it before the
// first erase.

struct Work {
    const BootImageEntry* row = nullptr;
    const char* device = nullptr;
    std::string image;
    std::vector<uint8_t> data;  // the image, read once before the first erase
    bool inPlace = false;   // already holds the image: only verified
    bool unlocked = false;  // the first attempt's unlock, done before the first erase
    bool written = false;   // went through the erase, write and verify
};

std::string ImagePath(const BootImageEntry& row)
{
    return std::string(gszPatchDir) + "/" + (row.file ? row.file : "");
}

const FISDirEntry* OldEntry(const BootImageEntry& row, const FISDirEntry* fis, int count)
{
    const int found = count > 0 ? quor::flash::FindFisEntry({fis, static_cast<size_t>(count)}, row.part) : -1;
    return found >= 0 ? &fis[found] : nullptr;
}

bool EntryHolds(const FISDirEntry* entry, const BootImageEntry& row)
{
    return entry != nullptr && entry->flash_base == row.start && entry->size == row.size &&
           entry->data_length == static_cast<uint32_t>(row.datalen);
}

// A partition whose bounds and FIS entry already are the planned ones and
// that holds the image followed by 0xFF to its end: nothing to write.
bool InPlace(const Work& work, const FISDirEntry* fis, int count)
{
    const BootImageEntry& row = *work.row;
    if (!EntryHolds(OldEntry(row, fis, count), row)) {
        return false;
    }
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(work.device, &info, sizeof info) != 0 || info.size != row.size || info.erasesize == 0) {
        return false;
    }
    const quor::UniqueFd device(open(work.device, O_RDONLY | O_CLOEXEC));
    if (!device || work.data.size() != static_cast<uint64_t>(row.datalen)) {
        return false;
    }
    // Block by block, up to the first that differs.
    std::vector<uint8_t> have;
    for (uint64_t at = 0; at < info.size; at += info.erasesize) {
        ReadBlock(device.Get(), have, at, info.erasesize);
        if (!quor::flash::BlockHolds(work.data, have, at, info.erasesize)) {
            return false;
        }
    }
    return true;
}

// Bounds and unlock of a partition to be written, before the first erase of
// the update, so that nothing between the first erase and the last FIS entry
// waits on them. False when the bounds cannot be set.
bool Prepare(Work& work)
{
    if (QUORMTDModifyPartitionSize(work.device, work.row->start, work.row->size) != 0) {
        LOG_NAME(kDoPatch, "QUORMTDModifyPartitionSize() fail");
        return false;
    }
    work.unlocked = QUORMTDILock(work.device, 0) == 0;
    if (!work.unlocked) {
        LOG_NAME(kDoPatch, "unlock [%s] fail", work.device);
    }
    return true;
}

// One erase, write and verify of the partition. Blocks that already hold
// their final bytes are neither erased nor programmed, and blocks beyond the
// image wait for EraseTail.
// `writtenBefore` is the image bytes of the rows written before it.
Attempt TryPartition(const Work& work, int attempt, int64_t writtenBefore)
{
    const BootImageEntry& row = *work.row;
    const char* device = work.device;
    gWorkDone = gEraseCredit + 2 * writtenBefore;
    ReportProgress();
    if (attempt == 0 && !work.unlocked) {
        return Attempt::Retry;  // logged when it was tried
    }
    if (attempt > 0 && QUORMTDILock(device, 0) != 0) {
        LOG_NAME(kDoPatch, "unlock [%s] fail", device);
        return Attempt::Retry;
    }
    LOG_UNIT_NAME(kDoPatch, "Try to Erase MTD Partition(%s), [%zd/%d]...", device, static_cast<ssize_t>(attempt),
                  quor::flash::kAttempts);
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(device, &info, sizeof info) != 0 || info.erasesize == 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return Attempt::GiveUp;
    }
    std::vector<quor::flash::EraseStep> steps;
    switch (quor::flash::PlanErase(info.size, info.erasesize, steps)) {
    case quor::flash::ErasePlan::GiveUp:
        LOG_UNIT_NAME(kDoPatch, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    case quor::flash::ErasePlan::RestMisaligned:
        LOG_NAME(kDoPatch, "QUORMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return Attempt::Retry;
    case quor::flash::ErasePlan::Steps:
        break;
    }
    const quor::UniqueFd current = OpenLogged(kDoPatch, device, O_RDONLY);
    if (!current) {
        return Attempt::Retry;
    }
    const std::span<const uint8_t> image = work.data;
    const uint64_t imageEnd = std::min<uint64_t>(info.size, RoundUp(image.size(), info.erasesize));
    std::vector<uint8_t> have;
    for (uint64_t at = 0; at < imageEnd; at += info.erasesize) {
        ReadBlock(current.Get(), have, at, info.erasesize);
    }
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const quor::flash::EraseStep& step : steps) {
        ranges.emplace_back(step.start, step.length);
    }
    const quor::flash::PartitionWrite write =
        quor::flash::PartitionWriteProgram(image, have, info.size, info.erasesize, ranges);
    // Progress still counts every step as erased: skipped and deferred work
    // counts as done.
    uint64_t erased = 0;
    for (const quor::flash::EraseStep& step : steps) {
        for (const quor::flash::FlashRequest& r : write.requests) {
            if (r.kind == quor::flash::RequestKind::Erase && r.offset >= step.start &&
                r.offset < uint64_t{step.start} + step.length) {
                EraseRun(device, r.offset, r.length);
            }
        }
        erased += step.length;
        gWorkDone += 5 * int64_t{step.length};
        ReportProgress();
    }
    if (erased != info.size) {
        LOG_NAME(kDoPatch, "QUORMTDErasePartition() fail");
        return Attempt::Retry;
    }
    gEraseCredit += 5 * int64_t{info.size};

    LOG_UNIT_NAME(kDoPatch, "Try to Write MTD Partition(%s), [%zd/%d]...", device, static_cast<ssize_t>(attempt),
                  quor::flash::kAttempts);
    if (!ProgramPieces(device, image, write.requests)) {
        return Attempt::Retry;
    }
    LOG_UNIT_NAME(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", device, static_cast<ssize_t>(attempt),
                  quor::flash::kAttempts);
    if (UPDTVerifyFile(work.image.c_str(), device, row.datalen, quor::flash::kVerifyChunk) != 0 ||
        !VerifyPadding(device, image.size(), info.erasesize, info.size)) {
        return Attempt::Retry;
    }
    return Attempt::Done;
}

// A partition that already holds its image is verified and counted as
// written; false when the verify fails and it must be written after all.
bool VerifyInPlace(const Work& work, int64_t writtenBefore)
{
    const BootImageEntry& row = *work.row;
    gWorkDone = gEraseCredit + 2 * writtenBefore;
    gEraseCredit += 5 * int64_t{row.size};
    gWorkDone += 5 * int64_t{row.size} + row.datalen;
    ReportProgress();
    LOG_NAME(kDoPatch, "[%s] already holds [%s]: not erased, not written, only verified", work.device,
             work.image.c_str());
    return UPDTVerifyFile(work.image.c_str(), work.device, row.datalen, quor::flash::kVerifyChunk) == 0;
}

int UpdatePartition(Work& work, const FISDirEntry* fis, int count, int64_t writtenBefore)
{
    const BootImageEntry& row = *work.row;
    if (work.inPlace && VerifyInPlace(work, writtenBefore)) {
        LOG_NAME(kDoPatch, "Finish updating [%s]", row.part);
        return 0;
    }
    if (work.inPlace && !Prepare(work)) {
        return -1;
    }
    work.inPlace = false;
    int attempts = 0;
    Attempt outcome = Attempt::Retry;
    while (outcome == Attempt::Retry && attempts < quor::flash::kAttempts) {
        outcome = TryPartition(work, attempts, writtenBefore);
        ++attempts;
    }
    if (outcome != Attempt::Done) {
        LOG_UNIT_NAME(kDoPatch, "Try to Update [%s] %zd counts failed ...", work.device,
                      static_cast<ssize_t>(attempts));
        return -1;
    }
    work.written = true;
    // The entry goes last: until it changes, the boot loader still reads
    // the old bounds and length. One that already holds them is left alone.
    if (EntryHolds(OldEntry(row, fis, count), row)) {
        LOG_NAME(kDoPatch, "FIS entry of [%s] already holds its bounds and length", row.part);
    } else {
        const FISEntryRequest request =
            EntryRequest(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
        if (QUORMTDModifyFISEntry(gszDevMtdPartition, &request) != 0) {
            LOG_NAME(kDoPatch, "QUORMTDModifyFISEntry() fail");
            return -1;
        }
    }
    LOG_NAME(kDoPatch, "Finish updating [%s]", row.part);
    return 0;
}

// The erase blocks of a written partition beyond its image, erased once every
// FIS entry is written, so a cut here leaves a flash that boots the new
// images. Blocks already 0xFF are left. A block that will not erase in three
// tries is only logged: the new images are complete and verified, and
// the boot loader never reads past an image's length, whereas undoing them
// now would erase what boots for a block nobody reads.
bool EraseTail(const Work& work)
{
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(work.device, &info, sizeof info) != 0 || info.erasesize == 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", work.device);
        return false;
    }
    const uint64_t from = std::min<uint64_t>(info.size, RoundUp(work.data.size(), info.erasesize));
    for (int attempt = 0;; ++attempt) {
        const quor::UniqueFd current = OpenLogged(kDoPatch, work.device, O_RDONLY);
        if (!current) {
            return false;
        }
        // The bytes before the tail are never looked at.
        std::vector<uint8_t> have(from, 0);
        for (uint64_t at = from; at < info.size; at += info.erasesize) {
            ReadBlock(current.Get(), have, at, info.erasesize);
        }
        std::vector<quor::flash::FlashRequest> runs =
            quor::flash::TailProgram(work.data.size(), have, info.size, info.erasesize);
        std::erase_if(runs, [](const auto& r) { return r.kind != quor::flash::RequestKind::Erase; });
        if (runs.empty()) {
            return true;
        }
        if (attempt == quor::flash::kAttempts) {
            LOG_NAME(kDoPatch, "[%s] keeps data beyond its image at %d - %d", work.device,
                     static_cast<int>(runs.front().offset), static_cast<int>(runs.front().offset + runs.front().length));
            return false;
        }
        for (const quor::flash::FlashRequest& run : runs) {
            LOG_NAME(kDoPatch, "erase [%s] %d - %d beyond the image", work.device, static_cast<int>(run.offset),
                     static_cast<int>(run.offset + run.length));
            EraseRun(work.device, run.offset, run.length);
        }
    }
}

// Every image to be written is a regular file that can be read, is not
// empty and has the planned size: checked before the first erase, so a
// missing, emptied, changed or odd image
// (a partition that only moved, a file removed since the plan, a directory)
// never costs a partition its content.
bool ImagesReady(int rows)
{
    for (int i = 0; i < rows; ++i) {
        const BootImageEntry& row = gFlashTable[i];
        if (row.fneedupdate != 1) {
            continue;
        }
        const std::string image = ImagePath(row);
        // O_NONBLOCK: a FIFO in the patch must not hold the update up here.
        const quor::UniqueFd fd = OpenLogged(kDoPatch, image.c_str(), O_RDONLY | O_NONBLOCK);
        if (!fd) {
            return false;
        }
        struct stat st {};
        if (row.datalen <= 0 || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
            LOG_UNIT_NAME(kDoPatch, "nothing to write from [%s]", image.c_str());
            return false;
        }
        // The FIS entry gets the planned length: an image that changed since
        // the plan would be booted cut short or with stray bytes.
        if (st.st_size != static_cast<off_t>(row.datalen)) {
            LOG_UNIT_NAME(kDoPatch, "[%s] holds %lld bytes, the plan %d: changed since the plan", image.c_str(),
                          static_cast<long long>(st.st_size), row.datalen);
            return false;
        }
    }
    return true;
}

}  // namespace

namespace quor::flash {

ErasePlan PlanErase(uint32_t size, uint32_t eraseSize, std::vector<EraseStep>& steps)
{
    steps.clear();
    if (eraseSize == 0 || eraseSize > kEraseStep) {
        return ErasePlan::GiveUp;
    }
    const uint32_t rest = size % kEraseStep;
    if (rest % eraseSize != 0) {
        return ErasePlan::RestMisaligned;
    }
    for (uint32_t i = 0; i < size / kEraseStep; ++i) {
        steps.push_back({i * kEraseStep, kEraseStep});
    }
    for (uint32_t at = size - rest; at < size; at += eraseSize) {
        steps.push_back({at, eraseSize});
    }
    return ErasePlan::Steps;
}

int FlashProgress(int64_t done, int64_t total)
{
    if (total <= 0) {
        return 60;
    }
    return static_cast<int>(std::min<int64_t>(100, 60 + done * 40 / total));
}

}  // namespace quor::flash

int UPDTBackupOldPartition(const FISDirEntry* fis, int count)
{
    constexpr const char* kOp = "UPDTBackupOldPartition";  // __func__ in the lambda below would be "operator()"
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE(kOp, "parameter error ");
        return -1;
    }
    return NoThrow(kOp, [&] {
        const std::string folder = std::string(gszPatchDir) + "/" + quor::flash::kBackupFolder;
        const std::string text = std::string(quor::flash::kRmTool) + " -rf " + folder + "; " +
                                 quor::flash::kMkdirTool + " -p " + folder;
        syslog(LOG_ERR, "szCmd=[%s]", text.c_str());
        // As the shell form "rm; mkdir": the folder's creation decides.
        Run(kOp, {quor::flash::kRmTool, "-rf", folder}, text);
        if (!Run(kOp, {quor::flash::kMkdirTool, "-p", folder}, text)) {
            return -1;
        }
        for (int k = 0; k < count; ++k) {
            const std::string name = quor::flash::FisName(fis[k]);
            // Only names of the device map are backed up; they hold no "/"
            // and are no "." or "..", so no copy lands outside the folder.
            const bool plain = name.find('/') == std::string::npos && name != "." && name != "..";
            const char* device = plain ? SzUPDTGetDeviceByName(name.c_str()) : nullptr;
            if (device == nullptr) {
                LOG_NAME_LINE(kOp, "fail to get device path");
                return -1;
            }
            const std::string target = BackupPath(name);
            const std::string command = std::string(quor::flash::kDdTool) + " if=\"" + device + "\" of=\"" +
                                        target + "\" " + quor::flash::kBackupBlock;
            LOG_NAME_LINE(kOp, "command=[%s]", command.c_str());
            if (!Run(kOp, {quor::flash::kDdTool, std::string("if=") + device, "of=" + target,
                                quor::flash::kBackupBlock},
                     command)) {
                return -1;
            }
            UpdateProgressSet(kProgressLetter, 30 + 5 * k);
        }
        return 0;
    });
}

int UPDTDoPatch(const FISDirEntry* fis, int count)
{
    constexpr const char* kOp = "UPDTDoPatch";  // __func__ in the lambda below would be "operator()"
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE(kOp, "parameter error ");
        return -1;
    }
    return NoThrow(kOp, [&] {
        const int rows = RowsInUse();
        const bool resize = std::any_of(gFlashTable, gFlashTable + rows,
                                        [](const BootImageEntry& row) { return row.balance < 0; });
        if (resize) {
            LOG_NAME_LINE(kOp, "NEED RESIZE THE PARTITION");
            if (ErrUPDTAdjustPartitionSize(gFlashTable, rows) != 0) {
                LOG_NAME_LINE(kOp, "fail to resize");
                return -1;
            }
        }
        const std::string misplaced = quor::flash::LayoutFault(
            std::span<const BootImageEntry>(gFlashTable, static_cast<size_t>(rows)),
            std::span<const FISDirEntry>(fis, static_cast<size_t>(count)), gEraseBlockSize);
        if (!misplaced.empty()) {
            LOG_NAME_LINE(kOp, "%s", misplaced.c_str());
            return -1;
        }
        if (!ImagesReady(rows)) {
            return -1;
        }
        int64_t toWrite = 0;
        for (int i = 0; i < rows; ++i) {
            if (gFlashTable[i].fneedupdate == 1) {
                toWrite += gFlashTable[i].datalen;
            }
        }
        gWorkTotal = static_cast<int64_t>(static_cast<double>(gWorkTotal + toWrite) * 7.7);

        // Everything that can be done before the first erase is: what each
        // partition already holds, its bounds and its unlock. Between the
        // first erase and the last FIS entry the flash may boot neither the
        // old images nor the new ones.
        std::vector<Work> works(static_cast<size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            Work& work = works[static_cast<size_t>(i)];
            work.row = &gFlashTable[i];
            if (work.row->fneedupdate != 1) {
                continue;
            }
            work.device = SzUPDTGetDeviceByName(work.row->part);
            if (work.device == nullptr) {
                LOG_NAME_LINE(kOp, "fail to get device path");
                return -1;
            }
            work.image = ImagePath(*work.row);
            if (!ReadWhole(kOp, work.image, work.data) || work.data.size() != static_cast<size_t>(work.row->datalen)) {
                LOG_UNIT_NAME(kOp, "[%s] changed since the plan", work.image.c_str());
                return -1;
            }
            work.inPlace = InPlace(work, fis, count);
            if (!work.inPlace && !Prepare(work)) {
                return -1;
            }
        }

        int64_t writtenBefore = 0;
        for (Work& work : works) {
            if (work.row->fneedupdate != 1) {
                LOG_NAME(kOp, "skip updating [%s]", work.row->part);
                continue;
            }
            if (UpdatePartition(work, fis, count, writtenBefore) != 0) {
                return -1;
            }
            writtenBefore += work.row->datalen;
        }
        for (const Work& work : works) {
            if (work.written && !EraseTail(work)) {
                LOG_NAME(kOp, "[%s] keeps its new image; the blocks beyond it are left as they are", work.device);
            }
        }
        return 0;
    });
}

int UPDTRollBack(const FISDirEntry* fis, int count)
{
    constexpr const char* kOp = "UPDTRollBack";  // __func__ in the lambda below would be "operator()"
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE(kOp, "parameter error ");
        return -1;
    }
    return NoThrow(kOp, [&] {
        const int rows = RowsInUse();
        // The directory as it stands now; unreadable, every entry is put back.
        std::vector<FISDirEntry> current;
        int bytes = 0;
        const int entries = QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
        if (entries > 0) {
            current.resize(static_cast<size_t>(entries));
            if (QUORMTDGetPartitionInfo(gszDevMtdPartition, current.data(), bytes, &bytes) != entries) {
                current.clear();
            }
        }
        for (int i = 0; i < rows; ++i) {
            const BootImageEntry& row = gFlashTable[i];
            if (row.fneedupdate != 1) {
                LOG_NAME(kOp, "skip recoverying [%s]", row.part);
                continue;
            }
            const int idx = GetIdxByName(row.part, fis, count);
            if (idx < 0) {
                LOG_NAME_LINE(kOp, "get idx of partition %d [%s] fail", i, row.part);
                return -1;
            }
            const FISDirEntry& old = fis[idx];
            const char* device = SzUPDTGetDeviceByName(row.part);
            if (device == nullptr) {
                LOG_NAME_LINE(kOp, "fail to get device path");
                return -1;
            }
            const std::string oldName = quor::flash::FisName(old);
            const std::string source = BackupPath(oldName);
            // Never erase what the update left unless there is a copy to put
            // in its place: a regular file that fits the old partition.
            struct stat copy {};
            if (lstat(source.c_str(), &copy) != 0 || !S_ISREG(copy.st_mode) || copy.st_size == 0 ||
                copy.st_size > static_cast<off_t>(old.size)) {
                LOG_NAME_LINE(kOp, "no usable backup [%s] of %u bytes at most", source.c_str(), old.size);
                return -1;
            }
            if (QUORMTDModifyPartitionSize(device, old.flash_base, old.size) != 0) {
                LOG_NAME(kOp, "QUORMTDModifyPartitionSize() fail");
                return -1;
            }
            if (!RestoreBlocks(device, source)) {
                return -1;
            }
            // The entry is rewritten only when it changed: each rewrite
            // erases the directory's block.
            if (SameBounds(OldEntry(row, current.data(), static_cast<int>(current.size())), old)) {
                continue;
            }
            const FISEntryRequest request = EntryRequest(oldName.c_str(), old.flash_base, old.size, old.data_length);
            if (QUORMTDModifyFISEntry(gszDevMtdPartition, &request) != 0) {
                LOG_NAME(kOp, "QUORMTDModifyFISEntry() fail");
                return -1;
            }
        }
        return 0;
    });
}

int UPDTCopyFile(const char* source, const char* device, int64_t expected, size_t chunk)
{
    return Copy(source, device, expected, chunk);
}

int UPDTVerifyFile(const char* source, const char* device, int64_t expected, size_t chunk)
{
    return Compare(__func__, source, device, expected, chunk, true);
}
