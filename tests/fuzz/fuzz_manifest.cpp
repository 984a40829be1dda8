// Signed-manifest parser. Properties: a manifest that parses is written back
// byte for byte by the formatter (one spelling per manifest, so what was
// signed is what is checked), every parsed path is valid and the paths
// ascend strictly.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "quor/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzz::AsText(data, size);
    std::vector<quor::manifest::Entry> entries;
    quor::manifest::Header header;
    std::string error;
    if (!quor::manifest::Parse(input, entries, header, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(quor::manifest::Format(entries, header) == input);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        FUZZ_CHECK(quor::manifest::IsValidPath(entries[i].path));
        FUZZ_CHECK(i == 0 || entries[i - 1].path < entries[i].path);
    }
    return 0;
}
