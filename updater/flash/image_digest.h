// The digest of an image file as the plan saw it: the writer holds every
// read of the image to it, so the bytes written and verified are the bytes
// planned even when the file changes in place (same size, other bytes)
// during the backup or the write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "image_tables.h"

namespace quor::flash {

// The image's size and its cksum CRC (libquor's, the checksum program's
// engine, fast enough to be taken on every pass over an image).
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
