// What the kernel's MTD character driver does with each request on one
// partition of the simulated chip, power cuts included.
#include "flash.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace flashsim {
namespace {

// Begin's answers for the request that the power cut interrupts and for one
// that the fault plan fails as a whole.
constexpr int kCut = 1;
constexpr int kFailed = 2;

// A failed request's errno: the plan's failures are EIO.
int Refused(int begin)
{
    return begin == kFailed ? -EIO : begin;
}

// Kernel rule for erase and lock ranges: the start inside the partition and
// the length not beyond its end.
bool RangeValid(uint64_t start, uint64_t length, uint32_t size)
{
    return start < size && length <= size - start;
}

}  // namespace

// The driver refuses lock requests that do not cover whole erase blocks
// rather than widening them.
bool Flash::BlockAligned(uint64_t chipStart, uint64_t length) const
{
    const uint32_t es = state_.geometry().erasesize;
    return chipStart % es == 0 && length % es == 0;
}

bool Flash::Journal(const char* kind, int part, uint64_t address, uint64_t length, uint64_t ns)
{
    if (journal_ < 0) {
        return true;
    }
    char range[64];
    snprintf(range, sizeof range, " 0x%08llX %llu %llu\n", static_cast<unsigned long long>(address),
             static_cast<unsigned long long>(length), static_cast<unsigned long long>(ns));
    const std::string line =
        std::to_string(state_.operations()) + " " + kind + " " + state_.partitions()[part].file + range;
    return write(journal_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int Flash::Begin(OpKind kind, int part, uint64_t address, uint64_t length, uint64_t ns, const FaultRule** failed)
{
    if (plan_.PowerCutDue()) {
        return kCut;
    }
    // A request whose count cannot be saved changes nothing.
    if (!state_.CountOperation() || !state_.AddTime(ns, false)) {
        return -EIO;
    }
    plan_.CountOperation();
    if (!Journal(OpKindName(kind), part, address, length, ns)) {
        return -EIO;
    }
    const FaultRule* rule = plan_.FailRequest(kind, state_.partitions()[part].file);
    if (failed != nullptr) {
        *failed = rule;
    }
    return rule != nullptr ? kFailed : 0;
}

Flash::~Flash()
{
    if (journal_ >= 0) {
        close(journal_);
    }
}

bool Flash::OpenJournal(const std::string& path, std::string& error)
{
    journal_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (journal_ < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

int Flash::CutPower()
{
    powered_ = false;
    state_.Sync();
    return -EIO;
}

uint64_t Flash::FirstLocked(uint64_t chipStart, uint64_t chipEnd) const
{
    const uint32_t es = state_.geometry().erasesize;
    for (uint64_t block = chipStart / es; block * es < chipEnd; ++block) {
        if (state_.Locked(static_cast<uint32_t>(block))) {
            return std::max(chipStart, block * es);
        }
    }
    return chipEnd;
}

bool Flash::RangeLocked(uint64_t chipStart, uint64_t chipEnd) const
{
    return FirstLocked(chipStart, chipEnd) < chipEnd;
}

long Flash::Read(int part, uint64_t offset, std::span<uint8_t> out)
{
    if (!powered_) {
        return -EIO;
    }
    const Partition& p = state_.partitions()[part];
    if (offset >= p.size) {
        return 0;
    }
    const std::size_t n = std::min<uint64_t>(out.size(), p.size - offset);
    const uint64_t ns = state_.geometry().timing.Read(n);
    const uint32_t start = static_cast<uint32_t>(p.offset + offset);
    if (!state_.AddTime(ns, true) || !Journal("read", part, start, n, ns)) {
        return -EIO;
    }
    const FaultPlan::ReadFault fault =
        plan_.ReadFaults(p.file, p.offset, start, static_cast<uint32_t>(start + n), state_.geometry().erasesize);
    if (fault.fail) {
        return -EIO;
    }
    memcpy(out.data(), state_.chip() + start, n);
    // A flip is in what this read returns, not on the chip.
    for (const FaultPlan::Flip& flip : fault.flips) {
        out[flip.chipAddress - start] ^= static_cast<uint8_t>(1u << flip.bit);
    }
    return static_cast<long>(n);
}

long Flash::Write(int part, uint64_t offset, std::span<const uint8_t> data)
{
    if (!powered_) {
        return -EIO;
    }
    const Partition& p = state_.partitions()[part];
    if (offset >= p.size) {
        return -ENOSPC;
    }
    const std::size_t n = std::min<uint64_t>(data.size(), p.size - offset);
    if (n == 0) {
        return 0;
    }
    const uint32_t start = static_cast<uint32_t>(p.offset + offset);
    const uint32_t end = static_cast<uint32_t>(start + n);
    // Programming runs block by block, as the driver does: a locked block
    // stops the request with EROFS, and so does a failing one with EIO, with
    // the blocks before it already programmed. A request refused at its first
    // block changes nothing and does not count as an operation.
    const uint64_t lockedAt = FirstLocked(start, end);
    if (lockedAt == start) {
        return -EROFS;
    }
    uint8_t* chip = state_.chip();
    const int begin = Begin(OpKind::Write, part, start, n, state_.geometry().timing.Program(n));
    if (begin == kCut) {
        const std::size_t kept = std::min<uint64_t>(plan_.keepBytes(), lockedAt - start);
        for (std::size_t i = 0; i < kept; ++i) {
            chip[start + i] &= data[i];
        }
        return CutPower();
    }
    if (begin != 0) {
        return Refused(begin);
    }
    const uint32_t es = state_.geometry().erasesize;
    for (uint32_t at = start; at < end;) {
        const uint32_t block = at / es;
        const uint32_t chunkEnd = std::min<uint64_t>(end, uint64_t{block + 1} * es);
        if (state_.Locked(block)) {
            return -EROFS;
        }
        if (plan_.FailBlock(OpKind::Write, block)) {
            return -EIO;
        }
        if (state_.geometry().checkWrites) {
            for (uint32_t a = at; a < chunkEnd; ++a) {
                if ((chip[a] & data[a - start]) != data[a - start]) {
                    return -EIO;
                }
            }
        }
        for (uint32_t a = at; a < chunkEnd; ++a) {
            chip[a] &= data[a - start];
        }
        at = chunkEnd;
    }
    for (const FaultPlan::Flip& flip : plan_.FlipsAfterWrite(p.file, p.offset, p.size, start, end, es)) {
        if (flip.chipAddress < state_.geometry().size) {
            chip[flip.chipAddress] ^= static_cast<uint8_t>(1u << flip.bit);
        }
    }
    return static_cast<long>(n);
}

int Flash::EraseBlocks(OpKind kind, uint32_t firstBlock, uint32_t blockCount)
{
    const uint32_t es = state_.geometry().erasesize;
    for (uint32_t block = firstBlock; block < firstBlock + blockCount; ++block) {
        if (state_.Locked(block)) {
            return -EROFS;
        }
        if (plan_.FailBlock(kind, block)) {
            return -EIO;
        }
        memset(state_.chip() + uint64_t{block} * es, 0xFF, es);
    }
    return 0;
}

int Flash::Erase(int part, uint64_t start, uint64_t length)
{
    if (!powered_) {
        return -EIO;
    }
    const Partition& p = state_.partitions()[part];
    const uint32_t es = state_.geometry().erasesize;
    if (!RangeValid(start, length, p.size)) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    const uint64_t chipStart = p.offset + start;
    if (chipStart % es != 0 || length % es != 0) {
        return -EINVAL;
    }
    // Block by block, as for programming: the blocks before a locked one are
    // erased when EROFS comes back.
    const uint64_t lockedAt = FirstLocked(chipStart, chipStart + length);
    if (lockedAt == chipStart) {
        return -EROFS;
    }
    const uint32_t first = static_cast<uint32_t>(chipStart / es);
    const uint32_t count = static_cast<uint32_t>(length / es);
    // Each block the request reaches costs a block erase; a locked block
    // stops it, so the blocks up to it are what the chip spends.
    const uint64_t reached = (lockedAt - chipStart + es - 1) / es;
    const int begin = Begin(OpKind::Erase, part, chipStart, length, state_.geometry().timing.Erase(reached));
    if (begin == kCut) {
        memset(state_.chip() + chipStart, 0xFF, std::min<uint64_t>(plan_.keepBytes(), lockedAt - chipStart) / es * es);
        return CutPower();
    }
    if (begin != 0) {
        return Refused(begin);
    }
    return EraseBlocks(OpKind::Erase, first, count);
}

int Flash::Lock(int part, uint64_t start, uint64_t length, bool lock)
{
    if (!powered_) {
        return -EIO;
    }
    const Partition& p = state_.partitions()[part];
    if (!RangeValid(start, length, p.size)) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    if (!BlockAligned(p.offset + start, length)) {
        return -EINVAL;
    }
    const OpKind kind = lock ? OpKind::Lock : OpKind::Unlock;
    // Lock bits are not timed: next to an erase they cost nothing.
    const int begin = Begin(kind, part, p.offset + start, length, 0);
    if (begin == kCut) {
        return CutPower();
    }
    if (begin != 0) {
        return Refused(begin);
    }
    const uint32_t es = state_.geometry().erasesize;
    const uint64_t chipEnd = p.offset + start + length;
    for (uint64_t block = (p.offset + start) / es; block * es < chipEnd; ++block) {
        if (plan_.FailBlock(kind, static_cast<uint32_t>(block))) {
            return -EIO;
        }
        if (!state_.SetLocked(static_cast<uint32_t>(block), lock)) {
            return -EIO;
        }
    }
    return 0;
}

int Flash::IsLocked(int part, uint64_t start, uint64_t length) const
{
    if (!powered_) {
        return -EIO;
    }
    const Partition& p = state_.partitions()[part];
    if (!RangeValid(start, length, p.size)) {
        return -EINVAL;
    }
    if (length == 0) {
        return 0;
    }
    if (!BlockAligned(p.offset + start, length)) {
        return -EINVAL;
    }
    return RangeLocked(p.offset + start, p.offset + start + length) ? 1 : 0;
}

int Flash::Resize(int part, const ResizeRecord& record)
{
    if (!powered_) {
        return -EIO;
    }
    const uint32_t es = state_.geometry().erasesize;
    if (record.size == 0 || record.offset % es != 0 || record.size % es != 0 ||
        uint64_t{record.offset} + record.size > state_.geometry().size) {
        return -EINVAL;
    }
    // A resize changes only the kernel's partition table, not the chip.
    const int begin = Begin(OpKind::Resize, part, record.offset, record.size, 0);
    if (begin == kCut) {
        return CutPower();
    }
    if (begin != 0) {
        return Refused(begin);
    }
    return state_.SetWindow(part, record.offset, record.size) ? 0 : -EIO;
}

int Flash::UpdateFisEntry(int part, const FisUpdateRecord& record)
{
    if (!powered_) {
        return -EIO;
    }
    // The directory is the first erase block of the partition the request is
    // sent to, the FIS directory partition.
    const Partition& p = state_.partitions()[part];
    const uint32_t es = state_.geometry().erasesize;
    uint8_t* block = state_.chip() + p.offset;
    const std::span<const uint8_t> directory(block, std::min(es, p.size));
    const std::string_view wanted(record.name, strnlen(record.name, sizeof record.name));
    const auto entries = FisParse(directory);
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const FisEntry& e) {
        return NameEqualsIgnoreCase(e.name, wanted);
    });
    if (found == entries.end()) {
        return -ENOENT;
    }
    if (RangeLocked(p.offset, p.offset + directory.size())) {
        return -EROFS;
    }
    std::vector<uint8_t> updated(directory.begin(), directory.end());
    FisPatch(std::span<uint8_t, kFisEntrySize>(updated.data() + found->position, kFisEntrySize),
             record.flashBase, record.size, record.dataLength);
    // The directory block is erased and programmed again as a whole.
    const Timing& t = state_.geometry().timing;
    const FaultRule* failed = nullptr;
    const int begin = Begin(OpKind::FisUpdate, part, p.offset, directory.size(),
                            t.Erase(1) + t.Program(directory.size()), &failed);
    if (begin == kCut) {
        // Torn rewrite: erased, then only the first bytes programmed again.
        if (plan_.keepBytes() > 0) {
            memset(block, 0xFF, directory.size());
            memcpy(block, updated.data(), std::min<uint64_t>(plan_.keepBytes(), updated.size()));
        }
        return CutPower();
    }
    // A rewrite that fails fails as the appliance kernel's does when the
    // program after the erase fails: the only copy of the directory is left
    // erased, or with the rule's keep= its first bytes programmed again, as
    // an interrupted program leaves it.
    if (begin == 0) {
        failed = plan_.FailBlock(OpKind::FisUpdate, p.offset / es);
    }
    if (failed != nullptr) {
        memset(block, 0xFF, directory.size());
        memcpy(block, updated.data(), std::min<uint64_t>(failed->keep, updated.size()));
        return -EIO;
    }
    if (begin != 0) {
        return begin;
    }
    memset(block, 0xFF, directory.size());
    memcpy(block, updated.data(), updated.size());
    return 0;
}

}  // namespace flashsim
