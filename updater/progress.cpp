#include "progress.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "paths.h"
#include "quor/error_log.h"
#include "quor/keyvalue.h"

namespace {
constexpr int kLockRetries = 20;
constexpr useconds_t kLockRetrySleepUs = 337;
constexpr char kMessageKey[] = "extramsg";
constexpr char kMessageFormat[] = "%s=\"%s\"\n";
// fopen(path, mode) that refuses a symbolic link: the file lives in /tmp,
// where anyone may plant a link to a file the updater must not write.
FILE* OpenNoFollow(const char* path, int flags, const char* mode)
{
    const int fd = open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (file == nullptr) {
        close(fd);
    }
    return file;
}
}  // namespace

int UpdateFileOverwrite(const char* path, const char* text)
{
    FILE* raw = OpenNoFollow(path, O_RDWR, "r+");
    if (raw == nullptr) {
        raw = OpenNoFollow(path, O_WRONLY | O_CREAT | O_TRUNC, "w");
    }
    if (raw == nullptr) {
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(raw, fclose);
    const int fd = fileno(file.get());
    bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    for (int retry = 0; !locked && retry < kLockRetries; ++retry) {
        usleep(kLockRetrySleepUs);
        locked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    if (!locked) {
        return -2;
    }
    // Flush while the lock is held, so a reader never sees a half record.
    const bool failed = fputs(text, file.get()) == EOF || fflush(file.get()) != 0;
    flock(fd, LOCK_UN);
    const bool closeFailed = fclose(file.release()) != 0;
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
// The last record in the file, as far as this process knows.
char gLastWritten[20] = "";
}  // namespace

int UpdateProgressSet(char letter, int value)
{
    const std::string record = FormatProgressRecord(letter, value);
    const int result = UpdateFileOverwrite(quor::paths::kProgressFile, record.c_str());
    snprintf(gLastWritten, sizeof(gLastWritten), "%s", result == 0 ? record.c_str() : "");
    return result;
}

int UpdateProgressReport(char letter, int value)
{
    if (FormatProgressRecord(letter, value) == gLastWritten) {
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

int UpdateMessageWrite(const char* path, const char* text)
{
    return QLIBCFileSetKeyValue(path, kMessageKey, text, kMessageFormat);
}

int UpdateMessageSet(const char* text)
{
    return UpdateMessageWrite(quor::paths::kMessageFile, text);
}
