/*
 * Turns a pack's metadata, its vocabulary text and the command-line flags into plain values for
 * the rest of the program. The pack check, the facts and the draft settling go to shared
 * `model::family` helpers, fed with this architecture's key names. Both tag sets hang on one
 * suffix: `markup_variant` finds it in the vocabulary and the two tag builders paste it in, so
 * tool and reasoning tags built from the same vocabulary agree. Flags pass through `parse_flag`
 * one at a time; `finish_options` then judges the collected options together.
 */
#include "models/hy4flash/adapter.h"

#include <cstdint>
#include <cstdlib>

#include "models/hy4flash/model.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";
constexpr const char* kPrefix = "hy_v4_flash.";
// Keeps its leading colon, because the tag builders paste the suffix in as it is.
constexpr const char* kDefaultSuffix = ":opensource";

bool starts_with(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}
bool ends_with(const std::string& text, const std::string& tail) {
  // The size test must come first: for a text shorter than the tail the subtraction would wrap and
  // `compare` would throw.
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// One JSON string at `at` (on its opening quote), unescaped; false when it is not one.
bool read_string(const std::string& text, size_t& at, std::string& out) {
  if (at >= text.size() || text[at] != '"') return false;
  out.clear();
  for (size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // `at` moves only on success, to just past the closing quote; after a failure `out` may hold
      // part of the string.
      at = i + 1;
      return true;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= text.size()) return false;
    switch (text[i]) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned long cp = 0;
        for (int d = 0; d < 4; ++d) {
          if (++i >= text.size()) return false;
          const char h = text[i];
          const int digit = h >= '0' && h <= '9'   ? h - '0'
                            : h >= 'a' && h <= 'f' ? h - 'a' + 10
                            : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                   : -1;
          if (digit < 0) return false;
          cp = cp * 16 + static_cast<unsigned long>(digit);
        }
        if (cp < 0x80) {
          out += static_cast<char>(cp);
        } else if (cp < 0x800) {
          out += static_cast<char>(0xC0 | (cp >> 6));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          out += static_cast<char>(0xE0 | (cp >> 12));
          out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (cp & 0x3F));
        }
        break;
      }
      // A quote, backslash or slash stands for itself, and so does the letter of an unknown
      // escape.
      default:
        out += text[i];
    }
  }
  return false;
}


}  // namespace

std::string Adapter::check(const model::GgufFile& gguf) const {
  return model::family::check_pack(
      gguf, {"hy_v4_flash", "hy4flash"}, "'hy4flash' (or 'hy_v4_flash', the test pack's)", kPrefix,
      {"block_count", "embedding_length", "expert_count", "expert_used_count", "expert_feed_forward_length",
       "attention.kv_lora_rank", "expert_latent_length"});
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const { return std::make_unique<Hy4Model>(); }

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "hy4flash", kPrefix, "nextn_predict_layers");
}

std::vector<std::string> Adapter::profile_files(const std::string& shape) const {
  // Only this one shape has a profile; another shape gets an empty list.
  if (shape == "hy4flash-42x512") return {shape + ".prof"};
  return {};
}

model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  t.stops = {"<\xEF\xBD\x9Chy_end:*\xEF\xBD\x9C>"};
  t.turn_open = "<\xEF\xBD\x9Chy_start:*\xEF\xBD\x9C>";
  t.image_pad = "<\xEF\xBD\x9Chy_image\xE2\x96\x81pad:*\xEF\xBD\x9C>";
  t.video_pad.clear();
  t.assistant.clear();
  t.system.clear();
  return t;
}

// With v = ":opensource" a call opens as <tool_calls:opensource><tool_call:opensource>.
model::ToolCallSyntax tool_syntax_with(const std::string& v) {
  model::ToolCallSyntax s;
  s.call_open = "<tool_calls" + v + ">";
  s.call_close = "</tool_calls" + v + ">";
  s.name_open = "<tool_call" + v + ">";
  s.function_close = "</tool_call" + v + ">";
  s.param_open = "<arg_key" + v + ">";
  // One marker covers the end of the key and the start of the value, so the two tags must stand
  // next to each other with nothing between.
  s.param_name_close_text = "</arg_key" + v + "><arg_value" + v + ">";
  s.param_name_close_json = s.param_name_close_text;
  s.param_close = "</arg_value" + v + ">";
  s.text_end = s.param_close;
  s.calls_in_one_block = true;
  s.trigger_word = s.call_open;
  return s;
}

model::ReasoningTags reasoning_tags_with(const std::string& v) {
  model::ReasoningTags t;
  t.think_open = "<think" + v + ">";
  t.think_close = "</think" + v + ">";
  return t;
}

// Walks a flat JSON object key by key. A tool-calls tag decides at once; otherwise the first think
// tag wins over the first end tag, whichever came earlier. Malformed text only stops the walk, and
// what was found before it still counts.
std::string markup_variant(const std::string& text) {
  size_t at = 0;
  auto skip = [&] {
    while (at < text.size() && is_space(text[at])) ++at;
  };
  skip();
  if (at >= text.size() || text[at] != '{') return kDefaultSuffix;
  ++at;
  // Empty means not found yet; a captured suffix holds at least its colon and one character.
  std::string think, end, key;
  const std::string end_head = "<\xEF\xBD\x9Chy_end:";
  const std::string end_tail = "\xEF\xBD\x9C>";
  for (bool first = true;; first = false) {
    skip();
    if (!first) {
      // The closing brace also leaves the loop here, as it is not a comma.
      if (at >= text.size() || text[at] != ',') break;
      ++at;
      skip();
    }
    if (!read_string(text, at, key)) break;
    skip();
    if (at >= text.size() || text[at] != ':') break;
    ++at;
    skip();
    // Only the extent of the id matters, not its value; a value that does not start with a digit
    // ends the walk.
    const size_t digits = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == digits) break;
    // The 14 is the 12-character head, one suffix character and the ">", so a bare "<tool_calls:>"
    // is passed over. For "<tool_calls:opensource>", 23 long, substr(11, 11) gives ":opensource".
    if (key.size() >= 14 && starts_with(key, "<tool_calls:") && ends_with(key, ">"))
      return key.substr(11, key.size() - 12);
    if (think.empty() && key.size() >= 9 && starts_with(key, "<think:") && ends_with(key, ">"))
      think = key.substr(6, key.size() - 7);
    // Lengths are in bytes: the head takes 11 and the tail 4, as each wide bar is three bytes. The
    // cut starts at byte 10, the colon.
    if (end.empty() && key.size() >= 16 && starts_with(key, end_head) && ends_with(key, end_tail))
      end = key.substr(10, key.size() - 14);
  }
  if (!think.empty()) return think;
  if (!end.empty()) return end;
  return kDefaultSuffix;
}

model::ToolCallSyntax Adapter::tool_syntax() const {
  return tool_syntax_with(kDefaultSuffix);
}

model::ToolCallSyntax Adapter::tool_syntax_for(const std::string& variant, const std::string& vocabulary) const {
  (void)variant;
  // The vocabulary is scanned again on each call; nothing is cached.
  return tool_syntax_with(markup_variant(vocabulary));
}

model::ReasoningTags Adapter::reasoning_syntax_for(const std::string& variant, const std::string& vocabulary) const {
  (void)variant;
  return reasoning_tags_with(markup_variant(vocabulary));
}

model::ReasoningTags Adapter::reasoning_syntax() const {
  return reasoning_tags_with(kDefaultSuffix);
}

// True means the flag was recognised, even when its value is missing or not a number; the helpers
// get `exit_code` for that outcome. False leaves the flag to the caller.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  if (model::family::parse_route_flag(flag, cursor, o, exit_code)) return true;
  if (flag == "--diag-teacher") {
    o.diag_teacher = true;
    return true;
  }
  // Keep this list in step with the chain below: a name added only here would fall into the last
  // branch and set the draft log.
  if (flag != "--diag-rows" && flag != "--kv" && flag != "--ple-io" && flag != "--spec" &&
      flag != "--suffix-draft" && flag != "--spec-oracle" && flag != "--draft-log")
    return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value == nullptr) return true;
  int32_t number = 0;
  if ((flag == "--diag-rows" || flag == "--spec" || flag == "--suffix-draft") &&
      !model::family::int_value(flag, *value, number, exit_code))
    return true;
  if (flag == "--diag-rows") {
    o.diag_rows = number;
  } else if (flag == "--kv") {
    o.kv = *value;
  } else if (flag == "--ple-io") {
    o.ple_io = *value;
  } else if (flag == "--spec") {
    o.spec = number;
    o.spec_given = true;
  } else if (flag == "--suffix-draft") {
    // A negative count is stored as 0.
    o.suffix_draft = number < 0 ? 0 : number;
  } else if (flag == "--spec-oracle") {
    o.spec_oracle = *value;
  } else {
    platform::trace_settings().draft_log = *value;
  }
  return true;
}

model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  using model::family::refuse;
  // An empty --kv passes as not given, whereas --ple-io must hold one of its two words.
  if (!o.kv.empty() && o.kv != "fp16" && o.kv != "fp8" && o.kv != "f32")
    return refuse(kTag, "--kv " + o.kv + ": the latent caches are fp16 (the default) or fp8");
  if (o.ple_io != "direct" && o.ple_io != "ram")
    return refuse(kTag, "--ple-io " + o.ple_io + ": direct (the default) or ram");
  if (!o.kv_pool)
    return refuse(kTag, "--kv-pool off: Hy4-flash's caches always back from each card's KV pool");
  const model::family::PackLook pack = model::family::look_at_pack(o.model, false);
  const bool dfly = model::family::has_section(pack, "dfly");
  model::family::settle_section_draft(o, pack.opened, dfly, "dfly", 6, kTag);
  // Stays 0 unless a routing option is set; only then is the pack looked at again for its expert
  // count.
  double k = 0;
  if (o.route.tail_skip != 0 || o.route.prior != 0.0f)
    model::family::meta_number(model::family::look_at_pack(o.model, true), "geometry", "expert_used_count",
                               k);
  return model::family::finish_route(o, static_cast<int32_t>(k), 0.01f, kTag);
}

}  // namespace trevik::models::hy4flash
