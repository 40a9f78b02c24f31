// The prompt reader's chunk loop: a read of n rows cut into chunks, each queued before the host
// waits for the previous one, with the request's stop, yield and progress calls.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace trevik::models::inkling2 {

// What the loop calls; `read`, `record`, `wait` and `finish` are required.
struct ChunkLoopHooks {
  std::function<bool()> stop;                        // true: read no further chunk
  std::function<bool(int64_t row, int width)> yield;  // asked before every chunk after the first
  // Queues `rows` rows from row `row` of the read; `next_wide`: a chunk of more than 1024 rows
  // follows. Returns the failure text, empty on success.
  std::function<std::string(int64_t row, int rows, bool next_wide)> read;
  std::function<void(int64_t row, int rows)> queued;  // the chunk is queued (drafter, history)
  std::function<cudaError_t(int event)> record;        // records event 0 or 1 behind the chunk
  std::function<cudaError_t(int event)> wait;          // waits on the host for that event
  // After the last chunk: waits for all the read's work and gives back what it borrowed; the
  // failure message (already worded for the read), empty on success.
  std::function<std::string()> finish;
  std::function<void(int64_t rows)> progress;          // rows whose work has completed
};

struct ChunkLoopResult {
  int code = 0;  // 0 or 2
  std::string message;
  int64_t rows_read = 0;
  bool yielded = false;
  int64_t yield_row = 0;
  int yield_width = 0;
};

// The rows of each chunk of a read of n rows: the rows hint when it is in 1..chunk_rows, else
// n cut into equal chunks of at most chunk_rows (the last one possibly shorter).
int prompt_chunk_width(int64_t n, int64_t hint, int chunk_rows);

// Reads n rows in chunks of `width` (prompt_chunk_width). The progress call never counts a
// chunk before its event has been waited for. A failed event wait keeps its code in
// `first_error` unless that already holds one, and the message names the held code. A failed
// chunk returns at once: the caller drains the read's work.
ChunkLoopResult read_chunks(int64_t n, int width, const ChunkLoopHooks& hooks, cudaError_t& first_error);

// Synchronises one lane after a failed read: makes its card current, then waits for its staging
// stream (when it has one) and its stream; false when any of the three failed.
bool sync_prompt_lane(int device, cudaStream_t staging, cudaStream_t stream);
// Runs out a failed read's work: every lane's drain in the order given (the second card's lane
// first), even after one failed, then `restore` (lane 0 current, the main card current, the CUDA
// error state cleared). When any lane failed, raises the process-wide GPU-busy flag and logs
// "a failed prompt read's work could not be run out". True when every lane drained.
bool drain_prompt_lanes(const std::vector<std::function<bool()>>& lanes, const std::function<void()>& restore);

}  // namespace trevik::models::inkling2
