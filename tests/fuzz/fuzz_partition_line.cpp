// The partitioning tool's list line. Any line must parse or be refused
// without harm; a line printed from parsed numbers must parse to them again,
// with and without the device column.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "fuzz_util.h"
#include "quor/disk.h"

using quor::disk::ParsePartitionLine;
using quor::disk::PartitionLine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    PartitionLine parsed;
    if (!ParsePartitionLine(fuzz::AsText(data, size), parsed)) {
        return 0;
    }
    char text[256];
    for (const char* device : {"/dev/sda3", ""}) {
        snprintf(text, sizeof text, "%s %llu %llu %lld %x Linux raid autodetect\n", device, parsed.start,
                 parsed.start + 1, parsed.sectors, parsed.type);
        PartitionLine again;
        FUZZ_CHECK(ParsePartitionLine(text, again));
        FUZZ_CHECK(again.start == parsed.start && again.sectors == parsed.sectors && again.type == parsed.type);
    }
    return 0;
}
