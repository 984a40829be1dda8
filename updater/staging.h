// The payload staging of an update run's post-action: the root-file-system
// payload staged on the upgrade volume (moved, or unpacked by a child xz
// with progress) under fixed names with a checksum line, plus its
// companions. Every staged name is cleared first and made afresh: nothing
// found there is kept, appended to or written through.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "version.h"

namespace quor::staging {
// In the patch directory (gszPatchDir).
inline constexpr char kPayload[] = "hda1.tgz";
inline constexpr char kPackages[] = "packages";
inline constexpr char kIndexdb[] = "indexdb.txz";
inline constexpr char kHdpackImg[] = "quorhdpack_img.txz";
// On the upgrade volume (gszVolumePath).
inline constexpr char kStagedTarGz[] = "QuorUpgrade.tar.gz";
inline constexpr char kStagedTar[] = "QuorUpgrade.tar";
inline constexpr char kStagedPackages[] = "QuorUpgradePackages";
inline constexpr char kStagedIndexdb[] = "QuorUpgradeIndexdb.txz";
inline constexpr char kStagedHdpackImg[] = "QuorUpgradeQuorhdpackImg.txz";
inline constexpr char kChecksumFile[] = "checksum.quor";

// Room kept free on the volume beyond the unpacked sizes, in KiB.
inline constexpr long long kUnpackMarginKiB = 10240;

// The checksum line of a staged file: the tool's line, the position key
// (size plus sampled position) and the sample, in decimal, "%s %ld %ld\n" as
// a 64-bit appliance prints it; 64-bit on every target, so a payload over
// 2 GiB gets the same key on a 32-bit one.
std::string StagedChecksumLine(std::string_view toolLine, std::int64_t size, std::int64_t position,
                               std::int64_t sample);

// Progress C while unpacking: 0.7 times the percentage of `extractKiB` that
// `writtenKiB` makes, truncated, and never above 70; 0 for an unknown size
// (zero or negative).
int UnpackProgress(long long writtenKiB, long long extractKiB);

// Whether the payload is unpacked rather than moved when the volume has
// `freeKiB` free and the unpacked sizes sum to `needKiB` (> 0).
inline bool RoomToUnpack(long long needKiB, long long freeKiB)
{
    return needKiB + kUnpackMarginKiB - 1 < freeKiB;
}
}  // namespace quor::staging

// Stages hda1.tgz (unpacked with a non-zero `decompress` or when the volume
// has room, else moved), writes its checksum line and moves the companions.
// 0, or 26 after removing what was staged.
int PayloadStage(const PatchVersionInfo* patch, int decompress);

// Removes the staged payload and companions from the volume, each if present;
// the staged checksum.quor stays.
void StagedPayloadRemove();
