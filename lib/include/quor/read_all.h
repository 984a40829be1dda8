// Reading an open file to its end: the one loop for every whole-file read
// (images, flash dumps, manifests), which callers wrap in their own checks
// and messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor {

enum class ReadAllResult {
    Ok,
    Failed,    // a read failed; errno tells why
    TooLarge,  // the file holds more than the limit
};

// Replaces `out` with the bytes from `fd`'s position to its end, reading
// at most one byte past `limit`.
ReadAllResult ReadAll(int fd, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);
ReadAllResult ReadAll(int fd, std::string& out, size_t limit = SIZE_MAX);

}  // namespace quor
