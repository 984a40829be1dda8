// What the management interface sees of a run: the one-record progress file,
// the message file with the text the user can act on, and the time-stamped
// update log that keeps a short history of attempts.
#pragma once

// Writes `text` at the start of `path` under an exclusive flock, giving up
// after about 7 ms. The file is kept only when quor/trust.h trusts it, else
// replaced (and logged). A lock that stays refused does not lose the record:
// a fresh file holding it is renamed over the name (logged). 0, or -1
// (cannot open or create), -2 (locked and not replaceable), -3 (write
// failed). Created files are 0644 whatever the umask.
int UpdateFileOverwrite(const char* path, const char* text);

#include <string>

// The progress record "%c:%d:      ", the value clamped to at most 100.
std::string FormatProgressRecord(char letter, int value);

// Writes FormatProgressRecord(letter, value) to the progress file, every
// time it is called.
int UpdateProgressSet(char letter, int value);

// UpdateProgressSet for a step that reports after every chunk of its work:
// a record equal to the last one written is already in the file and is not
// written again (0).
int UpdateProgressReport(char letter, int value);

// Appends "YYYY/MM/DD HH:MM:SS\t<message>" to the update log.
void UpdateLogWrite(const char* message);

// Sets key "extramsg" of the message file `path` to `text`, as the line
// extramsg="<text>", leaving other lines alone; anything at the name that
// quor/trust.h does not trust is removed first (StatusFileClaim), not
// rewritten. The result and error record
// are those of QLIBCFileSetKeyValue: 1, or -1 with the record set.
int UpdateMessageWrite(const char* path, const char* text);

// Removes (and logs) whatever stands at the status file `path` that is not
// a file quor/trust.h trusts; a folder is moved aside. A trusted file and a
// free name are left alone.
void StatusFileClaim(const char* path);

// UpdateMessageWrite on the message file "/tmp/update.message".
int UpdateMessageSet(const char* text);
