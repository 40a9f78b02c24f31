// The low-precision prompt products end the process on any failure: one error line, exit 1.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"

namespace trevik::prefill::lowp {

[[noreturn]] inline void fatal(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

}  // namespace trevik::prefill::lowp
