// Names in the RedBoot FIS directory: the entries the flash plan looks for
// and the case-blind lookup the boot loader's own tools use. No device.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/mtd.h"

namespace quor::flash {
inline constexpr char kBootLoaderFile[] = "RedBoot.msys";
inline constexpr char kFisDirectoryName[] = "FIS Directory";
inline constexpr char kBootLoaderName[] = "RedBoot";

// The name of a FIS entry: at most 16 bytes, NUL-terminated or not.
std::string FisName(const FISDirEntry& entry);
// Index of the first entry named `name` (case ignored), or -1; logs nothing.
int FindFisEntry(std::span<const FISDirEntry> fis, const char* name);
// Whether `entry` already holds these bounds and data length: then
// rewriting it would only cost a directory erase.
bool EntryHolds(const FISDirEntry& entry, uint32_t start, uint32_t size, uint32_t length);
inline bool EntryHolds(const FISDirEntry& entry, const FISDirEntry& want)
{
    return EntryHolds(entry, want.flash_base, want.size, want.data_length);
}
// Whether `current` lost an entry of `old`: a rewrite that erased the
// directory's only block and then failed, or a power cut during one.
bool DirectoryTorn(std::span<const FISDirEntry> old, std::span<const FISDirEntry> current);
// The partitions an update copies raw before its first erase, in the order
// it copies them: every entry's, whole, in directory order.
std::vector<std::string> BackupNames(std::span<const FISDirEntry> fis);
}  // namespace quor::flash
