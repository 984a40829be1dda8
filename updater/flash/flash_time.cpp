// How long an update keeps the flash busy, and for how long of that a power
// cut leaves a flash that boots neither image set.
#include "flash/flash_time.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "flash/fis.h"
#include "flash/program.h"
#include "flash/writer.h"
#include "image_tables.h"

namespace quor::flash {
namespace {

// What the boot loader loads; a flash boots an image set when all three
// entries hold exactly its images (and every other written partition its).
constexpr const char* kBootImages[] = {"RedBoot", "zImage", "rd.gz"};
enum class Boots { Old, New, Neither };

int DeviceIndexOf(const char* part)
{
    return DeviceIndex(FlashDeviceFor(part));
}

using Data = std::optional<std::vector<uint8_t>>;

class Replay {
public:
    Replay(const FlashDump& dump, const FlashTiming& timing)
        : dump_(dump), timing_(timing), chip_(dump.bytes), fis_(dump.fis)
    {
        for (int i = 0; i < 6; ++i) {
            windows_[i] = dump.devices[i];
        }
    }

    // The image sets the flash may boot: what it holds now, and what the plan writes.
    void SetImages(const FlashPlan& plan, std::span<const std::vector<uint8_t>> images)
    {
        for (const char* name : kBootImages) {
            images_.push_back({name, true, Contents(name), {}});
        }
        for (const PlanRow& row : plan.rows) {
            const char* part = row.adjusted.part;
            if (row.adjusted.fneedupdate == 1 &&
                std::none_of(images_.begin(), images_.end(),
                             [&](const Image& k) { return strcasecmp(k.name.c_str(), part) == 0; })) {
                images_.push_back({part, false, Contents(part), {}});
            }
        }
        for (Image& k : images_) {
            k.want = k.have;
            for (size_t i = 0; i < plan.rows.size() && i < images.size(); ++i) {
                const BootImageEntry& row = plan.rows[i].adjusted;
                if (row.fneedupdate == 1 && strcasecmp(row.part, k.name.c_str()) == 0) {
                    k.want = images[i];
                }
            }
        }
        boots_ = Evaluate();
    }

    void Read(uint64_t bytes, uint64_t piece)
    {
        for (uint64_t at = 0; at < bytes; at += piece) {
            Count(timing_.Read(std::min(piece, bytes - at)), boots_ == Boots::Neither);
        }
    }

    void Erase(uint64_t offset, uint64_t length)
    {
        std::fill_n(chip_.begin() + static_cast<ptrdiff_t>(offset), length, 0xFF);
        Changed(timing_.Erase(length / dump_.eraseSize), false);
        ++cost_.erases;
    }

    void Program(uint64_t offset, std::span<const uint8_t> data)
    {
        for (size_t i = 0; i < data.size(); ++i) {
            chip_[offset + i] &= data[i];
        }
        Changed(timing_.Program(data.size()), false);
        ++cost_.programs;
    }

    // Bounds and unlocks: operations that take no device time and leave
    // what boots as it is.
    void Operations(uint64_t count) { operations_ += count; }

    // The directory's one block erased and programmed again: unsafe whatever
    // it changes.
    void UpdateEntry(const char* name, uint32_t start, uint32_t size, uint32_t dataLength)
    {
        const int idx = FindFisEntry(fis_, name);
        if (idx >= 0) {
            fis_[static_cast<size_t>(idx)].flash_base = start;
            fis_[static_cast<size_t>(idx)].size = size;
            fis_[static_cast<size_t>(idx)].data_length = dataLength;
        }
        Changed(timing_.eraseNs + timing_.Program(dump_.eraseSize), true);
        ++cost_.fisUpdates;
    }

    // What the run so far cost; the next run counts from nothing.
    FlashCost Take()
    {
        const FlashCost cost = cost_;
        cost_ = {};
        operations_ = 0;
        return cost;
    }

    // The chip offset of a flash address.
    uint64_t Offset(uint32_t address) const { return address - dump_.base; }
    std::optional<DumpWindow>& window(int device) { return windows_[device]; }
    const std::vector<uint8_t>& chip() const { return chip_; }
    const std::vector<FISDirEntry>& fis() const { return fis_; }

private:
    struct Image {
        std::string name;
        bool boot;   // loaded by the boot loader: must hold an image, not nothing
        Data have;   // the old set's
        Data want;   // the new set's
    };

    Data Contents(const std::string& name) const
    {
        const int idx = FindFisEntry(fis_, name.c_str());
        if (idx < 0) {
            return std::nullopt;
        }
        const FISDirEntry& e = fis_[static_cast<size_t>(idx)];
        const uint64_t start = uint64_t{e.flash_base} - dump_.base;
        if (e.flash_base < dump_.base || e.data_length == 0 || e.data_length > e.size ||
            start + e.data_length > chip_.size()) {
            return std::nullopt;
        }
        return std::vector<uint8_t>(chip_.begin() + static_cast<ptrdiff_t>(start),
                                    chip_.begin() + static_cast<ptrdiff_t>(start + e.data_length));
    }

    Boots Evaluate() const
    {
        bool isNew = true, isOld = true;
        for (const Image& k : images_) {
            const Data data = Contents(k.name);
            const bool loads =
                !k.boot || (data && !std::all_of(data->begin(), data->end(), [](uint8_t b) { return b == 0xFF; }));
            isNew = isNew && loads && data == k.want;
            isOld = isOld && loads && data == k.have;
        }
        return isNew ? Boots::New : isOld ? Boots::Old : Boots::Neither;
    }

    // A request that changes the chip lies between two cut points: inside the
    // window when either boots neither image set, or when it is `unsafe`.
    void Changed(uint64_t ns, bool unsafe)
    {
        const Boots before = boots_;
        boots_ = Evaluate();
        const bool inWindow = unsafe || before == Boots::Neither || boots_ == Boots::Neither;
        Count(ns, inWindow);
        ++operations_;
        if (inWindow) {
            cost_.windowFirst = cost_.windowFirst == 0 ? operations_ : cost_.windowFirst;
            cost_.windowLast = operations_;
        }
    }

    void Count(uint64_t ns, bool inWindow)
    {
        cost_.wholeNs += ns;
        if (inWindow) {
            cost_.windowNs += ns;
        }
    }

    const FlashDump& dump_;
    const FlashTiming& timing_;
    std::vector<uint8_t> chip_;
    std::vector<FISDirEntry> fis_;
    std::optional<DumpWindow> windows_[6];
    std::vector<Image> images_;
    Boots boots_ = Boots::Old;
    uint64_t operations_ = 0;
    FlashCost cost_;
};

bool SameEntry(const std::vector<FISDirEntry>& fis, const char* name, uint32_t start, uint32_t size,
               uint32_t dataLength)
{
    const int idx = FindFisEntry(fis, name);
    if (idx < 0) {
        return false;
    }
    return EntryHolds(fis[static_cast<size_t>(idx)], start, size, dataLength);
}

// The directory, counted and then copied, entry by entry up to its end.
void ReadDirectory(Replay& replay, size_t entries)
{
    replay.Read(2 * (entries + 1) * quor::mtd::kFisEntrySize, quor::mtd::kFisEntrySize);
}

// The requests of an update or a rollback, carried out on the replay.
template <class Row>
void Carry(Replay& replay, const FlashPlan& plan, const std::vector<Row>& rows, const std::vector<RowRequest>& requests)
{
    for (const RowRequest& r : requests) {
        const Row& row = rows[r.row];
        switch (r.kind) {
        case RowKind::Check:
        case RowKind::Read:
        case RowKind::Verify:
            replay.Read(r.length, r.length);
            break;
        case RowKind::Resize:
        case RowKind::Unlock:
            replay.Operations(1);
            break;
        case RowKind::Erase:
            replay.Erase(row.base + r.offset, r.length);
            break;
        case RowKind::Program:
            replay.Program(row.base + r.offset, row.bytes.subspan(r.offset, r.length));
            break;
        case RowKind::FisEntry:
            replay.UpdateEntry(plan.rows[r.row].adjusted.part, row.start, row.size, row.dataLength);
            break;
        }
    }
}

// The rollback's requests on the chip as the update left it: each written
// row back to its old entry's bounds, from the raw copy of its device.
void ReplayRollback(Replay& replay, const FlashPlan& plan, const FlashDump& dump, const std::vector<UpdateRow>& update)
{
    std::vector<RollbackRow> rows(update.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const char* part = plan.rows[i].adjusted.part;
        const int idx = FindFisEntry(dump.fis, part);
        const int device = DeviceIndexOf(part);
        if (!update[i].write || idx < 0 || device < 0 || !dump.devices[device]) {
            continue;
        }
        const FISDirEntry& old = dump.fis[static_cast<size_t>(idx)];
        const DumpWindow& copy = *dump.devices[device];
        if (old.flash_base < dump.base) {
            continue;
        }
        rows[i] = {true, replay.Offset(old.flash_base), old.flash_base, old.size, old.data_length,
                   std::span<const uint8_t>(dump.bytes).subspan(copy.offset, copy.size),
                   SameEntry(replay.fis(), part, old.flash_base, old.size, old.data_length)};
    }
    ReadDirectory(replay, replay.fis().size());
    const std::vector<uint8_t> chip = replay.chip();
    Carry(replay, plan, rows, RollbackProgramCompute(rows, chip, dump.eraseSize));
}

}  // namespace

FlashTime FlashTimeCompute(const FlashPlan& plan, const FlashDump& dump, std::span<const std::vector<uint8_t>> images,
                           const FlashTiming& timing, bool backup)
{
    Replay replay(dump, timing);
    replay.SetImages(plan, images);
    const uint32_t es = dump.eraseSize;
    FlashTime time;
    time.inPlace.assign(plan.rows.size(), false);
    auto image = [&](size_t i) -> std::span<const uint8_t> {
        return i < images.size() ? std::span<const uint8_t>(images[i]) : std::span<const uint8_t>();
    };

    ReadDirectory(replay, dump.fis.size());
    // The boot loader's partition, read whole for its checksum.
    if (!plan.rows.empty() && plan.rows[0].imagePresent && replay.window(0)) {
        replay.Read(replay.window(0)->size, replay.window(0)->size);
    }
    if (backup) {
        for (const std::string& name : BackupNames(dump.fis)) {
            const int device = DeviceIndexOf(name.c_str());
            if (device >= 0 && replay.window(device)) {
                // dd's copy, then the read the copy is held to.
                replay.Read(replay.window(device)->size, kBackupBlockBytes);
                replay.Read(replay.window(device)->size, kBackupCheckBytes);
            }
        }
    }
    if (plan.verdict != PlanVerdict::Fits) {
        static_cast<FlashCost&>(time) = replay.Take();
        return time;
    }

    // A plan that fits keeps every partition it writes inside the directory's
    // span, which the dump holds whole.
    const size_t rows = plan.rows.size();
    std::vector<UpdateRow> update(rows);
    for (size_t i = 0; i < rows; ++i) {
        const BootImageEntry& row = plan.rows[i].adjusted;
        const int device = DeviceIndexOf(row.part);
        if (row.fneedupdate != 1 || device < 0) {
            continue;
        }
        const auto length = static_cast<uint32_t>(row.datalen);
        UpdateRow& u = update[i];
        static_cast<FlashRow&>(u) = {true, replay.Offset(row.start), row.start, row.size, length, image(i),
                                     SameEntry(dump.fis, row.part, row.start, row.size, length)};
        const auto& window = replay.window(device);
        u.deviceSize = window ? window->size : 0;
        u.currentBase = window ? window->offset : 0;
        std::vector<EraseStep> steps;
        PlanErase(row.size, es, steps);
        for (const EraseStep& step : steps) {
            u.steps.emplace_back(step.start, step.length);
        }
    }
    const UpdateProgram program = UpdateProgramCompute(update, dump.bytes, es);
    time.inPlace = program.inPlace;
    Carry(replay, plan, update, program.requests);
    static_cast<FlashCost&>(time) = replay.Take();
    ReplayRollback(replay, plan, dump, update);
    time.rollback = replay.Take();
    return time;
}

}  // namespace quor::flash
