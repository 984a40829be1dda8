// The POSIX cksum CRC: a table-driven sum, and a carry-less multiply one where
// the processor has the instructions.
#include "quor/crc32.h"

#include <array>
#include <bit>
#include <cstring>
#include <memory>

// QUOR_CRC_CLMUL comes from the build: on only where the instructions exist.
#if QUOR_CRC_CLMUL
#if !defined(__x86_64__)
#error "the carry-less multiply path needs an x86-64 target"
#endif
#include <immintrin.h>
#endif

namespace quor::crc {
namespace {

constexpr std::uint32_t kPoly = 0x04C11DB7;

using Table = std::array<std::array<std::uint32_t, 256>, 8>;

// Slicing-by-8: table k advances a byte that sits k positions before the end
// of an 8-byte group, so one group costs eight independent look-ups.
consteval Table MakeTables()
{
    Table t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n << 24;
        for (int bit = 0; bit < 8; ++bit) {
            c = (c & 0x80000000u) ? (c << 1) ^ kPoly : (c << 1);
        }
        t[0][n] = c;
    }
    for (std::size_t k = 1; k < t.size(); ++k) {
        for (std::uint32_t n = 0; n < 256; ++n) {
            const std::uint32_t prev = t[k - 1][n];
            t[k][n] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr Table kTables = MakeTables();

// The same tables with each entry byte-reversed: on a little-endian core the
// state is kept byte-reversed, so four message bytes join it as one aligned
// word load, neither assembled from bytes nor swapped (ARMv5 has no rev).
consteval Table MakeSwappedTables()
{
    Table t = MakeTables();
    for (auto& row : t) {
        for (auto& entry : row) {
            entry = __builtin_bswap32(entry);
        }
    }
    return t;
}

constexpr Table kSwapped = MakeSwappedTables();

inline std::uint32_t Step(std::uint32_t state, std::uint8_t byte)
{
    return (state << 8) ^ kTables[0][(state >> 24) ^ byte];
}

// a * b mod P (bit i the coefficient of x^i), Horner's rule from the top bit of b.
std::uint32_t MultiplyModP(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (int bit = 31; bit >= 0; --bit) {
        product = (product & 0x80000000u) ? (product << 1) ^ kPoly : (product << 1);
        if ((b >> bit) & 1) {
            product ^= a;
        }
    }
    return product;
}

#if QUOR_CRC_CLMUL
// x^n mod P, the multiplier that moves a 64-bit half n bits towards the end.
consteval std::uint64_t XPowModP(unsigned n)
{
    std::uint32_t r = 1;  // x^0
    for (unsigned i = 0; i < n; ++i) {
        r = (r & 0x80000000u) ? (r << 1) ^ kPoly : (r << 1);
    }
    return r;
}

// Multiplies the 128-bit block `x` by x^d modulo P (high and low halves with
// their own constants) and adds `next`; the result stays below degree 128.
__attribute__((target("pclmul,sse4.1,ssse3"))) inline __m128i Fold(__m128i x, __m128i k, __m128i next)
{
    const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), next);
}

// Blocks are read big-endian so that bit i of the register is the coefficient of x^i.
__attribute__((target("pclmul,sse4.1,ssse3"))) inline __m128i LoadBlock(const std::uint8_t* p)
{
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

constexpr std::size_t kClmulMinimum = 64;

__attribute__((target("pclmul,sse4.1,ssse3"))) std::uint32_t UpdateClmul(std::uint32_t state,
                                                                         const std::uint8_t* p,
                                                                         std::size_t n)
{
    const __m128i k512 = _mm_set_epi64x(static_cast<long long>(XPowModP(512 + 64)),
                                        static_cast<long long>(XPowModP(512)));
    const __m128i k128 = _mm_set_epi64x(static_cast<long long>(XPowModP(128 + 64)),
                                        static_cast<long long>(XPowModP(128)));

    // A running state is the same as adding it to the next four message bytes.
    __m128i x0 = _mm_xor_si128(LoadBlock(p), _mm_set_epi32(static_cast<int>(state), 0, 0, 0));
    __m128i x1 = LoadBlock(p + 16);
    __m128i x2 = LoadBlock(p + 32);
    __m128i x3 = LoadBlock(p + 48);
    p += 64;
    n -= 64;
    while (n >= 64) {
        x0 = Fold(x0, k512, LoadBlock(p));
        x1 = Fold(x1, k512, LoadBlock(p + 16));
        x2 = Fold(x2, k512, LoadBlock(p + 32));
        x3 = Fold(x3, k512, LoadBlock(p + 48));
        p += 64;
        n -= 64;
    }
    __m128i x = Fold(x0, k128, x1);
    x = Fold(x, k128, x2);
    x = Fold(x, k128, x3);
    while (n >= 16) {
        x = Fold(x, k128, LoadBlock(p));
        p += 16;
        n -= 16;
    }
    // The folded block is congruent to everything read so far: finishing it
    // as 16 ordinary message bytes from state 0 gives the exact state.
    alignas(16) std::uint8_t rest[16];
    const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), _mm_shuffle_epi8(x, reverse));
    return UpdateTable(UpdateTable(0, rest, sizeof(rest)), p, n);
}
#endif

}  // namespace

std::uint32_t UpdateTable(std::uint32_t state, const std::uint8_t* p, std::size_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        while (n > 0 && reinterpret_cast<std::uintptr_t>(p) % 4 != 0) {
            state = Step(state, *p++);
            --n;
        }
        std::uint32_t s = __builtin_bswap32(state);
        while (n >= 8) {
            std::uint32_t w0;
            std::uint32_t w1;
            std::memcpy(&w0, std::assume_aligned<4>(p), 4);
            std::memcpy(&w1, std::assume_aligned<4>(p + 4), 4);
            s ^= w0;
            s = kSwapped[7][s & 0xff] ^ kSwapped[6][(s >> 8) & 0xff] ^ kSwapped[5][(s >> 16) & 0xff] ^
                kSwapped[4][s >> 24] ^ kSwapped[3][w1 & 0xff] ^ kSwapped[2][(w1 >> 8) & 0xff] ^
                kSwapped[1][(w1 >> 16) & 0xff] ^ kSwapped[0][w1 >> 24];
            p += 8;
            n -= 8;
        }
        state = __builtin_bswap32(s);
    }
    while (n >= 8) {
        const std::uint32_t a =
            state ^ ((std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3]);
        state = kTables[7][a >> 24] ^ kTables[6][(a >> 16) & 0xff] ^ kTables[5][(a >> 8) & 0xff] ^
                kTables[4][a & 0xff] ^ kTables[3][p[4]] ^ kTables[2][p[5]] ^ kTables[1][p[6]] ^ kTables[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        state = Step(state, *p++);
    }
    return state;
}

bool HaveCarrylessMultiply()
{
#if QUOR_CRC_CLMUL
    static const bool have = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1") &&
                             __builtin_cpu_supports("ssse3");
    return have;
#else
    return false;
#endif
}

std::uint32_t UpdateFast(std::uint32_t state, const std::uint8_t* data, std::size_t size)
{
#if QUOR_CRC_CLMUL
    if (size >= kClmulMinimum && HaveCarrylessMultiply()) {
        return UpdateClmul(state, data, size);
    }
#endif
    return UpdateTable(state, data, size);
}

std::uint32_t ShiftZeros(std::uint32_t state, std::uint64_t bytes)
{
    // A zero byte multiplies the state by x^8: square-and-multiply on x^(8 * bytes).
    std::uint32_t factor = 1;
    for (std::uint32_t power = 1u << 8; bytes != 0; bytes >>= 1, power = MultiplyModP(power, power)) {
        if (bytes & 1) {
            factor = MultiplyModP(factor, power);
        }
    }
    return MultiplyModP(state, factor);
}

void PosixCrc::Append(const PosixCrc& later)
{
    // The CRC is linear: the earlier bytes' state, moved past the later
    // bytes, plus the later bytes' own state from zero.
    state_ = ShiftZeros(state_, later.length_) ^ later.state_;
    length_ += later.length_;
}

void PosixCrc::Update(std::span<const std::uint8_t> data)
{
    state_ = UpdateFast(state_, data.data(), data.size());
    length_ += data.size();
}

std::uint32_t PosixCrc::Final() const
{
    std::uint32_t c = state_;
    // The length goes in least significant byte first, only as many bytes as it needs.
    for (std::uint64_t len = length_; len != 0; len >>= 8) {
        c = Step(c, static_cast<std::uint8_t>(len & 0xff));
    }
    return ~c;
}

}  // namespace quor::crc
