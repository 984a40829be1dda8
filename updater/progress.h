// What the management interface sees of a run: the one-record progress file,
// and the time-stamped update log that keeps a short history of attempts.
#pragma once

// Writes `text` at the start of `path` under an exclusive flock, giving up
// after about 7 ms. 0, or -1 (cannot open or create), -2 (lock refused),
// -3 (write failed).
int UpdateFileOverwrite(const char* path, const char* text);

#include <string>

// The progress record "%c:%d:      ", the value clamped to at most 100.
std::string FormatProgressRecord(char letter, int value);

// Writes FormatProgressRecord(letter, value) to the progress file.
int UpdateProgressSet(char letter, int value);

// Appends "YYYY/MM/DD HH:MM:SS\t<message>" to the update log.
void UpdateLogWrite(const char* message);
