// Appending one line to a log file that must survive a power loss.
#pragma once

// Appends `text` and a newline to `path` (created when absent) and forces it
// to disk. 0 on success, -1 with the error record set on failure.
int QLIBCErrorLogSet(const char* path, const char* text);
