// quor-mtdtrace WORKDIR: issues the flash requests of an update through our
// own MTD layer and writer, and prints one line per request with its result,
// the diagnostics the layer wrote, and digests of what the flash holds.
// quor-mtdtrace WORKDIR requests: only the appliance kernel's two requests,
// moving a block from rd.gz to zImage as a grown kernel does; no step of it
// may differ, so a power cut after any of its operations leaves the same
// bytes on both sides.
// The kernel check runs it on the real kernel (under QEMU) and against
// quor-flashsim, and compares the two traces line by line and the flash
// images byte by byte.
//
// It expects the check's chip: 64 MiB of 256 KiB blocks, partitions
// RedBoot, zImage (11 blocks), rd.gz (241 blocks), vendor, "RedBoot config"
// and "FIS directory" at /dev/mtd0../dev/mtd5. Lines that begin with "~"
// come from a step where a known difference may show (lock bits, which QEMU
// does not enforce; programming over programmed bytes, which QEMU's chip
// stores as given where NOR keeps old AND new); the steps after them leave
// equal bytes on flash.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "flash/mtd.h"
#include "flash/plan.h"
#include "flash/writer.h"
#include "flash/writer_io.h"
#include "image_tables.h"
#include "quor/process.h"
#include "settings.h"

using quor::flash::io::EntryRequest;

namespace {

bool gKnown = false;  // the current step may differ for a known reason

void Line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Line(const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    printf("%s%s\n", gKnown ? "~ " : "", text);
    fflush(stdout);
}

// FNV-1a, 64 bits: small enough to carry in the guest, and any changed
// byte changes it.
uint64_t Digest(const std::vector<uint8_t>& bytes)
{
    uint64_t h = 0xcbf29ce484222325ULL;
    for (uint8_t b : bytes) {
        h = (h ^ b) * 0x100000001b3ULL;
    }
    return h;
}

std::vector<uint8_t> Pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    return close(fd) == 0 && ok;
}

std::vector<uint8_t> ReadAll(const std::string& path)
{
    std::vector<uint8_t> out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return out;
    }
    uint8_t buffer[65536];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) {
        out.insert(out.end(), buffer, buffer + got);
    }
    close(fd);
    return out;
}

std::string Dev(int n)
{
    return std::string(quor::mtd::kDevMtdPrefix) + std::to_string(n);
}

// What a partition holds, read through its device.
void Contents(int n)
{
    const std::vector<uint8_t> bytes = ReadAll(Dev(n));
    size_t erased = 0;
    for (uint8_t b : bytes) {
        erased += b == 0xFF ? 1 : 0;
    }
    Line("contents %s bytes=%zu erased=%zu digest=%016llx", Dev(n).c_str(), bytes.size(), erased,
         static_cast<unsigned long long>(Digest(bytes)));
}

// A request the layer does not make, sent as it is: what the kernel answers.
void Raw(const char* what, int n, int flags, unsigned long request, const void* arg)
{
    const int fd = open(Dev(n).c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        Line("raw %s %s: open errno=%d", what, Dev(n).c_str(), errno);
        return;
    }
    const int r = ioctl(fd, request, arg);
    Line("raw %s %s = %d errno=%d", what, Dev(n).c_str(), r, r < 0 ? errno : 0);
    close(fd);
}

void RawIo(const char* what, int n, bool writing, off_t at, size_t size)
{
    const int fd = open(Dev(n).c_str(), (writing ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        Line("%s %s: open errno=%d", what, Dev(n).c_str(), errno);
        return;
    }
    std::vector<uint8_t> buffer = writing ? Pattern(size, static_cast<uint32_t>(at)) : std::vector<uint8_t>(size);
    errno = 0;
    const ssize_t r = writing ? pwrite(fd, buffer.data(), size, at) : pread(fd, buffer.data(), size, at);
    const int err = r < 0 ? errno : 0;
    Line("%s %s at=%lld size=%zu = %zd errno=%d", what, Dev(n).c_str(), static_cast<long long>(at), size, r, err);
    close(fd);
}

std::vector<FISDirEntry> Directory()
{
    int bytes = 0;
    const int count = QUORMTDGetPartitionInfo(quor::mtd::kDevMtd5, nullptr, 0, &bytes);
    std::vector<FISDirEntry> fis(count > 0 ? static_cast<size_t>(count) : 1);
    const int read = QUORMTDGetPartitionInfo(quor::mtd::kDevMtd5, fis.data(), bytes, &bytes);
    Line("fis = %d bytes=%d", read, bytes);
    fis.resize(read > 0 ? static_cast<size_t>(read) : 0);
    for (const FISDirEntry& e : fis) {
        Line("fis %s flash_base=0x%x size=0x%x data_length=0x%x", quor::flash::FisName(e).c_str(), e.flash_base,
             e.size, e.data_length);
    }
    return fis;
}

void Geometry(int n)
{
    MTDInfo info{};
    const int r = QUORMTDGetDeviceInfo(Dev(n).c_str(), &info, sizeof info);
    Line("geometry %s = %d size=0x%x erasesize=0x%x", Dev(n).c_str(), r, info.size, info.erasesize);
}

// The grown kernel: rd.gz gives its first block to zImage, both windows are
// moved, the new block is written through the grown zImage, and both
// entries are rewritten. The refused requests come first; they change
// nothing and count as no operation.
void Requests()
{
    const std::vector<FISDirEntry> fis = Directory();
    uint32_t zBase = 0, rdBase = 0, rdSize = 0;
    for (const FISDirEntry& e : fis) {
        if (quor::flash::FisName(e) == "zImage") {
            zBase = e.flash_base;
        } else if (quor::flash::FisName(e) == "rd.gz") {
            rdBase = e.flash_base;
            rdSize = e.size;
        }
    }
    const uint32_t es = 0x40000;
    const MTDResizeRequest zero{0x300000, 0}, unaligned{0x301000, 0x40000}, beyond{0x3fc0000, 0x80000},
        same{0x300000, 0x3c40000};
    Raw("resize size 0", 2, O_RDWR, quor::mtd::kReqResize, &zero);
    Raw("resize unaligned", 2, O_RDWR, quor::mtd::kReqResize, &unaligned);
    Raw("resize beyond the chip", 2, O_RDWR, quor::mtd::kReqResize, &beyond);
    Raw("resize read-only", 2, O_RDONLY, quor::mtd::kReqResize, &same);
    const FISEntryRequest unknown = EntryRequest("rd.gz2", rdBase, rdSize, 0);
    const FISEntryRequest readOnly = EntryRequest("rd.gz", rdBase, rdSize, 0);
    Raw("FIS entry unknown name", 5, O_RDWR, quor::mtd::kReqFisUpdate, &unknown);
    Raw("FIS entry read-only", 5, O_RDONLY, quor::mtd::kReqFisUpdate, &readOnly);
    Raw("FIS entry sent to rd.gz", 2, O_RDWR, quor::mtd::kReqFisUpdate, &readOnly);

    Line("unlock zImage = %d", QUORMTDILock(quor::mtd::kDevMtd1, 0));
    Line("unlock rd.gz = %d", QUORMTDILock(quor::mtd::kDevMtd2, 0));
    Line("resize rd.gz = %d", QUORMTDModifyPartitionSize(quor::mtd::kDevMtd2, rdBase + es, rdSize - es));
    Line("resize zImage = %d", QUORMTDModifyPartitionSize(quor::mtd::kDevMtd1, zBase, rdBase + es - zBase));
    Geometry(1);
    Geometry(2);
    Contents(1);
    const uint32_t zSize = rdBase + es - zBase;
    Line("erase zImage's last two blocks = %d",
         QUORMTDErasePartitionRange(quor::mtd::kDevMtd1, zSize - 2 * es, 2 * es));
    RawIo("write the moved block", 1, true, zSize - 2 * es, es + 1000);
    RawIo("write at the new end", 1, true, zSize, 200);
    RawIo("read across the new end", 2, false, rdSize - es - 100, 200);
    const FISEntryRequest z = EntryRequest("zImage", zBase, zSize, zSize - es + 1000);
    Line("FIS entry zImage = %d", QUORMTDModifyFISEntry(quor::mtd::kDevMtd5, &z));
    // The name is matched whatever its case.
    const FISEntryRequest rd = EntryRequest("RD.GZ", rdBase + es, rdSize - es, 12345);
    Line("FIS entry RD.GZ = %d", QUORMTDModifyFISEntry(quor::mtd::kDevMtd5, &rd));
    Directory();
    for (int n : {1, 2, 5}) {
        Contents(n);
    }
    Line("end");
}

}  // namespace

// The layer's diagnostics (syslog at error priority) become trace lines, so
// the trace shows every errno the layer saw; this definition takes the
// place of the C library's.
extern "C" void syslog(int, const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    size_t n = strlen(text);
    while (n > 0 && text[n - 1] == '\n') {
        text[--n] = '\0';
    }
    Line("  log: %s", text);
}

int main(int argc, char** argv)
{
    const bool requests = argc == 3 && strcmp(argv[2], "requests") == 0;
    if (argc != 2 && !requests) {
        fprintf(stderr, "usage: quor-mtdtrace WORKDIR [requests]\n");
        return 2;
    }
    const std::string work = argv[1];
    // Children (dd) report on standard error in their own words, which
    // differ between busybox and coreutils; only the results count.
    if (freopen("/dev/null", "w", stderr) == nullptr) {
        return 2;
    }
    mkdir(work.c_str(), 0755);
    snprintf(gszPatchDir, sizeof gszPatchDir, "%s", work.c_str());
    if (requests) {
        Requests();
        return 0;
    }

    // Geometry of every partition.
    for (int n = 0; n <= 5; ++n) {
        MTDInfo info{};
        const int r = QUORMTDGetDeviceInfo(Dev(n).c_str(), &info, sizeof info);
        Line("geometry %s = %d type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=%u oobsize=%u padding=%llu",
             Dev(n).c_str(), r, info.type, info.flags, info.size, info.erasesize, info.writesize, info.oobsize,
             static_cast<unsigned long long>(info.padding));
    }
    int fisBytes = 0;
    const int count = QUORMTDGetPartitionInfo(quor::mtd::kDevMtd5, nullptr, 0, &fisBytes);
    std::vector<FISDirEntry> fis(count > 0 ? static_cast<size_t>(count) : 1);
    const int read = QUORMTDGetPartitionInfo(quor::mtd::kDevMtd5, fis.data(), fisBytes, &fisBytes);
    Line("fis = %d bytes=%d", read, fisBytes);
    for (int k = 0; k < read; ++k) {
        Line("fis %s flash_base=0x%x size=0x%x data_length=0x%x", quor::flash::FisName(fis[k]).c_str(),
             fis[k].flash_base, fis[k].size, fis[k].data_length);
    }

    // The writer unlocks a partition before it erases it.
    for (int n = 1; n <= 3; ++n) {
        Line("unlock %s = %d", Dev(n).c_str(), QUORMTDILock(Dev(n).c_str(), 0));
    }

    // The writer's erase of a partition: steps of 512 KiB, then the rest
    // block by block (zImage is 11 blocks: five steps and one block).
    for (int n : {1, 3}) {
        MTDInfo info{};
        QUORMTDGetDeviceInfo(Dev(n).c_str(), &info, sizeof info);
        std::vector<quor::flash::EraseStep> steps;
        const auto plan = quor::flash::PlanErase(info.size, info.erasesize, steps);
        Line("erase plan %s = %d steps=%zu", Dev(n).c_str(), static_cast<int>(plan), steps.size());
        for (const auto& step : steps) {
            Line("erase %s 0x%x+0x%x = %d", Dev(n).c_str(), step.start, step.length,
                 QUORMTDErasePartitionRange(Dev(n).c_str(), step.start, step.length));
        }
        Contents(n);
    }
    // Lock bits: QEMU takes the commands but does not enforce them. Writing
    // 0xFF over erased flash (zImage, just erased) changes no byte, enforced
    // or not.
    gKnown = true;
    Line("lock mtd1 = %d", QUORMTDILock(quor::mtd::kDevMtd1, 1));
    {
        erase_info_user first{0, 0x40000};
        Raw("MEMISLOCKED first block", 1, O_RDONLY, MEMISLOCKED, &first);
        const int fd = open(quor::mtd::kDevMtd1, O_WRONLY | O_CLOEXEC);
        const std::vector<uint8_t> ones(4096, 0xFF);
        const ssize_t r = pwrite(fd, ones.data(), ones.size(), 0x2b0000);
        Line("write 0xFF to locked mtd1 = %zd errno=%d", r, r < 0 ? errno : 0);
        close(fd);
    }
    gKnown = false;
    Line("unlock mtd1 = %d", QUORMTDILock(quor::mtd::kDevMtd1, 0));

    // Ranges the kernel must refuse, and one the layer refuses itself.
    Line("erase unaligned start = %d", QUORMTDErasePartitionRange(quor::mtd::kDevMtd1, 0x1000, 0x40000));
    Line("erase unaligned length = %d", QUORMTDErasePartitionRange(quor::mtd::kDevMtd1, 0, 0x1000));
    Line("erase unaligned end = %d", QUORMTDErasePartitionRange(quor::mtd::kDevMtd1, 0x40000, 0x60000));
    Line("erase beyond the end = %d", QUORMTDErasePartitionRange(quor::mtd::kDevMtd1, 0x280000, 0x80000));
    {
        erase_info_user none{0, 0}, across{0x280000, 0x80000}, half{0, 0x20000}, block{0, 0x40000};
        Raw("MEMERASE length 0", 1, O_RDWR, MEMERASE, &none);
        Raw("MEMERASE across the end", 1, O_RDWR, MEMERASE, &across);
        Raw("MEMERASE read-only", 1, O_RDONLY, MEMERASE, &block);
        Raw("MEMUNLOCK half a block", 1, O_RDWR, MEMUNLOCK, &half);
        Raw("MEMUNLOCK across the end", 1, O_RDWR, MEMUNLOCK, &across);
        mtd_info_user info{};
        Raw("MEMGETINFO write-only", 1, O_WRONLY, MEMGETINFO, &info);
        Raw("unknown request", 1, O_RDWR, _IOW('M', 99, erase_info_user), &block);
    }

    // Writes and reads at and across a partition's end (zImage: 0x2c0000).
    RawIo("write across the end", 1, true, 0x2c0000 - 100, 200);
    RawIo("write at the end", 1, true, 0x2c0000, 200);
    RawIo("read across the end", 1, false, 0x2c0000 - 100, 200);
    RawIo("read at the end", 1, false, 0x2c0000, 200);
    Contents(1);

    // Programming without an erase: NOR can only clear bits, so the chip
    // keeps old AND new, which the writer's read-back must catch. The
    // kernel's CFI driver only sends the data and reads the status; QEMU's
    // flash stores the new bytes as they are, so the result is a known
    // difference of QEMU's chip, and the erase after it leaves equal bytes.
    RawIo("program erased vendor", 3, true, 0x1000, 512);
    gKnown = true;
    {
        const int fd = open(quor::mtd::kDevMtd3, O_WRONLY | O_CLOEXEC);
        const std::vector<uint8_t> over = Pattern(512, 99);
        const ssize_t r = pwrite(fd, over.data(), over.size(), 0x1000);
        Line("program over programmed bytes = %zd errno=%d", r, r < 0 ? errno : 0);
        close(fd);
    }
    Contents(3);
    gKnown = false;
    Line("erase vendor again = %d", QUORMTDErasePartitionRange(quor::mtd::kDevMtd3, 0, 0x40000));

    // An image written and verified as the writer does, then one that does
    // not fit its partition (vendor: one block).
    const std::string image = work + "/zImage";
    const std::vector<uint8_t> kernel = Pattern(300000, 7);
    WriteFile(image, kernel);
    Line("UPDTCopyFile zImage = %d", UPDTCopyFile(image.c_str(), quor::mtd::kDevMtd1, 300000, 16384));
    Line("UPDTVerifyFile zImage = %d", UPDTVerifyFile(image.c_str(), quor::mtd::kDevMtd1, 300000, 8192));
    Contents(1);
    const std::string big = work + "/vendor";
    WriteFile(big, Pattern(0x40000 + 5000, 11));
    Line("UPDTCopyFile too big = %d", UPDTCopyFile(big.c_str(), quor::mtd::kDevMtd3, 0x40000 + 5000, 16384));
    Line("UPDTVerifyFile too big = %d", UPDTVerifyFile(big.c_str(), quor::mtd::kDevMtd3, 0x40000 + 5000, 8192));
    Contents(3);

    // The raw backup of every partition, as the update makes it.
    Line("UPDTBackupOldPartition = %d", UPDTBackupOldPartition(fis.data(), read));
    for (int k = 0; k < read; ++k) {
        const std::string name = quor::flash::FisName(fis[k]);
        const std::vector<uint8_t> copy = ReadAll(work + "/b@ckup/mtd_" + name);
        Line("backup %s bytes=%zu digest=%016llx", name.c_str(), copy.size(),
             static_cast<unsigned long long>(Digest(copy)));
    }

    // The rollback's copy: rd.gz spoilt (its first step erased, a stray
    // write), then unlocked, erased whole, copied back from the backup as
    // the rollback does it, and compared.
    QUORMTDErasePartitionRange(quor::mtd::kDevMtd2, 0, 0x80000);
    RawIo("spoil rd.gz", 2, true, 0x1000, 3000);
    Contents(2);
    const std::string copy = work + "/b@ckup/mtd_rd.gz";
    Line("unlock rd.gz = %d", QUORMTDILock(quor::mtd::kDevMtd2, 0));
    Line("QUORMTDErasePartition rd.gz = %d", QUORMTDErasePartition(quor::mtd::kDevMtd2));
    Contents(2);
    {
        const std::string in = "if=" + copy;
        const char* dd[] = {quor::flash::kDdTool, in.c_str(), "of=/dev/mtd2", quor::flash::kRestoreBlock, nullptr};
        Line("dd restore rd.gz = %d", QLIBCExecRedirect(dd, nullptr, 0));
    }
    struct stat st {};
    stat(copy.c_str(), &st);
    Line("UPDTVerifyFile rd.gz = %d", UPDTVerifyFile(copy.c_str(), quor::mtd::kDevMtd2, st.st_size, 8192));
    Contents(2);

    // The appliance kernel's requests, sent with the bounds and values the
    // partitions already have; then the whole rollback of rd.gz, which
    // begins with the resize.
    for (int k = 0; k < read; ++k) {
        if (quor::flash::FisName(fis[k]) != "rd.gz") {
            continue;
        }
        Line("resize rd.gz = %d", QUORMTDModifyPartitionSize(quor::mtd::kDevMtd2, fis[k].flash_base, fis[k].size));
        const FISEntryRequest request = EntryRequest("rd.gz", fis[k].flash_base, fis[k].size, fis[k].data_length);
        Line("FIS entry rd.gz = %d", QUORMTDModifyFISEntry(quor::mtd::kDevMtd5, &request));
    }
    FlashTableLoad();
    for (int i = 0; i < gFlashTableCount; ++i) {
        gFlashTable[i].fneedupdate = strcmp(gFlashTable[i].part, "rd.gz") == 0 ? 1 : 0;
    }
    Line("UPDTRollBack rd.gz = %d", UPDTRollBack(fis.data(), read));

    for (int n = 0; n <= 5; ++n) {
        Contents(n);
    }
    Line("end");
    return 0;
}
