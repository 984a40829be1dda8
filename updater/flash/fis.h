// Names in the RedBoot FIS directory: the entries the flash plan looks for
// and the case-blind lookup the boot loader's own tools use. No device.
#pragma once

#include <span>
#include <string>

#include "flash/mtd.h"

namespace quor::flash {
inline constexpr char kBootLoaderFile[] = "RedBoot.msys";
inline constexpr char kFisDirectoryName[] = "FIS Directory";
inline constexpr char kBootLoaderName[] = "RedBoot";

// The name of a FIS entry: at most 16 bytes, NUL-terminated or not.
std::string FisName(const FISDirEntry& entry);
// Index of the first entry named `name` (case ignored), or -1; logs nothing.
int FindFisEntry(std::span<const FISDirEntry> fis, const char* name);
}  // namespace quor::flash
