// A copy of the NOR flash read off an appliance, as quor-plan takes it:
// either a raw dump (the /dev/mtd devices concatenated, or the chip read
// whole) with its erase-block size, or a quor-flashsim state directory. What
// the plan needs from it: the FIS directory as the updater reads it, the
// windows of /dev/mtd0../dev/mtd5, and the bytes they hold.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "flash/mtd.h"

namespace quor::flash {

// A chip's typical figures; the defaults are those of the flash simulator
// (a common 3 V parallel NOR chip's datasheet), which a state directory's
// chip description may change.
struct FlashTiming {
    uint64_t eraseNs = 700'000'000;  // one erase block
    uint64_t programNs = 11'000;     // one program unit
    uint32_t programUnit = 2;
    uint64_t readNs = 70;  // one read unit
    uint32_t readUnit = 2;

    uint64_t Erase(uint64_t blocks) const { return blocks * eraseNs; }
    uint64_t Program(uint64_t bytes) const { return (bytes + programUnit - 1) / programUnit * programNs; }
    uint64_t Read(uint64_t bytes) const { return (bytes + readUnit - 1) / readUnit * readNs; }
};

// "700ms", "11us", "70ns", "1.5s"; nothing finer than a nanosecond.
bool ParseDuration(const std::string& text, uint64_t& ns);

// One window of the flash: a byte range of the dump.
struct DumpWindow {
    uint64_t offset = 0;
    uint64_t size = 0;
};

struct FlashDump {
    std::vector<uint8_t> bytes;  // the whole dump
    uint32_t eraseSize = 0;
    uint64_t base = 0;  // flash address of bytes[0], as the FIS directory counts addresses
    std::vector<FISDirEntry> fis;
    // The windows of /dev/mtd0../dev/mtd5 (the updater's device map), where
    // the flash has them.
    std::optional<DumpWindow> devices[6];
    FlashTiming timing;
};

// The FIS directory as the updater reads it from `directory`: 256-byte
// entries up to the first whose first byte is 0xFF. Nothing when no such
// entry ends it.
std::optional<std::vector<FISDirEntry>> FisDirectoryRead(std::span<const uint8_t> directory);

// Finds the FIS directory of a raw dump (the last erase block that starts a
// directory holding a "FIS Directory" entry), the dump's flash address and
// the device windows from the entries. false with a message for a dump that
// is empty, not a whole number of erase blocks, without a FIS directory, or
// shorter than the flash its directory describes. `dump.bytes` and
// `dump.eraseSize` are the input.
bool FlashDumpParse(FlashDump& dump, std::string& error);

// Reads `path`: a quor-flashsim state directory (`eraseSize` 0: the chip's
// own), or a raw dump file (`eraseSize` required).
bool FlashDumpLoad(const std::string& path, uint32_t eraseSize, FlashDump& dump, std::string& error);

// Index into FlashDump::devices of a device path of the device map
// ("/dev/mtd0" .. "/dev/mtd5"), or -1.
int DeviceIndex(const char* device);

// "65536", "0x10000", "64K", "1M".
std::optional<uint64_t> ParseSize(const std::string& text);

}  // namespace quor::flash
