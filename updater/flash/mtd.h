// The MTD device layer: the only code that talks to the flash's character
// devices. Each operation opens the device, issues one or two requests,
// closes it and returns 0 (or a count) or -1 after one line in the system
// log; a series of erases may share one open (EraseSession). Also the records of those requests and of the RedBoot FIS directory,
// in the layouts the kernel and the boot loader use (native byte order).
#pragma once

#include <cstdint>

#include "quor/unique_fd.h"

namespace quor::mtd {
inline constexpr char kDevMtdPrefix[] = "/dev/mtd";
inline constexpr char kDevMtd0[] = "/dev/mtd0";
inline constexpr char kDevMtd1[] = "/dev/mtd1";
inline constexpr char kDevMtd2[] = "/dev/mtd2";
inline constexpr char kDevMtd3[] = "/dev/mtd3";
inline constexpr char kDevMtd4[] = "/dev/mtd4";
inline constexpr char kDevMtd5[] = "/dev/mtd5";

// Request numbers: the kernel's standard ones and the appliance kernel's two.
inline constexpr unsigned long kReqGetInfo = 0x80204D01;      // MEMGETINFO
inline constexpr unsigned long kReqErase = 0x40084D02;        // MEMERASE
inline constexpr unsigned long kReqLock = 0x40084D05;         // MEMLOCK
inline constexpr unsigned long kReqUnlock = 0x40084D06;       // MEMUNLOCK
inline constexpr unsigned long kReqResize = 0x40084D16;       // partition resize
inline constexpr unsigned long kReqFisUpdate = 0x401C4D17;    // FIS entry update

inline constexpr int kFisEntrySize = 256;
}  // namespace quor::mtd

// The kernel's mtd_info_user, answer to MEMGETINFO.
struct MTDInfo {
    uint8_t type;
    uint32_t flags;
    uint32_t size;       // partition size in bytes
    uint32_t erasesize;  // erase-block size in bytes
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
static_assert(sizeof(MTDInfo) == 32);

// The kernel's erase_info_user: argument of MEMERASE, MEMLOCK and MEMUNLOCK.
struct MTDEraseInfo {
    uint32_t start;
    uint32_t length;
};
static_assert(sizeof(MTDEraseInfo) == 8);

// Partition resize: the partition's new start in flash and length.
struct MTDResizeRequest {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(MTDResizeRequest) == 8);

// FIS entry update: the entry named `name` (zero-filled, at most 15
// characters, case ignored) gets these three values.
struct FISEntryRequest {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(FISEntryRequest) == 28);

// One entry of the RedBoot FIS directory as it lies on flash. The directory
// ends at the first entry whose first byte is 0xFF.
struct FISDirEntry {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    uint8_t unused[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
};
static_assert(sizeof(FISDirEntry) == quor::mtd::kFisEntrySize);

// MEMGETINFO into `pBuffer` (an MTDInfo; at least 32 of its `cbBuffer` bytes,
// all of which are zeroed first).
int QUORMTDGetDeviceInfo(const char* szDevice, void* pBuffer, int cbBuffer);

// Reads the FIS directory from `szDevice`. With no buffer and size 0 it
// counts; with a buffer and a positive size it also copies the entries. The
// directory's byte count goes to `*pcbBytes`; the result is the number of
// entries, or -1 (also when the buffer is too small).
int QUORMTDGetPartitionInfo(const char* szDevice, void* pBuffer, int cbBuffer, int* pcbBytes);

// Moves the partition's bounds (appliance kernel only).
int QUORMTDModifyPartitionSize(const char* szDevice, uint32_t offset, uint32_t size);

// Rewrites one FIS directory entry; `szDevice` is the FIS directory partition.
int QUORMTDModifyFISEntry(const char* szDevice, const FISEntryRequest* pEntry);

// Erases the whole partition.
int QUORMTDErasePartition(const char* szDevice);

// Erases [start, start + length) of the partition; the range must lie inside
// it (alignment is left to the kernel).
int QUORMTDErasePartitionRange(const char* szDevice, uint32_t start, uint32_t length);

namespace quor::mtd {
// QUORMTDErasePartitionRange for several ranges of one partition, the
// device opened and its size asked once: every request is a round trip to
// the driver.
class EraseSession {
public:
    explicit EraseSession(const char* szDevice);
    EraseSession(const EraseSession&) = delete;
    EraseSession& operator=(const EraseSession&) = delete;
    int Erase(uint32_t start, uint32_t length);

private:
    const char* device_;
    quor::UniqueFd fd_;
    uint32_t size_ = 0;
};
}  // namespace quor::mtd

// Locks the whole partition when `lock` is 1, unlocks it for any other value.
int QUORMTDILock(const char* szDevice, int lock);
