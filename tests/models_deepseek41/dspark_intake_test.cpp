/*
 * Compares device results with references worked out on the host in double precision: first the
 * step that turns feature rows into key/value rows of a ring, then the head that turns hidden rows
 * into tokens and confidences. The helpers model one product, one norm and the number formats, and
 * the tests chain them in the order the device runs them. Two tests in between drive a whole
 * drafter through its intake, staging, commit and window switches, and through injected CUDA
 * failures. Device work is queued on a stream, so results are read back only after that stream has
 * been synchronized. Host copies of the random weights stay beside the uploaded ones, so both
 * sides compute from the same bytes.
 */
#include "models/deepseek41/dspark_intake.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hostcuda/testing.h"
#include "kernels/cpu/scalar_numbers.h"
#include "models/deepseek41/dspark_drafter.h"
#include "models/deepseek41/dspark_head.h"
#include "models/deepseek41/kernels/rope.h"
#include "tests/support/emulated_cards.h"
#include "tools/packgen/packgen.h"

namespace trevik::models::deepseek41 {
namespace {

using kernels::cpu::half_to_float;

// The same n, seed and range give the same values on each run, so a failure can be repeated.
// Different seeds keep tensors apart, which lets a test notice when one is used in place of
// another.
std::vector<float> seeded_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::vector<float> v(n);
  uint32_t s = seed * 2654435761u + 1;
  for (float& x : v) {
    // The unsigned state wraps modulo 2^32, which the language defines.
    s = s * 1664525u + 1013904223u;
    // The upper 24 bits of the state fit a float exactly, and 16777216 is 2^24, so the fraction
    // lies in [0, 1) before it is scaled to the range.
    x = lo + (hi - lo) * static_cast<float>(s >> 8) / 16777216.0f;
  }
  return v;
}

// Copies count elements to a new device buffer and records it in w.allocations; the callers keep
// the plain pointer and do not free it themselves. The host source may go away after the call.
template <typename T>
T* upload(DsparkWeights& w, const T* src, size_t count) {
  void* p = nullptr;
  // EXPECT and not ASSERT, because a gtest ASSERT returns from the function without a value and
  // this one returns a pointer.
  EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(p, src, count * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  w.allocations.push_back(p);
  return static_cast<T*>(p);
}

// The engine's q8_1 rule, modelled: scale amax / 127 kept as fp16, quants rounded half away from
// zero (the products see the integers times the fp16 scale).
void q8_1_blocks(const float* x, size_t n, std::vector<int>& q, std::vector<double>& d) {
  // n has to be a multiple of 32: values past the last full block would keep a quant of 0 and have
  // no scale.
  q.assign(n, 0);
  d.assign(n / 32, 0.0);
  for (size_t b = 0; b < n / 32; ++b) {
    float amax = 0.0f;
    for (size_t i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[b * 32 + i]));
    // The division below uses this fp32 scale, while the product later multiplies by its fp16
    // rounding in d. Using one of them for both would shift the reference away from the modelled
    // rule.
    const float s = amax / 127.0f;
    d[b] = half_to_float(kernels::cpu::float_to_half(s));
    for (size_t i = 0; i < 32; ++i) {
      // A block of zeros has scale 0, so the quotient is skipped; 0 / 0 would give NaN.
      const float r = amax == 0.0f ? 0.0f : x[b * 32 + i] / s;
      // Adding half with the value's sign and then truncating rounds halves away from zero. With
      // amax 2, x = 0.5 gives r = 31.75, then 32.25, then 32; x = -0.5 gives -32.
      const double t = std::trunc(static_cast<double>(r) + (r < 0.0f ? -0.5 : 0.5));
      q[b * 32 + i] = amax == 0.0f ? 0 : static_cast<int>(std::clamp(t, -127.0, 127.0));
    }
  }
}

// y = W x for a Q8_0 matrix of n_out rows of n_in, x a q8_1 row: in double.
std::vector<double> q8_0_product(const std::vector<uint8_t>& w, int n_in, int n_out, const float* x) {
  // The input row is quantized once and reused for each output row. Both sides of the dot product
  // are integers, so the only rounding before the double sum is that of the quantization itself.
  std::vector<int> q;
  std::vector<double> d;
  q8_1_blocks(x, static_cast<size_t>(n_in), q, d);
  std::vector<double> y(static_cast<size_t>(n_out), 0.0);
  const size_t blocks = static_cast<size_t>(n_in) / 32;
  for (int o = 0; o < n_out; ++o) {
    double acc = 0.0;
    for (size_t b = 0; b < blocks; ++b) {
      // Blocks are 34 bytes and the rows follow one another without padding. With n_in = 5120 a
      // row has 160 blocks, so row o starts at byte o * 5440.
      const uint8_t* blk = w.data() + (static_cast<size_t>(o) * blocks + b) * 34;
      uint16_t h;
      std::memcpy(&h, blk, 2);
      // The integer dot product of a block is exact; the two scales are applied once per block,
      // afterwards.
      int64_t dot = 0;
      for (size_t i = 0; i < 32; ++i) dot += static_cast<int8_t>(blk[2 + i]) * q[b * 32 + i];
      acc += static_cast<double>(half_to_float(h)) * d[b] * static_cast<double>(dot);
    }
    y[static_cast<size_t>(o)] = acc;
  }
  return y;
}

// Divides the row by its root mean square, then multiplies by the weight of each place. For x =
// {3, 4} the mean square is 12.5, so the row becomes about {0.849, 1.131} before the weights. The
// result is fp32 because the next product quantizes an fp32 row.
std::vector<float> rms_normed(const std::vector<double>& x, const float* w) {
  double ss = 0.0;
  for (double v : x) ss += v * v;
  // The small term keeps a row of zeros finite: the row stays zero and no division by zero
  // happens.
  const double inv = 1.0 / std::sqrt(1e-20 + ss / static_cast<double>(x.size()));
  std::vector<float> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i] * inv * w[i]);
  return y;
}

// Random weights of what the intake reads (one target): the fc product, the encoder norm and
// each stage's K/V product and norm, with their host copies, and 136-row window stores.
struct IntakeWeights {
  static constexpr int W = 5120, KV = 512;
  // Declared before w, which is bound to the object it points to; members are initialized in
  // declaration order.
  std::unique_ptr<DsparkWeights> owned = std::make_unique<DsparkWeights>();
  // Refers to the heap object, not to the pointer, so moving owned does not move what w names.
  // Once a test has handed owned to a drafter, that drafter decides how long the object lives.
  DsparkWeights& w = *owned;
  // Host copies of the uploaded bytes, which the reference products read.
  std::vector<uint8_t> fc;
  std::vector<float> enc_norm;
  std::array<std::vector<uint8_t>, 3> kv;
  std::array<std::vector<float>, 3> kv_norm;

  IntakeWeights() {
    w.target_layers = {1};
    // One 34-byte block for 32 weights: 5120 * 5120 / 32 * 34 = 27,852,800 bytes. The size_t cast
    // comes first, so the whole product is computed in size_t.
    fc.resize(static_cast<size_t>(W) * W / 32 * 34);
    tools::packgen::fill_tensor(8, 11, fc.data(), fc.size());
    w.fc = {upload(w, fc.data(), fc.size()), 8, fc.size()};
    enc_norm = seeded_floats(W, 3, 0.5f, 1.5f);
    w.enc_output_norm = upload(w, enc_norm.data(), enc_norm.size());
    const std::vector<uint16_t> empty_store(static_cast<size_t>(kDsparkRing) * KV, 0);
    for (size_t s = 0; s < 3; ++s) {
      kv[s].resize(static_cast<size_t>(W) * KV / 32 * 34);
      // Each stage has its own seed for the matrix and for the norm, so a projection that used
      // another stage's weights would not match the reference.
      tools::packgen::fill_tensor(8, 20 + s, kv[s].data(), kv[s].size());
      w.stages[s].attn_kv = {upload(w, kv[s].data(), kv[s].size()), 8, kv[s].size()};
      kv_norm[s] = seeded_floats(KV, 30 + static_cast<uint32_t>(s), 0.5f, 1.5f);
      w.stages[s].attn_kv_a_norm = upload(w, kv_norm[s].data(), kv_norm[s].size());
      w.stages[s].window_store = upload(w, empty_store.data(), empty_store.size());
    }
  }
};

// Two feature rows of one target at positions 13 and 14 projected into a ring of 8: every
// stage's rows 5 and 6 hold the double reference's normed, turned K/V latents (fc product,
// encoder norm, K/V product, norm, rotary turn by the position), the other rows untouched.
TEST(Ds41DsparkIntake, FeatureRowsBecomeEveryStagesKvRows) {
  // Declared before the weights and so destroyed after them: the emulated card outlives what was
  // allocated on it.
  testing_support::ScopedCards cards("5090:sm2:8g");
  const int W = 5120, KV = 512, rows = 2, ring = 8;
  IntakeWeights iw;
  DsparkWeights& w = iw.w;
  const std::vector<uint8_t>& fc = iw.fc;
  const std::vector<float>& enc_norm = iw.enc_norm;
  const std::array<std::vector<uint8_t>, 3>& kv = iw.kv;
  const std::array<std::vector<float>, 3>& kv_norm = iw.kv_norm;
  const std::vector<float> features = seeded_floats(static_cast<size_t>(rows) * W, 5, -2.0f, 2.0f);
  const int positions[rows] = {13, 14};
  float freqs[32];
  // The reference turn below uses this same host table, so the test checks how the frequencies are
  // applied and not how they are derived.
  rope_yarn_freqs(RopeYarnParams{}, freqs);
  // As fp16 0x7777 is 30576. A normed latent of 512 values cannot exceed sqrt(512) * 1.5, about
  // 34, so a marker cannot be mistaken for a written value.
  const std::vector<uint16_t> marker(static_cast<size_t>(ring) * KV, 0x7777);
  std::array<void*, 3> stores{};
  for (void*& p : stores) p = upload(w, marker.data(), marker.size());
  DsparkIntakeScratch scratch;
  std::vector<uint8_t> q8(DsparkIntakeScratch::q8_bytes(W));
  scratch.q8 = reinterpret_cast<kernels::Q81Block*>(upload(w, q8.data(), q8.size()));
  // Room for 8 rows, though only two are projected here; the call at the end shows that 9 are
  // refused.
  const std::vector<float> zeros(static_cast<size_t>(8) * W, 0.0f);
  scratch.projected = upload(w, zeros.data(), zeros.size());
  scratch.normed = upload(w, zeros.data(), zeros.size());
  scratch.kv = upload(w, zeros.data(), static_cast<size_t>(8) * KV);
  const float* d_features = upload(w, features.data(), features.size());
  const int* d_positions = upload(w, positions, rows);
  const float* d_freqs = upload(w, freqs, 32);

  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  dspark_project_features(w, scratch, d_features, d_positions, rows, stores, ring, d_freqs, stream);
  // The projection only queues work on the stream; the stores are read after it has drained.
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);

  for (size_t s = 0; s < 3; ++s) {
    std::vector<uint16_t> got(marker.size());
    ASSERT_EQ(cudaMemcpy(got.data(), stores[s], got.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int r = 0; r < rows; ++r) {
      // The same chain as on the device: the second product takes the normed fp32 row h, so its
      // quantization starts from the same kind of input.
      const std::vector<float> h =
          rms_normed(q8_0_product(fc, W, W, features.data() + r * W), enc_norm.data());
      std::vector<float> y = rms_normed(q8_0_product(kv[s], W, KV, h.data()), kv_norm[s].data());
      for (int i = 0; i < 32; ++i) {
        // The last 64 of the 512 values are 32 pairs, from index 448 on. Both old values are read
        // before either is overwritten, since each result needs both.
        const double a = y[448 + 2 * i], b = y[449 + 2 * i];
        // The angle comes from the full position, 13 or 14, and not from its ring row. Reducing
        // the position first would give row 5 the angle of position 5.
        const double angle = static_cast<double>(positions[r]) * freqs[i];
        y[448 + 2 * i] = static_cast<float>(a * std::cos(angle) - b * std::sin(angle));
        y[449 + 2 * i] = static_cast<float>(a * std::sin(angle) + b * std::cos(angle));
      }
      // 13 % 8 = 5 and 14 % 8 = 6, the two rows skipped in the marker check below.
      const size_t row = static_cast<size_t>(positions[r] % ring);
      for (int t = 0; t < KV; ++t) {
        // fp16 storage (2^-11 relative) over fp32 sums in another order and the device's sine
        // and cosine: 2e-3 relative, 2e-3 absolute for values near zero.
        const double want = y[static_cast<size_t>(t)];
        const double have = half_to_float(got[row * KV + static_cast<size_t>(t)]);
        // ASSERT stops at the first value that is off, instead of reporting up to 3,072 of them.
        ASSERT_NEAR(have, want, 2e-3 * std::fabs(want) + 2e-3)
            << "stage " << s << " row " << r << " value " << t;
      }
    }
    for (size_t row = 0; row < static_cast<size_t>(ring); ++row) {
      if (row == 5 || row == 6) continue;
      for (int t = 0; t < KV; ++t) ASSERT_EQ(got[row * KV + static_cast<size_t>(t)], 0x7777) << "row " << row;
    }
  }
  // The feature and position buffers hold two rows only, so the count has to be refused before
  // anything reads nine.
  EXPECT_THROW(dspark_project_features(w, scratch, d_features, d_positions, 9, stores, ring, d_freqs, stream),
               std::invalid_argument);
  cudaStreamDestroy(stream);
}

// Reads one stage's whole ring as raw fp16 bits. Callers synchronize the stream that wrote it
// first.
std::vector<uint16_t> store_rows(const void* store) {
  std::vector<uint16_t> rows(static_cast<size_t>(kDsparkRing) * 512);
  EXPECT_EQ(cudaMemcpy(rows.data(), store, rows.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
  return rows;
}

// Compares the fp16 bits with no tolerance. The indexes are ring rows; the positions used in the
// next test all lie below the ring length, so there a position is its own row.
bool same_row(const std::vector<uint16_t>& a, size_t ra, const std::vector<uint16_t>& b, size_t rb) {
  return std::equal(a.begin() + static_cast<std::ptrdiff_t>(ra * 512),
                    a.begin() + static_cast<std::ptrdiff_t>(ra * 512 + 512),
                    b.begin() + static_cast<std::ptrdiff_t>(rb * 512));
}

// Host rows (in groups of 8) and staged device rows reach the windows as the projection writes
// them; each session window keeps its rows while another one is current; a commit takes only
// its own staging; the rings say what each window holds.
TEST(Ds41DsparkIntake, TheDrafterKeepsEachSessionWindowsRows) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const int W = 5120;
  IntakeWeights iw;
  // The rows as the projection writes them, into a ring of the drafter's length of its own.
  const std::vector<float> features = seeded_floats(static_cast<size_t>(9) * W, 9, -2.0f, 2.0f);
  // Three rings one after the other: stage s starts at s * kDsparkRing * 512. Until the projection
  // has been read back it holds zeros.
  std::vector<uint16_t> want(static_cast<size_t>(3) * kDsparkRing * 512, 0);
  {
    DsparkIntakeScratch scratch;
    std::vector<uint8_t> q8(DsparkIntakeScratch::q8_bytes(W));
    // Has to happen before owned is moved into the drafter further down.
    DsparkWeights& w = iw.w;
    scratch.q8 = reinterpret_cast<kernels::Q81Block*>(upload(w, q8.data(), q8.size()));
    const std::vector<float> zeros(static_cast<size_t>(8) * W, 0.0f);
    scratch.projected = upload(w, zeros.data(), zeros.size());
    scratch.normed = upload(w, zeros.data(), zeros.size());
    scratch.kv = upload(w, zeros.data(), static_cast<size_t>(8) * 512);
    float freqs[32];
    rope_yarn_freqs(RopeYarnParams{}, freqs);
    const float* d_freqs = upload(w, freqs, 32);
    std::array<void*, 3> rings{};
    // want is still all zeros here, so its first ring serves as the empty content for each stage's
    // ring.
    for (size_t s = 0; s < 3; ++s) rings[s] = upload(w, want.data(), static_cast<size_t>(kDsparkRing) * 512);
    cudaStream_t st = nullptr;
    ASSERT_EQ(cudaStreamCreate(&st), cudaSuccess);
    // Groups of 3 rows (positions 10..12, 13..15, 16..18), where the drafter takes 8 and then 1.
    // Bit equality later therefore also shows that the grouping does not change a row.
    for (int first = 0; first < 9; first += 3) {
      std::vector<int> pos = {10 + first, 11 + first, 12 + first};
      const float* f =
          upload(w, features.data() + static_cast<size_t>(first) * W, static_cast<size_t>(3) * W);
      // The calls share one scratch. They are queued on one stream and run in order, so a group is
      // finished with the scratch before the next one overwrites it.
      dspark_project_features(w, scratch, f, upload(w, pos.data(), 3), 3, rings, kDsparkRing, d_freqs, st);
    }
    ASSERT_EQ(cudaStreamSynchronize(st), cudaSuccess);
    cudaStreamDestroy(st);
    for (size_t s = 0; s < 3; ++s) {
      const std::vector<uint16_t> r = store_rows(rings[s]);
      std::copy(r.begin(), r.end(), want.begin() + static_cast<std::ptrdiff_t>(s * kDsparkRing * 512));
    }
  }
  const auto want_rows = [&](size_t s) {
    return std::vector<uint16_t>(want.begin() + static_cast<std::ptrdiff_t>(s * kDsparkRing * 512),
                                 want.begin() + static_cast<std::ptrdiff_t>((s + 1) * kDsparkRing * 512));
  };

  std::string err;
  // The drafter takes the weights here, with two session windows; iw.owned is empty from now on.
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::from_weights(std::move(iw.owned), 0, 2, err);
  ASSERT_NE(d, nullptr) << err;
  EXPECT_EQ(d->feature_floats(), W);
  // The weights name layer 1 as their single target, so it has index 0, and layer 0, which is no
  // target, gives -1.
  EXPECT_EQ(d->target_index(1), 0);
  EXPECT_EQ(d->target_index(0), -1);
  EXPECT_EQ(d->claim_window(), 0);
  EXPECT_EQ(d->claim_window(), 1);
  // Both windows are taken, so a third claim gets -1.
  EXPECT_EQ(d->claim_window(), -1);

  // Window 0 takes positions 10..18 from the host: a group of 8 and one of 1.
  ASSERT_TRUE(d->take_features(0, 10, 9, features.data(), err)) << err;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  for (int p = 10; p < 19; ++p) EXPECT_TRUE(d->window(0).cached(p)) << p;
  EXPECT_FALSE(d->window(0).cached(19));
  for (int s = 0; s < 3; ++s) {
    // window_store gives the stage's live store, which holds the rows of the current window; here
    // that is window 0.
    const std::vector<uint16_t> got = store_rows(d->window_store(s)), w = want_rows(static_cast<size_t>(s));
    for (size_t p = 10; p < 19; ++p)
      EXPECT_TRUE(same_row(got, p, w, p)) << "stage " << s << " position " << p;
  }

  // Window 1 stages positions 40..42 from device rows (the features window 0 holds at 16..18);
  // 2 are accepted.
  float* rows_dev = nullptr;
  ASSERT_EQ(cudaMalloc(&rows_dev, static_cast<size_t>(3) * W * 4), cudaSuccess);
  // Skips 6 rows: features 6..8 are those projected at positions 16..18.
  ASSERT_EQ(cudaMemcpy(rows_dev, features.data() + static_cast<size_t>(6) * W, static_cast<size_t>(3) * W * 4,
                       cudaMemcpyHostToDevice),
            cudaSuccess);
  // More rows than the drafter stages at once return false with an empty err, which sets a refusal
  // apart from a failed CUDA call.
  EXPECT_FALSE(d->stage(1, 40, 9, rows_dev, nullptr, err));
  EXPECT_EQ(err, "");
  ASSERT_TRUE(d->stage(1, 40, 3, rows_dev, nullptr, err)) << err;
  // The three refused commits leave the staging in place, since the matching commit after them
  // still succeeds.
  EXPECT_FALSE(d->commit(1, 41, 2, err)) << "another position";
  EXPECT_FALSE(d->commit(0, 40, 2, err)) << "another window";
  EXPECT_FALSE(d->commit(1, 40, 4, err)) << "more than staged";
  EXPECT_EQ(err, "");
  ASSERT_TRUE(d->commit(1, 40, 2, err)) << err;
  // The successful commit used up the staging, although it took only 2 of its 3 rows.
  EXPECT_FALSE(d->commit(1, 40, 2, err)) << "taken once";
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  EXPECT_EQ(d->current_window(), 1);
  EXPECT_TRUE(d->window(1).cached(40));
  EXPECT_TRUE(d->window(1).cached(41));
  // Position 42 was staged but not accepted, so the ring must not claim it.
  EXPECT_FALSE(d->window(1).cached(42));
  EXPECT_FALSE(d->window(1).cached(10));
  // The staged rows at 40 and 41 are the features that window 0 holds at 16 and 17, turned by
  // another position: equal but for the last 64 (rotary) values.
  for (int s = 0; s < 3; ++s) {
    const std::vector<uint16_t> got = store_rows(d->window_store(s)), w = want_rows(static_cast<size_t>(s));
    for (size_t k = 0; k < 2; ++k) {
      // The first 448 values do not depend on the position, so the same features give the same
      // bits at 40 and at 16.
      EXPECT_TRUE(std::equal(got.begin() + static_cast<std::ptrdiff_t>((40 + k) * 512),
                             got.begin() + static_cast<std::ptrdiff_t>((40 + k) * 512 + 448),
                             w.begin() + static_cast<std::ptrdiff_t>((16 + k) * 512)))
          << "stage " << s << " row " << k;
      // Fails if the staged rows were turned by the wrong position, or not turned at all.
      EXPECT_FALSE(same_row(got, 40 + k, w, 16 + k)) << "turned by its own position";
    }
    EXPECT_FALSE(same_row(got, 10, w, 10)) << "window 0's rows are not window 1's";
  }
  // A snapshot of window 1 before the switch, to compare with what comes back after window 0 has
  // been current.
  std::vector<std::vector<uint16_t>> staged(3);
  for (int s = 0; s < 3; ++s) staged[static_cast<size_t>(s)] = store_rows(d->window_store(s));

  // Back to window 0: its rows are as they were, and it takes position 19.
  ASSERT_TRUE(d->take_features(0, 19, 1, features.data(), err)) << err;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  EXPECT_EQ(d->current_window(), 0);
  for (int s = 0; s < 3; ++s) {
    const std::vector<uint16_t> got = store_rows(d->window_store(s)), w = want_rows(static_cast<size_t>(s));
    // Rows 10..18 must survive both the switch away and the new row at 19.
    for (size_t p = 10; p < 19; ++p)
      EXPECT_TRUE(same_row(got, p, w, p)) << "stage " << s << " position " << p;
    EXPECT_TRUE(d->window(0).cached(19));
  }
  // Window 1 again (through a window 1 intake at 42): its staged rows came back with it.
  ASSERT_TRUE(d->take_features(1, 42, 1, features.data(), err)) << err;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  for (int s = 0; s < 3; ++s) {
    const std::vector<uint16_t> got = store_rows(d->window_store(s));
    // Only rows 40 and 41 are compared; the intake at 42 writes a row of its own.
    EXPECT_TRUE(same_row(got, 40, staged[static_cast<size_t>(s)], 40)) << s;
    EXPECT_TRUE(same_row(got, 41, staged[static_cast<size_t>(s)], 41)) << s;
  }
  // A commit of no rows clears its staging and caches nothing.
  ASSERT_TRUE(d->stage(1, 50, 1, rows_dev, nullptr, err)) << err;
  // Zero accepted rows count as success, and the staging is still dropped: the commit of 1 row
  // that follows is refused.
  EXPECT_TRUE(d->commit(1, 50, 0, err));
  EXPECT_FALSE(d->commit(1, 50, 1, err));
  EXPECT_FALSE(d->window(1).cached(50));
  // The second argument is the first position dropped: 40 stays cached and 41 goes.
  d->truncate_session(1, 41);
  EXPECT_TRUE(d->window(1).cached(40));
  EXPECT_FALSE(d->window(1).cached(41));
  d->clear_session(0);
  EXPECT_FALSE(d->window(0).cached(10));
  cudaFree(rows_dev);
}

// Refused CUDA calls fail the drafter's steps in its own words, and the drafter goes on working.
TEST(Ds41DsparkIntake, RefusedCallsFailTheStepInItsOwnWords) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const int W = 5120;
  IntakeWeights iw;
  std::string err;
  std::unique_ptr<DsparkDrafter> d = DsparkDrafter::from_weights(std::move(iw.owned), 0, 1, err);
  ASSERT_NE(d, nullptr) << err;
  // One feature row is enough: each step below handles a single position.
  const std::vector<float> features = seeded_floats(static_cast<size_t>(W), 4, -1.0f, 1.0f);
  float* rows_dev = nullptr;
  ASSERT_EQ(cudaMalloc(&rows_dev, static_cast<size_t>(W) * 4), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(rows_dev, features.data(), static_cast<size_t>(W) * 4, cudaMemcpyHostToDevice),
            cudaSuccess);

  hostcuda::inject_fault(hostcuda::FaultSite::event_record, 1);
  EXPECT_FALSE(d->stage(0, 5, 1, rows_dev, nullptr, err));
  // The text is compared whole here; for the other two failures only the beginning is.
  EXPECT_EQ(err, "dspark stage: cannot order the staging");
  hostcuda::clear_faults();
  // cudaGetLastError returns the stored error and resets it, so the next step does not meet the
  // error of this one.
  cudaGetLastError();

  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  EXPECT_FALSE(d->take_features(0, 5, 1, features.data(), err));
  // rfind with start 0 can match only at the beginning, so this is a prefix test.
  EXPECT_EQ(err.rfind("dspark inject: ", 0), 0u) << err;
  hostcuda::clear_faults();
  cudaGetLastError();

  ASSERT_TRUE(d->stage(0, 5, 1, rows_dev, nullptr, err)) << err;
  // Armed only after the staging has succeeded, so the launch that fails belongs to the commit.
  hostcuda::inject_fault(hostcuda::FaultSite::kernel_launch, 1);
  EXPECT_FALSE(d->commit(0, 5, 1, err));
  EXPECT_EQ(err.rfind("dspark commit: dspark_commit_rows: ", 0), 0u) << err;
  hostcuda::clear_faults();
  cudaGetLastError();
  // The rows were not written, so the ring must not list position 5 as cached.
  EXPECT_FALSE(d->window(0).cached(5));

  ASSERT_TRUE(d->take_features(0, 6, 1, features.data(), err)) << err;
  ASSERT_EQ(cudaStreamSynchronize(d->stream()), cudaSuccess);
  EXPECT_TRUE(d->window(0).cached(6));
  cudaFree(rows_dev);
}

// Drops the low 16 bits without rounding: 0.1f is 0x3DCCCCCD and becomes 0x3DCC, which is
// 0.099609375. The reference reads the same shortened values as the device, so this adds no
// difference between them.
uint16_t to_bf16(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return static_cast<uint16_t>(u >> 16);
}
// Exact, since a bf16 is the upper half of an fp32 whose low bits are zero.
float from_bf16(uint16_t b) {
  const uint32_t u = static_cast<uint32_t>(b) << 16;
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// A head of 3 drafts over a vocabulary of 512, greedy and sampled at temperature 0: each row's token is the
// argmax of its logits (the output matrix times the row's q8_1 rows) biased by the Markov head of the token
// before it (the anchor, then the previous draft), and its confidence the sigmoid of the
// confidence head over the hidden row and that Markov vector, as a double reference gives them.
TEST(Ds41DsparkIntake, TheHeadFollowsTheMarkovChainOfItsDrafts) {
  testing_support::ScopedCards cards("5090:sm2:8g");
  const int W = 5120, V = 512, R = 256, drafts = 3, anchor = 7;
  DsparkWeights w;
  std::vector<uint8_t> out(static_cast<size_t>(V) * W / 32 * 34);
  tools::packgen::fill_tensor(8, 41, out.data(), out.size());
  const DsparkMatrix output{upload(w, out.data(), out.size()), 8, out.size()};
  std::vector<uint16_t> w1(static_cast<size_t>(V) * R), w2(static_cast<size_t>(V) * R);
  const std::vector<float> f1 = seeded_floats(w1.size(), 42, -1.0f, 1.0f),
                           f2 = seeded_floats(w2.size(), 43, -0.2f, 0.2f);
  for (size_t k = 0; k < w1.size(); ++k) {
    w1[k] = to_bf16(f1[k]);
    w2[k] = to_bf16(f2[k]);
  }
  w.markov_w1 = {upload(w, w1.data(), w1.size()), 30, w1.size() * 2};
  w.markov_w2 = {upload(w, w2.data(), w2.size()), 30, w2.size() * 2};
  // The first W weights go with the hidden row and the last R with the Markov vector.
  const std::vector<float> conf_proj = seeded_floats(static_cast<size_t>(W + R), 44, -0.05f, 0.05f);
  w.conf_proj = upload(w, conf_proj.data(), conf_proj.size());
  // Five rows are filled though three are drafted, so a head that ran too far would have real
  // input to work on. normed and hidden have different seeds, so swapping them would show.
  const std::vector<float> normed = seeded_floats(static_cast<size_t>(5) * W, 45, -1.0f, 1.0f);
  const std::vector<float> hidden = seeded_floats(static_cast<size_t>(5) * W, 46, -1.0f, 1.0f);
  // The ids start at -1, which lets the check after the loop see that slots past the drafts were
  // not written.
  std::vector<int> meta(kDsparkMetaWords, -1);
  meta[kDsparkMetaToken] = anchor;
  DsparkHeadBuffers b;
  b.normed = upload(w, normed.data(), normed.size());
  b.hidden = upload(w, hidden.data(), hidden.size());
  std::vector<uint8_t> q8(static_cast<size_t>(5) * W / 32 * sizeof(kernels::Q81Block));
  b.q8 = reinterpret_cast<kernels::Q81Block*>(upload(w, q8.data(), q8.size()));
  const std::vector<float> zeros(static_cast<size_t>(5) * V, 0.0f);
  b.logits = upload(w, zeros.data(), zeros.size());
  // Room for a single row: a row's bias depends on the token drafted before it, so the rows are
  // worked one after another.
  b.biased = upload(w, zeros.data(), static_cast<size_t>(V));
  b.markov = upload(w, zeros.data(), static_cast<size_t>(R));
  b.conf = upload(w, zeros.data(), 5);
  b.meta = upload(w, meta.data(), meta.size());
  std::vector<uint8_t> ws(argmax_ws_bytes(), 0);
  b.argmax_ws = reinterpret_cast<ArgmaxWs*>(upload(w, ws.data(), ws.size()));
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  dspark_run_head(w, output, V, drafts, false, b, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  std::vector<int> got(kDsparkMetaWords);
  float conf[5] = {};
  ASSERT_EQ(cudaMemcpy(got.data(), b.meta, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(conf, b.conf, sizeof(conf), cudaMemcpyDeviceToHost), cudaSuccess);

  // The token whose Markov row biases the current one: the anchor 7 for row 0, then the draft of
  // the previous row.
  int before = anchor;
  for (int i = 0; i < drafts; ++i) {
    const std::vector<double> logits = q8_0_product(out, W, V, normed.data() + static_cast<size_t>(i) * W);
    std::vector<double> biased(static_cast<size_t>(V));
    for (int v = 0; v < V; ++v) {
      double m = 0.0;
      // The bias of token v is the dot product of row v of w2 with row before of w1.
      for (int j = 0; j < R; ++j)
        m += static_cast<double>(from_bf16(w2[static_cast<size_t>(v) * R + j])) *
             from_bf16(w1[static_cast<size_t>(before) * R + j]);
      biased[static_cast<size_t>(v)] = logits[static_cast<size_t>(v)] + m;
    }
    std::vector<double> sorted = biased;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    // fp32 sums in another order move logits by about 1e-5: a wider gap makes the argmax sure.
    ASSERT_GT(sorted[0] - sorted[1], 1e-3) << "row " << i << ": the reference's top two are too close";
    const int want = static_cast<int>(std::max_element(biased.begin(), biased.end()) - biased.begin());
    EXPECT_EQ(got[static_cast<size_t>(kDsparkMetaIds + i)], want) << "row " << i;
    double acc = 0.0;
    // The confidence uses the vector of the token before the row, not that of the token just
    // drafted.
    for (int k = 0; k < W; ++k)
      acc += static_cast<double>(conf_proj[static_cast<size_t>(k)]) * hidden[static_cast<size_t>(i) * W + k];
    for (int j = 0; j < R; ++j)
      acc += static_cast<double>(conf_proj[static_cast<size_t>(W + j)]) *
             from_bf16(w1[static_cast<size_t>(before) * R + j]);
    // A sum of 5,376 fp32 products of about 0.05 in another order: 2e-5 on the sigmoid.
    EXPECT_NEAR(conf[i], 1.0 / (1.0 + std::exp(-acc)), 2e-5) << "row " << i;
    // The chain goes on with the reference's token, not the device's, so the reference stays
    // independent; a wrong draft on the device can then make the later rows fail as well.
    before = want;
  }
  for (int i = drafts; i < 5; ++i)
    EXPECT_EQ(got[static_cast<size_t>(kDsparkMetaIds + i)], -1) << "not drafted";
  EXPECT_EQ(got[kDsparkMetaToken], anchor);
  // Sampled at temperature 0, each row keeps its best candidate alone with probability 1: the
  // greedy tokens again, and every row's candidates in its own slots.
  DsparkDrawMeta draw;
  draw.temperature = 0.0f;
  b.draw = upload(w, &draw, 1);
  // -2 marks slots the head did not touch, as distinct from -1, which it writes into a drafted
  // row's unused slots.
  const std::vector<int> no_ids(static_cast<size_t>(5) * kDsparkCandidates, -2);
  b.cand_ids = upload(w, no_ids.data(), no_ids.size());
  b.cand_probs = upload(w, zeros.data(), static_cast<size_t>(5) * kDsparkCandidates);
  std::vector<uint8_t> parts(static_cast<size_t>(64) * 64 * sizeof(int2), 0);
  b.parts = reinterpret_cast<int2*>(upload(w, parts.data(), parts.size()));
  // Puts the anchor and the -1 ids back. Otherwise the greedy ids would still be there, and a
  // sampled run that wrote nothing would pass.
  ASSERT_EQ(cudaMemcpy(b.meta, meta.data(), meta.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  dspark_run_head(w, output, V, drafts, true, b, stream);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  std::vector<int> sampled(kDsparkMetaWords), ids(no_ids.size());
  std::vector<float> probs(no_ids.size());
  ASSERT_EQ(cudaMemcpy(sampled.data(), b.meta, sampled.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(ids.data(), b.cand_ids, ids.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(probs.data(), b.cand_probs, probs.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < drafts; ++i) {
    // Row i owns kDsparkCandidates slots from here on.
    const size_t at = static_cast<size_t>(i) * kDsparkCandidates;
    EXPECT_EQ(sampled[static_cast<size_t>(kDsparkMetaIds + i)], got[static_cast<size_t>(kDsparkMetaIds + i)])
        << i;
    EXPECT_EQ(ids[at], got[static_cast<size_t>(kDsparkMetaIds + i)]) << i;
    // Exact equality: a single kept candidate has probability 1 with no rounding.
    EXPECT_EQ(probs[at], 1.0f) << i;
    EXPECT_EQ(ids[at + 1], -1) << i;
    EXPECT_EQ(probs[at + 1], 0.0f) << i;
  }
  EXPECT_EQ(ids[static_cast<size_t>(drafts) * kDsparkCandidates], -2) << "no row past the drafts";
  // The row buffers hold 5 rows, so 6 drafts must be refused.
  EXPECT_THROW(dspark_run_head(w, output, V, 6, false, b, stream), std::invalid_argument);
  cudaStreamDestroy(stream);
}

}  // namespace
}  // namespace trevik::models::deepseek41
