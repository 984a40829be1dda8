// The digest of an image file as the plan saw it: the writer holds every
// read of the image to it, so the bytes written and verified are the bytes
// planned even when the file changes in place (same size, other bytes)
// during the backup or the write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image_tables.h"

namespace quor::flash {

// CRC-32C (Castagnoli, as iSCSI and ext4 use it; x86-64 has an instruction
// for it): `crc` of the bytes so far (0 to start), then `bytes`.
uint32_t Crc32c(uint32_t crc, std::span<const uint8_t> bytes);

struct ImageDigest {
    bool taken = false;
    uint64_t size = 0;
    uint32_t crc = 0;
};

// Per row of gFlashTable: the digest of its image, taken with the plan.
extern ImageDigest gImageDigest[kImageTableRows];

// The digest of the whole file `path`, read a piece at a time; false when it
// cannot be read (errno tells why).
bool DigestFile(const std::string& path, ImageDigest& digest);

}  // namespace quor::flash
