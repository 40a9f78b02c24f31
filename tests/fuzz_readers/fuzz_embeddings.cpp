// libFuzzer target for embeddings files: the input after its first byte is written to a
// scratch file that a GENI request names, and the serve runtime reads its records into the
// prompt over the kept-conversation test family (placeholder id 250, embedding width 8), as
// the main loop would for that request line. The first byte picks the prompt's image runs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "program/serve/session_runtime.h"
#include "tests/fuzz_readers/scratch_file.h"
#include "tests/support/kept_family.h"

namespace serve = trevik::program::serve;
namespace test = trevik::test;

namespace {

struct Engine {
  trevik::program::CommonOptions options;
  std::string error;
  test::ServeFamilyConfig config;
  std::unique_ptr<test::KeptModel> model;
  std::unique_ptr<serve::SessionRuntime> runtime;

  Engine() {
    // Replies go nowhere; the target checks that nothing crashes, leaks or runs away.
    const int null_fd = open("/dev/null", O_WRONLY);
    if (null_fd >= 0) dup2(null_fd, STDOUT_FILENO);
    options.slots = 0;
    options.end_ids = {259};
    options.max_context = 1024;
    options.prompt_cache = 0;
    options.image_pad_id = 250;
    options.vision = true;
    model = std::make_unique<test::KeptModel>(config);
    auto pool = std::make_shared<test::ServePool>();
    pool->capacity = 4096;
    trevik::model::SessionList list;
    list.push_back(std::make_unique<test::KeptSession>(config, pool));
    runtime = std::make_unique<serve::SessionRuntime>(options, nullptr, error, model.get(), std::move(list));
    runtime->startup();
  }
};

// The id lists a request may carry: one picture of four rows, two pictures, a picture at the
// start, and a prompt ending on a placeholder.
const char* const kPrompts[] = {
    "1,2,250,250,250,250,40,41",
    "1,250,250,250,250,7,250,250,9",
    "250,250,250,250,250,250,5",
    "1,2,250,250",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Engine engine;
  if (size < 1) return 0;
  const std::string& path = fuzz_support::scratch_path("embeddings");
  if (!fuzz_support::write_scratch(path, data + 1, size - 1)) return 0;
  const char* ids = kPrompts[data[0] % (sizeof kPrompts / sizeof kPrompts[0])];
  engine.runtime->line = "GENI 1 temperature=0 " + path + " " + ids;
  engine.runtime->busy_begin();
  engine.runtime->run_request();
  engine.runtime->busy_end();
  return 0;
}
