// libFuzzer target for embeddings files: the input after its first byte is written to a
// scratch file that a GENI request names, and the serve runtime reads its records into the
// prompt over the kept-conversation test family (placeholder id 250, embedding width 8), as
// the main loop would for that request line. The first byte picks the prompt's image runs.
#include <cstdint>
#include <string>

#include "tests/fuzz_readers/scratch_file.h"
#include "tests/fuzz_readers/serve_engine.h"
#include "tests/support/kept_family.h"

namespace test = trevik::test;

namespace {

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
  static fuzz_support::ServeEngine<test::KeptModel, test::KeptSession> engine(
      [](trevik::program::CommonOptions& o) {
        o.max_context = 1024;
        o.prompt_cache = 0;
        o.image_pad_id = 250;
        o.vision = true;
      },
      4096);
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
