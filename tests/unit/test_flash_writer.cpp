// The flash writer's arithmetic: the erase steps of a partition and the
// progress value. Writing, reading back and rolling back run inside the
// simulated appliance against the flash simulator.
#include "flash/writer.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using quor::flash::ErasePlan;
using quor::flash::EraseStep;

constexpr uint32_t K = 1024;

struct EraseCase {
    const char* what;
    uint32_t size;
    uint32_t erase;
    ErasePlan plan;
    std::vector<std::pair<uint32_t, uint32_t>> steps;  // start, length
};

TEST(FlashWriter, EraseSteps)
{
    const EraseCase cases[] = {
        {"1.5 MiB, 128 KiB blocks: three big steps", 1536 * K, 128 * K, ErasePlan::Steps,
         {{0, 512 * K}, {512 * K, 512 * K}, {1024 * K, 512 * K}}},
        {"1 MiB + 256 KiB: two big steps, then block by block", 1280 * K, 128 * K, ErasePlan::Steps,
         {{0, 512 * K}, {512 * K, 512 * K}, {1024 * K, 128 * K}, {1152 * K, 128 * K}}},
        {"smaller than one step", 192 * K, 64 * K, ErasePlan::Steps, {{0, 64 * K}, {64 * K, 64 * K}, {128 * K, 64 * K}}},
        {"512 KiB blocks", 1024 * K, 512 * K, ErasePlan::Steps, {{0, 512 * K}, {512 * K, 512 * K}}},
        {"a rest that is no whole number of blocks: retried", 544 * K, 64 * K, ErasePlan::RestMisaligned, {}},
        // Steps across block boundaries, though the rest looks whole.
        {"blocks that do not divide the step: given up", 1536 * K, 192 * K, ErasePlan::GiveUp, {}},
        {"blocks that do not divide the step, rest not whole: given up", 576 * K, 192 * K, ErasePlan::GiveUp, {}},
        {"blocks above 512 KiB: given up", 2048 * K, 1024 * K, ErasePlan::GiveUp, {}},
        {"no block size: given up", 1024 * K, 0, ErasePlan::GiveUp, {}},
        {"empty partition: nothing to erase", 0, 64 * K, ErasePlan::Steps, {}},
    };
    for (const EraseCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<EraseStep> steps = {{1, 1}};  // cleared first
        EXPECT_EQ(quor::flash::PlanErase(c.size, c.erase, steps), c.plan);
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const EraseStep& s : steps) {
            got.emplace_back(s.start, s.length);
        }
        EXPECT_EQ(got, c.steps);
    }
}

TEST(FlashWriter, ProgressValue)
{
    const struct {
        int64_t done, total;
        int value;
    } cases[] = {
        {0, 1000, 60}, {500, 1000, 80}, {999, 1000, 99}, {1000, 1000, 100},
        {5000, 1000, 100},  // partitions larger than the estimate: never above 100
        {0, 0, 60},         {123, 0, 60},  // no total (only empty images): no division
        {int64_t{1} << 40, 7, 100},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quor::flash::FlashProgress(c.done, c.total), c.value) << c.done << "/" << c.total;
    }
}

}  // namespace
