#pragma once

// Random expert blobs of a layer record for the CPU expert tests: gate, up
// and down matrices of moderate values in their block formats, EXL3 tiles
// with fp16 scale vectors, and the NVFP4 scale tail.

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "iq_model.h"
#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/block_format.h"
#include "test_support.h"

namespace trevik::kernels::cpu::test {

inline std::vector<std::uint8_t> random_matrix(ggml_type t, int rows, int n, std::mt19937& rng) {
  if (t == 16 || t == 17 || t == 18 || t == 19 || t == 21 || t == 22 || t == 23 || t == 29)
    return iqtest::random_rows(t, rows, n / 256, rng);
  const std::uint64_t rb = block_row_bytes(t, static_cast<std::uint64_t>(n));
  std::vector<std::uint8_t> m(rb * rows);
  if (t == type_id::IQ4_NL) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : m) b = static_cast<std::uint8_t>(byte(rng));
    for (std::size_t k = 0; k < m.size() / 18; ++k) put_half(m.data() + 18 * k, 0.01f);
    return m;
  }
  std::normal_distribution<float> d(0.0f, 0.05f);
  std::vector<float> x(static_cast<std::size_t>(n) * rows);
  for (auto& v : x) v = d(rng);
  block_formats[t].from_float(x.data(), m.data(), static_cast<std::int64_t>(x.size()));
  return m;
}

// An expert blob: gate, up and down matrices, then the NVFP4 tail.
inline std::vector<std::uint8_t> make_blob(const ActivationFormat& f, std::mt19937& rng) {
  std::vector<std::uint8_t> blob(f.blob_bytes, 0);
  if (exl3_bits_x2(f.gate_type) != 0) {
    // Random tiles, then fp16 input and output scales in the vector area.
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_real_distribution<float> sc(0.02f, 0.06f);
    for (auto& b : blob) b = static_cast<std::uint8_t>(byte(rng));
    for (std::uint64_t i = f.blob_bytes - f.tail_bytes; i < f.blob_bytes; i += 2)
      put_half(blob.data() + i, sc(rng));
    return blob;
  }
  const auto g = random_matrix(f.gate_type, static_cast<int>(f.n_ff), static_cast<int>(f.n_in), rng);
  const auto u = random_matrix(f.up_type, static_cast<int>(f.n_ff), static_cast<int>(f.n_in), rng);
  const auto d = random_matrix(f.down_type, static_cast<int>(f.n_in), static_cast<int>(f.n_ff_padded), rng);
  std::memcpy(blob.data(), g.data(), g.size());
  std::memcpy(blob.data() + f.up_offset, u.data(), u.size());
  std::memcpy(blob.data() + f.down_offset, d.data(), d.size());
  if (f.tail_bytes == 16) {
    const float s[4] = {0.8f, 1.25f, 0.5f, 0.0f};
    std::memcpy(blob.data() + f.blob_bytes - 16, s, 16);
  }
  return blob;
}

}  // namespace trevik::kernels::cpu::test
