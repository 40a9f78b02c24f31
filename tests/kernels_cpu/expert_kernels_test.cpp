// The kernels listed beside each expert route give the route's bits: down
// and gate/up rows of every listed kernel hash equal to the route's over
// random and extreme weights and activations, several layer shapes, row
// ranges that start and end off the kernels' pieces, and 1 to 11 tokens, at
// the processor's own level and, on an AVX-512 processor, at the AVX2 level
// beneath it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/cpu/activation_format.h"
#include "kernels/cpu/cpu_features.h"
#include "kernels/cpu/exl3.h"
#include "kernels/cpu/expert_job.h"
#include "expert_blob.h"
#include "test_support.h"

namespace trevik::kernels::cpu {
namespace {

struct Layer {
  const char* name;
  ggml_type gate, up, down;
  int n_in, n_ff;
  float limit;
  int gelu = 0;
};

const Layer layers[] = {
    {"Q8_0", 8, 8, 8, 256, 256, 0.0f},          {"Q8_0 wide", 8, 8, 8, 512, 768, 0.0f},
    {"Q4_K", 12, 12, 12, 512, 768, 0.0f},       {"Q6_K", 14, 14, 14, 256, 512, 0.0f},
    {"Q5_K limit", 13, 13, 13, 256, 256, 7.0f}, {"Q5_0", 6, 6, 6, 256, 512, 0.0f},
    {"Q5_1", 7, 7, 7, 512, 256, 0.0f},          {"Q2_K", 10, 10, 10, 256, 512, 0.0f},
    {"Q3_K", 11, 11, 11, 512, 256, 0.0f},       {"IQ4_XS", 23, 23, 23, 512, 768, 0.0f},
    {"IQ4_XS", 23, 23, 23, 256, 256, 0.0f},     {"IQ2_XXS", 16, 16, 16, 512, 768, 0.0f},
    {"IQ2_XS", 17, 17, 17, 256, 256, 0.0f},     {"IQ3_XXS", 18, 18, 18, 256, 512, 0.0f},
    {"IQ3_S", 21, 21, 21, 512, 256, 0.0f},      {"IQ2_S", 22, 22, 22, 256, 256, 0.0f},
    {"IQ1_S", 19, 19, 19, 256, 256, 0.0f},      {"IQ1_M", 29, 29, 29, 256, 512, 0.0f},
    {"IQ4_NL", 20, 20, 20, 256, 256, 0.0f},     {"IQ2_XXS/IQ3_S", 16, 21, 12, 256, 256, 0.0f},
    {"IQ3_S limit", 21, 21, 21, 256, 256, 5.0f}, {"IQ4_XS limit", 23, 23, 23, 512, 256, 2.0f},
    {"NVFP4", 40, 40, 40, 512, 768, 0.0f},      {"MXFP4", 39, 39, 39, 256, 512, 0.0f},
    {"MXFP8", 46, 46, 46, 256, 512, 0.0f},      {"EXL3 3-bit", 166, 166, 166, 256, 512, 0.0f},
    // The per-row products beside the split job rows under the GELU gate
    // (the IQ4_XS gate/up route on AVX-512 from two tokens on).
    {"IQ4_XS gelu", 23, 23, 23, 512, 256, 0.0f, 1},
};

// Weights of every kind at once: bytes of 0x00, 0x7F, 0x80 and 0xFF among
// random ones, so that scales reach infinities, NaNs and the largest halves.
void make_extreme(const ActivationFormat& f, std::vector<std::uint8_t>& blob, std::mt19937& rng) {
  const std::uint8_t edge[] = {0x00, 0x7F, 0x80, 0xFF};
  std::uniform_int_distribution<int> pick(0, 7);
  const std::uint64_t end = blob.size() - f.tail_bytes;
  for (std::uint64_t i = 0; i < end; ++i) {
    const int p = pick(rng);
    if (p < 4) blob[i] = edge[p];
  }
}

std::vector<float> values(int n, bool extreme, std::mt19937& rng) {
  std::normal_distribution<float> d(0.0f, 1.0f);
  const float edge[] = {0.0f, -0.0f, 3e4f, -3e4f, 1e-30f, 448.0f, -6.0f};
  std::uniform_int_distribution<int> pick(0, 13);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) {
    const int p = pick(rng);
    x = extreme && p < 7 ? edge[p] : d(rng);
  }
  return v;
}

std::uint64_t hash_rows(const std::vector<std::vector<float>>& rows) {
  std::uint64_t h = 1469598103934665603ull;
  for (const auto& r : rows)
    for (const float v : r) {
      std::uint32_t b;
      std::memcpy(&b, &v, 4);
      h = (h ^ b) * 1099511628211ull;
    }
  return h;
}

// Runs `k` over rows [b, e) of `rows` rows for every token and hashes the
// outputs (rows outside the range keep their marks).
std::uint64_t run(const ExpertKernel& k, const ActivationFormat& f, const std::vector<std::uint8_t>& blob,
                  const std::vector<const void*>& acts, int rows, int b, int e) {
  std::vector<std::vector<float>> out(acts.size(), std::vector<float>(static_cast<std::size_t>(rows), -7.0f));
  std::vector<float*> outs;
  for (auto& o : out) outs.push_back(o.data());
  k.rows(f, blob.data(), acts.data(), static_cast<int>(acts.size()), outs.data(), b, e);
  return hash_rows(out);
}

// Every listed kernel against the route at the processor's current level;
// returns, per layer, how many kernels were compared.
std::vector<int> compare_listed(const char* level) {
  std::vector<int> compared;
  for (const Layer& l : layers) {
    compared.push_back(0);
    ActivationFormat f{};
    std::string err;
    EXPECT_TRUE(check_native_experts(l.gate, l.down, l.n_in, l.n_ff, &f, &err, l.limit, l.up)) << l.name << ": " << err;
    f.activation.gelu = l.gelu;
    std::mt19937 rng(static_cast<unsigned>(l.n_in * 31 + l.n_ff + l.gate));
    for (const bool extreme : {false, true}) {
      std::vector<std::uint8_t> blob = test::make_blob(f, rng);
      if (extreme) make_extreme(f, blob, rng);
      for (int tokens = 1; tokens <= 11; ++tokens) {
        std::vector<std::vector<std::uint8_t>> xa, ha;
        std::vector<const void*> xp, hp;
        for (int j = 0; j < tokens; ++j) {
          xa.emplace_back(f.gate_act_bytes);
          ha.emplace_back(f.down_act_bytes);
          f.convert(values(l.n_in, extreme, rng).data(), xa.back().data());
          f.convert_padded(values(static_cast<int>(f.n_ff_padded), extreme, rng).data(), ha.back().data());
        }
        for (int j = 0; j < tokens; ++j) {
          xp.push_back(xa[j].data());
          hp.push_back(ha[j].data());
        }
        // The whole range, and one that starts and ends inside pieces (EXL3
        // rows go in whole tiles).
        const bool part = tokens % 2 == 1 && exl3_bits_x2(l.gate) == 0;
        const int b = part ? 5 : 0;
        for (const bool down : {true, false}) {
          const int rows = down ? l.n_in : l.n_ff;
          const int e = part ? rows - 3 : rows;
          const std::vector<ExpertKernel> ks = down ? job_kernels(f, tokens) : gu_kernels(f, tokens);
          EXPECT_FALSE(ks.empty());
          if (ks.empty()) continue;
          EXPECT_STREQ(ks[0].name, "route");
          const auto& a = down ? hp : xp;
          const std::uint64_t want = run(ks[0], f, blob, a, rows, b, e);
          for (std::size_t i = 1; i < ks.size(); ++i) {
            EXPECT_EQ(run(ks[i], f, blob, a, rows, b, e), want)
                << level << ": " << l.name << " " << l.n_in << "x" << l.n_ff << (down ? " down" : " gate/up") << ", "
                << tokens << " tokens" << (extreme ? ", extreme" : "") << ": " << ks[i].name;
            ++compared.back();
          }
        }
      }
    }
  }
  return compared;
}

TEST(ExpertKernels, ListedKernelsGiveTheRouteBits) {
  if (!cpu_has_avx2()) GTEST_SKIP() << "this processor has no AVX2";
  // The processor's own level, and the AVX2 level beneath it where it has
  // AVX-512 (the cap leaves AVX-VNNI as the processor has it).
  const bool avx512 = cpu_has_avx512();
  for (const bool capped : {false, true}) {
    if (capped && !avx512) continue;
    const ScopedCpuLevelCap cap(capped || !avx512 ? CpuLevel::avx2 : CpuLevel::avx512);
    const char* level = current_cpu_levels().avx512 ? "AVX-512" : "AVX2";
    const std::vector<int> compared = compare_listed(level);
    // At every level, every layer lists some kernel beside its routes.
    for (std::size_t i = 0; i < compared.size(); ++i)
      EXPECT_GT(compared[i], 0) << level << ": " << layers[i].name << " lists no kernel beside its routes";
  }
}

}  // namespace
}  // namespace trevik::kernels::cpu
