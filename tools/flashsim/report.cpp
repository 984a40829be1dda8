// quor-flashsim inspect and boot-check: reading a chip's state without
// serving it. Both look for the FIS directory where the boot loader does, in
// the last erase block of the chip.
#include <algorithm>
#include <cstdio>
#include <span>

#include "commands.h"
#include "state.h"

namespace flashsim {
namespace {

constexpr char kDirectoryEntry[] = "FIS directory";

std::span<const uint8_t> Directory(const State& state)
{
    const uint32_t es = state.geometry().erasesize;
    return {state.chip() + state.geometry().size - es, es};
}

// The bytes [base, base + length) of the chip, when they lie inside it.
std::optional<std::span<const uint8_t>> ChipBytes(const State& state, uint32_t base, uint32_t length)
{
    if (uint64_t{base} + length > state.geometry().size) {
        return std::nullopt;
    }
    return std::span<const uint8_t>(state.chip() + base, length);
}

std::string Quoted(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::unique_ptr<State> OpenForReading(const std::string& dir, const char* command)
{
    std::string error;
    auto state = State::Open(dir, false, error);
    if (!state) {
        fprintf(stderr, "quor-flashsim %s: %s\n", command, error.c_str());
    }
    return state;
}

void PrintText(const State& state)
{
    const Geometry& g = state.geometry();
    const Timing& t = g.timing;
    printf("chip size=0x%08X erasesize=0x%08X blocks=%u check-writes=%s operations=%llu\n", g.size,
           g.erasesize, state.BlockCount(), g.checkWrites ? "yes" : "no",
           static_cast<unsigned long long>(state.operations()));
    printf("timing erase-time=%s program-time=%s program-unit=%u read-time=%s read-unit=%u\n",
           DurationText(t.eraseNs).c_str(), DurationText(t.programNs).c_str(), t.programUnit,
           DurationText(t.readNs).c_str(), t.readUnit);
    printf("device-time operations=%.6fs reads=%.6fs\n", static_cast<double>(state.deviceTimeNs()) / 1e9,
           static_cast<double>(state.readTimeNs()) / 1e9);
    for (const Partition& p : state.partitions()) {
        uint32_t locked = 0;
        for (uint32_t b = p.offset / g.erasesize; b < (p.offset + p.size) / g.erasesize; ++b) {
            locked += state.Locked(b) ? 1 : 0;
        }
        printf("partition %s offset=0x%08X size=0x%08X locked=%u/%u crc32=0x%08X name=%s\n",
               p.file.c_str(), p.offset, p.size, locked, p.size / g.erasesize,
               Crc32({state.chip() + p.offset, p.size}), Quoted(p.name).c_str());
    }
    const auto entries = FisParse(Directory(state));
    printf("fis-directory at=0x%08X entries=%zu\n", g.size - g.erasesize, entries.size());
    for (const FisEntry& e : entries) {
        const auto data = ChipBytes(state, e.flashBase, e.dataLength);
        char crc[16] = "out-of-chip";
        if (data) {
            snprintf(crc, sizeof crc, "0x%08X", Crc32(*data));
        }
        printf("fis name=%s flash_base=0x%08X mem_base=0x%08X size=0x%08X entry_point=0x%08X "
               "data_length=0x%08X crc32=%s\n",
               Quoted(e.name).c_str(), e.flashBase, e.memBase, e.size, e.entryPoint, e.dataLength, crc);
    }
}

void PrintJson(const State& state)
{
    const Geometry& g = state.geometry();
    const Timing& t = g.timing;
    printf("{\"size\": %u, \"erasesize\": %u, \"check_writes\": %s, \"operations\": %llu,\n", g.size,
           g.erasesize, g.checkWrites ? "true" : "false", static_cast<unsigned long long>(state.operations()));
    printf(" \"timing\": {\"erase_ns\": %llu, \"program_ns\": %llu, \"program_unit\": %u, \"read_ns\": %llu, "
           "\"read_unit\": %u},\n",
           static_cast<unsigned long long>(t.eraseNs), static_cast<unsigned long long>(t.programNs), t.programUnit,
           static_cast<unsigned long long>(t.readNs), t.readUnit);
    printf(" \"device_time_ns\": %llu, \"read_time_ns\": %llu,\n",
           static_cast<unsigned long long>(state.deviceTimeNs()), static_cast<unsigned long long>(state.readTimeNs()));
    printf(" \"partitions\": [");
    const char* separator = "";
    for (const Partition& p : state.partitions()) {
        printf("%s\n  {\"file\": %s, \"name\": %s, \"offset\": %u, \"size\": %u, \"crc32\": %u, \"locked\": [",
               separator, Quoted(p.file).c_str(), Quoted(p.name).c_str(), p.offset, p.size,
               Crc32({state.chip() + p.offset, p.size}));
        for (uint32_t b = p.offset / g.erasesize; b < (p.offset + p.size) / g.erasesize; ++b) {
            printf("%s%d", b == p.offset / g.erasesize ? "" : ", ", state.Locked(b) ? 1 : 0);
        }
        printf("]}");
        separator = ",";
    }
    printf("],\n \"fis\": [");
    separator = "";
    for (const FisEntry& e : FisParse(Directory(state))) {
        const auto data = ChipBytes(state, e.flashBase, e.dataLength);
        printf("%s\n  {\"name\": %s, \"flash_base\": %u, \"mem_base\": %u, \"size\": %u, "
               "\"entry_point\": %u, \"data_length\": %u, \"crc32\": ",
               separator, Quoted(e.name).c_str(), e.flashBase, e.memBase, e.size, e.entryPoint, e.dataLength);
        if (data) {
            printf("%u}", Crc32(*data));
        } else {
            printf("null}");
        }
        separator = ",";
    }
    printf("]}\n");
}

}  // namespace

int InspectCommand(const std::string& stateDir, bool json)
{
    const auto state = OpenForReading(stateDir, "inspect");
    if (!state) {
        return 1;
    }
    if (json) {
        PrintJson(*state);
    } else {
        PrintText(*state);
    }
    return 0;
}

int BootCheckCommand(const std::string& stateDir,
                     const std::vector<std::pair<std::string, std::string>>& compare)
{
    const auto state = OpenForReading(stateDir, "boot-check");
    if (!state) {
        return 2;
    }
    std::vector<std::pair<std::string, std::vector<uint8_t>>> expected;
    for (const auto& [name, file] : compare) {
        std::vector<uint8_t> bytes;
        std::string error;
        if (!ReadWholeFile(file, bytes, error)) {
            fprintf(stderr, "quor-flashsim boot-check: %s\n", error.c_str());
            return 2;
        }
        expected.emplace_back(name, std::move(bytes));
    }

    const auto entries = FisParse(Directory(*state));
    printf("fis-directory at=0x%08X entries=%zu\n", state->geometry().size - state->geometry().erasesize,
           entries.size());
    std::vector<std::string> names = {"RedBoot", "zImage", "rd.gz"};
    for (const auto& compared : expected) {
        const std::string& name = compared.first;
        if (std::none_of(names.begin(), names.end(), [&](const std::string& n) { return NameEqualsIgnoreCase(n, name); })) {
            names.push_back(name);
        }
    }
    // The kernel's RedBoot parser makes no partitions from a directory
    // without its own entry, named exactly so: a rewrite torn after the
    // first entries leaves a directory the boot loader reads and the
    // kernel does not.
    const bool directory = std::any_of(entries.begin(), entries.end(),
                                       [](const FisEntry& e) { return e.name == kDirectoryEntry; });
    printf("%s: %s\n", kDirectoryEntry, directory ? "ok" : "missing");
    bool bootable = directory;
    for (const std::string& name : names) {
        const auto entry = std::find_if(entries.begin(), entries.end(), [&](const FisEntry& e) {
            return NameEqualsIgnoreCase(e.name, name);
        });
        if (entry == entries.end()) {
            printf("%s: missing\n", name.c_str());
            bootable = false;
            continue;
        }
        printf("%s: flash_base=0x%08X size=0x%08X data_length=0x%08X ", name.c_str(), entry->flashBase,
               entry->size, entry->dataLength);
        const auto data = ChipBytes(*state, entry->flashBase, entry->dataLength);
        const char* problem = nullptr;
        if (entry->size == 0 || uint64_t{entry->flashBase} + entry->size > state->geometry().size) {
            problem = "partition outside the chip";
        } else if (entry->dataLength == 0) {
            problem = "no data";
        } else if (entry->dataLength > entry->size || !data) {
            problem = "data beyond its partition";
        } else if (std::all_of(data->begin(), data->end(), [](uint8_t b) { return b == 0xFF; })) {
            problem = "data erased";
        } else {
            for (const auto& [want, bytes] : expected) {
                if (NameEqualsIgnoreCase(want, name) &&
                    (bytes.size() != data->size() || !std::equal(bytes.begin(), bytes.end(), data->begin()))) {
                    problem = "data differs from the expected image";
                }
            }
        }
        printf("%s\n", problem ? problem : "ok");
        bootable = bootable && problem == nullptr;
    }
    printf("%s\n", bootable ? "bootable" : "not bootable");
    return bootable ? 0 : 1;
}

}  // namespace flashsim
