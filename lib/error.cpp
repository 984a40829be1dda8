// The per-thread record of the last support-library failure.
#include "quor/error.h"

namespace {
struct ErrorRecord {
    int code = 0;
    const char* file = nullptr;
    int line = 0;
};
thread_local ErrorRecord tRecord;
}  // namespace

void QLIBCErrSet(int code, const char* file, int line)
{
    tRecord = {code, file, line};
}

int QLIBCErrGet()
{
    return tRecord.code;
}

const char* QLIBCErrGetFile()
{
    return tRecord.file;
}

int QLIBCErrGetLine()
{
    return tRecord.line;
}
