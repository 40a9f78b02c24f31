// The glm5next session. It keeps the model's geometry, dense tensors and tiers and owns its
// caches, sized once for its context; its windows and prompt reading are not built yet and
// are refused.
#pragma once

#include <memory>
#include <string>

#include "model/model_session.h"
#include "models/glm5next/caches.h"

namespace trevik::models::glm5next {

class GlmModel;

inline constexpr const char* kWindowsNotBuilt = "glm5next: decoding is not built yet";

class GlmSession : public model::ModelSession {
 public:
  GlmSession(GlmModel& model, uint64_t context) : model_(model), context_(context) {}

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;

  GlmCaches& caches() { return caches_; }
  uint64_t context() const { return context_; }
  GlmModel& model() { return model_; }

 private:
  GlmModel& model_;
  uint64_t context_ = 0;
  GlmCaches caches_;
};

// A session with its caches for `sequences` sequences at `context` positions; null with the
// reason in `error` when they cannot be made.
std::unique_ptr<GlmSession> make_glm_session(GlmModel& model, const GlmCacheShape& shape, uint64_t context,
                                             int32_t sequences, std::string& error);

}  // namespace trevik::models::glm5next
