// The gemma4 session. Its windows, prompt reading, caches and drafting are not built yet: a
// session exists so that the load can make and count them, and refuses every window.
#pragma once

#include <memory>
#include <string>

#include "model/model_session.h"

namespace trevik::models::gemma4 {

class Gemma4Model;

inline constexpr const char* kSessionsNotBuilt = "gemma4: sessions are not built yet";

class Session : public model::ModelSession {
 public:
  // A session of the model; null with the reason in `error` when it cannot be made.
  static std::unique_ptr<Session> create(Gemma4Model& model, std::string& error);

  model::Result decode_window(const model::DecodeRequest& request) override;
  model::Result prefill_chunk(const model::PrefillRequest& request) override;

 private:
  explicit Session(Gemma4Model& model) : model_(model) {}
  Gemma4Model& model_;
};

}  // namespace trevik::models::gemma4
