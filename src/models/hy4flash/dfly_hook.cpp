// The DFly2 hook: tap and runner set-up, the draft checks and the dump files.

#include "models/hy4flash/dfly_hook.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdio>

#include "models/hy4flash/dfly_weights.h"

namespace trevik::models::hy4flash {
namespace {

constexpr const char* kNoDrafter = "hy4flash: the pack has no drafter, or --spec is 0";
constexpr int kMaxDumps = 200;

// A file that can't be opened is skipped without a report, so a bad dump directory never stops
// drafting.
void write_file(const std::string& path, const void* data, size_t bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(data, 1, bytes, f);
  std::fclose(f);
}

}  // namespace

// Without weights this succeeds and leaves the hook untouched; with no runner set, draft and
// draft_end then answer kRefused. The embed function is copied into the hook first, because the
// later move hands the original to the runner.
bool make_dfly_tap(DflyHook& hook, const DflyWeights* weights, int32_t capacity, int64_t max_context,
                   DflyRunner::Embed embed, const std::string& dump_dir, bool fp8_kv, std::string& error) {
  if (weights == nullptr) return true;
  hook.fp8_kv = fp8_kv;
  hook.dump_dir = dump_dir;
  hook.embed = embed;
  hook.weights = weights;
  hook.max_context = max_context;
  std::unique_ptr<DflyTap> tap = make_tap(*weights, capacity, error);
  hook.tap = std::move(tap);
  if (!hook.tap) return false;
  std::unique_ptr<DflyRunner> runner = DflyRunner::create(*weights, -1, std::move(embed), capacity, fp8_kv, error);
  if (runner) {
    hook.runner = std::move(runner);
    return true;
  }
  // Undo the tap and weights so that a failed set-up doesn't leave a tap without a runner.
  hook.tap.reset();
  hook.weights = nullptr;
  return false;
}

// An empty result with begun at 0 means that no block was drafted for this anchor, which is not an
// error; draft_end then reports a count of 0.
model::Result DflyHook::draft(int32_t anchor, int64_t p, int requested, const std::vector<const void*>& kv,
                              cudaStream_t stream, int64_t rope_position) {
  if (!runner) return {model::Result::kRefused, kNoDrafter};
  begun = 0;
  if (!tap || tap->base < 0) return {};
  // The block builds on the last cached row, p - 1, so its slot is counted from there: with base
  // 100 and p 105 the slot is 4, and p 117 would need slot 16 and gets no draft.
  const int64_t e = p - tap->base - 1;
  if (e < 0 || e >= DflyTap::kSlots) return {};
  const int slot = static_cast<int>(e);
  // One bit for each drafter layer: a layer_count of 3 gives binary 111.
  const uint32_t all = (1u << tap->layer_count) - 1u;
  // The slot needs both its hidden row and a selection for every drafter layer. The room check
  // takes the full six rows, even if fewer were requested.
  if ((tap->row_marks & (1u << slot)) == 0 || tap->slot_marks[static_cast<size_t>(slot)] != all ||
      p + 6 > max_context)
    return {};
  layer_kv.clear();
  for (int32_t layer : weights->target_kv_layers) {
    if (layer < 0 || static_cast<size_t>(layer) >= kv.size())
      return {model::Result::kFailed, "hy4flash: the drafter reads target layer " + std::to_string(layer) +
                                          ", which has no latent cache"};
    layer_kv.push_back(kv[static_cast<size_t>(layer)]);
  }
  // A request of 0 still drafts one token and a request of 9 drafts five, which with the anchor
  // row fills the runner's kRows.
  const int g = std::clamp(requested, 1, 5);
  std::string error;
  if (!runner->draft_block(anchor, p, g, *tap, slot, layer_kv, stream, error, rope_position))
    return {model::Result::kFailed, "hy4flash: " + error};
  begun = g;
  if (!dump_dir.empty() && dump_count < kMaxDumps) {
    ++dump_count;
    // The stream must be drained before the copies below, or they could read rows that are still
    // being written.
    cudaStreamSynchronize(stream);
    const std::string prefix = dump_dir + "/dfly_" + std::to_string(p) + "_";
    dump_position = p;
    dump_anchor = anchor;
    const size_t W = static_cast<size_t>(tap->width);
    std::vector<float> hid(W);
    if (cudaMemcpy(hid.data(), tap->row(slot), W * 4, cudaMemcpyDeviceToHost) == cudaSuccess)
      write_file(prefix + "hid.f32", hid.data(), W * 4);
    if (!fp8_kv) {
      for (int32_t i = 0; i < tap->layer_count; ++i) {
        // A length of 0 or more means a recorded selection; only layers that attended to all p
        // cached rows are dumped, as 576 two-byte values a row.
        if (tap->lengths[static_cast<size_t>(slot)][static_cast<size_t>(i)] >= 0) continue;
        std::vector<uint16_t> rows(static_cast<size_t>(p) * 576);
        if (cudaMemcpy(rows.data(), layer_kv[static_cast<size_t>(i)], rows.size() * 2, cudaMemcpyDeviceToHost) ==
            cudaSuccess)
          write_file(prefix + "kv" + std::to_string(i) + ".f16", rows.data(), rows.size() * 2);
      }
    }
    // Clears the error of a failed dump copy so that a later check doesn't take it for its own.
    cudaGetLastError();
  }
  return {};
}

model::Result DflyHook::draft_end(int32_t* tokens, float* scores, int m, int& count, cudaStream_t stream,
                                  const Accept& accept) {
  if (!runner) return {model::Result::kRefused, kNoDrafter};
  count = 0;
  if (begun == 0) return {};
  // Keep the block size for the dump, since begun is cleared before finish runs: a second call
  // without a new draft returns no tokens.
  const int old = begun;
  const int limit = std::min(begun, m);
  begun = 0;
  DflyRunner::Accept wrapped;
  if (accept)
    wrapped = [&accept, limit](const float* s, int i) { return i < limit && accept(s, i, limit); };
  // The runner writes into full-size local arrays, so the caller's arrays receive no more than m
  // entries even if finish yields more.
  int32_t own_tokens[DflyRunner::kRows] = {};
  float own_scores[DflyRunner::kRows] = {};
  int drafted = 0;
  std::string error;
  if (!runner->finish(own_tokens, own_scores, drafted, stream, error, notify, wrapped))
    return {model::Result::kFailed, "hy4flash: " + error};
  if (dump_position >= 0 && !dump_dir.empty()) {
    const size_t W = static_cast<size_t>(weights->config.width);
    std::vector<float> z(static_cast<size_t>(old + 1) * W);
    int previous = 0;
    cudaGetDevice(&previous);
    // The final rows lie on the runner's card, which may differ from the caller's; the previous
    // device is restored after the copy.
    cudaSetDevice(runner->card_index());
    cudaStreamSynchronize(stream);
    const bool copied = cudaMemcpy(z.data(), runner->final_rows(), z.size() * 4, cudaMemcpyDeviceToHost) == cudaSuccess;
    cudaSetDevice(previous);
    cudaGetLastError();
    std::vector<float> anchor_row(W), mask_row(W);
    const bool anchor_ok = embed && embed(dump_anchor, anchor_row.data());
    const bool mask_ok = embed && embed(weights->config.mask_token, mask_row.data());
    const std::string prefix = dump_dir + "/dfly_" + std::to_string(dump_position) + "_out_";
    if (copied) write_file(prefix + "z.f32", z.data(), z.size() * 4);
    if (anchor_ok) write_file(prefix + "anchor_emb.f32", anchor_row.data(), W * 4);
    if (mask_ok) write_file(prefix + "mask_emb.f32", mask_row.data(), W * 4);
    write_file(prefix + "tok.i32", own_tokens, static_cast<size_t>(drafted) * 4);
    // Marks the dump as done, so the output files are written once for each dumped draft.
    dump_position = -1;
  }
  count = std::min(drafted, m);
  std::copy(own_tokens, own_tokens + count, tokens);
  std::copy(own_scores, own_scores + count, scores);
  return {};
}

}  // namespace trevik::models::hy4flash
