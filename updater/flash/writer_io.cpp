// The flash writer's shared parts: the FIS entry request, reading and writing
// the MTD devices and image files in chunks, the progress counters and log lines.
#include "flash/writer_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <new>

#include <fcntl.h>
#include <unistd.h>

#include "flash/plan_compute.h"
#include "flash/writer.h"
#include "image_tables.h"
#include "progress.h"

namespace quor::flash::io {
namespace {

// Returns null after logging instead of throwing, so Compare and Copy can turn a failed allocation
// into -1 for the public functions that call them without a catch.
std::unique_ptr<char[]> AllocLogged(const char* op, size_t size)
{
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[size]);
    if (!buffer) {
        // A nothrow new need not set errno, so the reason for the log line is fixed here.
        const int err = ENOMEM;
        LOG_UNIT_NAME(op, "malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(size), err, strerror(err));
    }
    return buffer;
}

// Reads errno as its first step, so the caller must have the reason in place. ProgramPieces and
// VerifyPieces put the image's stored error there just before the call.
void LogShort(const char* op, const char* source, int64_t copied, int64_t expected)
{
    const int err = errno;
    LOG_UNIT_NAME(op, "read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", source,
                  static_cast<long long>(copied), static_cast<long long>(expected), err, strerror(err));
}

}  // namespace

// Work is counted in bytes for the passes below, and a pass that fails part way does not take back
// what it has already added.
int64_t gWorkTotal = 0;
int64_t gWorkDone = 0;
int64_t gEraseCredit = 0;

void ReportProgress()
{
    // With 50 of 200 units done this reports 60 + 50 * 40 / 200 = 70.
    UpdateProgressReport(kProgressLetter, FlashProgress(gWorkDone, gWorkTotal));
}

int RowsInUse()
{
    // The count handed on is capped at kImageTableRows, whatever gFlashTableCount says.
    return PlanRowsInUse(gFlashTable, std::min(gFlashTableCount, kImageTableRows));
}

std::vector<FISDirEntry> CurrentDirectory()
{
    std::vector<FISDirEntry> current;
    int bytes = 0;
    const int entries = QUORMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes);
    if (entries > 0) {
        current.resize(static_cast<size_t>(entries));
        if (QUORMTDGetPartitionInfo(gszDevMtdPartition, current.data(), bytes, &bytes) != entries) {
            current.clear();
        }
    }
    return current;
}

// The FIS entry update of a partition: its name cut to 15 characters.
FISEntryRequest EntryRequest(const char* name, uint32_t start, uint32_t size, uint32_t length)
{
    FISEntryRequest request{};
    // Copying one byte less than the field holds leaves the last byte at the zero set by the
    // initialisation above, so a cut name is still terminated.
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
    // A read interrupted by a signal has delivered nothing, so repeating it neither skips nor
    // doubles bytes.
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
    // A single read may return less than asked before the end of the file. Looping until 0 lets
    // callers take a short result without `failed` as the real end.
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

// Goes on after partial writes from where the last one stopped. On false, part of the buffer may
// already be on the device.
bool WriteAll(int fd, const char* buffer, size_t size)
{
    while (size > 0) {
        const ssize_t wrote = write(fd, buffer, size);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 counts as a failure too, otherwise the loop could spin without
        // moving forward.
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
    // O_CLOEXEC keeps a program started in the meantime from inheriting the descriptor of a flash
    // device or image.
    quor::UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd) {
        // Saved first, because the calls that build the log line may change errno.
        const int err = errno;
        LOG_UNIT_NAME(op, "open [%s] error: (%d) %s.", path, err, strerror(err));
    }
    return fd;
}



// Compares the whole file `source` with the start of `device`, chunk by
// chunk; with `progress` every matching chunk counts as work done. Both are
// read several chunks at a time (one request to the flash driver per
// block, not per chunk); comparison, offsets and progress stay per chunk.
int Compare(const char* op, const char* source, const char* device, int64_t expected, size_t chunk)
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
    const size_t block = chunk * std::max<size_t>(1, kVerifyReadBlock / chunk);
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
                LOG_UNIT_NAME(op, "compare file [%s] vs [%s] error at offset 0x%llx", source, device,
                              static_cast<unsigned long long>(offset + static_cast<int64_t>(at)));
                return -1;
            }
            gWorkDone += static_cast<int64_t>(n);
            ReportProgress();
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

bool WriteAt(const char* op, int fd, const char* device, const uint8_t* data, uint64_t length, uint64_t offset)
{
    // One call a piece: the flash driver serves every call on its own.
    uint64_t done = 0;
    while (done < length) {
        const ssize_t wrote = pwrite(fd, data + done, static_cast<size_t>(length - done), static_cast<off_t>(offset + done));
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            break;
        }
        done += static_cast<uint64_t>(wrote);
    }
    if (done != length) {
        const int err = errno;
        LOG_UNIT_NAME(op, "write file [%s] error: (%d) %s.", device, err, strerror(err));
        return false;
    }
    return true;
}

// Erases [start, start + length) of `device`; a failure is only logged, the
// read-back decides.
bool EraseRun(quor::mtd::EraseSession& session, uint64_t start, uint64_t length)
{
    // An empty run counts as erased and sends no request to the session.
    if (length == 0) {
        return true;
    }
    if (session.Erase(static_cast<uint32_t>(start), static_cast<uint32_t>(length)) != 0) {
        LOG_NAME("UPDTDoPatch", "QUORMTDErasePartitionRange() %d - %d fail", static_cast<int>(start),
                 static_cast<int>(start + length));
        return false;
    }
    return true;
}

// --- Writing in chunks ----------------------------------------------------------

// Writes the whole file `source` to `device` in `chunk`-byte pieces; every
// byte counts as work done.
int Copy(const char* source, const char* device, int64_t expected, size_t chunk)
{
    // The log lines name the public function, also when Copy is called directly.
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
        // A short read is written as it came and does not end the copy; only a read of 0 does. The
        // source is therefore copied to its end even when it is longer than `expected`.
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

// The returned span points into buffer_, so it holds only until the next Read or Forget. A span
// shorter than asked means the end of the file, or a read error if Failed() is true.
std::span<const uint8_t> FileSource::Read(uint64_t offset, uint64_t length)
{
    // Served from the buffer only when the whole range lies in it; a range that is partly there is
    // read again from its own offset.
    if (ahead_ > 0 && offset >= bufferAt_ && offset + length <= bufferAt_ + buffer_.size()) {
        return {buffer_.data() + (offset - bufferAt_), static_cast<size_t>(length)};
    }
    // Remembered because read-ahead raises `length`, while the caller must get no more than it
    // asked for.
    const uint64_t wanted = length;
    if (ahead_ > 0 && offset < limit_) {
        // With ahead 131072 and limit 200000, a read of 65536 bytes at 0 fetches 131072, the one
        // at 65536 comes from the buffer, and the one at 131072 fetches the remaining 68928. The
        // outer max keeps a request that is itself larger whole.
        length = std::max(length, std::min(ahead_, limit_ - offset));
    }
    bufferAt_ = offset;
    buffer_.resize(static_cast<size_t>(length));
    size_t have = 0;
    while (have < length) {
        const ssize_t got = pread(fd_, buffer_.data() + have, length - have, static_cast<off_t>(offset + have));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error_ = errno;
        }
        if (got <= 0) {
            break;
        }
        have += static_cast<size_t>(got);
    }
    // Cut to what really arrived, so that a later read cannot be served from bytes that were never
    // filled in.
    buffer_.resize(have);
    return {buffer_.data(), static_cast<size_t>(std::min<uint64_t>(have, wanted))};
}

// fd_ is declared before file_ and so is opened first; file_ only borrows the descriptor. A failed
// open shows in operator bool, which has to be asked before reading.
ImageSource::ImageSource(const char* op, const std::string& path, const ImageDigest& planned)
    : fd_(OpenLogged(op, path.c_str(), O_RDONLY)), file_(fd_.Get(), kReadAhead, planned.size), planned_(planned)
{
}

std::span<const uint8_t> ImageSource::Read(uint64_t offset, uint64_t length)
{
    if (offset >= planned_.size) {
        return {};
    }
    // With a planned size of 100000, a read of 16384 bytes at 98304 is cut to 1696, so a file that
    // has grown yields nothing beyond its plan.
    const std::span<const uint8_t> bytes = file_.Read(offset, std::min(length, planned_.size - offset));
    // Only bytes that continue the digest are added. With next_ at 65536, a read of 16384 bytes at
    // 57344 adds just its last 8192, so overlapping or repeated reads count once. A read that
    // starts beyond next_ leaves a gap and adds nothing, and Planned stays false unless a later
    // read closes it.
    if (hold_ && offset <= next_ && offset + bytes.size() > next_) {
        crc_.Update(bytes.subspan(static_cast<size_t>(next_ - offset)));
        next_ = offset + bytes.size();
    }
    return bytes;
}

void ImageSource::Restart(bool hold)
{
    // Without this the new pass could be served from the old buffer and would not see what the
    // file holds now.
    file_.Forget();
    hold_ = hold;
    next_ = 0;
    crc_ = {};
}

bool ImageSource::Planned() const
{
    // A pass that skipped bytes, or a file shorter than planned, leaves next_ below the size and
    // fails here before the checksums are compared. A pass without `hold` is never reported as
    // planned.
    return hold_ && planned_.taken && !file_.Failed() && next_ == planned_.size && crc_.Final() == planned_.crc;
}

bool ProgramPieces(const char* device, const std::string& path, ImageSource& image, uint64_t imageSize,
                   const std::vector<FlashRequest>& requests)
{
    constexpr const char* kOp = "UPDTCopyFile";
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_WRONLY);
    if (!flash) {
        return false;
    }
    std::vector<FlashRequest> pieces;
    // Keeps the order of `requests`. The single forward iterator below needs the pieces sorted by
    // rising offset.
    std::copy_if(requests.begin(), requests.end(), std::back_inserter(pieces),
                 [](const FlashRequest& r) { return r.kind == RequestKind::Program; });
    auto piece = pieces.begin();
    // The image is read several write chunks at a time: every read is a
    // request of its own.
    constexpr uint64_t kRead = kVerifyReadBlock / kWriteChunk * kWriteChunk;
    std::span<const uint8_t> bytes;
    uint64_t bytesAt = 0;
    // Walks the whole image even where no piece falls into a chunk, so that image.Read sees every
    // byte in order and its digest can be complete for Planned. An image of 100000 bytes takes
    // seven chunks, the last of 1696 bytes.
    for (uint64_t chunk = 0; chunk < imageSize; chunk += kWriteChunk) {
        const uint64_t end = std::min<uint64_t>(imageSize, chunk + kWriteChunk);
        if (chunk % kRead == 0) {
            bytesAt = chunk;
            bytes = image.Read(chunk, std::min(kRead, imageSize - chunk));
        }
        // Checked before the chunk's pieces are written, so no piece is programmed from bytes that
        // were not read. Earlier chunks may already be on the flash by then.
        if (bytesAt + bytes.size() < end) {
            errno = image.Error();
            LogShort(kOp, path.c_str(), static_cast<int64_t>(bytesAt + bytes.size()), static_cast<int64_t>(imageSize));
            return false;
        }
        // Pieces never cross a write chunk.
        for (; piece != pieces.end() && piece->offset < end; ++piece) {
            // Offsets are the same in image and device, while `bytes` starts at bytesAt: a piece
            // at 81920 in the block read from 65536 begins at index 16384.
            if (!WriteAt(kOp, flash.Get(), device, bytes.data() + (piece->offset - bytesAt), piece->length,
                         piece->offset)) {
                return false;
            }
        }
        gWorkDone += static_cast<int64_t>(end - chunk);
        ReportProgress();
    }
    return true;
}

bool VerifyPieces(const std::string& path, const char* device, ImageSource& image, uint64_t imageSize,
                  const std::vector<FlashRequest>& requests)
{
    constexpr const char* kOp = "UPDTVerifyFile";
    const quor::UniqueFd flash = OpenLogged(kOp, device, O_RDONLY);
    if (!flash) {
        return false;
    }
    uint64_t end = 0;
    for (const FlashRequest& r : requests) {
        end = r.kind == RequestKind::Verify ? std::max(end, r.offset + r.length) : end;
    }
    FileSource have(flash.Get(), kReadAhead, end);
    for (const FlashRequest& r : requests) {
        if (r.kind != RequestKind::Verify) {
            continue;
        }
        const bool padding = r.offset >= imageSize;
        const std::span<const uint8_t> want =
            padding ? std::span<const uint8_t>() : image.Read(r.offset, std::min(r.length, imageSize - r.offset));
        if (!padding && want.size() != std::min(r.length, imageSize - r.offset)) {
            errno = image.Error();
            LogShort(kOp, path.c_str(), static_cast<int64_t>(r.offset + want.size()), static_cast<int64_t>(imageSize));
            return false;
        }
        const std::span<const uint8_t> found = have.Read(r.offset, r.length);
        for (uint64_t at = 0; at < r.length; at += kVerifyChunk) {
            const uint64_t n = std::min<uint64_t>(kVerifyChunk, r.length - at);
            if (found.size() < at + n) {
                const int err = have.Error();
                LOG_UNIT_NAME(kOp, "read file [%s] error: (%d) %s.", device, err, strerror(err));
                return false;
            }
            const uint64_t differs = FirstDifference(want.subspan(std::min<uint64_t>(at, want.size())),
                                                     found.subspan(static_cast<size_t>(at), static_cast<size_t>(n)), n);
            if (differs < n && padding) {
                // Erased with the block, so it must still read 0xFF: the boot
                // loader does not read it, but a later update takes a block
                // for what it reads.
                LOG_UNIT_NAME(kOp, "[%s] holds data after its image at offset 0x%llx", device,
                              static_cast<unsigned long long>(r.offset + at + differs));
                return false;
            }
            if (differs < n) {
                LOG_UNIT_NAME(kOp, "compare file [%s] vs [%s] error at offset 0x%llx", path.c_str(), device,
                              static_cast<unsigned long long>(r.offset + at));
                return false;
            }
            if (!padding) {
                gWorkDone += static_cast<int64_t>(n);
                ReportProgress();
            }
        }
    }
    return true;
}
}  // namespace quor::flash::io

int UPDTCopyFile(const char* source, const char* device, int64_t expected, size_t chunk)
{
    return quor::flash::io::Copy(source, device, expected, chunk);
}

int UPDTVerifyFile(const char* source, const char* device, int64_t expected, size_t chunk)
{
    // __func__ puts this function's name into the log lines, which Compare takes as a parameter.
    return quor::flash::io::Compare(__func__, source, device, expected, chunk);
}
