// The adapter of the qwen35 and qwen35moe architectures: one class for both, told apart by
// its model kind. It checks packs, summarises the model, parses and settles the family's
// flags and creates the loaded model that the shared load driver loads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dense/records.h"
#include "model/model_adapter.h"
#include "pack/gguf.h"

namespace trevik::models::qwen35 {

class Adapter : public model::ModelAdapter {
 public:
  explicit Adapter(int32_t kind) : kind_(kind) {}

  const char* name() const override;
  std::string check(const model::GgufFile& gguf) const override;
  model::ModelFacts model_info(const model::GgufFile& gguf) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  std::pair<std::string, std::string> vocab_source() const override {
    return {"tokenizer.ggml.tokens", "qwen35"};
  }
  int32_t spec_length(const model::CommonOptions& options) const override;
  // Quality comparisons of this family run without a verify window.
  int32_t quality_window() const override { return 0; }
  int32_t default_slots(const model::CommonOptions& options) const override;
  bool eager_modules(const model::CommonOptions& options) const override;
  model::GpuModeLimits gpu_modes() const override { return {2, 8, 0, false}; }
  const char* pretokenizer() const override { return "qwen35"; }
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
  model::ExitStatus finish_options(model::CommonOptions& options) const override;

  bool moe() const { return kind_ != 0; }

 private:
  int32_t kind_ = 0;  // 0 dense (qwen35), 1 routed experts (qwen35moe)
};

std::unique_ptr<model::ModelAdapter> make_qwen35_adapter();
std::unique_ptr<model::ModelAdapter> make_qwen35moe_adapter();

// True only when "general.architecture" is exactly "qwen35moe".
bool is_qwen35moe(const model::GgufFile& gguf);
// The value of a hyper-parameter under the pack's prefix ("qwen35moe." or "qwen35."), or null.
const pack::GgufValue* qwen35_key(const model::GgufFile& gguf, const std::string& key);
// A value's integer word; 0 for null.
int64_t key_int(const pack::GgufValue* value);
// A value as a float by its GGUF type; 0 for null.
double key_float(const pack::GgufValue* value);
// Whether the pack carries the MTP head or the block drafter (false when it cannot be read).
bool pack_has_drafter(const std::string& path);
// Whether the pack's meta "tensors" has the member (false when the pack cannot be read).
bool pack_has_tensor(const std::string& path, const std::string& tensor);

using dense::kv_format;

}  // namespace trevik::models::qwen35
