// Reads a descriptor to its end with plain read() calls and hands the data,
// in order, to a sink. A large regular file is read by two threads at once
// when the sum allows it: the second one sums the back half apart, the two
// sums are joined at the end. The file is never mapped: one that shrinks
// while it is read simply ends early, as it would for a single reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include <sys/types.h>

namespace quor::cksum {

class BlockSink {
public:
    virtual ~BlockSink() = default;
    virtual void Update(std::span<const std::uint8_t> block) = 0;
    // An empty sum of the same kind for a later stretch of the data, or null
    // when this kind cannot join stretches summed apart.
    virtual std::unique_ptr<BlockSink> Fork() const { return nullptr; }
    // Continues this sum with the stretch a sink from Fork() has summed.
    virtual void Append(const BlockSink& /*later*/) {}
};

class BlockReader {
public:
    BlockReader() = default;
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Feeds everything `fd` yields, from its current offset to its end, to
    // `sink`; returns 0 at the end of the data or the errno of the read that
    // failed. ENOMEM when no buffer can be had. The offset is left at the
    // end of what was read.
    int ReadAll(int fd, BlockSink& sink);

private:
    bool Reserve(std::size_t blocks);
    std::uint8_t* Block(std::size_t index) const;
    int ReadOn(int fd, BlockSink& sink);
    std::optional<int> ReadHalves(int fd, off_t start, off_t end, BlockSink& sink);

    std::uint8_t* buffers_ = nullptr;
    std::size_t reserved_ = 0;
};

}  // namespace quor::cksum
