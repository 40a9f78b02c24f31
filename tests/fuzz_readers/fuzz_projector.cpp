// libFuzzer target for the vision projector reader (a GGUF section of the pack).
#include <cstdint>
#include <string>

#include "scratch_file.h"
#include "vision/input/projector_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_support::scratch_path("projector");
  if (!fuzz_support::write_scratch(path, data, size)) return 0;
  trevik::pack::PackSection section;
  section.path = path;
  trevik::vision::ProjectorFile p;
  std::string error;
  if (p.open(section, error, "qwen3vl_merger")) {
    (void)p.find("v.a");
    (void)p.tensor("v.b", trevik::vision::kTypeBF16, 5, error);
  }
  return 0;
}
