// The daemon's log: one routine for every message of both subsystems.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <ctime>
#include <string>

#include "os2/os2.h"

// Process-wide settings, written by main before the first client thread and
// only read afterwards.
extern int32_t debuglevel;      // log threshold
extern std::string logfile;     // empty: standard output
extern HMTX log_mutex;          // 0 until created
extern int32_t kerberos_enabled;

// Every message of both subsystems is written through these. The format is
// a fixed text of the daemon; the texts among its arguments (%s, %c) come
// from clients and servers and are written with their control characters
// (0x00-0x1F, 0x7F) escaped as \xNN, so that no peer can end a log line or
// forge another. Everything else is written as printf would.
void log_printf(int32_t level, const char* format, ...) __attribute__((format(printf, 2, 3)));
int log_level_enabled(int32_t level);
// Keep one descriptor in reserve for the log file, so that a message still
// reaches the file when the process has run out of descriptors (the reserve
// is given up for that message and taken again after it). Called once by
// main before the first client thread starts.
void log_keep_spare_descriptor();
int log_header(int32_t level, const char* file, const char* function, int line);
int log_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The message text of one log line: the format filled as above.
std::string log_format_message(const char* format, va_list ap);
std::string log_format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The header of one log line, "date time.hundredths: level id: ", for the
// clock reading sec/usec (local time) and the numeric id.
std::string log_format_header(int32_t level, time_t sec, long usec, long id);
// The numeric id of the log header: the Linux thread id of the caller.
long log_numeric_id();
