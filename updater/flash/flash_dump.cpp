// A copy of the NOR flash read off an appliance, as quor-plan takes it.
#include "flash/flash_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/fis.h"
#include "flash/writer.h"
#include "image_tables.h"
#include "quor/read_all.h"
#include "quor/unique_fd.h"

namespace quor::flash {
namespace {

// quor-plan reads dumps of NOR chips; anything this large is not one.
constexpr uint64_t kMaxDump = uint64_t{1} << 30;

std::string Hex(uint64_t value)
{
    char text[24];
    snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
    return text;
}

bool ReadWhole(const std::string& path, std::vector<uint8_t>& out, std::string& error)
{
    quor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": not a regular file";
        return false;
    }
    const quor::ReadAllResult read = static_cast<uint64_t>(st.st_size) > kMaxDump
                                         ? quor::ReadAllResult::TooLarge
                                         : quor::ReadAll(fd.Get(), out, static_cast<size_t>(kMaxDump));
    if (read == quor::ReadAllResult::TooLarge) {
        error = path + ": larger than any NOR flash (" + std::to_string(st.st_size) + " bytes)";
        return false;
    }
    if (read != quor::ReadAllResult::Ok) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// Every FIS entry must lie inside the dump, or the dump misses part of the
// flash; and end at 4 GiB at most: the updater and the kernel add start and
// size in 32 bits.
bool EntriesInside(const FlashDump& dump, const std::string& what, std::string& error)
{
    const uint64_t end = dump.base + dump.bytes.size();
    for (const FISDirEntry& entry : dump.fis) {
        const uint64_t start = entry.flash_base;
        const uint64_t stop = start + entry.size;
        if (stop > uint64_t{UINT32_MAX} + 1) {
            error = what + ": the FIS directory puts \"" + FisName(entry) + "\" at " + Hex(start) + ".." + Hex(stop) +
                    ", past the end of the 32-bit flash addresses";
            return false;
        }
        if (start < dump.base || stop > end) {
            error = what + ": truncated: the FIS directory puts \"" + FisName(entry) + "\" at " + Hex(start) + ".." +
                    Hex(stop) + ", outside the " + std::to_string(dump.bytes.size()) + " bytes at " + Hex(dump.base) +
                    ".." + Hex(end);
            return false;
        }
    }
    return true;
}

// The state directory's chip description: "size N erasesize N ...".
bool ReadGeometry(const std::string& dir, uint64_t& size, uint64_t& eraseSize, FlashTiming& timing,
                  std::string& error)
{
    std::vector<uint8_t> text;
    if (!ReadWhole(dir + "/chip", text, error)) {
        return false;
    }
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string key, value;
    size = eraseSize = 0;
    // The timing keys are those the simulator writes; a chip without them has the defaults.
    const std::pair<const char*, uint64_t*> durations[] = {
        {"erase-time", &timing.eraseNs}, {"program-time", &timing.programNs}, {"read-time", &timing.readNs}};
    const std::pair<const char*, uint32_t*> units[] = {{"program-unit", &timing.programUnit},
                                                       {"read-unit", &timing.readUnit}};
    while (in >> key >> value) {
        if (key == "size") {
            size = ParseSize(value).value_or(0);
        } else if (key == "erasesize") {
            eraseSize = ParseSize(value).value_or(0);
        }
        for (const auto& [name, field] : durations) {
            if (key == name && !ParseDuration(value, *field)) {
                error = dir + "/chip: bad " + key + ": " + value;
                return false;
            }
        }
        for (const auto& [name, field] : units) {
            if (key != name) {
                continue;
            }
            const uint64_t unit = ParseSize(value).value_or(0);
            if (unit == 0 || unit > UINT32_MAX) {
                error = dir + "/chip: bad " + key + ": " + value;
                return false;
            }
            *field = static_cast<uint32_t>(unit);
        }
    }
    if (size == 0 || eraseSize == 0 || eraseSize > UINT32_MAX || size % eraseSize != 0) {
        error = dir + "/chip: no usable size and erasesize";
        return false;
    }
    return true;
}

// The state directory's partition map: "file offset size name" a line.
bool ReadMap(const std::string& dir, FlashDump& dump, std::string& error)
{
    std::vector<uint8_t> text;
    if (!ReadWhole(dir + "/map", text, error)) {
        return false;
    }
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream fields(line);
        std::string file, offset, size;
        const auto o = fields >> file >> offset >> size ? ParseSize(offset) : std::nullopt;
        const auto s = o ? ParseSize(size) : std::nullopt;
        // Offset and size each up to 2^64: their sum may wrap.
        if (!o || !s || *o > dump.bytes.size() || *s > dump.bytes.size() - *o) {
            error = dir + "/map: bad line: " + line;
            return false;
        }
        const int index = DeviceIndex(("/dev/" + file).c_str());
        if (index >= 0) {
            dump.devices[index] = DumpWindow{*o, *s};
        }
    }
    return true;
}

bool LoadState(const std::string& dir, uint32_t eraseSize, FlashDump& dump, std::string& error)
{
    uint64_t size = 0, chipErase = 0;
    if (!ReadGeometry(dir, size, chipErase, dump.timing, error)) {
        return false;
    }
    if (eraseSize != 0 && eraseSize != chipErase) {
        error = dir + ": the chip's erase blocks are " + std::to_string(chipErase) + " bytes, not " +
                std::to_string(eraseSize);
        return false;
    }
    dump.eraseSize = static_cast<uint32_t>(chipErase);
    if (!ReadWhole(dir + "/chip.img", dump.bytes, error)) {
        return false;
    }
    if (dump.bytes.size() != size) {
        error = dir + "/chip.img: truncated: " + std::to_string(dump.bytes.size()) + " bytes, the chip has " +
                std::to_string(size);
        return false;
    }
    if (!ReadMap(dir, dump, error)) {
        return false;
    }
    // The updater reads the directory from /dev/mtd5, whatever lies there.
    const auto& window = dump.devices[DeviceIndex(gszDevMtdPartition)];
    auto fis = window ? FisDirectoryRead(std::span<const uint8_t>(dump.bytes).subspan(window->offset, window->size))
                      : std::nullopt;
    if (!fis || fis->empty()) {
        error = dir + ": no FIS directory in " + gszDevMtdPartition;
        return false;
    }
    dump.fis = std::move(*fis);
    dump.base = 0;  // the simulator's FIS addresses are offsets into the chip
    return EntriesInside(dump, dir, error);
}

}  // namespace

// Index into FlashDump::devices of a device path from the device map.
int DeviceIndex(const char* device)
{
    const size_t prefix = strlen(quor::mtd::kDevMtdPrefix);
    if (device == nullptr || strncmp(device, quor::mtd::kDevMtdPrefix, prefix) != 0 || device[prefix] < '0' ||
        device[prefix] > '5' || device[prefix + 1] != '\0') {
        return -1;
    }
    return device[prefix] - '0';
}


bool ParseDuration(const std::string& text, uint64_t& ns)
{
    static constexpr std::pair<const char*, uint64_t> kUnits[] = {
        {"ns", 1}, {"us", 1000}, {"ms", 1000000}, {"s", 1000000000}};
    std::string number = text;
    uint64_t scale = 0;
    for (const auto& [suffix, unit] : kUnits) {
        const size_t n = strlen(suffix);
        if (number.size() > n && number.compare(number.size() - n, n, suffix) == 0) {
            number.resize(number.size() - n);
            scale = unit;
            break;
        }
    }
    const size_t dot = number.find('.');
    const std::string whole = number.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? "" : number.substr(dot + 1);
    if (scale == 0 || whole.empty() || whole.size() > 12 || fraction.size() > 9 ||
        (dot != std::string::npos && fraction.empty()) ||
        whole.find_first_not_of("0123456789") != std::string::npos ||
        fraction.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    uint64_t value = std::stoull(whole) * scale;
    uint64_t place = scale;
    for (const char c : fraction) {
        place /= 10;
        if (place == 0 && c != '0') {
            return false;  // finer than a nanosecond
        }
        value += place * static_cast<uint64_t>(c - '0');
    }
    ns = value;
    return true;
}

std::optional<uint64_t> ParseSize(const std::string& text)
{
    std::string digits = text;
    uint64_t scale = 1;
    if (!digits.empty() && (digits.back() == 'K' || digits.back() == 'k')) {
        scale = 1024;
        digits.pop_back();
    } else if (!digits.empty() && (digits.back() == 'M' || digits.back() == 'm')) {
        scale = 1024 * 1024;
        digits.pop_back();
    }
    if (digits.empty() || digits.size() > 18 || digits[0] == '-' || digits[0] == '+') {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = strtoull(digits.c_str(), &end, 0);
    if (errno != 0 || end == digits.c_str() || *end != '\0' || value > UINT64_MAX / scale) {
        return std::nullopt;
    }
    return value * scale;
}

std::optional<std::vector<FISDirEntry>> FisDirectoryRead(std::span<const uint8_t> directory)
{
    std::vector<FISDirEntry> entries;
    for (size_t at = 0; at + quor::mtd::kFisEntrySize <= directory.size(); at += quor::mtd::kFisEntrySize) {
        if (directory[at] == 0xFF) {
            return entries;
        }
        FISDirEntry entry;
        memcpy(&entry, directory.data() + at, sizeof entry);
        entries.push_back(entry);
    }
    return std::nullopt;
}

bool FlashDumpParse(FlashDump& dump, std::string& error)
{
    const uint64_t length = dump.bytes.size();
    const uint32_t block = dump.eraseSize;
    if (block < quor::mtd::kFisEntrySize) {
        error = "the erase size must be at least " + std::to_string(quor::mtd::kFisEntrySize) + " bytes";
        return false;
    }
    if (length == 0) {
        error = "the dump is empty";
        return false;
    }
    if (length % block != 0) {
        error = "the erase size " + std::to_string(block) + " does not divide the dump's " + std::to_string(length) +
                " bytes (a truncated dump, or the wrong erase size)";
        return false;
    }
    // fis init puts the directory in the last block; search from there.
    for (uint64_t at = length; at > 0;) {
        at -= block;
        auto fis = FisDirectoryRead(std::span<const uint8_t>(dump.bytes).subspan(at, block));
        const int self = fis ? FindFisEntry(*fis, kFisDirectoryName) : -1;
        if (self < 0 || (*fis)[static_cast<size_t>(self)].flash_base < at) {
            continue;
        }
        dump.fis = std::move(*fis);
        dump.base = dump.fis[static_cast<size_t>(self)].flash_base - at;
        if (!EntriesInside(dump, "the dump", error)) {
            return false;
        }
        for (const FlashDeviceMapEntry* device = kFlashDeviceMap; device->name != nullptr; ++device) {
            const int entry = FindFisEntry(dump.fis, device->name);
            const int index = DeviceIndex(device->device);
            if (entry >= 0 && index >= 0) {
                const FISDirEntry& e = dump.fis[static_cast<size_t>(entry)];
                dump.devices[index] = DumpWindow{e.flash_base - dump.base, e.size};
            }
        }
        return true;
    }
    error = "no FIS directory in the dump: no erase block starts a directory with a \"" +
            std::string(kFisDirectoryName) + "\" entry";
    return false;
}

bool FlashDumpLoad(const std::string& path, uint32_t eraseSize, FlashDump& dump, std::string& error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        if (!LoadState(path, eraseSize, dump, error)) {
            return false;
        }
    } else {
        if (eraseSize == 0) {
            error = path + ": a raw dump needs --erase-size";
            return false;
        }
        dump.eraseSize = eraseSize;
        if (!ReadWhole(path, dump.bytes, error)) {
            return false;
        }
        if (!FlashDumpParse(dump, error)) {
            error = path + ": " + error;
            return false;
        }
    }
    // Smaller blocks that do not divide the writer's erase step would put
    // its steps across block boundaries; no NOR chip has such blocks.
    // Larger ones are the plan's refusal, as the writer's.
    if (dump.eraseSize < kEraseStep && kEraseStep % dump.eraseSize != 0) {
        error = path + ": the erase size " + std::to_string(dump.eraseSize) + " does not divide the updater's " +
                std::to_string(kEraseStep) + "-byte erase step";
        return false;
    }
    return true;
}

}  // namespace quor::flash
