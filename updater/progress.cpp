// What the management interface sees of a run: the progress file, the
// message file and the update log.
#include "progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "quor/error_log.h"
#include "quor/keyvalue.h"
#include "quor/log.h"
#include "quor/trust.h"
#include "quor/unique_fd.h"

namespace {
constexpr char kLogUnit[] = "progress";
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
constexpr char kMessageKey[] = "extramsg";
constexpr char kMessageFormat[] = "%s=\"%s\"\n";
// What the management interface reads: root's, readable by all, whatever the umask.
constexpr mode_t kStatusFileMode = 0644;
}  // namespace

int UpdateFileOverwrite(const char* path, const char* text)
{
    // The file lives in /tmp and the management interface reads it: what
    // another user planted there is replaced, never written through or kept.
    std::string cleared;
    quor::UniqueFd fd = quor::trust::OpenRootFile(path, kStatusFileMode, cleared);
    if (!cleared.empty()) {
        QLOG("[%s] was %s, not a file that only root writes: replaced", path, cleared.c_str());
    }
    if (!fd) {
        QLOG("cannot open or create [%s], errno=%d", path, errno);
        return -1;
    }
    bool locked = flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && retry < kLockRetries; ++retry) {
        usleep(kLockRetrySleepUs);
        locked = flock(fd.Get(), LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        // Anyone may open the file and hold its lock: the record goes into a
        // fresh file renamed over the name rather than being lost. A reader
        // that opens the name again sees it.
        fd.Reset();
        if (!quor::trust::ReplaceFile(path, text, kStatusFileMode)) {
            QLOG("[%s] is held locked and could not be replaced, errno=%d", path, errno);
            return -2;
        }
        QLOG("[%s] was held locked: replaced by a fresh file", path);
        return 0;
    }
    const size_t length = strlen(text);
    const bool failed = write(fd.Get(), text, length) != static_cast<ssize_t>(length);
    flock(fd.Get(), LOCK_UN);
    const bool closeFailed = close(fd.Release()) != 0;
    return failed || closeFailed ? -3 : 0;
}

std::string FormatProgressRecord(char letter, int value)
{
    // The record buffer is 20 bytes: the longest values lose trailing blanks.
    char record[20];
    snprintf(record, sizeof(record), "%c:%d:      ", letter, std::min(value, 100));
    return record;
}

namespace {
// The last record in the file, as far as this process knows: its letter and
// value as the record shows it. A record is told by these two alone, so the
// flash writer's report after every chunk costs no formatting.
struct Written {
    bool known = false;
    char letter = 0;
    int value = 0;
};
Written gLastWritten;
}  // namespace

int UpdateProgressSet(char letter, int value)
{
    const std::string record = FormatProgressRecord(letter, value);
    const int result = UpdateFileOverwrite(quor::paths::kProgressFile, record.c_str());
    gLastWritten = result == 0 ? Written{true, letter, std::min(value, 100)} : Written{};
    return result;
}

int UpdateProgressReport(char letter, int value)
{
    if (gLastWritten.known && gLastWritten.letter == letter && gLastWritten.value == std::min(value, 100)) {
        return 0;
    }
    return UpdateProgressSet(letter, value);
}

void UpdateLogWrite(const char* message)
{
    if (message == nullptr) {
        return;
    }
    char stamp[64] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local) != nullptr) {
        strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    }
    try {
        std::string entry;
        entry.reserve(strlen(message) + 24);
        entry.append(stamp).append("\t").append(message);
        QLIBCErrorLogSet(quor::paths::kUpdateLog, entry.c_str());
    } catch (const std::bad_alloc&) {
        // No memory for the entry: the history misses one line, the run goes on.
    }
}

void StatusFileClaim(const char* path)
{
    std::string why;
    if (quor::trust::OpenTrusted(AT_FDCWD, path, quor::trust::Kind::File, why) || errno == ENOENT) {
        return;
    }
    std::string cleared;
    if (quor::trust::ClearName(path, cleared)) {
        QLOG("[%s] was %s (%s): removed", path, cleared.c_str(), why.c_str());
    } else {
        QLOG("[%s] is %s (%s) and cannot be removed, errno=%d", path, cleared.c_str(), why.c_str(), errno);
    }
}

int UpdateMessageWrite(const char* path, const char* text)
{
    // Another user's lines are not ours to keep, and a folder or FIFO at the
    // name would refuse every message of the run.
    StatusFileClaim(path);
    return QLIBCFileSetKeyValue(path, kMessageKey, text, kMessageFormat);
}

int UpdateMessageSet(const char* text)
{
    return UpdateMessageWrite(quor::paths::kMessageFile, text);
}
