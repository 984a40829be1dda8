// What the kernel's MTD character driver does with each request on one
// partition of a NOR chip: byte windows, bit-clearing programming, block
// erase and locking, the appliance kernel's resize and FIS entry update, with
// the fault plan applied. Results are 0 (or a count) or a negated errno.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "faults.h"
#include "state.h"

namespace flashsim {

// Records of the appliance kernel's own requests (native byte order).
struct ResizeRecord {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(ResizeRecord) == 8);

struct FisUpdateRecord {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
};
static_assert(sizeof(FisUpdateRecord) == 28);

inline constexpr unsigned long kResizeRequest = 0x40084D16;
inline constexpr unsigned long kFisUpdateRequest = 0x401C4D17;

class Flash {
public:
    Flash(State& state, FaultPlan plan) : state_(state), plan_(std::move(plan)) {}
    ~Flash();
    Flash(const Flash&) = delete;
    Flash& operator=(const Flash&) = delete;

    bool powered() const { return powered_; }
    State& state() { return state_; }

    // Reads take device time and are journaled, but are no operations: a
    // power cut neither counts nor interrupts them. The plan's read rules
    // may fail one or flip a bit in what it returns.
    long Read(int part, uint64_t offset, std::span<uint8_t> out);
    long Write(int part, uint64_t offset, std::span<const uint8_t> data);
    int Erase(int part, uint64_t start, uint64_t length);
    int Lock(int part, uint64_t start, uint64_t length, bool lock);
    // 1 when any block of the range is locked, else 0.
    int IsLocked(int part, uint64_t start, uint64_t length) const;
    int Resize(int part, const ResizeRecord& record);
    int UpdateFisEntry(int part, const FisUpdateRecord& record);

    // Appends "N KIND FILE ADDRESS LENGTH NS" for every counted operation
    // and every read to `path` (created or truncated, never through a link),
    // so a run's operations can be named and timed afterwards: N is the
    // operation's number (for a read, the number of operations before it),
    // ADDRESS (hex) and LENGTH the chip bytes it reaches, NS its modelled
    // device time in nanoseconds.
    bool OpenJournal(const std::string& path, std::string& error);

private:
    // The checks every request that changes the chip passes once its
    // arguments are valid: power, the cut, the file-wide faults.
    // `address`, `length` and `ns` are what the journal and the device time
    // record for it. 0 to go ahead, a negative errno, or the cut or the
    // plan's failure (flash.cpp), which each request carries out its own way.
    // `failed`, when given, gets the plan's rule that fails the request.
    int Begin(OpKind kind, int part, uint64_t address, uint64_t length, uint64_t ns,
              const FaultRule** failed = nullptr);
    bool Journal(const char* kind, int part, uint64_t address, uint64_t length, uint64_t ns);
    int CutPower();
    // Chip address where the first locked block of [chipStart, chipEnd)
    // begins (not before chipStart), or chipEnd when none is locked.
    uint64_t FirstLocked(uint64_t chipStart, uint64_t chipEnd) const;
    bool RangeLocked(uint64_t chipStart, uint64_t chipEnd) const;
    bool BlockAligned(uint64_t chipStart, uint64_t length) const;
    int EraseBlocks(OpKind kind, uint32_t firstBlock, uint32_t blockCount);

    State& state_;
    FaultPlan plan_;
    bool powered_ = true;
    int journal_ = -1;
};

}  // namespace flashsim
