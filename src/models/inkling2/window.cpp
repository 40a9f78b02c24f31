// The inkling2 session's windows: the checks a decode window makes before it runs, and the
// batch-window operations.
#include "models/inkling2/session.h"

namespace trevik::models::inkling2 {
namespace {

constexpr const char* kNoForward = "inkling2: the window forward: not built yet";

}  // namespace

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
