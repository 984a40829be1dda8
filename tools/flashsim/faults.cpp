// The fault plan of a served chip: its parser, the check of its rules against
// the chip, and which request or read fails or flips bits when.
#include "faults.h"

#include <algorithm>
#include <sstream>

namespace flashsim {
namespace {

struct KindName {
    OpKind kind;
    const char* name;
};
constexpr KindName kKinds[] = {
    {OpKind::Erase, "erase"},   {OpKind::Write, "write"},   {OpKind::Lock, "lock"},
    {OpKind::Unlock, "unlock"}, {OpKind::Resize, "resize"}, {OpKind::FisUpdate, "fis-update"},
    {OpKind::Read, "read"},
};

bool ParseKind(const std::string& word, OpKind& kind)
{
    for (const KindName& k : kKinds) {
        if (word == k.name) {
            kind = k.kind;
            return true;
        }
    }
    return false;
}

bool ParseTarget(const std::string& word, FaultRule& rule)
{
    if (word == "any") {
        rule.scope = FaultRule::Scope::Any;
        return true;
    }
    if (word.rfind("block:", 0) == 0) {
        const auto block = ParseNumber(word.substr(6));
        if (!block || *block > UINT32_MAX) {
            return false;
        }
        rule.scope = FaultRule::Scope::Block;
        rule.block = static_cast<uint32_t>(*block);
        return true;
    }
    if (word.rfind("mtd", 0) == 0 && word.size() > 3) {
        rule.scope = FaultRule::Scope::File;
        rule.file = word;
        return true;
    }
    return false;
}

// Why a rule cannot act on `state`'s chip, or empty: a block beyond the chip,
// or a flip offset outside its partition or block (for `any`, outside the
// smallest partition, since any of them may be the one written).
std::string OutsideTarget(const FaultRule& rule, const State& state)
{
    const uint32_t es = state.geometry().erasesize;
    if (rule.scope == FaultRule::Scope::Block && rule.block >= state.BlockCount()) {
        return "block:" + std::to_string(rule.block) + " is beyond the chip's " +
               std::to_string(state.BlockCount()) + " blocks";
    }
    if (!rule.at) {
        return {};
    }
    const std::string at = "at=" + std::to_string(*rule.at);
    switch (rule.scope) {
    case FaultRule::Scope::Block:
        return *rule.at < es ? "" : at + " lies outside the erase block (" + std::to_string(es) + " bytes)";
    case FaultRule::Scope::File: {
        const Partition* p = state.FindFile(rule.file);
        if (p == nullptr) {
            return "no partition " + rule.file;
        }
        return *rule.at < p->size ? "" : at + " lies outside " + rule.file + " (" + std::to_string(p->size) + " bytes)";
    }
    case FaultRule::Scope::Any:
        for (const Partition& p : state.partitions()) {
            if (*rule.at >= p.size) {
                return at + " lies outside " + p.file + " (" + std::to_string(p.size) + " bytes)";
            }
        }
        return {};
    }
    return {};
}

// Counts the rule's event; true exactly on its k-th occurrence.
bool Hit(FaultRule& rule)
{
    return ++rule.seen == rule.nth;
}

}  // namespace

const char* OpKindName(OpKind kind)
{
    for (const KindName& k : kKinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
}

bool FaultPlan::Load(const std::string& path, const State& state, std::string& error)
{
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, error)) {
        return false;
    }
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (const auto hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) {
            w.push_back(word);
        }
        if (w.empty()) {
            continue;
        }
        if (w[0] == "power-cut") {
            const auto after = w.size() >= 2 ? ParseNumber(w[1]) : std::nullopt;
            if (!after) {
                error = where + "expected: power-cut N [keep=BYTES]";
                return false;
            }
            powerCutAfter_ = *after;
            for (std::size_t i = 2; i < w.size(); ++i) {
                const auto keep = w[i].rfind("keep=", 0) == 0 ? ParseNumber(w[i].substr(5)) : std::nullopt;
                if (!keep) {
                    error = where + "unknown word '" + w[i] + "'";
                    return false;
                }
                keep_ = *keep;
            }
            continue;
        }
        FaultRule rule;
        if (w[0] == "fail") {
            rule.action = FaultRule::Action::Fail;
        } else if (w[0] == "flip") {
            rule.action = FaultRule::Action::Flip;
        } else {
            error = where + "unknown rule '" + w[0] + "'";
            return false;
        }
        const auto nth = w.size() >= 4 ? ParseNumber(w[3]) : std::nullopt;
        if (w.size() < 4 || !ParseKind(w[1], rule.kind) || !ParseTarget(w[2], rule) || !nth ||
            *nth == 0) {
            error = where + "expected: " + w[0] + " KIND TARGET K (TARGET: mtdN, block:N or any; K >= 1)";
            return false;
        }
        rule.nth = *nth;
        if (rule.action == FaultRule::Action::Flip && rule.kind != OpKind::Write && rule.kind != OpKind::Read) {
            error = where + "only writes and reads flip bits";
            return false;
        }
        for (std::size_t i = 4; i < w.size(); ++i) {
            const auto eq = w[i].find('=');
            // A plain number, not an optional: GCC 12 at -O3 misreads the optional's state.
            const auto parsed = eq == std::string::npos ? std::nullopt : ParseNumber(w[i].substr(eq + 1));
            const bool hasValue = parsed.has_value();
            const uint64_t value = parsed.value_or(0);
            const std::string key = w[i].substr(0, eq);
            const bool flip = rule.action == FaultRule::Action::Flip;
            if (flip && key == "at" && hasValue && value <= UINT32_MAX) {
                rule.at = static_cast<uint32_t>(value);
            } else if (flip && key == "bit" && hasValue && value < 8) {
                rule.bit = static_cast<int>(value);
            } else if (!flip && rule.kind == OpKind::FisUpdate && key == "keep" && hasValue) {
                rule.keep = value;
            } else {
                error = where + "unknown word '" + w[i] + "'";
                return false;
            }
        }
        if (const std::string problem = OutsideTarget(rule, state); !problem.empty()) {
            error = where + problem;
            return false;
        }
        rules_.push_back(std::move(rule));
    }
    return true;
}

// Every matching rule counts the request, so one rule's count does not
// depend on another's; the first that fires is the failure.
const FaultRule* FaultPlan::FailRequest(OpKind kind, const std::string& file)
{
    const FaultRule* failed = nullptr;
    for (FaultRule& rule : rules_) {
        if (rule.action != FaultRule::Action::Fail || rule.kind != kind) {
            continue;
        }
        if ((rule.scope == FaultRule::Scope::Any || (rule.scope == FaultRule::Scope::File && rule.file == file)) &&
            Hit(rule) && failed == nullptr) {
            failed = &rule;
        }
    }
    return failed;
}

const FaultRule* FaultPlan::FailBlock(OpKind kind, uint32_t block)
{
    const FaultRule* failed = nullptr;
    for (FaultRule& rule : rules_) {
        if (rule.action == FaultRule::Action::Fail && rule.kind == kind && rule.scope == FaultRule::Scope::Block &&
            rule.block == block && Hit(rule) && failed == nullptr) {
            failed = &rule;
        }
    }
    return failed;
}

FaultPlan::ReadFault FaultPlan::ReadFaults(const std::string& file, uint32_t windowStart, uint32_t start,
                                           uint32_t end, uint32_t erasesize)
{
    ReadFault fault;
    for (FaultRule& rule : rules_) {
        if (rule.kind != OpKind::Read) {
            continue;
        }
        // The part of the read inside the target; a flip with an offset
        // counts only the reads that return that byte.
        uint64_t from = start;
        uint64_t to = end;
        if (rule.scope == FaultRule::Scope::Block) {
            from = std::max<uint64_t>(start, uint64_t{rule.block} * erasesize);
            to = std::min<uint64_t>(end, uint64_t{rule.block + 1} * erasesize);
        } else if (rule.scope == FaultRule::Scope::File && rule.file != file) {
            continue;
        }
        if (rule.action == FaultRule::Action::Flip && rule.at) {
            const uint64_t byte =
                (rule.scope == FaultRule::Scope::Block ? uint64_t{rule.block} * erasesize : windowStart) + *rule.at;
            if (byte < from || byte >= to) {
                continue;
            }
            from = byte;
        }
        if (from >= to || !Hit(rule)) {
            continue;
        }
        if (rule.action == FaultRule::Action::Fail) {
            fault.fail = true;
        } else {
            fault.flips.push_back({static_cast<uint32_t>(from), rule.bit});
        }
    }
    return fault;
}

std::vector<FaultPlan::Flip> FaultPlan::FlipsAfterWrite(const std::string& file, uint32_t windowStart,
                                                        uint32_t windowSize, uint32_t start, uint32_t end,
                                                        uint32_t erasesize)
{
    std::vector<Flip> flips;
    for (FaultRule& rule : rules_) {
        if (rule.action != FaultRule::Action::Flip || rule.kind != OpKind::Write) {
            continue;
        }
        if (rule.scope == FaultRule::Scope::Block) {
            const uint64_t blockStart = uint64_t{rule.block} * erasesize;
            const uint64_t blockEnd = blockStart + erasesize;
            if (blockEnd <= start || blockStart >= end || !Hit(rule)) {
                continue;
            }
            const uint64_t address = rule.at ? blockStart + *rule.at : std::max<uint64_t>(blockStart, start);
            flips.push_back({static_cast<uint32_t>(address), rule.bit});
        } else if (rule.scope == FaultRule::Scope::Any || rule.file == file) {
            // A resize may have shrunk the window below the offset since the
            // plan was read: the flip stays inside the partition or is dropped.
            if (!Hit(rule) || (rule.at && *rule.at >= windowSize)) {
                continue;
            }
            const uint64_t address = rule.at ? uint64_t{windowStart} + *rule.at : start;
            flips.push_back({static_cast<uint32_t>(address), rule.bit});
        }
    }
    return flips;
}

bool FaultPlan::PowerCutDue() const
{
    return powerCutAfter_ && operations_ >= *powerCutAfter_;
}

}  // namespace flashsim
