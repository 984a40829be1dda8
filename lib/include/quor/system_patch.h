// The files of an unpacked patch that make up the system image proper: every
// regular file but the root-file-system payloads and the patch's bookkeeping,
// as names in fixed 64-byte slots. The system-migration backup copies exactly
// these.
#pragma once

namespace quor::system_patch {
inline constexpr int kSlotSize = 64;
inline constexpr int kExcludedCount = 6;
// Never part of the system image, compared exactly.
inline constexpr char kExcluded[kExcludedCount][kSlotSize] = {
    "hda1.tgz", "indexdb.txz", "quorhdpack_img.txz", "checksum.quor", "Quorvane.sig", "RedBoot.msys",
};
}  // namespace quor::system_patch

// Lists the regular files of `directory` (type as the listing reports it:
// links and unknown types are skipped) into the slots of `table`, `size`
// bytes in all, and their number into *count. Returns 0; -1 for a bad
// argument or a name of 64 bytes or more (which no slot can hold); -5 when
// the directory cannot be opened; -7 when the table is full (the names
// stored so far stay, with their count).
int SystemPatchFileGet(const char* directory, char table[][quor::system_patch::kSlotSize], int size, int* count);
