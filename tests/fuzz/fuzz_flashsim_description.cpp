// quor-flashsim's chip description: parsing and validation. The parser lives
// in an unnamed namespace of the create command, so its source is compiled
// into this target. A description that validates must describe partitions
// of whole erase blocks inside the chip, each file once, FIS names that fit.
#include "../../tools/flashsim/create.cpp"

#include <set>

#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz::ScratchDir() + "/chip.desc";
    fuzz::WriteFile(path, fuzz::AsText(data, size));
    flashsim::Description d;
    std::string error;
    if (!flashsim::ParseDescription(path, d, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    if (!flashsim::Validate(d, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const flashsim::Geometry& g = d.geometry;
    FUZZ_CHECK(g.erasesize >= flashsim::kFisEntrySize && g.size % g.erasesize == 0 && g.size > 0);
    std::set<std::string> files;
    for (const auto& spec : d.parts) {
        const flashsim::Partition& p = spec.part;
        FUZZ_CHECK(files.insert(p.file).second);
        FUZZ_CHECK(p.size > 0 && p.offset % g.erasesize == 0 && p.size % g.erasesize == 0);
        FUZZ_CHECK(uint64_t{p.offset} + p.size <= g.size);
        FUZZ_CHECK(!spec.inFis || (!p.name.empty() && p.name.size() <= 15));
    }
    return 0;
}
