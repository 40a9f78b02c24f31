// The split pipeline stages of a hy4flash session on a model split over two cards: stage 0 runs
// the embedding and the first card's layers of a batch window and copies the four streams into
// one of the session's own two pinned buffers, complete before it returns; stage 1 copies them
// onto the second card, runs its layers and the output head over every row. Another window's
// stage 0 may run between the two: it writes the card's shared rows, never this buffer.
#include <cuda_runtime.h>

#include <string>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::hy4flash {

// Needs two distinct cards, a ready drafter, no open prompt set on either part, and backed cache
// for 8 positions past the history: 1000 tokens of history need `kv_positions` of at least 1008.
bool Session::pipeline_ready() {
  if (!split || model.split.second_card < 0 || model.split.second_card == model.main_card) return false;
  // The current part's state is in `live` and the other part's in `parts[cur_part ^ 1]`, so both
  // places are checked.
  if (!drafter_ready || live.prompt_set.rows > 0 || parts[cur_part ^ 1].prompt_set.rows > 0) return false;
  return kv_positions >= static_cast<int64_t>(history.size()) + 8;
}

cudaStream_t Session::stage0_stream() { return cur_part == 0 ? live.stream : parts[0].stream; }

cudaStream_t Session::stage1_stream() { return cur_part == 1 ? live.stream : parts[1].stream; }

// Checks one request without changing the session. A position below the history's length is
// accepted, one beyond it would leave a gap and is refused. Position 100 with 4 tokens needs
// `kv_positions` of at least 104.
bool Session::stage0_window(const model::DecodeRequest& request, std::string& error) {
  if (!drafter_ready || live.prompt_set.rows > 0 || (split && parts[cur_part ^ 1].prompt_set.rows > 0)) {
    error = "session not ready for split pipeline stage 0";
    return false;
  }
  const int64_t P = request.position, N = static_cast<int64_t>(history.size());
  if (P > N) {
    error = "position " + std::to_string(P) + " does not follow the state's " + std::to_string(N);
    return false;
  }
  if (P + request.count > kv_positions) {
    error = "position exceeds backed cache in stage 0";
    return false;
  }
  return true;
}

// Binds the batch's rows and members, then runs the first card's part. On success `batch_members`
// stays filled, because stage1 compares its size with the batch and still needs the members.
bool Session::stage0(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(model.main_card);
  use_part(0);
  const model::BatchWindowTable& t = *args.table;
  if (!bind_batch_set(t.total_rows, error) || !list_members(args, error)) return false;
  live.handoff_tier = lossy_tier(live.tier.get());
  graph_mode = false;
  const bool ok = stage0_forward(t.tokens.data(), t.total_rows, t.entries.front().position, error);
  live.handoff_tier = nullptr;
  stage0_done = ok;
  if (ok)
    for (const BatchMember& m : batch_members) m.session->book_tier_counters(m.rows);
  // The stream is drained so that no queued work of the failed window is still running when the
  // caller goes on.
  if (!ok) {
    batch_members.clear();
    cudaStreamSynchronize(live.stream);
  }
  return ok;
}

bool Session::stage0_forward(const int32_t* tokens, int n, int64_t pos, std::string& err) {
  if (!embed_window(tokens, n, pos, err)) return false;
  if (!stage_layers(tokens, n, pos, 0, split_layer, err)) {
    // The window's job is closed on failure too; its own message goes to `ignored` so that the
    // first error stays in `err`.
    std::string ignored;
    finish_window_job(ignored);
    return false;
  }
  void* buffer = handoff_buffer(n, err);
  if (buffer == nullptr) {
    std::string ignored;
    finish_window_job(ignored);
    return false;
  }
  handoff_cur = buffer;
  // Rows times 4 streams times `n_embd` values of 4 bytes: 2 rows of width 1024 take 32768 bytes.
  // stage1_forward must compute the same size.
  const size_t bytes = static_cast<size_t>(n) * 4 * static_cast<size_t>(hp.n_embd) * 4;
  const bool out = cudaMemcpyAsync(buffer, streams, bytes, cudaMemcpyDeviceToHost, live.stream) == cudaSuccess;
  if (!finish_window_job(err)) return false;
  if (live.ahead_stream != nullptr) cudaStreamSynchronize(live.ahead_stream);
  // Stage 1 copies from this buffer on another card's stream with no event between the two, so the
  // copy must have ended here.
  if (!out || cudaStreamSynchronize(live.stream) != cudaSuccess) {
    cudaGetLastError();
    err = "the hand-off out failed";
    return false;
  }
  if (core::ExpertTier* tier = live.tier.get()) tier->land(-1, 0x100000);
  // Picks up errors left by calls above whose results were not checked, such as the wait on the
  // ahead stream.
  const cudaError_t e = cudaGetLastError();
  if (e != cudaSuccess) {
    err = std::string("CUDA: ") + cudaGetErrorString(e);
    return false;
  }
  return true;
}

// Runs only after a successful stage 0 whose member count matches this batch. The members are
// cleared at the end on success and failure alike, so a repeated call for the same batch fails
// that check.
bool Session::stage1(const model::BatchWindowArgs& args, std::string& error) {
  core::DeviceScope scope(part_card(1));
  use_part(1);
  const model::BatchWindowTable& t = *args.table;
  if (!stage0_done || handoff_cur == nullptr || batch_members.size() != static_cast<size_t>(args.count)) {
    error = "stage 1 without its stage 0";
    return false;
  }
  live.handoff_tier = lossy_tier(live.tier.get());
  graph_mode = false;
  const bool ok = stage1_forward(t.tokens.data(), t.total_rows, t.entries.front().position, t.total_rows, error);
  if (!ok) cudaStreamSynchronize(live.stream);
  // Must come before the clear, which drops the session pointers needed for the wait.
  for (const BatchMember& m : batch_members) m.session->wait_engram_rows();
  batch_members.clear();
  live.handoff_tier = nullptr;
  return ok;
}

// Continues from `split_layer`, where stage0_forward stopped, to the last layer. `c` goes to the
// output head; stage1 passes the full row count.
bool Session::stage1_forward(const int32_t* tokens, int n, int64_t pos, int c, std::string& err) {
  core::ExpertTier* tier = live.tier.get();
  if (tier != nullptr) tier->advance(n);
  if (live.handoff_tier != nullptr) live.handoff_tier->refresh_route_flags(live.stream);
  const size_t bytes = static_cast<size_t>(n) * 4 * static_cast<size_t>(hp.n_embd) * 4;
  if (cudaMemcpyAsync(streams, handoff_cur, bytes, cudaMemcpyHostToDevice, live.stream) != cudaSuccess) {
    cudaGetLastError();
    err = "the hand-off in failed";
    return false;
  }
  if (!stage_layers(tokens, n, pos, split_layer, hp.layers, err)) {
    std::string ignored;
    finish_window_job(ignored);
    return false;
  }
  if (!finish_window_job(err)) return false;
  if (tier != nullptr) tier->land(-1, 0x100000);
  return output_head(n, c, err);
}

}  // namespace trevik::models::hy4flash
