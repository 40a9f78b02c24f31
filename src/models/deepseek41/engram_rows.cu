#include "models/deepseek41/engram_rows.h"

#include <cmath>

#include "kernels/cpu/block_format.h"
#include "kernels/mmvq/native_mmvq.h"
#include "models/deepseek41/kernels/engram.h"
#include "models/deepseek41/kernels/q_path.h"
#include "models/deepseek41/model.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr uint32_t kFp8Blocks = 43;

float e4m3_value(uint8_t b) {
  const int g = (b >> 3) & 15, m = b & 7;
  float v = 0.0f;
  if (g == 15 && m == 7) v = 0.0f;
  else if (g > 0) v = std::ldexp(1.0f + static_cast<float>(m) / 8.0f, g - 7);
  else v = std::ldexp(static_cast<float>(m), -9);
  return (b & 0x80) ? -v : v;
}

void fp8_blocks(const uint8_t* src, int64_t blocks, float* dst) {
  for (int64_t b = 0; b < blocks; ++b) {
    const uint8_t* blk = src + 33 * b;
    const uint8_t s = blk[0];
    const float factor = s == 255 ? 0.0f : std::ldexp(1.0f, s == 0 ? -127 : static_cast<int>(s) - 127);
    for (int i = 0; i < 32; ++i) dst[32 * b + i] = e4m3_value(blk[1 + i]) * factor;
  }
}

}  // namespace

void dequantize_row(uint32_t type, int64_t n, const void* src, float* dst) {
  if (type == kFp8Blocks) {
    if (n >= 32) fp8_blocks(static_cast<const uint8_t*>(src), n / 32, dst);
    return;
  }
  if (type != 13 && type != 14 && type != 20 && type != 39) return;
  const kernels::cpu::BlockFormat* f = kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(type));
  if (f == nullptr || f->to_float == nullptr) return;
  const int64_t block = static_cast<int64_t>(f->values_per_block);
  if (n < block) return;
  f->to_float(src, dst, n / block * block);
}

Engram engram_params(const EngramSpec& g) {
  Engram e;
  if (!g.present) return e;
  e.ngram = g.ngram_size;
  e.heads = g.heads_per_ngram;
  e.pad_token = g.pad_token;
  e.token_map = g.token_map;
  e.multipliers.assign(g.layer_multipliers.begin(), g.layer_multipliers.end());
  e.vocab_sizes.assign(g.head_vocab_sizes.begin(), g.head_vocab_sizes.end());
  e.offsets = g.head_offsets;
  return e;
}

const DeviceTensor* engram_gate(const DsModel& model, int32_t layer, std::string& error) {
  const DeviceTensor* gate = layer_tensor(model, layer, "engram_gate.weight");
  const DeviceTensor* kv = layer_tensor(model, layer, "engram_kv.weight");
  if (gate == nullptr || kv == nullptr) {
    error = "layer " + std::to_string(layer) + " has no Engram tensors";
    return nullptr;
  }
  const EngramSpec& e = model.pack.engram;
  const int32_t k = (e.ngram_size - 1) * e.heads_per_ngram * 256;
  const int32_t type = static_cast<int32_t>(kv->type);
  if (gate->type != 0 || gate->bytes < static_cast<int64_t>(sizeof(float)) * kHidden ||
      !kernels::native_mmvq_supports(type) ||
      kv->bytes < static_cast<int64_t>(kernels::native_weight_bytes(type, k, 5 * kHidden))) {
    error = "deepseek41: layer " + std::to_string(layer) + ": the Engram tensors are not an F32 gate of " +
            std::to_string(kHidden) + " values and a product of " + std::to_string(k) + " by " +
            std::to_string(5 * kHidden);
    return nullptr;
  }
  return gate;
}

size_t engram_q8_bytes(int32_t k, int32_t tokens) { return kernels::native_q8_1_bytes(k, tokens); }

bool engram_project(const DsModel& model, int32_t layer, int32_t tokens, cudaStream_t stream, const float* src,
                    void* q8, float* out) {
  const DeviceTensor* w = layer_tensor(model, layer, "engram_kv.weight");
  if (w == nullptr) return false;
  const EngramSpec& e = model.pack.engram;
  const int32_t k = (e.ngram_size - 1) * e.heads_per_ngram * 256;
  auto* x = static_cast<kernels::Q81Block*>(q8);
  kernels::native_quantize_q8_1(src, x, k, tokens, stream);
  kernels::native_mmvq(static_cast<int32_t>(w->type), w->ptr, x, out, k, 5 * kHidden, tokens, stream);
  return true;
}

}  // namespace trevik::models::deepseek41
