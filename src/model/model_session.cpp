/*
 * Holds the base forms of the session operations a family may leave out. Most refuse with a fixed
 * text and leave their output arguments untouched. The batch forms loop over the sessions through
 * virtual calls, so a family that implements only the single-session operation gets a working
 * batch from it.
 */
#include "model/model_session.h"

#include "platform/gpu/device_query.h"

namespace trevik::model {

namespace {
Result refuse(const char* text) { return Result::refused(text); }
}  // namespace

// Works on the listed sessions, not on this one. There is no rollback: if window 1 of 3 fails,
// session 0 keeps its decoded window and session 2 is never called.
Result ModelSession::decode_batch(ModelSession* const* sessions, const DecodeRequest* windows, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    Result r = sessions[i]->decode_window(windows[i]);
    if (r.code != 0) return r;
  }
  return {};
}

Result ModelSession::pipeline_batch(ModelSession* const*, const DecodeRequest*, int32_t) {
  return refuse(kNoPipeline);
}
Result ModelSession::pipeline_stage1(ModelSession* const*, const DecodeRequest*, int32_t) {
  return refuse(kNoPipeline);
}
// Refuses a null bias as well, so clearing the bias also returns code 1 here.
Result ModelSession::set_logit_bias(const float*) { return refuse(kNoLogitBias); }
Result ModelSession::resample_row(int32_t, const float*, int32_t*) { return refuse(kNoResample); }

// Totals arrive in nanoseconds and leave in milliseconds: 2500000 becomes 2.5. `out` needs room
// for six values.
bool ModelSession::host_waits(double* out) {
  out[0] = static_cast<double>(core::span_total_ns(0)) / 1e6;
  out[1] = static_cast<double>(core::span_total_ns(1)) / 1e6;
  // Span 2 goes to slot 3, so the indices differ from here on; a caller that reads slot 2 must set
  // it beforehand.
  out[3] = static_cast<double>(core::span_total_ns(2)) / 1e6;
  out[4] = static_cast<double>(core::side_gpu_wait_ns()) / 1e6;
  out[5] = static_cast<double>(core::side_cpu_ns()) / 1e6;
  return true;
}

Result ModelSession::draft(const DraftRequest&) { return refuse(kNoDrafter); }

Result ModelSession::draft_batch(ModelSession* const* sessions, const DraftRequest* const* requests, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    // Each request pointer is dereferenced, so none may be null.
    Result r = sessions[i]->draft(*requests[i]);
    if (r.code != 0) return r;
  }
  return {};
}

Result ModelSession::draft_end(int32_t*, float*, int32_t, int32_t*) { return refuse(kNoDrafter); }
Result ModelSession::draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count, const DraftNext&) {
  // Dispatches virtually, so a family that overrides only the four-argument form also serves
  // callers that pass a test.
  return draft_end(ids, probs, capacity, count);
}
Result ModelSession::row_logprobs(int32_t, int32_t, const int32_t*, int32_t, TokenLogprob*) { return refuse(kNoLogits); }
Result ModelSession::copy_logits(int32_t, float*) { return refuse(kNoLogits); }
Result ModelSession::release_vram(bool, int64_t*) { return refuse(kNoVramRelease); }
Result ModelSession::resize_vram(int64_t, int64_t*) { return refuse(kNoVramRelease); }
Result ModelSession::checkpoint(int64_t, bool, core::RunningStateRegions&) { return refuse(kNoCheckpoint); }
// Nothing beyond the copied regions to take up.
Result ModelSession::restore(int64_t, const core::StateBytes&) { return {}; }
Result ModelSession::read_cells(std::vector<KvCells>&, int64_t) { return refuse(kNoCells); }
Result ModelSession::write_cells(const std::vector<KvCells>&, int64_t) { return refuse(kNoCells); }
Result ModelSession::probe_command(const std::string&) { return refuse(kProbeUsage); }
Result ModelSession::probe_env(ProbeEnv&) { return refuse(kNoProbe); }
Result ModelSession::encode_images(const ImageBatch&) { return refuse(kNoImages); }
Result ModelSession::encode_video(const VideoInput&) { return refuse(kNoVideo); }
Result ModelSession::prefill_embeddings(const float*, int32_t, int64_t, ImageGrid) { return refuse(kNoImages); }

}  // namespace trevik::model
