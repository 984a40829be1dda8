// Checksum files on real files: the byte sampling shared by the line
// generator and the verifier, the checksum tool and its record, the check of
// one listed file, the verifier of a directory and the line generator. The
// format itself (lines, trailer, the walk over a file) is in
// checksum_format.cpp.
#include "quor/checksum_file.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "checksum_words.h"
#include "quor/process.h"
#include "quor/scratch.h"
#include "quor/unique_fd.h"

using quor::UniqueFd;

namespace quor::checksum {
namespace {

constexpr std::size_t kPathBuffer = 256;

// The values a file without readable content is sampled as.
struct FixedSample {
    std::int64_t position;
    std::int64_t sample;
};
constexpr FixedSample kBlockDevice{117, 2552};
constexpr FixedSample kCharDevice{130, 1814};
constexpr FixedSample kFifo{51, 1824};
constexpr FixedSample kEmpty{0, 2767};

constexpr char kDeviceRecord[] = "0 0\n";

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// A pipe from QLIBCProcPopen, always collected with QLIBCProcPclose.
class ToolPipe {
public:
    explicit ToolPipe(std::FILE* stream) : stream_(stream) {}
    ToolPipe(const ToolPipe&) = delete;
    ToolPipe& operator=(const ToolPipe&) = delete;
    ~ToolPipe() { Close(); }
    std::FILE* get() const { return stream_; }
    // The child's raw wait status, or -1.
    int Close()
    {
        if (stream_ == nullptr) {
            return -1;
        }
        const int status = QLIBCProcPclose(stream_);
        stream_ = nullptr;
        return status;
    }

private:
    std::FILE* stream_;
};

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};

// Reads one line of any length, newline kept. False at the end.
bool ReadLine(std::FILE* stream, std::unique_ptr<char, FreeDeleter>& buffer, std::size_t& capacity,
              std::string_view& line)
{
    char* raw = buffer.release();
    const ssize_t got = getline(&raw, &capacity, stream);
    buffer.reset(raw);
    if (got < 0) {
        return false;
    }
    line = std::string_view(raw, static_cast<std::size_t>(got));
    return true;
}

// Runs `tool -o 3 path` and hands each output line, newline kept, to
// `onLine`, which returns QUOR_CKSUM_OK to go on. Result: the first code
// `onLine` stopped with, else QUOR_CKSUM_ERR_TOOL when the tool could not be
// started or did not exit 0, else QUOR_CKSUM_OK.
template <typename OnLine>
int EachToolLine(const char* tool, const char* path, OnLine onLine)
{
    ToolPipe pipe(QLIBCProcPopen(tool, "r", "-o", "3", path, static_cast<char*>(nullptr)));
    if (pipe.get() == nullptr) {
        return QUOR_CKSUM_ERR_TOOL;
    }
    std::unique_ptr<char, FreeDeleter> buffer;
    std::size_t capacity = 0;
    std::string_view line;
    int rc = QUOR_CKSUM_OK;
    while (rc == QUOR_CKSUM_OK && ReadLine(pipe.get(), buffer, capacity, line)) {
        rc = onLine(line);
    }
    const int status = pipe.Close();
    if (rc != QUOR_CKSUM_OK) {
        return rc;
    }
    return status == 0 ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_TOOL;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t put = write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

// lstat's view of a file, decided once for both the record and the sample.
enum class FileKind { BlockDevice, CharDevice, Fifo, Link, Other };

FileKind KindOf(const struct stat& st)
{
    if (S_ISBLK(st.st_mode)) {
        return FileKind::BlockDevice;
    }
    if (S_ISCHR(st.st_mode)) {
        return FileKind::CharDevice;
    }
    if (S_ISFIFO(st.st_mode)) {
        return FileKind::Fifo;
    }
    if (S_ISLNK(st.st_mode)) {
        return FileKind::Link;
    }
    return FileKind::Other;
}

// The tool record lies in our scratch folder; it is still opened as a
// regular file only, without following a link.
int OpenToolRecord(int flags)
{
    const std::string path = quor::scratch::Path(kToolRecord);
    if (path.empty()) {
        return -1;
    }
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) {
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// A fresh record for each file: the one before is removed, never reused.
int CreateToolRecord()
{
    const std::string path = quor::scratch::Path(kToolRecord);
    if (path.empty() || (unlink(path.c_str()) != 0 && errno != ENOENT)) {
        return -1;
    }
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
}

// Joins a folder and a name with "%s/%s" as a path buffer of 256 bytes
// would; a path that does not fit is refused rather than cut, since the cut
// one would name another file.
std::optional<std::string> JoinPath(const char* dir, std::string_view name)
{
    std::string path = std::string(dir) + "/" + std::string(name);
    if (path.size() >= kPathBuffer) {
        return std::nullopt;
    }
    return path;
}

int CheckListedFile(const char* dir, const FileLine& line, std::int64_t key, Checked& out)
{
    const auto path = JoinPath(dir, line.name);
    struct stat st;
    if (!path || lstat(path->c_str(), &st) != 0) {
        return QUOR_CKSUM_ERR_STAT;
    }
    {
        UniqueFd record(CreateToolRecord());
        if (record.Get() < 0) {
            return QUOR_CKSUM_ERR_TOOL;
        }
        if (const int rc = WriteToolRecord(record.Get(), kCksumTool, path->c_str()); rc != QUOR_CKSUM_OK) {
            return rc;
        }
        // Closed here, not by the owner: a failing close is a lost write.
        if (close(record.Release()) != 0) {
            return QUOR_CKSUM_ERR_TOOL;
        }
    }
    Checked checked;
    if (const int rc = CheckSample(path->c_str(), line, key, checked); rc != QUOR_CKSUM_OK) {
        return rc;
    }
    const std::string checksumText(line.checksum);
    const std::string sizeText(line.size);
    if (const int rc = QUORChecksumToolCompare(checksumText.c_str(), sizeText.c_str()); rc != QUOR_CKSUM_OK) {
        return rc;
    }
    out = checked;
    return QUOR_CKSUM_OK;
}

// A name the tool prints back as one word that the parser reads back whole.
// A leading '-' would be read by the tool as an option; a leading '#' is
// harmless, since a line begins with the checksum, not the name.
bool IsListableName(std::string_view name)
{
    if (name.empty() || name.size() > 255 || name.front() == '-') {
        return false;
    }
    for (char c : name) {
        if (EndsWord(c) || c == '\r') {
            return false;
        }
    }
    return true;
}

// Runs `tool -o 3 name` and keeps its last output line without the newline.
int LastToolLine(const char* tool, const char* name, std::string& last)
{
    bool any = false;
    const int rc = EachToolLine(tool, name, [&](std::string_view line) {
        if (!line.empty() && line.back() == '\n') {
            line.remove_suffix(1);
        }
        last.assign(line);
        any = true;
        return QUOR_CKSUM_OK;
    });
    if (rc != QUOR_CKSUM_OK) {
        return rc;
    }
    return any ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_TOOL;
}

}  // namespace

int CheckSample(const char* path, const FileLine& line, std::int64_t key, Checked& out)
{
    std::int64_t position = key;
    std::int64_t sample = 0;
    std::int64_t size = 0;
    if (const int rc = QUORChecksumFileSample(path, &position, &sample, &size); rc != QUOR_CKSUM_OK) {
        return rc;
    }
    const auto listedSample = ParseDecimal(line.sample);
    const auto listedSize = ParseDecimal(line.size);
    if (!listedSample || !listedSize || *listedSample != sample || *listedSize != size) {
        return QUOR_CKSUM_ERR_MISMATCH;
    }
    out = Checked{size, sample};
    return QUOR_CKSUM_OK;
}

int WriteToolRecord(int fd, const char* tool, const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        return QUOR_CKSUM_ERR_STAT;
    }
    switch (KindOf(st)) {
    case FileKind::BlockDevice:
    case FileKind::CharDevice:
    case FileKind::Fifo:
        return WriteAll(fd, kDeviceRecord) ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_TOOL;
    case FileKind::Link: {
        const std::string record = "0 " + std::to_string(static_cast<std::int64_t>(st.st_size)) + "\n";
        return WriteAll(fd, record) ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_TOOL;
    }
    case FileKind::Other:
        break;
    }
    return EachToolLine(tool, path, [&](std::string_view line) {
        return WriteAll(fd, line) ? QUOR_CKSUM_OK : QUOR_CKSUM_ERR_COPY;
    });
}

int MakeLine(const char* tool, const char* dir, const char* name, std::string& line)
{
    if (dir == nullptr || *dir == '\0' || name == nullptr || !IsListableName(name)) {
        return QUOR_CKSUM_ERR_MISMATCH;
    }
    // The tool prints the name as given, so it runs on the bare name from
    // inside the folder; the folder we came from is held open to return to.
    UniqueFd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (here.Get() < 0 || chdir(dir) != 0) {
        return QUOR_CKSUM_ERR_OPEN;
    }
    std::string toolLine;
    std::int64_t position = -1;
    std::int64_t sample = 0;
    std::int64_t size = 0;
    // The verifier writes the record of a link, a device or a FIFO itself
    // ("0 ..."), so a line made from the tool's output for one never verifies.
    struct stat st;
    int rc = QUOR_CKSUM_OK;
    if (lstat(name, &st) != 0) {
        rc = QUOR_CKSUM_ERR_STAT;
    } else if (!S_ISREG(st.st_mode)) {
        rc = QUOR_CKSUM_ERR_MISMATCH;
    }
    if (rc == QUOR_CKSUM_OK) {
        rc = LastToolLine(tool, name, toolLine);
    }
    if (rc == QUOR_CKSUM_OK) {
        rc = QUORChecksumFileSample(name, &position, &sample, &size);
    }
    if (fchdir(here.Get()) != 0 && rc == QUOR_CKSUM_OK) {
        rc = QUOR_CKSUM_ERR_OPEN;
    }
    if (rc != QUOR_CKSUM_OK) {
        return rc;
    }
    std::string made = toolLine;
    made += ' ';
    made += std::to_string(size + position);
    made += ' ';
    made += std::to_string(sample);
    made += '\n';
    if (made.size() > kMaxLineLength) {
        return QUOR_CKSUM_ERR_COPY;
    }
    line = std::move(made);
    return QUOR_CKSUM_OK;
}

}  // namespace quor::checksum

using namespace quor::checksum;

int QUORChecksumFileSample(const char* path, std::int64_t* position, std::int64_t* sample, std::int64_t* size)
{
    struct stat st;
    if (path == nullptr || position == nullptr || sample == nullptr || size == nullptr || lstat(path, &st) != 0) {
        return QUOR_CKSUM_ERR_STAT;
    }
    const FileKind kind = KindOf(st);
    const FixedSample* fixed = nullptr;
    switch (kind) {
    case FileKind::BlockDevice:
        fixed = &kBlockDevice;
        break;
    case FileKind::CharDevice:
        fixed = &kCharDevice;
        break;
    case FileKind::Fifo:
        fixed = &kFifo;
        break;
    default:
        if (st.st_size == 0) {
            fixed = &kEmpty;
        }
        break;
    }
    if (fixed != nullptr) {
        *size = 0;
        *position = fixed->position;
        *sample = fixed->sample;
        return QUOR_CKSUM_OK;
    }

    // The full 64-bit size on every target: a 32-bit one turns negative at
    // 2 GiB and would send the read below past the end of its 4-byte buffer.
    const std::int64_t s = static_cast<std::int64_t>(st.st_size);
    std::int64_t at = 0;
    if (*position < 0) {
        at = std::rand() % s;  // never seeded, as the line generator has always done
    } else {
        at = *position - s;
        if (at < 0) {
            return QUOR_CKSUM_ERR_KEY;
        }
    }
    if (kind == FileKind::Link) {
        *position = at;
        *sample = at;
        *size = s;
        return QUOR_CKSUM_OK;
    }
    // The position handed back is the one before this move, so that the
    // verifier, deriving it again from the key, moves it the same way.
    std::int64_t readAt = at;
    if (readAt >= s - 3) {
        if (readAt <= 3) {
            readAt = s > 3 ? s - 4 : 0;
        } else {
            readAt -= 4;
        }
    }
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
    if (fd.Get() < 0) {
        return QUOR_CKSUM_ERR_OPEN;
    }
    if (lseek(fd.Get(), readAt, SEEK_SET) == static_cast<off_t>(-1)) {
        return QUOR_CKSUM_ERR_SEEK;
    }
    unsigned char bytes[4] = {0, 0, 0, 0};
    const std::size_t want = s < 4 ? static_cast<std::size_t>(s) : sizeof(bytes);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = read(fd.Get(), bytes + got, want - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < want) {
        return QUOR_CKSUM_ERR_READ;
    }
    *position = at;
    *sample = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    *size = s;
    return QUOR_CKSUM_OK;
}

int QUORChecksumToolCompare(const char* checksum, const char* size)
{
    UniqueFd fd(OpenToolRecord(O_RDONLY));
    if (fd.Get() < 0) {
        return QUOR_CKSUM_ERR_OPEN;
    }
    UniqueFile record(fdopen(fd.Get(), "r"));
    if (!record) {
        return QUOR_CKSUM_ERR_OPEN;
    }
    fd.Release();
    char buffer[kLineBuffer];
    if (checksum == nullptr || size == nullptr || std::fgets(buffer, sizeof(buffer), record.get()) == nullptr) {
        return QUOR_CKSUM_ERR_MISMATCH;
    }
    static constexpr std::array<std::size_t, 2> kLimits{15, 15};
    const auto words = SplitFields(std::string_view(buffer), kLimits);
    if (!words || (*words)[0] != checksum || (*words)[1] != size) {
        return QUOR_CKSUM_ERR_MISMATCH;
    }
    return QUOR_CKSUM_OK;
}

int QUORChecksumDirVerify(const char* dir)
{
    if (dir == nullptr || *dir == '\0') {
        return QUOR_CKSUM_ERR_NO_DIR;
    }
    try {
        const auto path = JoinPath(dir, kChecksumFileName);
        if (!path) {
            return QUOR_CKSUM_ERR_OPEN;
        }
        UniqueFile file(std::fopen(path->c_str(), "re"));
        if (!file) {
            return QUOR_CKSUM_ERR_OPEN;
        }
        return VerifyLines(file.get(), [dir](const FileLine& line, std::int64_t key, Checked& out) {
            return CheckListedFile(dir, line, key, out);
        });
    } catch (const std::bad_alloc&) {
        return QUOR_CKSUM_ERR_MISMATCH;  // never a pass on a partial check
    }
}

int QUORChecksumLineMake(const char* dir, const char* name, char* line, std::size_t size)
{
    if (line == nullptr || size == 0) {
        return QUOR_CKSUM_ERR_COPY;
    }
    try {
        std::string made;
        if (const int rc = MakeLine(kCksumTool, dir, name, made); rc != QUOR_CKSUM_OK) {
            return rc;
        }
        if (made.size() >= size) {
            return QUOR_CKSUM_ERR_COPY;
        }
        std::memcpy(line, made.c_str(), made.size() + 1);
        return QUOR_CKSUM_OK;
    } catch (const std::bad_alloc&) {
        return QUOR_CKSUM_ERR_TOOL;
    }
}
