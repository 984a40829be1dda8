// Key=value text files: the reader, the writer and their helpers.
#include "quor/keyvalue.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/log.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "keyvalue";
constexpr int kSectionLineLimit = 1024;
// Files this library creates are root's to write and everyone's to read,
// whatever the umask.
constexpr mode_t kNewFileMode = 0644;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File OpenFile(FILE* file)
{
    return File(file, fclose);
}

// ---------------------------------------------------------------------------
// Line rules, shared by every function below.

bool IsTrimSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// White space off both ends, then one enclosing pair of double quotes.
std::string_view Trim(std::string_view text)
{
    while (!text.empty() && IsTrimSpace(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsTrimSpace(text.back())) {
        text.remove_suffix(1);
    }
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

bool IsComment(std::string_view line)
{
    return !line.empty() && (line.front() == '#' || line.front() == ';');
}

struct LineParts {
    size_t keyStart = 0;  // offset of the key part (after any leading "=")
    std::string_view key;  // raw key part; for a line without "=" its LF included
    std::optional<std::string_view> value;  // raw value part, absent when empty
};

// Splits a line (LF included) into its raw key and value parts; no key part
// when the line is empty or only "=" bytes.
std::optional<LineParts> SplitLine(std::string_view line)
{
    // The parts are handed out as C strings: a NUL byte ends the line's text,
    // or a value would read shorter than the length reported for it.
    line = line.substr(0, line.find('\0'));
    const size_t start = line.find_first_not_of('=');
    if (start == std::string_view::npos) {
        return std::nullopt;
    }
    LineParts parts;
    parts.keyStart = start;
    const size_t equals = line.find('=', start);
    if (equals == std::string_view::npos) {
        parts.key = line.substr(start);
        return parts;
    }
    parts.key = line.substr(start, equals - start);
    std::string_view rest = line.substr(equals + 1);
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty()) {
        parts.value = rest;
    }
    return parts;
}

// The parts of `line` when it carries `key`.
std::optional<LineParts> MatchKey(std::string_view line, std::string_view key)
{
    if (IsComment(line)) {
        return std::nullopt;
    }
    auto parts = SplitLine(line);
    if (!parts || Trim(parts->key) != key) {
        return std::nullopt;
    }
    return parts;
}

// getline() with its growing buffer owned here.
class LineReader {
public:
    explicit LineReader(FILE* file) : file_(file) {}
    ~LineReader() { free(buffer_); }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line, LF included; nullopt at the end of the file or when
    // reading failed (Failed() then tells which).
    std::optional<std::string_view> Next()
    {
        const ssize_t length = getline(&buffer_, &capacity_, file_);
        if (length < 0) {
            // A line buffer that cannot grow stops getline() without setting
            // the stream's error flag: only end of file is a clean end.
            failed_ = ferror(file_) != 0 || feof(file_) == 0;
            return std::nullopt;
        }
        return std::string_view(buffer_, length);
    }
    bool Failed() const { return failed_; }

private:
    FILE* file_;
    char* buffer_ = nullptr;
    size_t capacity_ = 0;
    bool failed_ = false;
};

// The write format must take exactly the two strings it is given.
bool IsEntryFormat(const char* format)
{
    int strings = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == 's') {
            ++strings;
        } else if (*p != '%') {
            return false;
        }
    }
    return strings == 2;
}

// The temporary file beside the target: removed unless it was renamed.
struct TempFile {
    std::string name;
    bool armed = false;
    ~TempFile()
    {
        if (armed) {
            unlink(name.c_str());
        }
    }
};

// Writes the lines of `in` (none when null) with `key` set to `value` into
// a fresh temporary file beside `path`, of exactly `mode`, and renames it
// over the name: readers see the old file or the new one, and the result is
// always the writer's own file, whoever held the name before.
int WriteWithEntry(const char* path, FILE* in, mode_t mode, const char* key, const char* value,
                   const char* format)
{
    static constexpr char kUnit[] = "file_set_key_value";
    TempFile temp{std::string(path) + ".XXXXXX"};
    const int fd = mkostemp(temp.name.data(), O_CLOEXEC);
    if (fd < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    temp.armed = true;
    File out = OpenFile(fdopen(fd, "w"));
    if (!out) {
        close(fd);
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }

    bool found = false;
    bool endsWithLf = true;  // an empty file needs no LF before the entry
    bool writeFailed = false;
    if (in != nullptr) {
        LineReader reader(in);
        while (auto line = reader.Next()) {
            endsWithLf = line->back() == '\n';
            const auto parts = MatchKey(*line, key);
            if (!parts) {
                writeFailed |= fwrite(line->data(), 1, line->size(), out.get()) != line->size();
                continue;
            }
            if (found) {
                continue;  // later duplicates are dropped
            }
            found = true;
            // The key keeps its text as written, less the LF of a line that had no "=".
            std::string_view rawKey = parts->key;
            if (!rawKey.empty() && rawKey.back() == '\n') {
                rawKey.remove_suffix(1);
            }
            writeFailed |= fprintf(out.get(), format, std::string(rawKey).c_str(), value) < 0;
        }
        if (reader.Failed()) {
            QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
            return -1;
        }
    }
    if (!found) {
        std::string entryFormat = endsWithLf ? "" : "\n";
        entryFormat += format;
        writeFailed |= fprintf(out.get(), entryFormat.c_str(), key, value) < 0;
    }
    // The mode is set, not left to the umask; the owner is the writer's.
    if (writeFailed || fflush(out.get()) != 0 || fchmod(fd, mode) != 0 || fsync(fd) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
        return -1;
    }
    if (fclose(out.release()) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
        return -1;
    }
    if (rename(temp.name.c_str(), path) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_RENAME, kUnit);
        return -1;
    }
    temp.armed = false;
    return 1;
}
}  // namespace

int QLIBCStrTrimSpace(char* source, char* destination)
{
    static constexpr char kUnit[] = "str_trim_space";
    if (source == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    const size_t length = strlen(source);
    if (destination > source && destination <= source + length) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    const std::string_view trimmed = Trim(std::string_view(source, length));
    if (destination == nullptr) {
        destination = source;
    }
    // memmove: a destination just before the source may overlap the text.
    memmove(destination, trimmed.data(), trimmed.size());
    destination[trimmed.size()] = '\0';
    return static_cast<int>(trimmed.size());
}

int QLIBCFileLineKeyMatch(char* line, const char* key)
{
    static constexpr char kUnit[] = "file_line_key_match";
    if (line == nullptr || key == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return 0;
    }
    const std::string_view text(line);
    if (IsComment(text)) {
        return 0;
    }
    const auto parts = SplitLine(text);
    // Leave the raw key part readable from the start of the line: NUL over
    // the leading "=" bytes and over the "=" that ends the key part.
    const size_t keyStart = parts ? parts->keyStart : text.size();
    memset(line, 0, keyStart);
    if (!parts) {
        return 0;
    }
    const bool match = Trim(parts->key) == key;
    const size_t keyEnd = keyStart + parts->key.size();
    if (keyEnd < text.size()) {
        line[keyEnd] = '\0';
    }
    return match ? 1 : 0;
}

int QLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int options)
{
    static constexpr char kUnit[] = "file_get_key_value";
    if (path == nullptr || key == nullptr || buffer == nullptr || size < 0 || options < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    File in = OpenFile(fopen(path, "re"));
    if (!in) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    LineReader reader(in.get());
    std::optional<std::string_view> value;
    bool matched = false;
    while (auto line = reader.Next()) {
        if (auto parts = MatchKey(*line, key)) {
            matched = true;
            value = parts->value;
            break;
        }
    }
    // A file that cannot be read (a directory, an I/O error) is not "key absent".
    if (!matched && reader.Failed()) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    if (!value) {
        QLIBC_ERR_RECORD(QLIBC_ERR_KEY_NOT_FOUND, kUnit);
        return 0;
    }
    const std::string_view text = Trim(*value);
    if (text.size() + 1 > static_cast<size_t>(size)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BUFFER_TOO_SMALL, kUnit);
        return -1;
    }
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int>(text.size()) + 1;
}

int QLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format)
{
    static constexpr char kUnit[] = "file_set_key_value";
    if (format == nullptr) {
        format = "%s=%s\n";
    }
    if (path == nullptr || key == nullptr || value == nullptr || !IsEntryFormat(format)) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    try {
        // The old lines are kept only from a file that no one but root can
        // have written (quor/trust.h), checked on what was opened; a link is
        // not followed, a FIFO does not hold the caller up. Anything else
        // gives way to a new file holding the one entry.
        const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        const int openError = errno;
        quor::UniqueFd held(fd);
        struct stat st {};
        if (fd < 0 && openError != ENOENT && openError != ELOOP) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
            return -1;
        }
        if (fd >= 0 && fstat(fd, &st) != 0) {
            QLIBC_ERR_RECORD(QLIBC_ERR_STAT, kUnit);
            return -1;
        }
        if (fd >= 0 && S_ISDIR(st.st_mode)) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);  // a file cannot be renamed over it
            return -1;
        }
        if (fd < 0 || !quor::trust::Trusted(st, quor::trust::Kind::File)) {
            if (fd >= 0 || openError == ELOOP) {
                QLOG("not keeping the lines of [%s]: %s", path,
                     fd >= 0 ? quor::trust::Distrust(st, quor::trust::Kind::File) : "a symbolic link");
            }
            return WriteWithEntry(path, nullptr, kNewFileMode, key, value, format);
        }
        File in = OpenFile(fdopen(held.Get(), "r"));
        if (!in) {
            QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
            return -1;
        }
        held.Release();  // the stream owns it now
        return WriteWithEntry(path, in.get(), st.st_mode & 0755, key, value, format);
    } catch (const std::bad_alloc&) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return -1;
    }
}

int QLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absentResult)
{
    static constexpr char kLogUnit[] = "file_check_key_value";
    if (path == nullptr || key == nullptr || expected == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return 0;
    }
    char value[512] = {};
    const int result = QLIBCFileGetKeyValue(path, key, value, sizeof(value), 0);
    if (result < 0) {
        QLOG_DEBUG("QLIBCFileGetKeyValue(%s) failed [0x%04X %s:%d]", key, QLIBCErrGet(),
                   quor::ErrFileOrEmpty(), QLIBCErrGetLine());
        return 0;
    }
    if (result == 0) {
        return absentResult;
    }
    return strcasecmp(value, expected) == 0 ? 1 : 0;
}

int QLIBCFileEnumSection(const char* path, StrList** list)
{
    static constexpr char kUnit[] = "file_enum_section";
    if (path == nullptr || list == nullptr || *list == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    File in = OpenFile(fopen(path, "re"));
    if (!in) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    LineReader reader(in.get());
    while (auto line = reader.Next()) {
        if (line->front() != '[') {
            continue;
        }
        const size_t last = line->find_last_not_of(" \t\n\v\f\r");
        if (last == 0 || (*line)[last] != ']') {
            continue;
        }
        if (line->size() >= kSectionLineLimit) {
            return -1;
        }
        char name[kSectionLineLimit];
        line->copy(name, last - 1, 1);
        name[last - 1] = '\0';
        if (QLIBCListInsert(list, name) < 0) {
            return -1;
        }
    }
    if (reader.Failed()) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    return (*list)->count;
}

int QLIBCFileEnumDir(const char* directory, const char* pattern, StrList** list, int flags)
{
    static constexpr char kUnit[] = "file_enum_dir";
    if (directory == nullptr || pattern != nullptr || list == nullptr || *list == nullptr || flags < 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    try {
        while (const dirent* entry = readdir(dir.get())) {
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") {
                continue;
            }
            struct stat st {};
            const std::string full = std::string(directory) + "/" + entry->d_name;
            if (stat(full.c_str(), &st) != 0) {
                continue;
            }
            if ((flags & QLIBC_ENUM_REGULAR) && !S_ISREG(st.st_mode)) {
                continue;
            }
            QLIBCListInsert(list, entry->d_name);  // a name that cannot be kept is skipped
        }
    } catch (const std::bad_alloc&) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kUnit);
        return -1;
    }
    return (*list)->count;
}

int QLIBCFileIsRegular(const char* path)
{
    struct stat st {};
    return path != nullptr && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int QLIBCFileTouch(const char* path)
{
    static constexpr char kLogUnit[] = "file_touch";
    if (path == nullptr) {
        QLOG("Bad parameters");
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    if (QLIBCFileIsRegular(path)) {
        return 0;
    }
    // Markers live in /tmp: never create through a link, never truncate
    // something that is not a regular file.
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kNewFileMode);
    if (fd >= 0 && fchmod(fd, kNewFileMode) != 0) {
        QLOG("file exist: %s, errno=%m", path);
        close(fd);
        return -1;
    }
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST && QLIBCFileIsRegular(path)) {
            return 0;  // created by someone else meanwhile
        }
        errno = error;  // %m reports the failed creation, not the stat() after it
        QLOG("file exist: %s, errno=%m", path);
        return -1;
    }
    close(fd);
    return 0;
}
