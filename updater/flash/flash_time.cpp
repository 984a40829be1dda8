#include "flash/flash_time.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "flash/writer.h"
#include "image_tables.h"

namespace quor::flash {
namespace {

// What the boot loader loads; a flash boots an image set when all three
// entries hold exactly its images.
constexpr const char* kBootImages[] = {"RedBoot", "zImage", "rd.gz"};
// The updater's reads: the FIS directory entry by entry, the raw copies
// with dd's blocks, the verify a block at a time.
constexpr uint64_t kBackupRead = 16384;
constexpr uint64_t kVerifyRead = kVerifyReadBlock;

enum class Boots { Old, New, Neither };

uint64_t RoundUp(uint64_t value, uint32_t unit)
{
    return (value + unit - 1) / unit * unit;
}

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
    const std::vector<uint8_t>& chip() const { return chip_; }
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
        Count(ns, before == Boots::Neither || boots_ == Boots::Neither);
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
    FlashTime time_;
};

// What an erase block at `at` of the partition at `base` must end with: the
// image's bytes where it reaches, 0xFF beyond.
bool Holds(const std::vector<uint8_t>& chip, uint64_t base, uint64_t at, uint32_t length,
           std::span<const uint8_t> image)
{
    for (uint64_t i = 0; i < length; ++i) {
        const uint8_t want = at + i < image.size() ? image[at + i] : 0xFF;
        if (chip[base + at + i] != want) {
            return false;
        }
    }
    return true;
}

bool Erased(const std::vector<uint8_t>& chip, uint64_t from, uint32_t length)
{
    return std::all_of(chip.begin() + static_cast<ptrdiff_t>(from),
                       chip.begin() + static_cast<ptrdiff_t>(from + length), [](uint8_t b) { return b == 0xFF; });
}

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

    const size_t rows = plan.rows.size();
    for (size_t i = 0; i < rows; ++i) {
        const BootImageEntry& row = plan.rows[i].adjusted;
        if (row.fneedupdate == 1 &&
            (row.start < dump.base || uint64_t{row.start} - dump.base + row.size > dump.bytes.size())) {
            time.modelled = false;
            return time;
        }
    }

    // Before the first erase: which partitions already hold their image;
    // the others get their bounds.
    for (size_t i = 0; i < rows; ++i) {
        const BootImageEntry& row = plan.rows[i].adjusted;
        const int device = DeviceIndexOf(row.part);
        if (row.fneedupdate != 1 || device < 0) {
            continue;
        }
        auto& window = replay.window(device);
        bool holds = EntryHolds(dump, row) && window && window->size == row.size &&
                     image(i).size() == static_cast<uint32_t>(row.datalen);
        for (uint64_t at = 0; holds && at < row.size; at += es) {
            replay.Read(es, es);
            holds = Holds(replay.chip(), window->offset, at, es, image(i));
        }
        time.inPlace[i] = holds;
        if (!holds) {
            window = DumpWindow{replay.Offset(row.start), row.size};
        }
    }

    std::vector<bool> written(rows, false);
    for (size_t i = 0; i < rows; ++i) {
        const BootImageEntry& row = plan.rows[i].adjusted;
        const int device = DeviceIndexOf(row.part);
        if (row.fneedupdate != 1 || device < 0) {
            continue;
        }
        const std::span<const uint8_t> data = image(i);
        if (time.inPlace[i]) {
            replay.Read(data.size(), kVerifyRead);
            continue;
        }
        const uint64_t base = replay.window(device)->offset;
        std::vector<EraseStep> steps;
        PlanErase(row.size, es, steps);
        const uint64_t imageEnd = std::min<uint64_t>(row.size, RoundUp(data.size(), es));
        std::vector<bool> program(row.size / es, false);
        for (const EraseStep& step : steps) {
            uint64_t run = 0, runLength = 0;
            auto flush = [&] {
                if (runLength != 0) {
                    replay.Erase(base + run, runLength);
                }
                runLength = 0;
            };
            for (uint64_t at = step.start; at < uint64_t{step.start} + step.length && at < imageEnd; at += es) {
                replay.Read(es, es);
                const bool holds = Holds(replay.chip(), base, at, es, data);
                program[at / es] = !holds;
                if (!holds) {
                    if (runLength == 0) {
                        run = at;
                    }
                    runLength += es;
                } else {
                    flush();
                }
            }
            flush();
        }
        // The image in write chunks, only the pieces in blocks to be programmed.
        for (uint64_t at = 0; at < data.size();) {
            const uint64_t chunkEnd = std::min<uint64_t>(data.size(), (at / kWriteChunk + 1) * kWriteChunk);
            const uint64_t stop = std::min<uint64_t>(chunkEnd, (at / es + 1) * es);
            if (at / es < program.size() && program[at / es]) {
                replay.Program(base + at, data.subspan(at, stop - at));
            }
            at = stop;
        }
        replay.Read(data.size(), kVerifyRead);
        written[i] = true;
        if (!EntryHolds(dump, row)) {
            replay.UpdateEntry(row);
        }
    }

    // The blocks beyond each written image, once every FIS entry is written;
    // read again after an erase to see it took.
    for (size_t i = 0; i < rows; ++i) {
        if (!written[i]) {
            continue;
        }
        const BootImageEntry& row = plan.rows[i].adjusted;
        const uint64_t base = replay.window(DeviceIndexOf(row.part))->offset;
        const uint64_t from = std::min<uint64_t>(row.size, RoundUp(image(i).size(), es));
        for (bool again = true; again;) {
            again = false;
            std::vector<std::pair<uint64_t, uint64_t>> runs;
            for (uint64_t at = from; at < row.size; at += es) {
                replay.Read(es, es);
                if (Erased(replay.chip(), base + at, es)) {
                    continue;
                }
                if (!runs.empty() && runs.back().second == at) {
                    runs.back().second += es;
                } else {
                    runs.emplace_back(at, at + es);
                }
            }
            for (const auto& [start, end] : runs) {
                replay.Erase(base + start, end - start);
                again = true;
            }
        }
    }
    return time;
}

}  // namespace quor::flash
