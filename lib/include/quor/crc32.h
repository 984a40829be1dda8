// The POSIX cksum CRC (polynomial 0x04C11DB7, most significant bit first,
// initial value 0, length appended, result complemented) as a running state,
// so a file can be fed in blocks of any size. A carry-less multiply path is
// used where the processor has one; the table path gives the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quor::crc {

class PosixCrc {
public:
    void Update(std::span<const std::uint8_t> data);
    // The value cksum prints: the length folded in and the bits complemented.
    std::uint32_t Final() const;
    std::uint64_t Length() const { return length_; }
    // Makes this the state of its own bytes followed by those of `later`,
    // which was fed from a fresh state: two halves of a file summed apart.
    void Append(const PosixCrc& later);

private:
    std::uint32_t state_ = 0;
    std::uint64_t length_ = 0;
};

// The raw state transitions, exposed so the tests can hold both paths to one another.
std::uint32_t UpdateTable(std::uint32_t state, const std::uint8_t* data, std::size_t size);
// Falls back to the table when the processor lacks the instructions.
std::uint32_t UpdateFast(std::uint32_t state, const std::uint8_t* data, std::size_t size);
bool HaveCarrylessMultiply();
// The state after `bytes` zero bytes more, without feeding them.
std::uint32_t ShiftZeros(std::uint32_t state, std::uint64_t bytes);

}  // namespace quor::crc
