// quor-flashsim's fault plan: parsing, then the plan driven through a short
// run of requests. Any text must load or be refused with a message; a loaded
// plan must answer every request without harm.
#include <memory>
#include <string>
#include <vector>

#include "../../tools/flashsim/faults.h"
#include "fuzz_util.h"

namespace {
constexpr uint32_t kEraseSize = 0x10000;
constexpr int kFiles = 8;

// A plan is read against the chip it serves: eight one-block partitions.
const flashsim::State& Chip()
{
    static const std::unique_ptr<flashsim::State> state = [] {
        const std::string dir = fuzz::ScratchDir() + "/chip";
        flashsim::Geometry geometry;
        geometry.size = kFiles * kEraseSize;
        geometry.erasesize = kEraseSize;
        std::vector<flashsim::Partition> partitions;
        for (int i = 0; i < kFiles; ++i) {
            partitions.push_back({"mtd" + std::to_string(i), "part" + std::to_string(i),
                                  static_cast<uint32_t>(i) * kEraseSize, kEraseSize});
        }
        const std::vector<uint8_t> image(geometry.size, 0xFF);
        const std::vector<uint8_t> locks(kFiles, 0);
        std::string error;
        FUZZ_CHECK(flashsim::State::Create(dir, geometry, partitions, image, locks, error));
        auto opened = flashsim::State::Open(dir, false, error);
        FUZZ_CHECK(opened != nullptr);
        return opened;
    }();
    return *state;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    const flashsim::State& chip = Chip();
    const std::string path = fuzz::ScratchDir() + "/faults";
    fuzz::WriteFile(path, fuzz::AsText(data, size));
    flashsim::FaultPlan plan;
    std::string error;
    if (!plan.Load(path, chip, error)) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    constexpr flashsim::OpKind kKinds[] = {flashsim::OpKind::Erase,  flashsim::OpKind::Write,
                                           flashsim::OpKind::Lock,   flashsim::OpKind::Unlock,
                                           flashsim::OpKind::Resize, flashsim::OpKind::FisUpdate};
    for (int round = 0; round < 4 && !plan.PowerCutDue(); ++round) {
        for (const flashsim::OpKind kind : kKinds) {
            for (int file = 0; file < kFiles; ++file) {
                plan.FailRequest(kind, "mtd" + std::to_string(file));
            }
            for (uint32_t block = 0; block < 8; ++block) {
                plan.FailBlock(kind, block);
            }
        }
        for (int file = 0; file < kFiles; ++file) {
            const uint32_t window = static_cast<uint32_t>(file) * kEraseSize;
            for (const auto& flip : plan.FlipsAfterWrite("mtd" + std::to_string(file), window, kEraseSize, window,
                                                         window + kEraseSize, kEraseSize)) {
                FUZZ_CHECK(flip.bit >= 0 && flip.bit < 8);
            }
        }
        plan.CountOperation();
    }
    return 0;
}
