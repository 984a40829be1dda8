// The normal update run: enter the patch directory, check that the installed
// system may take the patch, write the boot images (eMMC boot partition and
// raw flash), stage the payload for the next boot, and end with success or a
// failure number, rolling back what was written where the run had got to.
#pragma once

struct UpdateRunFlags {
    const char* invocationPath = "";  // argv[0]: the patch directory is its folder
    bool smallUpdate = false;         // -r: identity check only
    bool finishWithS = false;         // -s: end with letter S rather than R
    bool forceImageBackup = false;    // -i
    bool decompress = false;          // -x: unpack the payload whatever the free space
};

// Returns 0, or a failure number (settings.h), which is also written negated
// with the stage letter into the progress file.
int UpdateSequenceRun(const UpdateRunFlags& flags);

// The boot-loader step of the flash stage: runs the patch's
// "uboot_do_upd.sh" when it has one. 0, -1 when it could not be run, or
// kBootLoaderUntrusted (logged) when the script or a folder above it in the
// patch is not root's alone: the run then fails with failure 3.
inline constexpr int kBootLoaderUntrusted = -2;
int QUORRedBootUpdCheckAndApply();
