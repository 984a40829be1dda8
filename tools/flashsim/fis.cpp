// The RedBoot FIS directory codec (parse, encode, patch one entry as the
// kernel's FIS update does) and the CRC-32 the inspector reports. The state
// directory the chip lives in is in state.cpp.
#include "state.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <strings.h>

namespace flashsim {
namespace {

// Copying through memcpy lets p sit at any alignment; the value is taken in the host's byte order,
// as Store32 writes it.
uint32_t Load32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void Store32(uint8_t* p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

}  // namespace

std::vector<FisEntry> FisParse(std::span<const uint8_t> directory)
{
    std::vector<FisEntry> entries;
    for (std::size_t at = 0; at + kFisEntrySize <= directory.size(); at += kFisEntrySize) {
        const uint8_t* raw = directory.data() + at;
        // Two 0xFF bytes, as in erased flash, end the directory, so nothing after them is parsed.
        // This test must precede the next one, which skips a single slot whose first byte alone is
        // 0xFF.
        if (raw[0] == 0xFF && raw[1] == 0xFF) {
            break;
        }
        if (raw[0] == 0xFF) {
            continue;
        }
        FisEntry e;
        // A name may fill all 16 bytes with no terminator, hence the bounded length.
        e.name.assign(reinterpret_cast<const char*>(raw), strnlen(reinterpret_cast<const char*>(raw), 16));
        e.flashBase = Load32(raw + 16);
        e.memBase = Load32(raw + 20);
        e.size = Load32(raw + 24);
        e.entryPoint = Load32(raw + 28);
        e.dataLength = Load32(raw + 32);
        // Byte offset of the raw entry; Flash::UpdateFisEntry uses it to find the slot to patch.
        e.position = at;
        entries.push_back(std::move(e));
    }
    return entries;
}

void FisEncode(const FisEntry& entry, std::span<uint8_t, kFisEntrySize> out)
{
    // Zeroing first pads a short name and clears every byte not stored below.
    std::fill(out.begin(), out.end(), 0);
    memcpy(out.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 16));
    Store32(out.data() + 16, entry.flashBase);
    Store32(out.data() + 20, entry.memBase);
    Store32(out.data() + 24, entry.size);
    Store32(out.data() + 28, entry.entryPoint);
    Store32(out.data() + 32, entry.dataLength);
}

// Overwrites three fields in place; the name, memBase, entryPoint and the bytes past offset 36
// keep their values.
void FisPatch(std::span<uint8_t, kFisEntrySize> raw, uint32_t flashBase, uint32_t size,
              uint32_t dataLength)
{
    Store32(raw.data() + 16, flashBase);
    Store32(raw.data() + 24, size);
    Store32(raw.data() + 32, dataLength);
}

bool NameEqualsIgnoreCase(std::string_view a, std::string_view b)
{
    // Sizes are compared first because the views need not be terminated and a prefix must not
    // match.
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

uint32_t Crc32(std::span<const uint8_t> data)
{
    // Built on the first call, one entry per byte value, with the reflected CRC-32 polynomial.
    static const auto table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t byte : data) {
        crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    }
    // The final inversion undoes the initial one for empty input, giving 0.
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace flashsim
