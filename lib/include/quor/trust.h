// The one rule for what the updater and quor-verify accept from places that
// others can reach (the patch folder, /tmp, the key folder): an entry is
// trusted only when root owns it, no one else can write it, it carries no
// setuid or setgid bit, and, for a file, it has no second name (a hard link
// planted elsewhere could stand for any of root's files). The rule is applied
// to what was opened, never to a name: every open here refuses a link
// (O_NOFOLLOW) and the checks read fstat of the descriptor.
#pragma once

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "quor/unique_fd.h"

namespace quor::trust {
enum class Kind { File, Folder };

// What an entry of `mode` is, in words for a message: "a folder", "a FIFO"...
const char* KindName(mode_t mode);

// Whether the open file `fd` carries file capabilities (the
// security.capability attribute): they raise the privileges of whoever runs
// it as the setuid bit does, so the rule refuses them alike. True also when
// that cannot be told.
bool HasCapabilities(int fd);

// Why `st` fails the rule for `kind`, or null when it passes. The rule's
// capability half needs the open file: HasCapabilities.
const char* Distrust(const struct stat& st, Kind kind);

inline bool Trusted(const struct stat& st, Kind kind)
{
    return Distrust(st, kind) == nullptr;
}

// Opens `name` (relative to `dirfd`, or AT_FDCWD) read-only without following
// a link or blocking on a FIFO, and checks the opened entry (a file also for
// capabilities). An empty owner
// with `why` set when it cannot be opened or is not trusted; errno is ENOENT
// when nothing stands at the name.
UniqueFd OpenTrusted(int dirfd, const char* name, Kind kind, std::string& why);

// Checks `relative` ("a/b/prog"), a program under the open folder `root`,
// and every folder from `root` down to it. False with `why` ("a/b: not
// root's") at the first entry that fails.
bool TrustedProgram(int root, std::string_view relative, std::string& why);

// Opens `path`, a status file in a world-writable place that others read, for
// reading and writing. A trusted file there is kept; anything else (a link, a
// FIFO, a folder, another user's file, a second name) is cleared off the name
// (ClearName) and the file made anew with exactly `mode`, whatever the umask.
// `cleared` tells what was taken away, for the caller's log; empty when
// nothing was.
UniqueFd OpenRootFile(const char* path, mode_t mode, std::string& cleared);

// Takes whatever stands at `path` off the name: a folder is moved aside to a
// fresh "<path>.aside.XXXXXX" (a planted tree is not ours to walk),
// anything else is unlinked. `what` says what it was. True when the name is
// free.
bool ClearName(const char* path, std::string& what);

// Creates `path` afresh as a root file of exactly `mode` from `content` and
// renames it over the name: a temporary beside it, written, synced, renamed.
bool ReplaceFile(const char* path, std::string_view content, mode_t mode);
}  // namespace quor::trust
