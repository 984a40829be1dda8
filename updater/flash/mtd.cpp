// The MTD device layer: the only code that opens the flash's character
// devices and sends them requests.
#include "flash/mtd.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include "quor/log.h"
#include "quor/process.h"
#include "quor/unique_fd.h"

// Our records travel to the kernel as they are: they must be its own.
static_assert(sizeof(MTDInfo) == sizeof(mtd_info_user));
// The info record is cast straight into the MEMGETINFO call, so its field offsets must match as
// well as its total size: two fields swapped would keep the size and still hand back wrong
// numbers.
static_assert(offsetof(MTDInfo, flags) == offsetof(mtd_info_user, flags));
static_assert(offsetof(MTDInfo, size) == offsetof(mtd_info_user, size));
static_assert(offsetof(MTDInfo, erasesize) == offsetof(mtd_info_user, erasesize));
static_assert(offsetof(MTDInfo, oobsize) == offsetof(mtd_info_user, oobsize));
static_assert(sizeof(MTDEraseInfo) == sizeof(erase_info_user));
static_assert(offsetof(MTDEraseInfo, length) == offsetof(erase_info_user, length));
static_assert(quor::mtd::kReqGetInfo == MEMGETINFO);
static_assert(quor::mtd::kReqErase == MEMERASE);
static_assert(quor::mtd::kReqLock == MEMLOCK);
static_assert(quor::mtd::kReqUnlock == MEMUNLOCK);
// An _IOW code carries the size of its record as well as the number, so adding a field to
// MTDResizeRequest or FISEntryRequest changes the code and stops the build here.
static_assert(quor::mtd::kReqResize == _IOW('M', 22, MTDResizeRequest));
static_assert(quor::mtd::kReqFisUpdate == _IOW('M', 23, FISEntryRequest));
// Directory entries are copied out as raw bytes, so a field that moved would read its neighbour's
// bytes.
static_assert(offsetof(FISDirEntry, data_length) == 32);
static_assert(offsetof(FISDirEntry, desc_cksum) == 248);

namespace {

using quor::UniqueFd;

// Devices are opened close-on-exec: no child started later inherits one.
UniqueFd OpenDevice(const char* path, int flags)
{
    return UniqueFd(open(path, flags | O_CLOEXEC));
}

}  // namespace

int QUORMTDGetDeviceInfo(const char* szDevice, void* pBuffer, int cbBuffer)
{
    if (szDevice == nullptr || pBuffer == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    // The cast keeps the comparison signed: against a plain sizeof, a negative cbBuffer would turn
    // into a huge unsigned number and pass.
    if (cbBuffer < static_cast<int>(sizeof(mtd_info_user))) {
        QLOG_OP("parameter error");
        return -1;
    }
    // The whole buffer is cleared before the open, so a failed open leaves zeros rather than old
    // contents, and any room beyond the kernel's record stays zero.
    memset(pBuffer, 0, static_cast<size_t>(cbBuffer));
    UniqueFd device = OpenDevice(szDevice, O_RDONLY);
    if (!device) {
        QLOG_OP("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    if (ioctl(device.Get(), MEMGETINFO, pBuffer) < 0) {
        QLOG_OP("fail to get mtd size, errno = %d", errno);
        return -1;
    }
    return 0;
}

// Meant to be called twice: with a null buffer and size 0 it only counts, then with a buffer it
// copies. Both return the number of entries and put their total bytes in *pcbBytes, which is left
// alone on failure. An empty directory gives 0, which is not an error.
int QUORMTDGetPartitionInfo(const char* szDevice, void* pBuffer, int cbBuffer, int* pcbBytes)
{
    // Mixed arguments, such as a buffer with size 0 or a null buffer with a size, match neither
    // mode and are refused.
    const bool counting = pBuffer == nullptr && cbBuffer == 0;
    const bool copying = pBuffer != nullptr && cbBuffer > 0;
    if (szDevice == nullptr || pcbBytes == nullptr || (!counting && !copying)) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDONLY);
    if (!device) {
        QLOG_OP("fail to open mtd device, errno = %d", errno);
        return -1;
    }
    auto* out = static_cast<unsigned char*>(pBuffer);
    int entries = 0;
    long long bytes = 0;
    for (;;) {
        unsigned char entry[quor::mtd::kFisEntrySize] = {};
        // A short read leaves errno alone; 0 then says "no error, just no data".
        errno = 0;
        const ssize_t got = QLIBCProcRead(device.Get(), entry, sizeof entry);
        // A directory without an end marker fails here once the device runs out, even if every
        // entry before that was good.
        if (got != static_cast<ssize_t>(sizeof entry)) {
            QLOG_OP("failed to read from %s(errno = %d)", szDevice, errno);
            return -1;
        }
        // Erased NOR flash reads as 0xFF, so the first unused slot ends the list; it is neither
        // counted nor copied.
        if (entry[0] == 0xFF) {
            *pcbBytes = static_cast<int>(bytes);
            return entries;
        }
        bytes += sizeof entry;
        ++entries;
        if (copying) {
            // The total already includes this entry, hence the step back in the copy: for the
            // second 256-byte entry it is 512 and the copy lands at 256. A buffer of exactly the
            // counted size fits; if one is too small, the entries before this one have already
            // been copied.
            if (bytes > cbBuffer) {
                QLOG_OP("not enough memory");
                return -1;
            }
            memcpy(out + bytes - sizeof entry, entry, sizeof entry);
        }
    }
}

int QUORMTDModifyPartitionSize(const char* szDevice, uint32_t offset, uint32_t size)
{
    if (szDevice == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    if (!device) {
        QLOG_OP("fail to open mtd device %s, errno = %d", szDevice, errno);
        return -1;
    }
    MTDResizeRequest request{offset, size};
    if (ioctl(device.Get(), quor::mtd::kReqResize, &request) < 0) {
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

int QUORMTDModifyFISEntry(const char* szDevice, const FISEntryRequest* pEntry)
{
    if (szDevice == nullptr || pEntry == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    if (!device) {
        QLOG_OP("fail to open mtd device %s, errno = %d", szDevice, errno);
        return -1;
    }
    // The request gets a copy, so the caller's const record stays as it was whatever the driver
    // does with the memory.
    FISEntryRequest request = *pEntry;
    if (ioctl(device.Get(), quor::mtd::kReqFisUpdate, &request) < 0) {
        QLOG_OPNAME("Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

namespace {

// MEMGETINFO into a zeroed record, logged for the operation `op` as the
// erase and lock operations do.
bool ReadSize(const UniqueFd& device, const char* szDevice, const char* op, uint32_t& size)
{
    mtd_info_user info{};
    if (ioctl(device.Get(), MEMGETINFO, &info) < 0) {
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", op, __LINE__, szDevice,
               errno);
        return false;
    }
    size = info.size;
    return true;
}

// The open check and size read that the erase and lock operations share,
// logged under the operation's name `op`.
bool OpenWithSize(const UniqueFd& device, const char* szDevice, const char* op, uint32_t& size)
{
    // Call this straight after OpenDevice: the message reports the errno that the open left
    // behind.
    if (!device) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", op, __LINE__, szDevice, errno);
        return false;
    }
    return ReadSize(device, szDevice, op, size);
}

// Checks no bounds itself; callers must have held the range against the device's size first.
int Erase(const UniqueFd& device, const char* szDevice, uint32_t start, uint32_t length)
{
    erase_info_user range{start, length};
    if (ioctl(device.Get(), MEMERASE, &range) < 0) {
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

}  // namespace

// The size is asked of the driver on every call, so the erase covers the bounds the device has
// now.
int QUORMTDErasePartition(const char* szDevice)
{
    if (szDevice == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    uint32_t size = 0;
    if (!OpenWithSize(device, szDevice, __func__, size)) {
        return -1;
    }
    return Erase(device, szDevice, 0, size);
}

int QUORMTDErasePartitionRange(const char* szDevice, uint32_t start, uint32_t length)
{
    if (szDevice == nullptr || length == 0) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    uint32_t size = 0;
    if (!OpenWithSize(device, szDevice, __func__, size)) {
        return -1;
    }
    // The end is computed in 64 bits: a 32-bit sum could wrap and let a
    // range beyond the partition through.
    if (length > size || start >= size || uint64_t{start} + length > size) {
        QLOG_OP("parameter error");
        return -1;
    }
    return Erase(device, szDevice, start, length);
}

namespace quor::mtd {

// Keeps one descriptor and one size for many erases. A failed open shows only when Erase returns
// -1. The device name is kept as a pointer, so the caller's string must outlive the session, and
// the size is read once, so later changes to the bounds go unseen.
EraseSession::EraseSession(const char* szDevice) : device_(szDevice)
{
    if (szDevice == nullptr) {
        return;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    // The descriptor is kept only once the size is known, so a valid fd_ means size_ can be relied
    // on; otherwise it closes on return.
    if (OpenWithSize(device, szDevice, "QUORMTDErasePartitionRange", size_)) {
        fd_ = std::move(device);
    }
}

int EraseSession::Erase(uint32_t start, uint32_t length)
{
    // Messages carry the name of the one-shot function, so the log reads the same whichever way a
    // range is erased.
    constexpr const char* kOp = "QUORMTDErasePartitionRange";
    if (device_ == nullptr || length == 0) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOp, __LINE__);
        return -1;
    }
    if (!fd_) {
        return -1;  // the open was logged
    }
    // With a size of 0x100000, start 0xF0000 and length 0x10000 end exactly at the edge and pass;
    // length 0x20000 would end at 0x110000 and is refused.
    if (length > size_ || start >= size_ || uint64_t{start} + length > size_) {
        syslog(LOG_ERR, "%s(%d): parameter error", kOp, __LINE__);
        return -1;
    }
    // The leading :: is needed: inside the class, plain Erase finds this member instead of the
    // helper above.
    return ::Erase(fd_, device_, start, length);
}

}  // namespace quor::mtd

// Works on the whole device. Only a `lock` of exactly 1 locks; every other value unlocks.
int QUORMTDILock(const char* szDevice, int lock)
{
    if (szDevice == nullptr) {
        QLOG_OP("parameter error");
        return -1;
    }
    UniqueFd device = OpenDevice(szDevice, O_RDWR);
    uint32_t size = 0;
    if (!OpenWithSize(device, szDevice, __func__, size)) {
        return -1;
    }
    erase_info_user range{0, size};
    if (ioctl(device.Get(), lock == 1 ? MEMLOCK : MEMUNLOCK, &range) < 0) {
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}
