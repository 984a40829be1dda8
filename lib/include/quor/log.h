// The one way diagnostics reach the system log. Every message starts with the
// unit's name and the line of the logging statement ("%s:%d "); a failed
// library call appends the error record as "[0x%04X %s:%d]".
//
// The flash and boot code name the operation instead of, or beside, the unit:
//     QLOG_OP      "%s(%d): "     operation name (__func__) and line
//     QLOG_OPNAME  "%s: "         operation name alone
//     QLOG_UNIT_OP "%s:%d(%s) "   unit, line and operation name
//
// A source file that uses QLOG, QLOG_DEBUG, QLOG_LIBFAIL or QLOG_UNIT_OP
// names its unit once, before using the macros:
//     static constexpr char kLogUnit[] = "updater";
#pragma once

#include <syslog.h>

#include "quor/error.h"

namespace quor {
// The recorded unit name, or "" before the thread's first failure.
inline const char* ErrFileOrEmpty()
{
    const char* file = QLIBCErrGetFile();
    return file ? file : "";
}
}  // namespace quor

#define QLOG(fmt, ...) syslog(LOG_ERR, "%s:%d " fmt, kLogUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define QLOG_DEBUG(fmt, ...) \
    syslog(LOG_DEBUG, "%s:%d " fmt, kLogUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// `fmt` carries its own blank (or none) before the bracket, as each message has it.
#define QLOG_LIBFAIL(fmt, ...)                                                                   \
    syslog(LOG_ERR, "%s:%d " fmt "[0x%04X %s:%d]", kLogUnit, __LINE__ __VA_OPT__(, ) __VA_ARGS__, \
           QLIBCErrGet(), quor::ErrFileOrEmpty(), QLIBCErrGetLine())

#define QLOG_OP(fmt, ...) syslog(LOG_ERR, "%s(%d): " fmt, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define QLOG_OPNAME(fmt, ...) syslog(LOG_ERR, "%s: " fmt, __func__ __VA_OPT__(, ) __VA_ARGS__)

#define QLOG_UNIT_OP(fmt, ...) \
    syslog(LOG_ERR, "%s:%d(%s) " fmt, kLogUnit, __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
