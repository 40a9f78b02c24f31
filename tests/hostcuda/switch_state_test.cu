// What a device thread holds survives the stand-in's stack switches: integer, float and double
// state carried through loops of barriers, warp shuffles and sleeps in every thread of large
// blocks, frames of a deep recursion that waits at a barrier at its bottom, blocks whose threads
// unwind from a trap while the others wait, and threads that end without ever waiting.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

// Named: the folder's tests build in shared units.
namespace switch_state {

// How a round of carry_state waits and what it exchanges.
enum Wait : int { kBarrier = 0, kShuffle = 1, kSleep = 2, kMixed = 3 };

// A thread's state: more integers than there are registers a call preserves, so that some of
// them sit in those registers across every wait, and floats and doubles beside them.
struct State {
  unsigned u[7];
  float f[3];
  double d[2];
};
constexpr int kWords = 7 + 3 + 2 * 2;  // 32-bit words a thread writes

__host__ __device__ inline State start_state(unsigned tid, unsigned blk) {
  State s;
  for (unsigned i = 0; i < 7; ++i) s.u[i] = (tid + 1) * 2654435761u + blk * 40503u + i * 97u;
  s.f[0] = static_cast<float>(tid) * 0.5f;
  s.f[1] = static_cast<float>(blk) + 0.25f;
  s.f[2] = -1.0f;
  s.d[0] = static_cast<double>(tid) / 3.0;
  s.d[1] = static_cast<double>(blk) * 1.5;
  return s;
}

// One round's update from what the thread received: every value feeds the next round.
__host__ __device__ inline void step(State& s, unsigned x, unsigned r) {
  const unsigned u0 = s.u[1] * 2654435761u + x;
  s.u[1] = s.u[2] ^ (x >> 3);
  s.u[2] = s.u[3] + r;
  s.u[3] = s.u[4] * 3u + 1u;
  s.u[4] = s.u[5] ^ u0;
  s.u[5] = s.u[6] + x * 7u;
  s.u[6] = s.u[6] ^ (s.u[0] << 1);
  s.u[0] = u0;
  s.f[0] = s.f[0] * 0.5f + static_cast<float>(x & 255u);
  s.f[1] = s.f[1] + s.f[0] * 0.25f;
  s.f[2] = s.f[2] - s.f[1] * 0.125f;
  s.d[0] = s.d[0] * 0.75 + static_cast<double>(s.u[1] & 0xffffu);
  s.d[1] = s.d[1] + s.d[0] / 3.0;
}

__host__ __device__ inline Wait wait_of(int mode, unsigned r) {
  return mode == kMixed ? static_cast<Wait>(r % 3) : static_cast<Wait>(mode);
}

// Warps whose index is 2 mod 3 end at once when `quitters` is set; the others run `rounds`
// rounds. A round hands u[0] round the warp through shared memory and a barrier, or through a
// shuffle, or sleeps and keeps its own.
__global__ void carry_state(int mode, int rounds, int quitters, unsigned* out) {
  __shared__ unsigned ring[1024];
  const unsigned tid = threadIdx.x, blk = blockIdx.x, lane = tid % 32, base = tid - lane;
  State s = start_state(tid, blk);
  const bool quits = quitters && (tid / 32) % 3 == 2;
  for (int r = 0; r < rounds && !quits; ++r) {
    const unsigned ur = static_cast<unsigned>(r);
    unsigned x = 0;
    switch (wait_of(mode, ur)) {
      case kBarrier:
        ring[tid] = s.u[0];
        __syncthreads();
        x = ring[base + (lane + 1) % 32];
        __syncthreads();
        break;
      case kShuffle:
        x = __shfl_xor_sync(0xffffffffu, s.u[0], 1 + static_cast<int>(ur % 16));
        break;
      default:
        __nanosleep(50);
        x = s.u[0] >> 5;
        break;
    }
    step(s, x, ur);
  }
  unsigned* o = out + (static_cast<size_t>(blk) * blockDim.x + tid) * kWords;
  for (int i = 0; i < 7; ++i) o[i] = s.u[i];
  for (int i = 0; i < 3; ++i) std::memcpy(&o[7 + i], &s.f[i], 4);
  std::memcpy(&o[10], &s.d[0], 8);
  std::memcpy(&o[12], &s.d[1], 8);
}

// carry_state on the CPU, the block's threads in lockstep.
std::vector<unsigned> expected_states(int mode, int rounds, bool quitters, unsigned blocks, unsigned n) {
  std::vector<unsigned> want(static_cast<size_t>(blocks) * n * kWords);
  for (unsigned blk = 0; blk < blocks; ++blk) {
    std::vector<State> st(n);
    for (unsigned t = 0; t < n; ++t) st[t] = start_state(t, blk);
    const auto quits = [&](unsigned t) { return quitters && (t / 32) % 3 == 2; };
    for (unsigned r = 0; r < static_cast<unsigned>(rounds); ++r) {
      std::vector<unsigned> x(n);
      for (unsigned t = 0; t < n; ++t) {
        const unsigned lane = t % 32, base = t - lane;
        switch (wait_of(mode, r)) {
          case kBarrier: x[t] = st[base + (lane + 1) % 32].u[0]; break;
          case kShuffle: x[t] = st[base + (lane ^ (1 + r % 16))].u[0]; break;
          default: x[t] = st[t].u[0] >> 5; break;
        }
      }
      for (unsigned t = 0; t < n; ++t)
        if (!quits(t)) step(st[t], x[t], r);
    }
    for (unsigned t = 0; t < n; ++t) {
      unsigned* o = &want[(static_cast<size_t>(blk) * n + t) * kWords];
      for (int i = 0; i < 7; ++i) o[i] = st[t].u[i];
      for (int i = 0; i < 3; ++i) std::memcpy(&o[7 + i], &st[t].f[i], 4);
      std::memcpy(&o[10], &st[t].d[0], 8);
      std::memcpy(&o[12], &st[t].d[1], 8);
    }
  }
  return want;
}

struct Case {
  const char* what;
  int mode, rounds;
  bool quitters;
  unsigned blocks, threads;
};

const Case kCases[] = {
    {"barriers, full blocks", kBarrier, 40, false, 3, 1024},
    {"shuffles, full blocks", kShuffle, 40, false, 3, 1024},
    {"sleeps", kSleep, 12, false, 4, 256},
    {"barriers, shuffles and sleeps in turn", kMixed, 60, false, 6, 96},
    {"some warps end without waiting", kMixed, 30, true, 5, 288},
    {"no thread ever waits", kMixed, 0, false, 4, 1024},
    {"one warp", kShuffle, 200, false, 8, 32},
};

class SwitchState : public ::testing::Test {
 protected:
  void SetUp() override { hc::configure_cards(""); }
  void TearDown() override { hc::configure_cards(""); }

  static void carry(const Case& c) {
    SCOPED_TRACE(c.what);
    const auto want = expected_states(c.mode, c.rounds, c.quitters, c.blocks, c.threads);
    unsigned* d = nullptr;
    CUDA_OK(cudaMalloc(&d, want.size() * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(c.blocks);
    shape.block = dim3(c.threads);
    CUDA_OK(launch(shape, carry_state, c.mode, c.rounds, c.quitters ? 1 : 0, d));
    std::vector<unsigned> got(want.size());
    CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
    CUDA_OK(cudaFree(d));
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_EQ(want[i], got[i]) << "block " << i / kWords / c.threads << " thread " << i / kWords % c.threads
                                 << " word " << i % kWords;
  }
};

TEST_F(SwitchState, ValuesLiveAcrossEveryKindOfWaitSurvive) {
  for (const Case& c : kCases) carry(c);
}

// Each frame keeps a few words of its own on the stack and checks them after the deeper call
// returns; the deepest frame waits at a barrier, with every other thread of the block parked at
// its own depth. Returns the number of frames whose words were intact, folded into a checksum.
__device__ __attribute__((noinline)) unsigned dive(unsigned tid, int depth, unsigned* bad) {
  volatile unsigned words[6];
  for (int i = 0; i < 6; ++i) words[i] = tid * 1000003u + static_cast<unsigned>(depth) * 31u + static_cast<unsigned>(i);
  unsigned below;
  if (depth == 0) {
    __syncthreads();
    below = tid;
  } else {
    below = dive(tid, depth - 1, bad);
  }
  for (int i = 0; i < 6; ++i)
    if (words[i] != tid * 1000003u + static_cast<unsigned>(depth) * 31u + static_cast<unsigned>(i)) ++*bad;
  return below * 33u + static_cast<unsigned>(depth);
}

__global__ void deep_barrier(int depth, unsigned* out) {
  const unsigned tid = threadIdx.x;
  unsigned bad = 0;
  const unsigned sum = dive(tid, depth + static_cast<int>(tid % 7), &bad);
  out[2 * (blockIdx.x * blockDim.x + tid)] = sum;
  out[2 * (blockIdx.x * blockDim.x + tid) + 1] = bad;
}

TEST_F(SwitchState, DeepRecursionWaitsAtABarrierWithItsFramesIntact) {
  const unsigned blocks = 3, n = 128;
  const int depth = 600;
  unsigned* d = nullptr;
  CUDA_OK(cudaMalloc(&d, blocks * n * 2 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(n);
  CUDA_OK(launch(shape, deep_barrier, depth, d));
  std::vector<unsigned> got(blocks * n * 2);
  CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < n; ++t) {
      unsigned want = t;
      for (int k = 0; k <= depth + static_cast<int>(t % 7); ++k) want = want * 33u + static_cast<unsigned>(k);
      ASSERT_EQ(want, got[2 * (b * n + t)]) << b << " " << t;
      ASSERT_EQ(0u, got[2 * (b * n + t) + 1]) << b << " " << t;
    }
}

// In block `trap_block`, one thread traps deep in a recursion while the others wait at a barrier
// inside theirs, carrying state: they all unwind. The workers then run carry_state again.
__device__ __attribute__((noinline)) unsigned trap_dive(unsigned tid, int depth, bool trap) {
  volatile unsigned word = tid + static_cast<unsigned>(depth);
  unsigned below;
  if (depth == 0) {
    if (trap) __trap();
    __syncthreads();
    below = tid;
  } else {
    below = trap_dive(tid, depth - 1, trap);
  }
  return below + word;
}

__global__ void trap_in_depth(unsigned trap_block, unsigned* out) {
  const unsigned tid = threadIdx.x;
  State s = start_state(tid, blockIdx.x);
  for (unsigned r = 0; r < 4; ++r) {
    __syncthreads();
    step(s, trap_dive(tid, 50 + static_cast<int>(tid % 5), blockIdx.x == trap_block && tid == 77 && r == 2), r);
  }
  out[blockIdx.x * blockDim.x + tid] = s.u[0];
}

TEST_F(SwitchState, ThreadsUnwindFromDeepFramesAndTheWorkersGoOn) {
  for (unsigned trap_block = 0; trap_block < 3; ++trap_block) {
    SCOPED_TRACE(trap_block);
    unsigned* d = nullptr;
    CUDA_OK(cudaMalloc(&d, 16 * 256 * sizeof(unsigned)));
    LaunchShape shape;
    shape.grid = dim3(16);
    shape.block = dim3(256);
    CUDA_OK(launch(shape, trap_in_depth, trap_block * 5, d));
    EXPECT_EQ(cudaErrorLaunchFailure, cudaDeviceSynchronize());
    hc::configure_cards("");  // a fresh card: the fault is sticky on the old one
    carry(kCases[3]);
    carry(kCases[4]);
  }
}

// Every device thread's frames keep the alignment the calling convention promises, whichever
// fiber's stack it runs on: a 16-byte aligned local (which the compiler places without realigning
// the frame) and the words in it, written before and read after each of a run of warp shuffles
// and barriers, in every thread of blocks large enough to take many fibers each.
__device__ __attribute__((noinline)) unsigned aligned_frame(unsigned tid, unsigned r, unsigned* misaligned) {
  alignas(16) volatile unsigned words[4];
  // Read back through a volatile pointer: the compiler would fold a test of the address itself.
  const void* volatile where = const_cast<const unsigned*>(&words[0]);
  if (reinterpret_cast<std::uintptr_t>(where) % 16 != 0) ++*misaligned;
  for (unsigned i = 0; i < 4; ++i) words[i] = tid * 7919u + r * 31u + i;
  const unsigned got = __shfl_xor_sync(0xffffffffu, words[r % 4], 1u + r % 31u);
  __syncthreads();
  unsigned sum = got;
  for (unsigned i = 0; i < 4; ++i) sum += words[i] == tid * 7919u + r * 31u + i ? 0u : 0x10000u;
  return sum;
}

__global__ void aligned_frames(unsigned* out) {
  const unsigned tid = threadIdx.x;
  unsigned misaligned = 0, acc = 0;
  for (unsigned r = 0; r < 8; ++r) acc = acc * 3u + aligned_frame(tid, r, &misaligned);
  out[2 * (blockIdx.x * blockDim.x + tid)] = acc;
  out[2 * (blockIdx.x * blockDim.x + tid) + 1] = misaligned;
}

TEST_F(SwitchState, EveryFiberStackKeepsFramesAligned) {
  const unsigned blocks = 2, n = 256;
  unsigned* d = nullptr;
  CUDA_OK(cudaMalloc(&d, blocks * n * 2 * sizeof(unsigned)));
  LaunchShape shape;
  shape.grid = dim3(blocks);
  shape.block = dim3(n);
  CUDA_OK(launch(shape, aligned_frames, d));
  std::vector<unsigned> got(blocks * n * 2);
  CUDA_OK(cudaMemcpy(got.data(), d, got.size() * sizeof(unsigned), cudaMemcpyDeviceToHost));
  CUDA_OK(cudaFree(d));
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < n; ++t) {
      unsigned want = 0;
      for (unsigned r = 0; r < 8; ++r) {
        const unsigned src = t ^ (1u + r % 31u);
        want = want * 3u + src * 7919u + r * 31u + r % 4;
      }
      ASSERT_EQ(want, got[2 * (b * n + t)]) << b << " " << t;
      ASSERT_EQ(0u, got[2 * (b * n + t) + 1]) << b << " " << t;
    }
}

}  // namespace switch_state

#undef CUDA_OK
