#include "block_reader.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quor::cksum {
namespace {

// Blocks stay small enough that the ring sits in the caches of both cores,
// large enough that a block's system call and hand-over cost little.
constexpr std::size_t kBlockSize = 256 * 1024;
constexpr std::size_t kSlots = 4;
// Below this, starting a thread costs more than the overlap wins back.
constexpr std::uint64_t kThreadAfter = 4 * 1024 * 1024;
// How long a side polls before it sleeps: about the time of one block, so
// that in the steady state neither side needs a system call to wake the other.
constexpr int kSpins = 4000;

void CpuRelax()
{
#if defined(__x86_64__)
    _mm_pause();
#endif
}

// A count one thread raises and the other waits on. The waiter polls for a
// while, then sleeps on a futex; the raiser only makes the wake-up call when
// the waiter has said it sleeps. Each count has a cache line of its own, so
// polling one does not disturb the other.
class alignas(64) Counter {
public:
    std::uint32_t Load() const { return value_.load(std::memory_order_acquire); }

    void Raise(std::uint32_t to)
    {
        value_.store(to, std::memory_order_seq_cst);
        if (sleeping_.load(std::memory_order_seq_cst) != 0) {
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                    nullptr, 0);
        }
    }

    // Returns the count once it differs from `seen`.
    std::uint32_t WaitPast(std::uint32_t seen)
    {
        for (int i = 0; i < kSpins; ++i) {
            const std::uint32_t now = value_.load(std::memory_order_acquire);
            if (now != seen) {
                return now;
            }
            CpuRelax();
        }
        std::uint32_t now;
        for (;;) {
            sleeping_.store(1, std::memory_order_seq_cst);
            now = value_.load(std::memory_order_seq_cst);
            if (now != seen) {
                break;
            }
            // Returns at once if the count moved since the load above.
            syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&value_), FUTEX_WAIT_PRIVATE, seen, nullptr,
                    nullptr, 0);
        }
        sleeping_.store(0, std::memory_order_relaxed);
        return now;
    }

private:
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
    std::atomic<std::uint32_t> value_{0};
    std::atomic<std::uint32_t> sleeping_{0};
};

// Reads until `buffer` is full, the data end or a read fails; short reads
// (pipes, terminals) are gathered so that each hand-over carries a full block.
struct Fill {
    std::size_t length = 0;
    int err = 0;
    bool ended = false;
};

Fill FillBlock(int fd, std::uint8_t* buffer, std::size_t size)
{
    Fill fill;
    while (fill.length < size) {
        const ssize_t got = read(fd, buffer + fill.length, size - fill.length);
        if (got > 0) {
            fill.length += static_cast<std::size_t>(got);
        } else if (got == 0) {
            fill.ended = true;
            break;
        } else if (errno != EINTR) {
            fill.err = errno;
            break;
        }
    }
    return fill;
}

}  // namespace

ReaderTuning DefaultTuning()
{
    return {kBlockSize, kSlots, kThreadAfter};
}

BlockReader::BlockReader(ReaderTuning tuning) : tuning_(tuning) {}

BlockReader::~BlockReader()
{
    free(buffers_);
}

bool BlockReader::Reserve(std::size_t slots)
{
    if (reserved_ >= slots) {
        return true;
    }
    // Page-aligned blocks let the kernel copy whole pages.
    void* fresh = aligned_alloc(4096, slots * tuning_.blockSize);
    if (fresh == nullptr) {
        return false;
    }
    free(buffers_);
    buffers_ = static_cast<std::uint8_t*>(fresh);
    reserved_ = slots;
    return true;
}

int BlockReader::ReadSerial(int fd, BlockSink& sink, std::uint64_t limit, std::uint64_t& total, bool& ended)
{
    while (total < limit) {
        const ssize_t got = read(fd, buffers_, tuning_.blockSize);
        if (got == 0) {
            ended = true;
            return 0;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        sink.Update({buffers_, static_cast<std::size_t>(got)});
        total += static_cast<std::uint64_t>(got);
    }
    return 0;
}

int BlockReader::ReadOverlapped(int fd, BlockSink& sink)
{
    const std::size_t slots = tuning_.slots;
    const std::size_t blockSize = tuning_.blockSize;
    auto fills = std::make_unique<Fill[]>(slots);
    Counter produced;  // blocks the reader has filled
    Counter consumed;  // blocks the sink is done with

    std::thread reader([&] {
        std::uint32_t released = 0;
        for (std::uint32_t n = 0;; ++n) {
            while (n - released >= slots) {
                released = consumed.WaitPast(released);
            }
            Fill& fill = fills[n % slots];
            fill = FillBlock(fd, buffers_ + (n % slots) * blockSize, blockSize);
            const bool last = fill.ended || fill.err != 0;
            produced.Raise(n + 1);
            if (last) {
                return;
            }
        }
    });

    int result = 0;
    std::uint32_t ready = 0;
    for (std::uint32_t n = 0;; ++n) {
        while (ready == n) {
            ready = produced.WaitPast(ready);
        }
        const Fill& fill = fills[n % slots];
        if (fill.length != 0) {
            sink.Update({buffers_ + (n % slots) * blockSize, fill.length});
        }
        if (fill.err != 0 || fill.ended) {
            result = fill.err;
            break;
        }
        consumed.Raise(n + 1);
    }
    reader.join();
    return result;
}

int BlockReader::ReadAll(int fd, BlockSink& sink)
{
    if (!Reserve(1)) {
        return ENOMEM;
    }
    // A regular file known to be large starts the second thread at once;
    // anything else (pipes, devices, small files) is read here first.
    std::uint64_t serialLimit = tuning_.threadAfter;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) > tuning_.threadAfter) {
        serialLimit = 0;
    }
    std::uint64_t total = 0;
    bool ended = false;
    if (const int err = ReadSerial(fd, sink, serialLimit, total, ended); err != 0 || ended) {
        return err;
    }
    if (Reserve(tuning_.slots)) {
        try {
            return ReadOverlapped(fd, sink);
        } catch (const std::exception&) {
            // No thread to be had (nothing was read yet): the plain loop gives the same result.
        }
    }
    return ReadSerial(fd, sink, UINT64_MAX, total, ended);
}

}  // namespace quor::cksum
