// The boot images of an appliance that boots from files on its eMMC boot
// partition, mounted at gszBootMountPoint during an update: which images the
// patch carries, their backup on the upgrade volume, their install with the
// partition's checksum file, and their restore after a failed install or
// verify.
//
// Every image is backed up, installed and restored under its `file` name,
// the name the install writes on the boot partition, and the partition's
// checksum file travels with the images: a restore puts back exactly what
// the install replaced and leaves a partition that verifies again.
// The install and the restore replace each file whole (boot/replace.h) and
// write the checksum file last, so a kill or a power cut leaves every file
// old or new, and a new checksum file only beside the new images.
#pragma once

#include <string>
#include <vector>

#include "image_tables.h"

namespace quor::boot {
// Folder under the upgrade volume (gszVolumePath) that holds the backups.
inline constexpr char kBackupFolder[] = "quorb@ckup";
// Collects the patch's checksum lines of the installed images: this name
// in the run's scratch folder (quor/scratch.h).
inline constexpr char kCollectingFile[] = "checksum.quor.tmp";
}  // namespace quor::boot

// Sets `fneedupdate` of every row: 1 when the patch directory (the working
// directory) holds the row's file. -1 when a required file is missing or a
// file cannot be stat'ed, else 0.
int QUORBootInitPatch(BootImageEntry* table, int count);

// Copies the boot partition's images of the rows the patch carries, and its
// checksum file, into gszVolumePath/quorb@ckup, made afresh, and flushes
// them and the volume to disk before it returns. A missing optional image is
// no failure; its stale backup of an earlier run is removed, so that a
// restore removes the image instead of bringing back an older one. 0 or -1.
int BootImageBackup(BootImageEntry* table, int count);

// Copies the patch's images of the rows the patch carries onto the boot
// partition and, unless `smallUpdate`, replaces the partition's checksum
// file with the patch's lines for them, in table order. 0; -1 when a step
// fails; the version reader's failure number when the running system's or
// the patch's version record cannot be read.
int BootImageInstall(BootImageEntry* table, int count, int smallUpdate);

// Puts back the backed-up images of the rows the patch carries, removing
// those that had no backup, then the checksum file the same way. Every row
// is attempted; 0 when all succeeded, else -1.
int BootImageRestore(BootImageEntry* table, int count);

// Which image a file of a row the patch carries is on the boot partition
// now: the backed-up one (none, where there was no backup), the patch's, or
// neither. One record per such row, in table order, named by its file.
enum class BootFileSet { Old, New, Neither };
struct BootFileHolds {
    std::string file;
    BootFileSet set;
};
std::vector<BootFileHolds> BootImageHolds(const BootImageEntry* table, int count);
