#include <stdexcept>

#include "models/deepseek41/dspark_head.h"
#include "models/deepseek41/dspark_windows.h"

namespace trevik::models::deepseek41 {

void dspark_run_head(const DsparkWeights& w, const DsparkMatrix& output, int vocab, int drafts, bool sampled,
                     const DsparkHeadBuffers& b, cudaStream_t stream) {
  if (drafts < 1 || drafts > kDsparkBlockRows) throw std::invalid_argument("dspark_run_head: drafts");
  const int W = static_cast<int>(kDsparkWidth);
  kernels::native_quantize_q8_1(b.normed, b.q8, W, drafts, stream);
  kernels::native_mmvq(output.type, output.data, b.q8, b.logits, W, vocab, drafts, stream);
  const auto* w1 = static_cast<const uint16_t*>(w.markov_w1.data);
  const auto* w2 = static_cast<const uint16_t*>(w.markov_w2.data);
  for (int i = 0; i < drafts; ++i) {
    dspark_markov_gather(w1, b.meta + kDsparkMetaToken + i, b.markov, stream);
    dspark_markov_bias(w2, b.markov, b.logits + static_cast<int64_t>(i) * vocab, vocab, b.biased, stream);
    int* token = b.meta + kDsparkMetaIds + i;
    if (sampled)
      dspark_sample_row(b.biased, vocab, b.draw, i, token, b.cand_ids + i * kDsparkCandidates,
                        b.cand_probs + i * kDsparkCandidates, b.parts, stream);
    else
      argmax(b.biased, vocab, token, b.argmax_ws, stream);
    dspark_conf(w.conf_proj, b.hidden + static_cast<int64_t>(i) * W, b.markov, W, b.conf + i, stream);
  }
}

}  // namespace trevik::models::deepseek41
