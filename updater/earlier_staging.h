// What an earlier run of the same patch left staged on the upgrade volume,
// taken up by a rerun before it stages the payload: after a power cut the
// volume may hold the payload moved without its checksum line, or half of
// an unpacked one. Nothing counts as staged unless its checksum line in the
// volume's checksum.quor holds.
#pragma once

#include <string>
#include <string_view>

namespace quor::staging {
enum class EarlierStaging {
    kNone,    // stage hda1.tgz from the patch folder as usual (if it is there)
    kStaged,  // the payload is staged whole already, its line holds
    kLost,    // the patch has a payload, but neither the folder nor the volume holds it whole
};

// Clears what an earlier staging left when the patch folder holds hda1.tgz;
// else takes a moved payload whose line does not hold back into the folder
// as hda1.tgz when it is the patch's (its line in the patch's checksum.quor),
// to be staged again whole.
EarlierStaging TakeUpEarlierStaging();

// Whether the file at `path` is the one that the first line named `name` in
// the checksum file `list` describes: the checksum tool's checksum and size,
// and the sample at the line's position.
bool ChecksumLineHolds(const std::string& list, std::string_view name, const std::string& path);
}  // namespace quor::staging
