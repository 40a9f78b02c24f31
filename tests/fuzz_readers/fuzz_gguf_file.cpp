// libFuzzer target for the GGUF reader over a stand-alone file (mapped, not held in memory):
// every tensor the reader accepts lies inside the file.
#include <cstdint>
#include <stdexcept>
#include <string>

#include "pack/gguf.h"
#include "pack/tensor_bytes.h"
#include "scratch_file.h"

namespace tp = trevik::pack;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz_support::scratch_path("gguf");
  if (!fuzz_support::write_scratch(path, data, size)) return 0;
  try {
    tp::GgufFile f(path);
    f.open();
    for (const tp::GgufTensor& t : f.tensors) {
      const uint64_t bytes = tp::tensor_bytes(t.type, t.dims);
      if (bytes != 0) {
        volatile uint8_t first = *f.tensor_data(t);
        volatile uint8_t last = f.tensor_data(t)[bytes - 1];
        (void)first;
        (void)last;
      }
    }
    f.close();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
