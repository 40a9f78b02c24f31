// Warp collectives whose lanes diverge: several sub-warp masks open at once in one warp, masks
// that change from one collective to the next, and collectives whose lanes exit before or while
// the others wait. Each result is checked against a model of the warp computed here.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/device.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

constexpr int kRounds = 40;

__host__ __device__ unsigned width_of(int r) { return 2u << (r % 5); }  // 2, 4, 8, 16, 32 lanes
__host__ __device__ unsigned group_mask(unsigned lane, unsigned w) {
  return w == 32 ? ~0u : ((1u << w) - 1u) << (lane & ~(w - 1u));
}
__host__ __device__ unsigned source_lane(unsigned lane, unsigned w, int r) {
  const unsigned base = lane & ~(w - 1u);
  return base + (lane - base + 1u + static_cast<unsigned>(r)) % w;
}

// Each round every lane shuffles within a group of lanes whose width changes from round to
// round (so a warp uses 31 masks, several open at once), then odd and even lanes take separate
// ballots at the same time.
__global__ void changing_masks(unsigned* out) {
  const unsigned lane = threadIdx.x % 32;
  unsigned v = threadIdx.x * 2654435761u + 1u;
  for (int r = 0; r < kRounds; ++r) {
    const unsigned w = width_of(r);
    unsigned got = __shfl_sync(group_mask(lane, w), v, static_cast<int>(source_lane(lane, w, r)));
    if (lane % 2)
      got ^= __ballot_sync(0xaaaaaaaau, (v >> 3) & 1u);
    else
      got += __ballot_sync(0x55555555u, (v >> 5) & 1u);
    v = v * 31u + got;
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}

std::vector<unsigned> model_changing_masks(unsigned threads) {
  std::vector<unsigned> v(threads);
  for (unsigned t = 0; t < threads; ++t) v[t] = t * 2654435761u + 1u;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<unsigned> next(threads);
    for (unsigned t = 0; t < threads; ++t) {
      const unsigned lane = t % 32, warp0 = t - lane;
      unsigned got = v[warp0 + source_lane(lane, width_of(r), r)];
      unsigned ballot = 0;
      for (unsigned l = lane % 2; l < 32; l += 2)
        if ((v[warp0 + l] >> (lane % 2 ? 3 : 5)) & 1u) ballot |= 1u << l;
      got = lane % 2 ? got ^ ballot : got + ballot;
      next[t] = v[t] * 31u + got;
    }
    v = next;
  }
  return v;
}

TEST(WarpCollectives, ShufflesAndBallotsOfManyMasksOpenAtOnce) {
  const unsigned blocks = 2, threads = 96;
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, blocks * threads * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(threads);
  CUDA_OK(launch(shape, changing_masks, out));
  std::vector<unsigned> got(blocks * threads);
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  const std::vector<unsigned> want = model_changing_masks(threads);
  for (unsigned i = 0; i < got.size(); ++i) ASSERT_EQ(want[i % threads], got[i]) << "thread " << i;
  cudaFree(out);
}

// A collective computed once for the lanes that arrive: the sum of their inputs and the lanes
// it saw, written to every lane that took part.
struct SumLane {
  unsigned in, sum, seen;
};
void sum_lanes(void* const* lanes, unsigned arrived) {
  unsigned sum = 0, seen = 0;
  for (unsigned l = 0; l < 32; ++l)
    if (auto* x = static_cast<SumLane*>(lanes[l])) sum += x->in, seen |= 1u << l;
  for (unsigned l = 0; l < 32; ++l)
    if (auto* x = static_cast<SumLane*>(lanes[l])) x->sum = sum, x->seen = seen ^ arrived;  // 0 if they agree
}

constexpr int kExitRounds = 32, kRecord = 5;

// One lane of each warp leaves per round: in warp 0 the highest live lane, once the lanes below
// it wait in the full-warp ballot (its exit completes it); in warp 1 the lowest, before the lanes
// above it arrive. The live lanes then take half-warp ballots and a computed collective over the
// half-warp, both halves open at once, with the exited lanes still named in the mask.
__global__ void exits_in_collectives(unsigned* out) {
  const unsigned tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  for (int r = 0; r < kExitRounds; ++r) {
    const unsigned leaving = warp == 0 ? 31u - static_cast<unsigned>(r) : static_cast<unsigned>(r);
    if (lane == leaving) return;
    const unsigned half = lane < 16 ? 0x0000ffffu : 0xffff0000u;
    unsigned* o = out + (tid * kExitRounds + static_cast<unsigned>(r)) * kRecord;
    o[0] = __ballot_sync(0xffffffffu, 1);
    o[1] = __ballot_sync(half, (lane + static_cast<unsigned>(r)) % 3 != 0);
    SumLane x{tid + 1u, 0, ~0u};
    trevik::hostcuda::warp_collective(half, reinterpret_cast<std::uintptr_t>(&x), &sum_lanes);
    o[2] = x.sum;
    o[3] = x.seen;
    o[4] = __reduce_add_sync(half, lane);
  }
}

TEST(WarpCollectives, LanesThatExitBeforeOrDuringACollectiveCountAsArrived) {
  const unsigned threads = 64, words = threads * kExitRounds * kRecord;
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, words * sizeof(unsigned)));
  CUDA_OK(cudaMemset(out, 0xff, words * sizeof(unsigned)));
  LaunchShape shape;
  shape.block = dim3(threads);
  CUDA_OK(launch(shape, exits_in_collectives, out));
  std::vector<unsigned> got(words);
  CUDA_OK(cudaMemcpy(got.data(), out, words * sizeof(unsigned), cudaMemcpyDeviceToHost));
  for (unsigned tid = 0; tid < threads; ++tid) {
    const unsigned lane = tid % 32, warp = tid / 32;
    for (unsigned r = 0; r < kExitRounds; ++r) {
      // Lanes that have left by this round's collectives, this round's leaver included.
      const unsigned live = warp == 0 ? (r == 31 ? 0u : (1u << (31 - r)) - 1u) : (r == 31 ? 0u : ~0u << (r + 1));
      const unsigned* o = got.data() + (tid * kExitRounds + r) * kRecord;
      if (!((live >> lane) & 1u)) {
        for (int k = 0; k < kRecord; ++k) EXPECT_EQ(~0u, o[k]) << "exited lane " << tid << " round " << r;
        continue;
      }
      const unsigned half_live = live & (lane < 16 ? 0x0000ffffu : 0xffff0000u);
      unsigned votes = 0, sum = 0, lanes = 0;
      for (unsigned l = 0; l < 32; ++l)
        if ((half_live >> l) & 1u) {
          if ((l + r) % 3 != 0) votes |= 1u << l;
          sum += warp * 32 + l + 1;
          lanes += l;
        }
      EXPECT_EQ(live, o[0]) << "thread " << tid << " round " << r;
      EXPECT_EQ(votes, o[1]) << "thread " << tid << " round " << r;
      EXPECT_EQ(sum, o[2]) << "thread " << tid << " round " << r;
      EXPECT_EQ(0u, o[3]) << "thread " << tid << " round " << r;
      EXPECT_EQ(lanes, o[4]) << "thread " << tid << " round " << r;
    }
  }
  cudaFree(out);
}

constexpr int kChainRounds = 10, kExitRound = 4;
constexpr unsigned kChainThreads = 96;  // the third warp's bits start a second word of the block's bitmap

__host__ __device__ unsigned chain_leaver(unsigned warp) { return warp * 11u + 3u; }
__host__ __device__ unsigned chain_half(unsigned lane) { return lane < 16 ? 0x0000ffffu : 0xffff0000u; }

// Runs of full-warp collectives, as a converged warp's lanes go through them one after another:
// a shuffle butterfly while every lane lives, then, after one lane in the middle of each warp
// exits while the lanes below it wait in the round's first collective, full-warp sums over the
// lanes left; each round also takes a half-warp ballot right after the full ones and two
// interleaved collectives of the odd and the even lanes.
__global__ void full_warp_chains(unsigned* out) {
  const unsigned tid = threadIdx.x, lane = tid % 32, warp = tid / 32;
  unsigned v = tid * 2654435761u + 7u;
  for (int r = 0; r < kChainRounds; ++r) {
    if (r == kExitRound && lane == chain_leaver(warp)) return;
    if (r < kExitRound) {
      for (int o = 1; o < 32; o <<= 1) v += __shfl_xor_sync(0xffffffffu, v, o) * static_cast<unsigned>(o + r);
    } else {
      v = v * 33u + __reduce_add_sync(0xffffffffu, v & 0xffffu);
      v ^= __reduce_add_sync(0xffffffffu, v >> 7);
    }
    v ^= __ballot_sync(chain_half(lane), (v >> 3) & 1u);
    if (lane % 2)
      v += __reduce_add_sync(0xaaaaaaaau, v & 0xffu);
    else
      v += __ballot_sync(0x55555555u, (v >> 2) & 1u);
  }
  out[blockIdx.x * blockDim.x + tid] = v;
}

// The same warps, one collective at a time over the lanes that still live.
std::vector<unsigned> model_full_warp_chains() {
  const unsigned n = kChainThreads;
  std::vector<unsigned> v(n, ~0u);
  std::vector<bool> live(n, true);
  for (unsigned t = 0; t < n; ++t) v[t] = t * 2654435761u + 7u;
  auto sum_of = [&](unsigned w, unsigned mask, auto f) {
    unsigned s = 0;
    for (unsigned l = 0; l < 32; ++l)
      if ((mask >> l) & 1u && w * 32 + l < n && live[w * 32 + l]) s += f(v[w * 32 + l]);
    return s;
  };
  auto ballot_of = [&](unsigned w, unsigned mask, auto p) {
    unsigned b = 0;
    for (unsigned l = 0; l < 32; ++l)
      if ((mask >> l) & 1u && w * 32 + l < n && live[w * 32 + l] && p(v[w * 32 + l])) b |= 1u << l;
    return b;
  };
  for (int r = 0; r < kChainRounds; ++r) {
    if (r == kExitRound)
      for (unsigned w = 0; w * 32 < n; ++w) live[w * 32 + chain_leaver(w)] = false;
    std::vector<unsigned> next = v;
    for (unsigned w = 0; w * 32 < n; ++w) {
      if (r < kExitRound) {
        for (unsigned o = 1; o < 32; o <<= 1) {
          std::vector<unsigned> cur = next;
          for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l)
            next[w * 32 + l] = cur[w * 32 + l] + cur[w * 32 + (l ^ o)] * (o + static_cast<unsigned>(r));
        }
        for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l) v[w * 32 + l] = next[w * 32 + l];
      } else {
        const unsigned s1 = sum_of(w, ~0u, [](unsigned x) { return x & 0xffffu; });
        for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l) v[w * 32 + l] = v[w * 32 + l] * 33u + s1;
        const unsigned s2 = sum_of(w, ~0u, [](unsigned x) { return x >> 7; });
        for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l) v[w * 32 + l] ^= s2;
      }
      unsigned halves[2];
      for (unsigned h = 0; h < 2; ++h) halves[h] = ballot_of(w, chain_half(h * 16), [](unsigned x) { return (x >> 3) & 1u; });
      for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l) v[w * 32 + l] ^= halves[l / 16];
      const unsigned odd = sum_of(w, 0xaaaaaaaau, [](unsigned x) { return x & 0xffu; });
      const unsigned even = ballot_of(w, 0x55555555u, [](unsigned x) { return (x >> 2) & 1u; });
      for (unsigned l = 0; l < 32 && w * 32 + l < n; ++l) v[w * 32 + l] += l % 2 ? odd : even;
    }
  }
  for (unsigned t = 0; t < n; ++t)
    if (!live[t]) v[t] = ~0u;
  return v;
}

TEST(WarpCollectives, FullWarpRunsWithALaneExitingMidWarpThenPartialAndInterleavedMasks) {
  const unsigned blocks = 2, n = kChainThreads;
  unsigned* out;
  CUDA_OK(cudaMalloc(&out, blocks * n * sizeof(unsigned)));
  CUDA_OK(cudaMemset(out, 0xff, blocks * n * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(n);
  CUDA_OK(launch(shape, full_warp_chains, out));
  std::vector<unsigned> got(blocks * n);
  CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  const std::vector<unsigned> want = model_full_warp_chains();
  for (unsigned i = 0; i < got.size(); ++i) ASSERT_EQ(want[i % n], got[i]) << "thread " << i;
  cudaFree(out);
}

// Every device thread reads its own index again right after each warp collective and block
// barrier, in blocks whose threads resume one another in index order (full warps, a partial last
// warp, warps across the 64-thread words of the block's bookkeeping) while one lane of every warp
// exits half-way. A thread resumed with another thread's index or record shows in its sums.
constexpr int kIndexRounds = 24, kIndexExitRound = 12;
constexpr unsigned kIndexExitLane = 7;

__global__ void indices_through_waits(unsigned* out) {
  unsigned acc = 0;
  for (int r = 0; r < kIndexRounds; ++r) {
    if (r == kIndexExitRound && threadIdx.x % 32 == kIndexExitLane) break;
    const unsigned sum = __reduce_add_sync(0xffffffffu, threadIdx.x * static_cast<unsigned>(r + 1));
    acc = acc * 31u + sum + threadIdx.x;
    const unsigned votes = __ballot_sync(0xffffffffu, (acc >> 4) & 1u);
    acc ^= votes + threadIdx.x * 7u;
    if (r % 4 == 3) {
      __syncthreads();
      acc += threadIdx.x * 3u + __shfl_sync(0xffffffffu, threadIdx.x, 0);
    }
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = acc;
}

std::vector<unsigned> model_indices_through_waits(unsigned n) {
  std::vector<unsigned> acc(n, 0);
  for (int r = 0; r < kIndexRounds; ++r) {
    auto live = [&](unsigned t) { return t < n && !(r >= kIndexExitRound && t % 32 == kIndexExitLane); };
    for (unsigned w = 0; w * 32 < n; ++w) {
      unsigned sum = 0;
      for (unsigned t = w * 32; t < w * 32 + 32; ++t)
        if (live(t)) sum += t * static_cast<unsigned>(r + 1);
      for (unsigned t = w * 32; t < w * 32 + 32; ++t)
        if (live(t)) acc[t] = acc[t] * 31u + sum + t;
      unsigned votes = 0;
      for (unsigned t = w * 32; t < w * 32 + 32; ++t)
        if (live(t) && ((acc[t] >> 4) & 1u)) votes |= 1u << (t % 32);
      for (unsigned t = w * 32; t < w * 32 + 32; ++t)
        if (live(t)) {
          acc[t] ^= votes + t * 7u;
          if (r % 4 == 3) acc[t] += t * 3u + w * 32;  // lane 0 of a warp never exits
        }
    }
  }
  return acc;
}

TEST(WarpCollectives, ThreadsResumedInIndexOrderKeepTheirOwnIndices) {
  for (const unsigned n : {96u, 48u, 130u}) {
    SCOPED_TRACE(n);
    const unsigned blocks = 2;
    unsigned* out;
    CUDA_OK(cudaMalloc(&out, blocks * n * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(blocks);
    shape.block = dim3(n);
    CUDA_OK(launch(shape, indices_through_waits, out));
    std::vector<unsigned> got(blocks * n);
    CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
    const std::vector<unsigned> want = model_indices_through_waits(n);
    for (unsigned i = 0; i < got.size(); ++i) ASSERT_EQ(want[i % n], got[i]) << "thread " << i % n << " of block " << i / n;
    CUDA_OK(cudaFree(out));
  }
}

}  // namespace
