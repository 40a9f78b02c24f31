// The q8 MMA GEMM: the profile choice and the launch; the kernels and their instance table build in
// q8_builds/.
#include <trevik/kernels/launch_dependent.h>

#include <cstdlib>

#include "kernels/q8mma/q8_builds/q8_builds.h"
#include "kernels/q8mma/q8_mma.h"
#include "platform/gpu/smem_raise.h"
#include "platform/log.h"

namespace trevik::kernels::q8mma {

namespace {

// Raises the instance's shared memory on the current card, once per card (the launch reports a
// refused raise).
void raise_smem(const Q8Instance& inst) {
  (void)core::raise_smem_once(inst.kernel, inst.smem);
}

// The instance id for profile, token count t, rows of 16 and K; -1 for an unknown profile.
int choose(int profile, int t, bool rows16, int k) {
  switch (profile) {
    case 0:
      if (rows16 && t <= 4) return L8_8_5f;
      if (rows16 && t <= 8) return L8_8_5t;
      if (rows16 && t <= 16) return L16_8_4;
      if (rows16 && t <= 32) return L32_8_2;
      if (t <= 192) return S32x64;
      if (t <= 288) return S64x96;
      if (t <= 320) return S64x64;
      if (t <= 384) return S64x128;
      if (t <= 448) return S128x64;
      if (t <= 560) return S128x80;
      return S64x128;
    case 1:
      if (rows16 && t <= 4) return L8_8_5f;
      if (rows16 && t <= 8) return L8_8_5t;
      if (rows16 && t <= 16) return L16_8_4;
      if (rows16 && t <= 24) return L24_8_3;
      if (rows16 && t <= 32) return L32_8_2;
      if (t <= 64) return S32x64;
      if (t <= 80) return S32x80;
      if (t <= 96) return S32x96;
      if (t <= 128) return S64x64;
      if (t <= 192) return S32x64;
      if (t <= 240) return S128x80;
      if (t <= 255) return S32x128;
      if (t == 256) return S64x128;
      if (t <= 264) return S64x64;
      if (t <= 288) return S64x96;
      if (t <= 320) return S64x64;
      if (t <= 384) return S64x128;
      if (t <= 448) return S128x64;
      if (t <= 512) return S64x128;
      if (t <= 560) return S128x80;
      return S64x128;
    case 2: {
      const bool wide = k == 6144;
      if (rows16 && t <= 4) return wide ? L8_8_2f : L8_16_1f;
      if (rows16 && t <= 8) return wide ? L8_8_2t : L8_16_1t;
      if (rows16 && t <= 12) return wide ? L16_8_2 : L16_16_1;
      if (rows16 && t <= 16) return L16_8_2;
      if (rows16 && t <= 24) return L24_8_2;
      if (rows16 && t <= 32) return L32_8_2;
      if (rows16 && t <= 40) return wide ? L40_4_3 : L40_8_2;
      if (rows16 && t <= 48) return wide ? L48_4_3 : L48_8_2;
      return S64x64k128;
    }
    case 3:
      if (rows16 && t <= 4) return L8_8_2f;
      if (rows16 && t <= 8) return L8_8_2t;
      if (rows16 && t <= 16) return L16_8_2;
      if (rows16 && t <= 24) return L24_8_2;
      if (rows16 && t <= 32) return L32_4_2;
      if (rows16 && t <= 40) return L40_4_2;
      if (rows16 && t <= 48) return L48_4_2;
      if (t <= 256) return S32x64;
      return S64x128;
    default:
      return -1;
  }
}

}  // namespace

bool q8_mma_preferred(int profile, int64_t k, int tokens) {
  if (k % 256 != 0 || k > 1048576 || tokens < 1) return false;
  const bool whole = k % 1024 == 0;
  switch (profile) {
    case 0:
      return (whole && tokens <= 32) || tokens > 96;
    case 1:
      return (whole && tokens <= 32) || tokens > 48;
    case 2:
      return (whole && tokens <= 48) || tokens > 88;
    case 3:
      return whole || tokens > 48;
    default:
      return false;
  }
}

const Q8Instance* q8_mma_instance(const Q8MmaCall& call, int profile) {
  bool rows16 = true;
  for (int i = 0; i < call.count; ++i) rows16 = rows16 && call.segs[i].rows % 16 == 0;
  const int id = choose(profile, call.tokens, rows16, call.k);
  return id < 0 ? nullptr : &table().at[id];
}

void q8_mma(int profile, const Q8Seg* segs, int count, int k, const bf16* act, int tokens,
            cudaStream_t stream) {
  if (count < 1 || count > kMaxSegs) {
    platform::log_error("trevik", "q8_mma: %d matrices (1 to %d)", count, kMaxSegs);
    std::exit(1);
  }
  if (k % 256 != 0) {
    platform::log_error("trevik", "q8_mma: K %d is not a multiple of 256", k);
    std::exit(1);
  }
  if (tokens < 1) return;
  const Q8MmaCall call{segs, count, k, tokens, act, stream};
  const Q8Instance* chosen = q8_mma_instance(call, profile);
  if (!chosen) return;
  const Q8Instance& inst = *chosen;
  Segs s = {};
  int blocks = 0;
  for (int i = 0; i < count; ++i) {
    s.seg[i] = call.segs[i];
    s.block_base[i] = blocks;
    blocks += inst.sliced ? segs[i].rows / 16 : (segs[i].rows + inst.rows - 1) / inst.rows;
  }
  s.count = count;
  raise_smem(inst);
  launch_dependent(
      dim3(static_cast<unsigned>(blocks), static_cast<unsigned>((tokens + inst.tokens - 1) / inst.tokens), 1),
      dim3(static_cast<unsigned>(inst.threads)), static_cast<size_t>(inst.smem), stream, inst.kernel,
      call.act, s, k, tokens);
}

}  // namespace trevik::kernels::q8mma
