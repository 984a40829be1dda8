// quor-plan's reader of raw flash dumps. The first input byte chooses the
// erase-block size, the rest is the dump. Whatever it accepts must hold
// together: every FIS entry and every device window lies inside the dump,
// no entry's end wraps the 32-bit addresses, and the directory names its
// own partition.
#include <cstring>
#include <vector>

#include "flash/flash_dump.h"
#include "flash/fis.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    quor::flash::FlashDump dump;
    dump.eraseSize = 256u << (data[0] % 5);
    dump.bytes.assign(data + 1, data + size);
    std::string error;
    if (!quor::flash::FlashDumpParse(dump, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const uint64_t length = dump.bytes.size();
    FUZZ_CHECK(length % dump.eraseSize == 0);
    FUZZ_CHECK(quor::flash::FindFisEntry(dump.fis, quor::flash::kFisDirectoryName) >= 0);
    for (const FISDirEntry& entry : dump.fis) {
        FUZZ_CHECK(entry.flash_base >= dump.base && entry.flash_base - dump.base + entry.size <= length);
        FUZZ_CHECK(uint64_t{entry.flash_base} + entry.size <= uint64_t{UINT32_MAX} + 1);
    }
    for (const auto& window : dump.devices) {
        FUZZ_CHECK(!window || window->offset + window->size <= length);
    }
    return 0;
}
