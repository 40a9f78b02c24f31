// EXL3 experts: the device tile decoder against the CPU's codes and codebook, the expander and
// the grouped feed-forward against double references, the launch state and the fatal messages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "kernels/cpu/exl3.h"
#include "kernels/experts/exl3_kernels.h"
#include "kernels/experts/expert_kernels.h"
#include "support.h"
#include "trevik/kernels/launch_dependent.h"
#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif

namespace trevik::kernels {
namespace {

std::vector<uint8_t> random_bytes(size_t n, std::mt19937& rng) {
  std::vector<uint8_t> v(n);
  std::uniform_int_distribution<int> b(0, 255);
  for (auto& x : v) x = static_cast<uint8_t>(b(rng));
  return v;
}

// The 256 values of a tile in row-major tile order, by the CPU decoder.
std::vector<float> cpu_tile(const uint8_t* tile, int t) {
  uint16_t codes[256];
  cpu::exl3_tile_codes(tile, t, codes);
  std::vector<float> v(256);
  for (int j = 0; j < 256; ++j) {
    const uint8_t p = cpu::exl3_placement(j);
    v[static_cast<size_t>((p & 15) * 16 + (p >> 4))] = cpu::exl3_codebook_f16(cpu::exl3_bytesum(codes[j]));
  }
  return v;
}

TEST(Exl3, TileDecodeMatchesTheCpuCodesAndCodebook) {
  std::mt19937 rng(21);
  for (int id : {162, 163, 164, 165, 166, 167, 168, 170, 172, 174, 176}) {
    const int t = id - 160, tiles = 3;
    const auto bytes = random_bytes(static_cast<size_t>(tiles * 16 * t), rng);
    uint8_t* dt = test::to_device(bytes);
    __half* dout = nullptr;
    CUDA_OK(cudaMalloc(&dout, tiles * 256 * 2));
    exl3_decode_tiles(id, dt, tiles, dout, nullptr);
    CUDA_OK(cudaDeviceSynchronize());
    const auto got = test::from_device(reinterpret_cast<uint16_t*>(dout), tiles * 256);
    for (int k = 0; k < tiles; ++k) {
      const auto want = cpu_tile(bytes.data() + k * 16 * t, t);
      for (int i = 0; i < 256; ++i)
        ASSERT_EQ(cpu::float_to_half(want[static_cast<size_t>(i)]), got[static_cast<size_t>(k * 256 + i)])
            << "type " << id << " tile " << k << " value " << i;
    }
    cudaFree(dt);
    cudaFree(dout);
  }
}

TEST(Exl3, Bitrate3StateOfValueZeroWrapsToTheTileEnd) {
  // T = 3: value 0's state ends at stream bit 0 and takes bits 369 .. 383 from the tile's end.
  std::vector<uint8_t> tile(48, 0);
  tile[44] = 0xff;  // word 11 holds stream bits 352 .. 383 from its top bit: bits 369 .. 383 are its low 15
  tile[45] = 0x7f;
  uint8_t* dt = test::to_device(tile);
  __half* dout = nullptr;
  CUDA_OK(cudaMalloc(&dout, 512));
  exl3_decode_tiles(163, dt, 1, dout, nullptr);
  CUDA_OK(cudaDeviceSynchronize());
  const auto got = test::from_device(reinterpret_cast<uint16_t*>(dout), 256);
  // State 0x7fff << 1 | bit 0 (0): value 0 sits at tile row 0, column 0.
  EXPECT_EQ(cpu::float_to_half(cpu::exl3_codebook_f16(cpu::exl3_bytesum(0xfffe))), got[0]);
  EXPECT_EQ(cpu::float_to_half(cpu_tile(tile.data(), 3)[0]), got[0]);
  cudaFree(dt);
  cudaFree(dout);
}

// ---- references --------------------------------------------------------------------------------

// The decoded values Q (n rows of k) of a stored matrix.
std::vector<double> decoded(const uint8_t* m, int t, int k, int n) {
  std::vector<double> q(static_cast<size_t>(n) * k);
  for (int nt = 0; nt < n / 16; ++nt)
    for (int kt = 0; kt < k / 16; ++kt) {
      const auto v = cpu_tile(m + (static_cast<size_t>(nt) * (k / 16) + kt) * 16 * t, t);
      for (int i = 0; i < 256; ++i)
        q[static_cast<size_t>((16 * nt + i / 16) * k + 16 * kt + i % 16)] = v[static_cast<size_t>(i)];
    }
  return q;
}

int hadamard(int a, int b) {
  return __builtin_popcount(static_cast<unsigned>(a & b)) % 2 ? -1 : 1;
}

// W = out ⊙ H Q H ⊙ in / 128 per aligned 128 x 128 block.
std::vector<double> weights(const uint8_t* m, int t, int k, int n, const uint16_t* in, const uint16_t* out) {
  const auto q = decoded(m, t, k, n);
  std::vector<double> tmp(q.size()), w(q.size());
  for (int r = 0; r < n; ++r)  // Q H along k
    for (int c = 0; c < k; ++c) {
      double s = 0;
      for (int j = 0; j < 128; ++j)
        s += q[static_cast<size_t>(r * k + c / 128 * 128 + j)] * hadamard(j, c % 128);
      tmp[static_cast<size_t>(r * k + c)] = s;
    }
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < k; ++c) {
      double s = 0;
      for (int i = 0; i < 128; ++i)
        s += hadamard(r % 128, i) * tmp[static_cast<size_t>((r / 128 * 128 + i) * k + c)];
      w[static_cast<size_t>(r * k + c)] = s / 128 * cpu::half_to_float(out[r]) * cpu::half_to_float(in[c]);
    }
  return w;
}

struct Exl3Expert {
  NativeExpertLayout layout;
  std::vector<uint8_t> blob;
  std::vector<double> gate, up, down;  // F x E, F x E, E x F
};

Exl3Expert make_expert(int32_t gu, int32_t dn, int64_t E, int64_t F, std::mt19937& rng,
                       bool with_refs = true) {
  Exl3Expert x;
  exl3_expert_layout(x.layout, gu, dn, E, F);
  x.blob = random_bytes(static_cast<size_t>(x.layout.blob_bytes), rng);
  std::uniform_real_distribution<float> sc(0.5f, 1.5f);
  auto* tail = reinterpret_cast<uint16_t*>(x.blob.data() + x.layout.blob_bytes - 6 * (E + F));
  for (int64_t i = 0; i < 3 * (E + F); ++i) tail[i] = cpu::float_to_half(sc(rng));
  if (with_refs) {
    const int tg = gu - 160, td = dn - 160;
    const auto e = static_cast<int>(E), f = static_cast<int>(F);
    x.gate = weights(x.blob.data(), tg, e, f, tail, tail + E);
    x.up = weights(x.blob.data() + x.layout.up_offset, tg, e, f, tail + E + F, tail + 2 * E + F);
    x.down =
        weights(x.blob.data() + x.layout.down_offset, td, f, e, tail + 2 * (E + F), tail + 2 * (E + F) + F);
  }
  return x;
}

TEST(Exl3, DequantizedMatricesEqualTheFormula) {
  std::mt19937 rng(31);
  const Exl3Expert x = make_expert(165, 170, 256, 128, rng);
  const int64_t E = 256, F = 128;
  uint8_t* db = test::to_device(x.blob);
  __half *gu = nullptr, *dn = nullptr;
  CUDA_OK(cudaMalloc(&gu, 2 * F * E * 2));
  CUDA_OK(cudaMalloc(&dn, E * F * 2));
  uint16_t* fifth = test::to_device(std::vector<uint16_t>(static_cast<size_t>(E * F), 0x1234));
  const uint8_t* blobs[5] = {db, db, db, db, db};
  __half* gdst[1] = {gu};
  __half* ddst[5] = {dn, dn, dn, dn, reinterpret_cast<__half*>(fifth)};
  exl3_dequant_gu(x.layout, blobs, gdst, 1, nullptr);
  exl3_dequant_down(x.layout, blobs, ddst, 5, nullptr);  // a count above 4 expands the first four
  CUDA_OK(cudaDeviceSynchronize());
  for (uint16_t v : test::from_device(fifth, static_cast<size_t>(E * F))) ASSERT_EQ(0x1234, v);
  cudaFree(fifth);
  const auto g = test::from_device(reinterpret_cast<uint16_t*>(gu), static_cast<size_t>(2 * F * E));
  const auto d = test::from_device(reinterpret_cast<uint16_t*>(dn), static_cast<size_t>(E * F));
  auto near = [](double want, uint16_t got) {
    return std::fabs(want - cpu::half_to_float(got)) <= std::fabs(want) * 0x1p-10 + 1e-4;
  };
  for (int64_t n = 0; n < F; ++n)
    for (int64_t k = 0; k < E; ++k) {
      ASSERT_TRUE(near(x.gate[static_cast<size_t>(n * E + k)], g[static_cast<size_t>(2 * n * E + k)]))
          << n << " " << k;
      ASSERT_TRUE(near(x.up[static_cast<size_t>(n * E + k)], g[static_cast<size_t>((2 * n + 1) * E + k)]))
          << n << " " << k;
    }
  for (size_t i = 0; i < d.size(); ++i) ASSERT_TRUE(near(x.down[i], d[i])) << i;
  cudaFree(db);
  cudaFree(gu);
  cudaFree(dn);
}

#if !defined(__CUDACC__)
// The expander takes more shared memory than a kernel has unraised: a card of a new
// configuration raises it again before its launch there, and expands the same halves.
TEST(Exl3, AReconfiguredCardRaisesTheExpanderAfresh) {
  std::mt19937 rng(37);
  const Exl3Expert x = make_expert(165, 170, 256, 128, rng, false);
  const int64_t E = 256, F = 128;
  std::vector<std::vector<uint16_t>> outs;
  for (const char* cards : {"5090", "5090:sm4"}) {
    hostcuda::configure_cards(cards);
    platform::reset_device_caches();
    uint8_t* db = test::to_device(x.blob);
    uint16_t* dn = test::to_device(std::vector<uint16_t>(static_cast<size_t>(E * F), 0x7e00));
    const uint8_t* blobs[1] = {db};
    __half* ddst[1] = {reinterpret_cast<__half*>(dn)};
    exl3_dequant_down(x.layout, blobs, ddst, 1, nullptr);
    CUDA_OK(cudaDeviceSynchronize());
    outs.push_back(test::from_device(dn, static_cast<size_t>(E * F)));
    cudaFree(db);
    cudaFree(dn);
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_NE(std::count(outs[0].begin(), outs[0].end(), uint16_t{0x7e00}), E * F) << "the first card expanded";
  hostcuda::configure_cards("");
  platform::reset_device_caches();
}
#endif

TEST(Exl3, DequantizeWithNothingToDoChecksNothing) {
  DqArgs args{};
  args.entries[0].k = 0;
  args.entries[0].n = 128;
  exl3_dequantize(169, args, 1, nullptr);
  EXPECT_EQ(1, args.count);
  EXPECT_EQ(0, args.entries[0].blocks_total);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
}

// ---- the grouped feed-forward --------------------------------------------------------------------

constexpr float kSentinel = -777.0f;

struct Exl3Run {
  std::vector<float> y;
  std::vector<int32_t> entry_rows, input_rows;
  std::vector<float> x;
};

// Groups of the given sizes, one expert each (experts reused cyclically), capacity `capacity`.
Exl3Run run_grouped(const std::vector<Exl3Expert>& experts, const std::vector<int>& sizes, int64_t capacity,
                    int64_t max_groups, std::mt19937& rng, bool zero_first_input = false) {
  const NativeExpertLayout& l = experts[0].layout;
  std::vector<int32_t> starts = {0};
  for (int s : sizes) starts.push_back(starts.back() + s);
  const int entries = starts.back();
  Exl3Run r;
  const int64_t y_rows = capacity + 1;
  std::vector<int32_t> rows(static_cast<size_t>(y_rows));
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
  std::shuffle(rows.begin(), rows.end(), rng);
  r.entry_rows.assign(rows.begin(), rows.begin() + capacity);
  const int inputs = 3;
  std::uniform_int_distribution<int> pick(0, inputs - 1);
  for (int64_t e = 0; e < capacity; ++e) r.input_rows.push_back(pick(rng));
  r.x = cpu::test::random_floats(static_cast<size_t>(inputs * l.n_embd), rng);
  if (zero_first_input) std::fill(r.x.begin(), r.x.begin() + l.n_embd, 0.0f);
  std::vector<uint8_t*> dblobs;
  std::vector<uint64_t> addrs;
  for (size_t g = 0; g < sizes.size(); ++g) {
    dblobs.push_back(test::to_device(experts[g % experts.size()].blob));
    addrs.push_back(reinterpret_cast<uint64_t>(dblobs.back()));
  }
  uint64_t* daddr = test::to_device(addrs);
  int32_t* dstarts = test::to_device(starts);
  int32_t* dcount = test::to_device(std::vector<int32_t>{static_cast<int32_t>(sizes.size())});
  int32_t* drows = test::to_device(r.entry_rows);
  int32_t* dins = test::to_device(r.input_rows);
  float* dx = test::to_device(r.x);
  void* scratch = nullptr;
  EXPECT_EQ(cudaSuccess, cudaMalloc(&scratch, static_cast<size_t>(l.scratch_bytes(capacity))));
  const size_t ny = static_cast<size_t>(y_rows * l.n_embd);
  float* dy = test::to_device(std::vector<float>(ny, kSentinel));
  native_expert_grouped(l, daddr, dstarts, dcount, drows, dins, static_cast<int64_t>(sizes.size()), capacity,
                        dx, scratch, dy, nullptr, max_groups);
  EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
  r.y = test::from_device(dy, ny);
  for (auto* p : dblobs) cudaFree(p);
  cudaFree(daddr);
  cudaFree(dstarts);
  cudaFree(dcount);
  cudaFree(drows);
  cudaFree(dins);
  cudaFree(dx);
  cudaFree(scratch);
  cudaFree(dy);
  (void)entries;
  return r;
}

void check_grouped(const std::vector<Exl3Expert>& experts, const std::vector<int>& sizes, const Exl3Run& r,
                   int64_t capacity) {
  const NativeExpertLayout& l = experts[0].layout;
  const int64_t E = l.n_embd, F = l.n_ff;
  std::vector<bool> written(static_cast<size_t>(capacity + 1), false);
  int32_t e = 0;
  for (size_t g = 0; g < sizes.size(); ++g) {
    const Exl3Expert& x = experts[g % experts.size()];
    for (int i = 0; i < sizes[g]; ++i, ++e) {
      const float* in = r.x.data() + r.input_rows[static_cast<size_t>(e)] * E;
      std::vector<double> h(static_cast<size_t>(F));
      for (int64_t n = 0; n < F; ++n) {
        double gs = 0, us = 0;
        for (int64_t k = 0; k < E; ++k) {
          gs += x.gate[static_cast<size_t>(n * E + k)] * in[k];
          us += x.up[static_cast<size_t>(n * E + k)] * in[k];
        }
        h[static_cast<size_t>(n)] = us * gs / (1 + std::exp(-gs));
      }
      const int32_t row = r.entry_rows[static_cast<size_t>(e)];
      written[static_cast<size_t>(row)] = true;
      for (int64_t n = 0; n < E; ++n) {
        double want = 0, mag = 0;
        for (int64_t k = 0; k < F; ++k) {
          want += x.down[static_cast<size_t>(n * F + k)] * h[static_cast<size_t>(k)];
          mag += std::fabs(x.down[static_cast<size_t>(n * F + k)] * h[static_cast<size_t>(k)]);
        }
        ASSERT_NEAR(want, r.y[static_cast<size_t>(row * E + n)], 1e-4 * mag + 1e-3)
            << "entry " << e << " output " << n;
      }
    }
  }
  for (size_t row = 0; row < written.size(); ++row) {
    if (written[row]) continue;
    for (int64_t n = 0; n < E; ++n)
      ASSERT_EQ(kSentinel, r.y[row * static_cast<size_t>(E) + static_cast<size_t>(n)]);
  }
}

TEST(Exl3, GroupedRunsOfEightAndFiveAndFour) {
  std::mt19937 rng(41);
  const std::vector<Exl3Expert> experts = {make_expert(164, 167, 256, 256, rng),
                                           make_expert(164, 167, 256, 256, rng)};
  const std::vector<int> sizes = {13, 0, 12, 1};
  pdl_state().allowed = false;
  pdl_state().plain_left = 3;
  const Exl3Run r = run_grouped(experts, sizes, 30, 0, rng);
  EXPECT_FALSE(pdl_state().allowed);  // the launch state is restored
  EXPECT_EQ(3, pdl_state().plain_left);
  check_grouped(experts, sizes, r, 30);
  // Fewer group slots: the same bits.
  std::mt19937 again(41);
  (void)make_expert(164, 167, 256, 256, again, false);
  (void)make_expert(164, 167, 256, 256, again, false);
  const Exl3Run r2 = run_grouped(experts, sizes, 30, 1, again);
  EXPECT_EQ(0, std::memcmp(r.y.data(), r2.y.data(), r.y.size() * 4));
}

TEST(Exl3, OneChunkOnEightWarpsAndFiveWarps) {
  std::mt19937 rng(43);
  // n_embd 128: one chunk, only the last warp of the gate/up blocks has work. n_ff 640: five
  // chunks, five-warp blocks.
  const std::vector<Exl3Expert> experts = {make_expert(163, 176, 128, 640, rng)};
  const std::vector<int> sizes = {3};
  check_grouped(experts, sizes, run_grouped(experts, sizes, 4, 0, rng), 4);
}

TEST(Exl3, AZeroInputGivesExactZeros) {
  std::mt19937 rng(47);
  const std::vector<Exl3Expert> experts = {make_expert(168, 168, 128, 128, rng, false)};
  const Exl3Run r = run_grouped(experts, {6}, 6, 0, rng, true);
  int zero_entries = 0;
  for (int e = 0; e < 6; ++e) {
    if (r.input_rows[static_cast<size_t>(e)] != 0) continue;
    ++zero_entries;
    for (int n = 0; n < 128; ++n)
      ASSERT_EQ(0u, test::bits(r.y[static_cast<size_t>(r.entry_rows[static_cast<size_t>(e)] * 128 + n)]));
  }
  EXPECT_GT(zero_entries, 0);
}

TEST(Exl3, NothingToDo) {
  NativeExpertLayout l;
  exl3_expert_layout(l, 169, 2, 100, 7);
  exl3_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 4, nullptr, nullptr, nullptr,
                      nullptr);
  exl3_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 4, 0, nullptr, nullptr, nullptr,
                      nullptr);
  exl3_copy_rows(nullptr, nullptr, 0, nullptr);
  EXPECT_EQ(cudaSuccess, cudaGetLastError());
  EXPECT_TRUE(exl3_types_ok(163, 176, 128, 8388480));
  EXPECT_FALSE(exl3_types_ok(163, 176, 128, 8388608));
  EXPECT_FALSE(exl3_types_ok(169, 176, 128, 128));
  EXPECT_FALSE(exl3_types_ok(164, 181, 128, 128));
  EXPECT_FALSE(exl3_types_ok(164, 164, 192, 128));
  EXPECT_EQ(7, exl3_half_bits(167));
  EXPECT_EQ(0, exl3_half_bits(169));
}

TEST(Exl3DeathTest, FatalMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  NativeExpertLayout l;
  exl3_expert_layout(l, 169, 164, 256, 256);
  EXPECT_EXIT(exl3_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 1, 1, nullptr, nullptr,
                                  nullptr, nullptr),
              testing::ExitedWithCode(1), "trevik: error: exl3_expert_grouped: types 169 / 164 at 256 x 256");
  exl3_expert_layout(l, 164, 164, 256, 256);
  EXPECT_EXIT(exl3_expert_grouped(l, nullptr, nullptr, nullptr, nullptr, nullptr, 2, 65536, nullptr, nullptr,
                                  nullptr, nullptr),
              testing::ExitedWithCode(1), "exl3_expert_grouped: 65536 entries, 2 groups");
  DqArgs args{};
  args.entries[0].k = 128;
  args.entries[0].n = 128;
  EXPECT_EXIT(exl3_dequantize(169, args, 1, nullptr), testing::ExitedWithCode(1),
              "exl3 dequantizer: type 169");
}

}  // namespace
}  // namespace trevik::kernels
