// quor-flashsim create: a chip, its partition map, initial images and a FIS
// directory laid out as the boot loader's `fis init` does, from a small
// line-based description.
#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>

#include "commands.h"
#include "state.h"

namespace flashsim {
namespace {

constexpr uint64_t kDefaultSize = 8 * 1024 * 1024;
constexpr uint64_t kDefaultEraseSize = 64 * 1024;
constexpr char kFisDirectoryName[] = "FIS directory";

struct PartSpec {
    Partition part;
    int index = 0;
    std::string image;
    std::optional<uint32_t> dataLength;
    bool inFis = true;
    bool locked = false;
};

enum class FisMode { Entries, Empty, None };

struct Description {
    Geometry geometry{static_cast<uint32_t>(kDefaultSize), static_cast<uint32_t>(kDefaultEraseSize), false, Timing{}};
    std::vector<PartSpec> parts;
    FisMode fis = FisMode::Entries;
};

// Words separated by blanks; double quotes keep blanks inside a word.
bool SplitWords(const std::string& line, std::vector<std::string>& words)
{
    std::string word;
    bool inWord = false, quoted = false;
    for (char c : line) {
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == '"') {
            quoted = inWord = true;
        } else if (c == '#') {
            break;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) {
                words.push_back(word);
                word.clear();
                inWord = false;
            }
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return !quoted;
}

bool YesNo(const std::string& value, bool& out)
{
    if (value == "yes") {
        out = true;
    } else if (value == "no") {
        out = false;
    } else {
        return false;
    }
    return true;
}

std::optional<uint32_t> Number32(const std::string& text)
{
    const auto n = ParseNumber(text);
    if (!n || *n > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(*n);
}

std::string DirectoryOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

bool ParseDescription(const std::string& path, Description& d, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, error)) {
        return false;
    }
    const std::string base = DirectoryOf(path);
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        std::vector<std::string> w;
        if (!SplitWords(line, w)) {
            error = where + "unterminated quote";
            return false;
        }
        if (w.empty()) {
            continue;
        }
        std::map<std::string, std::string> values;
        const std::size_t firstValue = w[0] == "part" ? 2 : 1;
        if (w[0] == "fis-directory") {
            if (w.size() != 2 || (w[1] != "entries" && w[1] != "empty" && w[1] != "none")) {
                error = where + "expected: fis-directory entries|empty|none";
                return false;
            }
            d.fis = w[1] == "entries" ? FisMode::Entries : w[1] == "empty" ? FisMode::Empty : FisMode::None;
            continue;
        }
        if (w[0] != "chip" && w[0] != "part") {
            error = where + "unknown line '" + w[0] + "'";
            return false;
        }
        for (std::size_t i = firstValue; i < w.size(); ++i) {
            const auto eq = w[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                error = where + "expected key=value, got '" + w[i] + "'";
                return false;
            }
            values[w[i].substr(0, eq)] = w[i].substr(eq + 1);
        }
        auto take = [&](const char* key) -> std::optional<std::string> {
            const auto it = values.find(key);
            if (it == values.end()) {
                return std::nullopt;
            }
            std::string value = it->second;
            values.erase(it);
            return value;
        };
        bool ok = true;
        if (w[0] == "chip") {
            if (auto v = take("size")) {
                const auto n = Number32(*v);
                ok = ok && n;
                d.geometry.size = n.value_or(0);
            }
            if (auto v = take("erasesize")) {
                const auto n = Number32(*v);
                ok = ok && n;
                d.geometry.erasesize = n.value_or(0);
            }
            if (auto v = take("check-writes")) {
                ok = ok && YesNo(*v, d.geometry.checkWrites);
            }
            Timing& t = d.geometry.timing;
            for (auto [key, field] : {std::pair{"erase-time", &t.eraseNs}, std::pair{"program-time", &t.programNs},
                                      std::pair{"read-time", &t.readNs}}) {
                if (auto v = take(key)) {
                    const auto ns = ParseDuration(*v);
                    ok = ok && ns;
                    *field = ns.value_or(0);
                }
            }
            for (auto [key, field] : {std::pair{"program-unit", &t.programUnit}, std::pair{"read-unit", &t.readUnit}}) {
                if (auto v = take(key)) {
                    const auto n = Number32(*v);
                    ok = ok && n && *n >= 1;
                    *field = n.value_or(1);
                }
            }
        } else {
            PartSpec spec;
            spec.part.file = w.size() > 1 ? w[1] : "";
            const bool fileOk = spec.part.file.size() > 3 && spec.part.file.size() <= 5 &&
                                spec.part.file.rfind("mtd", 0) == 0 &&
                                std::all_of(spec.part.file.begin() + 3, spec.part.file.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (!fileOk) {
                error = where + "expected: part mtdN name=NAME offset=N size=N [image=FILE] "
                                "[data-length=N] [fis=yes|no] [lock=yes|no]";
                return false;
            }
            spec.index = std::stoi(spec.part.file.substr(3));
            const auto name = take("name");
            const auto offset = take("offset");
            const auto size = take("size");
            if (!name || !offset || !size) {
                error = where + "a part needs name, offset and size";
                return false;
            }
            spec.part.name = *name;
            const auto o = Number32(*offset);
            const auto s = Number32(*size);
            ok = ok && o && s;
            spec.part.offset = o.value_or(0);
            spec.part.size = s.value_or(0);
            if (auto v = take("image")) {
                spec.image = (!v->empty() && (*v)[0] == '/') ? *v : base + "/" + *v;
            }
            if (auto v = take("data-length")) {
                spec.dataLength = Number32(*v);
                ok = ok && spec.dataLength;
            }
            if (auto v = take("fis")) {
                ok = ok && YesNo(*v, spec.inFis);
            }
            if (auto v = take("lock")) {
                ok = ok && YesNo(*v, spec.locked);
            }
            d.parts.push_back(std::move(spec));
        }
        if (!ok) {
            error = where + "bad value";
            return false;
        }
        if (!values.empty()) {
            error = where + "unknown key '" + values.begin()->first + "'";
            return false;
        }
    }
    return true;
}

// RedBoot first, then kernel and ramdisk sharing what is left, and the three
// one-block partitions at the top, the FIS directory in the very last block.
std::vector<PartSpec> DefaultMap(const Geometry& g)
{
    const uint32_t blocks = g.size / g.erasesize;
    const uint32_t redboot = blocks >= 32 ? 4 : 1;
    const uint32_t rest = blocks - redboot - 3;
    const uint32_t kernel = std::max<uint32_t>(1, rest / 3);
    const uint32_t sizes[] = {redboot, kernel, rest - kernel, 1, 1, 1};
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot config", kFisDirectoryName};
    std::vector<PartSpec> parts;
    uint32_t at = 0;
    for (int i = 0; i < 6; ++i) {
        PartSpec spec;
        spec.index = i;
        spec.part.file = "mtd" + std::to_string(i);
        spec.part.name = names[i];
        spec.part.offset = at * g.erasesize;
        spec.part.size = sizes[i] * g.erasesize;
        at += sizes[i];
        parts.push_back(std::move(spec));
    }
    return parts;
}

bool Validate(Description& d, std::string& error)
{
    const Geometry& g = d.geometry;
    if (g.erasesize < kFisEntrySize || g.size == 0 || g.size % g.erasesize != 0) {
        error = "the chip size must be a whole number of erase blocks of at least 256 bytes";
        return false;
    }
    if (d.parts.empty()) {
        if (g.size / g.erasesize < 8) {
            error = "the default partition map needs at least 8 erase blocks";
            return false;
        }
        d.parts = DefaultMap(g);
    }
    std::sort(d.parts.begin(), d.parts.end(), [](const PartSpec& a, const PartSpec& b) {
        return a.index < b.index;
    });
    for (std::size_t i = 0; i < d.parts.size(); ++i) {
        const Partition& p = d.parts[i].part;
        if (i > 0 && d.parts[i - 1].index == d.parts[i].index) {
            error = p.file + " appears twice";
            return false;
        }
        if (p.size == 0 || p.offset % g.erasesize != 0 || p.size % g.erasesize != 0 ||
            uint64_t{p.offset} + p.size > g.size) {
            error = p.file + ": the window must be whole erase blocks inside the chip";
            return false;
        }
        if (d.parts[i].inFis && (p.name.empty() || p.name.size() > 15)) {
            error = p.file + ": a FIS entry name has 1 to 15 characters";
            return false;
        }
        // The directory goes into the last erase block, where the boot loader
        // and the kernel's parser read it; the kernel's entry update rewrites
        // the first block of the partition it is sent to. Both must be one
        // block, or the served chip and its inspector disagree.
        if (d.fis == FisMode::Entries && NameEqualsIgnoreCase(p.name, kFisDirectoryName) &&
            p.offset != g.size - g.erasesize) {
            error = p.file + ": the \"" + p.name +
                    "\" partition must be the chip's last erase block, where the directory is written";
            return false;
        }
    }
    return true;
}

}  // namespace

int CreateCommand(const std::string& stateDir, const std::string& description)
{
    Description d;
    std::string error;
    if ((!description.empty() && !ParseDescription(description, d, error)) || !Validate(d, error)) {
        fprintf(stderr, "quor-flashsim create: %s\n", error.c_str());
        return 1;
    }
    const Geometry& g = d.geometry;
    std::vector<uint8_t> chip(g.size, 0xFF);
    std::vector<uint8_t> locks(g.size / g.erasesize, 0);
    const uint32_t directoryStart = g.size - g.erasesize;
    std::vector<FisEntry> entries;
    for (const PartSpec& spec : d.parts) {
        const Partition& p = spec.part;
        std::vector<uint8_t> image;
        if (!spec.image.empty()) {
            if (!ReadWholeFile(spec.image, image, error)) {
                fprintf(stderr, "quor-flashsim create: %s\n", error.c_str());
                return 1;
            }
            if (image.size() > p.size) {
                fprintf(stderr, "quor-flashsim create: %s: image larger than the partition\n",
                        spec.image.c_str());
                return 1;
            }
            if (d.fis != FisMode::None && !image.empty() &&
                p.offset + image.size() > directoryStart) {
                fprintf(stderr, "quor-flashsim create: %s: image overlaps the FIS directory block\n",
                        spec.image.c_str());
                return 1;
            }
            std::copy(image.begin(), image.end(), chip.begin() + p.offset);
        }
        if (spec.locked) {
            std::fill(locks.begin() + p.offset / g.erasesize,
                      locks.begin() + (p.offset + p.size) / g.erasesize, 1);
        }
        if (spec.inFis) {
            FisEntry e;
            e.name = p.name;
            e.flashBase = p.offset;
            e.memBase = p.offset;
            e.size = p.size;
            e.dataLength = spec.dataLength.value_or(static_cast<uint32_t>(image.size()));
            entries.push_back(std::move(e));
        }
    }
    if (d.fis == FisMode::Entries) {
        if (entries.size() * kFisEntrySize > g.erasesize) {
            fprintf(stderr, "quor-flashsim create: the FIS directory does not fit one erase block\n");
            return 1;
        }
        for (std::size_t i = 0; i < entries.size(); ++i) {
            FisEncode(entries[i], std::span<uint8_t, kFisEntrySize>(
                                      chip.data() + directoryStart + i * kFisEntrySize, kFisEntrySize));
        }
    }
    std::vector<Partition> partitions;
    for (const PartSpec& spec : d.parts) {
        partitions.push_back(spec.part);
    }
    if (!State::Create(stateDir, g, partitions, chip, locks, error)) {
        fprintf(stderr, "quor-flashsim create: %s\n", error.c_str());
        return 1;
    }
    return 0;
}

}  // namespace flashsim
