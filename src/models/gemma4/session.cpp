#include "models/gemma4/session.h"

#include "models/gemma4/loaded.h"

namespace trevik::models::gemma4 {

std::unique_ptr<Session> Session::create(Gemma4Model& model, std::string& error) {
  error.clear();
  return std::unique_ptr<Session>(new Session(model));
}

model::Result Session::decode_window(const model::DecodeRequest& request) {
  (void)request;
  (void)model_;
  return model::Result::refused(kSessionsNotBuilt);
}

model::Result Session::prefill_chunk(const model::PrefillRequest& request) {
  (void)request;
  return model::Result::refused(kSessionsNotBuilt);
}

}  // namespace trevik::models::gemma4
