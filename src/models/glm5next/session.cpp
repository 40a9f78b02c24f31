#include "models/glm5next/session.h"

#include "models/glm5next/model.h"

namespace trevik::models::glm5next {

std::unique_ptr<GlmSession> make_glm_session(GlmModel& model, const GlmCacheShape& shape, uint64_t context,
                                             int32_t sequences, std::string& error) {
  auto s = std::make_unique<GlmSession>(model, context);
  if (!s->caches().allocate(shape, context, sequences, error)) return nullptr;
  return s;
}

model::Result GlmSession::decode_window(const model::DecodeRequest& request) {
  (void)request;
  return model::Result::refused(kWindowsNotBuilt);
}

model::Result GlmSession::prefill_chunk(const model::PrefillRequest& request) {
  (void)request;
  return model::Result::refused(kWindowsNotBuilt);
}

}  // namespace trevik::models::glm5next
