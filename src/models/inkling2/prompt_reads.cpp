// The prompt reader's chunk widths and chunk loop.
#include "models/inkling2/prompt_reads.h"

#include <algorithm>

#include "platform/fatal.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

// Spreads the rows evenly instead of leaving a small remainder: 10000 rows at 4096 a chunk need 3
// chunks, so the width is 3334 and the chunks hold 3334, 3334 and 3332 rows.
int prompt_chunk_width(int64_t n, int64_t hint, int chunk_rows) {
  if (hint >= 1 && hint <= chunk_rows) return static_cast<int>(hint);
  if (n <= 0 || chunk_rows <= 0) return chunk_rows;
  const int64_t chunks = (n + chunk_rows - 1) / chunk_rows;
  return static_cast<int>((n + chunks - 1) / chunks);
}

ChunkLoopResult read_chunks(int64_t n, int width, const ChunkLoopHooks& hooks, cudaError_t& first_error) {
  ChunkLoopResult res;
  auto fail = [&](std::string message) {
    res.code = 2;
    res.message = std::move(message);
    return res;
  };
  bool stopped = hooks.stop && hooks.stop();
  int64_t done = 0;  // rows of the chunks queued so far
  if (!stopped && width > 0) {
    int i = 0;
    for (int64_t l = 0; l < n; l += width, ++i) {
      // The first chunk skips this call because stop was already asked before the loop.
      if (i > 0 && hooks.stop && hooks.stop()) break;
      if (l > 0 && hooks.yield && hooks.yield(l, width)) {
        res.yielded = true;
        res.yield_row = l;
        res.yield_width = width;
        break;
      }
      const int rows = static_cast<int>(std::min<int64_t>(n - l, width));
      const bool next_wide = l + width < n && std::min<int64_t>(n - l - width, width) > 1024;
      const std::string error = hooks.read(l, rows, next_wide);
      if (!error.empty()) return fail("inkling2: " + error);
      if (hooks.queued) hooks.queued(l, rows);
      // The two events alternate: chunk 2 records event 0 again, which is free because chunk 1 had
      // already waited for chunk 0. Waiting only for the previous chunk leaves the current one
      // queued while the host prepares the next.
      cudaError_t e = hooks.record(i % 2);
      if (e == cudaSuccess && i > 0) e = hooks.wait((i - 1) % 2);
      if (e != cudaSuccess) {
        if (first_error == cudaSuccess) first_error = e;
        return fail(std::string("inkling2: a prompt chunk's completion could not be waited for: ") +
                    cudaGetErrorString(first_error));
      }
      // Called before this chunk's rows are added, so done covers just the chunks whose events
      // have been waited for.
      if (i > 0 && hooks.progress) hooks.progress(done);
      done += rows;
    }
  }
  res.rows_read = done;
  // Runs after a stop or a yield too, even when no chunk was read. Its success is what allows the
  // last chunk's rows to be reported as complete below.
  const std::string error = hooks.finish();
  if (!error.empty()) {
    res.yielded = false;
    return fail(error);
  }
  if (done > 0 && hooks.progress) hooks.progress(done);
  return res;
}

// Each wait is attempted even when an earlier step failed, so one error does not leave the other
// stream running unwaited.
bool sync_prompt_lane(int device, cudaStream_t staging, cudaStream_t stream) {
  bool ok = cudaSetDevice(device) == cudaSuccess;
  if (staging && core::window_sync::host_sync(staging) != cudaSuccess) ok = false;
  if (core::window_sync::host_sync(stream) != cudaSuccess) ok = false;
  return ok;
}

bool drain_prompt_lanes(const std::vector<std::function<bool()>>& lanes, const std::function<void()>& restore) {
  bool ok = true;
  for (const auto& lane : lanes)
    if (!lane()) ok = false;
  if (restore) restore();
  cudaGetLastError();
  if (!ok) {
    platform::gpu_busy_raise();
    platform::log_error("trevik inkling2", "a failed prompt read's work could not be run out");
  }
  return ok;
}

}  // namespace trevik::models::inkling2
