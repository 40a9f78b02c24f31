// The order in which the stand-in runs a block's threads: rounds visit the threads in index
// order, each runs until it waits, sleeps or ends, and a thread that a later one releases in the
// same round runs in that round; a lane that completed a warp sync and next waits at one hands
// over to the lowest lane below it that the completion released. Kernels whose float atomics or
// races tests compare depend on it.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <trevik/kernels/launch.h>

#include <string>
#include <vector>

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

enum Op { kLog, kSleep, kSyncWarp, kSyncThreads, kExit };
constexpr int kSteps = 14;

// Each thread's program: thread 0 (and one more) sleeps before the first warp sync, so it arrives
// last and releases lanes after it (thread 65 also lanes before it, which it hands over to when
// it waits at the next warp sync); some threads exit before it; a third of them sleep before the
// third warp sync.
__host__ __device__ Op program(unsigned tid, int step) {
  switch (step) {
    case 1: return tid == 0 || tid == 65 ? kSleep : kLog;
    case 2: return tid % 29 == 11 ? kExit : kSyncWarp;
    case 4: return kSyncWarp;
    case 6: return kSyncThreads;
    case 8: return tid % 3 == 0 ? kSleep : kLog;
    case 9: return kSyncWarp;
    case 11: return kSyncThreads;
    case 13: return kExit;
    default: return kLog;
  }
}

// Appends tid * 16 + step to the log for each logging step, in the order the threads get there.
__global__ void run_program(unsigned* log, unsigned* count) {
  const unsigned tid = threadIdx.x;
  for (int step = 0; step < kSteps; ++step) {
    switch (program(tid, step)) {
      case kLog: log[atomicAdd(count, 1u)] = tid * 16 + static_cast<unsigned>(step); break;
      case kSleep: __nanosleep(100); break;
      case kSyncWarp: __syncwarp(); break;
      case kSyncThreads: __syncthreads(); break;
      case kExit: return;
    }
  }
}

// The same programs, run by a plain model of the rounds: a warp sync completes once every lane of
// the warp has arrived or exited, a block barrier once every live thread has arrived; completion
// frees the waiters, which the round runs when it reaches them, or at once when the lane that
// completed a warp sync waits at the next one before any other wait: then the round goes back to
// the lowest lane below it that it freed.
std::vector<unsigned> modelled_log(unsigned n) {
  struct T {
    int pc = 0;
    bool done = false, waiting = false;
    unsigned released = 0;  // lanes its last warp sync freed, while it has not waited since
  };
  std::vector<T> t(n);
  const unsigned warps = (n + 31) / 32;
  std::vector<unsigned> warp_arrived(warps, 0), warp_exited(warps, 0);
  for (unsigned w = 0; w < warps; ++w)
    for (unsigned l = 0; l < 32; ++l)
      if (w * 32 + l >= n) warp_exited[w] |= 1u << l;
  unsigned bar_arrived = 0, live = n;
  std::vector<unsigned> log;
  auto release_warp = [&](unsigned w) -> unsigned {
    if (!warp_arrived[w] || (warp_arrived[w] | warp_exited[w]) != ~0u) return 0;
    const unsigned freed = warp_arrived[w];
    for (unsigned l = 0; l < 32; ++l)
      if (freed >> l & 1u) t[w * 32 + l].waiting = false;
    warp_arrived[w] = 0;
    return freed;
  };
  auto release_block = [&] {
    if (!bar_arrived || bar_arrived < live) return false;
    for (T& x : t)
      if (!x.done) x.waiting = false;
    bar_arrived = 0;
    return true;
  };
  while (live) {
    for (unsigned i = 0; i < n;) {
      T& x = t[i];
      unsigned back_to = n;  // the lane the round goes back to, if any
      for (bool go = !x.done && !x.waiting; go;) {
        const Op op = program(i, x.pc++);
        switch (op) {
          case kLog: log.push_back(i * 16 + static_cast<unsigned>(x.pc - 1)); break;
          case kSleep:
            x.released = 0;
            go = false;
            break;
          case kSyncWarp: {
            const unsigned lane = 1u << (i % 32);
            warp_arrived[i / 32] |= lane;
            x.waiting = true;
            const unsigned freed = release_warp(i / 32);
            go = freed != 0;
            if (go) {
              x.released |= freed & ~lane;
            } else {
              const unsigned below = x.released & (lane - 1u);
              if (below) back_to = i / 32 * 32 + static_cast<unsigned>(__builtin_ctz(below));
              x.released = 0;
            }
            break;
          }
          case kSyncThreads:
            ++bar_arrived;
            x.waiting = true;
            x.released = 0;
            go = release_block();
            break;
          case kExit:
            x.done = true;
            --live;
            warp_exited[i / 32] |= 1u << (i % 32);
            release_warp(i / 32);
            release_block();
            go = false;
            break;
        }
      }
      i = back_to < n ? back_to : i + 1;
    }
  }
  return log;
}

std::string describe(const std::vector<unsigned>& log, size_t at) {
  std::string s;
  for (size_t i = at > 4 ? at - 4 : 0; i < log.size() && i < at + 5; ++i)
    s += (i == at ? "[" : "") + std::to_string(log[i] / 16) + "." + std::to_string(log[i] % 16) +
         (i == at ? "] " : " ");
  return s;
}

TEST(RunOrder, ThreadsRunInRoundsInIndexOrderAndReleasedThreadsInTheSameRound) {
  // Blocks of one partial warp, of a partial warp past the first 64 threads, and of many words.
  for (unsigned n : {20u, 70u, 200u}) {
    SCOPED_TRACE("block of " + std::to_string(n));
    const std::vector<unsigned> want = modelled_log(n);
    unsigned *log, *count;
    CUDA_OK(cudaMalloc(&log, (n * kSteps + 1) * sizeof(unsigned)));
    CUDA_OK(cudaMalloc(&count, sizeof(unsigned)));
    CUDA_OK(cudaMemset(count, 0, sizeof(unsigned)));
    LaunchShape shape;
    shape.block = dim3(n);
    CUDA_OK(launch(shape, run_program, log, count));
    CUDA_OK(cudaDeviceSynchronize());
    unsigned got_count = 0;
    CUDA_OK(cudaMemcpy(&got_count, count, sizeof got_count, cudaMemcpyDeviceToHost));
    ASSERT_EQ(want.size(), got_count);
    std::vector<unsigned> got(got_count);
    CUDA_OK(cudaMemcpy(got.data(), log, got_count * sizeof(unsigned), cudaMemcpyDeviceToHost));
    for (size_t i = 0; i < want.size(); ++i)
      ASSERT_EQ(want[i], got[i]) << "at " << i << ": want " << describe(want, i) << "got " << describe(got, i);
    CUDA_OK(cudaFree(log));
    CUDA_OK(cudaFree(count));
  }
}

}  // namespace

#undef CUDA_OK
