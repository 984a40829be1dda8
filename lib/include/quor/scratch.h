// The process's own folder for scratch files and mount points. /tmp is
// everyone's: a fixed name there can be taken before us (a folder, a link, a
// file held open) and turn a run into a failure, or into a success that lost
// something. A fresh folder from mkdtemp, mode 0700, is reachable by root
// alone; it is made on first use and removed by Remove() when the run ends.
#pragma once

#include <string>
#include <string_view>

namespace quor::scratch {
inline constexpr char kTemplate[] = "/tmp/quor.XXXXXX";

// `name` inside the folder, which is made on first use; empty (errno set)
// when it cannot be made.
std::string Path(std::string_view name);

// Removes the folder with the files and empty folders left in it, never
// anything below them: a mount point still in use keeps the folder. Only the
// process that made it removes it, so a forked child cannot take it from
// its parent.
void Remove();
}  // namespace quor::scratch
