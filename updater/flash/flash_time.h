// How long an update keeps the flash busy, and for how long of that a power
// cut leaves a flash that boots neither the old images nor the new ones. The
// reads before the flash stage (directory, boot loader, raw copies) and then
// the update's program (UpdateProgramCompute) are replayed on a copy of the
// chip, each request costed with the flash simulator's timing model; then
// the rollback's program (RollbackProgramCompute) on what the update left.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flash/flash_dump.h"
#include "flash/plan_compute.h"

namespace quor::flash {

// What a run of flash requests costs, and its window: every request during
// which a cut leaves a flash that boots neither image set. Every FIS
// directory rewrite is in it, whatever entry it changes: the directory's
// only copy is erased and programmed again, and a cut between the two leaves
// it torn.
struct FlashCost {
    uint64_t wholeNs = 0;   // every request: reads, erases, programs, FIS rewrites
    uint64_t windowNs = 0;  // the requests inside the window
    uint64_t erases = 0;    // erase requests
    uint64_t programs = 0;  // program requests
    uint64_t fisUpdates = 0;
    // The flash operations (bounds, unlocks, erases, programs, FIS rewrites,
    // counted from 1 as the simulator's power-cut numbers them) that open and
    // close the window; 0 when there is none. A cut after windowFirst - 1
    // operations still boots what the run started from, one after
    // windowLast what it ends with.
    uint64_t windowFirst = 0, windowLast = 0;
};

// An image set is the boot loader, the kernel and the ramdisk, and every
// other partition the plan writes (vendor): each as its FIS entry gives it.
struct FlashTime : FlashCost {
    // Per plan row: written, but found holding its image already (only verified).
    std::vector<bool> inPlace;
    // The rollback from the raw copies, on the chip as the whole update left
    // it; its operations are counted from its own first.
    FlashCost rollback;
};

// The update's flash requests for a plan that fits; `images` holds each
// row's image (empty for rows without one). `backup`: the raw copies are read
// first, as a normal (not a group) update does: each partition twice, the
// copy and the read it is held to.
FlashTime FlashTimeCompute(const FlashPlan& plan, const FlashDump& dump, std::span<const std::vector<uint8_t>> images,
                           const FlashTiming& timing, bool backup = true);

}  // namespace quor::flash
