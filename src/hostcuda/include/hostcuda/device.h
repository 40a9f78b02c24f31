// Host flavour: the device side of CUDA C++ (qualifiers, indices, barriers, warp collectives,
// atomics, fences, clocks and the bit and math intrinsics).
//
// Each block of a grid runs on one OS thread; its CUDA threads are fibers on that thread which
// switch at every barrier, warp collective, __nanosleep and clock read. `__shared__` variables
// are `static thread_local`: every block's OS thread has its own copy, which lives as long as
// that thread and is reused by the next block it runs (like shared memory, it is not cleared).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__SSSE3__)  // the byte shuffle of __byte_perm, the widening product of __dp4a
#include <smmintrin.h>  // SSE4.1, and SSSE3 below it
#endif

#include "vector_types.h"

// Kernels, and the call that starts one on a device thread, return through an indirect jump
// (`__x86_return_thunk`, exec.cpp), as the waits do: a thread that waited was resumed by another
// thread's switch, which left the processor's return predictions to that thread's calls, so a
// plain return at a kernel's end goes astray at nearly every thread that waited; the jump's guess
// follows where that return went last.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__CET__) && !defined(_WIN32)
#define HOSTCUDA_JUMP_RETURNS 1
#define HOSTCUDA_JUMP_RETURN __attribute__((function_return("thunk-extern")))
#else
#define HOSTCUDA_JUMP_RETURN
#endif

#define __global__ HOSTCUDA_JUMP_RETURN
#define __device__
#define __host__
#define __constant__
#define __managed__
#define __shared__ static thread_local
#define __grid_constant__
// A hint here, as `inline`: forcing every device helper into every caller (the big tile and
// dot bodies are called from several places of each kernel instance) multiplied the compile
// time of the kernel families several times over, and what the compiler inlines on its own
// computes the same values.
#define __forceinline__ inline
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)
#define __cluster_dims__(...)

namespace trevik::hostcuda {

// What a device thread sees of itself; the executor keeps more behind it.
struct DeviceThread {
  uint3 thread_idx;
  unsigned linear;  // linear index within the block
  unsigned lane;    // linear % 32
  unsigned warp;    // linear / 32
};

// What a device thread sees of its block and grid.
struct DeviceBlock {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  unsigned char* dynamic_smem;
  size_t dynamic_smem_bytes;
};

// Constant-initialised (as the index variables below): device code reads them without asking
// for a dynamic initialisation first.
extern constinit thread_local DeviceThread* tl_thread;
extern constinit thread_local DeviceBlock* tl_block;

// Barriers: mode 0 plain, 1 count, 2 and, 3 or. Returns the reduced predicate.
int block_barrier(int mode, int predicate);
void named_barrier(unsigned id, unsigned thread_count);

// One warp collective: every lane of `mask` contributes `value`; the call returns when all of
// them (or their exits) have arrived. `values` holds every lane's contribution, `arrived` the
// lanes that took part.
struct WarpExchange {
  const std::uint64_t* values;
  unsigned arrived;
};
WarpExchange warp_exchange(unsigned mask, std::uint64_t value);
// A warp collective whose result is computed once: every lane passes a pointer to its own
// operands and results (as `value`), and the last lane to arrive runs `compute` over all of them
// (null for lanes that have exited) before any lane continues. Tensor-core products and matrix
// loads work this way.
using WarpCompute = void (*)(void* const* lanes, unsigned arrived);
WarpExchange warp_collective(unsigned mask, std::uint64_t value, WarpCompute compute);

// cp.async: the copy is queued on the issuing thread and performed when a wait (or an mbarrier
// arrive that tracks the thread's copies, or the thread's exit) needs it, so that a kernel that
// reads the destination before waiting sees stale bytes here as it may on a card.
void async_copy(void* dst, const void* src, unsigned bytes, unsigned fill);
void async_copy_commit();
void async_copy_wait(unsigned newest_pending);  // all but the newest `newest_pending` groups done
void async_copy_complete_all();                 // every copy of the thread, committed or not
unsigned warp_active_mask();

void device_sleep(unsigned ns);
unsigned long long device_globaltimer_ns();
long long device_clock();
[[noreturn]] void device_trap();

template <class T>
inline std::uint64_t to_bits64(const T& v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable_v<T>, "shuffle of a type wider than 8 bytes");
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}
template <class T>
inline T from_bits64(std::uint64_t b) {
  T v;
  std::memcpy(&v, &b, sizeof(T));
  return v;
}

}  // namespace trevik::hostcuda

// The built-in index variables. The executor sets them for the running device thread at every
// fiber switch (the block's OS thread runs one fiber at a time).
extern constinit thread_local uint3 threadIdx;
extern constinit thread_local uint3 blockIdx;
extern constinit thread_local dim3 blockDim;
extern constinit thread_local dim3 gridDim;
inline constexpr int warpSize = 32;

// ---- barriers and warp collectives -------------------------------------------------------

inline void __syncthreads() { ::trevik::hostcuda::block_barrier(0, 0); }
inline int __syncthreads_count(int predicate) { return ::trevik::hostcuda::block_barrier(1, predicate != 0); }
inline int __syncthreads_and(int predicate) { return ::trevik::hostcuda::block_barrier(2, predicate != 0); }
inline int __syncthreads_or(int predicate) { return ::trevik::hostcuda::block_barrier(3, predicate != 0); }
inline void __syncwarp(unsigned mask = 0xffffffffu) { ::trevik::hostcuda::warp_exchange(mask, 0); }
inline unsigned __activemask() { return ::trevik::hostcuda::warp_active_mask(); }

inline unsigned __ballot_sync(unsigned mask, int predicate) {
  auto x = ::trevik::hostcuda::warp_exchange(mask, predicate != 0);
  unsigned r = 0;
  for (unsigned l = 0; l < 32; ++l)
    if (((x.arrived & mask) >> l) & 1u && x.values[l]) r |= 1u << l;
  return r;
}
inline int __all_sync(unsigned mask, int predicate) {
  auto x = ::trevik::hostcuda::warp_exchange(mask, predicate != 0);
  for (unsigned l = 0; l < 32; ++l)
    if (((x.arrived & mask) >> l) & 1u && !x.values[l]) return 0;
  return 1;
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __uni_sync(unsigned mask, int predicate) {
  unsigned b = __ballot_sync(mask, predicate);
  return b == 0 || b == (mask & ::trevik::hostcuda::warp_active_mask());
}

template <class T>
inline T __shfl_sync(unsigned mask, T var, int srcLane, int width = warpSize) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(var));
  unsigned lane = tl_thread->lane;
  unsigned w = static_cast<unsigned>(width);
  unsigned src = (lane & ~(w - 1)) + (static_cast<unsigned>(srcLane) & (w - 1));
  return from_bits64<T>(x.values[src & 31]);
}
template <class T>
inline T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(var));
  unsigned lane = tl_thread->lane;
  unsigned w = static_cast<unsigned>(width);
  unsigned base = lane & ~(w - 1);
  if (lane < base + delta) return var;
  return from_bits64<T>(x.values[(lane - delta) & 31]);
}
template <class T>
inline T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = warpSize) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(var));
  unsigned lane = tl_thread->lane;
  unsigned w = static_cast<unsigned>(width);
  unsigned base = lane & ~(w - 1);
  if (lane + delta >= base + w) return var;
  return from_bits64<T>(x.values[(lane + delta) & 31]);
}
template <class T>
inline T __shfl_xor_sync(unsigned mask, T var, int laneMask, int width = warpSize) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(var));
  unsigned lane = tl_thread->lane;
  unsigned w = static_cast<unsigned>(width);
  unsigned base = lane & ~(w - 1);
  unsigned src = lane ^ static_cast<unsigned>(laneMask);
  if (src >= base + w) return var;
  return from_bits64<T>(x.values[src & 31]);
}

template <class T>
inline unsigned __match_any_sync(unsigned mask, T value) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(value));
  unsigned me = tl_thread->lane, r = 0;
  for (unsigned l = 0; l < 32; ++l)
    if (((x.arrived & mask) >> l) & 1u && x.values[l] == x.values[me]) r |= 1u << l;
  return r;
}
template <class T>
inline unsigned __match_all_sync(unsigned mask, T value, int* pred) {
  using namespace ::trevik::hostcuda;
  auto x = warp_exchange(mask, to_bits64(value));
  unsigned me = tl_thread->lane;
  for (unsigned l = 0; l < 32; ++l)
    if (((x.arrived & mask) >> l) & 1u && x.values[l] != x.values[me]) {
      *pred = 0;
      return 0;
    }
  *pred = 1;
  return mask;
}

#define HOSTCUDA_WARP_REDUCE(NAME, T, OP, INIT)                                      \
  inline T NAME(unsigned mask, T value) {                                            \
    auto x = ::trevik::hostcuda::warp_exchange(mask, static_cast<std::uint32_t>(value)); \
    T r = INIT;                                                                      \
    for (unsigned l = 0; l < 32; ++l)                                                \
      if (((x.arrived & mask) >> l) & 1u) {                                          \
        T v = static_cast<T>(static_cast<std::uint32_t>(x.values[l]));               \
        r = OP;                                                                      \
      }                                                                              \
    return r;                                                                        \
  }
HOSTCUDA_WARP_REDUCE(__reduce_add_sync, unsigned, r + v, 0u)
HOSTCUDA_WARP_REDUCE(__reduce_add_sync, int, static_cast<int>(static_cast<unsigned>(r) + static_cast<unsigned>(v)), 0)
HOSTCUDA_WARP_REDUCE(__reduce_min_sync, unsigned, (v < r ? v : r), 0xffffffffu)
HOSTCUDA_WARP_REDUCE(__reduce_min_sync, int, (v < r ? v : r), 0x7fffffff)
HOSTCUDA_WARP_REDUCE(__reduce_max_sync, unsigned, (v > r ? v : r), 0u)
HOSTCUDA_WARP_REDUCE(__reduce_max_sync, int, (v > r ? v : r), static_cast<int>(0x80000000u))
HOSTCUDA_WARP_REDUCE(__reduce_and_sync, unsigned, r & v, 0xffffffffu)
HOSTCUDA_WARP_REDUCE(__reduce_or_sync, unsigned, r | v, 0u)
HOSTCUDA_WARP_REDUCE(__reduce_xor_sync, unsigned, r ^ v, 0u)
#undef HOSTCUDA_WARP_REDUCE

// ---- time, sleep, traps, fences ----------------------------------------------------------

inline void __nanosleep(unsigned ns) { ::trevik::hostcuda::device_sleep(ns); }
inline long long clock64() { return ::trevik::hostcuda::device_clock(); }
[[noreturn]] inline void __trap() { ::trevik::hostcuda::device_trap(); }
// The thread sanitizer does not model standalone fences (and GCC refuses them
// under it); there a fence is a sequentially consistent read-modify-write of one
// shared word, which it does model.
#if defined(__SANITIZE_THREAD__)
inline void hostcuda_fence() {
  static int word = 0;
  __atomic_fetch_add(&word, 0, __ATOMIC_SEQ_CST);
}
#else
inline void hostcuda_fence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#endif
inline void __threadfence_block() { hostcuda_fence(); }
inline void __threadfence() { hostcuda_fence(); }
inline void __threadfence_system() { hostcuda_fence(); }
// Loads and stores with cache hints: plain accesses here.
template <class T>
inline T __ldg(const T* p) { return *p; }
template <class T>
inline T __ldca(const T* p) { return *p; }
template <class T>
inline T __ldcg(const T* p) { return *p; }
template <class T>
inline T __ldcs(const T* p) { return *p; }
template <class T>
inline T __ldlu(const T* p) { return *p; }
// The volatile-cached load reads memory afresh each time: kernels poll rows with it that another
// card, the host or a pool thread writes meanwhile. Here it is a relaxed atomic load of each word
// (the card's reads are not torn within a word either), which the compiler neither merges nor
// hoists and which the thread sanitizer sees as the atomic access it stands for.
namespace trevik::hostcuda {
template <class T>
inline T load_word_relaxed(const T* p) {
  T v;
  __atomic_load(p, &v, __ATOMIC_RELAXED);
  return v;
}
}  // namespace trevik::hostcuda
template <class T>
inline T __ldcv(const T* p) {
  if constexpr ((std::is_arithmetic_v<T> || std::is_pointer_v<T>) && sizeof(T) <= 8)
    return ::trevik::hostcuda::load_word_relaxed(p);
  else
    return *const_cast<const volatile T*>(p);
}
// The 16-byte forms: four 32-bit loads, as the card's four words.
inline float4 __ldcv(const float4* p) {
  const float* f = reinterpret_cast<const float*>(p);
  using ::trevik::hostcuda::load_word_relaxed;
  return float4{load_word_relaxed(f), load_word_relaxed(f + 1), load_word_relaxed(f + 2), load_word_relaxed(f + 3)};
}
inline uint4 __ldcv(const uint4* p) {
  const unsigned* u = reinterpret_cast<const unsigned*>(p);
  using ::trevik::hostcuda::load_word_relaxed;
  return uint4{load_word_relaxed(u), load_word_relaxed(u + 1), load_word_relaxed(u + 2), load_word_relaxed(u + 3)};
}
template <class T>
inline void __stwb(T* p, T v) { *p = v; }
template <class T>
inline void __stcg(T* p, T v) { *p = v; }
template <class T>
inline void __stcs(T* p, T v) { *p = v; }
template <class T>
inline void __stwt(T* p, T v) { *p = v; }

// ---- atomics (global and shared memory; scopes are all as strong as system scope) --------

namespace trevik::hostcuda {
template <class T, class F>
inline T atomic_update(T* address, F f) {
  T old = __atomic_load_n(address, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(address, &old, f(old), false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}
template <class F>
inline float atomic_update_float(float* address, F f) {
  auto* u = reinterpret_cast<std::uint32_t*>(address);
  std::uint32_t old = __atomic_load_n(u, __ATOMIC_RELAXED);
  for (;;) {
    float o;
    std::memcpy(&o, &old, 4);
    float n = f(o);
    std::uint32_t nb;
    std::memcpy(&nb, &n, 4);
    if (__atomic_compare_exchange_n(u, &old, nb, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return o;
  }
}
template <class F>
inline double atomic_update_double(double* address, F f) {
  auto* u = reinterpret_cast<std::uint64_t*>(address);
  std::uint64_t old = __atomic_load_n(u, __ATOMIC_RELAXED);
  for (;;) {
    double o;
    std::memcpy(&o, &old, 8);
    double n = f(o);
    std::uint64_t nb;
    std::memcpy(&nb, &n, 8);
    if (__atomic_compare_exchange_n(u, &old, nb, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) return o;
  }
}
}  // namespace trevik::hostcuda

#define HOSTCUDA_ATOMICS_FOR_SCOPE(SFX)                                                                      \
  inline int atomicAdd##SFX(int* a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }           \
  inline unsigned atomicAdd##SFX(unsigned* a, unsigned v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); } \
  inline unsigned long long atomicAdd##SFX(unsigned long long* a, unsigned long long v) {                   \
    return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);                                                       \
  }                                                                                                          \
  inline float atomicAdd##SFX(float* a, float v) {                                                          \
    return ::trevik::hostcuda::atomic_update_float(a, [v](float o) { return o + v; });                       \
  }                                                                                                          \
  inline double atomicAdd##SFX(double* a, double v) {                                                       \
    return ::trevik::hostcuda::atomic_update_double(a, [v](double o) { return o + v; });                     \
  }                                                                                                          \
  inline int atomicSub##SFX(int* a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }           \
  inline unsigned atomicSub##SFX(unsigned* a, unsigned v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); } \
  inline int atomicExch##SFX(int* a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }         \
  inline unsigned atomicExch##SFX(unsigned* a, unsigned v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); } \
  inline unsigned long long atomicExch##SFX(unsigned long long* a, unsigned long long v) {                  \
    return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST);                                                      \
  }                                                                                                          \
  inline float atomicExch##SFX(float* a, float v) {                                                         \
    return ::trevik::hostcuda::atomic_update_float(a, [v](float) { return v; });                             \
  }                                                                                                          \
  inline int atomicMin##SFX(int* a, int v) {                                                                 \
    return ::trevik::hostcuda::atomic_update(a, [v](int o) { return v < o ? v : o; });                       \
  }                                                                                                          \
  inline unsigned atomicMin##SFX(unsigned* a, unsigned v) {                                                  \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned o) { return v < o ? v : o; });                  \
  }                                                                                                          \
  inline long long atomicMin##SFX(long long* a, long long v) {                                               \
    return ::trevik::hostcuda::atomic_update(a, [v](long long o) { return v < o ? v : o; });                 \
  }                                                                                                          \
  inline unsigned long long atomicMin##SFX(unsigned long long* a, unsigned long long v) {                   \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned long long o) { return v < o ? v : o; });        \
  }                                                                                                          \
  inline int atomicMax##SFX(int* a, int v) {                                                                 \
    return ::trevik::hostcuda::atomic_update(a, [v](int o) { return v > o ? v : o; });                       \
  }                                                                                                          \
  inline unsigned atomicMax##SFX(unsigned* a, unsigned v) {                                                  \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned o) { return v > o ? v : o; });                  \
  }                                                                                                          \
  inline long long atomicMax##SFX(long long* a, long long v) {                                               \
    return ::trevik::hostcuda::atomic_update(a, [v](long long o) { return v > o ? v : o; });                 \
  }                                                                                                          \
  inline unsigned long long atomicMax##SFX(unsigned long long* a, unsigned long long v) {                   \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned long long o) { return v > o ? v : o; });        \
  }                                                                                                          \
  inline unsigned atomicInc##SFX(unsigned* a, unsigned v) {                                                  \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned o) { return o >= v ? 0u : o + 1u; });           \
  }                                                                                                          \
  inline unsigned atomicDec##SFX(unsigned* a, unsigned v) {                                                  \
    return ::trevik::hostcuda::atomic_update(a, [v](unsigned o) { return (o == 0u || o > v) ? v : o - 1u; }); \
  }                                                                                                          \
  inline int atomicCAS##SFX(int* a, int c, int v) {                                                          \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
    return c;                                                                                                \
  }                                                                                                          \
  inline unsigned atomicCAS##SFX(unsigned* a, unsigned c, unsigned v) {                                     \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
    return c;                                                                                                \
  }                                                                                                          \
  inline unsigned long long atomicCAS##SFX(unsigned long long* a, unsigned long long c, unsigned long long v) { \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
    return c;                                                                                                \
  }                                                                                                          \
  inline unsigned short atomicCAS##SFX(unsigned short* a, unsigned short c, unsigned short v) {             \
    __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);                        \
    return c;                                                                                                \
  }                                                                                                          \
  inline int atomicAnd##SFX(int* a, int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }           \
  inline unsigned atomicAnd##SFX(unsigned* a, unsigned v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); } \
  inline unsigned long long atomicAnd##SFX(unsigned long long* a, unsigned long long v) {                   \
    return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST);                                                       \
  }                                                                                                          \
  inline int atomicOr##SFX(int* a, int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }             \
  inline unsigned atomicOr##SFX(unsigned* a, unsigned v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); } \
  inline unsigned long long atomicOr##SFX(unsigned long long* a, unsigned long long v) {                    \
    return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST);                                                        \
  }                                                                                                          \
  inline int atomicXor##SFX(int* a, int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }           \
  inline unsigned atomicXor##SFX(unsigned* a, unsigned v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); } \
  inline unsigned long long atomicXor##SFX(unsigned long long* a, unsigned long long v) {                   \
    return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST);                                                       \
  }

HOSTCUDA_ATOMICS_FOR_SCOPE()
HOSTCUDA_ATOMICS_FOR_SCOPE(_block)
HOSTCUDA_ATOMICS_FOR_SCOPE(_system)
#undef HOSTCUDA_ATOMICS_FOR_SCOPE

// ---- bit intrinsics ----------------------------------------------------------------------

inline int __popc(unsigned x) { return __builtin_popcount(x); }
inline int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned>(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
inline unsigned long long __brevll(unsigned long long x) {
  return (static_cast<unsigned long long>(__brev(static_cast<unsigned>(x))) << 32) | __brev(static_cast<unsigned>(x >> 32));
}
namespace trevik::hostcuda {
// Each result byte is the byte of {y, x} the low three bits of its selector nibble name, written
// out byte by byte.
inline unsigned byte_perm_bytes(unsigned x, unsigned y, unsigned s) {
  const unsigned long long v = (static_cast<unsigned long long>(y) << 32) | x;
  const auto pick = [v](unsigned nibble) { return static_cast<unsigned>(v >> (8 * (nibble & 7u))) & 0xffu; };
  return pick(s) | pick(s >> 4) << 8 | pick(s >> 8) << 16 | pick(s >> 12) << 24;
}
#if defined(__SSSE3__)
// The same bytes in one byte shuffle: the selector nibbles' low three bits spread to the control
// bytes, {y, x} in the low half of a vector (its high half and control bytes 4 .. 15 are zero).
// The 4-bit code lookups (FP4, IQ4_NL) take three of these per four codes.
inline __attribute__((always_inline)) unsigned byte_perm_shuffle(unsigned x, unsigned y, unsigned s) {
  const unsigned control = (s & 0x7u) | ((s << 4) & 0x700u) | ((s << 8) & 0x70000u) | ((s << 12) & 0x7000000u);
  const __m128i v = _mm_cvtsi64_si128(static_cast<long long>((static_cast<unsigned long long>(y) << 32) | x));
  return static_cast<unsigned>(_mm_cvtsi128_si32(_mm_shuffle_epi8(v, _mm_cvtsi32_si128(static_cast<int>(control)))));
}
#endif
}  // namespace trevik::hostcuda
// Inlined always: the vector and byte forms differ between units built with and without the
// vector instructions, and no unit should call another unit's copy.
inline __attribute__((always_inline)) unsigned __byte_perm(unsigned x, unsigned y, unsigned s) {
#if defined(__SSSE3__)
  return ::trevik::hostcuda::byte_perm_shuffle(x, y, s);
#else
  return ::trevik::hostcuda::byte_perm_bytes(x, y, s);
#endif
}
inline unsigned __funnelshift_l(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>((v << (shift & 31)) >> 32);
}
inline unsigned __funnelshift_lc(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  unsigned s = shift > 32 ? 32 : shift;
  return static_cast<unsigned>((v << s) >> 32);
}
inline unsigned __funnelshift_r(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned>(v >> (shift & 31));
}
inline unsigned __funnelshift_rc(unsigned lo, unsigned hi, unsigned shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  unsigned s = shift > 32 ? 32 : shift;
  return static_cast<unsigned>(v >> s);
}
inline unsigned __umulhi(unsigned a, unsigned b) {
  return static_cast<unsigned>((static_cast<unsigned long long>(a) * b) >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>((static_cast<long long>(a) * b) >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>((static_cast<__int128>(a) * b) >> 64);
}
inline int __mul24(int a, int b) {
  return static_cast<int>(static_cast<unsigned>((a << 8) >> 8) * static_cast<unsigned>((b << 8) >> 8));
}
namespace trevik::hostcuda {
// Written out byte by byte and summed as unsigned words, so that a sum past the int range wraps as
// it does on a card.
inline int dp4a_bytes(int a, int b, int c) {
  const unsigned p0 = static_cast<unsigned>(static_cast<signed char>(a) * static_cast<signed char>(b));
  const unsigned p1 = static_cast<unsigned>(static_cast<signed char>(a >> 8) * static_cast<signed char>(b >> 8));
  const unsigned p2 = static_cast<unsigned>(static_cast<signed char>(a >> 16) * static_cast<signed char>(b >> 16));
  const unsigned p3 = static_cast<unsigned>(static_cast<signed char>(a >> 24) * static_cast<signed char>(b >> 24));
  return static_cast<int>(static_cast<unsigned>(c) + p0 + p1 + p2 + p3);
}
#if defined(__SSE4_1__)
// The same sum in vector steps: the bytes widened to 16 bits, multiplied and added in pairs
// (each pair's sum, at most 2 x 128 x 128, is exact in 32 bits), the two pair sums added, then
// c added as an unsigned word: addition modulo 2^32 in any order gives the bits of the
// byte-by-byte sum.
inline __attribute__((always_inline)) int dp4a_vector(int a, int b, int c) {
  const __m128i x = _mm_cvtepi8_epi16(_mm_cvtsi32_si128(a));
  const __m128i y = _mm_cvtepi8_epi16(_mm_cvtsi32_si128(b));
  const __m128i pairs = _mm_madd_epi16(x, y);
  const __m128i sum = _mm_add_epi32(pairs, _mm_srli_epi64(pairs, 32));
  return static_cast<int>(static_cast<unsigned>(c) + static_cast<unsigned>(_mm_cvtsi128_si32(sum)));
}
#endif
}  // namespace trevik::hostcuda
inline __attribute__((always_inline)) int __dp4a(int a, int b, int c) {
#if defined(__SSE4_1__)
  return ::trevik::hostcuda::dp4a_vector(a, b, c);
#else
  return ::trevik::hostcuda::dp4a_bytes(a, b, c);
#endif
}
inline unsigned __dp4a(unsigned a, unsigned b, unsigned c) {
  return c + (a & 0xffu) * (b & 0xffu) + ((a >> 8) & 0xffu) * ((b >> 8) & 0xffu) +
         ((a >> 16) & 0xffu) * ((b >> 16) & 0xffu) + (a >> 24) * (b >> 24);
}
inline int __dp4a(char4 a, char4 b, int c) {
  return c + a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
}
inline unsigned __dp4a(uchar4 a, uchar4 b, unsigned c) {
  return c + unsigned(a.x) * b.x + unsigned(a.y) * b.y + unsigned(a.z) * b.z + unsigned(a.w) * b.w;
}
inline int __dp2a_lo(int a, int b, int c) {
  return c + static_cast<short>(a) * static_cast<int>(static_cast<signed char>(b)) +
         static_cast<short>(a >> 16) * static_cast<int>(static_cast<signed char>(b >> 8));
}
inline int __dp2a_hi(int a, int b, int c) {
  return c + static_cast<short>(a) * static_cast<int>(static_cast<signed char>(b >> 16)) +
         static_cast<short>(a >> 16) * static_cast<int>(static_cast<signed char>(b >> 24));
}

// ---- reinterpretation and conversions ----------------------------------------------------

inline float __int_as_float(int x) { float f; std::memcpy(&f, &x, 4); return f; }
inline int __float_as_int(float x) { int i; std::memcpy(&i, &x, 4); return i; }
inline float __uint_as_float(unsigned x) { float f; std::memcpy(&f, &x, 4); return f; }
inline unsigned __float_as_uint(float x) { unsigned i; std::memcpy(&i, &x, 4); return i; }
inline double __longlong_as_double(long long x) { double d; std::memcpy(&d, &x, 8); return d; }
inline long long __double_as_longlong(double x) { long long i; std::memcpy(&i, &x, 8); return i; }
inline int __double2hiint(double x) { return static_cast<int>(__double_as_longlong(x) >> 32); }
inline int __double2loint(double x) { return static_cast<int>(__double_as_longlong(x)); }
inline double __hiloint2double(int hi, int lo) {
  return __longlong_as_double(static_cast<long long>((static_cast<unsigned long long>(static_cast<unsigned>(hi)) << 32) |
                                                      static_cast<unsigned>(lo)));
}

namespace trevik::hostcuda {
// Float to integer with CUDA's rules: NaN gives 0, out-of-range values saturate.
template <class I>
inline I float_to_int(double r) {
  if (std::isnan(r)) return 0;
  if (r <= static_cast<double>(std::numeric_limits<I>::min())) return std::numeric_limits<I>::min();
  if (r >= static_cast<double>(std::numeric_limits<I>::max())) return std::numeric_limits<I>::max();
  return static_cast<I>(r);
}
}  // namespace trevik::hostcuda

inline int __float2int_rn(float x) { return ::trevik::hostcuda::float_to_int<int>(std::nearbyint(static_cast<double>(x))); }
inline int __float2int_rz(float x) { return ::trevik::hostcuda::float_to_int<int>(std::trunc(static_cast<double>(x))); }
inline int __float2int_rd(float x) { return ::trevik::hostcuda::float_to_int<int>(std::floor(static_cast<double>(x))); }
inline int __float2int_ru(float x) { return ::trevik::hostcuda::float_to_int<int>(std::ceil(static_cast<double>(x))); }
inline unsigned __float2uint_rn(float x) { return ::trevik::hostcuda::float_to_int<unsigned>(std::nearbyint(static_cast<double>(x))); }
inline unsigned __float2uint_rz(float x) { return ::trevik::hostcuda::float_to_int<unsigned>(std::trunc(static_cast<double>(x))); }
inline long long __float2ll_rn(float x) { return ::trevik::hostcuda::float_to_int<long long>(std::nearbyint(static_cast<double>(x))); }
inline long long __float2ll_rz(float x) { return ::trevik::hostcuda::float_to_int<long long>(std::trunc(static_cast<double>(x))); }
inline int __double2int_rn(double x) { return ::trevik::hostcuda::float_to_int<int>(std::nearbyint(x)); }
inline int __double2int_rz(double x) { return ::trevik::hostcuda::float_to_int<int>(std::trunc(x)); }
inline float __int2float_rn(int x) { return static_cast<float>(x); }
inline float __uint2float_rn(unsigned x) { return static_cast<float>(x); }
inline float __ll2float_rn(long long x) { return static_cast<float>(x); }
inline float __double2float_rn(double x) { return static_cast<float>(x); }

// ---- math intrinsics (single rounding, no fast-math; approximate forms are exact here) ----

inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fsub_rn(float a, float b) { return a - b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __fdiv_rn(float a, float b) { return a / b; }
inline float __fmaf_rn(float a, float b, float c) { return std::fmaf(a, b, c); }
inline float __frcp_rn(float a) { return 1.0f / a; }
inline float __fsqrt_rn(float a) { return std::sqrt(a); }
inline float __frsqrt_rn(float a) { return 1.0f / std::sqrt(a); }
inline double __dadd_rn(double a, double b) { return a + b; }
inline double __dmul_rn(double a, double b) { return a * b; }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline float __fdividef(float a, float b) { return a / b; }
// Directed rounding: the round-to-nearest result, moved one step when the exact error (an
// error-free transform) lies on the other side.
namespace trevik::hostcuda {
inline double sum_error(double a, double b, double s) {
  const double bb = s - a;
  return (a - (s - bb)) + (b - bb);
}
// The float nearest to s (a double carrying the exact value s + e) rounded up or down.
inline float float_directed(double s, double e, bool up) {
  float f = static_cast<float>(s);
  if (std::isnan(s)) return f;
  const double fd = static_cast<double>(f);
  if (up && (fd < s || (fd == s && e > 0))) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  if (!up && (fd > s || (fd == s && e < 0))) f = std::nextafter(f, -std::numeric_limits<float>::infinity());
  return f;
}
}  // namespace trevik::hostcuda
inline double __dadd_ru(double a, double b) {
  const double s = a + b;
  if (!std::isfinite(s)) return s;
  return ::trevik::hostcuda::sum_error(a, b, s) > 0 ? std::nextafter(s, std::numeric_limits<double>::infinity()) : s;
}
inline double __dmul_ru(double a, double b) {
  const double p = a * b;
  if (!std::isfinite(p)) return p;
  return std::fma(a, b, -p) > 0 ? std::nextafter(p, std::numeric_limits<double>::infinity()) : p;
}
inline double __dsqrt_ru(double x) {
  const double r = std::sqrt(x);
  if (!(r > 0) || !std::isfinite(r)) return r;
  return std::fma(r, r, -x) < 0 ? std::nextafter(r, std::numeric_limits<double>::infinity()) : r;
}
inline float __double2float_ru(double x) { return ::trevik::hostcuda::float_directed(x, 0.0, true); }
inline float __double2float_rd(double x) { return ::trevik::hostcuda::float_directed(x, 0.0, false); }
inline float __fadd_ru(float a, float b) {
  const double s = static_cast<double>(a) + b;
  return ::trevik::hostcuda::float_directed(s, ::trevik::hostcuda::sum_error(a, b, s), true);
}
inline float __fadd_rd(float a, float b) {
  const double s = static_cast<double>(a) + b;
  return ::trevik::hostcuda::float_directed(s, ::trevik::hostcuda::sum_error(a, b, s), false);
}
inline float __fsub_rd(float a, float b) { return __fadd_rd(a, -b); }
inline float __fmaf_ru(float a, float b, float c) {
  const double p = static_cast<double>(a) * b;  // exact
  const double s = p + c;
  return ::trevik::hostcuda::float_directed(s, ::trevik::hostcuda::sum_error(p, c, s), true);
}
inline float __expf(float a) { return std::exp(a); }
inline float __exp10f(float a) { return std::pow(10.0f, a); }
inline float __logf(float a) { return std::log(a); }
inline float __log2f(float a) { return std::log2(a); }
inline float __log10f(float a) { return std::log10(a); }
inline float __powf(float a, float b) { return std::pow(a, b); }
inline float __sinf(float a) { return std::sin(a); }
inline float __cosf(float a) { return std::cos(a); }
inline float __tanf(float a) { return std::tan(a); }
inline void __sincosf(float a, float* s, float* c) { *s = std::sin(a); *c = std::cos(a); }
inline void sincosf(float a, float* s, float* c) { *s = std::sin(a); *c = std::cos(a); }
inline float rsqrtf(float a) { return 1.0f / std::sqrt(a); }
inline double rsqrt(double a) { return 1.0 / std::sqrt(a); }
inline float exp10f(float a) { return std::pow(10.0f, a); }
inline float __saturatef(float a) {
  if (std::isnan(a)) return 0.0f;
  return a < 0.0f ? 0.0f : (a > 1.0f ? 1.0f : a);
}

inline int min(int a, int b) { return a < b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }
inline long min(long a, long b) { return a < b ? a : b; }
inline unsigned long min(unsigned long a, unsigned long b) { return a < b ? a : b; }
inline unsigned min(int a, unsigned b) { return min(static_cast<unsigned>(a), b); }
inline unsigned min(unsigned a, int b) { return min(a, static_cast<unsigned>(b)); }
inline long max(long a, long b) { return a > b ? a : b; }
inline unsigned long max(unsigned long a, unsigned long b) { return a > b ? a : b; }
inline unsigned max(int a, unsigned b) { return max(static_cast<unsigned>(a), b); }
inline unsigned max(unsigned a, int b) { return max(a, static_cast<unsigned>(b)); }
inline unsigned umin(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned umax(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long llmin(long long a, long long b) { return a < b ? a : b; }
inline long long llmax(long long a, long long b) { return a > b ? a : b; }
