// Log-probabilities of raw logits on the GPU: per row the log-probability of one given token,
// the log-sum-exp and the best n tokens (n 0 to 64) with their log-probabilities.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace trevik::kernels {

constexpr int kLogprobChunk = 2048;        // vocabulary entries per chunk record
constexpr int kLogprobChunkBytes = 528;    // one chunk record
constexpr int kLogprobRecordBytes = 520;   // one output record
constexpr int kLogprobMaxVocab = 1048576;  // widest row served

// Per (row, chunk), rows x ceil(vocab / 2048) records in the scratch.
struct LogprobChunk {
  float max;
  float pad;
  double sum;
  int32_t ids[64];
  float logits[64];
};
static_assert(sizeof(LogprobChunk) == kLogprobChunkBytes);

// One per row: the token's log-probability, the log-sum-exp, then the best n (id, log-prob).
struct LogprobRecord {
  float logprob;
  float lse;
  struct Entry {
    int32_t id;  // -1 when the row has no such entry
    float logprob;
  } top[64];
};
static_assert(sizeof(LogprobRecord) == kLogprobRecordBytes);

// Bytes of a buffer that holds the chunk records followed by the output records.
inline int64_t token_logprobs_buffer_bytes(int rows, int vocab) {
  return (static_cast<int64_t>((vocab + kLogprobChunk - 1) / kLogprobChunk) * kLogprobChunkBytes + 524) *
         rows;
}

// Queues the chunk and merge kernels on `stream`; checks only its arguments (rows < 1, vocab < 1
// or vocab > 1048576 launch nothing; n is clamped to 0..64) and reads no error back.
void token_logprobs(const float* logits, int rows, int vocab, const int32_t* tokens, int n,
                    LogprobRecord* out, LogprobChunk* scratch, cudaStream_t stream);

}  // namespace trevik::kernels
