// The rollback from the raw copies of the flash partitions.
#include "flash/writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/fis.h"
#include "flash/plan.h"
#include "flash/plan_compute.h"
#include "flash/program.h"
#include "flash/raw_copies.h"
#include "flash/writer_io.h"
#include "image_tables.h"
#include "progress.h"
#include "quor/unique_fd.h"
#include "settings.h"

using namespace quor::flash::io;

namespace {

// Puts the raw copy `source` back on `device`: the erase blocks of the old
// image of `imageLength` bytes, or with `tail` those beyond it. Only the
// blocks that differ from the copy are unlocked, erased and programmed, and
// then read back, so a partition the update never reached is only read, and
// a power cut during the rollback finds every other block as it was.
bool RestoreBlocks(const char* device, const std::string& source, uint32_t imageLength, bool tail)
{
    using quor::flash::RequestKind;
    constexpr const char* kOp = "UPDTRollBack";
    MTDInfo info{};
    if (QUORMTDGetDeviceInfo(device, &info, sizeof info) != 0 || info.erasesize == 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return false;
    }
    const quor::UniqueFd in = OpenLogged(kOp, source.c_str(), O_RDONLY);
    const quor::UniqueFd current = in ? OpenLogged(kOp, device, O_RDONLY) : quor::UniqueFd();
    if (!current) {
        return false;
    }
    // A piece of the copy cut short by a read error would pass for 0xFF.
    FileSource copy(in.Get());
    auto copyFailed = [&] {
        if (!copy.Failed()) {
            return false;
        }
        const int err = copy.Error();
        LOG_UNIT_NAME(kOp, "read file [%s] error: (%d) %s.", source.c_str(), err, strerror(err));
        return true;
    };
    const uint64_t imageEnd = quor::flash::ImageEnd(imageLength, info.size, info.erasesize);
    const uint64_t from = tail ? imageEnd : 0;
    const uint64_t to = tail ? info.size : imageEnd;
    FileSource have(current.Get());
    const auto requests = quor::flash::RestoreProgram(copy, have, info.size, info.erasesize, from, to);
    if (copyFailed()) {
        return false;
    }
    if (std::none_of(requests.begin(), requests.end(), [](const auto& r) { return r.kind == RequestKind::Erase; })) {
        if (!tail) {
            LOG_NAME(kOp, "[%s] already holds [%s]", device, source.c_str());
        }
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
        case RequestKind::Program: {
            const std::span<const uint8_t> bytes = copy.Read(r.offset, r.length);
            if (copyFailed() || !WriteAt(kOp, flash.Get(), device, bytes.data(), bytes.size(), r.offset)) {
                return false;
            }
            break;
        }
        case RequestKind::Verify: {
            // A restore that did not take (a block that would not erase keeps
            // old bits) must not pass for a recovered partition.
            const std::span<const uint8_t> want = copy.Read(r.offset, r.length);
            const uint64_t differs = quor::flash::FirstDifference(want, have.Read(r.offset, r.length), r.length);
            if (copyFailed()) {
                return false;
            }
            if (differs == r.length) {
                break;
            }
            // Name the chunk that differs, as the verify does.
            LOG_UNIT_NAME(kOp, "compare file [%s] vs [%s] error at offset 0x%llx", source.c_str(), device,
                          static_cast<unsigned long long>(r.offset + differs / quor::flash::kVerifyChunk *
                                                                         quor::flash::kVerifyChunk));
            return false;
        }
        }
    }
    return true;
}

}  // namespace

namespace {

// Puts the whole directory partition back from its raw copy: every old
// entry at once.
bool RestoreDirectory(std::span<const FISDirEntry> old)
{
    constexpr const char* kOp = "UPDTRollBack";
    const int idx = quor::flash::FindFisEntry(old, quor::flash::kFisDirectoryName);
    if (idx < 0) {
        LOG_NAME_LINE(kOp, "no entry [%s] in the old directory", quor::flash::kFisDirectoryName);
        return false;
    }
    const FISDirEntry& entry = old[static_cast<size_t>(idx)];
    LOG_NAME(kOp, "the FIS directory lost entries: restoring [%s] from its raw copy", gszDevMtdPartition);
    return RestoreBlocks(gszDevMtdPartition, quor::flash::RawCopyPath(quor::flash::FisName(entry)), entry.size, false);
}

// The rollback's steps carried out on the devices, each with three attempts.
class DeviceRollback : public quor::flash::RollbackSteps {
public:
    DeviceRollback(std::span<const FISDirEntry> old, int rows) : old_(old), rows_(static_cast<size_t>(rows)) {}

    // Also finds the old entry, the device and the raw copy; a row without
    // them is not restored.
    bool Bounds(size_t i) override
    {
        Row& row = rows_[i];
        const BootImageEntry& plan = gFlashTable[i];
        const int idx = GetIdxByName(plan.part, old_.data(), static_cast<int>(old_.size()));
        if (idx < 0) {
            LOG_NAME_LINE(kOp, "get idx of partition %d [%s] fail", static_cast<int>(i), plan.part);
            return false;
        }
        row.entry = &old_[static_cast<size_t>(idx)];
        row.device = SzUPDTGetDeviceByName(plan.part);
        if (row.device == nullptr) {
            LOG_NAME_LINE(kOp, "fail to get device path");
            return false;
        }
        row.name = quor::flash::FisName(*row.entry);
        row.source = quor::flash::RawCopyPath(row.name);
        // Never erase what the update left unless there is a copy to put
        // in its place: a regular file that fits the old partition.
        struct stat copy {};
        if (lstat(row.source.c_str(), &copy) != 0 || !S_ISREG(copy.st_mode) || copy.st_size == 0 ||
            copy.st_size > static_cast<off_t>(row.entry->size)) {
            LOG_NAME_LINE(kOp, "no usable backup [%s] of %u bytes at most", row.source.c_str(), row.entry->size);
            return false;
        }
        return Attempted(i, [&] {
            if (QUORMTDModifyPartitionSize(row.device, row.entry->flash_base, row.entry->size) != 0) {
                LOG_NAME(kOp, "QUORMTDModifyPartitionSize() fail");
                return false;
            }
            return true;
        });
    }

    // The old image's blocks: the boot loader reads no further.
    bool Restore(size_t i) override
    {
        const Row& row = rows_[i];
        return Attempted(i, [&] { return RestoreBlocks(row.device, row.source, row.entry->data_length, false); });
    }

    // The entry is rewritten only when it changed: each rewrite erases the
    // directory's block. A rewrite that failed after that erase leaves the
    // directory torn, and its raw copy puts every old entry back at once.
    bool Entry(size_t i) override
    {
        const Row& row = rows_[i];
        return Attempted(i, [&] {
            const std::vector<FISDirEntry> current = CurrentDirectory();
            if (quor::flash::DirectoryTorn(old_, current)) {
                return RestoreDirectory(old_);
            }
            const int now = quor::flash::FindFisEntry(current, gFlashTable[i].part);
            if (now >= 0 && quor::flash::EntryHolds(current[static_cast<size_t>(now)], *row.entry)) {
                return true;
            }
            const FISEntryRequest request =
                EntryRequest(row.name.c_str(), row.entry->flash_base, row.entry->size, row.entry->data_length);
            if (QUORMTDModifyFISEntry(gszDevMtdPartition, &request) != 0) {
                LOG_NAME(kOp, "QUORMTDModifyFISEntry() fail");
                return false;
            }
            return true;
        });
    }

    // Beyond the old image nothing is booted, but a later update takes a
    // block for what it reads: a block that will not take its old bytes
    // fails the rollback, which then keeps the raw copies.
    bool Tail(size_t i) override
    {
        const Row& row = rows_[i];
        if (Attempted(i, [&] { return RestoreBlocks(row.device, row.source, row.entry->data_length, true); })) {
            return true;
        }
        LOG_NAME(kOp, "[%s] keeps other data beyond its old image", row.device);
        return false;
    }

    void Skip(size_t i) override { LOG_NAME(kOp, "skip recoverying [%s]", gFlashTable[i].part); }

private:
    static constexpr const char* kOp = "UPDTRollBack";

    struct Row {
        const FISDirEntry* entry = nullptr;  // in the old directory
        const char* device = nullptr;
        std::string name;
        std::string source;  // the raw copy
    };

    // Every step gets the writer's three attempts; a row whose step still
    // fails is named, and the walk goes on with the next.
    template <class Step>
    bool Attempted(size_t i, Step&& step)
    {
        if (quor::flash::Retried(std::forward<Step>(step))) {
            return true;
        }
        LOG_NAME(kOp, "[%s] is not restored", gFlashTable[i].part);
        return false;
    }

    std::span<const FISDirEntry> old_;
    std::vector<Row> rows_;
};

}  // namespace

int UPDTRollBack(const FISDirEntry* fis, int count)
{
    constexpr const char* kOp = "UPDTRollBack";  // __func__ in the lambda below would be "operator()"
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE(kOp, "parameter error ");
        return -1;
    }
    return NoThrow(kOp, [&] {
        const int rows = RowsInUse();
        const std::span<const FISDirEntry> old(fis, static_cast<size_t>(count));
        std::vector<bool> write(static_cast<size_t>(rows));
        for (int i = 0; i < rows; ++i) {
            write[static_cast<size_t>(i)] = gFlashTable[i].fneedupdate == 1;
        }
        // Entries are put back one by one, which needs a directory that still
        // holds them; one that lost some gets its raw copy first.
        const bool whole =
            std::find(write.begin(), write.end(), true) == write.end() || UPDTMendFisDirectory(fis, count) == 0;
        DeviceRollback steps(old, rows);
        return quor::flash::RollbackWalk(write, steps) && whole ? 0 : -1;
    });
}

int UPDTMendFisDirectory(const FISDirEntry* fis, int count)
{
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE("UPDTRollBack", "parameter error ");
        return -1;
    }
    return NoThrow("UPDTRollBack", [&] {
        const std::span<const FISDirEntry> old(fis, static_cast<size_t>(count));
        if (!quor::flash::DirectoryTorn(old, CurrentDirectory())) {
            return 0;
        }
        return quor::flash::Retried([&] { return RestoreDirectory(old); }) ? 0 : -1;
    });
}

namespace {

// Whether the first `length` bytes of `device` equal those of `path`, read
// a chunk at a time.
bool SameStart(const char* device, const std::string& path, uint64_t length)
{
    constexpr const char* kOp = "UPDTRollBack";
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_RDONLY);
    const quor::UniqueFd file = OpenLogged(kOp, path.c_str(), O_RDONLY);
    if (!flash || !file) {
        return false;
    }
    FileSource a(flash.Get()), b(file.Get());
    for (uint64_t at = 0; at < length; at += quor::flash::kVerifyReadBlock) {
        const uint64_t want = std::min<uint64_t>(quor::flash::kVerifyReadBlock, length - at);
        const std::span<const uint8_t> x = a.Read(at, want), y = b.Read(at, want);
        if (x.size() != want || y.size() != want || std::memcmp(x.data(), y.data(), want) != 0) {
            return false;
        }
    }
    return true;
}

// Whether the row's partition holds the image in `path` of `entry`'s length
// under `entry`'s bounds, as the boot loader would read it: the bounds are
// set first, since a failed step may have left others.
bool Holds(const char* device, const FISDirEntry* now, uint32_t base, uint32_t size, uint32_t length,
           const std::string& path)
{
    return now != nullptr && quor::flash::EntryHolds(*now, base, size, length) &&
           QUORMTDModifyPartitionSize(device, base, size) == 0 && SameStart(device, path, length);
}

std::vector<FlashRowHolds> FlashHolds(const FISDirEntry* fis, int count)
{
    std::vector<FlashRowHolds> held;
    const std::vector<FISDirEntry> current = CurrentDirectory();
    const int rows = RowsInUse();
    for (int i = 0; i < rows; ++i) {
        const BootImageEntry& row = gFlashTable[i];
        if (row.fneedupdate != 1) {
            continue;
        }
        FlashRowHolds holds{row.part, ImageSet::Neither};
        const int now = quor::flash::FindFisEntry(current, row.part);
        const FISDirEntry* entry = now >= 0 ? &current[static_cast<size_t>(now)] : nullptr;
        const int was = quor::flash::FindFisEntry({fis, static_cast<size_t>(count)}, row.part);
        const char* device = SzUPDTGetDeviceByName(row.part);
        if (device != nullptr && was >= 0 &&
            Holds(device, entry, fis[was].flash_base, fis[was].size, fis[was].data_length,
                  quor::flash::RawCopyPath(quor::flash::FisName(fis[was])))) {
            holds.set = ImageSet::Old;
        } else if (device != nullptr && row.datalen > 0 &&
                   Holds(device, entry, row.start, row.size, static_cast<uint32_t>(row.datalen),
                         std::string(gszPatchDir) + "/" + (row.file ? row.file : ""))) {
            holds.set = ImageSet::New;
        }
        held.push_back(holds);
    }
    return held;
}
}  // namespace

std::vector<FlashRowHolds> UPDTFlashHolds(const FISDirEntry* fis, int count)
{
    std::vector<FlashRowHolds> held;
    if (fis == nullptr || count <= 0) {
        return held;
    }
    try {
        return FlashHolds(fis, count);
    } catch (const std::exception& e) {
        LOG_NAME_LINE("UPDTRollBack", "%s", e.what());
        return held;
    }
}
