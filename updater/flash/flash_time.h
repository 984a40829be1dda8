// How long an update keeps the flash busy, and for how long of that a power
// cut leaves a flash that boots neither the old images nor the new ones. The
// reads before the flash stage (directory, boot loader, raw copies) and then
// the update's program (UpdateProgramCompute) are replayed on a copy of the
// chip, each request costed with the flash simulator's timing model.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/flash_dump.h"
#include "flash/plan_compute.h"

namespace quor::flash {

struct FlashTime {
    uint64_t wholeNs = 0;   // every request of the update: reads, erases, programs, FIS rewrites
    uint64_t windowNs = 0;  // the requests during which a cut leaves neither image set bootable
    uint64_t erases = 0;    // erase requests
    uint64_t programs = 0;  // program requests
    uint64_t fisUpdates = 0;
    // The flash operations (bounds, unlocks, erases, programs, FIS rewrites,
    // counted from 1 as the simulator's power-cut numbers them) that open and close the window;
    // 0 when there is none. A cut after windowFirst - 1 operations still
    // boots the old images, one after windowLast the new ones.
    uint64_t windowFirst = 0, windowLast = 0;
    // Per plan row: written, but found holding its image already (only verified).
    std::vector<bool> inPlace;
};

// The update's flash requests for a plan that fits; `images` holds each
// row's image (empty for rows without one). `backup`: the raw copies are read
// first, as a normal (not a group) update does.
FlashTime FlashTimeCompute(const FlashPlan& plan, const FlashDump& dump, std::span<const std::vector<uint8_t>> images,
                           const FlashTiming& timing, bool backup = true);

}  // namespace quor::flash
