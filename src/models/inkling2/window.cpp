// The inkling2 session's windows: the checks a decode window makes before it runs, and the
// batch-window operations.
#include "models/inkling2/session.h"

namespace trevik::models::inkling2 {
namespace {

constexpr const char* kNoForward = "inkling2: the window forward: not built yet";

}  // namespace

bool Session::open_window_hold(std::string& error) {
  model_.forward_lock.lock();
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr && !cpu->begin_call()) {
    model_.forward_lock.unlock();
    error = "the CPU experts were stopped";
    return false;
  }
  holds_lock_ = 1;
  return true;
}

bool Session::confirm_fills() {
  bool ok = true;
  for (CardLane& l : lanes_) {
    if (l.fill_unconfirmed == 0) continue;
    cudaStreamCaptureStatus capture = cudaStreamCaptureStatusNone;
    const bool good = l.stream != nullptr && cudaStreamIsCapturing(l.stream, &capture) == cudaSuccess &&
                      capture == cudaStreamCaptureStatusNone && cudaStreamSynchronize(l.fill_stream) == cudaSuccess;
    if (good) {
      l.fill_unconfirmed = 0;
    } else {
      cudaGetLastError();
      ok = false;
    }
  }
  if (!ok && !model_.wedged) model_.wedge("a projection fill's completion could not be confirmed; restart the engine");
  return ok;
}

bool Session::release_window_hold(int32_t sync_status) {
  const bool fills_ok = confirm_fills();
  if (holds_lock_ == 0) return sync_status == 0 && fills_ok;
  holds_lock_ = 0;
  bool result = sync_status == 0 && fills_ok;
  CpuExperts* cpu = shared_ ? shared_->cpu_experts.get() : nullptr;
  if (cpu != nullptr) {
    if (sync_status == 0 && lanes_[1].stream != nullptr) {
      cudaSetDevice(lanes_[1].device);
      sync_status = cudaStreamSynchronize(lanes_[1].stream) == cudaSuccess ? 0 : 1;
      cudaSetDevice(model_.main_device);
    }
    const bool fork_open = cpu_fork_open_ != 0;
    cpu_fork_open_ = 0;
    const bool good = !fork_open && fills_ok;
    const bool end = cpu->end_call(sync_status, good);
    result = good && end && sync_status == 0;
  }
  model_.forward_lock.unlock();
  return result;
}

bool Session::drop_window_hold() {
  if (holds_lock_ == 0) return false;
  const int32_t status = cudaStreamSynchronize(stream_) == cudaSuccess ? 0 : 1;
  return release_window_hold(status);
}

model::Result Session::decode_window(const model::DecodeRequest& request) {
  if (model_.wedged) return wedged_result();
  if (request.count <= 0 || request.tokens == nullptr) return {model::Result::kFailed, "inkling2: an empty window"};
  if (request.position < 0 || request.position + request.count > model_.context_limit)
    return {model::Result::kNoFit, "inkling2: the window runs past the context"};
  return {model::Result::kFailed, kNoForward};
}

model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  (void)request;
  if (model_.wedged) return wedged_result();
  return {model::Result::kFailed, kNoForward};
}

bool Session::batch_window(const model::DecodeRequest& request, std::string& error) {
  (void)request;
  error = kNoForward;
  return false;
}

bool Session::batch_inputs(const model::BatchWindowArgs& args, std::vector<uint64_t>& key, std::string& error) {
  (void)args;
  (void)key;
  error = kNoForward;
  return false;
}

bool Session::batch_run(const model::BatchWindowArgs& args, std::string& error) {
  (void)args;
  error = kNoForward;
  return false;
}

void Session::batch_pick(const model::BatchWindowArgs& args, int32_t member) {
  (void)args;
  (void)member;
}

const int32_t* Session::batch_picks(const model::BatchWindowArgs& args, int32_t member, std::string& error) {
  (void)args;
  (void)member;
  error = kNoForward;
  return nullptr;
}

}  // namespace trevik::models::inkling2
