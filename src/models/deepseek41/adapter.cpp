/*
 * Plugs the deepseek41 architecture into the engine's common start-up. The pack check, the facts
 * and the route flags are handed to shared family helpers with this architecture's names and keys,
 * while the chat and tool-call markup is spelled out here. Options pass through two stages:
 * parse_flag stores one flag at a time, and finish_options then fills defaults, refuses bad values
 * and compares the result with the pack.
 */
#include "models/deepseek41/adapter.h"

#include <cstdlib>
#include <limits>

#include "models/deepseek41/context.h"
#include "models/deepseek41/model.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr const char* kTag = "trevik deepseek41";
constexpr const char* kPrefix = "deepseek41.";


}  // namespace

std::string Adapter::check(const model::GgufFile& gguf) const {
  return model::family::check_pack(
      gguf, {"deepseek41"}, "'deepseek41'", kPrefix,
      {"block_count", "embedding_length", "expert_count", "expert_used_count", "expert_feed_forward_length"});
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "deepseek41", kPrefix);
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const { return std::make_unique<DsModel>(); }

// Only this one shape has profiles, a plain one and a "-dspark" one. Another shape gets an empty
// list, not an error.
std::vector<std::string> Adapter::profile_files(const std::string& shape) const {
  if (shape == "deepseek41-40x384") return {shape + ".prof", shape + "-dspark.prof"};
  return {};
}

model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  // The literal is split after \x9C because a hex escape takes in every hex digit that follows:
  // joined to "end", the "e" would become part of the escape. The "User" marker below can stay
  // whole, as "U" is no hex digit.
  t.stops = {
      "<\xEF\xBD\x9C"
      "end\xE2\x96\x81of\xE2\x96\x81sentence\xEF\xBD\x9C>"};
  t.turn_open = "<\xEF\xBD\x9CUser\xEF\xBD\x9C>";
  t.image_pad =
      "<\xEF\xBD\x9C"
      "deepseek_image\xEF\xBD\x9C>";
  t.video_pad.clear();
  t.assistant.clear();
  t.system.clear();
  return t;
}

// Opening and closing marks are built from the same tag so that they cannot drift apart. Line
// feeds are part of the marks: trigger_word is call_open without its line feed, and text_end is
// param_close without it.
model::ToolCallSyntax Adapter::tool_syntax() const {
  const std::string tag =
      "\xEF\xBD\x9C"
      "DSML\xEF\xBD\x9C";
  model::ToolCallSyntax s;
  s.call_open = "<" + tag + " calls>\n";
  s.call_close = "\n</" + tag + " calls>";
  s.name_open = "<" + tag + " invoke name=\"";
  s.name_close = "\">\n";
  s.function_close = "</" + tag + " invoke>";
  s.param_open = "<" + tag + " parameter name=\"";
  s.param_name_close_text = "\" string=\"true\">";
  s.param_name_close_json = "\" string=\"false\">";
  s.param_close = "</" + tag + " parameter>\n";
  s.text_end = "</" + tag + " parameter>";
  s.calls_in_one_block = true;
  s.trigger_word = "<" + tag + " calls>";
  return s;
}

// True means the flag belongs here, even if its value was missing or bad; such failures are
// reported through exit_code. False leaves the flag to the caller.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  if (model::family::parse_route_flag(flag, cursor, o, exit_code)) return true;
  if (flag == "--no-prompt-skip") {
    o.no_prompt_skip = true;
    return true;
  }
  if (flag == "--diag-teacher") {
    o.diag_teacher = true;
    return true;
  }
  // Runs before take_value, so the value of a foreign flag is still in the cursor. A new flag with
  // a value needs its name here and its own branch below, since the last else takes whatever is
  // left as --draft-log.
  if (flag != "--spec" && flag != "--suffix-draft" && flag != "--spec-oracle" && flag != "--kv" &&
      flag != "--ple-io" && flag != "--draft-experts" && flag != "--diag-drafter-gpu" &&
      flag != "--draft-log")
    return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value == nullptr) return true;
  int32_t number = 0;
  const bool numeric = flag == "--spec" || flag == "--suffix-draft" || flag == "--draft-experts" ||
                       flag == "--diag-drafter-gpu";
  // Numbers are parsed before the assignments, so a bad one leaves the options unchanged.
  if (numeric && !model::family::int_value(flag, *value, number, exit_code)) return true;
  if (flag == "--spec") {
    o.spec = number;
    // Keeps an explicit --spec distinguishable from a missing one, whatever its number.
    o.spec_given = true;
  } else if (flag == "--suffix-draft") {
    // Values below 1 all mean off: -3 is stored as 0.
    o.suffix_draft = number < 1 ? 0 : number;
  } else if (flag == "--spec-oracle") {
    o.spec_oracle = *value;
  } else if (flag == "--kv") {
    o.kv = *value;
  } else if (flag == "--ple-io") {
    o.ple_io = *value;
  } else if (flag == "--draft-experts") {
    o.draft_experts = number;
  } else if (flag == "--diag-drafter-gpu") {
    o.diag_drafter_gpu = number;
  } else {
    // This value goes to the platform's trace settings and not into the options.
    platform::trace_settings().draft_log = *value;
  }
  return true;
}

// The plain option checks come first, so a bad value is refused before the pack is looked at.
model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  using model::family::refuse;
  if (o.kv.empty()) o.kv = "fp8";
  if (o.kv != "fp8" && o.kv != "fp16")
    return refuse(kTag,
                  "--kv " + o.kv +
                      ": DeepSeek's caches are fp8 (the default: FP8 window rows, FP4 compressed rows and "
                      "index keys) or fp16");
  if (o.ple_io != "direct" && o.ple_io != "ram")
    return refuse(kTag, "--ple-io " + o.ple_io + ": direct (the default) or ram");
  if (!o.kv_pool)
    return refuse(kTag, "--kv-pool off: DeepSeek's caches always back from each card's KV pool");
  // Zero passes the remainder test as well; 48 fails it and 160 fails the upper bound.
  if (o.draft_experts < 0 || o.draft_experts > 128 || o.draft_experts % 32 != 0)
    return refuse(kTag, platform::format_string("--draft-experts %d: 32, 64, 96 or 128, or 0 for all",
                                                o.draft_experts));
  const model::family::PackLook pack = model::family::look_at_pack(o.model, true);
  const bool dspark = model::family::has_section(pack, "dspark/gguf");
  model::family::settle_section_draft(o, pack.opened, dspark, "dspark/gguf", 6, kTag);
  double k = 0;
  model::family::meta_number(pack, "geometry", "expert_used_count", k);
  const model::ExitStatus routed = model::family::finish_route(o, static_cast<int32_t>(k), 0.1f, kTag);
  if (routed.done || !pack.meta_loaded) return routed;
  // The context the pack allows; the card's memory is weighed when the model loads.
  double maximum = 0;
  model::family::meta_number(pack, "gguf_kv", "deepseek41.context_length", maximum);
  // Unlimited free memory and no ratios keep the memory limits from triggering, so only the range
  // of the context is tested. A pack length of 0 falls back to the default maximum in
  // context_check.
  const ContextChoice choice = context_check(o.max_context, static_cast<int64_t>(maximum),
                                             std::numeric_limits<uint64_t>::max(), {}, o.kv == "fp16");
  if (!choice.error.empty()) return refuse(kTag, choice.error);
  return routed;
}

}  // namespace trevik::models::deepseek41
