// quor-plan PATCHDIR FLASH: the flash plan the updater would carry out for a
// patch on a given flash, before anything ships. A second front door to the
// updater's own plan arithmetic; it reads the patch and the flash and writes
// nothing (no log line either).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/flash_dump.h"
#include "flash/flash_time.h"
#include "flash/plan_compute.h"
#include "flash/program.h"
#include "flash/writer.h"
#include "image_tables.h"
#include "quor/read_all.h"
#include "quor/unique_fd.h"

namespace {

using namespace quor::flash;

constexpr int kExitFits = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUnusable = 2;

constexpr char kUsage[] =
    "usage: quor-plan [--json] [--erase-size SIZE] PATCHDIR FLASH\n"
    "\n"
    "Shows the flash plan the updater would carry out for the patch in PATCHDIR on\n"
    "FLASH: a quor-flashsim state directory, or a raw dump of the whole flash (its\n"
    "/dev/mtd devices concatenated in order, or the chip read whole) with\n"
    "--erase-size (65536, 0x10000, 64K). Reads only.\n"
    "\n"
    "  --json            the same as one JSON object\n"
    "  --erase-size SIZE the erase-block size of a raw dump\n"
    "\n"
    "Exit status: 0 the patch fits, 1 the updater would refuse it, 2 unusable input.\n";

struct Options {
    bool json = false;
    uint32_t eraseSize = 0;
    std::string patchDir;
    std::string flash;
};

double Seconds(uint64_t ns)
{
    return static_cast<double>(ns) / 1e9;
}

// The updater compares the boot loader, padded with 0xFF to the length of
// its partition, with what the partition holds; anything but a regular file
// counts as different (the updater then refuses to write it).
bool BootLoaderDiffers(const PlanImage& image, const std::vector<uint8_t>& bytes, const FlashDump& dump)
{
    const auto& window = dump.devices[0];
    if (!window) {
        return false;  // no /dev/mtd0 to compare with: the updater leaves it alone
    }
    if (!image.regular) {
        return true;
    }
    quor::flash::SpanSource in(bytes);
    quor::flash::SpanSource part(std::span<const uint8_t>(dump.bytes).subspan(window->offset, window->size));
    return !quor::flash::PartitionHoldsImage(in, bytes.size(), part, static_cast<uint32_t>(window->size),
                                             dump.eraseSize);
}

// What the update does to a row: writes it in place, moves it (new bounds,
// rewritten), skips it because it already holds its image (only verified),
// or keeps it (not in the patch, or a boot loader equal to the flash).
const char* Action(const FlashPlan& plan, const FlashTime& time, size_t i)
{
    const PlanRow& row = plan.rows[i];
    const BootImageEntry& now = plan.adjusted ? row.adjusted : row.planned;
    if (now.fneedupdate != 1) {
        return "keep";
    }
    if (i < time.inPlace.size() && time.inPlace[i]) {
        return "skip";
    }
    if (now.start != row.planned.start || now.size != row.planned.size) {
        return "move";
    }
    return "write";
}

std::string Json(const std::string& text)
{
    std::string out = "\"";
    for (const unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// What the b@ckup folder takes: one raw copy of each FIS entry's device.
struct Backup {
    uint64_t bytes = 0;
    int copies = 0;
    std::string missing;  // the first entry the updater finds no device for
    std::string failure;  // then the updater's log line of its failed backup
};

Backup BackupSpace(const FlashDump& dump, const std::string& patchDir)
{
    Backup backup;
    for (const FISDirEntry& entry : dump.fis) {
        const std::string name = FisName(entry);
        const char* device = FlashDeviceFor(name.c_str());
        const int index = DeviceIndex(device);
        if (index < 0 || !dump.devices[index]) {
            if (backup.missing.empty()) {
                backup.missing = name;
                // The copy of a device the flash lacks is the one that fails.
                backup.failure = device == nullptr ? "fail to get device path"
                                                   : std::string("failed to execute cmd=[") + kDdTool + " if=\"" +
                                                         device + "\" of=\"" + patchDir + "/" + kBackupFolder + "/" +
                                                         kBackupPrefix + name + "\" " + kBackupBlock + "], ret = 1";
            }
            continue;
        }
        backup.bytes += dump.devices[index]->size;
        ++backup.copies;
    }
    return backup;
}

// Whether the update gets as far as the backup: the plan's own checks
// passed, and whatever else refuses it is the writer's.
bool ReachesBackup(PlanVerdict verdict)
{
    switch (verdict) {
    case PlanVerdict::Fits:
    case PlanVerdict::NegativeBalance:
    case PlanVerdict::NothingToWrite:
    case PlanVerdict::EraseGeometry:
    case PlanVerdict::Misplaced:
        return true;
    default:
        return false;
    }
}

int BlocksMoved(const FlashPlan& plan)
{
    int moved = 0;
    if (plan.adjusted) {
        for (const PlanRow& row : plan.rows) {
            moved += std::max(0, row.adjusted.extra);
        }
    }
    return moved;
}

void PrintText(const FlashPlan& plan, const FlashTime& time, const FlashDump& dump, const Backup& backup)
{
    const uint64_t flashBlocks = plan.span.size / dump.eraseSize;
    printf("flash: %zu bytes at 0x%08" PRIX64 ", erase block %u bytes, %zu FIS entries\n", dump.bytes.size(),
           dump.base, dump.eraseSize, dump.fis.size());
    printf("%-15s %-15s %-10s %-10s %-10s %-10s %10s %6s %7s %s\n", "partition", "file", "old start", "old size",
           "new start", "new size", "length", "blocks", "balance", "action");
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const PlanRow& row = plan.rows[i];
        const BootImageEntry& now = plan.adjusted ? row.adjusted : row.planned;
        printf("%-15s %-15s 0x%08X 0x%08X 0x%08X 0x%08X %10u %6" PRId64 " %7d %s\n", row.planned.part,
               row.planned.file, row.planned.start, row.planned.size, now.start, now.size,
               static_cast<uint32_t>(row.planned.datalen), row.blocks, row.planned.balance, Action(plan, time, i));
    }
    printf("images: %" PRId64 " of %" PRIu64 " blocks\n", plan.totalBlocks, flashBlocks);
    printf("blocks moved: %d\n", BlocksMoved(plan));
    printf("b@ckup: %" PRIu64 " bytes in %d raw copies\n", backup.bytes, backup.copies);
    if (!backup.missing.empty()) {
        printf("b@ckup: no device for the FIS entry \"%s\": the updater's backup fails\n", backup.missing.c_str());
    }
    const FlashTiming& t = dump.timing;
    printf("timing: erase %.3f ms a block, program %.3f us per %u bytes, read %" PRIu64 " ns per %u bytes\n",
           static_cast<double>(t.eraseNs) / 1e6, static_cast<double>(t.programNs) / 1e3, t.programUnit, t.readNs,
           t.readUnit);
    if (plan.verdict == PlanVerdict::Fits) {
        printf("flash time: %.3f s (%" PRIu64 " erases, %" PRIu64 " programs, %" PRIu64 " FIS entry rewrites)\n",
               Seconds(time.wholeNs), time.erases, time.programs, time.fisUpdates);
        printf("power-cut window: %.3f s", Seconds(time.windowNs));
        if (time.windowFirst != 0) {
            printf(" (operations %" PRIu64 " to %" PRIu64 ")", time.windowFirst, time.windowLast);
        }
        printf("\n");
        const FlashCost& back = time.rollback;
        printf("rollback flash time: %.3f s (%" PRIu64 " erases, %" PRIu64 " programs, %" PRIu64
               " FIS entry rewrites)\n",
               Seconds(back.wholeNs), back.erases, back.programs, back.fisUpdates);
        printf("rollback power-cut window: %.3f s", Seconds(back.windowNs));
        if (back.windowFirst != 0) {
            printf(" (its operations %" PRIu64 " to %" PRIu64 ")", back.windowFirst, back.windowLast);
        }
        printf("\n");
    } else {
        printf("flash time: none (the update stops before it writes)\n");
    }
    if (plan.verdict == PlanVerdict::Fits) {
        printf("verdict: fits\n");
    } else if (plan.verdict == PlanVerdict::ExceedsFlash) {
        // The updater's own line counts erase blocks without saying so.
        printf("verdict: refused: %s: %s (erase blocks of %u bytes; the flash holds %" PRIu64 ")\n",
               plan.operation.c_str(), plan.message.c_str(), dump.eraseSize, flashBlocks);
    } else {
        printf("verdict: refused: %s: %s\n", plan.operation.c_str(), plan.message.c_str());
    }
}

std::string CostJson(const FlashCost& cost)
{
    char text[320];
    snprintf(text, sizeof text,
             "\"whole_ns\": %" PRIu64 ", \"window_ns\": %" PRIu64 ", \"window_ops\": [%" PRIu64 ", %" PRIu64
             "], \"erases\": %" PRIu64 ", \"programs\": %" PRIu64 ", \"fis_updates\": %" PRIu64,
             cost.wholeNs, cost.windowNs, cost.windowFirst, cost.windowLast, cost.erases, cost.programs,
             cost.fisUpdates);
    return text;
}

void PrintJson(const FlashPlan& plan, const FlashTime& time, const FlashDump& dump, const Backup& backup)
{
    printf("{\n  \"flash\": {\"bytes\": %zu, \"base\": %" PRIu64 ", \"erase_size\": %u, \"size\": %u, "
           "\"blocks\": %u, \"fis_entries\": %zu},\n",
           dump.bytes.size(), dump.base, dump.eraseSize, plan.span.size, plan.span.size / dump.eraseSize,
           dump.fis.size());
    printf("  \"rows\": [");
    for (size_t i = 0; i < plan.rows.size(); ++i) {
        const PlanRow& row = plan.rows[i];
        const BootImageEntry& now = plan.adjusted ? row.adjusted : row.planned;
        const FISDirEntry& old = dump.fis[static_cast<size_t>(row.fisIndex)];
        printf("%s\n    {\"partition\": %s, \"file\": %s, \"image\": %s, \"old_start\": %u, \"old_size\": %u, "
               "\"old_length\": %u, \"start\": %u, \"size\": %u, \"length\": %u, \"blocks\": %" PRId64
               ", \"balance\": %d, \"written\": %d, \"new_start\": %u, \"new_size\": %u, \"new_length\": %u, "
               "\"extra\": %d, \"action\": %s}",
               i == 0 ? "" : ",", Json(row.planned.part).c_str(), Json(row.planned.file).c_str(),
               row.imagePresent ? "true" : "false", old.flash_base, old.size, old.data_length, row.planned.start,
               row.planned.size, static_cast<uint32_t>(row.planned.datalen), row.blocks, row.planned.balance,
               row.planned.fneedupdate, now.start, now.size, static_cast<uint32_t>(now.datalen), now.extra,
               Json(Action(plan, time, i)).c_str());
    }
    printf("\n  ],\n");
    printf("  \"total_blocks\": %" PRId64 ",\n  \"blocks_moved\": %d,\n", plan.totalBlocks, BlocksMoved(plan));
    printf("  \"backup\": {\"bytes\": %" PRIu64 ", \"copies\": %d, \"missing\": %s},\n", backup.bytes,
           backup.copies, backup.missing.empty() ? "null" : Json(backup.missing).c_str());
    if (plan.verdict == PlanVerdict::Fits) {
        printf("  \"time\": {%s, \"rollback\": {%s}},\n", CostJson(time).c_str(), CostJson(time.rollback).c_str());
    } else {
        printf("  \"time\": null,\n");
    }
    printf("  \"verdict\": {\"fits\": %s, \"operation\": %s, \"message\": %s}\n}\n",
           plan.verdict == PlanVerdict::Fits ? "true" : "false", Json(plan.operation).c_str(),
           Json(plan.message).c_str());
}

// What the updater's plan sees of an image (stat: present, size, type) and,
// for a regular file, its bytes. Opened without blocking and checked again
// after the open: a FIFO put in the patch must not hold quor-plan up.
bool ReadImage(const std::string& path, PlanImage& image, std::vector<uint8_t>& bytes, std::string& error)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        image = {};
        return true;
    }
    image = {true, static_cast<uint64_t>(st.st_size), S_ISREG(st.st_mode)};
    if (!image.regular) {
        return true;
    }
    quor::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd || fstat(fd.Get(), &st) != 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = path + ": changed while it was read";
        return false;
    }
    if (quor::ReadAll(fd.Get(), bytes) != quor::ReadAllResult::Ok) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

int Unusable(const std::string& message)
{
    fprintf(stderr, "quor-plan: %s\n", message.c_str());
    return kExitUnusable;
}

int Run(const Options& options)
{
    struct stat st {};
    if (stat(options.patchDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Unusable(options.patchDir + ": not a patch directory");
    }
    FlashDump dump;
    std::string error;
    if (!FlashDumpLoad(options.flash, options.eraseSize, dump, error)) {
        return Unusable(error);
    }

    std::vector<PlanImage> images(std::size(kFlashTable));
    std::vector<std::vector<uint8_t>> contents(images.size());
    std::string names;
    bool any = false;
    for (size_t i = 0; i < images.size(); ++i) {
        const char* file = kFlashTable[i].file;
        if (!ReadImage(options.patchDir + "/" + file, images[i], contents[i], error)) {
            return Unusable(error);
        }
        any = any || images[i].present;
        names += names.empty() ? file : std::string(", ") + file;
    }
    if (!any) {
        return Unusable(options.patchDir + ": no flash image in the patch (" + names + ")");
    }
    const bool differs = images[0].present && BootLoaderDiffers(images[0], contents[0], dump);

    FlashPlan plan = FlashPlanCompute({dump.fis, dump.eraseSize, kFlashTable, images, differs, options.patchDir});
    const Backup backup = BackupSpace(dump, options.patchDir);
    // The backup comes after the plan and before the first write: its
    // failure stops an update that the plan let through to the writer.
    if (!backup.failure.empty() && ReachesBackup(plan.verdict)) {
        plan.verdict = PlanVerdict::BackupFails;
        plan.operation = "UPDTBackupOldPartition";
        plan.message = backup.failure;
    }
    const FlashTime time = FlashTimeCompute(plan, dump, contents, dump.timing);
    if (options.json) {
        PrintJson(plan, time, dump, backup);
    } else {
        PrintText(plan, time, dump, backup);
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        return Unusable("standard output: write error");
    }
    return plan.verdict == PlanVerdict::Fits ? kExitFits : kExitRefused;
}

}  // namespace

int main(int argc, char* argv[])
{
    static const option kLong[] = {{"json", no_argument, nullptr, 'j'},
                                   {"erase-size", required_argument, nullptr, 'e'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    Options options;
    for (int c; (c = getopt_long(argc, argv, "h", kLong, nullptr)) != -1;) {
        switch (c) {
        case 'j':
            options.json = true;
            break;
        case 'e': {
            const auto size = ParseSize(optarg);
            if (!size || *size == 0 || *size > UINT32_MAX) {
                return Unusable(std::string("--erase-size: not a size: ") + optarg);
            }
            options.eraseSize = static_cast<uint32_t>(*size);
            break;
        }
        case 'h':
            fputs(kUsage, stdout);
            return kExitFits;
        default:
            fputs(kUsage, stderr);
            return kExitUnusable;
        }
    }
    if (argc - optind != 2) {
        fputs(kUsage, stderr);
        return kExitUnusable;
    }
    options.patchDir = argv[optind];
    options.flash = argv[optind + 1];
    return Run(options);
}
