// Checksum files ("checksum.quor"): the format, the byte sampling shared by
// the line generator and the verifier, the verifier and the line generator.
// A directory whose listed files all match their lines (checksum and size
// printed by /usr/bin/cksum -o 3, one sampled group of bytes) was copied
// intact. The updater and the patch builder both stand on this.
//
// File line:  CHECKSUM SIZE NAME POSITION-KEY SAMPLE   (anything after is ignored)
// Trailer:    #Quorcksum SIZES KEYS SAMPLES            (sums of the lines before it)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quor::checksum {
inline constexpr char kChecksumFileName[] = "checksum.quor";
// Scratch copy of what the tool printed for the file being verified, made
// afresh for each file (created exclusively, mode 0600) in the process's
// scratch folder (quor/scratch.h), never at a name in /tmp that others share.
inline constexpr char kToolRecord[] = "cksum.tmp";
inline constexpr char kCksumTool[] = "/usr/bin/cksum";
inline constexpr char kTrailerKeyword[] = "Quorcksum";
// The verifier reads a line into 512 bytes: a longer one, newline included,
// is read as two lines and never verifies.
inline constexpr std::size_t kMaxLineLength = 511;
}  // namespace quor::checksum

// Results of the checksum functions. They are returned, never put into the
// library's error record.
enum : int {
    QUOR_CKSUM_OK = 0,
    QUOR_CKSUM_ERR_NO_DIR = 0x3100,    // directory argument null or empty
    QUOR_CKSUM_ERR_OPEN = 0x0900,      // checksum file, tool record or sampled file not opened
    QUOR_CKSUM_ERR_MISMATCH = 0x3800,  // malformed or empty line, a field or the trailer differs
    QUOR_CKSUM_ERR_STAT = 0x2700,      // a listed file cannot be lstat'ed
    QUOR_CKSUM_ERR_TOOL = 0x8100,      // tool record not written, tool not started or failed
    QUOR_CKSUM_ERR_COPY = 0x0B00,      // a tool output line not copied in full
    QUOR_CKSUM_ERR_KEY = 0x3200,       // position key smaller than the file size
    QUOR_CKSUM_ERR_SEEK = 0x2600,      // seeking to the sample position failed
    QUOR_CKSUM_ERR_READ = 0x0A00,      // fewer sample bytes read than requested
};

// The verifier: 0 or one of the codes above. Stops at the first failing line.
// Uses the tool record, so two verifications must not run at the same time.
int QUORChecksumDirVerify(const char* dir);

// Samples one file. On entry *position is the position key (file size plus
// byte position; negative: a position is chosen with rand()). On success
// *position holds the byte position (not the key), *sample the sample and
// *size the size (0 for devices and FIFOs, the link length for a link).
// Sizes, positions and keys are 64-bit on every target: a payload over 2 GiB
// on a 32-bit appliance is sampled, listed and verified as on a 64-bit one.
int QUORChecksumFileSample(const char* path, std::int64_t* position, std::int64_t* sample, std::int64_t* size);

// Compares the first two words of the tool record's first line with
// `checksum` and `size`: 0 when both equal, 0x0900 when the record cannot be
// opened, 0x3800 otherwise.
int QUORChecksumToolCompare(const char* checksum, const char* size);

// The line generator of the staged payload: runs the tool from inside `dir`
// on the bare `name`, samples the file at a random position and writes the
// complete file line "<tool line> <key> <sample>\n" into `line`. 0 or a code:
// 0x3800 `dir` null or empty, or a line that could not verify: a name that is
// not one word of at most 255 characters (or begins with '-', which the tool
// would take for an option), or a file that is not regular (the verifier
// records links, devices and FIFOs without the tool); 0x2700 the file cannot
// be lstat'ed; 0x0900 `dir` cannot be entered (or left again); 0x8100 the
// tool failed or printed nothing; sampling codes as QUORChecksumFileSample;
// 0x0B00 the line is longer than kMaxLineLength or does not fit into `size`
// bytes (nothing truncated is ever written).
int QUORChecksumLineMake(const char* dir, const char* name, char* line, std::size_t size);

// Building blocks, shared with the patch builder and the tests.
namespace quor::checksum {

// One file line split into its fields, each cut at its limit (15, 15, 255,
// 15, 15 characters); the rest of a longer word begins the next field.
struct FileLine {
    std::string_view checksum;
    std::string_view size;
    std::string_view name;
    std::string_view key;
    std::string_view sample;
};
// Null when a field is missing.
std::optional<FileLine> ParseFileLine(std::string_view line);

struct Trailer {
    std::int64_t sizes = 0;
    std::int64_t keys = 0;
    std::int64_t samples = 0;
};
// Null when `line` is not a well-formed trailer.
std::optional<Trailer> ParseTrailer(std::string_view line);

// A whole decimal word, optionally signed, that fits 64 bits; null for
// anything else.
std::optional<std::int64_t> ParseDecimal(std::string_view word);

// What one verified file adds to the trailer sums.
struct Checked {
    std::int64_t size = 0;
    std::int64_t sample = 0;
};
// Checks the listed file of `line` whose key has already been parsed.
using FileChecker = std::function<int(const FileLine& line, std::int64_t key, Checked& out)>;

// The numeric half of the check of one listed file at `path`: samples it
// through `key`, then compares the listed size and sample with what was
// found. 0 with `out` filled, a sampling code, or 0x3800. The verifier adds
// the tool's record and its comparison as text.
int CheckSample(const char* path, const FileLine& line, std::int64_t key, Checked& out);

// The verification walk over an open checksum file: line reading, the
// trailer and its sums, and when an ending counts as success. `check` does
// the per-file work; QUORChecksumDirVerify passes the real one.
int VerifyLines(std::FILE* checksumFile, const FileChecker& check);

// Writes the tool record of `path` to `fd` by the file's type (from lstat):
// "0 0\n" for devices and FIFOs, "0 <length>\n" for a symbolic link, and
// otherwise every line that `tool -o 3 path` prints.
int WriteToolRecord(int fd, const char* tool, const char* path);

// The line generator with an explicit tool, for the patch builder.
int MakeLine(const char* tool, const char* dir, const char* name, std::string& line);

// The trailer that closes a checksum file, with the sums in wrapping 32-bit
// arithmetic.
class TrailerSums {
public:
    void Add(std::int64_t size, std::int64_t key, std::int64_t sample);
    std::string Line() const;  // "#Quorcksum <sizes> <keys> <samples>\n"
    bool Matches(const Trailer& trailer) const;

private:
    std::uint32_t sizes_ = 0;
    std::uint32_t keys_ = 0;
    std::uint32_t samples_ = 0;
};

}  // namespace quor::checksum
