// Reads a descriptor to its end with plain read() calls and hands every
// block to a sink. Past a few MiB a second thread does the reading, so the
// copy out of the page cache overlaps the sink's work on the block before.
// The file is never mapped: one that shrinks while it is read simply ends
// early, as it would for a single reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace quor::cksum {

class BlockSink {
public:
    virtual void Update(std::span<const std::uint8_t> block) = 0;

protected:
    ~BlockSink() = default;
};

struct ReaderTuning {
    std::size_t blockSize;
    std::size_t slots;
    // Bytes read on the calling thread before a second thread is worth its start.
    std::uint64_t threadAfter;
};

// The sizes the program uses.
ReaderTuning DefaultTuning();

class BlockReader {
public:
    explicit BlockReader(ReaderTuning tuning = DefaultTuning());
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Feeds everything `fd` yields to `sink`, in order; returns 0 at the end
    // of the data or the errno of the read that failed (the blocks before it
    // have reached the sink). ENOMEM when the buffers cannot be had.
    int ReadAll(int fd, BlockSink& sink);

private:
    bool Reserve(std::size_t slots);
    int ReadSerial(int fd, BlockSink& sink, std::uint64_t limit, std::uint64_t& total, bool& ended);
    int ReadOverlapped(int fd, BlockSink& sink);

    ReaderTuning tuning_;
    std::uint8_t* buffers_ = nullptr;
    std::size_t reserved_ = 0;
};

}  // namespace quor::cksum
