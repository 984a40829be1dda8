// The one rule for what the updater and quor-verify accept from places that
// others may write: owner, mode and type of every file and folder on the way.
#include "quor/trust.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace quor::trust {
namespace {
constexpr int kOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
}  // namespace

const char* KindName(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISREG(mode)) {
        return "a file";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "a special file";
}

bool HasCapabilities(int fd)
{
    if (fgetxattr(fd, "security.capability", nullptr, 0) >= 0) {
        return true;
    }
    // No attribute, or a file system without attributes at all.
    return errno != ENODATA && errno != ENOTSUP;
}

const char* Distrust(const struct stat& st, Kind kind)
{
    if (kind == Kind::File && !S_ISREG(st.st_mode)) {
        return "not a regular file";
    }
    if (kind == Kind::Folder && !S_ISDIR(st.st_mode)) {
        return "not a folder";
    }
    if (st.st_uid != 0) {
        return "not root's";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "writable by group or others";
    }
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) {
        return "setuid or setgid";
    }
    if (kind == Kind::File && st.st_nlink != 1) {
        return "more than one link";
    }
    return nullptr;
}

UniqueFd OpenTrusted(int dirfd, const char* name, Kind kind, std::string& why)
{
    struct stat named {};
    if (fstatat(dirfd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) {
        why = std::strerror(errno);
        return UniqueFd();
    }
    if (S_ISLNK(named.st_mode) || (!S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode))) {
        why = KindName(named.st_mode);  // never opened: a FIFO or device answers the open itself
        errno = EINVAL;
        return UniqueFd();
    }
    UniqueFd fd(openat(dirfd, name, kOpenFlags | (kind == Kind::Folder ? O_DIRECTORY : 0)));
    struct stat st {};
    if (!fd || fstat(fd.Get(), &st) != 0) {
        why = std::strerror(errno);
        if (errno == ENOENT) {
            errno = EAGAIN;  // it was there a moment ago
        }
        return UniqueFd();
    }
    if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
        why = "changed while opened";
        errno = EAGAIN;
        return UniqueFd();
    }
    const char* reason = Distrust(st, kind);
    if (reason == nullptr && S_ISREG(st.st_mode) && HasCapabilities(fd.Get())) {
        reason = "carries file capabilities";
    }
    if (reason != nullptr) {
        why = reason;
        errno = EPERM;
        return UniqueFd();
    }
    return fd;
}

bool TrustedProgram(int root, std::string_view relative, std::string& why)
{
    struct stat st {};
    if (fstat(root, &st) != 0) {
        why = std::string(".: ") + std::strerror(errno);
        return false;
    }
    if (const char* reason = Distrust(st, Kind::Folder)) {
        why = std::string(".: ") + reason;
        return false;
    }
    UniqueFd held;
    int at = root;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = relative.find('/', start);
        const bool last = slash == std::string_view::npos;
        const std::string name(relative.substr(start, last ? std::string_view::npos : slash - start));
        const std::string shown(relative.substr(0, last ? std::string_view::npos : slash));
        std::string reason;
        UniqueFd next = OpenTrusted(at, name.c_str(), last ? Kind::File : Kind::Folder, reason);
        if (!next) {
            why = shown + ": " + reason;
            return false;
        }
        if (last) {
            return true;
        }
        held = std::move(next);
        at = held.Get();
        start = slash + 1;
    }
}

bool ClearName(const char* path, std::string& what)
{
    struct stat st {};
    if (lstat(path, &st) != 0) {
        what.clear();
        return errno == ENOENT;
    }
    what = KindName(st.st_mode);
    what += st.st_uid == 0 ? " of root's" : " of uid " + std::to_string(st.st_uid);
    if (!S_ISDIR(st.st_mode)) {
        return unlink(path) == 0 || errno == ENOENT;
    }
    if (rmdir(path) == 0) {
        return true;
    }
    // A folder goes over a fresh empty one of ours: a name no one else holds.
    std::string aside = std::string(path) + ".aside.XXXXXX";
    if (mkdtemp(aside.data()) == nullptr) {
        return false;
    }
    if (rename(path, aside.c_str()) != 0) {
        rmdir(aside.c_str());
        return false;
    }
    what += ", moved aside to " + aside;
    return true;
}

UniqueFd OpenRootFile(const char* path, mode_t mode, std::string& cleared)
{
    constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    cleared.clear();
    for (int attempt = 0; attempt < 3; ++attempt) {
        UniqueFd fd(open(path, kFlags));
        struct stat st {};
        if (fd && fstat(fd.Get(), &st) == 0 && Trusted(st, Kind::File)) {
            return fd;
        }
        fd.Reset();
        std::string what;
        if (!ClearName(path, what)) {
            return UniqueFd();
        }
        if (!what.empty()) {
            cleared = what;
        }
        fd.Reset(open(path, kFlags | O_CREAT | O_EXCL, mode));
        if (fd) {
            // The umask may have taken bits off, or added none: the mode is ours.
            if (fchmod(fd.Get(), mode) != 0) {
                return UniqueFd();
            }
            return fd;
        }
        if (errno != EEXIST) {
            return UniqueFd();
        }
    }
    return UniqueFd();
}

bool ReplaceFile(const char* path, std::string_view content, mode_t mode)
{
    std::string temp = std::string(path) + ".XXXXXX";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        return false;
    }
    const char* data = content.data();
    std::size_t left = content.size();
    bool ok = fchmod(fd.Get(), mode) == 0;
    while (ok && left > 0) {
        const ssize_t done = write(fd.Get(), data, left);
        if (done < 0 && errno == EINTR) {
            continue;
        }
        ok = done > 0;
        if (ok) {
            data += done;
            left -= static_cast<std::size_t>(done);
        }
    }
    ok = ok && fsync(fd.Get()) == 0 && close(fd.Release()) == 0 && rename(temp.c_str(), path) == 0;
    if (!ok) {
        unlink(temp.c_str());
    }
    return ok;
}
}  // namespace quor::trust
