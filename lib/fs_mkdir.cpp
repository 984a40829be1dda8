// QUORFSMkdirP: a directory and its missing parents, with a chosen owner and
// mode, optionally replacing non-directories that stand in the way.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/log.h"
#include "quor/service_config.h"

namespace {
constexpr char kLogUnit[] = "fs_mkdir_p";

// Clears the umask for an explicit mode and restores it on every path.
class UmaskScope {
public:
    explicit UmaskScope(bool clear) : active_(clear), old_(clear ? umask(0) : 0) {}
    ~UmaskScope()
    {
        if (active_) {
            umask(old_);  // umask() never fails and leaves errno alone
        }
    }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    bool active_;
    mode_t old_;
};

bool IsDirectory(const char* path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}
}  // namespace

int QUORFSMkdirP(const char* path, const char** end, int replace, uid_t uid, gid_t gid, int mode)
{
    if (path == nullptr) {
        QLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    if (*path == '\0') {
        QLOG("Invaild Argument (%s)=[%d]\n", "0 != *szPath", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    std::string prefix;
    try {
        prefix.reserve(strlen(path));
    } catch (const std::bad_alloc&) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OUT_OF_MEMORY, kLogUnit);
        return -1;
    }

    const mode_t createMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    const UmaskScope umaskScope(mode != -1);
    const bool chownWanted = !(uid == static_cast<uid_t>(-1) && gid == static_cast<gid_t>(-1));
    if (chownWanted) {
        uid = uid == static_cast<uid_t>(-1) ? geteuid() : uid;
        gid = gid == static_cast<gid_t>(-1) ? getegid() : gid;
    }

    const size_t length = strlen(path);
    size_t pos = 0;
    while (pos < length && path[pos] == '/') {
        ++pos;
    }
    size_t componentEnd = pos;
    while (pos < length) {
        const size_t start = pos;
        while (pos < length && path[pos] != '/') {
            ++pos;
        }
        componentEnd = pos;
        size_t next = pos;
        while (next < length && path[next] == '/') {
            ++next;
        }
        const bool last = next >= length;
        prefix.assign(path, componentEnd);

        const auto fail = [&](int code, int err) {
            if (end != nullptr) {
                *end = path + start;
            }
            QLIBC_ERR_RECORD(code, kLogUnit);
            errno = err;
            return -1;
        };

        struct stat st {};
        const bool exists = stat(prefix.c_str(), &st) == 0;
        if (exists && S_ISDIR(st.st_mode)) {
            pos = next;
            continue;
        }
        if (exists) {
            if (!replace) {
                return last ? fail(QLIBC_ERR_NOT_DIRECTORY, EEXIST)
                            : fail(QLIBC_ERR_PATH_NOT_DIRECTORY, ENOTDIR);
            }
            unlink(prefix.c_str());  // a failure shows in mkdir below
        }
        if (mkdir(prefix.c_str(), createMode) != 0) {
            const int err = errno;
            if (!IsDirectory(prefix.c_str())) {  // else a concurrent creator won
                return fail(QLIBC_ERR_MKDIR, err);
            }
        } else if (chownWanted && chown(prefix.c_str(), uid, gid) != 0) {
            return fail(QLIBC_ERR_MKDIR, errno);
        }
        pos = next;
    }
    if (end != nullptr) {
        *end = path + componentEnd;
    }
    return 0;
}
