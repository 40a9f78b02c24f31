// The ernie55 host hand-off kernels: word uploads through the kernel parameters, the host-word
// wait with its mark, and the paced L2 read-ahead.
#include <cstring>
#include <stdexcept>

#include "models/ernie55/kernels/handoff.h"
#include "trevik/kernels/async_copy.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::ernie55 {
namespace {

constexpr int kMaxWords = 1024;
constexpr uint64_t kChunk = 131072;
constexpr uint64_t kPiece = 32768;
constexpr int kAheadBlocks = 32;
constexpr uint32_t kFoldMark = 0x9E3779B9u;

struct PutWords {
  int32_t w[kMaxWords];
};

__global__ void __launch_bounds__(256) put_words_kernel(PutWords words, int32_t* dst, int n) {
  for (int i = threadIdx.x; i < n; i += 256) dst[i] = words.w[i];
}

__global__ void wait_word_mark_kernel(const volatile uint32_t* word, uint32_t value, uint32_t* mark) {
  while (*word != value) __nanosleep(100);
  __threadfence_system();
  *reinterpret_cast<volatile uint32_t*>(mark) = value;
}

// Only thread 0 of each block works. Each chunk ends with a read of its last 16 bytes that skips
// L1, folded by XOR, so that the block paces itself on the chunk's arrival. The fold keeps the
// read from being dropped: a block whose fold and stop value both equal kFoldMark writes the mark
// to stop_word[1].
__global__ void __launch_bounds__(32) l2_read_ahead_kernel(L2Ranges ranges, uint32_t* stop_word, uint32_t stop_value) {
  if (threadIdx.x != 0) return;
  const uint64_t total = ranges.bytes[0] + ranges.bytes[1];
  uint64_t off = static_cast<uint64_t>(blockIdx.x) * kChunk;
  if (off >= total) return;
  uint32_t fold = 0;
  for (; off < total; off += kAheadBlocks * kChunk) {
    if (*reinterpret_cast<volatile uint32_t*>(stop_word) == stop_value) break;
    const uint64_t end = off + kChunk < total ? off + kChunk : total;
    const unsigned char* last = nullptr;
    uint64_t last_size = 0;
    for (uint64_t p = off; p < end;) {
      const int range = p >= ranges.bytes[0] ? 1 : 0;
      const uint64_t local = range ? p - ranges.bytes[0] : p;
      const uint64_t range_left = ranges.bytes[range] - local;
      uint64_t size = end - p;
      if (range_left < size) size = range_left;
      if (kPiece < size) size = kPiece;
      last = reinterpret_cast<const unsigned char*>(ranges.base[range]) + local;
      last_size = size;
      kernels::prefetch_l2_bulk(last, static_cast<unsigned>(size));
      p += size;
    }
    const uint4 tail = __ldcg(reinterpret_cast<const uint4*>(last + last_size - 16));
    fold ^= tail.x ^ tail.y ^ tail.z ^ tail.w;
  }
  if (stop_value == kFoldMark && fold == kFoldMark) stop_word[1] = kFoldMark;
}

kernels::LaunchShape shape(unsigned blocks, int threads, cudaStream_t stream) {
  kernels::LaunchShape s;
  s.grid = dim3(blocks);
  s.block = dim3(threads);
  s.stream = stream;
  return s;
}

}  // namespace

void put_words(const int32_t* src, int32_t* dst, int n, cudaStream_t stream) {
  if (n <= 0) return;
  if (n > kMaxWords) throw std::invalid_argument("ernie55 put_words: n_words");
  PutWords words{};
  std::memcpy(words.w, src, sizeof(int32_t) * n);
  (void)kernels::launch(shape(1, 256, stream), put_words_kernel, words, dst, n);
}

void wait_word_mark(const volatile uint32_t* word, uint32_t value, uint32_t* mark, cudaStream_t stream) {
  (void)kernels::launch(shape(1, 1, stream), wait_word_mark_kernel, word, value, mark);
}

void L2Ranges::l2_read_ahead(uint32_t* stop_word, uint32_t stop_value, cudaStream_t stream) const {
  (void)kernels::launch(shape(kAheadBlocks, 32, stream), l2_read_ahead_kernel, *this, stop_word, stop_value);
}

}  // namespace trevik::models::ernie55
