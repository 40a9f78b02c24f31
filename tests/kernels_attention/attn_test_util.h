// Shared helpers of the attention kernel tests: device buffers, seeded values, and plain CPU
// references of the KV formats written straight from their byte layouts.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "hostcuda/fp_bits.h"
#include "kernels/attention/kv_views.h"

// A failed ASSERT returns from the enclosing function, so this fits only functions that return
// void. The failure message shows the call as written.
#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace trevik::kernels::testing {

using hostcuda::Round;

// A device array that frees itself.
template <class T>
class Dev {
 public:
  explicit Dev(size_t n = 0) { resize(n); }
  explicit Dev(const std::vector<T>& v) {
    resize(v.size());
    upload(v);
  }
  ~Dev() { cudaFree(p_); }
  // A copy would own the same pointer and free it a second time.
  Dev(const Dev&) = delete;
  Dev& operator=(const Dev&) = delete;
  // Drops the old contents even when n is unchanged, and zero-fills the new array. With n of 0 no
  // memory is held and get() is null.
  void resize(size_t n) {
    cudaFree(p_);
    p_ = nullptr;
    n_ = n;
    if (n) {
      EXPECT_EQ(cudaSuccess, cudaMalloc(reinterpret_cast<void**>(&p_), n * sizeof(T)));
      EXPECT_EQ(cudaSuccess, cudaMemset(p_, 0, n * sizeof(T)));
    }
  }
  // The array is not grown here: v may hold at most size() elements, and a shorter v leaves the
  // tail as it was.
  void upload(const std::vector<T>& v) {
    EXPECT_EQ(cudaSuccess, cudaMemcpy(p_, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice));
  }
  // The value is written to each byte, not each element: 1 makes every uint32_t read 0x01010101.
  void fill_bytes(int value) { EXPECT_EQ(cudaSuccess, cudaMemset(p_, value, n_ * sizeof(T))); }
  // Waits for the device first, so that kernels still running have finished writing. The checks
  // are EXPECT because ASSERT cannot return from a function with a result.
  std::vector<T> download() const {
    std::vector<T> v(n_);
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    EXPECT_EQ(cudaSuccess, cudaMemcpy(v.data(), p_, n_ * sizeof(T), cudaMemcpyDeviceToHost));
    return v;
  }
  T* get() const { return p_; }
  size_t size() const { return n_; }

 private:
  // Must start as null, since both constructors go through resize, which frees the old pointer
  // first; cudaFree accepts null.
  T* p_ = nullptr;
  size_t n_ = 0;
};

// The same seed and count give the same values, so a test can rebuild its input instead of storing
// it.
inline std::vector<float> random_floats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

inline uint16_t f2h(float x) {
  return hostcuda::float_to_half(x);
}
inline float h2f(uint16_t h) {
  return hostcuda::half_to_float(h);
}
inline uint16_t f2bf(float x) {
  return hostcuda::float_to_bf16(x);
}
inline float bf2f(uint16_t b) {
  return hostcuda::bf16_to_float(b);
}
inline float e4m3f(uint8_t c) {
  return static_cast<float>(hostcuda::e4m3_to_double(c));
}
inline uint8_t f2e4m3(float x) {
  return hostcuda::double_to_e4m3(x, true);
}

// --- reference encoders (scale rounded first, codes from the rounded scale) ---

inline void ref_int8_group(const float* x, int8_t* codes, uint16_t* scale) {
  // An all-zero group gets scale 0, and so does one whose scale is too small for a half; the d > 0
  // test below then gives zero codes instead of dividing by zero.
  float amax = 0;
  for (int i = 0; i < 64; ++i) amax = std::max(amax, std::fabs(x[i]));
  *scale = f2h(amax / 127.0f);
  // Divide by the scale as stored, since that is what a decoder multiplies by.
  const float d = h2f(*scale);
  for (int i = 0; i < 64; ++i) {
    float q = d > 0 ? std::nearbyint(x[i] / d) : 0.0f;
    // The clamp matters for tiny scales: an exact scale of 1.4 times the smallest half is stored
    // as 1 times it, and the largest element then comes to about 178, which does not fit in int8.
    // Code -128 is not produced.
    codes[i] = static_cast<int8_t>(std::min(127.0f, std::max(-127.0f, q)));
  }
}

// Finds the nearest of the eight magnitudes and puts the sign in bit 3. 1.75 lies midway between
// codes 3 and 4 and takes 4; 1.25 lies midway between 2 and 3 and stays at 2. Anything beyond 6
// becomes code 7, and a tiny negative gives code 8, a negative zero.
inline uint8_t ref_e2m1(float r) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  const float a = std::min(std::fabs(r), 6.0f);
  int best = 0;
  for (int c = 1; c < 8; ++c) {
    const float dc = std::fabs(a - mags[c]), db = std::fabs(a - mags[best]);
    if (dc < db || (dc == db && c % 2 == 0)) best = c;  // ties to the even code
  }
  return static_cast<uint8_t>(best | (r < 0 ? 8 : 0));
}

inline void ref_nvfp4_group(const float* x, uint8_t* codes, uint8_t* scale) {
  // The floor of 0.01171875 divided by 6 is 2^-9, the smallest positive e4m3 value, so an all-zero
  // group still gets a nonzero scale to divide by.
  float amax = 0;
  for (int i = 0; i < 16; ++i) amax = std::max(amax, std::fabs(x[i]));
  *scale = f2e4m3(std::max(amax, 0.01171875f) / 6.0f);
  const float d = e4m3f(*scale);
  // Element 2k goes in the low nibble of byte k and element 2k+1 in the high one.
  for (int k = 0; k < 8; ++k)
    codes[k] = static_cast<uint8_t>(ref_e2m1(x[2 * k] / d) | ref_e2m1(x[2 * k + 1] / d) << 4);
}

// One block is 34 bytes: a half scale, then 32 signed codes. Rounding and clamping are as in
// ref_int8_group.
inline void ref_q8_0(const float* x, uint8_t* b) {
  float amax = 0;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  const uint16_t s = f2h(amax / 127.0f);
  std::memcpy(b, &s, 2);
  const float d = h2f(s);
  for (int i = 0; i < 32; ++i) {
    float q = d > 0 ? std::nearbyint(x[i] / d) : 0.0f;
    b[2 + i] = static_cast<uint8_t>(static_cast<int8_t>(std::min(127.0f, std::max(-127.0f, q))));
  }
}

// One block is 24 bytes: step, minimum, a 32-bit word of fifth bits, then 16 bytes of low nibbles.
// With a step of 1 and a minimum of 0, the value 21 is binary 10101: nibble 5, with its bit set in
// the word.
inline void ref_q5_1(const float* x, uint8_t* b) {
  float lo = x[0], hi = x[0];
  for (int i = 0; i < 32; ++i) lo = std::min(lo, x[i]), hi = std::max(hi, x[i]);
  const uint16_t sd = f2h((hi - lo) / 31.0f), sm = f2h(lo);
  std::memcpy(b, &sd, 2);
  std::memcpy(b + 2, &sm, 2);
  const float d = h2f(sd), m = h2f(sm);
  uint32_t high = 0;
  int q[32];
  for (int i = 0; i < 32; ++i) {
    // A constant block has step 0 and gets all-zero codes, so it decodes to its minimum. The clamp
    // is needed because step and minimum are both rounded to half, which can push a quotient
    // outside 0 to 31.
    q[i] = d != 0 ? static_cast<int>(std::min(31.0f, std::max(0.0f, std::nearbyint((x[i] - m) / d)))) : 0;
    if (q[i] & 16) high |= 1u << i;
  }
  std::memcpy(b + 4, &high, 4);
  // Elements k and k+16 share a byte, unlike nvfp4, where neighbours do.
  for (int k = 0; k < 16; ++k) b[8 + k] = static_cast<uint8_t>((q[k] & 15) | (q[k + 16] & 15) << 4);
}

// --- reference decoders ---

inline float ref_e2m1_value(unsigned nib) {
  static const float mags[8] = {0, 0.5f, 1, 1.5f, 2, 3, 4, 6};
  return (nib & 8) ? -mags[nib & 7] : mags[nib & 7];
}

// The hd values of one row in the given format (codes row, scales row).
inline std::vector<float> ref_decode_k(KvFormat f, const uint8_t* row, const uint8_t* scales, int hd) {
  std::vector<float> out(hd);
  // For d = 40, int8 uses scale 0, nvfp4 uses scale 2 and the low nibble of byte 20, and k8v5 uses
  // byte 10 of its second block. k8v5 keeps its scale inside the block and does not read scales.
  for (int d = 0; d < hd; ++d) {
    switch (f) {
      case KvFormat::fp16: {
        uint16_t h;
        std::memcpy(&h, row + 2 * d, 2);
        out[d] = h2f(h);
        break;
      }
      case KvFormat::int8: {
        uint16_t s;
        std::memcpy(&s, scales + 2 * (d / 64), 2);
        out[d] = static_cast<int8_t>(row[d]) * h2f(s);
        break;
      }
      case KvFormat::nvfp4:
        out[d] = ref_e2m1_value(d % 2 ? row[d / 2] >> 4 : row[d / 2] & 15) * e4m3f(scales[d / 16]);
        break;
      case KvFormat::k8v5: {
        const uint8_t* b = row + 34 * (d / 32);
        uint16_t s;
        std::memcpy(&s, b, 2);
        out[d] = h2f(s) * static_cast<int8_t>(b[2 + d % 32]);
        break;
      }
    }
  }
  return out;
}

inline std::vector<float> ref_decode_v(KvFormat f, const uint8_t* row, const uint8_t* scales, int hd) {
  // Keys and values differ in layout only for k8v5.
  if (f != KvFormat::k8v5) return ref_decode_k(f, row, scales, hd);
  std::vector<float> out(hd);
  for (int d = 0; d < hd; ++d) {
    const uint8_t* b = row + 24 * (d / 32);
    uint16_t sd, sm;
    uint32_t high;
    std::memcpy(&sd, b, 2);
    std::memcpy(&sm, b + 2, 2);
    std::memcpy(&high, b + 4, 4);
    const int j = d % 32;
    // For d = 52, j is 20 in the second block: the high nibble of byte 12, with bit 20 of the word
    // as the fifth bit.
    const unsigned nib = j < 16 ? (b[8 + j] & 15) : (b[8 + j - 16] >> 4);
    const unsigned code = nib | ((high >> j) & 1u) << 4;
    out[d] = h2f(sd) * static_cast<float>(code) + h2f(sm);
  }
  return out;
}

// The normalised 256-point Walsh-Hadamard transform (Sylvester order), in double.
inline std::vector<float> ref_hadamard(const std::vector<float>& x) {
  // The sign is the parity of the bits k and i share: k = 3 with i = 1 gives -1, with i = 3 gives
  // +1. Dividing by 16, the root of 256, makes the transform its own inverse at that length only.
  std::vector<float> y(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (__builtin_popcountll(k & i) & 1 ? -1.0 : 1.0) * x[i];
    y[k] = static_cast<float>(s / 16.0);
  }
  return y;
}

// Runs body(); fails when the largest relative error (|got - want| / max(|want|, floor)) passes tol.
inline void expect_close(const std::vector<float>& got, const std::vector<float>& want, double tol,
                         double floor = 1.0, const char* what = "") {
  ASSERT_EQ(got.size(), want.size()) << what;
  double worst = 0;
  size_t at = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    // Below floor the error is in effect absolute: with a floor of 1, got 0.02 against want 0.01
    // counts as 0.01, not as 100 percent.
    const double e = std::fabs(double(got[i]) - want[i]) / std::max(floor, std::fabs(double(want[i])));
    if (!(e <= worst)) worst = e, at = i;
  }
  EXPECT_LE(worst, tol) << what << " at " << at << ": got " << got[at] << " want " << want[at];
}

}  // namespace trevik::kernels::testing
