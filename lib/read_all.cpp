// Reading an open file to its end, with a limit on its size.
#include "quor/read_all.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>

namespace quor {
namespace {

constexpr size_t kChunk = 65536;

template <class Bytes>
ReadAllResult ReadInto(int fd, Bytes& out, size_t limit)
{
    out.clear();
    for (;;) {
        // Never more than one byte past the limit, however large the file.
        const size_t room = limit - out.size();
        const size_t want = room < kChunk ? room + 1 : kChunk;
        const size_t at = out.size();
        out.resize(at + want);
        ssize_t got;
        do {
            got = read(fd, out.data() + at, want);
        } while (got < 0 && errno == EINTR);
        out.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0) {
            return ReadAllResult::Failed;
        }
        if (out.size() > limit) {
            return ReadAllResult::TooLarge;
        }
        if (got == 0) {
            return ReadAllResult::Ok;
        }
    }
}

}  // namespace

ReadAllResult ReadAll(int fd, std::vector<uint8_t>& out, size_t limit)
{
    return ReadInto(fd, out, limit);
}

ReadAllResult ReadAll(int fd, std::string& out, size_t limit)
{
    return ReadInto(fd, out, limit);
}

}  // namespace quor
