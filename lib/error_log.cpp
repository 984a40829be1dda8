// Appending one line to a log file that must survive a power loss.
#include "quor/error_log.h"

#include <cstdio>
#include <memory>

#include <unistd.h>

#include "quor/error.h"

namespace {
constexpr char kUnit[] = "error_log_set";
}

int QLIBCErrorLogSet(const char* path, const char* text)
{
    if (path == nullptr || text == nullptr) {
        QLIBC_ERR_RECORD(QLIBC_ERR_BAD_ARGUMENT, kUnit);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(path, "a+"), fclose);
    if (!file) {
        QLIBC_ERR_RECORD(QLIBC_ERR_OPEN, kUnit);
        return -1;
    }
    if (fputs(text, file.get()) == EOF || fputc('\n', file.get()) == EOF) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
        return -1;
    }
    // An entry that never reaches the disk is a lost entry: report it.
    if (fflush(file.get()) != 0 || fsync(fileno(file.get())) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
        return -1;
    }
    if (fclose(file.release()) != 0) {
        QLIBC_ERR_RECORD(QLIBC_ERR_WRITE, kUnit);
        return -1;
    }
    return 0;
}
