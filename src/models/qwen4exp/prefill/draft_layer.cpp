// The draft layer over a prompt chunk's rows, and the block drafter's commits of a chunk's taps.
#include "models/qwen4exp/prefill/draft_layer.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <vector>

#include "models/qwen4exp/draft/dflash_drafter.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp {

namespace {

std::vector<int32_t> narrow_ids(const int64_t* ids, int64_t n) {
  std::vector<int32_t> out(static_cast<size_t>(std::max<int64_t>(n, 0)));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<int32_t>(ids[i]);
  return out;
}

}  // namespace

bool Prefill::draft_layer(MtpDrafter& mtp, const float* rows, const int64_t* ids, int64_t n, int64_t pos,
                          std::string& error) {
  PrefillState& s = *state_;
  core::DeviceScope scope(s.device >= 0 ? s.device : mtp.device);
  QsaLayerState& store = mtp.ensure_store();
  if (n <= 0 || rows == nullptr || ids == nullptr || geometry_ == nullptr || s.residual == nullptr) return false;
  if ((store.mode != kKvWhole && store.mode != kKvRing) || store.is_k8v4) return false;
  if (mtp.device != s.device) return false;
  // The rows are the reader's four streams of the model's width: the draft layer's own.
  if (mtp.g.hidden != geometry_->hidden || mtp.g.hc_count != geometry_->hc_count ||
      static_cast<int64_t>(mtp.row_floats()) != geometry_->hidden * geometry_->hc_count)
    return false;
  // A ring keeps the newest positions only: the rows its window no longer reaches are skipped.
  const int64_t window = mtp.ctx_limit >= 1 && mtp.prompt_end >= 1 ? mtp.prompt_end - mtp.ctx_limit - 64 : 0;
  const int64_t skip = std::max<int64_t>(window - pos, 0);
  if (skip >= n) return true;
  // The rows come from the reader's stream, the drafter works on its own.
  if (s.main_stream != nullptr && cudaStreamSynchronize(s.main_stream) != cudaSuccess) {
    error = std::string("prefill: the draft layer's K/V: ") + cudaGetErrorString(cudaGetLastError());
    return false;
  }
  mtp.stream_dirty = false;
  {
    core::DeviceScope on_drafter(mtp.device);
    if (mtp.stream != nullptr && cudaStreamSynchronize(mtp.stream) != cudaSuccess) {
      (void)cudaGetLastError();
      error = "mtp: its stream failed";
      return false;
    }
  }
  const std::vector<int32_t> next = narrow_ids(ids + skip, n - skip);
  return mtp.prefill(rows + static_cast<uint64_t>(skip) * mtp.row_floats(), next.data(), n - skip, pos + skip,
                     error);
}

bool feed_draft_rows(Prefill& reader, MtpDrafter& mtp, const float* rows, const int64_t* next_ids, int64_t n,
                     int64_t pos, std::string& error) {
  error.clear();
  if (reader.draft_layer(mtp, rows, next_ids, n, pos, error)) return true;
  if (!error.empty()) return false;
  const std::vector<int32_t> next = narrow_ids(next_ids, n);
  return mtp.prefill_checked(rows, next.data(), n, pos, error);
}

Prefill::DrafterTaps prompt_lane_taps(const Dflash2Drafter& drafter) {
  Prefill::DrafterTaps taps;
  taps.hidden = drafter.lane_hidden(1);
  taps.stride = drafter.hidden_width();
  taps.row_limit = kDflash2LaneRows;
  taps.layers = drafter.target_layers();
  return taps;
}

bool commit_prompt_taps(const Prefill& reader, Dflash2Drafter& drafter, int64_t session, int64_t n, int64_t pos,
                        std::string& error) {
  error.clear();
  const int64_t kept = std::min(n, reader.drafter_rows());
  if (kept < 1) return true;
  return drafter.commit(1, session, 0, kept, pos + n - kept, nullptr, error);
}

}  // namespace trevik::models::qwen4exp
