// Per-thread record of the last support-library failure: a code from the table
// below, the name of the unit that detected it and the source line. Library
// functions report failure through their result and this record; nothing else.
#pragma once

enum : int {
    QLIBC_ERR_BUFFER_TOO_SMALL = 0x0100,
    QLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    QLIBC_ERR_NOT_EXIST = 0x0700,
    QLIBC_ERR_NOT_DIRECTORY = 0x0800,
    QLIBC_ERR_OPEN = 0x0900,
    QLIBC_ERR_WRITE = 0x0B00,
    QLIBC_ERR_BAD_ARGUMENT = 0x0D00,
    QLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    QLIBC_ERR_STAT = 0x2700,
    QLIBC_ERR_RENAME = 0x2800,
    QLIBC_ERR_CHILD = 0x2A00,
    QLIBC_ERR_MKDIR = 0x3C00,
    QLIBC_ERR_MALFORMED = 0x4000,
    QLIBC_ERR_SYSCALL = 0x8100,
    QLIBC_ERR_FORK = 0x9700,
    QLIBC_ERR_PATH_NOT_DIRECTORY = 0xA100,
    QLIBC_ERR_TOO_LONG = 0xBF00,
    QLIBC_ERR_NOT_PIPE = 0xE300,
};

// `file` must have static lifetime: only the pointer is kept.
void QLIBCErrSet(int code, const char* file, int line);
int QLIBCErrGet();
const char* QLIBCErrGetFile();
int QLIBCErrGetLine();

// Records `code` with the unit's name and the line of the check that failed.
#define QLIBC_ERR_RECORD(code, unit) QLIBCErrSet((code), (unit), __LINE__)
