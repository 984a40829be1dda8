// The raw backups of the flash partitions and the rollback from them.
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
#include "flash/writer_io.h"
#include "image_tables.h"
#include "progress.h"
#include "quor/process.h"
#include "settings.h"

using namespace quor::flash::io;

namespace {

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

bool SameBounds(const FISDirEntry& a, const FISDirEntry& b)
{
    return a.flash_base == b.flash_base && a.size == b.size && a.data_length == b.data_length;
}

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
            LOG_UNIT_NAME(kOp, "compare file [%s] vs [%s] error at offset 0x%lld", source.c_str(), device,
                          static_cast<long long>(r.offset + differs / quor::flash::kVerifyChunk *
                                                                quor::flash::kVerifyChunk));
            return false;
        }
        }
    }
    return true;
}

}  // namespace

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
        // The blocks of each partition beyond its old image, restored once
        // every old entry is back: the old images boot meanwhile.
        struct Tail {
            const char* device;
            std::string source;
            uint32_t imageLength;
        };
        std::vector<Tail> tails;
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
            // The old image's blocks: the boot loader reads no further.
            if (!RestoreBlocks(device, source, old.data_length, false)) {
                return -1;
            }
            tails.push_back({device, source, old.data_length});
            // The entry is rewritten only when it changed: each rewrite
            // erases the directory's block.
            const int now = quor::flash::FindFisEntry(current, row.part);
            if (now >= 0 && SameBounds(current[static_cast<size_t>(now)], old)) {
                continue;
            }
            const FISEntryRequest request = EntryRequest(oldName.c_str(), old.flash_base, old.size, old.data_length);
            if (QUORMTDModifyFISEntry(gszDevMtdPartition, &request) != 0) {
                LOG_NAME(kOp, "QUORMTDModifyFISEntry() fail");
                return -1;
            }
        }
        for (const Tail& tail : tails) {
            if (!RestoreBlocks(tail.device, tail.source, tail.imageLength, true)) {
                return -1;
            }
        }
        return 0;
    });
}
