// What a test reads of the DFlash 2 drafter's work: each commit's captured hidden rows and each
// solo draft's final-normed rows and head logits, copied to the host once the drafter's stream
// gets there.
#pragma once

#include <cstdint>
#include <vector>

namespace trevik::models::qwen4exp {

// One commit (`commit` set) of `rows` rows at positions first_position .. into `session`'s rings:
// the rows as the drafter read them (rows x hidden_width(), per target layer the n_embd floats
// entering the layer after it), the BF16 rows of their projection's norm that the key and value
// products read (one step, rows x n_embd) and per layer the FP16 key then value cells written
// (rows x key/value width each). Or one solo draft of the block after `anchor` at `position`: the
// drafted rows after the final norm (block - 1 rows of n_embd floats, the head's input), the
// head's logits of those rows (block - 1 rows of the target's vocabulary; empty on the int8
// head's top-k path, which makes none), and the drafted ids with their probabilities; and the
// BF16 rows the draft layers packed for their products (block rows x width each, six a layer in
// order: the input norm's rows, the attention convolution's, the attention's output, the post-
// attention norm's, the MLP convolution's and the SwiGLU rows), with per layer the normed and
// turned queries the attention reads (block rows x heads x head width floats) and the block's
// FP16 key then value cells it wrote (block rows x key/value width each). A member of a batch
// draft (`batch` members, 0 for a solo draft) is captured as a solo draft of its block, its rows
// its share of the batch's.
struct DflashCapture {
  bool commit = false;
  int64_t session = 0;
  int64_t position = 0;
  int64_t rows = 0;
  int32_t anchor = -1;
  int32_t batch = 0;
  std::vector<float> hidden;
  std::vector<float> normed;
  std::vector<float> logits;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  std::vector<std::vector<uint16_t>> steps;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<uint16_t>> cells;
};

// With a store, every commit and draft of the process (a batch draft's members each in turn)
// appends a capture, waiting for its stream to copy the rows; null (the default) captures
// nothing and waits for nothing.
void dflash_capture(std::vector<DflashCapture>* store);
// The store set, null when none is.
std::vector<DflashCapture>* dflash_capture_store();

}  // namespace trevik::models::qwen4exp
