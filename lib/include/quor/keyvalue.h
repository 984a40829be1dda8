// Key=value text files (settings, VERSION files, message and report files,
// strings files with [section] headers): read one key, atomically rewrite one
// key keeping every other line, compare a value, list sections or the regular
// files of a directory. One set of line rules serves every function:
//   - "#" or ";" in column 1 makes a comment; nothing else does;
//   - the key part is the first non-empty "="-separated field, the value part
//     the rest of the line (further "=" included) up to the LF;
//   - both are trimmed of space, tab, LF and CR, then of one enclosing pair of
//     double quotes; keys compare case-sensitively; the first match wins;
//   - a matching key without a value reads as absent;
//   - a NUL byte ends the text of its line.
#pragma once

#include "quor/list.h"

// QLIBCFileEnumDir: select regular files (symbolic links followed).
inline constexpr int QLIBC_ENUM_REGULAR = 0x80;

// Copies the value of `key` with its NUL into `buffer` (`size` bytes).
// Returns the value's length + 1; 0 when the key is absent or has no value
// (0x2000); -1 on failure (0x0D00, 0x0900, or 0x0100 when the value does not
// fit, the buffer then untouched). `options` is 0 (first match wins).
int QLIBCFileGetKeyValue(const char* path, const char* key, char* buffer, int size, int options);

// Sets `key` to `value`: replaces the first matching line (keeping its key
// text as written) and drops later ones, or appends the entry; a missing file
// is created, anything but a regular file refused (a FIFO without waiting
// on it). The file is replaced atomically (temporary beside it, fsync,
// owner/group/mode kept, rename); no temporary survives. `format` receives key
// then value, exactly two "%s" ("%%" allowed); null means "%s=%s\n".
// 1 on success, -1 on failure (0x0D00, 0x0900, 0x0B00, 0x2700, 0x2800).
int QLIBCFileSetKeyValue(const char* path, const char* key, const char* value, const char* format);

// 1 when the value of `key` equals `expected` ignoring ASCII case, 0 when it
// differs or cannot be read (logged at debug priority), `absentResult` when
// the key is absent or has no value.
int QLIBCFileCheckKeyValue(const char* path, const char* key, const char* expected, int absentResult);

// Appends the name of every "[name]" section header, in file order, to
// `*list`; returns the list's item count, or -1.
int QLIBCFileEnumSection(const char* path, StrList** list);

// Appends the names of the entries of `directory` that `flags` selects
// (QLIBC_ENUM_REGULAR) to `*list`; returns the list's item count, or -1.
// `pattern` must be null: no name filter is implemented.
int QLIBCFileEnumDir(const char* directory, const char* pattern, StrList** list, int flags);

// 1 when `line` (as read, LF included) carries `key`, else 0. Overwrites the
// "=" ending the key part (and any leading "=") with NUL, so `line` then reads
// as the raw key part.
int QLIBCFileLineKeyMatch(char* line, const char* key);

// 1 when stat() (following links) reports a regular file, else 0; records nothing.
int QLIBCFileIsRegular(const char* path);

// 0 when `path` is a regular file (left untouched) or was created empty; -1 otherwise.
int QLIBCFileTouch(const char* path);

// Trims space, tab, LF and CR at both ends, then one enclosing pair of double
// quotes. In place when `destination` is null or equals `source`; otherwise
// `destination` holds strlen(source) + 1 bytes and must not start inside the
// source text. Returns the trimmed length, or -1 (0x0D00).
int QLIBCStrTrimSpace(char* source, char* destination);
