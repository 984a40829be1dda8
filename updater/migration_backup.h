// The system-migration backup of an update run's post-action: the patch's
// system files copied into /tmpRoot/.quor/patch on the installed system
// partition, with a checksum.quor of their lines from the patch's.
#pragma once

namespace quor::migration {
// The checksum lines are gathered in this scratch file of the run's scratch
// folder (quor/scratch.h) before they become the copy's checksum.quor.
inline constexpr char kScratchName[] = "checksum.quor.recover";
}  // namespace quor::migration

// Copies the patch's system files from the current directory into
// /tmpRoot/.quor/patch on the system partition, with a checksum.quor of
// their lines from the patch's. 0 or -1; /tmpRoot is unmounted on return.
int SystemMigrationImageBackup();
