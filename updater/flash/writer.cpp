// The flash writer: each marked partition resized, erased, written, read back
// and compared, its FIS entry last; the erase plan and the progress.
#include "flash/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/fis.h"
#include "flash/image_digest.h"
#include "flash/plan.h"
#include "flash/plan_compute.h"
#include "flash/program.h"
#include "flash/writer_io.h"
#include "image_tables.h"
#include "progress.h"
#include "quor/process.h"
#include "settings.h"

using namespace quor::flash::io;

namespace {
constexpr char kDoPatch[] = "UPDTDoPatch";

// --- One partition ----------------------------------------------------------

enum class Attempt { Done, Retry, GiveUp };

// One row marked for writing, and what was found out about it before the
// first erase.
struct Work {
    const BootImageEntry* row = nullptr;
    const char* device = nullptr;
    std::string image;
    quor::flash::ImageDigest digest;  // the image as planned: every read of it is held to this
    bool unlocked = false;            // the first attempt's unlock, done before the first erase
};

void LogChanged(const Work& work)
{
    LOG_UNIT_NAME(kDoPatch, "[%s] changed since the plan", work.image.c_str());
}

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
    return entry != nullptr &&
           quor::flash::EntryHolds(*entry, row.start, row.size, static_cast<uint32_t>(row.datalen));
}

// A partition whose bounds and FIS entry already are the planned ones and
// that holds the image followed by 0xFF to its end: nothing to write.
bool InPlace(const Work& work, const FISDirEntry* fis, int count)
{
    const BootImageEntry& row = *work.row;
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(work.device, &info, sizeof info) != 0 || info.erasesize == 0 ||
        !quor::flash::MayBeInPlace(EntryHolds(OldEntry(row, fis, count), row), info.size, row.size)) {
        return false;
    }
    const quor::UniqueFd device(open(work.device, O_RDONLY | O_CLOEXEC));
    ImageSource image(kDoPatch, work.image, work.digest);
    if (!device || !image) {
        return false;
    }
    // Block by block, up to the first that differs.
    FileSource have(device.Get());
    std::vector<quor::flash::FlashRequest> reads;
    return quor::flash::PartitionHolds(image, have, info.size, info.erasesize, reads);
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
    ImageSource image(kDoPatch, work.image, work.digest);
    if (!current || !image) {
        return Attempt::Retry;
    }
    const uint64_t imageSize = work.digest.size;
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
    for (const quor::flash::EraseStep& step : steps) {
        ranges.emplace_back(step.start, step.length);
    }
    // The blocks of the image, in order. Small blocks are read whole, so a
    // read may reach into the next (the bytes the program reads anyway);
    // a large one is read as the program asks, so one that differs in its
    // first piece costs that piece alone.
    FileSource have(current.Get(), info.erasesize > quor::flash::kWholeBlockRead ? 0 : kReadAhead,
                    quor::flash::ImageEnd(imageSize, info.size, info.erasesize));
    const quor::flash::PartitionWrite write =
        quor::flash::PartitionWriteProgram(image, imageSize, have, info.size, info.erasesize, ranges);
    // Each pass reads the whole image: one that is not the image planned
    // is never written, and no further attempt would change it.
    if (!image.Planned()) {
        LogChanged(work);
        return Attempt::GiveUp;
    }
    // Progress still counts every step as erased: skipped and deferred work
    // counts as done.
    uint64_t erased = 0;
    std::optional<quor::mtd::EraseSession> eraser;
    for (const quor::flash::EraseStep& step : steps) {
        for (const quor::flash::FlashRequest& r : write.requests) {
            if (r.kind != quor::flash::RequestKind::Erase || r.offset < step.start ||
                r.offset >= uint64_t{step.start} + step.length) {
                continue;
            }
            if (!eraser) {
                eraser.emplace(device);
            }
            // NOR programming only clears bits: a block that did not erase
            // would end as old AND new, so nothing is programmed after it.
            if (!EraseRun(*eraser, r.offset, r.length)) {
                return Attempt::Retry;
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
    // Not held to the digest: whatever this pass wrote from an image that
    // changed fails the verify's, which reads the whole image again.
    image.Restart(false);
    if (!ProgramPieces(device, work.image, image, imageSize, write.requests)) {
        return Attempt::Retry;
    }
    LOG_UNIT_NAME(kDoPatch, "Try to Verify MTD Partition(%s), [%zd/%d]...", device, static_cast<ssize_t>(attempt),
                  quor::flash::kAttempts);
    image.Restart();
    if (!VerifyPieces(work.image, device, image, imageSize, write.requests)) {
        return Attempt::Retry;
    }
    if (!image.Planned()) {
        LogChanged(work);
        return Attempt::GiveUp;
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
    ImageSource image(kDoPatch, work.image, work.digest);
    if (!image || !VerifyPieces(work.image, work.device, image, work.digest.size,
                                quor::flash::VerifyProgram(work.digest.size, work.digest.size))) {
        return false;
    }
    if (!image.Planned()) {
        LogChanged(work);
        return false;
    }
    return true;
}

// The erase runs of a written partition beyond its image that are not all
// 0xFF yet; none when the device cannot be read.
std::optional<std::vector<quor::flash::FlashRequest>> DirtyTail(const Work& work, const MTDInfo& info)
{
    const quor::UniqueFd current = OpenLogged(kDoPatch, work.device, O_RDONLY);
    if (!current) {
        return std::nullopt;
    }
    FileSource have(current.Get());
    std::vector<quor::flash::FlashRequest> runs =
        quor::flash::TailProgram(work.digest.size, have, info.size, info.erasesize);
    std::erase_if(runs, [](const auto& r) { return r.kind != quor::flash::RequestKind::Erase; });
    return runs;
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
    std::optional<std::vector<quor::flash::FlashRequest>> dirty = DirtyTail(work, info);
    auto clean = [&] { return dirty && dirty->empty(); };
    // Each attempt erases what the last read found and reads the tail again.
    if (clean() || quor::flash::Retried([&] {
            if (dirty) {
                quor::mtd::EraseSession eraser(work.device);
                for (const quor::flash::FlashRequest& run : *dirty) {
                    LOG_NAME(kDoPatch, "erase [%s] %d - %d beyond the image", work.device,
                             static_cast<int>(run.offset), static_cast<int>(run.offset + run.length));
                    EraseRun(eraser, run.offset, run.length);
                }
            }
            dirty = DirtyTail(work, info);
            return clean();
        })) {
        return true;
    }
    if (dirty) {
        LOG_NAME(kDoPatch, "[%s] keeps data beyond its image at %d - %d", work.device,
                 static_cast<int>(dirty->front().offset),
                 static_cast<int>(dirty->front().offset + dirty->front().length));
    }
    return false;
}

// The update's steps carried out on the devices, with the three attempts
// around each write.
class DeviceSteps : public quor::flash::UpdateSteps {
public:
    DeviceSteps(const FISDirEntry* fis, int count, int rows) : fis_(fis), count_(count), works_(static_cast<size_t>(rows))
    {
    }

    // Also finds the device and holds the image to the plan's digest, before
    // the first erase.
    bool Check(size_t i, bool& inPlace) override
    {
        Work& work = works_[i];
        work.row = &gFlashTable[i];
        work.device = SzUPDTGetDeviceByName(work.row->part);
        if (work.device == nullptr) {
            LOG_NAME_LINE(kDoPatch, "fail to get device path");
            return false;
        }
        work.image = ImagePath(*work.row);
        // The digest taken with the plan; without one, the image as it is
        // now is the one every later read is held to.
        const quor::flash::ImageDigest& planned = quor::flash::gImageDigest[i];
        quor::flash::ImageDigest now;
        if (!quor::flash::DigestFile(work.image, now)) {
            const int err = errno;
            LOG_UNIT_NAME(kDoPatch, "read file [%s] error: (%d) %s.", work.image.c_str(), err, strerror(err));
        }
        if (!now.taken || now.size != static_cast<uint64_t>(work.row->datalen) ||
            (planned.taken && (planned.size != now.size || planned.crc != now.crc))) {
            LogChanged(work);
            return false;
        }
        work.digest = now;
        inPlace = InPlace(work, fis_, count_);
        return true;
    }

    bool Prepare(size_t i) override { return ::Prepare(works_[i]); }

    void Skip(size_t i) override { LOG_NAME(kDoPatch, "skip updating [%s]", gFlashTable[i].part); }

    bool VerifyInPlace(size_t i) override
    {
        if (!::VerifyInPlace(works_[i], writtenBefore_)) {
            return false;
        }
        Finished(i);
        return true;
    }

    bool Write(size_t i) override
    {
        Work& work = works_[i];
        int attempts = 0;
        Attempt outcome = Attempt::Retry;
        while (outcome == Attempt::Retry && attempts < quor::flash::kAttempts) {
            outcome = TryPartition(work, attempts, writtenBefore_);
            ++attempts;
        }
        if (outcome != Attempt::Done) {
            LOG_UNIT_NAME(kDoPatch, "Try to Update [%s] %zd counts failed ...", work.device,
                          static_cast<ssize_t>(attempts));
            return false;
        }
        return true;
    }

    // The entry goes last: until it changes, the boot loader still reads the
    // old bounds and length.
    bool Entry(size_t i, bool change) override
    {
        const BootImageEntry& row = *works_[i].row;
        if (!change) {
            LOG_NAME(kDoPatch, "FIS entry of [%s] already holds its bounds and length", row.part);
        } else {
            const FISEntryRequest request =
                EntryRequest(row.part, row.start, row.size, static_cast<uint32_t>(row.datalen));
            if (QUORMTDModifyFISEntry(gszDevMtdPartition, &request) != 0) {
                LOG_NAME(kDoPatch, "QUORMTDModifyFISEntry() fail");
                return false;
            }
        }
        Finished(i);
        return true;
    }

    void Tail(size_t i) override
    {
        if (!EraseTail(works_[i])) {
            LOG_NAME(kDoPatch, "[%s] keeps its new image; the blocks beyond it are left as they are",
                     works_[i].device);
        }
    }

private:
    void Finished(size_t i)
    {
        LOG_NAME(kDoPatch, "Finish updating [%s]", gFlashTable[i].part);
        writtenBefore_ += gFlashTable[i].datalen;
    }

    const FISDirEntry* fis_;
    int count_;
    std::vector<Work> works_;
    int64_t writtenBefore_ = 0;  // image bytes of the rows done so far
};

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
    // Blocks that do not divide the step would put the steps across block
    // boundaries: no attempt can erase such a partition.
    if (eraseSize == 0 || kEraseStep % eraseSize != 0) {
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
        std::vector<bool> write(static_cast<size_t>(rows)), entryHolds(static_cast<size_t>(rows)), inPlace;
        for (int i = 0; i < rows; ++i) {
            write[static_cast<size_t>(i)] = gFlashTable[i].fneedupdate == 1;
            entryHolds[static_cast<size_t>(i)] = EntryHolds(OldEntry(gFlashTable[i], fis, count), gFlashTable[i]);
        }
        DeviceSteps steps(fis, count, rows);
        return quor::flash::UpdateWalk(write, entryHolds, steps, inPlace) ? 0 : -1;
    });
}
