// libFuzzer target for request lines: each input line goes through the serve runtime's
// request path (parse, options, sampling checks, id lists, logit bias, grammar objects, prompt
// checks) over the serve test family, as the main loop would run it.
#include <cstdint>
#include <string>

#include "tests/fuzz_readers/serve_engine.h"

namespace test = trevik::test;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static fuzz_support::ServeEngine<test::ServeModel, test::ServeSession> engine(
      [](trevik::program::CommonOptions&) {}, 1024);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  for (int lines = 0; start <= text.size() && lines < 16; ++lines) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    engine.runtime->line = text.substr(start, end - start);
    engine.runtime->run_request();
    start = end + 1;
  }
  return 0;
}
