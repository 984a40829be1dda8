// The flash writer's shared parts: reading and writing the MTD devices and
// the image files in chunks, the flash stage's progress counters, the log
// line forms and the FIS entry request. Used by the writer, the rollback and
// the plan's boot-loader comparison only.
#pragma once

#include <syslog.h>
#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flash/mtd.h"
#include "flash/image_digest.h"
#include "quor/crc32.h"
#include "flash/program.h"
#include "quor/unique_fd.h"

// The messages of a step that a helper carries out name the public function.
#define LOG_NAME(op, fmt, ...) syslog(LOG_ERR, "%s: " fmt, op __VA_OPT__(, ) __VA_ARGS__)
#define LOG_NAME_LINE(op, fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, op, __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define LOG_UNIT_NAME(op, fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, quor::flash::io::kLogUnit, __LINE__, op __VA_OPT__(, ) __VA_ARGS__)

namespace quor::flash::io {
inline constexpr char kLogUnit[] = "updater";
inline constexpr char kProgressLetter = 'P';

// Progress of the flash stage: the work total T, the work done D and the
// erase credit E (work of the erases that completed), for the whole run.
extern int64_t gWorkTotal;
extern int64_t gWorkDone;
extern int64_t gEraseCredit;
void ReportProgress();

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

// Rows of the flash table in use.
int RowsInUse();

// The FIS directory on gszDevMtdPartition as it stands now; empty when it
// cannot be read or holds no entry.
std::vector<FISDirEntry> CurrentDirectory();

// The FIS entry update of a partition: its name cut to 15 characters.
FISEntryRequest EntryRequest(const char* name, uint32_t start, uint32_t size, uint32_t length);

ssize_t ReadSome(int fd, char* buffer, size_t size);
// Up to `size` bytes, fewer only at the end of the file or on an error
// (then `failed` is set and errno tells which).
size_t ReadFull(int fd, char* buffer, size_t size, bool& failed);
bool WriteAll(int fd, const char* buffer, size_t size);
bool WriteAt(const char* op, int fd, const char* device, const uint8_t* data, uint64_t length, uint64_t offset);
quor::UniqueFd OpenLogged(const char* op, const char* path, int flags);

// Erases [start, start + length) of `device`, held open by `session`; false
// after a logged failure.
bool EraseRun(quor::mtd::EraseSession& session, uint64_t start, uint64_t length);

// Compares the whole file `source` with the start of `device`, chunk by
// chunk; every matching chunk counts as work done.
int Compare(const char* op, const char* source, const char* device, int64_t expected, size_t chunk);
// Writes the whole file `source` to `device` in `chunk`-byte pieces; every
// byte counts as work done.
int Copy(const char* source, const char* device, int64_t expected, size_t chunk);
// A file or a device read at offsets into a buffer of its own, so a pass
// over it holds one piece at a time. A read error is kept (Failed, Error):
// its short piece must not pass for the end of the file.
// With `ahead`, a pass in order takes fewer calls: a read reaches up to
// `ahead` bytes, never beyond `limit` (what the pass reads anyway, so the
// flash serves the same bytes), and the next reads are served from it. Only
// for one pass over bytes that do not change meanwhile.
class FileSource : public ByteSource {
public:
    explicit FileSource(int fd, uint64_t ahead = 0, uint64_t limit = 0) : fd_(fd), ahead_(ahead), limit_(limit) {}
    std::span<const uint8_t> Read(uint64_t offset, uint64_t length) override;
    bool Failed() const { return error_ != 0; }
    int Error() const { return error_; }
    // The next read goes to the file again.
    void Forget() { buffer_.clear(); }

private:
    int fd_;
    uint64_t ahead_;
    uint64_t limit_;
    std::vector<uint8_t> buffer_;
    uint64_t bufferAt_ = 0;
    int error_ = 0;
};

// How far a pass in order reads at once.
inline constexpr uint64_t kReadAhead = 131072;

// An image read for writing or verifying: never beyond its planned size, and
// the digest of what is read in order from its start, held against the
// digest taken with the plan once a pass has read it all.
class ImageSource : public ByteSource {
public:
    ImageSource(const char* op, const std::string& path, const ImageDigest& planned);
    explicit operator bool() const { return static_cast<bool>(fd_); }
    std::span<const uint8_t> Read(uint64_t offset, uint64_t length) override;
    // A new pass from the start, reading the file again; `hold`: the pass is
    // held to the digest.
    void Restart(bool hold = true);
    // The pass read the whole image, and it is the one planned.
    bool Planned() const;
    bool Failed() const { return file_.Failed(); }
    int Error() const { return file_.Error(); }

private:
    quor::UniqueFd fd_;
    FileSource file_;
    ImageDigest planned_;
    bool hold_ = true;
    uint64_t next_ = 0;
    quor::crc::PosixCrc crc_;
};

// Carries out the program pieces of `requests` with the bytes of `image`
// (`imageSize` bytes, named `path`), read a write chunk at a time from its
// start: every byte of the image counts as work done, written or not.
bool ProgramPieces(const char* device, const std::string& path, ImageSource& image, uint64_t imageSize,
                   const std::vector<FlashRequest>& requests);

// Carries out the verify reads of `requests` on `device`: the bytes of
// `image` (`imageSize` bytes, named `path`), then 0xFF to the end of the
// last request, compared chunk by chunk; every matching chunk of the image
// counts as work done. False after the logged first difference.
bool VerifyPieces(const std::string& path, const char* device, ImageSource& image, uint64_t imageSize,
                  const std::vector<FlashRequest>& requests);
}  // namespace quor::flash::io
