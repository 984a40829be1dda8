#include "flash/image_digest.h"

#include <array>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/unique_fd.h"

namespace quor::flash {
namespace {

// Eight tables, eight bytes a step: the images are read several times per
// update, so the digest must cost little next to the flash.
using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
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

}  // namespace

ImageDigest gImageDigest[kImageTableRows];

uint32_t Crc32(uint32_t crc, std::span<const uint8_t> bytes)
{
    uint32_t c = ~crc;
    const uint8_t* p = bytes.data();
    size_t n = bytes.size();
    for (; n >= 8; p += 8, n -= 8) {
        // Byte by byte, so the result does not depend on the machine's byte order.
        const uint32_t lo = c ^ (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
        c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
            kTables[4][lo >> 24] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
    }
    for (; n > 0; ++p, --n) {
        c = kTables[0][(c ^ *p) & 0xFF] ^ (c >> 8);
    }
    return ~c;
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
        digest.crc = Crc32(digest.crc, std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
        digest.size += static_cast<uint64_t>(got);
    }
    digest.taken = true;
    return true;
}

}  // namespace quor::flash
