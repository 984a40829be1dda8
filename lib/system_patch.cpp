// The files of an unpacked patch that make up the system image proper.
#include "quor/system_patch.h"

#include <cstring>
#include <memory>

#include <dirent.h>

#include "quor/log.h"

namespace {
constexpr char kLogUnit[] = "system_patch_file_get";

bool IsExcluded(const char* name)
{
    for (const char* excluded : quor::system_patch::kExcluded) {
        if (strcmp(name, excluded) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

int SystemPatchFileGet(const char* directory, char table[][quor::system_patch::kSlotSize], int size, int* count)
{
    using quor::system_patch::kSlotSize;
    if (directory == nullptr || table == nullptr || size <= 0 || count == nullptr) {
        QLOG("parameter cannot be NULL");
        return -1;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory), closedir);
    if (!dir) {
        QLOG("failed to open %s directory", directory);
        return -5;
    }
    *count = 0;
    while (const dirent* entry = readdir(dir.get())) {
        // The listing's own type: a link to a file is not a file of the patch.
        if (entry->d_type != DT_REG || IsExcluded(entry->d_name)) {
            continue;
        }
        // The next slot must fit whole: a size that is no multiple of 64
        // must not let the last name run past the caller's buffer.
        if ((static_cast<long long>(*count) + 1) * kSlotSize > size) {
            QLOG("not enough space for rgszPathInfo[][]");
            return -7;
        }
        const size_t length = strlen(entry->d_name);
        if (length >= static_cast<size_t>(kSlotSize)) {
            // A cut name would back up the wrong file, or none.
            QLOG("file name too long for a slot: %s", entry->d_name);
            return -1;
        }
        memcpy(table[*count], entry->d_name, length + 1);
        ++*count;
    }
    return 0;
}
