// libFuzzer target for the GPU check's trace file reader.
#include <cstdint>
#include <string>

#include "model/self_checks.h"
#include "scratch_file.h"

// Puts the fuzz bytes in a scratch file, parses that file, and compares an accepted trace with
// itself, so the comparison also runs on whatever contents the reader let through.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_support::scratch_path("trace");
  if (!fuzz_support::write_scratch(path, data, size)) return 0;
  trevik::model::GpuTrace trace;
  std::string error;
  if (trevik::model::read_gpu_trace(path, trace, error))
    (void)trevik::model::compare_gpu_traces(trace, trace);
  return 0;
}
