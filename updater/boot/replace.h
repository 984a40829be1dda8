// Replacing a file on the boot partition so that a kill or a power cut at
// any moment leaves either the old file or the new one, never a torn one:
// the content goes to a temporary file in the same folder, is flushed, and
// is renamed over the old file, whose folder is then flushed too. Used by
// the install and the restore of the boot images.
#pragma once

#include <string>
#include <string_view>

namespace quor::boot {
// The temporary copy of `target`: ".NAME.new" in the same folder.
std::string TemporaryPath(std::string_view target);

enum class SourceLinks { Follow, Refuse };

// Replaces `target` with the content of the regular file `source`. When the
// folder has no room for the temporary copy, the copy is made in place (as
// an overwrite of the target, then flushed) and that is logged. The target
// keeps its permissions; a new one gets the source's. A source in a
// world-writable folder is opened with SourceLinks::Refuse. Logs its own
// failures; true on success.
bool ReplaceFile(const std::string& source, const std::string& target, SourceLinks links = SourceLinks::Follow);

// Removes `target` (gone already counts as removed) and flushes its folder.
bool RemoveFileDurably(const std::string& target);
}  // namespace quor::boot
