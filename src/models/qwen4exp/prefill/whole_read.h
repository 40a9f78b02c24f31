// One prompt range read start to end through a prompt reader of its own on one session: the
// reader laid out for chunks of `layout_tokens` (in `block` when one is lent, else in memory of
// its own), the range read chunk by chunk, every stream waited for, and the reader stopped. The
// one-shot run's prompt read and the serve engine's slot read both go through it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "models/qwen4exp/prefill/prefill.h"

namespace trevik::models::qwen4exp {

struct WholeRead {
  const pack::DenseTensors* dense = nullptr;
  const ModelGeometry* geometry = nullptr;
  NativeState* session = nullptr;
  core::ExpertSource* source = nullptr;
  core::ExpertCache* cache = nullptr;
  // The CPU pool's share of the RAM experts (null: the card takes every expert).
  kernels::cpu::ExpertPool* pool = nullptr;
  double cpu_share = 0.0;
  int64_t layout_tokens = 0;
  void* block = nullptr;
  uint64_t bytes = 0;
  // Asked before each chunk whether to stop (the read then fails with "cancelled").
  std::function<bool()> cancel;
  // Per position a picture's embedding row in place of the token's (null: none).
  const std::vector<const float*>* image_rows = nullptr;
  // After each chunk: the position after its last token.
  std::function<bool(int64_t, std::string&)> progress;
  // After each chunk, with the reader: the chunk's final rows (n x 4W f32 on the card), n and
  // the chunk's first position (a drafter takes them here).
  std::function<bool(Prefill&, const float*, int64_t, int64_t, std::string&)> rows;
  // The block drafter's taps the reader fills for the rows hook (off by default).
  Prefill::DrafterTaps taps;
};

// Reads `count` tokens (ids[0] is the token at `start`) into the session. The statistics line of
// the read goes into `stats_line` on success.
bool read_whole(const WholeRead& in, const int64_t* ids, int64_t count, int64_t start, std::string& stats_line,
                std::string& error);

// The same read on a reader the caller keeps from read to read, on its `stream`: with `lay_out`
// the reader is reset (keeping its peer tier, stage binding and peer share) and laid out for `in`
// again, else it reads on the layout it holds (which the caller made for the same session, chunk
// and buffers). The statistics are the read's own. The caller stops the reader after a failed
// read.
bool read_on(Prefill& reader, cudaStream_t stream, bool lay_out, const WholeRead& in, const int64_t* ids,
             int64_t count, int64_t start, std::string& stats_line, std::string& error);

}  // namespace trevik::models::qwen4exp
