/*
 * Formats printf-style text in memory and hands it whole to one of two streams: diagnostics go
 * through log_message to stderr, replies through protocol_write to stdout. The variadic functions
 * only collect their arguments and pass them on as a va_list. A per-thread counter raised by
 * ScopedLogMute is tested in log_message alone, so a mute does not touch protocol output.
 */
#include "platform/log.h"

#include <cstdio>
#include <cstdlib>

namespace trevik::platform {

std::string format_string_va(const char* format, va_list args) {
  char buffer[512];
  va_list again;
  // The first vsnprintf consumes args, so the possible second pass needs a copy taken before it.
  va_copy(again, args);
  const int count = std::vsnprintf(buffer, sizeof buffer, format, args);
  if (count < 0) {
    va_end(again);
    return std::string(format ? format : "");
  }
  // The count leaves out the terminator: 511 fits the buffer, while 512 would lose its last byte
  // and takes the second pass.
  if (count < static_cast<int>(sizeof buffer)) {
    va_end(again);
    return std::string(buffer, static_cast<size_t>(count));
  }
  // The extra byte holds the terminator vsnprintf writes; the resize below drops it again.
  std::string out(static_cast<size_t>(count) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, again);
  va_end(again);
  out.resize(static_cast<size_t>(count));
  return out;
}

std::string format_string(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = format_string_va(format, args);
  va_end(args);
  return out;
}

std::string log_prefix(int level, const char* tag, const std::string& message) {
  std::string out(tag ? tag : "");
  out += level == kLogError ? ": error: " : level == kLogWarning ? ": warning: " : ": ";
  out += message;
  return out;
}

std::string build_log_line(int level, const char* tag, const char* format, va_list args) {
  std::string line = log_prefix(level, tag, format_string_va(format, args));
  line += '\n';
  return line;
}

namespace {
// A count and not a flag, so that the end of an inner mute leaves an outer one on the same thread
// in force.
thread_local int t_log_mutes = 0;
}  // namespace

ScopedLogMute::ScopedLogMute() { ++t_log_mutes; }
ScopedLogMute::~ScopedLogMute() { --t_log_mutes; }

void log_message(int level, const char* tag, const char* format, va_list args) {
  if (t_log_mutes > 0) return;
  const std::string line = build_log_line(level, tag, format, args);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void log_error(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(kLogError, tag, format, args);
  va_end(args);
}

void log_fatal_v(const char* tag, const char* format, va_list args) {
  log_message(kLogError, tag, format, args);
  std::exit(1);
}

void log_warning(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(kLogWarning, tag, format, args);
  va_end(args);
}

void log_info(const char* tag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_message(kLogInfo, tag, format, args);
  va_end(args);
}

void protocol_write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void protocol_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_string_va(format, args);
  va_end(args);
  // One call writes one line: a line feed inside the text (a message of several lines) becomes
  // a blank, so that a client reading line by line gets the whole reply as one line. Texts of
  // several lines go through protocol_write.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // The loop stops before the last byte, so the closing line feed stays: "a\nb\n" becomes "a
    // b\n".
    if (text[i] == '\n') text[i] = ' ';
  }
  protocol_write(text);
}

int fail_with_message(const std::string& text) {
  // The text is an argument and not the format, so percent signs in it print as they are.
  log_error("trevik", "%s", text.c_str());
  return 1;
}

void make_stdout_unbuffered() {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace trevik::platform
