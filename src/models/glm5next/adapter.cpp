#include "models/glm5next/adapter.h"

#include "model/loaded_model.h"

namespace trevik::models::glm5next {

const char* Adapter::name() const {
  return "glm5next";
}

std::string Adapter::check(const model::GgufFile& gguf) const {
  (void)gguf;
  return std::string(name()) + ": loading this family is not built yet";
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  (void)gguf;
  model::ModelFacts facts;
  facts.arch = name();
  return facts;
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const {
  return nullptr;
}

std::pair<std::string, std::string> Adapter::vocab_source() const {
  return {};
}

// One card until the family's multi-card paths exist.
model::GpuModeLimits Adapter::gpu_modes() const {
  return {};
}

const char* Adapter::pretokenizer() const {
  return "";
}

// The family has no flags of its own yet.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                         int& exit_code) const {
  (void)flag;
  (void)cursor;
  (void)options;
  (void)exit_code;
  return false;
}

}  // namespace trevik::models::glm5next
