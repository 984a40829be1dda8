// The FIS directory reader, over a regular file standing in for the
// directory partition. Counting and copying must agree, the copy must be the
// entries as they lie on flash, and a buffer one byte short must be refused.
#include <cstring>
#include <memory>
#include <string>

#include "flash/mtd.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz::ScratchDir() + "/fis";
    fuzz::WriteFile(path, fuzz::AsText(data, size));

    int bytes = -1;
    const int count = QUORMTDGetPartitionInfo(path.c_str(), nullptr, 0, &bytes);
    // An entry whose first byte is 0xFF ends the directory; without one it is unreadable.
    std::size_t end = 0;
    while (end + quor::mtd::kFisEntrySize <= size && data[end] != 0xFF) {
        end += quor::mtd::kFisEntrySize;
    }
    const bool ends = end + quor::mtd::kFisEntrySize <= size;
    if (!ends) {
        FUZZ_CHECK(count == -1);
        return 0;
    }
    FUZZ_CHECK(count >= 0 && static_cast<std::size_t>(bytes) == end &&
               static_cast<std::size_t>(count) * quor::mtd::kFisEntrySize == end);
    if (count == 0) {
        return 0;
    }

    auto buffer = std::make_unique<unsigned char[]>(static_cast<std::size_t>(bytes) + 1);
    int copied = -1;
    FUZZ_CHECK(QUORMTDGetPartitionInfo(path.c_str(), buffer.get(), bytes, &copied) == count);
    FUZZ_CHECK(copied == bytes && std::memcmp(buffer.get(), data, end) == 0);
    FUZZ_CHECK(QUORMTDGetPartitionInfo(path.c_str(), buffer.get(), bytes - 1, &copied) == -1);
    return 0;
}
