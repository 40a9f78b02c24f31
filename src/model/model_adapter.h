// The per-architecture entry point of a model family, and the process-wide
// registry that finds a pack's adapter by its "general.architecture" value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common_options.h"
#include "model/model_records.h"
#include "platform/gpu/gpu_cards.h"
#include "model/chat_markup.h"

namespace trevik::pack {
class GgufFile;
}

namespace trevik::model {

using pack::GgufFile;

class LoadedModel;
struct LoadedSessions;

// What an adapter or a loaded model tells the engine about a model's shape.
struct ModelFacts {
  std::string arch;
  int64_t vocab = 0;  // the length of one logits row
  int64_t layers = 0;
  int64_t hidden = 0;
  int64_t experts = 0;
  int64_t experts_per_token = 0;
  int64_t context = 0;  // the trained context, 0 when the model does not say
  std::vector<int32_t> end_ids;     // end-of-turn token ids
  std::vector<std::string> notes;   // facts the start-up logs as they stand
};

// The chat markup a model's prompts are built from.
struct ChatTemplate {
  std::vector<std::string> stops{"<|endoftext|>", "<|im_end|>"};
  std::string turn_open = "<|im_start|>";
  std::string image_pad = "<|image_pad|>";
  std::string video_pad = "<|video_pad|>";
  std::string assistant = "assistant";
  std::string system = "system";
};

// The command line as flags are parsed: the argument vector and the index of
// the current flag. A flag that takes a value advances the index by one.
struct ArgCursor {
  const std::vector<std::string>* args = nullptr;
  size_t index = 0;

  bool has_next() const { return args && index + 1 < args->size(); }
  const std::string& next_text() const { return (*args)[index + 1]; }
  // Moves onto the value and returns it.
  const std::string& take() { return (*args)[++index]; }
};

class ModelAdapter {
 public:
  virtual ~ModelAdapter() = default;

  virtual const char* name() const = 0;
  // Empty when the model's hyper-parameters are acceptable, else the reason.
  virtual std::string check(const GgufFile& gguf) const = 0;
  virtual ModelFacts model_info(const GgufFile& gguf) const = 0;
  // The model the shared load driver loads; null when the family starts itself.
  virtual std::unique_ptr<LoadedModel> make_model() const = 0;
  // The built-in expert profiles of a model shape (the start-up's shape key, such as
  // "deepseek41-40x384") that the start-up looks for in the profile folder.
  virtual std::vector<std::string> profile_files(const std::string& shape) const {
    (void)shape;
    return {};
  }
  virtual std::vector<std::string> ple_tensors() const { return {}; }
  // The GGUF key that holds the vocabulary and the tokenizer family name.
  virtual std::pair<std::string, std::string> vocab_source() const = 0;
  // A family that starts itself does it here; done false lets the generic driver load it.
  virtual ExitStatus run(CommonOptions& options, std::vector<core::GpuCard>& cards) const;
  virtual int32_t spec_length(const CommonOptions& options) const;
  virtual const char* quality_flags() const { return ""; }
  virtual int32_t quality_window() const { return 1; }
  virtual int32_t max_slots() const { return 64; }
  virtual int32_t default_slots(const CommonOptions& options) const;
  virtual bool eager_modules(const CommonOptions& options) const;
  virtual GpuModeLimits gpu_modes() const = 0;
  virtual ChatTemplate special_tokens() const { return {}; }
  virtual const char* pretokenizer() const = 0;
  virtual std::vector<std::string> pretokenizers() const { return {pretokenizer()}; }
  virtual ToolCallSyntax tool_syntax_for(const std::string& variant) const;
  virtual ToolCallSyntax tool_syntax() const;
  virtual ReasoningTags reasoning_syntax_for(const std::string& variant) const;
  virtual ReasoningTags reasoning_syntax() const;
  // The same from the pack's chat template and its vocabulary ("tokenizer/vocab.json", empty
  // when the pack has none); by default from the template alone.
  virtual ToolCallSyntax tool_syntax_for(const std::string& variant, const std::string& vocabulary) const;
  virtual ReasoningTags reasoning_syntax_for(const std::string& variant, const std::string& vocabulary) const;
  virtual std::unique_ptr<CommonOptions> make_options() const;
  // True when the flag was the family's; a missing value logs "%s needs a value"
  // and sets the exit code to 2.
  virtual bool parse_flag(const std::string& flag, ArgCursor& cursor, CommonOptions& options,
                          int& exit_code) const = 0;
  virtual ExitStatus finish_options(CommonOptions& options) const;

  // The load driver: makes the model, has it plan its copies and sessions, loads
  // the weights, finishes the model and hands model and sessions to `out`.
  Result start_model(const LoadRequest& request, LoadedSessions& out) const;
};

// ---- the registry ----

// Every family the source tree knows, and the families this build contains.
inline constexpr const char* kKnownFamilies =
    "qwen4exp,deepseek41,qwen35,qwen35moe,hy4flash,inkling2,ernie55,gemma4,glm5next";
#ifndef TREVIK_MODELS_BUILT
#define TREVIK_MODELS_BUILT "qwen4exp,deepseek41,qwen35,qwen35moe,hy4flash,inkling2,ernie55,gemma4,glm5next"
#endif
inline constexpr const char* kBuiltFamilies = TREVIK_MODELS_BUILT;

using AdapterMap = std::map<std::string, std::unique_ptr<ModelAdapter>>;

// The process-wide map from architecture name to adapter, made on first use.
AdapterMap& adapter_registry();
// Second names of architectures: a pack naming the alias finds the target's adapter.
const std::map<std::string, std::string>& architecture_aliases();

// Registers under the adapter's name, replacing (and destroying) an older one.
void register_adapter(std::unique_ptr<ModelAdapter> adapter);
// The adapter registered under the name (or under the name an alias stands for), or null.
ModelAdapter* find_adapter(const std::string& name);
// The adapter of a pack's "general.architecture", or null with the reason in `error`.
ModelAdapter* adapter_for(const GgufFile& gguf, std::string& error);
// Empty when the pack's model is accepted; else the adapter's or the registry's reason.
std::string check_model(const GgufFile& gguf);
std::string unknown_architecture(const std::string& name);
// The same against given lists of known and built families (comma-separated).
std::string unknown_architecture(const std::string& name, const char* known, const char* built);
// Splits at every ','; empty pieces are kept, an empty text gives an empty list.
std::vector<std::string> split_list(const std::string& text);

// The message a flag without its value logs ("%s needs a value").
void log_needs_value(const std::string& flag);

}  // namespace trevik::model
