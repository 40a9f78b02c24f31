// The device-resident PLE table: the table's RAM copy registered as mapped host memory, and a
// gather kernel that hashes a window's tokens and decodes their rows on the GPU with the same
// keys and arithmetic as the host gather, so both give the same floats.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <string>

#include "ngram/ple_rows.h"

namespace trevik::ngram {
class PleTable;
}

namespace trevik::kernels {

struct PleDev {
  const uint8_t* rows = nullptr;  // device address of the registered rows
  uint64_t row_count = 0;
  int32_t row_bytes = 0;  // at most 320, even
  int32_t width = 0;      // at most 160
  int32_t kind = 0;       // 0 IQ4_NL, 1 EXL3R, 2 Q8_0
  int32_t bits = 0;       // K of EXL3R rows
  const float* head_bias = nullptr;  // 16 x W on the device (EXL3R only)
  const float* codebook = nullptr;   // 1021 floats on the device (EXL3R only)
  ngram::PleHash hash;
};

// Registers the table's rows once per process; null with the reason in `error` when refused or failed.
const PleDev* ple_dev_register(ngram::PleTable& table, const ngram::PleHash& hash, std::string& error);

// out[(t x 16 + k) x W + i]: value i of key k of token t. `prev` (host-mapped) holds the token two
// before the first and the token just before it.
void ple_dev_gather(const PleDev* dev, const int32_t* tokens, const int32_t* prev, int T, float* out,
                    cudaStream_t stream);

}  // namespace trevik::kernels
