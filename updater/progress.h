// What the management interface sees of a run: the one-record progress file,
// the message file with the text the user can act on, and the time-stamped
// update log that keeps a short history of attempts.
#pragma once

// Writes `text` at the start of `path` under an exclusive flock, giving up
// after about 7 ms. The file is kept only when it is root's alone
// (quor::OpenRootFile), else replaced. 0, or -1 (cannot open or create),
// -2 (lock refused), -3 (write failed).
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
// extramsg="<text>", leaving other lines alone; a file that is not root's
// alone is removed first, not rewritten. The result and error record
// are those of QLIBCFileSetKeyValue: 1, or -1 with the record set.
int UpdateMessageWrite(const char* path, const char* text);

// UpdateMessageWrite on the message file "/tmp/update.message".
int UpdateMessageSet(const char* text);
