// Shared fixtures of the inkling2 kernel tests: device buffers, caches in the four formats with
// their plain decoders, and the float64 attention reference.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "hostcuda/fp_bits.h"
#include "models/inkling2/kernels/attn.h"
#include "trevik/kernels/launch.h"
#include "trevik/kernels/pdl.h"

namespace trevik::models::inkling2::test {

// Expects f() to throw std::runtime_error with exactly `text`.
template <class F>
void expect_error(F&& f, const char* text) {
  // An exception of any type other than std::runtime_error leaves this helper and fails the
  // calling test through gtest. The text must match whole, not in part.
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

// Owns one device allocation and frees it in the destructor. It can be moved but not copied, since
// two owners would free the same pointer twice.
template <class T>
class Dev {
 public:
  Dev() = default;
  explicit Dev(size_t n) : n_(n) {
    // One element is allocated even for n = 0, while n_ keeps the asked size, so download() of
    // such a buffer returns an empty vector.
    EXPECT_EQ(cudaMalloc(&p_, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess);
    cudaMemset(p_, 0, std::max<size_t>(n, 1) * sizeof(T));
  }
  explicit Dev(const std::vector<T>& v) : Dev(v.size()) { upload(v); }
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  // The source's pointer is cleared so that its destructor does not free the memory this object
  // now owns.
  Dev(Dev&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; }
  // Swapping hands the old allocation to the source, which frees it when it is destroyed. For a
  // temporary, as in dk = Dev<uint8_t>(k), that is the end of the statement.
  Dev& operator=(Dev&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  ~Dev() {
    if (p_) cudaFree(p_);
  }
  T* get() const { return p_; }
  // Copies v.size() elements without looking at n_, so v may not be longer than the buffer.
  void upload(const std::vector<T>& v) {
    cudaMemcpy(p_, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice);
  }
  std::vector<T> download() const {
    std::vector<T> v(n_);
    cudaMemcpy(v.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost);
    return v;
  }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(g);
  return v;
}

enum class Kv { fp16, fp8, int8, nvfp4 };

inline int record_bytes(Kv f) {
  return f == Kv::fp16 ? kRecF16 : f == Kv::fp8 ? kRecFp8 : f == Kv::int8 ? kRecInt8 : kRecNvfp4;
}

// Bit 3 is the sign and the low three bits pick the magnitude: 0xB has the sign set and index 3,
// so it is -1.5.
inline double e2m1(unsigned nib) {
  static const double mag[8] = {0, 0.5, 1, 1.5, 2, 3, 4, 6};
  return (nib & 8u) ? -mag[nib & 7u] : mag[nib & 7u];
}

// One head record decoded to floats, straight from the format's layout.
inline void decode_record(Kv f, const uint8_t* r, float* out) {
  using namespace trevik::hostcuda;
  if (f == Kv::int8) {
    uint16_t b[2];
    // The two half-precision scales sit right behind the 128 codes, and d / 64 picks one: code 63
    // uses the first, code 64 the second.
    std::memcpy(b, r + 128, 4);
    const double s[2] = {half_to_float(b[0]), half_to_float(b[1])};
    for (int d = 0; d < kHeadDim; ++d)
      out[d] = static_cast<float>(static_cast<double>(static_cast<int8_t>(r[d])) * s[d / 64]);
    return;
  }
  for (int d = 0; d < kHeadDim; ++d) {
    double x = 0;
    switch (f) {
      case Kv::fp16: {
        uint16_t b;
        std::memcpy(&b, r + 2 * d, 2);
        x = half_to_float(b);
        break;
      }
      case Kv::fp8:
        x = e4m3_to_double(r[d]);
        break;
      case Kv::nvfp4: {
        // Two codes share a byte, the even one in the low nibble, and 16 codes share a scale from
        // byte 64 on. For d = 37 the code is the high nibble of byte 18 and the scale is byte 66.
        const unsigned byte = r[d / 2];
        x = e2m1((d & 1) ? byte >> 4 : byte & 15u) * e4m3_to_double(r[64 + d / 16]);
        break;
      }
      default:
        break;
    }
    out[d] = static_cast<float>(x);
  }
}

// A key and a value array of `positions` cache positions with random records of format `f`.
struct Cache {
  Kv format;
  int64_t positions;
  // k and v are the host copies that reference() decodes; dk and dv hold the same bytes for the
  // kernel. A test that edits k or v later must upload again, or the two sides read different
  // caches.
  std::vector<uint8_t> k, v;
  Dev<uint8_t> dk, dv;
  Cache(Kv f, int64_t n, uint32_t seed) : format(f), positions(n) {
    const size_t bytes = static_cast<size_t>(n) * kKvHeads * record_bytes(f);
    k.resize(bytes);
    v.resize(bytes);
    fill(k, seed);
    fill(v, seed + 1);
    dk = Dev<uint8_t>(k);
    dv = Dev<uint8_t>(v);
  }
  void fill(std::vector<uint8_t>& a, uint32_t seed) {
    std::mt19937 g(seed);
    const int rb = record_bytes(format);
    for (size_t at = 0; at < a.size(); at += rb) {
      uint8_t* r = a.data() + at;
      switch (format) {
        case Kv::fp16:
          for (int d = 0; d < kHeadDim; ++d) {
            // Draws of 0 to 4000 become -2.0 to 2.0 in steps of 0.001 before rounding to half: a
            // draw of 500 gives -1.5.
            const uint16_t b =
                hostcuda::float_to_half(static_cast<float>(static_cast<int>(g() % 4001) - 2000) / 1000.0f);
            std::memcpy(r + 2 * d, &b, 2);
          }
          break;
        case Kv::fp8:
          // Magnitudes 0.5 to 3.75 (exponent fields 6 to 8), both signs.
          for (int d = 0; d < kHeadDim; ++d)
            r[d] = static_cast<uint8_t>((g() % 2 ? 0x80 : 0) | (0x30 + g() % 0x18));
          break;
        case Kv::int8: {
          for (int d = 0; d < kHeadDim; d += 4) {  // four codes of -127..127 from one draw
            const uint32_t v = g();
            // The remainder by 255 keeps -128 out: byte 0 gives -127, byte 254 gives 127, and byte
            // 255 wraps to -127 again.
            for (int e = 0; e < 4; ++e)
              r[d + e] = static_cast<uint8_t>(
                  static_cast<int8_t>(static_cast<int>((v >> (8 * e)) & 255u) % 255 - 127));
          }
          for (int h = 0; h < 2; ++h) {
            const uint16_t b = hostcuda::float_to_half(0.004f + 0.012f * (g() % 1000) / 1000.0f);
            std::memcpy(r + 128 + 2 * h, &b, 2);
          }
          for (int i = 132; i < 144; ++i) r[i] = 0;
          break;
        }
        case Kv::nvfp4:
          for (int i = 0; i < 64; ++i) r[i] = static_cast<uint8_t>(g());
          // Scales of 0.25 to about 0.45 (E4M3 exponent 5, any mantissa).
          for (int i = 64; i < 72; ++i) r[i] = static_cast<uint8_t>(0x28 + g() % 8);
          for (int i = 72; i < 80; ++i) r[i] = 0;
          break;
      }
    }
  }
  // index is a cache slot, not a sequence position: the caller folds positions into the ring
  // first. A slot's kKvHeads records lie side by side, and no bound is checked.
  const uint8_t* krec(int64_t index, int g) const {
    return k.data() + (index * kKvHeads + g) * record_bytes(format);
  }
  const uint8_t* vrec(int64_t index, int g) const {
    return v.data() + (index * kKvHeads + g) * record_bytes(format);
  }
};

// The window's query-side inputs.
struct Inputs {
  int rows;
  std::vector<int32_t> positions;
  std::vector<float> q, coef, sinks, table, gate;
  Dev<int32_t> dpos;
  Dev<float> dq, dcoef, dsinks, dtable, dgate;
  Inputs(const std::vector<int32_t>& pos, uint32_t seed, bool with_gate)
      : rows(static_cast<int>(pos.size())), positions(pos) {
    q = random_floats(rows * kQueryHeads * kHeadDim, seed, -1.5f, 1.5f);
    coef = random_floats(rows * kQueryHeads * kBiasTerms, seed + 1, -0.5f, 0.5f);
    sinks = random_floats(rows * kQueryHeads, seed + 2, -1.0f, 3.0f);
    table = random_floats(kBiasTerms * kBiasSpan, seed + 3, -1.0f, 1.0f);
    // An empty gate vector means no gate: args() then passes null and reference() skips the
    // sigmoid, so both sides stay in step.
    if (with_gate) gate = random_floats(rows * kOutWidth, seed + 4, -3.0f, 3.0f);
    dpos = Dev<int32_t>(positions);
    dq = Dev<float>(q);
    dcoef = Dev<float>(coef);
    dsinks = Dev<float>(sinks);
    dtable = Dev<float>(table);
    if (with_gate) dgate = Dev<float>(gate);
  }
  // The pointers are borrowed from this object and from c, so both must stay alive until the
  // kernel has finished.
  AttnArgs args(const Cache& c, int64_t ring, int window) const {
    AttnArgs a;
    a.q = dq.get();
    a.pos_coef = dcoef.get();
    a.sinks = dsinks.get();
    a.pos_table = dtable.get();
    a.positions = dpos.get();
    a.k_cache = c.dk.get();
    a.v_cache = c.dv.get();
    a.ring_len = ring;
    // At most one of the three flags is set; fp16 is the case with none.
    a.kv_fp8 = c.format == Kv::fp8;
    a.kv_int8 = c.format == Kv::int8;
    a.kv_nvfp4 = c.format == Kv::nvfp4;
    a.window = window;
    a.gate = gate.empty() ? nullptr : dgate.get();
    a.gate_stride = kOutWidth;
    return a;
  }
};

// The attention in float64 over the decoded records: rows [r0, r1) read cache `c`.
inline void reference(const Inputs& in, const Cache& c, int64_t ring, int window, float scale, int r0, int r1,
                      std::vector<double>& out) {
  // Rows outside [r0, r1) keep what out already held, so several calls with different caches can
  // fill one result.
  out.resize(static_cast<size_t>(in.rows) * kOutWidth);
  std::vector<float> kd(kHeadDim), vd(kHeadDim);
  for (int r = r0; r < r1; ++r) {
    const int p = in.positions[r];
    // The window counts the row's own position: p = 10 with window 4 gives lo = 7, so keys 7 to
    // 10. Near the start the inner max stops at -1, so p = 2 gives lo = 0. A window of 0 reads
    // from position 0.
    const int lo = window > 0 ? std::max(p - window, -1) + 1 : 0;
    for (int g = 0; g < kKvHeads; ++g) {
      std::vector<double> logit[3];
      double mx[3];
      for (int j = 0; j < 3; ++j) {
        logit[j].resize(p - lo + 1);
        // Query heads 3g to 3g + 2 share key/value head g. The sink's logit starts the running
        // maximum because it takes part in the softmax like a key.
        mx[j] = in.sinks[r * kQueryHeads + 3 * g + j];
      }
      for (int k = lo; k <= p; ++k) {
        // Positions past the ring reuse its slots: with a ring of 8, position 10 reads slot 2. The
        // ring must not be 0.
        const int64_t idx = k < ring ? k : k % ring;
        decode_record(c.format, c.krec(idx, g), kd.data());
        for (int j = 0; j < 3; ++j) {
          const int h = 3 * g + j;
          const float* q = &in.q[(static_cast<size_t>(r) * kQueryHeads + h) * kHeadDim];
          const float* cf = &in.coef[(static_cast<size_t>(r) * kQueryHeads + h) * kBiasTerms];
          double dot = 0;
          for (int d = 0; d < kHeadDim; ++d) dot += static_cast<double>(q[d]) * kd[d];
          double b = 0;
          // Keys more than 1023 positions back get no bias but still compete through their dot
          // product. scale applies to the dot product alone.
          if (p - k <= 1023)
            for (int i = 0; i < kBiasTerms; ++i)
              b += static_cast<double>(cf[i]) * in.table[i * kBiasSpan + (p - k)];
          logit[j][k - lo] = dot * scale + b;
          mx[j] = std::max(mx[j], logit[j][k - lo]);
        }
      }
      double den[3];
      std::vector<double> acc(3 * kHeadDim, 0.0);
      // The sink adds weight to the denominator but nothing to acc, so it shrinks the output. With
      // a sink of 0 and one key logit of 0, den is 2 and the result is half the value. Subtracting
      // mx keeps each exponential at 1 or below, so large logits cannot overflow; that is why the
      // values need a second pass.
      for (int j = 0; j < 3; ++j) den[j] = std::exp(in.sinks[r * kQueryHeads + 3 * g + j] - mx[j]);
      for (int k = lo; k <= p; ++k) {
        const int64_t idx = k < ring ? k : k % ring;
        decode_record(c.format, c.vrec(idx, g), vd.data());
        for (int j = 0; j < 3; ++j) {
          const double w = std::exp(logit[j][k - lo] - mx[j]);
          den[j] += w;
          for (int d = 0; d < kHeadDim; ++d) acc[j * kHeadDim + d] += w * vd[d];
        }
      }
      for (int j = 0; j < 3; ++j)
        for (int d = 0; d < kHeadDim; ++d) {
          const int h = 3 * g + j;
          double v = acc[j * kHeadDim + d] / den[j];
          const size_t at = static_cast<size_t>(r) * kOutWidth + h * kHeadDim + d;
          if (!in.gate.empty()) v *= 1.0 / (1.0 + std::exp(-static_cast<double>(in.gate[at])));
          out[at] = v;
        }
    }
  }
}

// Largest |got - want| over rows [r0, r1).
inline double max_error(const std::vector<float>& got, const std::vector<double>& want, int r0, int r1) {
  double e = 0;
  for (size_t j = static_cast<size_t>(r0) * kOutWidth; j < static_cast<size_t>(r1) * kOutWidth; ++j)
    e = std::max(e, std::fabs(static_cast<double>(got[j]) - want[j]));
  return e;
}

// The Q8_1 block the device encoder writes for 32 floats: d = amax / 127 and the 32 values'
// sum as a warp butterfly adds them, codes half away from zero.
inline Q81 q81_encode(const float* x) {
  float amax = 0;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  float s[32];
  for (int i = 0; i < 32; ++i) s[i] = x[i];
  // After the five passes s[0] is the sum of the 32 values, added in a fixed order: x0 + x16
  // first, then x8 + x24 joins. Another order could round differently and break the byte
  // comparison. t is separate so that both partners read values from before the pass.
  for (int off = 16; off >= 1; off /= 2) {
    float t[32];
    for (int i = 0; i < 32; ++i) t[i] = s[i] + s[i ^ off];
    std::copy(t, t + 32, s);
  }
  const float d = static_cast<float>(static_cast<double>(amax) / 127.0);
  Q81 q{};
  // 65504 is the largest finite half, so a huge block saturates instead of becoming infinite. The
  // codes below still divide by the unclamped float d.
  q.d = hostcuda::float_to_half(std::min(d, 65504.0f));
  q.s = hostcuda::float_to_half(std::clamp(s[0], -65504.0f, 65504.0f));
  for (int i = 0; i < 32; ++i) {
    int c = 0;
    // In an all-zero block d is 0, so the codes stay 0 without a division.
    if (amax != 0) {
      const float r = static_cast<float>(static_cast<double>(x[i]) / d);
      // Adding 0.5 away from zero and truncating turns 2.5 into 3 and -2.5 into -3. It is done in
      // double because 0.49999997f + 0.5f would round up to 1 in float.
      c = static_cast<int>(
          std::clamp(std::trunc(static_cast<double>(r) + (r < 0 ? -0.5 : 0.5)), -127.0, 127.0));
    }
    q.qs[i] = static_cast<int8_t>(c);
  }
  return q;
}

// Compares Q8_1 rows with the encoding of float rows, block by block.
inline void expect_q8_rows(const std::vector<Q81>& got, const std::vector<float>& x, size_t blocks) {
  for (size_t b = 0; b < blocks; ++b) {
    const Q81 want = q81_encode(&x[b * 32]);
    // A mismatch ends this helper at the first bad block, but the calling test goes on.
    ASSERT_EQ(std::memcmp(&want, &got[b], sizeof(Q81)), 0) << "block " << b;
  }
}

// Lets its dependents start at once, then writes late: a dependent that reads dst before its
// dependency wait sees the old contents.
namespace {
__global__ void late_copy(const float* src, float* dst, int64_t n) {
  trevik::kernels::launch_dependents();
  for (int i = 0; i < 50; ++i) __nanosleep(200000);  // about 10 ms
  // Threads stride by the whole grid: with 2 blocks of 128, thread 5 of block 1 copies elements
  // 133, 389 and so on.
  for (int64_t i = blockIdx.x * static_cast<int64_t>(blockDim.x) + threadIdx.x; i < n;
       i += static_cast<int64_t>(gridDim.x) * blockDim.x)
    dst[i] = src[i];
}
inline void launch_late_copy(const float* src, float* dst, size_t n, cudaStream_t stream = nullptr) {
  kernels::LaunchShape shape;
  // One block per 128 elements, rounded up and capped at 64: n = 1000 gives 8 blocks. Past 8192
  // elements the kernel's stride makes each thread copy more than one.
  shape.grid = dim3(static_cast<unsigned>(std::min<size_t>((n + 127) / 128, 64)));
  shape.block = dim3(128);
  shape.stream = stream;
  EXPECT_EQ(kernels::launch(shape, late_copy, src, dst, static_cast<int64_t>(n)), cudaSuccess);
}
}  // namespace

}  // namespace trevik::models::inkling2::test
