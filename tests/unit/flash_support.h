// Helpers shared by the flash unit tests: FIS directory entries laid out in
// erase blocks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "flash/mtd.h"

namespace quor::test {

// An entry `name` of `sizeBlocks` blocks from block `startBlocks`.
inline FISDirEntry FisEntry(const char* name, uint32_t block, uint32_t startBlocks, uint32_t sizeBlocks,
                            uint32_t dataLength)
{
    FISDirEntry e{};
    memcpy(e.name, name, std::min(strlen(name), sizeof e.name));
    e.flash_base = startBlocks * block;
    e.size = sizeBlocks * block;
    e.data_length = dataLength;
    return e;
}

}  // namespace quor::test
