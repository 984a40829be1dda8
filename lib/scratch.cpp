// The process's private scratch folder in /tmp.
#include "quor/scratch.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "quor/unique_fd.h"

namespace quor::scratch {
namespace {
std::string gFolder;
pid_t gOwner = 0;

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};
}  // namespace

std::string Path(std::string_view name)
{
    if (gFolder.empty() || gOwner != getpid()) {
        std::string folder = kTemplate;
        if (mkdtemp(folder.data()) == nullptr) {
            return {};
        }
        gFolder = std::move(folder);
        gOwner = getpid();
    }
    std::string path = gFolder;
    path += '/';
    path += name;
    return path;
}

void Remove()
{
    if (gFolder.empty() || gOwner != getpid()) {
        return;
    }
    UniqueFd fd(open(gFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::unique_ptr<DIR, DirClose> dir(fd ? fdopendir(fd.Get()) : nullptr);
    if (dir) {
        fd.Release();
        while (const dirent* entry = readdir(dir.get())) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
                continue;
            }
            // An empty folder goes; a full one, or one with a file system
            // still mounted on it, stays with the scratch folder around it.
            if (unlinkat(dirfd(dir.get()), entry->d_name, 0) != 0 && errno == EISDIR) {
                unlinkat(dirfd(dir.get()), entry->d_name, AT_REMOVEDIR);
            }
        }
    }
    if (rmdir(gFolder.c_str()) == 0) {
        gFolder.clear();
    }
}
}  // namespace quor::scratch
