// Butterfly reductions over a whole warp: at distances 16, 8, 4, 2 and 1 every lane combines its
// value with that of the lane across the bit, its own value first, so that all 32 lanes end with
// the same result (sums, maxima, or any other step the caller gives); over groups of 16, 8, ...
// lanes, the steps from half the group's width on.
//
// On a card these are the five xor shuffles of the loop written out below. The host flavour runs
// a warp's device threads one after another and switches between them at every shuffle, so it
// serves the whole butterfly in one warp exchange instead: the last lane to arrive runs the five
// steps for all 32 lanes with the same operation on the same operands, each step reading the
// values the step before it left, which gives every lane the bits of the shuffles.
//
// Every lane of the warp must call, converged (the shuffles take the full mask); a warp with
// exited lanes has no defined result on a card and stops the block on the host.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <type_traits>

namespace trevik::kernels {

#if !defined(__CUDACC__)
namespace butterfly_host {

// Runs `all(lanes)` once for the warp, on the last of its 32 lanes to arrive, before any lane
// goes on: `lanes[l]` is lane l's `mine`. Each lane's record stays where it is (on its stack);
// the call only hands its address over.
template <class Lane, class All>
inline void once(Lane& mine, All) {
  static_assert(std::is_empty_v<All>, "the warp's step is a function of its lanes' records alone");
  const auto run = [](void* const* lanes, unsigned arrived) {
    if (arrived == ~0u) All{}(reinterpret_cast<Lane* const*>(lanes));
  };
  // The last lane's exit may complete the exchange, outside the kernel: the lanes that remain
  // stop there themselves.
  if (::trevik::hostcuda::warp_collective(0xffffffffu, reinterpret_cast<std::uintptr_t>(&mine), run).arrived != ~0u)
    ::trevik::hostcuda::device_trap();
}

// Runs `steps(all, lane_of)` once for the warp over every lane's N values (at `v`, which each lane
// passes with an index of its own, `lane`), then hands each lane its values back.
template <int N, class Steps>
inline void on_lane_values(float* v, unsigned lane, Steps) {
  static_assert(std::is_empty_v<Steps>, "the warp's steps are a function of its lanes' values alone");
  struct Lane {
    float* v;
    unsigned lane;
  };
  Lane mine{v, lane};
  once(mine, [](Lane* const* lanes) {
    float all[32][N];
    unsigned lane_of[32];
    for (int l = 0; l < 32; ++l) {
      lane_of[l] = lanes[l]->lane;
      for (int i = 0; i < N; ++i) all[l][i] = lanes[l]->v[i];
    }
    Steps{}(all, lane_of);
    for (int l = 0; l < 32; ++l)
      for (int i = 0; i < N; ++i) lanes[l]->v[i] = all[l][i];
  });
}

// N values a lane carries through the butterfly.
template <int N>
struct Values {
  float v[N];
};

// The steps at distances Lanes / 2 .. 1 over N values a lane, `Step{}(i, own, other)` combining
// value i.
template <int N, class Step, int Lanes = 32>
inline void run_steps(float (&v)[N]) {
  Values<N> mine;
  for (int i = 0; i < N; ++i) mine.v[i] = v[i];
  once(mine, [](Values<N>* const* lanes) {
    float cur[N][32], next[N][32];
    for (int l = 0; l < 32; ++l)
      for (int i = 0; i < N; ++i) cur[i][l] = lanes[l]->v[i];
    for (int d = Lanes / 2; d >= 1; d /= 2) {
      for (int i = 0; i < N; ++i)
        for (int l = 0; l < 32; ++l) next[i][l] = Step{}(i, cur[i][l], cur[i][l ^ d]);
      for (int i = 0; i < N; ++i)
        for (int l = 0; l < 32; ++l) cur[i][l] = next[i][l];
    }
    for (int l = 0; l < 32; ++l)
      for (int i = 0; i < N; ++i) lanes[l]->v[i] = cur[i][l];
  });
  for (int i = 0; i < N; ++i) v[i] = mine.v[i];
}

// Value i through the i-th of Ops.
template <class... Ops>
struct EachOwn {
  float operator()(int i, float own, float other) const {
    float r = 0.0f;
    int k = 0;
    ((void)(k++ == i ? (r = Ops{}(own, other), 0) : 0), ...);
    return r;
  }
};
// Every value through Op.
template <class Op>
struct AllBy {
  float operator()(int, float own, float other) const { return Op{}(own, other); }
};

// One value a lane per operation, in their order.
template <int Lanes, class... Ops>
inline void run(float (&v)[sizeof...(Ops)]) {
  run_steps<static_cast<int>(sizeof...(Ops)), EachOwn<Ops...>, Lanes>(v);
}

}  // namespace butterfly_host
#endif

// The steps the kernels take: own value plus the other, and the larger of the two (fmaxf: a
// NaN loses to a number).
struct ButterflyAdd {
  __device__ __forceinline__ float operator()(float own, float other) const { return own + other; }
};
struct ButterflyMax {
  __device__ __forceinline__ float operator()(float own, float other) const { return fmaxf(own, other); }
};

// v through the butterfly with step `Op` (an empty type: `Op{}(own, other)`), over groups of
// `Lanes` lanes (a power of two up to 32: the distances Lanes / 2 .. 1).
template <class Op, int Lanes = 32>
__device__ __forceinline__ float butterfly(float v) {
  static_assert(Lanes >= 2 && Lanes <= 32 && (Lanes & (Lanes - 1)) == 0, "a lane group is a power of two up to 32");
#if defined(__CUDACC__)
  for (int d = Lanes / 2; d >= 1; d /= 2) v = Op{}(v, __shfl_xor_sync(0xffffffffu, v, d));
  return v;
#else
  float x[1] = {v};
  butterfly_host::run<Lanes, Op>(x);
  return x[0];
#endif
}

// Two values through one butterfly, a's shuffle then b's at each distance.
template <class OpA, class OpB, int Lanes = 32>
__device__ __forceinline__ void butterfly2(float& a, float& b) {
  static_assert(Lanes >= 2 && Lanes <= 32 && (Lanes & (Lanes - 1)) == 0, "a lane group is a power of two up to 32");
#if defined(__CUDACC__)
  for (int d = Lanes / 2; d >= 1; d /= 2) {
    a = OpA{}(a, __shfl_xor_sync(0xffffffffu, a, d));
    b = OpB{}(b, __shfl_xor_sync(0xffffffffu, b, d));
  }
#else
  float x[2] = {a, b};
  butterfly_host::run<Lanes, OpA, OpB>(x);
  a = x[0];
  b = x[1];
#endif
}

// Each of N values through its own butterfly with step `Op`, value 0 first (its five shuffles,
// then value 1's, ...).
template <class Op, int N>
__device__ __forceinline__ void butterflies(float (&v)[N]) {
#if defined(__CUDACC__)
  for (int i = 0; i < N; ++i)
    for (int d = 16; d >= 1; d /= 2) v[i] = Op{}(v[i], __shfl_xor_sync(0xffffffffu, v[i], d));
#else
  butterfly_host::run_steps<N, butterfly_host::AllBy<Op>>(v);
#endif
}

// The sum and maximum of v over the lane group (the warp by default), on every lane of it.
template <int Lanes = 32>
__device__ __forceinline__ float butterfly_sum(float v) {
  return butterfly<ButterflyAdd, Lanes>(v);
}
template <int Lanes = 32>
__device__ __forceinline__ float butterfly_max(float v) {
  return butterfly<ButterflyMax, Lanes>(v);
}

}  // namespace trevik::kernels
