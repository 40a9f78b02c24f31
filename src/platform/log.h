// Diagnostic lines on stderr and protocol lines on stdout.
//
// Every writer here builds its whole line in memory first and hands it to the
// C stream in one fwrite followed by one fflush, so lines written by different
// threads never interleave inside a line and nothing waits in a buffer when the
// process ends abruptly.
//
// Namespace: all platform services, the log functions included, live in
// trevik::platform.
#pragma once

#include <cstdarg>
#include <string>

namespace trevik::platform {

// Levels of a diagnostic line.
inline constexpr int kLogInfo = 0;
inline constexpr int kLogWarning = 1;
inline constexpr int kLogError = 2;

// printf-style formatting with the C library's snprintf rules. A line of up to
// 511 bytes is formatted once into a stack buffer; a longer one is formatted a
// second time into a string of the right size. A format the C library rejects
// (an encoding error) comes back unformatted.
std::string format_string(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_string_va(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// The tag, then ": error: " (level 2), ": warning: " (level 1) or ": " (any
// other level), then the message. No line feed.
std::string log_prefix(int level, const char* tag, const std::string& message);

// The formatted message behind its prefix, with one line feed.
std::string build_log_line(int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// Writes one diagnostic line to stderr: one fwrite of the whole line, one fflush.
void log_message(int level, const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

// While one lives on a thread, that thread's diagnostic lines are dropped: a caller that tries a
// parser on a made-up value to learn what it takes (the help of a pack's flags) shows none of its
// complaints.
class ScopedLogMute {
 public:
  ScopedLogMute();
  ~ScopedLogMute();
  ScopedLogMute(const ScopedLogMute&) = delete;
  ScopedLogMute& operator=(const ScopedLogMute&) = delete;
};

void log_error(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_warning(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_info(const char* tag, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Writes the error line, then ends the process with exit code 1: for failures past recovery.
[[noreturn]] void log_fatal_v(const char* tag, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Protocol and console output on stdout: the formatted text (the format
// carries its own line feed) in one fwrite, then a flush of stdout.
void protocol_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes a ready text to stdout in one fwrite and flushes stdout.
void protocol_write(const std::string& text);

// Logs the text as an error of the tag "trevik" and returns 1, the exit code of
// a failed model operation.
int fail_with_message(const std::string& text);

// Makes stdout unbuffered; called once at start-up before anything is printed.
void make_stdout_unbuffered();

}  // namespace trevik::platform
