// The digest of an image file as the plan saw it, so the writer writes the
// same bytes.
#include "flash/image_digest.h"

#include <cerrno>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quor/crc32.h"
#include "quor/unique_fd.h"

namespace quor::flash {

ImageDigest gImageDigest[kImageTableRows];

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
    quor::crc::PosixCrc crc;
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
        crc.Update(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(got)));
    }
    digest.size = crc.Length();
    digest.crc = crc.Final();
    digest.taken = true;
    return true;
}

}  // namespace quor::flash
