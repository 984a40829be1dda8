// The raw copies of the flash partitions, checked and flushed with their
// record before the first change to the flash.
#include "flash/raw_copies.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/fis.h"
#include "flash/plan.h"
#include "flash/writer.h"
#include "flash/writer_io.h"
#include "image_tables.h"
#include "progress.h"
#include "quor/crc32.h"
#include "quor/process.h"
#include "quor/unique_fd.h"
#include "settings.h"

using namespace quor::flash::io;

namespace quor::flash {
namespace {
// The record is plain text: this header, an "entry" line for each directory entry, a "copy" line
// for each copy, then the end line, all closed by a newline. FormatCopiesRecord writes that order
// and ParseCopiesRecord accepts no other, so a change to the layout has to be made in both.
constexpr char kRecordHeader[] = "raw copies 1";
constexpr char kRecordEnd[] = "end";
constexpr size_t kRecordLimit = 1 << 20;  // far beyond any directory's record

std::string Hex(const void* data, size_t size)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::string text;
    text.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 15];
    }
    return text;
}

// Takes only what Hex writes: exactly two digits a byte, in lower case. "a3" gives 10 << 4 | 3 =
// 163, while "A3" is refused because digit() yields -1. A bad digit late in the text leaves the
// bytes before it already written to `data`, so the caller must drop the result on false.
bool Unhex(std::string_view text, void* data, size_t size)
{
    if (text.size() != size * 2) {
        return false;
    }
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    auto* bytes = static_cast<uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        const int high = digit(text[2 * i]), low = digit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

bool StartsWith(std::string_view text, std::string_view prefix)
{
    // substr stops at the end of the text, so a text shorter than the prefix compares unequal.
    return text.substr(0, prefix.size()) == prefix;
}
}  // namespace

// Each entry is stored as the bytes of the struct in memory, padding included. The record
// therefore reads back only where FISDirEntry has the same layout and byte order.
std::string FormatCopiesRecord(const CopiesRecord& record)
{
    std::string text = std::string(kRecordHeader) + "\n";
    for (const FISDirEntry& entry : record.directory) {
        text += "entry " + Hex(&entry, sizeof entry) + "\n";
    }
    for (const RecordedCopy& copy : record.copies) {
        // The longest numbers take 35 characters (5 for "copy ", 20 digits, a space, 8 hex digits,
        // a space) and a terminator, so 48 is enough. The name is appended outside the buffer and
        // may have any length.
        char numbers[48];
        snprintf(numbers, sizeof numbers, "copy %" PRIu64 " %08" PRIx32 " ", copy.size, copy.crc);
        text += numbers + copy.name + "\n";
    }
    return text + kRecordEnd + "\n";
}

// `record` is emptied first and filled while the lines are read, so after false it may hold part
// of a record and must not be used.
bool ParseCopiesRecord(std::string_view text, CopiesRecord& record)
{
    record = {};
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            return false;  // a record cut short
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    // The size test comes first because an empty text gives no lines, and front() and back() need
    // at least one. The end line shows that nothing is missing between whole lines, which the
    // newline check above cannot tell.
    if (lines.size() < 2 || lines.front() != kRecordHeader || lines.back() != kRecordEnd) {
        return false;
    }
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        // An entry line counts only before the first copy line; a later one matches neither branch
        // and the record is refused.
        if (StartsWith(line, "entry ") && record.copies.empty()) {
            FISDirEntry entry{};
            if (!Unhex(line.substr(6), &entry, sizeof entry)) {
                return false;
            }
            record.directory.push_back(entry);
        } else if (StartsWith(line, "copy ")) {
            RecordedCopy copy;
            int used = 0;
            const std::string fields(line.substr(5));
            // sscanf does not count %n in its result, so 2 means both numbers were read, and
            // `used` stays 0 if the scan stopped before the name. For "4096 0000beef kernel"
            // `used` is 14, the index of the "k". The rest of the line is the name, taken whole,
            // so it may contain spaces.
            if (sscanf(fields.c_str(), "%" SCNu64 " %8" SCNx32 " %n", &copy.size, &copy.crc, &used) != 2 ||
                used == 0) {
                return false;
            }
            copy.name = fields.substr(static_cast<size_t>(used));
            record.copies.push_back(copy);
        } else {
            return false;
        }
    }
    // The names are worked out again from the recorded directory by the function the backup itself
    // uses, then matched by position. A record with a missing, extra or reordered copy fails here,
    // and so does one without copies.
    const std::vector<std::string> names = BackupNames(record.directory);
    if (names.empty() || names.size() != record.copies.size()) {
        return false;
    }
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] != record.copies[i].name) {
            return false;
        }
    }
    return true;
}

// A buffer that is not filled marks the end of the input. When the length is an exact multiple of
// the buffer, one more round reads nothing and ends the loop. `size` and `crc` are set only on
// success.
bool DigestStream(int fd, uint64_t& size, uint32_t& crc)
{
    std::vector<uint8_t> buffer(kBackupCheckBytes);
    quor::crc::PosixCrc sum;
    for (;;) {
        bool failed = false;
        const size_t got = ReadFull(fd, reinterpret_cast<char*>(buffer.data()), buffer.size(), failed);
        if (failed) {
            return false;
        }
        sum.Update(std::span<const uint8_t>(buffer.data(), got));
        if (got < buffer.size()) {
            break;
        }
    }
    size = sum.Length();
    crc = sum.Final();
    return true;
}

std::string RawCopiesFolder()
{
    return std::string(gszPatchDir) + "/" + kBackupFolder;
}

std::string RawCopyPath(const std::string& name)
{
    return RawCopiesFolder() + "/" + kBackupPrefix + name;
}

std::string CopiesRecordPath()
{
    return RawCopiesFolder() + "/" + kCopiesRecord;
}

namespace {
constexpr char kBackupOp[] = "UPDTBackupOldPartition";

// The size and CRC of the file or device `path`, opened without following
// a link; false after a logged failure.
bool DigestPath(const std::string& path, uint64_t& size, uint32_t& crc)
{
    const quor::UniqueFd fd = OpenLogged(kBackupOp, path.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!fd) {
        return false;
    }
    if (!DigestStream(fd.Get(), size, crc)) {
        LOG_UNIT_NAME(kBackupOp, "read file [%s] error: (%d) %s.", path.c_str(), errno, strerror(errno));
        return false;
    }
    return true;
}
}  // namespace

// The record is checked before the copies, since reading every copy in full is the slow part. When
// a copy fails its check, `record` is already filled although the answer is false.
bool ReadWholeCopies(CopiesRecord& record)
{
    const std::string path = CopiesRecordPath();
    // O_NONBLOCK keeps the open from waiting if a FIFO stands at this path; the S_ISREG test below
    // then keeps it from being read.
    const quor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        return false;  // no record: no set to keep
    }
    struct stat st {};
    std::string text;
    // Anything but a regular file of at most kRecordLimit bytes leaves `text` empty. The parser
    // refuses an empty text, so these cases and a failed read all end in the one log message
    // below.
    if (fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) <= kRecordLimit) {
        text.resize(static_cast<size_t>(st.st_size));
        bool failed = false;
        // Cut to what was really read, so that a file that shrank after fstat does not leave zero
        // bytes at the end of the text.
        text.resize(ReadFull(fd.Get(), text.data(), text.size(), failed));
        if (failed) {
            text.clear();
        }
    }
    if (!ParseCopiesRecord(text, record)) {
        LOG_NAME(kBackupOp, "[%s] is no whole record of raw copies", path.c_str());
        return false;
    }
    for (const RecordedCopy& copy : record.copies) {
        const std::string file = RawCopyPath(copy.name);
        struct stat copySt {};
        uint64_t size = 0;
        uint32_t crc = 0;
        // The order matters: lstat does not follow a link, so only a regular file gets opened and
        // digested, and `size` and `crc` are compared only once DigestPath has set them.
        if (lstat(file.c_str(), &copySt) != 0 || !S_ISREG(copySt.st_mode) || !DigestPath(file, size, crc) ||
            size != copy.size || crc != copy.crc) {
            LOG_NAME(kBackupOp, "[%s] is not the copy its record names (%" PRIu64 " bytes, CRC %08" PRIx32 ")",
                     file.c_str(), copy.size, copy.crc);
            return false;
        }
    }
    return true;
}

// The bounds are adjusted in gFlashTable itself, so the call leaves a plan made from the recorded
// directory behind. Where no plan can be made the answer is false, and the earlier set is not
// forced on the run.
bool EarlierCopiesNeeded(const CopiesRecord& earlier, const std::vector<FISDirEntry>& current)
{
    // Without every recorded entry the flash boots neither set.
    if (DirectoryTorn(earlier.directory, current)) {
        return true;
    }
    const auto* fis = earlier.directory.data();
    const int count = static_cast<int>(earlier.directory.size());
    if (UPDTInitPatchInfo(fis, count) < 0) {
        return false;  // the plan from the directory on the flash decides
    }
    // The bounds the new images get, as the writer gives them.
    const int rows = RowsInUse();
    // Only a plan with a negative balance in some row has its bounds adjusted; otherwise the rows
    // stand as planned.
    if (std::any_of(gFlashTable, gFlashTable + rows, [](const BootImageEntry& row) { return row.balance < 0; }) &&
        ErrUPDTAdjustPartitionSize(gFlashTable, rows) != 0) {
        return false;
    }
    const std::vector<FlashRowHolds> held = UPDTFlashHolds(fis, count);
    auto all = [&](ImageSet set) {
        return std::all_of(held.begin(), held.end(), [set](const FlashRowHolds& row) { return row.set == set; });
    };
    // Only a mixed flash needs the earlier copies: rows holding Old, New, New give true, while
    // three times Old or three times New gives false. No rows at all also give false.
    return !held.empty() && !all(ImageSet::Old) && !all(ImageSet::New);
}

}  // namespace quor::flash

namespace {
using quor::flash::kBackupOp;

// Runs `args` without a shell, its standard output and error held in memory
// and passed on to ours only when it fails: dd reports its record counts
// even when it succeeds, and a successful update stays quiet. `text` is the
// command as the log shows it.
bool RunQuiet(const std::vector<std::string>& args, const std::string& text)
{
    // The pointers borrow the strings in `args`, which outlive the call; the null pointer ends the
    // list.
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    argv.push_back(nullptr);
    quor::UniqueFd held(memfd_create("quor-report", MFD_CLOEXEC));
    // If the memory file cannot be made, the command still runs, but there is no output to pass on
    // after a failure.
    const int status = held ? QLIBCExecRedirectFd(argv.data(), held.Get(), QLIBC_OUT_STDERR)
                            : QLIBCExecRedirect(argv.data(), nullptr, 0);
    if (status == 0) {
        return true;
    }
    LOG_NAME_LINE(kBackupOp, "failed to execute cmd=[%s], ret = %d", text.c_str(), status);
    // The command's writes leave the shared file offset at the end, so without this seek the loop
    // would read nothing.
    if (held && lseek(held.Get(), 0, SEEK_SET) == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = QLIBCProcRead(held.Get(), buffer, sizeof buffer)) > 0) {
            if (QLIBCProcWrite(STDERR_FILENO, buffer, static_cast<size_t>(n)) != n) {
                break;
            }
        }
    }
    return false;
}

// Makes the copy file afresh, root's alone, for dd to fill: dd keeps the
// mode of a file that is there.
bool CreateCopyFile(const std::string& path)
{
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        LOG_NAME_LINE(kBackupOp, "cannot remove [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    // O_EXCL makes the open fail if something has taken the name since the unlink, so the mode
    // given here is that of a new file. The descriptor is closed on return; dd opens the file by
    // its path.
    const quor::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        LOG_NAME_LINE(kBackupOp, "cannot create [%s]: %s", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// One copy of `device` into `target` with dd, flushed, and held to a second
// read of the device: a read that returned other bytes once (a flipped bit,
// a disturbed cell) must not become the only way back.
bool CopyChecked(const char* device, const std::string& target, quor::flash::RecordedCopy& copy)
{
    // This quoted form is for the log only; dd gets its arguments from the list below, where no
    // quoting is needed.
    const std::string command = std::string(quor::flash::kDdTool) + " if=\"" + device + "\" of=\"" + target +
                                "\" " + quor::flash::kBackupBlock;
    LOG_NAME_LINE(kBackupOp, "command=[%s]", command.c_str());
    // Each attempt starts from a new, empty file, so nothing of a failed one remains in the next.
    if (!CreateCopyFile(target) ||
        !RunQuiet({quor::flash::kDdTool, std::string("if=") + device, "of=" + target, quor::flash::kBackupBlock},
                  command)) {
        return false;
    }
    const quor::UniqueFd file = OpenLogged(kBackupOp, target.c_str(), O_RDONLY | O_NOFOLLOW);
    if (!file) {
        return false;
    }
    // fsync acts on the file and not just on this descriptor's writes, so a read-only descriptor
    // is enough to flush what dd wrote.
    if (fsync(file.Get()) != 0) {
        LOG_NAME_LINE(kBackupOp, "cannot flush [%s]: %s", target.c_str(), strerror(errno));
        return false;
    }
    // The values for the record come from the copy file, and the device is digested separately
    // below. Equal size and CRC then tie together dd's read, the file and the second read.
    if (!quor::flash::DigestStream(file.Get(), copy.size, copy.crc)) {
        LOG_UNIT_NAME(kBackupOp, "read file [%s] error: (%d) %s.", target.c_str(), errno, strerror(errno));
        return false;
    }
    uint64_t size = 0;
    uint32_t crc = 0;
    if (!quor::flash::DigestPath(device, size, crc)) {
        return false;
    }
    if (size != copy.size || crc != copy.crc) {
        LOG_NAME_LINE(kBackupOp,
                      "[%s] (%" PRIu64 " bytes, CRC %08" PRIx32 ") differs from a second read of [%s] (%" PRIu64
                      " bytes, CRC %08" PRIx32 ")",
                      target.c_str(), copy.size, copy.crc, device, size, crc);
        return false;
    }
    return true;
}

// Writes the record beside the copies as a whole file or not at all, then
// flushes the folder's file system: only then are the copies on disk.
bool WriteRecord(const quor::flash::CopiesRecord& record)
{
    const std::string path = quor::flash::CopiesRecordPath();
    const std::string scratch = path + ".new";
    const std::string text = quor::flash::FormatCopiesRecord(record);
    // A scratch file left by an interrupted run would make the O_EXCL open below fail.
    unlink(scratch.c_str());
    quor::UniqueFd fd(open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The steps depend on their order: the bytes are flushed before the rename gives them the
    // record's name, so that name never stands for a half-written file. Release hands the
    // descriptor to close, whose result counts here, and keeps the destructor from closing it
    // again.
    if (!fd || !WriteAll(fd.Get(), text.data(), text.size()) || fsync(fd.Get()) != 0 ||
        close(fd.Release()) != 0 || rename(scratch.c_str(), path.c_str()) != 0) {
        LOG_NAME_LINE(kBackupOp, "cannot write [%s]: %s", path.c_str(), strerror(errno));
        unlink(scratch.c_str());
        return false;
    }
    const std::string folder = quor::flash::RawCopiesFolder();
    const quor::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The fsync above covers the record's contents but not its new name; syncfs also flushes the
    // rename and the folder's entries.
    if (!dir || syncfs(dir.Get()) != 0) {
        LOG_NAME_LINE(kBackupOp, "cannot flush [%s] to disk: %s", folder.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The backup folder made afresh, readable by root alone.
bool MakeFolder(const std::string& folder)
{
    const std::string text = std::string(quor::flash::kRmTool) + " -rf " + folder + "; " +
                             quor::flash::kMkdirTool + " -p " + folder;
    syslog(LOG_ERR, "szCmd=[%s]", text.c_str());
    // As the shell form "rm; mkdir": the folder's creation decides.
    RunQuiet({quor::flash::kRmTool, "-rf", folder}, text);
    if (!RunQuiet({quor::flash::kMkdirTool, "-p", folder}, text)) {
        return false;
    }
    // mkdir's mode depends on the umask, so it is set explicitly, on the opened folder and not
    // through its path.
    const quor::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fchmod(dir.Get(), 0700) != 0) {
        LOG_NAME_LINE(kBackupOp, "cannot make [%s] root's alone: %s", folder.c_str(), strerror(errno));
        return false;
    }
    return true;
}
}  // namespace

// Returns 0 once all copies and their record are on disk, otherwise -1. The folder is emptied
// first, which also removes an earlier set, so whether that set is still needed must be settled
// before this call. The record is written last: a run that stops halfway leaves copies without a
// record, which ReadWholeCopies does not accept.
int UPDTBackupOldPartition(const FISDirEntry* fis, int count)
{
    if (fis == nullptr || count <= 0) {
        LOG_NAME_LINE(kBackupOp, "parameter error ");
        return -1;
    }
    return NoThrow(kBackupOp, [&] {
        const std::string folder = quor::flash::RawCopiesFolder();
        if (!MakeFolder(folder)) {
            return -1;
        }
        quor::flash::CopiesRecord record;
        record.directory.assign(fis, fis + count);
        const std::vector<std::string> names = quor::flash::BackupNames(record.directory);
        for (size_t k = 0; k < names.size(); ++k) {
            const std::string& name = names[k];
            // Only names of the device map are backed up; they hold no "/"
            // and are no "." or "..", so no copy lands outside the folder.
            const bool plain = name.find('/') == std::string::npos && name != "." && name != "..";
            const char* device = plain ? SzUPDTGetDeviceByName(name.c_str()) : nullptr;
            if (device == nullptr) {
                LOG_NAME_LINE(kBackupOp, "fail to get device path");
                return -1;
            }
            quor::flash::RecordedCopy copy{name};
            const std::string target = quor::flash::RawCopyPath(name);
            // `copy` is captured by reference, so after success it holds the size and CRC of the
            // attempt that passed.
            if (!quor::flash::Retried([&] { return CopyChecked(device, target, copy); })) {
                LOG_NAME_LINE(kBackupOp, "no true copy of [%s] in %d attempts", device, quor::flash::kAttempts);
                return -1;
            }
            record.copies.push_back(copy);
            // Progress moves on only after a copy has passed its check: 30 after the first, 35
            // after the second, 40 after the third.
            UpdateProgressSet(kProgressLetter, 30 + 5 * static_cast<int>(k));
        }
        return WriteRecord(record) ? 0 : -1;
    });
}
