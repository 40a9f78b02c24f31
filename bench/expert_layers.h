// Shared pieces of the CPU expert benchmarks: the block types they cover, an
// expert layer's blobs built for each type (copies that cycle past the
// caches) and the converted activations of its tokens.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/streaming.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/scalar_numbers.h"

namespace trevik::bench {

inline constexpr std::int64_t expert_n_in = 2048;  // the layer's input width
inline constexpr std::int64_t expert_n_ff = 768;   // the expert's hidden width
inline constexpr int exl3_3bit = 166;              // EXL3 at 3 bits
inline constexpr int layer_tokens = 8;             // activations kept per layer

// Every block type the expert benchmarks cover, as X(name, type).
#define TREVIK_EXPERT_BLOCK_TYPES(X)             \
  X(q8_0, ::trevik::kernels::cpu::type_id::Q8_0)       \
  X(q4_K, ::trevik::kernels::cpu::type_id::Q4_K)       \
  X(q6_K, ::trevik::kernels::cpu::type_id::Q6_K)       \
  X(iq4_xs, ::trevik::kernels::cpu::type_id::IQ4_XS)   \
  X(nvfp4, ::trevik::kernels::cpu::type_id::NVFP4)     \
  X(mxfp4, ::trevik::kernels::cpu::type_id::MXFP4)     \
  X(mxfp8, ::trevik::kernels::cpu::type_id::MXFP8)     \
  X(iq2_xxs, ::trevik::kernels::cpu::type_id::IQ2_XXS) \
  X(iq3_s, ::trevik::kernels::cpu::type_id::IQ3_S)     \
  X(exl3_3bit, ::trevik::bench::exl3_3bit)

inline bool is_iq_type(kernels::cpu::ggml_type t) {
  using kernels::cpu::type_id::IQ2_XXS, kernels::cpu::type_id::IQ3_S, kernels::cpu::type_id::IQ4_XS;
  return t == IQ2_XXS || t == IQ3_S || t == IQ4_XS;
}

// A matrix of the type: quantized normal values, or for the IQ formats (no
// quantizer here; their speed does not depend on the values) random
// superblocks with a moderate scale.
inline std::vector<std::uint8_t> matrix_of(kernels::cpu::ggml_type t, std::int64_t rows, std::int64_t n,
                                           std::mt19937& rng) {
  using namespace kernels::cpu;
  const std::size_t bytes = block_row_bytes(t, static_cast<std::uint64_t>(n)) * static_cast<std::size_t>(rows);
  std::vector<std::uint8_t> m(bytes);
  if (is_iq_type(t)) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : m) b = static_cast<std::uint8_t>(byte(rng));
    const std::uint16_t h = float_to_half(0.01f);
    const std::size_t sb = block_bytes(t);
    for (std::size_t s = 0; s < bytes / sb; ++s) std::memcpy(m.data() + s * sb, &h, 2);
    return m;
  }
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> x(static_cast<std::size_t>(rows * n));
  for (float& v : x) v = d(rng);
  block_formats[t].from_float(x.data(), m.data(), static_cast<std::int64_t>(x.size()));
  return m;
}

// One expert blob of the layer record: gate, up and down, then the tail
// (EXL3: random trellis bytes and fixed scales).
inline std::vector<std::uint8_t> blob_of(const kernels::cpu::ActivationFormat& f, std::mt19937& rng) {
  using namespace kernels::cpu;
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  if (exl3_bits_x2(f.gate_type) != 0) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : blob) b = static_cast<std::uint8_t>(byte(rng));
    const std::uint16_t h = float_to_half(0.04f);
    for (std::uint64_t i = f.blob_bytes - f.tail_bytes; i < f.blob_bytes; i += 2) std::memcpy(&blob[i], &h, 2);
    return blob;
  }
  const auto g = matrix_of(f.gate_type, f.n_ff, f.n_in, rng);
  const auto u = matrix_of(f.up_type, f.n_ff, f.n_in, rng);
  const auto d = matrix_of(f.down_type, f.n_in, f.n_ff_padded, rng);
  std::memcpy(blob.data(), g.data(), g.size());
  std::memcpy(blob.data() + f.up_offset, u.data(), u.size());
  std::memcpy(blob.data() + f.down_offset, d.data(), d.size());
  if (f.tail_bytes == 16) {
    const float s[4] = {0.8f, 1.25f, 0.5f, 0.0f};
    std::memcpy(blob.data() + f.blob_bytes - 16, s, 16);
  }
  return blob;
}

// The blobs and activations of one type, built once and kept while the
// benchmarks of that type run.
struct ExpertLayer {
  kernels::cpu::ggml_type type = -1;
  kernels::cpu::ActivationFormat format{};
  std::size_t copies = 0;
  std::vector<std::uint8_t> blobs;
  std::vector<std::vector<std::uint8_t>> gate_acts, down_acts;  // layer_tokens each
  std::string error;

  const std::uint8_t* blob(std::size_t c) const { return blobs.data() + (c % copies) * format.blob_bytes; }
};

// The layer of `type` (the last one built is kept). Its copies cycle past
// the caches for the smaller of the gate/up and the down rows, the least
// that one step of the benchmarks reads from a copy.
inline const ExpertLayer& expert_layer(kernels::cpu::ggml_type type) {
  using namespace kernels::cpu;
  static std::mutex mutex;
  static std::unique_ptr<ExpertLayer> held;
  std::lock_guard<std::mutex> lock(mutex);
  if (held && held->type == type) return *held;
  held.reset();
  auto l = std::make_unique<ExpertLayer>();
  l->type = type;
  if (!check_native_experts(type, type, expert_n_in, expert_n_ff, &l->format, &l->error, 0.0f)) {
    held = std::move(l);
    return *held;
  }
  std::mt19937 rng(1);
  const ActivationFormat& f = l->format;
  const std::size_t down = static_cast<std::size_t>(f.n_in * f.down_row_bytes);
  const std::size_t gate_up = static_cast<std::size_t>(f.n_ff * (f.gate_row_bytes + f.up_row_bytes));
  l->blobs = cycled(blob_of(f, rng), &l->copies, 2, std::min(down, gate_up));
  std::normal_distribution<float> d(0.0f, 1.0f);
  for (int j = 0; j < layer_tokens; ++j) {
    std::vector<float> x(static_cast<std::size_t>(expert_n_in)), h(static_cast<std::size_t>(expert_n_ff));
    for (float& v : x) v = d(rng);
    for (float& v : h) v = d(rng);
    l->gate_acts.emplace_back(l->format.gate_act_bytes);
    l->down_acts.emplace_back(l->format.down_act_bytes);
    l->format.convert(x.data(), l->gate_acts.back().data());
    l->format.convert_padded(h.data(), l->down_acts.back().data());
  }
  held = std::move(l);
  return *held;
}

}  // namespace trevik::bench
