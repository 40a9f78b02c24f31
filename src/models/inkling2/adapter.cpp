/*
 * Answers the serving program's questions about one model family, mostly by handing
 * family-specific names to shared helpers. Flags are stored as they are parsed, and
 * finish_options() then checks the cache form and settles the draft length, which needs the model
 * path and the other draft flags in their final state. Two draft flags bypass the options object
 * and land in process-wide state. The markup methods describe one message format and must agree
 * with each other, because thinking, answers and tool calls share the same opening and closing
 * markers.
 */
#include "models/inkling2/adapter.h"

#include "models/inkling2/model.h"

#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kTag = "trevik inkling2";
constexpr const char* kPrefix = "inkling2.";

}  // namespace

// The keys are listed without the family prefix, which goes in as its own argument.
std::string Adapter::check(const model::GgufFile& gguf) const {
  return model::family::check_pack(
      gguf, {"inkling2"}, "'inkling2'", kPrefix,
      {"block_count", "embedding_length", "expert_count", "expert_used_count", "expert_feed_forward_length",
       "loop.start", "loop.end", "loop.count", "attention.sliding_window"});
}

// The namespace qualifier is needed: a bare make_model() would find this member and call itself
// without end.
std::unique_ptr<model::LoadedModel> Adapter::make_model() const { return inkling2::make_model(); }

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "inkling2", kPrefix);
}

// True only when no GPU mode was given; a value of blanks counts as none.
bool Adapter::eager_modules(const model::CommonOptions& options) const {
  return model::family::trim_blanks(options.gpu_mode).empty();
}

// The stop is the end of sampling, not <|end_message|>, so one turn can hold several messages,
// such as thinking followed by a tool call.
model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  t.stops = {"<|content_model_end_sampling|>"};
  t.turn_open = "<|message_user|>";
  t.image_pad = "<|unused_200054|>";
  t.video_pad.clear();
  t.assistant.clear();
  t.system.clear();
  return t;
}

// A call opens with the marker and the tool's name, then name_close starts a JSON object that
// holds the name again and the key for the arguments. function_close supplies the brace that ends
// this object after the arguments, so the two fields must change together. As trigger_word is
// empty, the pattern alone marks the start of a call.
model::ToolCallSyntax Adapter::tool_syntax() const {
  // Built whole rather than field by field: GCC 12 at -O3 warns falsely on one-character assignments.
  // The trigger is the message marker followed by a byte other than '<': the tool grammar writes
  // the tool's name right after the marker, while any other message goes on with a content opener,
  // a control token that has no text the grammar sees or whose text begins with '<'.
  return model::ToolCallSyntax{.call_open = "<|message_model|>",
                               .call_close = "<|end_message|>",
                               .name_open = "",
                               .name_close = "<|content_invoke_tool_json|>{\"name\":{name},\"args\":",
                               .function_close = "}",
                               .param_open = "",
                               .param_name_close_text = "",
                               .param_name_close_json = "",
                               .param_close = "",
                               .param_close_text = "",
                               .param_separator = "",
                               .text_end = "",
                               .calls_in_one_block = false,
                               .trigger_word = "",
                               .trigger_pattern = "<\\|message_model\\|>[^<]",
                               .json_arguments = true,
                               .sorted_parameters = true};
}

// The message marker is also the tool call's opener, so what follows it tells the kinds apart: a
// thinking tag, a text tag or a tool name. Likewise think_close equals the call's closing marker.
model::ReasoningTags Adapter::reasoning_syntax() const {
  model::ReasoningTags t;
  t.think_open = "<|content_thinking|>";
  t.think_close = "<|end_message|>";
  t.message_start = "<|message_model|>";
  t.answer_start = "<|content_text|>";
  return t;
}

std::unique_ptr<model::CommonOptions> Adapter::make_options() const {
  auto options = std::make_unique<model::CommonOptions>();
  // Zero also matters to resolve_drafter_mode(), which picks a longer default draft when this is
  // positive.
  options->suffix_draft = 0;
  return options;
}

// Returns true for a flag of this family even when its value is missing, in which case o.kv stays
// as it was. The value itself is checked later, in finish_options().
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  if (flag != "--kv") return parse_drafter_options(flag, cursor, o, exit_code);
  if (const std::string* value = model::family::take_value(flag, cursor, exit_code)) o.kv = *value;
  return true;
}

model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  // An empty value passes and means the default form; the comparison is exact, so "FP16" is
  // refused.
  if (!o.kv.empty() && o.kv != "fp16" && o.kv != "fp8" && o.kv != "int8" && o.kv != "nvfp4")
    return model::family::refuse(
        kTag, "--kv " + o.kv + ": the attention caches are fp16 (the default), fp8, int8 or nvfp4");
  resolve_drafter_mode(o);
  return {};
}

bool parse_drafter_options(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                           int& exit_code) {
  // Foreign flags are turned away before the cursor is used, so no value is consumed for them.
  if (flag != "--spec" && flag != "--suffix-draft" && flag != "--draft-log" && flag != "--draft-vocab")
    return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value == nullptr) return true;
  if (flag == "--spec") {
    // spec_given is set only once the number has parsed; it stops resolve_drafter_mode() from
    // replacing the user's length with a default.
    if (model::family::int_value(flag, *value, o.spec, exit_code)) o.spec_given = true;
  } else if (flag == "--suffix-draft") {
    model::family::int_value(flag, *value, o.suffix_draft, exit_code);
  } else if (flag == "--draft-log") {
    platform::trace_settings().draft_log = *value;
  } else {
    draft_vocab_option() = *value;
  }
  return true;
}

// Either of two metadata keys counts as a drafter. Without --spec the length is 0 with no drafter,
// 16 with a drafter and a positive suffix draft, and 8 with a drafter alone.
void resolve_drafter_mode(model::CommonOptions& o) {
  const model::family::PackLook pack = model::family::look_at_pack(o.model, true);
  const bool drafter = model::family::meta_has(pack, "gguf_kv", "inkling2.dspark.block_count") ||
                       model::family::meta_has(pack, "gguf_kv", "inkling2.dflash2.block_count");
  if (!o.spec_given) o.spec = !drafter ? 0 : o.suffix_draft > 0 ? 16 : 8;
  // Reached with a nonzero length only when the user set one: --spec 4 on a pack without a drafter
  // warns and becomes 0, while --spec 1 is left as it is.
  if (o.spec >= 2 && !drafter) {
    platform::log_warning(kTag, "--spec %d off: the pack has no drafter", o.spec);
    o.spec = 0;
  }
}

// One string for the whole process, created empty on first use. Callers get a reference, so the
// flag parser writes the very string the loader reads, and must do so before loading.
std::string& draft_vocab_option() {
  static std::string path;
  return path;
}

}  // namespace trevik::models::inkling2
