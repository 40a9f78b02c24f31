// What a test reads of the rows the MTP draft layer takes from the decode windows: each window's
// last-stage residual rows as the drafter reads them, copied to the host once the card gets there.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp {

// One window of `rows` rows at positions position .. handed to the draft layer, of which the first
// `kept` were committed: its residual rows (rows x hc_count x hidden floats, each the streams
// after the last layer's write), those of a prompt window read without drafting too.
struct MtpCapture {
  int64_t position = 0;
  int32_t rows = 0;
  int32_t kept = 0;
  std::vector<float> hidden;
};

// With a store, every window the MTP drafter takes appends a capture, waiting for the card to
// copy the rows; null (the default) captures nothing and waits for nothing.
void mtp_capture(std::vector<MtpCapture>* store);

}  // namespace trevik::models::qwen4exp
