// Serving a chip: the FUSE file system whose files mtd0.. answer reads,
// writes and the MTD requests.
#include "fs.h"

#define FUSE_USE_VERSION 35
#include <fuse.h>

#include <mtd/mtd-user.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "flash.h"

namespace flashsim {
namespace {

static_assert(sizeof(mtd_info_user) == 32);
static_assert(sizeof(erase_info_user) == 8);

struct Context {
    Flash* flash;
    time_t mounted;
};

Context* Ctx()
{
    return static_cast<Context*>(fuse_get_context()->private_data);
}

int PartOfHandle(const fuse_file_info* fi)
{
    return static_cast<int>(fi->fh >> 1);
}

bool Writable(const fuse_file_info* fi)
{
    return (fi->fh & 1) != 0;
}

int PartOf(const char* path)
{
    if (path[0] != '/') {
        return -1;
    }
    return Ctx()->flash->state().IndexOfFile(path + 1);
}

void* OnInit(fuse_conn_info*, fuse_config* cfg)
{
    // No page cache: an erase or an AND-ed write changes bytes behind the
    // kernel's back, and a resize changes the file size at any time.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return fuse_get_context()->private_data;
}

int OnGetattr(const char* path, struct stat* st, fuse_file_info*)
{
    memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_atime = st->st_mtime = st->st_ctime = Ctx()->mounted;
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const int part = PartOf(path);
    if (part < 0) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0660;
    st->st_nlink = 1;
    st->st_size = Ctx()->flash->state().partitions()[part].size;
    st->st_blksize = Ctx()->flash->state().geometry().erasesize;
    return 0;
}

int OnReaddir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) {
        return -ENOTDIR;
    }
    fill(buf, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buf, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    for (const Partition& p : Ctx()->flash->state().partitions()) {
        fill(buf, p.file.c_str(), nullptr, 0, FUSE_FILL_DIR_PLUS);
    }
    return 0;
}

int OnOpen(const char* path, fuse_file_info* fi)
{
    const int part = PartOf(path);
    if (part < 0) {
        return -ENOENT;
    }
    // The file handle carries the access mode too: ioctl sees only the handle.
    const bool writable = (fi->flags & O_ACCMODE) != O_RDONLY;
    fi->fh = static_cast<uint64_t>(part) << 1 | (writable ? 1 : 0);
    fi->direct_io = 1;
    return 0;
}

// A character device ignores O_TRUNC; so does this one.
int OnTruncate(const char* path, off_t, fuse_file_info*)
{
    return PartOf(path) < 0 ? -ENOENT : 0;
}

int OnRead(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (offset < 0) {
        return -EINVAL;
    }
    return static_cast<int>(Ctx()->flash->Read(PartOfHandle(fi), static_cast<uint64_t>(offset),
                                               {reinterpret_cast<uint8_t*>(buf), size}));
}

int OnWrite(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi)
{
    if (offset < 0) {
        return -EINVAL;
    }
    return static_cast<int>(Ctx()->flash->Write(PartOfHandle(fi), static_cast<uint64_t>(offset),
                                                {reinterpret_cast<const uint8_t*>(buf), size}));
}

int OnFsync(const char*, int, fuse_file_info*)
{
    Ctx()->flash->state().Sync();
    return 0;
}

template <typename Record>
Record Take(const void* data)
{
    Record record;
    memcpy(&record, data, sizeof record);
    return record;
}

int OnIoctl(const char*, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned int flags, void* data)
{
    // The mount directory is no device; its handle would otherwise read as
    // partition 0.
    if ((flags & FUSE_IOCTL_DIR) != 0) {
        return -ENOTTY;
    }
    Flash& flash = *Ctx()->flash;
    const int part = PartOfHandle(fi);
    const bool writable = Writable(fi);

    // As the kernel's driver does: requests that change the flash need a
    // descriptor opened for writing, whatever else is wrong with them.
    switch (cmd) {
    case MEMERASE:
    case MEMERASE64:
    case MEMLOCK:
    case MEMUNLOCK:
    case kResizeRequest:
    case kFisUpdateRequest:
        if (!writable) {
            return -EPERM;
        }
        break;
    default:
        break;
    }

    switch (cmd) {
    case MEMGETINFO: {
        if (!flash.powered()) {
            return -EIO;
        }
        mtd_info_user info{};
        info.type = MTD_NORFLASH;
        info.flags = MTD_CAP_NORFLASH;
        info.size = flash.state().partitions()[part].size;
        info.erasesize = flash.state().geometry().erasesize;
        info.writesize = 1;
        info.oobsize = 0;
        memcpy(data, &info, sizeof info);
        return 0;
    }
    case MEMGETREGIONCOUNT: {
        // A uniform chip has no erase regions.
        if (!flash.powered()) {
            return -EIO;
        }
        const int regions = 0;
        memcpy(data, &regions, sizeof regions);
        return 0;
    }
    case MEMERASE: {
        const auto e = Take<erase_info_user>(data);
        return flash.Erase(part, e.start, e.length);
    }
    case MEMERASE64: {
        const auto e = Take<erase_info_user64>(data);
        return flash.Erase(part, e.start, e.length);
    }
    case MEMLOCK:
    case MEMUNLOCK: {
        const auto e = Take<erase_info_user>(data);
        return flash.Lock(part, e.start, e.length, cmd == MEMLOCK);
    }
    case MEMISLOCKED: {
        // The request is declared as read-only, so FUSE hands us no input:
        // fetch the caller's record from its memory.
        erase_info_user e{};
        const iovec local{&e, sizeof e};
        const iovec remote{arg, sizeof e};
        if (process_vm_readv(fuse_get_context()->pid, &local, 1, &remote, 1, 0) != sizeof e) {
            return -EFAULT;
        }
        memcpy(data, &e, sizeof e);
        return flash.IsLocked(part, e.start, e.length);
    }
    case kResizeRequest:
        return flash.Resize(part, Take<ResizeRecord>(data));
    case kFisUpdateRequest:
        return flash.UpdateFisEntry(part, Take<FisUpdateRecord>(data));
    default:
        return -ENOTTY;
    }
}

bool WritePidFile(const std::string& path)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "quor-flashsim: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Makes `path` absolute: resolved through the file system when it must
// exist, otherwise joined to the current directory.
bool Absolute(std::string& path, bool mustExist, std::string& error)
{
    if (mustExist) {
        char* resolved = realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            error = path + ": " + strerror(errno);
            return false;
        }
        path = resolved;
        free(resolved);
        return true;
    }
    if (!path.empty() && path[0] == '/') {
        return true;
    }
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) {
        error = path + ": " + strerror(errno);
        return false;
    }
    path = std::string(cwd) + "/" + path;
    free(cwd);
    return true;
}

struct FuseDeleter {
    void operator()(fuse* f) const { fuse_destroy(f); }
};

}  // namespace

int Serve(const ServeOptions& given)
{
    // The daemon changes to / once it serves, so every path it keeps using
    // (the state directory for the map and lock bits, the pid file it
    // removes at the end) is made absolute first.
    ServeOptions options = given;
    std::string error;
    if (!Absolute(options.state, true, error) || !Absolute(options.mountpoint, true, error) ||
        (!options.pidFile.empty() && !Absolute(options.pidFile, false, error)) ||
        (!options.journal.empty() && !Absolute(options.journal, false, error))) {
        fprintf(stderr, "quor-flashsim: %s\n", error.c_str());
        return 1;
    }
    auto state = State::Open(options.state, true, error);
    if (!state) {
        fprintf(stderr, "quor-flashsim: %s\n", error.c_str());
        return 1;
    }
    FaultPlan plan;
    if (!options.faults.empty() && !plan.Load(options.faults, *state, error)) {
        fprintf(stderr, "quor-flashsim: %s\n", error.c_str());
        return 1;
    }
    Flash flash(*state, std::move(plan));
    if (!options.journal.empty() && !flash.OpenJournal(options.journal, error)) {
        fprintf(stderr, "quor-flashsim: %s\n", error.c_str());
        return 1;
    }
    Context context{&flash, time(nullptr)};

    fuse_operations ops{};
    ops.init = OnInit;
    ops.getattr = OnGetattr;
    ops.readdir = OnReaddir;
    ops.open = OnOpen;
    ops.truncate = OnTruncate;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.fsync = OnFsync;
    ops.ioctl = OnIoctl;

    // auto_unmount: the mount goes away even when this process is killed.
    std::string mountOptions = "fsname=quor-flashsim,subtype=flashsim,auto_unmount";
    if (getuid() == 0) {
        mountOptions += ",allow_other";
    }
    const char* argv[] = {"quor-flashsim", "-o", mountOptions.c_str()};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    std::unique_ptr<fuse, FuseDeleter> fs(fuse_new(&args, &ops, sizeof ops, &context));
    fuse_opt_free_args(&args);
    if (!fs) {
        fprintf(stderr, "quor-flashsim: cannot set up the file system\n");
        return 1;
    }

    int ready[2] = {-1, -1};
    if (options.background) {
        if (pipe2(ready, O_CLOEXEC) != 0) {
            perror("quor-flashsim: pipe");
            return 1;
        }
        const pid_t child = fork();
        if (child < 0) {
            perror("quor-flashsim: fork");
            return 1;
        }
        if (child > 0) {
            // Return only once the mount is up and the pid file written, so
            // the caller can use the files at once.
            close(ready[1]);
            char byte = 0;
            const bool ok = read(ready[0], &byte, 1) == 1 && byte == 'k';
            close(ready[0]);
            _exit(ok ? 0 : 1);
        }
        close(ready[0]);
        setsid();
    }

    if (fuse_mount(fs.get(), options.mountpoint.c_str()) != 0) {
        fprintf(stderr, "quor-flashsim: cannot mount on %s\n", options.mountpoint.c_str());
        return 1;
    }
    fuse_session* session = fuse_get_session(fs.get());
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0) {
        if (options.pidFile.empty() || WritePidFile(options.pidFile)) {
            if (options.background) {
                if (chdir("/") != 0) {
                    perror("quor-flashsim: chdir");
                }
                const int null = open("/dev/null", O_RDWR);
                if (null >= 0) {
                    dup2(null, STDIN_FILENO);
                    dup2(null, STDOUT_FILENO);
                    dup2(null, STDERR_FILENO);
                    close(null);
                }
                const char ok = 'k';
                if (write(ready[1], &ok, 1) != 1) {
                    // The parent is gone; serve anyway.
                }
                close(ready[1]);
            }
            status = fuse_loop(fs.get()) >= 0 ? 0 : 1;
            if (!options.pidFile.empty()) {
                unlink(options.pidFile.c_str());
            }
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs.get());
    state->Sync();
    return status;
}

}  // namespace flashsim
