// The simulated chip's state directory: creating it, opening and locking it
// for one server, its geometry, partition map, lock bits, operation counter,
// time totals and the mapped chip image, each change saved before it is
// taken; also the descriptor owner, the whole-file reader and the number and
// duration words the state and the command line share. The FIS directory
// codec and the CRC-32 are in fis.cpp.
#include "state.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace flashsim {
namespace {

constexpr char kGeometryFile[] = "chip";
constexpr char kMapFile[] = "map";
constexpr char kLocksFile[] = "locks";
constexpr char kCounterFile[] = "counter";
constexpr char kImageFile[] = "chip.img";
constexpr char kServeLock[] = "serve.lock";
constexpr char kTimeFile[] = "time";
constexpr int kCounterWidth = 20;

std::string Errno(const std::string& what)
{
    return what + ": " + strerror(errno);
}

bool WriteAll(int fd, const void* data, std::size_t size, off_t offset)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = pwrite(fd, bytes, size, offset);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

// Replaces `dir/name` by writing a sibling and renaming it, so a crash never
// leaves half a map behind.
bool WriteFileAtomic(const std::string& dir, const char* name, std::string_view content)
{
    const std::string final = dir + "/" + name;
    const std::string temp = final + ".new";
    Fd fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return false;
    }
    if (!WriteAll(fd.Get(), content.data(), content.size(), 0) || fsync(fd.Get()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    fd = Fd();
    if (rename(temp.c_str(), final.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool ReadText(const std::string& path, std::string& out)
{
    std::vector<uint8_t> bytes;
    std::string ignored;
    if (!ReadWholeFile(path, bytes, ignored)) {
        return false;
    }
    out.assign(bytes.begin(), bytes.end());
    return true;
}

std::string Hex32(uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

std::string MapText(const std::vector<Partition>& partitions)
{
    std::string text = "# file offset size name\n";
    for (const Partition& p : partitions) {
        text += p.file + " " + Hex32(p.offset) + " " + Hex32(p.size) + " " + p.name + "\n";
    }
    return text;
}

// "file offset size name": the name is the rest of the line after the one
// blank that follows the size, kept exactly, leading blanks included.
bool SplitMapLine(std::string_view line, std::string& file, std::string& offset, std::string& size,
                  std::string& name)
{
    std::string* fields[] = {&file, &offset, &size};
    std::size_t at = 0;
    for (std::string* field : fields) {
        at = line.find_first_not_of(" \t", at);
        if (at == std::string_view::npos) {
            return false;
        }
        const std::size_t end = std::min(line.find_first_of(" \t", at), line.size());
        field->assign(line.substr(at, end - at));
        at = end;
    }
    name.assign(at < line.size() ? line.substr(at + 1) : std::string_view());
    return true;
}

std::string CounterText(uint64_t value)
{
    char text[32];
    snprintf(text, sizeof text, "%0*llu\n", kCounterWidth, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.Release();
    }
    return *this;
}

Fd::~Fd()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

int Fd::Release()
{
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error)
{
    Fd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        error = Errno(path);
        return false;
    }
    struct stat st{};
    if (fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    out.clear();
    uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = read(fd.Get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = Errno(path);
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.insert(out.end(), buffer, buffer + n);
    }
}

std::optional<uint64_t> ParseNumber(std::string_view text)
{
    uint64_t scale = 1;
    if (!text.empty() && (text.back() == 'K' || text.back() == 'k')) {
        scale = 1024;
        text.remove_suffix(1);
    } else if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) {
        scale = 1024 * 1024;
        text.remove_suffix(1);
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty() || text.size() > 16) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > (uint64_t{1} << 40)) {
            return std::nullopt;
        }
    }
    return value * scale;
}

std::optional<uint64_t> ParseDuration(std::string_view text)
{
    struct Unit {
        const char* suffix;
        uint64_t ns;
    };
    // Longest suffixes first: "ms" must not be read as "s".
    static constexpr Unit kUnits[] = {{"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    uint64_t scale = 1;
    for (const Unit& unit : kUnits) {
        const std::string_view suffix(unit.suffix);
        if (text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix) {
            scale = unit.ns;
            text.remove_suffix(suffix.size());
            break;
        }
    }
    const auto dot = text.find('.');
    const std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    if (whole.empty() || whole.size() > 12 || fraction.size() > 9 ||
        (dot != std::string_view::npos && fraction.empty())) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    value *= scale;
    uint64_t place = scale;
    for (char c : fraction) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        place /= 10;
        if (place == 0 && c != '0') {
            return std::nullopt;  // finer than a nanosecond
        }
        value += place * static_cast<uint64_t>(c - '0');
    }
    return value;
}

std::string DurationText(uint64_t ns)
{
    static constexpr std::pair<const char*, uint64_t> kUnits[] = {
        {"s", 1000000000}, {"ms", 1000000}, {"us", 1000}};
    for (const auto& [suffix, scale] : kUnits) {
        if (ns != 0 && ns % scale == 0) {
            return std::to_string(ns / scale) + suffix;
        }
    }
    return std::to_string(ns) + "ns";
}

bool State::Create(const std::string& dir, const Geometry& geometry,
                   const std::vector<Partition>& partitions, std::span<const uint8_t> image,
                   const std::vector<uint8_t>& locks, std::string& error)
{
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = Errno(dir);
        return false;
    }
    struct stat st{};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = dir + ": not a directory";
        return false;
    }
    if (lstat((dir + "/" + kGeometryFile).c_str(), &st) == 0) {
        error = dir + ": already holds a chip";
        return false;
    }
    const std::string imagePath = dir + "/" + kImageFile;
    Fd fd(open(imagePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd || !WriteAll(fd.Get(), image.data(), image.size(), 0) || fsync(fd.Get()) != 0) {
        error = Errno(imagePath);
        return false;
    }
    std::string lockText;
    for (uint8_t locked : locks) {
        lockText += locked ? '1' : '0';
    }
    lockText += '\n';
    const Timing& t = geometry.timing;
    const std::string geometryText = "size " + Hex32(geometry.size) + "\nerasesize " +
                                     Hex32(geometry.erasesize) + "\ncheck-writes " +
                                     (geometry.checkWrites ? "yes" : "no") + "\nerase-time " +
                                     DurationText(t.eraseNs) + "\nprogram-time " + DurationText(t.programNs) +
                                     "\nprogram-unit " + std::to_string(t.programUnit) + "\nread-time " +
                                     DurationText(t.readNs) + "\nread-unit " + std::to_string(t.readUnit) + "\n";
    // The geometry file goes last: its presence marks a complete state.
    if (!WriteFileAtomic(dir, kMapFile, MapText(partitions)) ||
        !WriteFileAtomic(dir, kLocksFile, lockText) ||
        !WriteFileAtomic(dir, kCounterFile, CounterText(0)) ||
        !WriteFileAtomic(dir, kGeometryFile, geometryText)) {
        error = Errno(dir);
        return false;
    }
    return true;
}

std::unique_ptr<State> State::Open(const std::string& dir, bool exclusive, std::string& error)
{
    std::unique_ptr<State> state(new State());
    state->dir_ = dir;
    if (exclusive) {
        const std::string path = dir + "/" + kServeLock;
        state->lockFile_ = Fd(open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!state->lockFile_) {
            error = Errno(path);
            return nullptr;
        }
        if (flock(state->lockFile_.Get(), LOCK_EX | LOCK_NB) != 0) {
            error = dir + ": the chip is already being served";
            return nullptr;
        }
    }

    std::string text;
    if (!ReadText(dir + "/" + kGeometryFile, text)) {
        error = dir + ": no chip here (missing " + kGeometryFile + ")";
        return nullptr;
    }
    {
        std::istringstream in(text);
        std::string key, value;
        while (in >> key >> value) {
            const auto number = ParseNumber(value);
            if (key == "size" && number && *number <= UINT32_MAX) {
                state->geometry_.size = static_cast<uint32_t>(*number);
            } else if (key == "erasesize" && number && *number <= UINT32_MAX) {
                state->geometry_.erasesize = static_cast<uint32_t>(*number);
            } else if (key == "check-writes") {
                state->geometry_.checkWrites = value == "yes";
            } else if (key == "erase-time" && ParseDuration(value)) {
                state->geometry_.timing.eraseNs = *ParseDuration(value);
            } else if (key == "program-time" && ParseDuration(value)) {
                state->geometry_.timing.programNs = *ParseDuration(value);
            } else if (key == "read-time" && ParseDuration(value)) {
                state->geometry_.timing.readNs = *ParseDuration(value);
            } else if (key == "program-unit" && number && *number >= 1 && *number <= UINT32_MAX) {
                state->geometry_.timing.programUnit = static_cast<uint32_t>(*number);
            } else if (key == "read-unit" && number && *number >= 1 && *number <= UINT32_MAX) {
                state->geometry_.timing.readUnit = static_cast<uint32_t>(*number);
            }
        }
    }
    const Geometry& g = state->geometry_;
    if (g.erasesize == 0 || g.size == 0 || g.size % g.erasesize != 0) {
        error = dir + "/" + kGeometryFile + ": bad geometry";
        return nullptr;
    }

    if (!ReadText(dir + "/" + kMapFile, text)) {
        error = Errno(dir + "/" + kMapFile);
        return nullptr;
    }
    {
        std::istringstream in(text);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') {
                continue;
            }
            Partition p;
            std::string offset, size;
            if (!SplitMapLine(line, p.file, offset, size, p.name)) {
                error = dir + "/" + kMapFile + ": bad line: " + line;
                return nullptr;
            }
            const auto o = ParseNumber(offset);
            const auto s = ParseNumber(size);
            if (p.file.empty() || !o || !s || *o + *s > g.size) {
                error = dir + "/" + kMapFile + ": bad line: " + line;
                return nullptr;
            }
            p.offset = static_cast<uint32_t>(*o);
            p.size = static_cast<uint32_t>(*s);
            state->partitions_.push_back(std::move(p));
        }
    }

    const std::string locksPath = dir + "/" + kLocksFile;
    state->locksFd_ = Fd(open(locksPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!state->locksFd_ || !ReadText(locksPath, text)) {
        error = Errno(locksPath);
        return nullptr;
    }
    state->locks_.assign(state->BlockCount(), 0);
    for (std::size_t i = 0; i < state->locks_.size() && i < text.size(); ++i) {
        state->locks_[i] = text[i] == '1';
    }

    const std::string counterPath = dir + "/" + kCounterFile;
    state->counterFd_ = Fd(open(counterPath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!state->counterFd_ || !ReadText(counterPath, text)) {
        error = Errno(counterPath);
        return nullptr;
    }
    state->operations_ = strtoull(text.c_str(), nullptr, 10);

    // A chip made before the time was modelled has no time file: it starts at 0.
    const std::string timePath = dir + "/" + kTimeFile;
    state->timeFd_ = Fd(open(timePath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!state->timeFd_ || !ReadText(timePath, text)) {
        error = Errno(timePath);
        return nullptr;
    }
    {
        std::istringstream in(text);
        unsigned long long device = 0, reads = 0;
        in >> device >> reads;
        state->deviceTimeNs_ = device;
        state->readTimeNs_ = reads;
    }

    const std::string imagePath = dir + "/" + kImageFile;
    Fd image(open(imagePath.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!image || fstat(image.Get(), &st) != 0) {
        error = Errno(imagePath);
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) != g.size) {
        error = imagePath + ": size does not match the chip";
        return nullptr;
    }
    // Shared mapping: every byte the chip takes is in the file at once, so a
    // killed server or a simulated power cut leaves exactly that state behind.
    void* map = mmap(nullptr, g.size, PROT_READ | PROT_WRITE, MAP_SHARED, image.Get(), 0);
    if (map == MAP_FAILED) {
        error = Errno(imagePath);
        return nullptr;
    }
    state->chip_ = static_cast<uint8_t*>(map);
    return state;
}

State::~State()
{
    if (chip_ != nullptr) {
        msync(chip_, geometry_.size, MS_SYNC);
        munmap(chip_, geometry_.size);
    }
}

void State::Sync()
{
    msync(chip_, geometry_.size, MS_ASYNC);
}

const Partition* State::FindFile(std::string_view file) const
{
    const int index = IndexOfFile(file);
    return index < 0 ? nullptr : &partitions_[index];
}

int State::IndexOfFile(std::string_view file) const
{
    for (std::size_t i = 0; i < partitions_.size(); ++i) {
        if (partitions_[i].file == file) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Each change is saved before it is taken into memory, so a failed save
// leaves the served chip and its state directory in agreement.
bool State::SetLocked(uint32_t block, bool locked)
{
    if (locks_[block] == locked) {
        return true;
    }
    const char flag = locked ? '1' : '0';
    if (!WriteAll(locksFd_.Get(), &flag, 1, block)) {
        return false;
    }
    locks_[block] = locked;
    return true;
}

bool State::SetWindow(int index, uint32_t offset, uint32_t size)
{
    std::vector<Partition> changed = partitions_;
    changed[index].offset = offset;
    changed[index].size = size;
    if (!WriteFileAtomic(dir_, kMapFile, MapText(changed))) {
        return false;
    }
    partitions_ = std::move(changed);
    return true;
}

bool State::CountOperation()
{
    const std::string text = CounterText(operations_ + 1);
    if (!WriteAll(counterFd_.Get(), text.data(), text.size(), 0)) {
        return false;
    }
    ++operations_;
    return true;
}

bool State::AddTime(uint64_t ns, bool read)
{
    if (ns == 0) {
        return true;
    }
    const uint64_t device = deviceTimeNs_ + (read ? 0 : ns);
    const uint64_t reads = readTimeNs_ + (read ? ns : 0);
    char text[64];
    snprintf(text, sizeof text, "%0*llu %0*llu\n", kCounterWidth, static_cast<unsigned long long>(device),
             kCounterWidth, static_cast<unsigned long long>(reads));
    if (!WriteAll(timeFd_.Get(), text, strlen(text), 0)) {
        return false;
    }
    deviceTimeNs_ = device;
    readTimeNs_ = reads;
    return true;
}

}  // namespace flashsim
