// What the family's end-to-end tests hold the engine to against the CPU reference of
// reference.h: the pack of random weights they run on, the logits' tolerance and the rule for a
// drawn id.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "tests/support/hy4flash/hy4flash_pack.h"

namespace trevik::test {

// With the reference taking the engine's side of the half-way ties it can see (F16 cache cells,
// the 8-bit codes and half scales of the attention's input, the codes of a head's latent attention
// output, of the attention output's and the FFN products' inputs and of the routed layers' input,
// a prompt chunk's tensor-core halves: reference.h) and a prompt chunk's MMQ scales, the engine's
// float sums and the reference's double ones part by 7e-8 to 1.1e-7 of the largest logit on every
// compared row of the conditioned reference and drafter packs: float roundings only. Logits are
// held to 1e-5 of it, a hundredfold for the roundings of other windows and prompts; one 8-bit code
// step the reference misses moves them by 1e-3 to 1.4e-2 (a code of the routed layers' input:
// about 1% of the FFN's output; one half step of a block scale of the attention's input: 8e-3 to
// 1.2e-2 on the drafter pack), one routed expert's output scaled by 1.01 by 5.8e-3 to 1.7e-2, and
// one head's value rows scaled by 1.01 by 8.7e-3 to 2.7e-2.
inline constexpr double kHy4LogitTolerance = 1e-5;

// A window layer with the dense FFN and an indexed Engram layer with 32 routed experts (4 a
// token) and the shared expert, random weights and expert blobs conditioned like a trained
// model's (Hy4PackSpec::conditioned): matrices at a gain of 1 / sqrt(fan-in) with Q8_0 block
// scales that vary within a matrix, norms near 1, routers at 1 / sqrt(width) (the picks' margins
// a few thousandths of a score), experts' gate and up rows at 3 / sqrt(latent) so that the SwiGLU
// clamp is met; finite values only. The routed layer's weighted sums reach about 3 and the logits
// about 32. `width` 3072 leaves the Engram table out and makes both layers routed (a window
// layer, then an indexed one).
inline Hy4PackSpec hy4_reference_pack_spec(int64_t width = 256, int64_t heads = 8) {
  Hy4PackSpec h;
  h.n_embd = width;
  h.heads = heads;
  h.layers = 2;
  h.leading_dense = width == 3072 ? 0 : 1;
  h.window_layers = {true, false};
  h.engram = width != 3072;
  h.random_layers = true;
  h.random_experts = true;
  h.conditioned = true;
  return h;
}

// The drafting tests' pack: the reference pack's two layers (a window layer with the dense FFN,
// an indexed Engram layer with the routed experts) at width 2048, the drafter's width, with a
// one-layer DFly2 drafter reading the indexed layer; weights (the drafter's too) conditioned as the
// reference pack's.
inline Hy4PackSpec hy4_drafter_pack_spec() {
  Hy4PackSpec h = hy4_reference_pack_spec(2048);
  h.dfly_layers = 1;
  return h;
}

// The largest difference of the engine's logits `got` from the reference's `l`, over the largest
// of `l`: the figure the tests print beside their bound.
inline double hy4_logit_part(const float* got, const std::vector<double>& l) {
  double top = 0, d = 0;
  for (size_t v = 0; v < l.size(); ++v) {
    top = std::max(top, std::fabs(l[v]));
    d = std::max(d, std::isfinite(got[v]) ? std::fabs(double(got[v]) - l[v]) : HUGE_VAL);
  }
  return top > 0 ? d / top : d;
}

// The engine's pick `got` from a row whose reference logits are `l`: the reference's greedy pick.
// `clear` counts the rows whose top two stand more than ten times the tolerance apart, where the
// pick is the reference's by more than any rounding; at a closer row the two agree by the
// rounding's luck, and the row is left out of the count the callers print.
inline ::testing::AssertionResult hy4_pick_follows(const std::vector<double>& l, int32_t got, int* clear) {
  const int32_t best = static_cast<int32_t>(std::max_element(l.begin(), l.end()) - l.begin());
  double scale = 0, second = -1e300;
  for (size_t v = 0; v < l.size(); ++v) {
    scale = std::max(scale, std::fabs(l[v]));
    if (static_cast<int32_t>(v) != best) second = std::max(second, l[v]);
  }
  if (got < 0 || got >= static_cast<int32_t>(l.size())) return ::testing::AssertionFailure() << "id " << got;
  if (l[size_t(best)] - second > 10 * kHy4LogitTolerance * scale) ++*clear;
  if (got != best)
    return ::testing::AssertionFailure() << "picked " << got << " at " << l[size_t(got)] << ", the reference's pick "
                                         << best << " is at " << l[size_t(best)] << ", the next at " << second;
  return ::testing::AssertionSuccess();
}

}  // namespace trevik::test
