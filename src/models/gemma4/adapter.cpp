/*
 * Ties the gemma4 family to the shared model interface: pack checks and facts go to family helpers
 * with this family's keys, while the chat, tool-call and reasoning markup comes from fixed values.
 * Options pass in two steps. parse_flag stores what the command line gives, and finish_options
 * then judges it against the pack, so it has to run after the flags are read. The values travel
 * between the two in CommonOptions, except the draft log, which goes straight to the trace
 * settings.
 */
#include "models/gemma4/adapter.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "models/gemma4/loaded.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::gemma4 {

namespace {

constexpr const char* kTag = "trevik gemma4";
constexpr const char* kPrefix = "gemma4.";
// The most sessions a generate run of a routed-expert model makes.
constexpr int32_t kGenerateSessions = 16;
// Bounds the --spec default that finish_options derives from the pack's draft token count.
constexpr int32_t kMaxDraft = 16;


}  // namespace

std::string Adapter::check(const model::GgufFile& gguf) const {
  return model::family::check_pack(gguf, {"gemma4"}, "'gemma4'", kPrefix,
                                   {"block_count", "embedding_length", "attention.head_count",
                                    "attention.sliding_window", "feed_forward_length"});
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "gemma4", kPrefix);
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const {
  return std::make_unique<Gemma4Model>();
}

// An unknown shape is no error; it yields an empty list.
std::vector<std::string> Adapter::profile_files(const std::string& shape) const {
  if (shape == "gemma4-30x128") return {shape + ".prof"};
  return {};
}

model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  t.stops = {"<turn|>", "<eos>", "<|tool_response>"};
  t.turn_open = "<|turn>";
  t.image_pad = "<|image|>";
  t.video_pad = "<|video|>";
  t.assistant = "model";
  t.system.clear();
  return t;
}

model::ToolCallSyntax Adapter::tool_syntax() const {
  // Built whole rather than field by field: GCC 12 at -O3 warns falsely on one-character assignments.
  return model::ToolCallSyntax{.call_open = "<|tool_call>",
                               .call_close = "<tool_call|>",
                               .name_open = "call:",
                               .name_close = "{",
                               .function_close = "}",
                               .param_open = "",
                               .param_name_close_text = ":<|\"|>",
                               .param_name_close_json = ":",
                               .param_close = "",
                               .param_close_text = "<|\"|>",
                               .param_separator = ",",
                               .text_end = "<|\"|>",
                               .calls_in_one_block = false,
                               .trigger_word = "<|tool_call>",
                               .trigger_pattern = "",
                               .json_arguments = false,
                               .sorted_parameters = true};
}

model::ReasoningTags Adapter::reasoning_syntax() const {
  model::ReasoningTags t;
  t.think_open = "<|channel>";
  t.think_close = "<channel|>";
  return t;
}

// True means the flag belongs to this family, even when its value is missing or malformed; the
// helpers receive exit_code for that case.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  // Tested before a value is taken, so a foreign flag leaves the cursor and exit_code untouched.
  if (flag != "--kv" && flag != "--spec" && flag != "--suffix-draft" && flag != "--draft-log") return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value == nullptr) return true;
  if (flag == "--kv") {
    o.kv = *value;
    return true;
  }
  if (flag == "--draft-log") {
    platform::trace_settings().draft_log = *value;
    return true;
  }
  int32_t number = 0;
  // A value that is no integer returns before any option is written, so the earlier settings stay.
  if (!model::family::int_value(flag, *value, number, exit_code)) return true;
  if (flag == "--spec") {
    o.spec = number;
    // Lets finish_options tell an explicit --spec 0 from an absent flag, which gets the pack's
    // default.
    o.spec_given = true;
  } else {
    o.suffix_draft = number;
  }
  return true;
}

model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  if (!o.kv.empty() && o.kv != "fp16" && o.kv != "fp8")
    return model::family::refuse(kTag,
                                 "--kv " + o.kv + ": the attention caches are fp16 (the default) or fp8");
  const model::family::PackLook pack = model::family::look_at_pack(o.model, true);
  double draft_tokens = 0;
  const bool drafter =
      model::family::meta_number(pack, "gguf_kv", "gemma4.assistant.draft_tokens", draft_tokens);
  // Taking the minimum only lowers the counts: 64 slots become 16, 4 stay 4. Sixteen is also the
  // window that shared_bytes and window_rows use for such a run.
  if (model::family::meta_has(pack, "gguf_kv", "gemma4.expert_count") && !o.serve) {
    o.max_running = std::min(o.max_running, kGenerateSessions);
    o.slots = std::min(o.slots, kGenerateSessions);
  }
  // 4 draft tokens give 5, while 20 give 21 and are cut to 16.
  if (!o.spec_given) o.spec = drafter ? std::min(static_cast<int32_t>(draft_tokens) + 1, kMaxDraft) : 0;
  // Without a drafter the default is already 0, so only a given value above 1 gets here.
  if (o.spec > 1 && !drafter) {
    platform::log_warning(kTag, "--spec %d off: the pack has no drafter", o.spec);
    o.spec = 0;
  }
  return {};
}

}  // namespace trevik::models::gemma4
