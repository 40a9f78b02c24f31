// Low-bit copies of every layer's router matrix (an 8-bit one for the peer card's device plan, a
// 4-bit one for the host) and the CPU pool's warm job: while the card runs layer L, the pool
// predicts layer L + 1's routing from the 4-bit copy and reads the blob of the likeliest expert
// that no card holds once through the CPU caches.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "models/qwen4exp/state_geometry.h"
#include "pack/dense_index.h"

namespace trevik::core {
class ExpertSource;
}

namespace trevik::models::qwen4exp {

// The warm job's token limit (the record's logits hold this many tokens).
inline constexpr int32_t kWarmTokens = 16;

// Builds the requested copies from each layer's "ffn_gate_inp.weight" (E rows of H BF16 values):
// per (layer, expert, block of 32) a scale and 32 codes, 8-bit (amax / 127) or 4-bit (amax / 7,
// nibble q + 8; byte j holds value j low and value j + 16 high). A null codes vector is not
// built (nor its scales). False when H is not a multiple of 32, E is above 512, or a router is
// missing, mis-sized or cannot be read.
bool quantize_router_weights(const pack::DenseTensors& dense, const StateGeometry& g, std::vector<int8_t>* codes8,
                             std::vector<float>* scales8, std::vector<uint8_t>* codes4, std::vector<float>* scales4);

// Device copies of a byte vector and a float vector; on failure both are null and false.
bool upload_pair(const std::vector<uint8_t>& bytes, const std::vector<float>& words, void*& bytes_dev,
                 float*& words_dev);

struct alignas(64) WarmRecord {
  std::vector<uint8_t> codes;  // the 4-bit copy of every layer
  std::vector<float> scales;
  int32_t experts = 0;
  int32_t hidden = 0;
  int32_t k = 0;
  int64_t blob_bytes = 0;
  int64_t first_part = 0;
  const core::ExpertSource* source = nullptr;
  int32_t layer = 0;   // the layer to predict
  int32_t tokens = 0;  // at most kWarmTokens
  const uint8_t* act_q8 = nullptr;   // the tokens' q8_1 blocks (36 bytes per 32 values)
  const int32_t* vram_row = nullptr;  // per expert of `layer`, < 0 when not on the main card
  const int32_t* peer_row = nullptr;  // the same for the peer card, or null
  std::vector<float> logits;          // kWarmTokens x experts
  std::atomic<int32_t> finished{0};
  std::atomic<uint32_t> done{0};
  const void* touch = nullptr;  // the blob to read, or null
  std::atomic<uint64_t> sink{0};
};

// The pool's background job over every active worker (the pool's job signature; `data` is the
// record).
void warm_task(void* data, int worker, int workers, const std::atomic<int32_t>* stop);
// The row phase of one worker: the 4-bit router logits of experts [first, end) for every token.
void warm_rows(WarmRecord& r, int32_t first, int32_t end, const std::atomic<int32_t>* stop);
// The same with the AVX2 loop or the portable one (the same sums, bit for bit).
void warm_rows_on(WarmRecord& r, int32_t first, int32_t end, const std::atomic<int32_t>* stop, bool avx2);
// The prediction: the expert with the largest softmax mass over the tokens' top-k picks that no
// card holds; its blob (when the source holds one in RAM) becomes `touch`.
void warm_select(WarmRecord& r);

}  // namespace trevik::models::qwen4exp
