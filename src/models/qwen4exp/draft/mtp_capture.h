// What a test reads of the rows the MTP draft layer takes from the decode windows: each window's
// last-stage residual rows as the drafter reads them, and of a window it drafts after, the draft
// layer's rows and head logits, copied to the host once the card gets there.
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
  // A window the layer drafted after (empty otherwise): the number of drafts, and the round's
  // final-read rows (rows x hidden) and head logits over the whole vocabulary (rows x vocab; empty
  // where the head reads a reduced vocabulary or picks without writing logits), the round's; and
  // where the drafter records its steps for the store, the round's attention and MoE block
  // outputs (rows x hidden each: the rows the layer writes into the streams).
  int32_t drafted = 0;
  int64_t vocab = 0;
  std::vector<float> final_rows, logits, attn_rows, moe_rows;
  // The drafted ids, and of each draft step after the round's (drafted - 1 of them, in order):
  // the row the step read (hc_count x hidden floats: the streams the step before left), its
  // final-read row (hidden), its head logits (vocab; empty where a step's head writes none) and
  // its attention and MoE block outputs (hidden each).
  std::vector<int32_t> drafts;
  std::vector<float> step_rows, step_final, step_logits, step_attn, step_moe;
};

// With a store, every window the MTP drafter takes appends a capture, waiting for the card to
// copy the rows; null (the default) captures nothing and waits for nothing. The draft steps'
// rows reach a capture from the step graphs the drafter records while a store is set.
void mtp_capture(std::vector<MtpCapture>* store);
// Whether a store is set.
bool mtp_capturing();

}  // namespace trevik::models::qwen4exp
