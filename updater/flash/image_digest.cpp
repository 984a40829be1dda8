#include "flash/image_digest.h"

#include <algorithm>
#include <array>
#include <utility>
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
// The instruction takes three cycles and a new word every cycle, so three
// streams run side by side over three stretches, and their CRCs are joined
// by shifting the first over the zeros of the next stretch: the register
// after n more zero bytes is a linear map of the register, kept as four
// tables of 256 (after Mark Adler's crc32c.c).
using ZerosTable = std::array<std::array<uint32_t, 256>, 4>;

uint32_t Gf2Times(const uint32_t* matrix, uint32_t vector)
{
    uint32_t sum = 0;
    for (; vector != 0; vector >>= 1, ++matrix) {
        if (vector & 1) {
            sum ^= *matrix;
        }
    }
    return sum;
}

void Gf2Square(uint32_t* square, const uint32_t* matrix)
{
    for (int n = 0; n < 32; ++n) {
        square[n] = Gf2Times(matrix, matrix[n]);
    }
}

ZerosTable MakeZeros(size_t bytes)
{
    // The operator of one zero bit, squared up to one zero byte, then
    // multiplied in for every bit of `bytes`.
    uint32_t odd[32], even[32], op[32];
    odd[0] = 0x82F63B78u;
    for (int n = 1; n < 32; ++n) {
        odd[n] = 1u << (n - 1);
    }
    Gf2Square(even, odd);  // two zero bits
    Gf2Square(odd, even);  // four
    Gf2Square(even, odd);  // eight: one byte, in `even`
    bool first = true;
    for (uint32_t* power = even; bytes != 0; bytes >>= 1) {
        if (bytes & 1) {
            if (first) {
                std::copy_n(power, 32, op);
                first = false;
            } else {
                uint32_t product[32];
                for (int n = 0; n < 32; ++n) {
                    product[n] = Gf2Times(power, op[n]);
                }
                std::copy_n(product, 32, op);
            }
        }
        uint32_t* next = power == even ? odd : even;
        Gf2Square(next, power);
        power = next;
    }
    ZerosTable table{};
    for (uint32_t b = 0; b < 256; ++b) {
        for (int k = 0; k < 4; ++k) {
            table[k][b] = Gf2Times(op, b << (8 * k));
        }
    }
    return table;
}

constexpr size_t kLong = 8192;
constexpr size_t kShort = 256;
const ZerosTable kLongZeros = MakeZeros(kLong);
const ZerosTable kShortZeros = MakeZeros(kShort);

uint32_t Shift(const ZerosTable& zeros, uint32_t crc)
{
    return zeros[0][crc & 0xFF] ^ zeros[1][(crc >> 8) & 0xFF] ^ zeros[2][(crc >> 16) & 0xFF] ^ zeros[3][crc >> 24];
}

__attribute__((target("sse4.2"))) uint64_t Word(uint64_t crc, const uint8_t* p)
{
    uint64_t word;
    memcpy(&word, p, sizeof word);
    return _mm_crc32_u64(crc, word);
}

__attribute__((target("sse4.2"))) uint32_t UpdateInstruction(uint32_t c, const uint8_t* p, size_t n)
{
    uint64_t crc0 = c;
    for (const auto& [stretch, zeros] : {std::pair{kLong, &kLongZeros}, std::pair{kShort, &kShortZeros}}) {
        for (; n >= 3 * stretch; p += 3 * stretch, n -= 3 * stretch) {
            uint64_t crc1 = 0, crc2 = 0;
            for (const uint8_t* end = p + stretch; p < end; p += 8) {
                crc0 = Word(crc0, p);
                crc1 = Word(crc1, p + stretch);
                crc2 = Word(crc2, p + 2 * stretch);
            }
            p -= stretch;
            crc0 = Shift(*zeros, static_cast<uint32_t>(crc0)) ^ crc1;
            crc0 = Shift(*zeros, static_cast<uint32_t>(crc0)) ^ crc2;
        }
    }
    for (; n >= 8; p += 8, n -= 8) {
        crc0 = Word(crc0, p);
    }
    c = static_cast<uint32_t>(crc0);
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
