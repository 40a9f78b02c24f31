// libFuzzer target for request lines: each input line goes through the serve runtime's
// request path (parse, options, sampling checks, id lists, logit bias, grammar objects, prompt
// checks) over the serve test family, as the main loop would run it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "program/serve/session_runtime.h"
#include "tests/support/serve_family.h"

namespace serve = trevik::program::serve;
namespace test = trevik::test;

namespace {

struct Engine {
  trevik::program::CommonOptions options;
  std::string error;
  test::ServeFamilyConfig config;
  std::unique_ptr<test::ServeModel> model;
  std::unique_ptr<serve::SessionRuntime> runtime;

  Engine() {
    // Replies and INFO lines go nowhere; the target checks that nothing crashes or runs away.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    options.slots = 0;
    options.end_ids = {259};
    model = std::make_unique<test::ServeModel>(config);
    auto pool = std::make_shared<test::ServePool>();
    pool->capacity = 1024;
    trevik::model::SessionList list;
    list.push_back(std::make_unique<test::ServeSession>(config, pool));
    runtime = std::make_unique<serve::SessionRuntime>(options, nullptr, error, model.get(), std::move(list));
    runtime->startup();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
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
