// The ernie55 decode step's hand-off with the host: small tables uploaded as kernel arguments,
// a stream that waits for a host-written word and publishes it in a mark word, and an L2
// read-ahead of weights that runs until the mark shows the value.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::models::ernie55 {

// Copies n (at most 1,024) words from host memory to dst on the stream; the host array may be
// reused once the call returns. Throws std::invalid_argument "ernie55 put_words: n_words" when
// n > 1,024.
void put_words(const int32_t* src, int32_t* dst, int n, cudaStream_t stream);

// The stream waits until *word (written by the host) equals value, then stores value into *mark.
void wait_word_mark(const volatile uint32_t* word, uint32_t value, uint32_t* mark, cudaStream_t stream);

// Two byte ranges read as one stream (range 0, then range 1): 16-byte aligned bases, counts that
// are multiples of 16; a zero count is an empty range.
struct L2Ranges {
  uint64_t base[2] = {0, 0};
  uint64_t bytes[2] = {0, 0};
  // Prefetches the ranges into L2 in 128 KiB chunks over 32 blocks, each block stopping before a
  // chunk once *stop_word equals stop_value. stop_word[1] may be written (see handoff.cu).
  void l2_read_ahead(uint32_t* stop_word, uint32_t stop_value, cudaStream_t stream) const;
};

}  // namespace trevik::models::ernie55
