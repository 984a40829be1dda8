// quor-flashsim's fault plan: parsing, then the plan driven through a short
// run of requests. Any text must load or be refused with a message; a loaded
// plan must answer every request without harm.
#include <string>

#include "../../tools/flashsim/faults.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const std::string path = fuzz::ScratchDir() + "/faults";
    fuzz::WriteFile(path, fuzz::AsText(data, size));
    flashsim::FaultPlan plan;
    std::string error;
    if (!plan.Load(path, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    constexpr uint32_t kEraseSize = 0x10000;
    constexpr flashsim::OpKind kKinds[] = {flashsim::OpKind::Erase,  flashsim::OpKind::Write,
                                           flashsim::OpKind::Lock,   flashsim::OpKind::Unlock,
                                           flashsim::OpKind::Resize, flashsim::OpKind::FisUpdate};
    for (int round = 0; round < 4 && !plan.PowerCutNow(); ++round) {
        for (const flashsim::OpKind kind : kKinds) {
            for (int file = 0; file < 8; ++file) {
                plan.FailRequest(kind, "mtd" + std::to_string(file));
            }
            for (uint32_t block = 0; block < 8; ++block) {
                plan.FailBlock(kind, block);
            }
        }
        for (int file = 0; file < 8; ++file) {
            const uint32_t window = static_cast<uint32_t>(file) * kEraseSize;
            for (const auto& flip : plan.FlipsAfterWrite("mtd" + std::to_string(file), window, window,
                                                         window + kEraseSize, kEraseSize)) {
                FUZZ_CHECK(flip.bit >= 0 && flip.bit < 8);
            }
        }
    }
    return 0;
}
