#include "flash/flash_time.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "flash/program.h"
#include "flash/writer.h"
#include "image_tables.h"

namespace quor::flash {
namespace {

// What the boot loader loads; a flash boots an image set when all three
// entries hold exactly its images.
constexpr const char* kBootImages[] = {"RedBoot", "zImage", "rd.gz"};
// The raw copies are read with dd's blocks.
constexpr uint64_t kBackupRead = 16384;

enum class Boots { Old, New, Neither };

int DeviceIndexOf(const char* part)
{
    const char* device = FlashDeviceFor(part);
    const char last = device != nullptr ? device[strlen(device) - 1] : '\0';
    return last >= '0' && last <= '5' ? last - '0' : -1;
}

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
        for (size_t k = 0; k < std::size(kBootImages); ++k) {
            old_[k] = Data(kBootImages[k]).value_or(std::vector<uint8_t>());
            new_[k] = old_[k];
            for (size_t i = 0; i < plan.rows.size() && i < images.size(); ++i) {
                const BootImageEntry& row = plan.rows[i].adjusted;
                if (row.fneedupdate == 1 && strcasecmp(row.part, kBootImages[k]) == 0) {
                    new_[k] = images[i];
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
        Changed(timing_.Erase(length / dump_.eraseSize));
        ++time_.erases;
    }

    void Program(uint64_t offset, std::span<const uint8_t> data)
    {
        for (size_t i = 0; i < data.size(); ++i) {
            chip_[offset + i] &= data[i];
        }
        Changed(timing_.Program(data.size()));
        ++time_.programs;
    }

    // Bounds and unlock: two operations that take no device time and leave
    // what boots as it is.
    void Resize() { operations_ += 2; }

    void UpdateEntry(const BootImageEntry& row)
    {
        const int idx = FindFisEntry(fis_, row.part);
        if (idx >= 0) {
            fis_[static_cast<size_t>(idx)].flash_base = row.start;
            fis_[static_cast<size_t>(idx)].size = row.size;
            fis_[static_cast<size_t>(idx)].data_length = static_cast<uint32_t>(row.datalen);
        }
        Changed(timing_.eraseNs + timing_.Program(dump_.eraseSize));
        ++time_.fisUpdates;
    }

    // The chip offset of a flash address.
    uint64_t Offset(uint32_t address) const { return address - dump_.base; }
    std::optional<DumpWindow>& window(int device) { return windows_[device]; }
    FlashTime& time() { return time_; }

private:
    std::optional<std::vector<uint8_t>> Data(const char* name) const
    {
        const int idx = FindFisEntry(fis_, name);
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
        for (size_t k = 0; k < std::size(kBootImages); ++k) {
            const auto data = Data(kBootImages[k]);
            const bool erased =
                data && std::all_of(data->begin(), data->end(), [](uint8_t b) { return b == 0xFF; });
            isNew = isNew && data && !erased && *data == new_[k];
            isOld = isOld && data && !erased && *data == old_[k];
        }
        return isNew ? Boots::New : isOld ? Boots::Old : Boots::Neither;
    }

    // A request that changes the chip lies between two cut points: inside the
    // window when either boots neither image set.
    void Changed(uint64_t ns)
    {
        const Boots before = boots_;
        boots_ = Evaluate();
        const bool inWindow = before == Boots::Neither || boots_ == Boots::Neither;
        Count(ns, inWindow);
        ++operations_;
        if (inWindow) {
            time_.windowFirst = time_.windowFirst == 0 ? operations_ : time_.windowFirst;
            time_.windowLast = operations_;
        }
    }

    void Count(uint64_t ns, bool inWindow)
    {
        time_.wholeNs += ns;
        if (inWindow) {
            time_.windowNs += ns;
        }
    }

    const FlashDump& dump_;
    const FlashTiming& timing_;
    std::vector<uint8_t> chip_;
    std::vector<FISDirEntry> fis_;
    std::optional<DumpWindow> windows_[6];
    std::vector<uint8_t> old_[std::size(kBootImages)];
    std::vector<uint8_t> new_[std::size(kBootImages)];
    Boots boots_ = Boots::Old;
    uint64_t operations_ = 0;
    FlashTime time_;
};

bool EntryHolds(const FlashDump& dump, const BootImageEntry& row)
{
    const int idx = FindFisEntry(dump.fis, row.part);
    if (idx < 0) {
        return false;
    }
    const FISDirEntry& e = dump.fis[static_cast<size_t>(idx)];
    return e.flash_base == row.start && e.size == row.size && e.data_length == static_cast<uint32_t>(row.datalen);
}

}  // namespace

FlashTime FlashTimeCompute(const FlashPlan& plan, const FlashDump& dump, std::span<const std::vector<uint8_t>> images,
                           const FlashTiming& timing, bool backup)
{
    Replay replay(dump, timing);
    replay.SetImages(plan, images);
    const uint32_t es = dump.eraseSize;
    FlashTime& time = replay.time();
    time.inPlace.assign(plan.rows.size(), false);
    auto image = [&](size_t i) -> std::span<const uint8_t> {
        return i < images.size() ? std::span<const uint8_t>(images[i]) : std::span<const uint8_t>();
    };

    // The FIS directory, counted and then copied, entry by entry up to its end.
    replay.Read(2 * (dump.fis.size() + 1) * quor::mtd::kFisEntrySize, quor::mtd::kFisEntrySize);
    // The boot loader's partition, read whole for its checksum.
    if (!plan.rows.empty() && plan.rows[0].imagePresent && replay.window(0)) {
        replay.Read(replay.window(0)->size, replay.window(0)->size);
    }
    if (backup) {
        for (const FISDirEntry& entry : dump.fis) {
            const int device = DeviceIndexOf(FisName(entry).c_str());
            if (device >= 0 && replay.window(device)) {
                replay.Read(replay.window(device)->size, kBackupRead);
            }
        }
    }
    if (plan.verdict != PlanVerdict::Fits) {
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
        UpdateRow& u = update[i];
        u.write = true;
        u.base = replay.Offset(row.start);
        u.start = row.start;
        u.size = row.size;
        u.dataLength = static_cast<uint32_t>(row.datalen);
        u.image = image(i);
        u.entryHolds = EntryHolds(dump, row);
        const auto& window = replay.window(device);
        u.mayHold = window && window->size == row.size;
        u.currentBase = window ? window->offset : 0;
        std::vector<EraseStep> steps;
        PlanErase(row.size, es, steps);
        for (const EraseStep& step : steps) {
            u.steps.emplace_back(step.start, step.length);
        }
    }
    const UpdateProgram program = UpdateProgramCompute(update, dump.bytes, es);
    time.inPlace = program.inPlace;
    for (const UpdateRequest& r : program.requests) {
        const UpdateRow& row = update[r.row];
        switch (r.kind) {
        case UpdateKind::Check:
        case UpdateKind::Read:
        case UpdateKind::Verify:
            replay.Read(r.length, r.length);
            break;
        case UpdateKind::Resize:
            replay.Resize();
            break;
        case UpdateKind::Erase:
            replay.Erase(row.base + r.offset, r.length);
            break;
        case UpdateKind::Program:
            replay.Program(row.base + r.offset, row.image.subspan(r.offset, r.length));
            break;
        case UpdateKind::FisEntry:
            replay.UpdateEntry(plan.rows[r.row].adjusted);
            break;
        }
    }
    return time;
}

}  // namespace quor::flash
