// The rules the one-shot run and the serve engine share: how a prompt is cut into chunks, the
// adaptive draft-confidence scale that decides how many drafts a window carries, how long a
// decode window may be at a position, and the check of an oracle's draft ids.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::models::qwen4exp {

// A prompt read's chunking: `chunk` tokens a chunk (0: no chunked read), the first chunk
// `first` tokens when above 0.
struct PromptChunk {
  int64_t chunk = 0;
  int64_t first = 0;
};

// The chunk for n prompt tokens under the limit b: the prompt in equal pieces of whole 256-token
// blocks no longer than b; when `allowed`, a prompt of more than 32767 tokens under a limit above
// 16384 may start with a 16384-token chunk when the rest's even pieces come to 16385 or more.
PromptChunk prompt_chunk_for(int64_t n, int64_t b, bool allowed);
// The chunk lengths covering n tokens: the first f when f > 0, c < n and c >= f, the others c,
// the last cut to what is left. Empty when c <= 0 or n <= 0.
std::vector<int64_t> chunk_list(int64_t n, int64_t c, int64_t f);
// a rounded up to a multiple of 256, at most b; 0 when a or b is not positive.
int64_t clamp_chunk(int64_t a, int64_t b);

// The chance that a draft of probability p is accepted: mode 1 the DFlash 2 table, any other
// the MTP table.
double draft_chance(int32_t mode, double p);

// The adaptive draft-confidence scale. `cum` is the "cum_scale" setting (1 by default) and
// `ram_mb` the RAM-tier megabytes per routed expert (0 until the resident-load report sets it).
struct CumScale {
  int32_t mode = 0;  // 1: the DFlash 2 chance table, else the MTP table
  float base = 0.0f;
  double accepted = 0.0;  // decayed sum of accepted drafts
  double expected = 0.0;  // decayed sum of expected accepted drafts
  float scale = 0.0f;

  static CumScale make(int32_t mode, double cum, float ram_mb);
  // One drafted window: n drafts of probabilities `probs`, k of them accepted. Both decayed sums
  // move; the scale follows the ratio once enough drafts are expected.
  void update(const float* probs, int32_t n, int32_t k, double cum, float ram_mb);
  // The window's length from the drafts' probabilities: 1, then one more while the joint chance
  // of the drafts so far is not below the scale, at most `capacity`.
  int32_t window_length(const float* probs, int32_t count, int32_t capacity) const;
};

// The tokens a decode window at `position` may hold under the context limit: the wanted length
// cut to what the context still has. 0 when the context has no cell left.
int32_t window_length_in_context(int32_t wanted, int64_t position, int64_t max_context);

// "" when every oracle id lies in the vocabulary, else "--spec-oracle: id N is outside the
// vocabulary" for the first one that does not.
std::string oracle_ids_error(const std::vector<int64_t>& ids, int64_t n_vocab);

}  // namespace trevik::models::qwen4exp
