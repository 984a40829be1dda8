// Reading a descriptor to its end in large blocks for cksum.
#include "block_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>

#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace quor::cksum {
namespace {

// Large reads keep the system-call cost small next to the sum; a block still
// fits a core's cache, so the sum finds the bytes the copy just left there.
constexpr std::size_t kBlockSize = 256 * 1024;
// Below this, starting a thread costs more than the second core wins back.
constexpr off_t kSplitAbove = 4 * 1024 * 1024;

bool HaveSecondCpu()
{
    static const bool have = [] {
        cpu_set_t set;
        return sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) >= 2;
    }();
    return have;
}

struct Stretch {
    off_t length = 0;
    bool ended = false;  // the data stopped before the stretch did
    int err = 0;
};

// Sums [from, to) with ordinary blocking reads.
Stretch ReadStretch(int fd, off_t from, off_t to, std::uint8_t* buffer, BlockSink& sink)
{
    Stretch s;
    while (from + s.length < to) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(kBlockSize, to - from - s.length));
        const ssize_t got = pread(fd, buffer, want, from + s.length);
        if (got > 0) {
            sink.Update({buffer, static_cast<std::size_t>(got)});
            s.length += got;
        } else if (got == 0) {
            s.ended = true;
            break;
        } else if (errno != EINTR) {
            s.err = errno;
            break;
        }
    }
    return s;
}

// Sums as much of [from, to) as the page cache holds, and stops at the first
// byte that would have to come from the disk: two threads seeking between
// two places would slow a disk down, not speed it up. Any failure just stops
// it; the other thread then reads on from there and meets the failure itself.
Stretch ReadCached(int fd, off_t from, off_t to, std::uint8_t* buffer, BlockSink& sink)
{
    Stretch s;
    while (from + s.length < to) {
        iovec io{buffer, static_cast<std::size_t>(std::min<off_t>(kBlockSize, to - from - s.length))};
        const ssize_t got = preadv2(fd, &io, 1, from + s.length, RWF_NOWAIT);
        if (got > 0) {
            sink.Update({buffer, static_cast<std::size_t>(got)});
            s.length += got;
        } else if (got == 0) {
            s.ended = true;
            break;
        } else if (errno != EINTR) {
            break;
        }
    }
    return s;
}

}  // namespace

BlockReader::~BlockReader()
{
    free(buffers_);
}

bool BlockReader::Reserve(std::size_t blocks)
{
    if (reserved_ >= blocks) {
        return true;
    }
    // Page-aligned blocks let the kernel copy whole pages.
    void* fresh = aligned_alloc(4096, blocks * kBlockSize);
    if (fresh == nullptr) {
        return false;
    }
    free(buffers_);
    buffers_ = static_cast<std::uint8_t*>(fresh);
    reserved_ = blocks;
    return true;
}

std::uint8_t* BlockReader::Block(std::size_t index) const
{
    return buffers_ + index * kBlockSize;
}

int BlockReader::ReadOn(int fd, BlockSink& sink)
{
    for (;;) {
        const ssize_t got = read(fd, Block(0), kBlockSize);
        if (got == 0) {
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        sink.Update({Block(0), static_cast<std::size_t>(got)});
    }
}

// Null when the halves cannot be summed apart; nothing has been read then.
std::optional<int> BlockReader::ReadHalves(int fd, off_t start, off_t end, BlockSink& sink)
{
    std::unique_ptr<BlockSink> later;
    try {
        later = sink.Fork();
    } catch (const std::exception&) {
    }
    if (!later || !Reserve(2)) {
        return std::nullopt;
    }
    const off_t middle = start + (end - start) / 2 / static_cast<off_t>(kBlockSize) * kBlockSize;
    Stretch back;
    std::thread helper;
    try {
        helper = std::thread([&] { back = ReadCached(fd, middle, end, Block(1), *later); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const Stretch front = ReadStretch(fd, start, middle, Block(0), sink);
    helper.join();

    // A plain reader stops at the first end or failure it meets: whatever
    // lies past it does not count.
    if (front.ended || front.err != 0) {
        lseek(fd, start + front.length, SEEK_SET);
        return front.err;
    }
    sink.Append(*later);
    const off_t reached = middle + back.length;
    if (lseek(fd, reached, SEEK_SET) < 0) {
        return errno;
    }
    if (back.ended) {
        return 0;
    }
    // What the helper left (not cached, or the file grew since): read on.
    return ReadOn(fd, sink);
}

int BlockReader::ReadAll(int fd, BlockSink& sink)
{
    if (!Reserve(1)) {
        return ENOMEM;
    }
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kSplitAbove && HaveSecondCpu()) {
        const off_t start = lseek(fd, 0, SEEK_CUR);
        if (start >= 0 && st.st_size - start > kSplitAbove) {
            if (const std::optional<int> result = ReadHalves(fd, start, st.st_size, sink)) {
                return *result;
            }
        }
    }
    return ReadOn(fd, sink);
}

}  // namespace quor::cksum
