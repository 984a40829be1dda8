// The payload staging of an update run's post-action: hda1.tgz moved or
// unpacked onto the upgrade volume, its checksum line and its companions.
#include "staging.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "earlier_staging.h"
#include "execute.h"
#include "paths.h"
#include "progress.h"
#include "quor/keyvalue.h"
#include "quor/log.h"
#include "quor/process.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"
#include "settings.h"

using namespace quor::staging;
using quor::paths::kMv;
using quor::paths::kRm;
using quor::paths::kXz;

namespace {
constexpr char kLogUnit[] = "updater";
}  // namespace

namespace quor::staging {

std::string StagedChecksumLine(std::string_view toolLine, std::int64_t size, std::int64_t position,
                               std::int64_t sample)
{
    std::string line(toolLine);
    line += ' ';
    line += std::to_string(size + position);
    line += ' ';
    line += std::to_string(sample);
    line += '\n';
    return line;
}

int UnpackProgress(long long writtenKiB, long long extractKiB)
{
    if (extractKiB <= 0 || writtenKiB <= 0) {
        return 0;
    }
    // A tar larger than announced stays at the end of the unpacking share.
    if (writtenKiB >= extractKiB) {
        return 100 * 7 / 10;
    }
    // The product of a size from VERSION and 100 may not fit in 64 bits, and
    // 32-bit targets have no wider integer: long division, two decimal digits
    // of written/extract, each from ten additions that stay below 2^64.
    const unsigned long long divisor = static_cast<unsigned long long>(extractKiB);
    unsigned long long remainder = static_cast<unsigned long long>(writtenKiB);
    long long percent = 0;
    for (int digit = 0; digit < 2; ++digit) {
        unsigned long long next = 0;
        int quotient = 0;
        for (int i = 0; i < 10; ++i) {
            next += remainder;  // both terms below divisor < 2^63
            if (next >= divisor) {
                next -= divisor;
                ++quotient;
            }
        }
        percent = percent * 10 + quotient;
        remainder = next;
    }
    return static_cast<int>(percent * 7 / 10);
}

}  // namespace quor::staging

namespace {
// The staged payload's checksum line is formatted into this many bytes.
constexpr std::size_t kChecksumLineSize = 256;
// Root's, readable by the next boot, whatever the umask.
constexpr mode_t kStagedFileMode = 0644;

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

bool Exists(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Takes whatever stands at a staged name off the volume, so that the name is
// made afresh: nothing found there is appended to, written through or moved
// into. A folder goes whole, without crossing into another file system.
bool ClearStagedName(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path.c_str()) == 0 || errno == ENOENT) {
            return true;
        }
    } else {
        const char* const argv[] = {kRm, "-rf", "--one-file-system", "--", path.c_str(), nullptr};
        if (QLIBCExecRedirect(argv, nullptr, 0) == 0) {
            return true;
        }
    }
    QLOG("cannot clear %s [%m]", path.c_str());
    return false;
}

// "mv -f -T SOURCE TARGET" onto a cleared name: -T, so that a folder that
// stood at the target could never take the source inside it.
int MoveOnto(const std::string& source, const std::string& target, std::string& command)
{
    const char* const argv[] = {kMv, "-f", "-T", "--", source.c_str(), target.c_str(), nullptr};
    command = std::string(kMv) + " -f " + source + " " + target;
    if (!ClearStagedName(target)) {
        return QLIBC_EXEC_NOT_STARTED;
    }
    return QLIBCExecRedirect(argv, nullptr, 0);
}

std::string VolumeFile(const char* name)
{
    return std::string(gszVolumePath) + "/" + name;
}

std::string PatchFile(const char* name)
{
    return std::string(gszPatchDir) + "/" + name;
}

// The command as the shell form would have read, for the log.
std::string CommandText(const char* const argv[])
{
    std::string text;
    for (const char* const* arg = argv; *arg != nullptr; ++arg) {
        if (!text.empty()) {
            text += ' ';
        }
        text += *arg;
    }
    return text;
}

// ---------------------------------------------------------------------------
// Payload staging

long long UnpackedSizeKiB(const PatchVersionInfo* patch)
{
    if (patch == nullptr) {
        return 0;
    }
    long long need = 0;
    for (const long long size : {patch->extractsize, patch->packageextractsize, patch->indexdbextractsize,
                                 patch->quorhdpackimgextractsize}) {
        // A sum past the range asks for more room than any volume has.
        if (__builtin_add_overflow(need, size, &need)) {
            return LLONG_MAX - kUnpackMarginKiB;
        }
    }
    // The margin is added to the need later: keep room for it.
    return need > LLONG_MAX - kUnpackMarginKiB ? LLONG_MAX - kUnpackMarginKiB : need;
}

bool ShouldUnpack(const PatchVersionInfo* patch, int decompress)
{
    if (decompress) {
        return true;
    }
    const long long need = UnpackedSizeKiB(patch);
    if (need <= 0) {
        QLOG("Bad parameters %lld", need);
        return false;
    }
    struct statfs fs {};
    if (statfs(gszVolumePath, &fs) != 0) {
        QLOG("Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const unsigned long long freeKiB =
        static_cast<unsigned long long>(fs.f_bsize) * static_cast<unsigned long long>(fs.f_bavail) / 1024;
    if (freeKiB <= LLONG_MAX && RoomToUnpack(need, static_cast<long long>(freeKiB))) {
        return true;
    }
    QLOG("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need + kUnpackMarginKiB),
         freeKiB);
    return false;
}

int MovePayload(const std::string& source, std::string& staged)
{
    const std::string target = VolumeFile(kStagedTarGz);
    QLOG("Move hda1.tgz to %s", kStagedTarGz);
    std::string command;
    if (MoveOnto(source, target, command) != 0) {
        QLOG("UPDTExecute(%s) fail.", command.c_str());
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    staged = target;
    return 0;
}

// In the unpacking child: becomes xz, with its standard output on the
// target, created here on the name the parent cleared. The child is xz
// itself, so that the parent can stop it: a helper process in between would
// leave xz writing on after the helper was killed.
[[noreturn]] void ExecDecompressor(const char* const argv[], const std::string& target)
{
    const quor::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (out && dup2(out.Get(), STDOUT_FILENO) == STDOUT_FILENO) {
        execv(argv[0], const_cast<char* const*>(argv));
    }
    _exit(127);
}

// The decompressor that could not be waited for is killed and collected, so
// that it does not go on writing into a target that is about to be removed.
void StopDecompressor(pid_t pid, const quor::UniqueFd& childFd)
{
    // Through the pidfd where there is one: a child reaped elsewhere may
    // have left its pid to another process.
    if (childFd) {
        syscall(SYS_pidfd_send_signal, childFd.Get(), SIGKILL, nullptr, 0);
    } else {
        kill(pid, SIGKILL);
    }
    int status = 0;
    pid_t ended;
    do {
        ended = waitpid(pid, &status, 0);
    } while (ended < 0 && errno == EINTR);
    if (ended < 0 && childFd) {
        // Reaped by someone else, or not waitable at all: at least see it gone.
        pollfd entry{childFd.Get(), POLLIN, 0};
        poll(&entry, 1, 10000);
    }
}

// Sleeps up to a second, or until the child ends.
void WaitAWhile(const quor::UniqueFd& childFd)
{
    if (childFd) {
        pollfd entry{childFd.Get(), POLLIN, 0};
        if (poll(&entry, 1, 1000) >= 0 || errno == EINTR) {
            return;
        }
    }
    sleep(1);
}

int UnpackPayload(const std::string& source, long long extractKiB, std::string& staged)
{
    QLOG("Decompress hda1.tgz to QuorUpgrade.tar");
    const std::string target = VolumeFile(kStagedTar);
    const char* const argv[] = {kXz, "-cd", source.c_str(), nullptr};
    if (!ClearStagedName(target)) {
        QLOG("UPDTExecute(%s > %s) fail.", CommandText(argv).c_str(), target.c_str());
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    const int pid = QLIBCProcForkCloseIO();
    if (pid < 0) {
        QLOG_LIBFAIL("QLIBCProcFork fail");
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    if (pid == 0) {
        ExecDecompressor(argv, target);
    }
    // Readable when the child ends: the poll below then returns at once
    // instead of finishing its second.
    const quor::UniqueFd childFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    int status = 0;
    for (;;) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            break;
        }
        if (ended < 0) {
            if (errno == EINTR) {
                continue;
            }
            QLOG("failed to wait for the decompressor (pid %d) [%m]", pid);
            StopDecompressor(pid, childFd);
            return UPDT_ERR_STAGE_PAYLOAD;
        }
        struct stat st {};
        long long writtenKiB = 0;
        if (stat(target.c_str(), &st) == 0) {
            writtenKiB = static_cast<long long>(st.st_size) / 1024;
        } else if (errno != ENOENT) {
            QLOG("failed to stat %s, err=%m", target.c_str());
        }
        UpdateProgressSet('C', UnpackProgress(writtenKiB, extractKiB));
        WaitAWhile(childFd);
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const std::string command = CommandText(argv) + " > " + target;
        QLOG("UPDTExecute(%s) fail.", command.c_str());
        if (WIFSIGNALED(status)) {
            QLOG("the decompressor ended through signal %d", WTERMSIG(status));
        }
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    staged = target;
    return 0;
}

// A stream from QLIBCProcPopen, always collected.
struct ToolCloser {
    void operator()(FILE* stream) const { QLIBCProcPclose(stream); }
};

// The steps of the checksum line, run inside the staged file's folder; the
// caller returns to where it came from.
bool WriteChecksumInFolder(const std::string& folder, const std::string& base)
{
    if (!QLIBCFileIsRegular(base.c_str())) {
        QLOG("%s not exists!", base.c_str());
        return false;
    }
    std::unique_ptr<FILE, ToolCloser> tool(QLIBCProcPopen(quor::checksum::kCksumTool, "r", "-o", "3",
                                                          base.c_str(), static_cast<char*>(nullptr)));
    if (!tool) {
        QLOG("cksum popen failed!");
        return false;
    }
    std::string toolLine;
    bool any = false;
    {
        // Lines of any length; the last one is the tool's answer.
        std::unique_ptr<char, FreeDeleter> buffer;
        size_t capacity = 0;
        for (;;) {
            char* raw = buffer.release();
            const ssize_t got = getline(&raw, &capacity, tool.get());
            buffer.reset(raw);
            if (got < 0) {
                break;
            }
            toolLine.assign(raw, static_cast<size_t>(got));
            if (!toolLine.empty() && toolLine.back() == '\n') {
                toolLine.pop_back();
            }
            any = true;
        }
    }
    // A tool that failed or printed nothing gives a line the next boot
    // could never verify.
    const int toolStatus = QLIBCProcPclose(tool.release());
    if (toolStatus != 0 || !any) {
        QLOG("cksum -o 3 %s gave no checksum (status %d)", base.c_str(), toolStatus);
        return false;
    }
    std::int64_t position = -1;
    std::int64_t sample = 0;
    std::int64_t size = 0;
    if (QUORChecksumFileSample(base.c_str(), &position, &sample, &size) != QUOR_CKSUM_OK) {
        QLOG("Failed to calculate checksum of %s", base.c_str());
        return false;
    }
    const std::string path = (folder == "/" ? std::string() : folder) + "/" + kChecksumFile;
    const std::string line = StagedChecksumLine(toolLine, size, position, sample);
    // A cut line never verifies: refuse it rather than write it.
    if (line.size() >= kChecksumLineSize) {
        QLOG("checksum line of %s is too long", base.c_str());
        return false;
    }
    // A fresh file renamed over the name: what stood there is never kept.
    if (!ClearStagedName(path) || !quor::trust::ReplaceFile(path.c_str(), line, kStagedFileMode)) {
        QLOG("Failed to open file %s", path.c_str());
        return false;
    }
    return true;
}

int WriteStagedChecksum(const std::string& staged)
{
    bool ok = false;
    std::unique_ptr<char, FreeDeleter> cwd(getcwd(nullptr, 0));
    if (!cwd) {
        QLOG("Failed to getcwd [%m]");
    } else {
        const std::size_t slash = staged.rfind('/');
        std::string folder;
        std::string base;
        try {
            folder = slash == 0 ? "/" : staged.substr(0, slash);
            base = staged.substr(slash + 1);
        } catch (const std::bad_alloc&) {
            QLOG("Failed to strdup [%m]");
        }
        if (!base.empty()) {
            if (chdir(folder.c_str()) != 0) {
                QLOG("Failed to chdir [%m]");
            } else {
                ok = WriteChecksumInFolder(folder, base);
                if (chdir(cwd.get()) != 0) {
                    QLOG("Failed to chdir back to %s [%m]", cwd.get());
                    ok = false;
                } else if (ok) {
                    QLOG("checksum of %s is written", staged.c_str());
                }
            }
        }
    }
    if (!ok) {
        QLOG("Failed to write checksum of %s under %s", staged.c_str(), gszVolumePath);
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    return 0;
}

void MoveCompanions()
{
    struct Companion {
        const char* source;
        const char* staged;
    };
    static constexpr Companion kCompanions[] = {
        {kPackages, kStagedPackages},
        {kIndexdb, kStagedIndexdb},
        {kHdpackImg, kStagedHdpackImg},
    };
    for (const Companion& companion : kCompanions) {
        const std::string source = PatchFile(companion.source);
        if (!Exists(source)) {
            continue;
        }
        const std::string target = VolumeFile(companion.staged);
        std::string command;
        if (MoveOnto(source, target, command) != 0) {
            QLOG("mv %s to %s/%s fail.", companion.source, gszVolumePath, companion.staged);
        }
    }
}

int StagePayload(const PatchVersionInfo* patch, int decompress)
{
    const EarlierStaging earlier = TakeUpEarlierStaging();
    const std::string payload = PatchFile(kPayload);
    if (earlier == EarlierStaging::kLost) {
        StagedPayloadRemove();
        QLOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    if (earlier == EarlierStaging::kNone && Exists(payload)) {
        std::string staged;
        int rc = ShouldUnpack(patch, decompress)
                     ? UnpackPayload(payload, patch ? patch->extractsize : 0, staged)
                     : MovePayload(payload, staged);
        if (rc == 0) {
            rc = WriteStagedChecksum(staged);
        }
        if (rc != 0) {
            StagedPayloadRemove();
            QLOG("Fail to move/extract hda1 and packages!!");
            return UPDT_ERR_STAGE_PAYLOAD;
        }
    }
    UpdateProgressSet('C', 70);
    MoveCompanions();
    // The success record follows: a power cut after it must find the payload,
    // its checksum line and the companions on the disk, whole.
    if (!FlushFileSystem(gszVolumePath)) {
        StagedPayloadRemove();
        QLOG("Fail to move/extract hda1 and packages!!");
        return UPDT_ERR_STAGE_PAYLOAD;
    }
    return 0;
}
}  // namespace

int PayloadStage(const PatchVersionInfo* patch, int decompress)
{
    try {
        return StagePayload(patch, decompress);
    } catch (const std::bad_alloc&) {
        StagedPayloadRemove();
        return UPDT_ERR_STAGE_PAYLOAD;
    }
}

void StagedPayloadRemove()
{
    try {
        for (const char* name : {kStagedTar, kStagedTarGz, kStagedPackages, kStagedIndexdb, kStagedHdpackImg}) {
            const std::string path = VolumeFile(name);
            if (!Exists(path)) {
                continue;
            }
            if (name == kStagedPackages) {
                if (QLIBCExec(kRm, "-rf", path.c_str(), nullptr, nullptr) != 0) {
                    QLOG("remove %s fail [%m]", path.c_str());
                }
            } else if (unlink(path.c_str()) != 0) {
                QLOG("unlink %s fail [%m]", path.c_str());
            }
        }
    } catch (const std::bad_alloc&) {
        QLOG("out of memory while removing the staged payload");
    }
}
