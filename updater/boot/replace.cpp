// Replacing a file on the boot partition so that a kill or a power cut leaves
// the old file or the new one.
#include "boot/replace.h"

#include <cerrno>
#include <memory>
#include <new>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "quor/log.h"
#include "quor/unique_fd.h"

namespace quor::boot {
namespace {
constexpr char kLogUnit[] = "updater";
constexpr std::size_t kChunk = 64 * 1024;

enum class CopyEnd { Done, NoRoom, Failed };

bool NoRoom(int error)
{
    return error == ENOSPC || error == EDQUOT;
}

std::string Folder(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

// A folder's entries reach the disk only when the folder itself is flushed.
bool FlushFolder(const std::string& folder)
{
    const UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // EINVAL: a file system that cannot flush a folder has nothing to flush.
    if (!fd || (fsync(fd.Get()) != 0 && errno != EINVAL)) {
        QLOG("failed to flush folder %s [%m]", folder.c_str());
        return false;
    }
    return true;
}

// Copies all of `in` to `out` and flushes `out` to the disk, closing it.
CopyEnd CopyFlushClose(int in, UniqueFd out, const std::string& target)
{
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[kChunk]);
    if (!buffer) {
        QLOG("out of memory");
        return CopyEnd::Failed;
    }
    for (;;) {
        const ssize_t got = read(in, buffer.get(), kChunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            QLOG("failed to read the source of %s [%m]", target.c_str());
            return CopyEnd::Failed;
        }
        if (got == 0) {
            break;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(out.Get(), buffer.get() + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                if (put < 0 && NoRoom(errno)) {
                    return CopyEnd::NoRoom;
                }
                QLOG("failed to write %s [%m]", target.c_str());
                return CopyEnd::Failed;
            }
            done += put;
        }
    }
    // Space may be claimed only when the data is flushed, so ENOSPC can come
    // from here as well as from a write.
    const int fd = out.Release();
    const bool flushed = fsync(fd) == 0;
    const int flushError = errno;
    const bool closed = close(fd) == 0;
    if (flushed && closed) {
        return CopyEnd::Done;
    }
    errno = flushed ? errno : flushError;
    if (NoRoom(errno)) {
        return CopyEnd::NoRoom;
    }
    QLOG("failed to flush %s [%m]", target.c_str());
    return CopyEnd::Failed;
}

// Overwrites `target` with `in` where it stands, as the only way left when
// the folder cannot hold a second copy.
bool CopyInPlace(int in, const std::string& target, mode_t mode)
{
    if (lseek(in, 0, SEEK_SET) != 0) {
        QLOG("failed to rewind the source of %s [%m]", target.c_str());
        return false;
    }
    UniqueFd out(
        open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    struct stat st {};
    if (!out || fstat(out.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        QLOG("failed to open %s [%m]", target.c_str());
        return false;
    }
    if (CopyFlushClose(in, std::move(out), target) != CopyEnd::Done) {
        QLOG("failed to copy in place to %s [%m]", target.c_str());
        return false;
    }
    return FlushFolder(Folder(target));
}

// The copy in place, when the target's own blocks and the free ones can take
// the source at all; otherwise the old file is left whole rather than
// overwritten by a copy that cannot end.
bool FallBackInPlace(int in, const std::string& target, const struct stat& from, const struct stat* old,
                     mode_t mode)
{
    struct statfs fs {};
    if (statfs(Folder(target).c_str(), &fs) != 0) {
        QLOG("failed to statfs %s [%m]", Folder(target).c_str());
        return false;
    }
    const unsigned long long room = static_cast<unsigned long long>(fs.f_bavail) * fs.f_bsize +
                                    (old ? static_cast<unsigned long long>(old->st_blocks) * 512 : 0);
    if (static_cast<unsigned long long>(from.st_size) > room) {
        QLOG("no room for %s on its partition", target.c_str());
        return false;
    }
    QLOG("no room for a temporary copy of %s, copying it in place", target.c_str());
    return CopyInPlace(in, target, mode);
}
}  // namespace

std::string TemporaryPath(std::string_view target)
{
    const std::size_t slash = target.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
    std::string path(slash == std::string_view::npos ? std::string_view() : target.substr(0, slash + 1));
    path += '.';
    path += name;
    path += ".new";
    return path;
}

bool ReplaceFile(const std::string& source, const std::string& target, SourceLinks links)
{
    const int follow = links == SourceLinks::Refuse ? O_NOFOLLOW : 0;
    // O_NONBLOCK: a FIFO in the source's place must not hang the update.
    const UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | follow));
    struct stat from {};
    if (!in || fstat(in.Get(), &from) != 0 || !S_ISREG(from.st_mode)) {
        QLOG("failed to open %s [%m]", source.c_str());
        return false;
    }
    struct stat old {};
    const bool hadTarget = lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const mode_t mode = (hadTarget ? old.st_mode : from.st_mode) & 07777;

    const std::string temporary = TemporaryPath(target);
    // A copy left by a run that was killed is only in the way.
    if (unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        QLOG("failed to remove %s [%m]", temporary.c_str());
        return false;
    }
    UniqueFd out(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (!out && NoRoom(errno)) {
        return FallBackInPlace(in.Get(), target, from, hadTarget ? &old : nullptr, mode);
    }
    if (!out || fchmod(out.Get(), mode) != 0) {
        QLOG("failed to create %s [%m]", temporary.c_str());
        unlink(temporary.c_str());
        return false;
    }
    switch (CopyFlushClose(in.Get(), std::move(out), temporary)) {
    case CopyEnd::Done:
        break;
    case CopyEnd::NoRoom:
        unlink(temporary.c_str());
        return FallBackInPlace(in.Get(), target, from, hadTarget ? &old : nullptr, mode);
    case CopyEnd::Failed:
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        QLOG("failed to rename %s to %s [%m]", temporary.c_str(), target.c_str());
        unlink(temporary.c_str());
        return false;
    }
    return FlushFolder(Folder(target));
}

bool RemoveFileDurably(const std::string& target)
{
    if (unlink(target.c_str()) != 0) {
        return errno == ENOENT;
    }
    return FlushFolder(Folder(target));
}
}  // namespace quor::boot
