// Fault plan: which requests of a served chip fail, which bits flip after a
// write or in what a read returns, and after how many operations the power
// goes. Counts start with the serve that loads the plan.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state.h"

namespace flashsim {

// Read is no operation (reads are not counted and a power cut spares them),
// but a rule may aim at one.
enum class OpKind { Erase, Write, Lock, Unlock, Resize, FisUpdate, Read };

const char* OpKindName(OpKind kind);

struct FaultRule {
    enum class Action { Fail, Flip };
    enum class Scope { Any, File, Block };
    Action action = Action::Fail;
    OpKind kind = OpKind::Erase;
    Scope scope = Scope::Any;
    std::string file;     // Scope::File
    uint32_t block = 0;   // Scope::Block
    uint64_t nth = 1;     // the k-th matching request triggers
    std::optional<uint32_t> at;  // Flip: byte offset within the partition or block
    int bit = 0;                 // Flip: bit number 0..7
    uint64_t keep = 0;           // failing fis-update: bytes of the new directory programmed
    uint64_t seen = 0;
};

class FaultPlan {
public:
    // Reads the plan for `state`'s chip: a flip's offset must lie inside its
    // target, so a plan that could never do what it says is refused here.
    bool Load(const std::string& path, const State& state, std::string& error);

    // A request of `kind` sent to `file`: the file-wide or chip-wide rule
    // that makes it fail before it touches the chip, or null.
    const FaultRule* FailRequest(OpKind kind, const std::string& file);
    // The request reaches erase block `block`: the rule that fails it there, or null.
    const FaultRule* FailBlock(OpKind kind, uint32_t block);

    struct Flip {
        uint32_t chipAddress;
        int bit;
    };
    // Bits to flip after a successful write of chip bytes [start, end) through
    // `file`, whose window is [windowStart, windowStart + windowSize).
    std::vector<Flip> FlipsAfterWrite(const std::string& file, uint32_t windowStart, uint32_t windowSize,
                                      uint32_t start, uint32_t end, uint32_t erasesize);

    // A read of chip bytes [start, end) through `file`, whose window starts
    // at `windowStart`: whether it fails, and else the bits to flip in what
    // it returns (the chip keeps its bytes).
    struct ReadFault {
        bool fail = false;
        std::vector<Flip> flips;
    };
    ReadFault ReadFaults(const std::string& file, uint32_t windowStart, uint32_t start, uint32_t end,
                         uint32_t erasesize);

    // Whether the request about to run is the one the power cut interrupts.
    bool PowerCutDue() const;
    // The request about to run goes ahead: one more operation.
    void CountOperation() { ++operations_; }
    uint64_t keepBytes() const { return keep_; }

private:
    std::vector<FaultRule> rules_;
    std::optional<uint64_t> powerCutAfter_;
    uint64_t keep_ = 0;
    uint64_t operations_ = 0;
};

}  // namespace flashsim
