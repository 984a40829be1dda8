// Names in the RedBoot FIS directory: lookups by name and the backup names.
#include "flash/fis.h"

#include <strings.h>

#include <cstring>

namespace quor::flash {

std::string FisName(const FISDirEntry& entry)
{
    return std::string(entry.name, strnlen(entry.name, sizeof entry.name));
}

int FindFisEntry(std::span<const FISDirEntry> fis, const char* name)
{
    if (name == nullptr) {
        return -1;
    }
    const size_t length = strlen(name);
    for (size_t i = 0; i < fis.size(); ++i) {
        const std::string entry = FisName(fis[i]);
        if (entry.size() == length && strncasecmp(entry.data(), name, length) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool EntryHolds(const FISDirEntry& entry, uint32_t start, uint32_t size, uint32_t length)
{
    return entry.flash_base == start && entry.size == size && entry.data_length == length;
}

bool DirectoryTorn(std::span<const FISDirEntry> old, std::span<const FISDirEntry> current)
{
    for (const FISDirEntry& entry : old) {
        if (FindFisEntry(current, FisName(entry).c_str()) < 0) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> BackupNames(std::span<const FISDirEntry> fis)
{
    std::vector<std::string> names;
    for (const FISDirEntry& entry : fis) {
        names.push_back(FisName(entry));
    }
    return names;
}

}  // namespace quor::flash
