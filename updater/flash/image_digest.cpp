#include "flash/image_digest.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "quor/unique_fd.h"

namespace quor::flash {
namespace {

// Eight tables, eight bytes a step, where the processor has no CRC-32C
// instruction: the images are read several times per update, so the digest
// must cost little next to the flash.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        }
        t[0][i] = c;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        for (size_t k = 1; k < 8; ++k) {
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

uint32_t UpdateTable(uint32_t c, const uint8_t* p, size_t n)
{
    for (; n >= 8; p += 8, n -= 8) {
        // Byte by byte, so the result does not depend on the machine's byte order.
        const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; n > 0; ++p, --n) {
        c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    }
    return c;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t UpdateInstruction(uint32_t c, const uint8_t* p, size_t n)
{
    uint64_t wide = c;
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t word;
        memcpy(&word, p, sizeof word);
        wide = _mm_crc32_u64(wide, word);
    }
    c = static_cast<uint32_t>(wide);
    for (; n > 0; ++p, --n) {
        c = _mm_crc32_u8(c, *p);
    }
    return c;
}

const bool kHaveInstruction = (__builtin_cpu_init(), __builtin_cpu_supports("sse4.2"));
#endif

}  // namespace

ImageDigest gImageDigest[kImageTableRows];

uint32_t Crc32c(uint32_t crc, std::span<const uint8_t> bytes)
{
#if defined(__x86_64__)
    if (kHaveInstruction) {
        return ~UpdateInstruction(~crc, bytes.data(), bytes.size());
    }
#endif
    return ~UpdateTable(~crc, bytes.data(), bytes.size());
}

bool DigestFile(const std::string& path, ImageDigest& digest)
{
    digest = {};
    // Not held up by a FIFO: only a regular file is an image.
    const quor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const ssize_t got = read(fd.Get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            break;
        }
        digest.crc = Crc32c(digest.crc, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
        digest.size += static_cast<uint64_t>(got);
    }
    digest.taken = true;
    return true;
}

}  // namespace quor::flash
