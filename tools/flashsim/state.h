// The simulated chip as it lives on disk: geometry, partition map, lock bits,
// operation counter and the chip image itself, all in one state directory so a
// run can be stopped, inspected and served again (state.cpp). Also the RedBoot
// FIS directory codec and the CRC-32 that the inspector reports (fis.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flashsim {

// One window onto the chip, served as the file `file` ("mtd0" ...).
struct Partition {
    std::string file;
    std::string name;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// How long the chip takes, as a datasheet gives it. The defaults are the
// typical figures of the Macronix MX29LV640E (3 V-only parallel NOR, 64 KB
// sectors; data sheet PM1328): sector erase 0.7 s, word (2 bytes) program
// 11 us, random read access 70 ns a word.
struct Timing {
    uint64_t eraseNs = 700'000'000;  // one erase block
    uint64_t programNs = 11'000;     // one program unit
    uint32_t programUnit = 2;        // bytes a program step takes: a word, or a write buffer
    uint64_t readNs = 70;            // one read unit
    uint32_t readUnit = 2;

    uint64_t Erase(uint64_t blocks) const { return blocks * eraseNs; }
    uint64_t Program(uint64_t bytes) const { return (bytes + programUnit - 1) / programUnit * programNs; }
    uint64_t Read(uint64_t bytes) const { return (bytes + readUnit - 1) / readUnit * readNs; }
};

struct Geometry {
    uint32_t size = 0;
    uint32_t erasesize = 0;
    bool checkWrites = false;  // a write that would need an erase fails with EIO
    Timing timing;
};

// Owns a descriptor; closes it when it goes out of scope.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int Get() const { return fd_; }
    int Release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

class State {
public:
    // Writes a fresh state into `dir` (created when absent, refused when it
    // already holds a chip). `image` is the whole chip, `locks` one flag a block.
    static bool Create(const std::string& dir, const Geometry& geometry,
                       const std::vector<Partition>& partitions, std::span<const uint8_t> image,
                       const std::vector<uint8_t>& locks, std::string& error);
    // Opens an existing state; `exclusive` takes the lock that keeps two
    // servers off one chip.
    static std::unique_ptr<State> Open(const std::string& dir, bool exclusive, std::string& error);

    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    const Geometry& geometry() const { return geometry_; }
    uint32_t BlockCount() const { return geometry_.size / geometry_.erasesize; }
    uint8_t* chip() { return chip_; }
    const uint8_t* chip() const { return chip_; }
    const std::vector<Partition>& partitions() const { return partitions_; }
    const Partition* FindFile(std::string_view file) const;
    int IndexOfFile(std::string_view file) const;

    bool Locked(uint32_t block) const { return locks_[block] != 0; }
    // Changes saved to the state directory and, only once saved, in memory;
    // false (and nothing changed) when the save fails.
    bool SetLocked(uint32_t block, bool locked);
    bool SetWindow(int index, uint32_t offset, uint32_t size);
    uint64_t operations() const { return operations_; }
    bool CountOperation();
    // Modelled device time, in nanoseconds, of the counted operations and of
    // the reads, kept across serves like the counter.
    uint64_t deviceTimeNs() const { return deviceTimeNs_; }
    uint64_t readTimeNs() const { return readTimeNs_; }
    bool AddTime(uint64_t ns, bool read);
    // Pushes the chip image to disk (it is mapped shared, so this only forces it).
    void Sync();

private:
    State() = default;

    std::string dir_;
    Geometry geometry_;
    std::vector<Partition> partitions_;
    std::vector<uint8_t> locks_;
    uint64_t operations_ = 0;
    uint64_t deviceTimeNs_ = 0;
    uint64_t readTimeNs_ = 0;
    Fd lockFile_;
    Fd timeFd_;
    Fd locksFd_;
    Fd counterFd_;
    uint8_t* chip_ = nullptr;
};

// RedBoot FIS directory entry: 256 bytes, native byte order.
inline constexpr std::size_t kFisEntrySize = 256;
struct FisEntry {
    std::string name;  // up to the first NUL, at most 16 bytes
    uint32_t flashBase = 0;
    uint32_t memBase = 0;
    uint32_t size = 0;
    uint32_t entryPoint = 0;
    uint32_t dataLength = 0;
    std::size_t position = 0;  // byte offset of the entry in the directory
};

// Entries up to the one whose first two name bytes are 0xFF; entries whose
// first byte alone is 0xFF are deleted ones and skipped.
std::vector<FisEntry> FisParse(std::span<const uint8_t> directory);
// Encodes one entry as `fis init` writes it (unused bytes zero, checksums 0).
void FisEncode(const FisEntry& entry, std::span<uint8_t, kFisEntrySize> out);
// Stores the three fields the kernel's FIS update rewrites into the raw entry.
void FisPatch(std::span<uint8_t, kFisEntrySize> raw, uint32_t flashBase, uint32_t size,
              uint32_t dataLength);
bool NameEqualsIgnoreCase(std::string_view a, std::string_view b);

uint32_t Crc32(std::span<const uint8_t> data);

// "123", "0x1F", "64K", "8M" (K and M are binary).
std::optional<uint64_t> ParseNumber(std::string_view text);
// "700ms", "11us", "70ns", "2s", "1.5ms" in nanoseconds; a plain number is nanoseconds.
std::optional<uint64_t> ParseDuration(std::string_view text);
// Nanoseconds as the shortest exact text ParseDuration reads back ("700ms").
std::string DurationText(uint64_t ns);

// Reads a whole regular file; no symbolic links.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, std::string& error);

}  // namespace flashsim
