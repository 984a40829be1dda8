// The flash plan as arithmetic alone: from the FIS directory, the erase-block
// size and the image sizes to where each partition lies and what moves.
#include "flash/plan_compute.h"

#include "flash/writer.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace quor::flash {
namespace {

// The length test comes first because a string_view need not end in a zero byte: strncasecmp then
// reads no further than both views reach, and a name that merely begins like the other does not
// match.
bool SameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Never moved and never asked for blocks: they sit at fixed places the boot
// loader knows.
constexpr const char* kFixedPartitions[] = {"vendor", "RedBoot Config", "FIS Directory"};

// The text is cut at 511 characters. The arguments go through C varargs, so a std::string has to
// be passed as its c_str().
template <typename... Args>
std::string Format(const char* format, Args... args)
{
    char text[512];
    snprintf(text, sizeof text, format, args...);
    return text;
}

// Sets the outcome but leaves the rows, span and totals gathered so far, which callers still log.
// FlashPlanCompute returns right after each call, so the first failure is the one reported. A row
// of -1 means the failure belongs to no single row.
void Fail(FlashPlan& plan, PlanVerdict verdict, const char* operation, std::string message, int row = -1)
{
    plan.verdict = verdict;
    plan.operation = operation;
    plan.message = std::move(message);
    plan.failedRow = row;
}

constexpr char kInitOp[] = "UPDTInitPatchInfo";

}  // namespace

bool IsFixedPartition(const char* name)
{
    return name != nullptr && std::any_of(std::begin(kFixedPartitions), std::end(kFixedPartitions),
                                          [name](const char* fixed) { return strcasecmp(fixed, name) == 0; });
}

// Rounds up: with 0x20000-byte blocks, 0x20001 bytes need 2 blocks and 0 bytes need none. The sum
// is 64-bit, so a size near 4 GiB does not wrap.
int64_t BlocksFor(uint64_t bytes, uint32_t eraseSize)
{
    return eraseSize == 0 ? 0 : static_cast<int64_t>((bytes + eraseSize - 1) / eraseSize);
}

// The flash size is rounded down, since a partial block at the end cannot be used.
bool FitsFlash(int64_t totalBlocks, uint32_t flashSize, uint32_t eraseSize)
{
    return eraseSize != 0 && totalBlocks <= static_cast<int64_t>(flashSize / eraseSize);
}

// The flash is taken to run from the start of the boot loader to the end of the FIS directory: a
// boot loader at 0 and a 0x20000-byte directory at 0x7E0000 give 0x800000. If the directory is
// missing, empty or not above the boot loader, the size is left unset, and callers treat 0 as
// failure. Of several entries with the same name, the last one counts.
FlashSpan FlashSpanOf(std::span<const FISDirEntry> fis)
{
    FlashSpan span;
    for (const FISDirEntry& entry : fis) {
        const std::string name = FisName(entry);
        if (SameName(name, kFisDirectoryName)) {
            span.addrMtd7 = entry.flash_base;
            span.sizeMtd7 = entry.size;
        } else if (SameName(name, kBootLoaderName)) {
            span.addrMtd0 = entry.flash_base;
        }
    }
    if (span.sizeMtd7 != 0 && span.addrMtd7 > span.addrMtd0) {
        span.size = span.sizeMtd7 + span.addrMtd7 - span.addrMtd0;
    }
    return span;
}

// The table ends at `count` or at the first row without a partition name, whichever comes first.
// The bound is tested before the row is read, so a full table needs no terminating row.
int PlanRowsInUse(const BootImageEntry* table, int count)
{
    int rows = 0;
    while (rows < count && table[rows].part != nullptr) {
        ++rows;
    }
    return rows;
}

// The balance is the partition's whole blocks less those its recorded data needs: 0x100000 bytes
// holding 0x90000 with 0x20000-byte blocks gives 8 - 5 = 3 to spare. `eraseSize` must not be 0
// here or in WriteRow; FlashPlanCompute rules that out first.
BootImageEntry KeepRow(const BootImageEntry& row, const FISDirEntry& entry, uint32_t eraseSize)
{
    BootImageEntry kept = row;
    kept.size = entry.size;
    kept.datalen = static_cast<int32_t>(entry.data_length);
    kept.balance = static_cast<int32_t>(entry.size / eraseSize - BlocksFor(entry.data_length, eraseSize));
    kept.start = entry.flash_base;
    kept.extra = 0;
    kept.fneedupdate = 0;
    return kept;
}

// A negative balance is the number of blocks missing: an image of 0x120001 bytes in a
// 0x100000-byte partition with 0x20000-byte blocks gives 8 - 10 = -2. The balance uses the full
// 64-bit size, while datalen keeps only the low 32 bits and turns negative from 2 GiB on.
BootImageEntry WriteRow(const BootImageEntry& row, const FISDirEntry& entry, uint64_t size, uint32_t eraseSize)
{
    BootImageEntry written = row;
    written.datalen = static_cast<int32_t>(static_cast<uint32_t>(size));
    written.size = entry.size;
    written.balance = static_cast<int32_t>(entry.size / eraseSize - BlocksFor(size, eraseSize));
    written.start = entry.flash_base;
    written.extra = 0;
    written.fneedupdate = 1;
    return written;
}

// Works in place in two passes: first blocks change hands one at a time until no balance is
// negative, then starts and sizes follow from each row's `extra`. On false the table is left with
// some blocks already moved, so the caller must drop it; FlashPlanCompute therefore passes a copy.
bool FlashPlanAdjust(std::span<BootImageEntry> table, uint32_t eraseSize)
{
    const size_t rows = static_cast<size_t>(PlanRowsInUse(table.data(), static_cast<int>(table.size())));
    for (size_t i = 0; i < rows; ++i) {
        while (table[i].balance < 0) {
            // The movable row with the most spare blocks gives one; row 0
            // unless another has strictly more.
            size_t donor = 0;
            for (size_t j = 0; j < rows; ++j) {
                if (j != i && !IsFixedPartition(table[j].part) && table[j].balance > table[donor].balance) {
                    donor = j;
                }
            }
            // A donor has at least one spare block, so giving never takes it below 0 and rows
            // already settled stay settled. Every block taken is given, so the `extra` values of
            // all rows still add up to what they did before.
            if (table[donor].balance < 1) {
                return false;
            }
            --table[donor].balance;
            --table[donor].extra;
            ++table[i].balance;
            ++table[i].extra;
        }
    }
    // The movable partitions stay contiguous: each one that grows pushes
    // those after it back, and whatever moves or changes size is rewritten.
    int64_t shift = 0;
    // `shift` counts the blocks by which the rows so far have grown, so the table must list the
    // movable partitions in flash order. With extras +1, 0, -1 and 0x20000-byte blocks, the first
    // row grows in place, the second starts 0x20000 later, the third starts 0x20000 later and is
    // that much shorter, and rows after it stay put. A negative shift moves rows towards lower
    // addresses.
    for (size_t i = 0; i < rows; ++i) {
        BootImageEntry& row = table[i];
        if (IsFixedPartition(row.part) || (shift == 0 && row.extra == 0)) {
            continue;
        }
        row.fneedupdate = 1;
        // The start uses the shift before this row's own `extra` is added: its growth moves its
        // end and the rows after it, not its own start.
        row.start = static_cast<uint32_t>(row.start + shift * eraseSize);
        shift += row.extra;
        row.size = static_cast<uint32_t>(row.size + int64_t{row.extra} * eraseSize);
    }
    return true;
}

// Returns the first fault as text, or an empty string when the layout holds. Only rows to be
// written are checked, but each against every other directory entry, including those the table
// does not name.
std::string LayoutFault(std::span<const BootImageEntry> rows, std::span<const FISDirEntry> fis, uint32_t eraseSize)
{
    struct Range {
        uint64_t start, end;
        int row;  // -1: an entry no row rewrites
    };
    // Each entry where it stands after the update.
    std::vector<Range> after;
    // Entries begin at their directory positions, and the rows then replace those they name. Ends
    // are 64-bit, so a partition reaching the top of the 32-bit address range does not wrap to 0.
    for (size_t k = 0; k < fis.size(); ++k) {
        after.push_back({fis[k].flash_base, uint64_t{fis[k].flash_base} + fis[k].size, -1});
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        const int k = FindFisEntry(fis, rows[i].part);
        if (k >= 0) {
            after[static_cast<size_t>(k)] = {rows[i].start, uint64_t{rows[i].start} + rows[i].size, static_cast<int>(i)};
        }
    }
    const FlashSpan span = FlashSpanOf(fis);
    const uint64_t spanEnd = uint64_t{span.addrMtd0} + span.size;
    for (size_t k = 0; k < after.size(); ++k) {
        const Range& r = after[k];
        if (r.row < 0 || rows[static_cast<size_t>(r.row)].fneedupdate != 1) {
            continue;
        }
        const char* name = rows[static_cast<size_t>(r.row)].part;
        const uint32_t start = static_cast<uint32_t>(r.start);
        const uint32_t size = static_cast<uint32_t>(r.end - r.start);
        // The zero test has to come first, as the remainders divide by the erase size.
        if (eraseSize == 0 || start % eraseSize != 0 || size % eraseSize != 0) {
            return Format("partition [%s] 0x%08X+0x%08X is not aligned to the erase block 0x%08X", name, start, size,
                          eraseSize);
        }
        if (span.size == 0 || r.start < span.addrMtd0 || r.end > spanEnd) {
            return Format("partition [%s] 0x%08X+0x%08X lies outside the flash 0x%08X+0x%08X", name, start, size,
                          span.addrMtd0, span.size);
        }
        for (size_t j = 0; j < after.size(); ++j) {
            const Range& o = after[j];
            // Ranges exclude their end, so [0x40000, 0x60000) and [0x60000, 0x80000) are
            // neighbours, not an overlap. Empty entries are ignored.
            if (j != k && o.start < o.end && r.start < o.end && o.start < r.end) {
                return Format("partition [%s] 0x%08X+0x%08X overlaps [%s] 0x%08X+0x%08X", name, start, size,
                              FisName(fis[j]).c_str(), static_cast<uint32_t>(o.start),
                              static_cast<uint32_t>(o.end - o.start));
            }
        }
    }
    return {};
}

// Goes through the checks in the order the update meets them and stops at the first failure, with
// the rows planned so far still in the result. `planned` holds each row before blocks move and
// `adjusted` after. UPDTInitPatchInfo copies only `planned` and fails only on an unknown partition
// or too many blocks; later verdicts do not stop it.
FlashPlan FlashPlanCompute(const PlanInput& in)
{
    FlashPlan plan;
    const int rows = PlanRowsInUse(in.table.data(), static_cast<int>(in.table.size()));
    if (rows == 0) {
        return plan;
    }
    if (in.eraseSize == 0) {
        Fail(plan, PlanVerdict::NoEraseSize, kInitOp, "gEraseBlockSize == 0");
        return plan;
    }
    plan.span = FlashSpanOf(in.fis);
    if (plan.span.size == 0) {
        Fail(plan, PlanVerdict::NoFlashSize, kInitOp, "flashsize == 0");
        return plan;
    }

    for (int i = 0; i < rows; ++i) {
        const BootImageEntry& template_ = in.table[static_cast<size_t>(i)];
        PlanRow row;
        row.fisIndex = FindFisEntry(in.fis, template_.part);
        if (row.fisIndex < 0) {
            Fail(plan, PlanVerdict::UnknownPartition, kInitOp,
                 Format("get idx of partition %d [%s] fail", i, template_.part), i);
            return plan;
        }
        const FISDirEntry& entry = in.fis[static_cast<size_t>(row.fisIndex)];
        // A list of images shorter than the table counts as missing images, not as an error.
        const PlanImage image = static_cast<size_t>(i) < in.images.size() ? in.images[static_cast<size_t>(i)] : PlanImage{};
        row.imagePresent = image.present && template_.file != nullptr;
        row.imageRegular = image.regular;
        row.imageSize = image.size;
        const bool bootLoader = row.imagePresent && strcmp(template_.file, kBootLoaderFile) == 0;
        // An image that is present is written without comparison, except the boot loader's, which
        // is written only if it differs. Only written rows set `blocks`, so the total below is
        // about new images rather than all partitions.
        if (row.imagePresent && (!bootLoader || in.bootLoaderDiffers)) {
            row.planned = WriteRow(template_, entry, image.size, in.eraseSize);
            row.blocks = BlocksFor(image.size, in.eraseSize);
        } else {
            row.planned = KeepRow(template_, entry, in.eraseSize);
        }
        row.adjusted = row.planned;
        plan.totalBlocks += row.blocks;
        plan.rows.push_back(row);
    }
    if (!FitsFlash(plan.totalBlocks, plan.span.size, in.eraseSize)) {
        Fail(plan, PlanVerdict::ExceedsFlash, kInitOp,
             Format("the binary size exceeds flash size limit(total = %d)", static_cast<int>(plan.totalBlocks)));
        return plan;
    }

    // The writer moves blocks only when some image does not fit its partition.
    std::vector<BootImageEntry> table;
    for (const PlanRow& row : plan.rows) {
        table.push_back(row.planned);
    }
    const bool resize = std::any_of(table.begin(), table.end(), [](const BootImageEntry& r) { return r.balance < 0; });
    if (resize && !FlashPlanAdjust(table, in.eraseSize)) {
        Fail(plan, PlanVerdict::NegativeBalance, "ErrUPDTAdjustPartitionSize", "negative balance");
        return plan;
    }
    // Set once the balances are settled, even if no block had to move, so a later verdict such as
    // Misplaced still comes with the adjusted rows filled in.
    plan.adjusted = true;
    for (size_t i = 0; i < table.size(); ++i) {
        plan.rows[i].adjusted = table[i];
    }
    if (std::string fault = LayoutFault(table, in.fis, in.eraseSize); !fault.empty()) {
        Fail(plan, PlanVerdict::Misplaced, "UPDTDoPatch", std::move(fault));
        return plan;
    }

    // The writer opens every image it is to write before it erases anything.
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const PlanRow& row = plan.rows[i];
        // This looks at the adjusted rows because FlashPlanAdjust may have marked a kept row for
        // writing. A partition that merely moves needs its image too, so a patch that leaves that
        // image out fails here.
        if (row.adjusted.fneedupdate != 1) {
            continue;
        }
        const std::string path = in.patchDir.empty() ? std::string(row.adjusted.file)
                                                     : in.patchDir + "/" + row.adjusted.file;
        if (!row.imagePresent) {
            Fail(plan, PlanVerdict::NothingToWrite, "UPDTDoPatch",
                 Format("open [%s] error: (%d) %s.", path.c_str(), ENOENT, strerror(ENOENT)), static_cast<int>(i));
            return plan;
        }
        // The datalen test also refuses an image of 2 GiB, whose length turned negative in
        // WriteRow.
        if (row.adjusted.datalen <= 0 || !row.imageRegular || row.imageSize == 0) {
            Fail(plan, PlanVerdict::NothingToWrite, "UPDTDoPatch",
                 Format("nothing to write from [%s]", path.c_str()), static_cast<int>(i));
            return plan;
        }
    }
    // Then it writes row by row; a partition its erase steps cannot cover stops it.
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const BootImageEntry& row = plan.rows[i].adjusted;
        std::vector<EraseStep> steps;
        if (row.fneedupdate != 1) {
            continue;
        }
        // The whole adjusted partition is erased, not just the image's length. The steps are
        // thrown away; only whether they can be laid out matters here.
        switch (PlanErase(row.size, in.eraseSize, steps)) {
        case ErasePlan::GiveUp:
            Fail(plan, PlanVerdict::EraseGeometry, "UPDTDoPatch",
                 "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", static_cast<int>(i));
            return plan;
        case ErasePlan::RestMisaligned:
            Fail(plan, PlanVerdict::EraseGeometry, "UPDTDoPatch",
                 "QUORMTDErasePartition() fail, Erase MTD rest of size fail !!", static_cast<int>(i));
            return plan;
        case ErasePlan::Steps:
            break;
        }
    }
    return plan;
}

}  // namespace quor::flash
