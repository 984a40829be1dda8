// The one owner type for file descriptors in the library and the programs
// built on it: closes what it holds when it goes out of scope, leaving errno
// as it was, so a failure logged or returned after it still reads its own
// cause. Code that must know whether the close itself failed (a lost write)
// closes the released descriptor itself. Also the one way to open a file for
// writing in a world-writable place (OpenRegularForWrite) and to make a
// scratch file there (CreateScratchFile). What may be trusted there is
// quor/trust.h's.
#pragma once

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quor {
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset(int fd = -1)
    {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    int Release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Opens `path` for writing (created when absent; `flags` adds O_TRUNC or
// O_APPEND) without following a link and without blocking on a FIFO;
// anything but a regular file is refused with an empty owner.
inline UniqueFd OpenRegularForWrite(const char* path, int flags, mode_t mode)
{
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags, mode));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UniqueFd();
    }
    return fd;
}

// Creates the scratch file `path` for this process alone, for appending: the
// caller has removed whatever stood at the name, and a name that another
// user made again since is refused, never reused (O_EXCL, which also refuses
// a link). Readable and writable only by its owner.
inline UniqueFd CreateScratchFile(const char* path)
{
    return UniqueFd(open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
}
}  // namespace quor
