// The image digest: a standard CRC-32C, the same however the image is cut
// into the pieces the writer reads.
#include "flash/image_digest.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(FlashDigest, Crc32cOfKnownBytesAndOfAnyPieces)
{
    const char* check = "123456789";
    EXPECT_EQ(quor::flash::Crc32c(0, {reinterpret_cast<const uint8_t*>(check), strlen(check)}), 0xE3069283u);
    EXPECT_EQ(quor::flash::Crc32c(0, {}), 0u);

    std::vector<uint8_t> bytes(1000);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    const uint32_t whole = quor::flash::Crc32c(0, bytes);
    for (size_t cut : {1u, 7u, 8u, 9u, 999u}) {
        const std::span<const uint8_t> all(bytes);
        EXPECT_EQ(quor::flash::Crc32c(quor::flash::Crc32c(0, all.first(cut)), all.subspan(cut)), whole) << cut;
    }
    bytes[500] ^= 0x10;
    EXPECT_NE(quor::flash::Crc32c(0, bytes), whole);

    // Long runs go in three streams joined afterwards: the same as pieces
    // too short for that.
    std::vector<uint8_t> big(100001);
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    uint32_t pieces = 0;
    for (size_t at = 0; at < big.size(); at += 700) {
        pieces = quor::flash::Crc32c(pieces, std::span<const uint8_t>(big).subspan(at, std::min<size_t>(700, big.size() - at)));
    }
    EXPECT_EQ(quor::flash::Crc32c(0, big), pieces);
}

}  // namespace
