// The atomic writer of the service configuration layers: the object goes into
// a temporary beside the layer file, complete, flushed and with its final
// mode, and only then replaces the file by rename. Readers in other processes
// take no lock, so they must never see anything else.
#include <cerrno>
#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "quor/error.h"
#include "quor/log.h"
#include "quor/service_config.h"
#include "quor/unique_fd.h"

namespace {
// Writes a JSON object to a layer file in a fixed order: create the folder, fill a temporary,
// flush it, set its mode, close it, rename it. ServiceCfgRootObjectSet only turns service and type
// into a path and leaves the rest to ServiceCfgRootObjectSetByPath. From the creation of the
// temporary to the rename, each early return relies on TemporaryFile to remove it.
constexpr int kLayerPathSize = 4095;

// Removes the temporary unless the rename has consumed it.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!path_.empty()) {
            // unlink may overwrite errno, and the caller should still see the error that ended the
            // write.
            const int saved = errno;
            unlink(path_.c_str());
            errno = saved;
        }
    }
    // A copy would hold the same path, and its destructor could remove the file a second time or
    // too early.
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const char* c_str() const { return path_.c_str(); }
    void Release() { path_.clear(); }

private:
    std::string path_;
};
}  // namespace

int ServiceCfgRootObjectSet(const char* service, json_object* object, int type)
{
    static constexpr char kLogUnit[] = "servicecfg_root_object_set";
    if (service == nullptr || object == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    char path[kLayerPathSize];
    if (ServiceCfgConfigPathGet(type, service, path, sizeof(path)) != 0) {
        return -1;
    }
    return ServiceCfgRootObjectSetByPath(path, object);
}

int ServiceCfgRootObjectSetByPath(const char* path, json_object* object)
{
    static constexpr char kLogUnit[] = "servicecfg_root_object_set_by_path";
    if (path == nullptr) {
        QLOG("Invaild Argument (%s)=[%d]\n", "((void *)0) != szPath", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    if (object == nullptr) {
        QLOG("Invaild Argument (%s)=[%d]\n", "NULL != pObj", 0);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    const std::string target(path);
    const size_t slash = target.rfind('/');
    if (slash == std::string::npos) {
        QLOG("faild to get dir path [%s]", path);
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kLogUnit);
        return -1;
    }
    // "/a/b.cfg" gives "/a"; for "/b.cfg" the slash is at 0 and the substring would be empty, so
    // the root is named outright.
    const std::string directory = slash == 0 ? "/" : target.substr(0, slash);
    if (QUORFSMkdirP(directory.c_str(), nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        QLOG("QUORFSMkdirP(%s) failed. [0x%04X %s:%d] (%m)", directory.c_str(), QLIBCErrGet(),
             quor::ErrFileOrEmpty(), QLIBCErrGetLine());
        return -1;
    }

    char pattern[kLayerPathSize];
    // The suffix adds 7 characters and the NUL needs one, so the longest path accepted is 4087.
    if (snprintf(pattern, sizeof(pattern), "%s.XXXXXX", path) >= static_cast<int>(sizeof(pattern))) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kLogUnit);  // mkstemp needs the six X intact
        return -1;
    }
    quor::UniqueFd fd(mkstemp(pattern));
    if (!fd) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kLogUnit);
        return -1;
    }
    // Built after mkstemp, which writes the chosen name over the X characters in pattern; an
    // earlier copy would hold the wrong name.
    TemporaryFile temporary(pattern);
    if (json_object_to_fd(fd.Get(), object, JSON_C_TO_STRING_PRETTY) != 0 || fsync(fd.Get()) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kLogUnit);
        return -1;
    }
    // mkstemp creates the file with mode 0600, which would shut out readers under other accounts.
    if (fchmod(fd.Get(), 0644) != 0) {
        QLOG("Fail to chmod [%s]. errno=%m", path);
        return -1;
    }
    // close can still report a failed write, so it is checked before the rename. Releasing first
    // keeps UniqueFd from closing the same number again.
    if (close(fd.Release()) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kLogUnit);
        return -1;
    }
    if (rename(temporary.c_str(), path) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_RENAME, kLogUnit);
        return -1;
    }
    // The temporary name is gone after the rename, and the destructor must not unlink whatever
    // might take it later.
    temporary.Release();
    return 0;
}
