// The raw copies of the flash partitions that an update takes before its
// first erase, and the record beside them that makes them a whole set: the
// FIS directory they came from and each copy's size and digest. Each copy is
// held to a second read of its partition, and the copies and then the record
// are flushed to disk before anything on the flash changes, so a run that
// finds the record after a power cut may take the copies as the way back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flash/mtd.h"

namespace quor::flash {
// The record's name in the backup folder; no copy is named so ("mtd_...").
inline constexpr char kCopiesRecord[] = "record";

struct RecordedCopy {
    std::string name;  // the FIS entry's; the copy is mtd_<name>
    uint64_t size = 0;
    uint32_t crc = 0;  // cksum's CRC of the copy, its length folded in
};

struct CopiesRecord {
    std::vector<FISDirEntry> directory;  // as read before the first change
    std::vector<RecordedCopy> copies;    // one per entry, in directory order
};

// The record as text, and back. Parse refuses anything but a whole record
// whose copies name the directory's entries in order.
std::string FormatCopiesRecord(const CopiesRecord& record);
bool ParseCopiesRecord(std::string_view text, CopiesRecord& record);

// The size and CRC of everything `fd` reads from where it stands; false on a
// read error (errno tells which).
bool DigestStream(int fd, uint64_t& size, uint32_t& crc);

// The backup folder gszPatchDir/b@ckup, the raw copy of entry `name` in
// it, and the record.
std::string RawCopiesFolder();
std::string RawCopyPath(const std::string& name);
std::string CopiesRecordPath();

// Reads the record in the backup folder and holds every copy it names to its
// size and digest: true only for a whole set, which `record` then holds.
// Logs why a record that is there is not whole.
bool ReadWholeCopies(CopiesRecord& record);

// Whether a run must take `earlier`, the whole set of an earlier run, as its
// own backup: the flash holds neither that set nor the patch's new images
// (a power cut, or a rollback that did not finish, in the earlier run's
// window), so copies taken now would be copies of a flash that boots
// nothing. `current` is the directory on the flash now (empty when it
// cannot be read). Plans the update from the recorded directory to tell;
// the caller plans again from the directory it then takes.
bool EarlierCopiesNeeded(const CopiesRecord& earlier, const std::vector<FISDirEntry>& current);
}  // namespace quor::flash

