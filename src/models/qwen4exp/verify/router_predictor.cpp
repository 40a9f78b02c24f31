// The router predictor copies and the CPU pool's warm job.
#include "models/qwen4exp/verify/router_predictor.h"

#include <cuda_runtime.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/expert_source.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/scalar_numbers.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

// A bf16 number is the upper half of a 32-bit float, so the shift alone restores it exactly:
// 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_value(uint16_t bits) { return kernels::cpu::bits_float(static_cast<uint32_t>(bits) << 16); }

// A null flag means the work can't be stopped. Relaxed order is enough because the flag only asks
// for an early exit and publishes no other data.
bool stopped(const std::atomic<int32_t>* stop) { return stop != nullptr && stop->load(std::memory_order_relaxed) != 0; }

// Reads [begin, end) of the blob at one word per 64-byte line, in pieces of 4096 bytes.
uint64_t touch_range(const uint8_t* blob, int64_t begin, int64_t end, const std::atomic<int32_t>* stop) {
  uint64_t sum = 0;
  // The flag is polled once per piece, so at most 64 loads run between two checks.
  for (int64_t piece = begin; piece < end; piece += 4096) {
    if (stopped(stop)) break;
    const int64_t stop_at = std::min(end, piece + 4096);
    // The bound keeps the 8-byte load inside the piece: with `end` at 4100 the second piece holds
    // 4 bytes and nothing is read from it.
    for (int64_t at = piece; at + 8 <= stop_at; at += 64) {
      uint64_t word;
      std::memcpy(&word, blob + at, 8);
      sum += word;
    }
  }
  return sum;
}

}  // namespace

// Each block of 32 values gets one scale, taken from its largest magnitude. A scale vector is
// filled only when its code vector is given too. On false the outputs may already be resized and
// partly filled, so they must not be used.
bool quantize_router_weights(const pack::DenseTensors& dense, const StateGeometry& g, std::vector<int8_t>* codes8,
                             std::vector<float>* scales8, std::vector<uint8_t>* codes4, std::vector<float>* scales4) {
  const int64_t H = g.hidden, E = g.experts, L = g.layers;
  if (H < 32 || H % 32 != 0 || E < 1 || E > 512 || L < 1) return false;
  const int64_t B = H / 32;
  if (codes8 != nullptr) {
    codes8->assign(static_cast<size_t>(E * L * H), 0);
    if (scales8 != nullptr) scales8->assign(static_cast<size_t>(B * L * E), 0.0f);
  }
  if (codes4 != nullptr) {
    codes4->assign(static_cast<size_t>(E * L * H / 2), 0);
    if (scales4 != nullptr) scales4->assign(static_cast<size_t>(B * L * E), 0.0f);
  }
  std::vector<uint16_t> row(static_cast<size_t>(E * H));
  for (int64_t l = 0; l < L; ++l) {
    const pack::DenseTensor* t = dense.find("blk." + std::to_string(l) + ".ffn_gate_inp.weight");
    // The exact size check also bounds the copy below: `row` holds E * H 16-bit values, the same H
    // * E * 2 bytes.
    if (t == nullptr || t->address == 0 || t->bytes != static_cast<uint64_t>(H * E * 2)) return false;
    // A blocking copy; an integrated card settles after it.
    cudaError_t rc = cudaMemcpy(row.data(), reinterpret_cast<const void*>(t->address), t->bytes, cudaMemcpyDeviceToHost);
    if (rc == cudaSuccess && core::any_integrated_gpu()) rc = cudaDeviceSynchronize();
    if (rc != cudaSuccess) {
      // Reading the error clears it, so a later check of the last error doesn't report this copy
      // again.
      cudaGetLastError();
      return false;
    }
    for (int64_t e = 0; e < E; ++e) {
      for (int64_t b = 0; b < B; ++b) {
        float v[32];
        float amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
          v[j] = bf16_value(row[static_cast<size_t>(e * H + b * 32 + j)]);
          amax = std::max(amax, std::fabs(v[j]));
        }
        // Blocks run by layer, then expert, then position in the row, the order in which
        // `warm_rows_on` indexes them. With H = 64 and E = 4, layer 1, expert 2, block 1 is (2 +
        // 4) * 2 + 1 = 13, its 4-bit codes starting at byte 208.
        const size_t block = static_cast<size_t>((e + E * l) * B + b);
        if (codes8 != nullptr) {
          // The largest magnitude maps to 127 or -127, so -128 isn't produced. An all-zero block
          // has scale 0 and takes zero codes instead of dividing by it.
          const float scale = amax / 127.0f;
          if (scales8 != nullptr) (*scales8)[block] = scale;
          for (int j = 0; j < 32; ++j)
            (*codes8)[block * 32 + j] = scale > 0.0f ? static_cast<int8_t>(std::nearbyint(v[j] / scale)) : 0;
        }
        if (codes4 != nullptr) {
          const float scale = amax / 7.0f;
          if (scales4 != nullptr) (*scales4)[block] = scale;
          int q[32];
          for (int j = 0; j < 32; ++j)
            q[j] = scale > 0.0f ? std::clamp(static_cast<int>(std::nearbyint(v[j] / scale)), -7, 7) : 0;
          // Value j goes into the low nibble and value j + 16 into the high one, each offset by 8
          // to be unsigned: codes -3 and 7 are stored as 5 and 15, the byte 0xF5. Both row kernels
          // undo exactly this layout.
          for (int j = 0; j < 16; ++j)
            (*codes4)[block * 16 + j] = static_cast<uint8_t>((q[j] + 8) | ((q[j + 16] + 8) << 4));
        }
      }
    }
  }
  return true;
}

// On success the caller owns both device buffers; on failure both pointers are null. The incoming
// pointers are overwritten without being freed.
bool upload_pair(const std::vector<uint8_t>& bytes, const std::vector<float>& words, void*& bytes_dev,
                 float*& words_dev) {
  bytes_dev = nullptr;
  words_dev = nullptr;
  // The chain ends at the first failure, and a pointer whose allocation was not reached is still
  // null, so the cleanup frees only what exists.
  const bool ok =
      cudaMalloc(&bytes_dev, bytes.size()) == cudaSuccess &&
      cudaMalloc(reinterpret_cast<void**>(&words_dev), words.size() * sizeof(float)) == cudaSuccess &&
      cudaMemcpy(bytes_dev, bytes.data(), bytes.size(), cudaMemcpyHostToDevice) == cudaSuccess &&
      cudaMemcpy(words_dev, words.data(), words.size() * sizeof(float), cudaMemcpyHostToDevice) == cudaSuccess;
  if (ok) return true;
  cudaGetLastError();
  if (bytes_dev != nullptr) cudaFree(bytes_dev);
  if (words_dev != nullptr) cudaFree(words_dev);
  bytes_dev = nullptr;
  words_dev = nullptr;
  return false;
}

namespace {

// One row's block b against every token: lane j of a token's accumulator takes the integer dot
// of values 4j..4j+3 (times the token block's scale and the row's block scale).
void row_block_scalar(const uint8_t* packed, float row_scale, const uint8_t* act, int32_t B, int32_t b,
                      int32_t T, float (*acc)[8]) {
  int8_t w[32];
  for (int j = 0; j < 16; ++j) {
    w[j] = static_cast<int8_t>((packed[j] & 0x0F) - 8);
    w[j + 16] = static_cast<int8_t>((packed[j] >> 4) - 8);
  }
  for (int32_t t = 0; t < T; ++t) {
    // A token's row is B blocks of 36 bytes: a half-precision scale at byte 0 and the 32 signed
    // codes from byte 4.
    const uint8_t* blk = act + (static_cast<size_t>(t) * B + static_cast<size_t>(b)) * 36;
    uint16_t d;
    std::memcpy(&d, blk, 2);
    const auto* qs = reinterpret_cast<const int8_t*>(blk + 4);
    const float scale = kernels::cpu::half_to_float(d) * row_scale;
    for (int lane = 0; lane < 8; ++lane) {
      int32_t dot = 0;
      for (int j = 4 * lane; j < 4 * lane + 4; ++j) dot += static_cast<int32_t>(w[j]) * qs[j];
      // The fused step rounds once, as the AVX2 fmadd does. With the same integer dots and scale
      // per lane, both kernels accumulate the same values.
      acc[t][lane] = std::fma(static_cast<float>(dot), scale, acc[t][lane]);
    }
  }
}

// The target attribute lets this one function use AVX2 and FMA whatever the rest of the unit is
// built for, so it may run only on a CPU that has them.
__attribute__((target("avx2,fma"))) void row_block_avx2(const uint8_t* packed, float row_scale, const uint8_t* act,
                                                         int32_t B, int32_t b, int32_t T, float (*acc)[8]) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(packed));
  const __m128i low = _mm_and_si128(bytes, _mm_set1_epi8(0x0F));
  // No byte-wise shift exists, so 16-bit lanes are shifted and the mask drops the bits that came
  // in from the neighbouring byte.
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), _mm_set1_epi8(0x0F));
  const __m128i eight = _mm_set1_epi8(8);
  // Values 0..15 and 16..31 as 16-bit signed codes.
  const __m256i w0 = _mm256_cvtepi8_epi16(_mm_sub_epi8(low, eight));
  const __m256i w1 = _mm256_cvtepi8_epi16(_mm_sub_epi8(high, eight));
  // madd pairs adjacent values: lanes of w0 hold pairs (0,1)..(14,15); summing pairs (2j, 2j+1)
  // of the two madds' lanes gives the dot of values 4j..4j+3 in lane j after the permute below.
  for (int32_t t = 0; t < T; ++t) {
    const uint8_t* blk = act + (static_cast<size_t>(t) * B + static_cast<size_t>(b)) * 36;
    uint16_t d;
    std::memcpy(&d, blk, 2);
    const __m256i q0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 4)));
    const __m256i q1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + 20)));
    const __m256i p0 = _mm256_madd_epi16(w0, q0);  // 8 sums: values (0,1), (2,3), ..., (14,15)
    const __m256i p1 = _mm256_madd_epi16(w1, q1);  // values (16,17), ..., (30,31)
    // hadd within 128-bit halves: [p0 lo pairs, p1 lo pairs, p0 hi pairs, p1 hi pairs]
    const __m256i h = _mm256_hadd_epi32(p0, p1);
    // Lanes in value order: p0's quads 0,1 | 2,3 and p1's 4,5 | 6,7.
    const __m256i dots = _mm256_permute4x64_epi64(h, 0xD8);
    const float scale = kernels::cpu::half_to_float(d) * row_scale;
    __m256 a = _mm256_loadu_ps(acc[t]);
    a = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dots), _mm256_set1_ps(scale), a);
    _mm256_storeu_ps(acc[t], a);
  }
}

}  // namespace

void warm_rows(WarmRecord& r, int32_t first, int32_t end, const std::atomic<int32_t>* stop) {
  warm_rows_on(r, first, end, stop, kernels::cpu::cpu_has_avx2());
}

// A row writes only its own column of `logits`, so workers with disjoint row ranges need no lock.
// After a stop, the rows not reached keep their former logits.
void warm_rows_on(WarmRecord& r, int32_t first, int32_t end, const std::atomic<int32_t>* stop, bool avx2) {
  const int32_t E = r.experts, H = r.hidden, B = H / 32;
  // The clamp keeps `t` inside the fixed `acc` array.
  const int32_t T = std::clamp(r.tokens, 0, kWarmTokens);
  const size_t layer_blocks = static_cast<size_t>(r.layer) * static_cast<size_t>(E) * static_cast<size_t>(B);
  for (int32_t row = first; row < end; ++row) {
    if (stopped(stop)) return;
    float acc[kWarmTokens][8] = {};
    const size_t base = layer_blocks + static_cast<size_t>(row) * static_cast<size_t>(B);
    for (int32_t b = 0; b < B; ++b) {
      const uint8_t* packed = r.codes.data() + (base + static_cast<size_t>(b)) * 16;
      const float row_scale = r.scales[base + static_cast<size_t>(b)];
      if (avx2)
        row_block_avx2(packed, row_scale, r.act_q8, B, b, T, acc);
      else
        row_block_scalar(packed, row_scale, r.act_q8, B, b, T, acc);
    }
    for (int32_t t = 0; t < T; ++t) {
      float sum = 0.0f;
      for (int lane = 0; lane < 8; ++lane) sum += acc[t][lane];
      r.logits[static_cast<size_t>(t) * static_cast<size_t>(E) + static_cast<size_t>(row)] = sum;
    }
  }
}

void warm_select(WarmRecord& r) {
  const int32_t E = r.experts;
  // 16 is the size of the kept lists below.
  const int32_t K = std::min(r.k, 16);
  const int32_t T = std::clamp(r.tokens, 0, kWarmTokens);
  // Cleared first, so that each early return leaves no blob to touch.
  r.touch = nullptr;
  if (E < 1 || E > 512 || K < 1) return;
  float score[512] = {};
  for (int32_t t = 0; t < T; ++t) {
    const float* row = r.logits.data() + static_cast<size_t>(t) * static_cast<size_t>(E);
    int32_t kept_id[16];
    float kept[16];
    int32_t n = 0;
    for (int32_t e = 0; e < E; ++e) {
      const float v = row[e];
      // The kept list stays sorted, largest first, and a tie keeps the lower id ahead. With K = 2,
      // logits 1, 3, 2 give [1], then [3, 1], then [3, 2].
      if (n == K && !(v > kept[K - 1])) continue;
      int32_t at = n < K ? n : K - 1;
      if (n < K) ++n;
      while (at > 0 && v > kept[at - 1]) {
        kept[at] = kept[at - 1];
        kept_id[at] = kept_id[at - 1];
        --at;
      }
      kept[at] = v;
      kept_id[at] = e;
    }
    if (n == 0) continue;
    float p[16];
    float sum = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
      // Subtracting the largest logit keeps every exponent at or below 0, so exp can't overflow.
      // Kept logits 3 and 2 give 1 and 0.368, shares of about 0.73 and 0.27.
      p[i] = std::exp(kept[i] - kept[0]);
      sum += p[i];
    }
    for (int32_t i = 0; i < n; ++i) {
      const int32_t e = kept_id[i];
      // An expert with a row in either table gains no score, but its share still counts in `sum`,
      // so the others' shares aren't inflated.
      const bool on_card = (r.vram_row != nullptr && r.vram_row[e] >= 0) || (r.peer_row != nullptr && r.peer_row[e] >= 0);
      if (!on_card) score[e] += p[i] / sum;
    }
  }
  int32_t chosen = -1;
  // Starting at 0 with a strict comparison leaves `chosen` at -1 when no expert scored. Scores add
  // up over tokens, so shares of 0.4 and 0.3 beat a single 0.6.
  float best = 0.0f;
  for (int32_t e = 0; e < E; ++e)
    if (score[e] > best) {
      best = score[e];
      chosen = e;
    }
  if (chosen >= 0 && r.source != nullptr) r.touch = r.source->peek(r.layer, chosen);
}

// All `workers` calls share one record and must run at the same time, since the early finishers
// spin until the last one has selected. `finished` and `done` must be 0 at the start; nothing here
// resets them.
void warm_task(void* data, int worker, int workers, const std::atomic<int32_t>* stop) {
  WarmRecord& r = *static_cast<WarmRecord*>(data);
  const int W = std::max(1, workers);
  const int64_t E = r.experts;
  // Neighbouring ranges share their bound, so every row is covered once: 10 experts over 4 workers
  // give 0-2, 2-5, 5-7 and 7-10.
  warm_rows(r, static_cast<int32_t>(E * worker / W), static_cast<int32_t>(E * (worker + 1) / W), stop);
  // The acquire-release count lets the last worker see all the logits the others wrote. A stopped
  // worker counts itself too.
  if (r.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == W) {
    // A job stopped in its row phase ends without a selection (`done` stays 0).
    if (stopped(stop)) return;
    warm_select(r);
    // Pairs with the acquire load in the wait loop, which makes `touch` visible to the waiting
    // workers.
    r.done.store(1, std::memory_order_release);
  } else {
    while (r.done.load(std::memory_order_acquire) == 0) {
      if (stopped(stop)) return;
      _mm_pause();
    }
  }
  // The selection is only read after `done` (the last worker wrote it before).
  if (stopped(stop) || r.touch == nullptr) return;
  const auto* blob = static_cast<const uint8_t*>(r.touch);
  uint64_t sum = 0;
  const int64_t ranges[2][2] = {{0, r.first_part}, {r.first_part, r.blob_bytes}};
  for (const auto& range : ranges) {
    const int64_t n = range[1] - range[0];
    if (n <= 0) continue;
    // Rounding up to 64 keeps two workers off the same 64-byte step. For 100 bytes and 4 workers
    // the chunk is 64: the first reads 0-64, the second 64-100, and the others find `begin` past
    // `end`.
    const int64_t chunk = ((n + W - 1) / W + 63) / 64 * 64;
    const int64_t begin = range[0] + chunk * worker;
    const int64_t end = std::min(range[1], begin + chunk);
    if (begin < end) sum += touch_range(blob, begin, end, stop);
  }
  // Storing the sum gives the loads a visible result, so the compiler can't drop them as unused.
  r.sink.fetch_add(sum, std::memory_order_relaxed);
}

}  // namespace trevik::models::qwen4exp
