/*
 * Answers questions about the ernie55 family by filling in small tables or handing the work to the
 * shared model::family helpers. Options take two steps: parse_flag stores each value as its flag
 * is met, then finish_options fills defaults, refuses an unsupported kv type and settles drafting
 * and routing. The second step relies on the draft_experts_given mark left by the first, so it has
 * to run after the last flag. The methods are const and keep nothing in the adapter.
 */
#include "models/ernie55/adapter.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "models/ernie55/model.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
constexpr const char* kPrefix = "ernie55.";

// A flag's integer as atoi reads it, or nothing when the text is not one: leading blanks, an
// optional sign, decimal digits and nothing after them, within the int range.
bool read_int(const std::string& text, int32_t& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  const char* begin = text.c_str() + i;
  // strtoll would itself skip further white space such as a newline, so the first character is
  // checked here to allow only the blanks skipped above.
  if (*begin != '-' && *begin != '+' && !(*begin >= '0' && *begin <= '9')) return false;
  // strtoll sets errno on overflow but does not clear it on success; a stale ERANGE would reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(begin, &end, 10);
  // "12x" fails on the leftover x, a lone "-" because no digit was read, and 3000000000 because it
  // fits a long long but not an int32_t.
  if (end == begin || *end != '\0' || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

}  // namespace

std::string Adapter::check(const model::GgufFile& gguf) const {
  return model::family::check_pack(gguf, {"ernie55"}, "'ernie55'", kPrefix,
                                   {"block_count", "embedding_length", "expert_count", "expert_used_count",
                                    "expert_feed_forward_length", "expert_latent_length"});
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "ernie55", kPrefix);
}

std::vector<std::string> Adapter::profile_files(const std::string& shape) const {
  if (shape == "ernie55-43x512") return {shape + ".prof"};
  return {};
}

model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  t.stops = {"<|ernie:im_end|>", "<|ERNIE_MASK|>"};
  t.turn_open = "<|ernie:im_start|>";
  t.image_pad.clear();
  t.video_pad.clear();
  t.assistant = "assistant";
  t.system.clear();
  return t;
}

model::ToolCallSyntax Adapter::tool_syntax() const {
  model::ToolCallSyntax s;
  s.call_open = "<ernie:tool_call>\n";
  s.call_close = "\n</ernie:tool_call>";
  s.name_open = "<invoke name=\"";
  s.name_close = "\">";
  s.function_close = "</invoke>";
  s.param_open = "<parameter name=\"";
  s.param_name_close_text = "\">";
  s.param_name_close_json = "\">";
  s.param_close = "</parameter>";
  s.text_end = "</parameter>";
  s.calls_in_one_block = true;
  s.trigger_word = "<ernie:tool_call>";
  s.sorted_parameters = true;
  return s;
}

model::ReasoningTags Adapter::reasoning_syntax() const {
  model::ReasoningTags t;
  t.think_open = "<ernie:think>";
  t.think_close = "</ernie:think>";
  return t;
}

bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  if (model::family::parse_route_flag(flag, cursor, o, exit_code)) return true;
  // Unknown flags are turned away before take_value, so the cursor is not moved for a flag that
  // belongs to someone else.
  if (flag != "--kv" && flag != "--spec" && flag != "--suffix-draft" && flag != "--draft-log" &&
      flag != "--diag-rows" && flag != "--draft-experts")
    return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  // True means the flag was recognised, not that its value was good; failures travel through
  // exit_code.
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
  if (!read_int(*value, number)) {
    platform::log_error("trevik", "%s needs a number", flag.c_str());
    exit_code = 2;
    return true;
  }
  if (flag == "--spec") {
    o.spec = number;
    o.spec_given = true;
  } else if (flag == "--suffix-draft") {
    o.suffix_draft = number < 0 ? 0 : number;
  } else if (flag == "--diag-rows") {
    o.diag_rows = number;
  } else {
    // Every negative count becomes -1, the value finish_options also sets when the flag was not
    // given; -5 is stored as -1, while 0 stays 0.
    o.draft_experts = number < 0 ? -1 : number;
    if (auto* own = dynamic_cast<Options*>(&o)) own->draft_experts_given = true;
  }
  return true;
}

model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  auto* own = dynamic_cast<Options*>(&o);
  if (own == nullptr || !own->draft_experts_given) o.draft_experts = -1;
  // The default goes in before the check below, so an empty kv is accepted as fp8.
  if (o.kv.empty()) o.kv = "fp8";
  if (o.kv != "fp8" && o.kv != "fp16")
    return model::family::refuse(kTag, "--kv " + o.kv + ": ERNIE-5.5 supports fp8 (default) or fp16");
  const model::family::PackLook pack = model::family::look_at_pack(o.model, false);
  const bool dspark = model::family::has_section(pack, "dspark");
  model::family::settle_section_draft(o, pack.opened, dspark, "dspark", 8, kTag);
  // The expert count is looked up only when a tail skip or a prior was asked for; otherwise
  // finish_route receives 0.
  double k = 0;
  if (o.route.tail_skip != 0 || o.route.prior != 0.0f)
    model::family::meta_number(model::family::look_at_pack(o.model, true), "gguf_kv",
                               "ernie55.expert_used_count", k);
  return model::family::finish_route(o, static_cast<int32_t>(k), 0.05f, kTag);
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const { return ernie55::make_model(); }

}  // namespace trevik::models::ernie55
