/*
 * Decides whether a GGUF file can be loaded as this model family, and supplies the family's model
 * facts, chat markers, tool-call markup and command-line flags. The check first tests the names
 * and required keys through the shared family code, then compares counts within the metadata; the
 * first mismatch is returned as text, and an empty string means accepted. The layer kinds and
 * drafter blocks are read afresh from the metadata on each call, so no state is kept here. Flag
 * values go into the caller's options, except the draft log, which goes into the trace settings.
 */
#include "models/glm5next/adapter.h"

#include "models/glm5next/model.h"
#include "platform/trace_settings.h"

namespace trevik::models::glm5next {

namespace {

constexpr const char* kPrefix = "glm5-next.";

int64_t glm_kv_int(const model::GgufFile& gguf, const char* key) {
  return model::family::key_int(gguf, std::string(kPrefix) + key);
}

}  // namespace

// Holds just the elements the metadata reader kept, so its size is no substitute for the layer
// count. A missing key or one that is not an array gives an empty list.
std::vector<uint64_t> glm_layer_kinds(const model::GgufFile& gguf) {
  std::vector<uint64_t> kinds;
  const pack::GgufValue* v = gguf.find(std::string(kPrefix) + "attention.head_count_kv");
  if (v == nullptr || v->type != pack::gguf_type::ARRAY) return kinds;
  kinds.reserve(v->elements.size());
  for (const pack::GgufValue& e : v->elements) kinds.push_back(static_cast<uint64_t>(e.integer));
  return kinds;
}

// The drafter blocks are the last ones: 10 blocks with 2 next-n layers give 8 and 9. A next-n
// count of zero or less gives an empty list.
std::vector<int32_t> glm_drafter_blocks(const model::GgufFile& gguf) {
  const int64_t blocks = glm_kv_int(gguf, "block_count");
  const int64_t next = glm_kv_int(gguf, "nextn_predict_layers");
  std::vector<int32_t> out;
  for (int64_t b = blocks - next; next > 0 && b < blocks; ++b) out.push_back(static_cast<int32_t>(b));
  return out;
}

std::string Adapter::check(const model::GgufFile& gguf) const {
  std::string error = model::family::check_pack(
      gguf, {"glm5next", "glm5-next"}, "'glm5next' (or 'glm5-next', the name the pack's gguf_kv keeps)",
      kPrefix,
      {"block_count", "embedding_length", "expert_count", "expert_used_count", "expert_feed_forward_length",
       "kda.head_dim", "ssm.conv_kernel", "attention.indexer.kpool", "hyper_connection.count"});
  if (!error.empty()) return error;
  const int64_t blocks = glm_kv_int(gguf, "block_count");
  // The metadata reader keeps the first elements of a long array: its length counts the layers.
  const int64_t listed = model::family::key_count(gguf, std::string(kPrefix) + "attention.head_count_kv");
  if (listed != blocks)
    return "attention.head_count_kv lists " + std::to_string(listed) + " layers, the model has " +
           std::to_string(blocks);
  for (uint64_t kind : glm_layer_kinds(gguf))
    if (kind > 1)
      return "attention.head_count_kv holds " + std::to_string(kind) +
             "; a layer is linear-attention (0) or sparse MLA (1)";
  const int64_t dense = glm_kv_int(gguf, "leading_dense_block_count");
  // At least one layer must follow the dense ones: with 4 layers, 3 dense pass and 4 are refused.
  if (dense >= blocks)
    return "leading_dense_block_count is " + std::to_string(dense) + " of " + std::to_string(blocks) +
           " layers";
  const int64_t used = glm_kv_int(gguf, "expert_used_count");
  const int64_t experts = glm_kv_int(gguf, "expert_count");
  if (used > experts)
    return "the router keeps " + std::to_string(used) + " of " + std::to_string(experts) + " experts";
  const std::vector<int32_t> drafter = glm_drafter_blocks(gguf);
  // Must come before the next test, whose front() is undefined on an empty list.
  if (drafter.empty()) return "the file has no next-n block (the drafter)";
  if (drafter.size() != 1 || drafter.front() + 1 != blocks)
    return "the drafter is block " + std::to_string(drafter.front()) + "; expected the last block, " +
           std::to_string(blocks - 1);
  return {};
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  return model::family::facts_of(gguf, "glm5next", kPrefix, "nextn_predict_layers");
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const {
  return make_glm_model();
}

model::ChatTemplate Adapter::special_tokens() const {
  model::ChatTemplate t;
  t.stops = {"<|endoftext|>", "<|user|>", "<|observation|>"};
  t.turn_open = "<|assistant|>";
  t.image_pad = "<|image|>";
  t.video_pad = "<|video|>";
  t.assistant.clear();
  t.system.clear();
  return t;
}

model::ToolCallSyntax Adapter::tool_syntax() const {
  model::ToolCallSyntax s;
  s.call_open = "<tool_call>";
  s.call_close = "</tool_call>";
  s.param_open = "<arg_key>";
  // Closes the name and opens the value in one string, the same for text and JSON values.
  s.param_name_close_text = "</arg_key><arg_value>";
  s.param_name_close_json = "</arg_key><arg_value>";
  s.param_close = "</arg_value>";
  s.text_end = "</arg_value>";
  s.trigger_word = "<tool_call>";
  return s;
}

// The result tells whether the flag belongs to this family, not whether its value was good: a
// missing or malformed value also returns true, with exit_code handed to the helper that met it.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  if (flag == "--diag-teacher") {
    o.diag_teacher = true;
    return true;
  }
  // Other flags leave before take_value gets the cursor, so their arguments stay unread.
  if (flag != "--spec" && flag != "--spec-oracle" && flag != "--draft-log" && flag != "--diag-rows") return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value == nullptr) return true;
  if (flag == "--spec") {
    // A draft length that is not a number is refused, not read as 0.
    if (!model::family::int_value(flag, *value, o.spec, exit_code)) return true;
    // Reached only once the number has parsed, so a refused value never counts as given.
    o.spec_given = true;
  } else if (flag == "--diag-rows") {
    // Prompt parts of this many rows or more read their experts through the expert ring
    // (1024 without it); a diagnostic for short prompts.
    model::family::int_value(flag, *value, o.diag_rows, exit_code);
  } else if (flag == "--spec-oracle") {
    o.spec_oracle = *value;
  } else {
    // This branch is --draft-log by elimination; a flag added to the filter above without its own
    // branch would land here.
    platform::trace_settings().draft_log = *value;
  }
  return true;
}

}  // namespace trevik::models::glm5next
