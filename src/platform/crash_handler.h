// The crash handler: the engine's last word when the process dies from an
// exception nobody caught, an abort or a fatal signal. It writes one line that
// names the failure with the stage the engine was in (from the process-wide
// progress record) and the memory figures, then one line of raw return
// addresses, and lets the process end with the default action.
//
// The handlers build their texts in fixed buffers on their own stack: no heap
// allocation, no C stdio, no formatting library; each text goes out in one raw
// write to standard error. Only the first handler to run in the process writes.
#pragma once

#include <cstdint>

namespace trevik::platform {

// Installs the terminate handler and the handlers of SIGSEGV, SIGBUS, SIGILL,
// SIGFPE and SIGABRT, which run on an alternate stack (on Windows: the
// unhandled-exception filter and the SIGABRT handler). Call once at start-up.
void install_crash_handler();

// Gives the calling thread an alternate signal stack of its own (on Windows a
// stack guarantee), so that a stack overflow on it is still reported. install_crash_handler does this for
// the thread that calls it.
void install_crash_alt_stack();

// A text of at most 511 characters in a fixed array. Appends stop silently at
// 511 characters; the text is written by its length, without a NUL.
struct CrashText {
  char bytes[512];
  uint64_t length = 0;

  void append_text(const char* text);
  void append_char(char c);
  void append_uint(uint64_t value);
  // "0x" and upper-case hexadecimal digits, at least min_digits of them.
  void append_hex(uint64_t value, int min_digits);
  // " in " and the stage name ("unknown" when null), " (stage)" and " chunk N"
  // when set, and with memory ", R MiB RSS, A MiB RAM free" when known.
  void append_context(bool with_memory);
  // One raw write to standard error.
  void write() const;
};

// Writes "trevik crash: error: backtrace:" and up to 24 return addresses of the
// current stack as one text.
void crash_backtrace();

#if defined(_WIN32)
// The first line of the unhandled-exception report: "trevik crash: error: ", the exception's
// name, its code in at least 8 hexadecimal digits, " at " and its address; for an access
// violation or an in-page error with two parameters, the kind of access and the faulting address.
void append_exception(CrashText& text, uint32_t code, uint64_t address, uint32_t parameter_count,
                      const uint64_t* parameters);
#endif

}  // namespace trevik::platform
