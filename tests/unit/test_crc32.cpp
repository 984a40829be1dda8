// The CRC paths of cksum must agree with the bitwise definition and with each
// other for every length, alignment and starting state, and feeding a file in
// pieces must not change the result.
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "quor/crc32.h"

namespace {

std::vector<std::uint8_t> RandomBytes(std::size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& b : v) {
        b = static_cast<std::uint8_t>(gen());
    }
    return v;
}

TEST(Crc32, KnownValues)
{
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    quor::crc::PosixCrc crc;
    crc.Update(digits);
    EXPECT_EQ(crc.Final(), 930766865u);  // POSIX cksum of "123456789"
    EXPECT_EQ(quor::crc::PosixCrc().Final(), 4294967295u);
}

// One bit at a time, as the polynomial is defined: the table path must give
// the same state from every start alignment, for every length and state.
std::uint32_t Bitwise(std::uint32_t state, const std::uint8_t* p, std::size_t n)
{
    for (; n > 0; --n, ++p) {
        state ^= std::uint32_t{*p} << 24;
        for (int bit = 0; bit < 8; ++bit) {
            state = (state & 0x80000000u) ? (state << 1) ^ 0x04C11DB7u : state << 1;
        }
    }
    return state;
}

TEST(Crc32, TablePathEqualsBitwiseAtEveryAlignment)
{
    const auto data = RandomBytes(200, 4);
    std::mt19937 gen(5);
    for (std::size_t start = 0; start < 8; ++start) {
        for (std::size_t n = 0; start + n <= data.size(); ++n) {
            const std::uint32_t state = n % 2 == 0 ? 0 : static_cast<std::uint32_t>(gen());
            ASSERT_EQ(quor::crc::UpdateTable(state, data.data() + start, n), Bitwise(state, data.data() + start, n))
                << "start " << start << " length " << n << " state " << state;
        }
    }
}

TEST(Crc32, CarrylessPathEqualsTablePath)
{
    if (!quor::crc::HaveCarrylessMultiply()) {
        GTEST_SKIP() << "no carry-less multiply on this processor";
    }
    const auto data = RandomBytes(4096 + 64, 1);
    std::mt19937 gen(2);
    for (std::size_t n = 0; n <= data.size(); n += (n < 300 ? 1 : 61)) {
        const std::uint32_t state = n % 3 == 0 ? 0 : static_cast<std::uint32_t>(gen());
        ASSERT_EQ(quor::crc::UpdateFast(state, data.data(), n), quor::crc::UpdateTable(state, data.data(), n))
            << "length " << n << " state " << state;
    }
}

TEST(Crc32, PiecesGiveTheSameResult)
{
    const auto data = RandomBytes(100000, 3);
    quor::crc::PosixCrc whole;
    whole.Update(data);
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 4097u}) {
        quor::crc::PosixCrc parts;
        for (std::size_t at = 0; at < data.size(); at += piece) {
            parts.Update(std::span(data).subspan(at, std::min(piece, data.size() - at)));
        }
        EXPECT_EQ(parts.Final(), whole.Final()) << "piece " << piece;
        EXPECT_EQ(parts.Length(), data.size());
    }
}

}  // namespace
