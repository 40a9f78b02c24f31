/*
 * Computes next-token logits on the CPU from one token alone: its embedding row is RMS-normed,
 * scaled by the output norm and multiplied by the output head in 8-bit blocks. `open` must succeed
 * first, since it fills the widths, embedding, norm and quantized head that the const calls
 * `logits` and `greedy` read. No state passes from one token to the next. The half-precision
 * helpers serve both sides of the product, so head and activation scales are rounded the same way.
 */
#include "tests/support/hy4flash/zero_layer_reference.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "models/hy4flash/pack_reader.h"

namespace trevik::test {

namespace {

float bf16(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  const uint32_t x = static_cast<uint32_t>(h) << 16;
  float f;
  std::memcpy(&f, &x, 4);
  return f;
}

// IEEE half bits of a finite float, nearest even.
uint16_t half_bits(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const double a = std::fabs(static_cast<double>(f));
  if (a == 0) return static_cast<uint16_t>(sign);
  int e;
  std::frexp(a, &e);
  // Clamping the exponent at -14 fixes the rounding step at 2^-24 for subnormals, so one rounding
  // covers both ranges.
  int exp = std::max(e - 1, -14);
  const double ulp = std::ldexp(1.0, exp - 10);
  const double m = std::nearbyint(a / ulp) * ulp;
  if (m < std::ldexp(1.0, -14)) return static_cast<uint16_t>(sign | static_cast<uint32_t>(m / std::ldexp(1.0, -24)));
  // The exponent is taken again because rounding can carry into the next power of two: 2047.6/1024
  // rounds to 2.0, giving E = 1 and mant = 0.
  std::frexp(m, &e);
  const int E = e - 1;
  const int mant = static_cast<int>(m / std::ldexp(1.0, E - 10)) - 1024;
  return static_cast<uint16_t>(sign | static_cast<uint32_t>((E + 15) << 10) | static_cast<uint32_t>(mant));
}

// Widens half bits exactly: 0x3C00 has e = 15 and m = 0, so 1024 * 2^-10 = 1.
double half_value(uint16_t h) {
  const int e = (h >> 10) & 31, m = h & 1023;
  const double v = e == 0 ? std::ldexp(m, -24) : std::ldexp(1024 + m, e - 25);
  return (h & 0x8000) ? -v : v;
}

bool read_tensor(const std::string& path, const pack::TensorInfo& t, std::vector<uint8_t>& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  out.resize(static_cast<size_t>(t.bytes));
  in.seekg(static_cast<std::streamoff>(t.offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(t.bytes));
  // One check is enough: a failed open or seek leaves the stream failed, and a short read sets the
  // same state.
  if (!in) {
    error = "cannot read " + t.name;
    return false;
  }
  return true;
}

}  // namespace

bool ZeroLayerReference::open(const std::string& pack_path, std::string& error) {
  models::hy4flash::Hy4Pack pack;
  if (!models::hy4flash::read_hy4_pack(pack_path, pack, error)) return false;
  const auto& tensors = pack.hp.tensors;
  const auto find = [&](const char* name) -> const pack::TensorInfo* {
    auto it = tensors.find(name);
    return it == tensors.end() ? nullptr : &it->second;
  };
  const pack::TensorInfo* embd = find("token_embd.weight");
  const pack::TensorInfo* norm = find("output_norm.weight");
  const pack::TensorInfo* head = find("output.weight");
  if (embd == nullptr || norm == nullptr || head == nullptr || embd->type != 30 || head->type != 30 || norm->type != 0) {
    error = "the reference reads a BF16 embedding and head and a float output norm";
    return false;
  }
  width_ = pack.hp.n_embd;
  vocab_ = pack.hp.n_vocab;
  std::vector<uint8_t> bytes;
  if (!read_tensor(pack_path, *embd, bytes, error)) return false;
  embedding_.resize(static_cast<size_t>(width_ * vocab_));
  for (size_t i = 0; i < embedding_.size(); ++i) embedding_[i] = bf16(&bytes[2 * i]);
  if (!read_tensor(pack_path, *norm, bytes, error)) return false;
  norm_.resize(static_cast<size_t>(width_));
  std::memcpy(norm_.data(), bytes.data(), norm_.size() * 4);
  if (!read_tensor(pack_path, *head, bytes, error)) return false;
  // The head's BF16 rows as Q8_0 blocks: d = amax / 127 kept as a half, q = round(v / d).
  const int64_t nb = width_ / 32;
  // A block is 34 bytes, a 2-byte half scale and 32 signed codes. Blocks run on across rows, so
  // block b of vocabulary row v is v * nb + b, which needs a width divisible by 32.
  head_.assign(static_cast<size_t>(vocab_ * nb * 34), 0);
  for (int64_t b = 0; b < vocab_ * nb; ++b) {
    float v[32], amax = 0;
    for (int i = 0; i < 32; ++i) {
      v[i] = bf16(&bytes[static_cast<size_t>(b * 64 + 2 * i)]);
      amax = std::max(amax, std::fabs(v[i]));
    }
    // Codes use the float scale before it is rounded to a half. With amax = 2.54, d is 0.02 and a
    // value of 1.0 becomes code 50. An all-zero block takes id = 0, which avoids dividing by zero.
    const float d = amax / 127.0f, id = d != 0 ? 1.0f / d : 0.0f;
    const uint16_t h = half_bits(d);
    std::memcpy(&head_[static_cast<size_t>(b * 34)], &h, 2);
    for (int i = 0; i < 32; ++i)
      head_[static_cast<size_t>(b * 34 + 2 + i)] = static_cast<uint8_t>(static_cast<int8_t>(std::roundf(v[i] * id)));
  }
  return true;
}

// `token` must lie in [0, vocab), as it indexes the embedding unchecked.
std::vector<double> ZeroLayerReference::logits(int32_t token) const {
  const float* e = &embedding_[static_cast<size_t>(token) * static_cast<size_t>(width_)];
  double ms = 0;
  for (int64_t j = 0; j < width_; ++j) ms += double(e[j]) * e[j];
  const double inv = 1.0 / std::sqrt(ms / double(width_));
  std::vector<float> row(static_cast<size_t>(width_));
  for (int64_t j = 0; j < width_; ++j) row[size_t(j)] = static_cast<float>(e[j] * inv * norm_[size_t(j)]);
  // The head row as 8-bit blocks of 32 (d = amax / 127 as a half).
  const int64_t nb = width_ / 32;
  std::vector<int> q(static_cast<size_t>(width_));
  std::vector<double> d(static_cast<size_t>(nb));
  for (int64_t b = 0; b < nb; ++b) {
    float amax = 0;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(row[size_t(b * 32 + i)]));
    const float db = amax / 127.0f;
    // The product uses the half-rounded scale, while the codes below divide by the unrounded `db`
    // and round ties to even, unlike the head's `roundf`.
    d[size_t(b)] = half_value(half_bits(db));
    for (int i = 0; i < 32; ++i)
      q[size_t(b * 32 + i)] = db == 0 ? 0 : static_cast<int>(std::nearbyint(row[size_t(b * 32 + i)] / db));
  }
  std::vector<double> out(static_cast<size_t>(vocab_));
  for (int64_t v = 0; v < vocab_; ++v) {
    double s = 0;
    for (int64_t b = 0; b < nb; ++b) {
      const uint8_t* blk = &head_[static_cast<size_t>((v * nb + b) * 34)];
      uint16_t h;
      std::memcpy(&h, blk, 2);
      // The integer sum is exact: at most 32 * 127 * 127 = 516128, well within an int.
      int dot = 0;
      for (int i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * q[size_t(b * 32 + i)];
      s += half_value(h) * d[size_t(b)] * dot;
    }
    out[size_t(v)] = s;
  }
  return out;
}

// Equal logits keep the lowest id, with a margin of 0. The margin is the top-two gap relative to
// the best logit's size: logits {2, 5, 4} return 1 with margin (5 - 4) / 5 = 0.2. A single-entry
// vocabulary reports 1.0.
int32_t ZeroLayerReference::greedy(int32_t token, double* margin) const {
  const std::vector<double> l = logits(token);
  int32_t best = 0, second = -1;
  for (int32_t v = 1; v < static_cast<int32_t>(l.size()); ++v) {
    if (l[size_t(v)] > l[size_t(best)]) {
      second = best;
      best = v;
    } else if (second < 0 || l[size_t(v)] > l[size_t(second)]) {
      second = v;
    }
  }
  if (margin != nullptr)
    *margin = second < 0 ? 1.0 : (l[size_t(best)] - l[size_t(second)]) / std::max(std::fabs(l[size_t(best)]), 1e-30);
  return best;
}

}  // namespace trevik::test
