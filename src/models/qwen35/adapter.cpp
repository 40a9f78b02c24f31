/*
 * Recognises qwen35 and qwen35moe packs, reads their basic facts and settles the command-line
 * options of both. The pack helpers pick the key prefix from the architecture stored in the pack,
 * while the adapter's own name and its drafting defaults follow the kind given at construction.
 * Options pass through two stages: parse_flag stores one flag at a time, then finish_options
 * checks the combination and fills in the draft length. The second stage must run after all flags
 * are parsed, because it compares them with each other and opens the pack named by the model
 * option.
 */
#include "models/qwen35/adapter.h"

#include <cstdlib>

#include "model/family_adapter.h"
#include "model/loaded_model.h"
#include "model/rope_options.h"
#include "models/qwen35/loaded.h"
#include "pack/gguf.h"
#include "pack/pack_file.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen35 {

namespace {

constexpr const char* kTag = "trevik qwen35";

// Strips only spaces and tabs, and text made of nothing else becomes empty. For "  split\t" first
// is 2 and last is 6, so five characters are kept.
std::string trim_blanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Anything that is not exactly qwen35moe gets the dense prefix, a pack without an architecture key
// included, so check tests the architecture before it uses this.
std::string prefix_of(const model::GgufFile& gguf) {
  return is_qwen35moe(gguf) ? "qwen35moe." : "qwen35.";
}


// Writes parsed rope options back into the form CommonOptions keeps. A rope value that is parsed
// but not copied here would be lost before finish_options reads it.
void store_rope(const model::RopeOptions& o, model::RopeSettings& r) {
  r.type = o.rope_scaling;
  r.scale = o.rope_scale;
  r.freq_base = o.rope_freq_base;
  r.freq_scale = o.rope_freq_scale;
  r.orig_ctx = o.yarn_orig_ctx;
  r.yarn_ext_factor = o.yarn_ext_factor;
  r.yarn_attn_factor = o.yarn_attn_factor;
  r.yarn_beta_fast = o.yarn_beta_fast;
  r.yarn_beta_slow = o.yarn_beta_slow;
}

}  // namespace

bool is_qwen35moe(const model::GgufFile& gguf) {
  const pack::GgufValue* v = gguf.find("general.architecture");
  return v != nullptr && v->type == pack::gguf_type::STRING && v->text == "qwen35moe";
}

const pack::GgufValue* qwen35_key(const model::GgufFile& gguf, const std::string& key) {
  return gguf.find(prefix_of(gguf) + key);
}

int64_t key_int(const pack::GgufValue* v) {
  return v ? v->integer : 0;
}

// The stored type decides which member of the value holds the number.
double key_float(const pack::GgufValue* v) {
  if (!v) return 0.0;
  using namespace pack::gguf_type;
  if (v->type == FLOAT32 || v->type == FLOAT64) return v->floating;
  if (v->type == INT8 || v->type == INT16 || v->type == INT32 || v->type == INT64)
    return static_cast<double>(v->integer);
  // The remaining types go through uint64_t, so an unsigned 64-bit value with its top bit set
  // stays a large positive number instead of turning negative.
  return static_cast<double>(static_cast<uint64_t>(v->integer));
}

// Opens the pack anew on each call and drops the error text, so callers can't tell an unreadable
// pack from a missing tensor.
bool pack_has_tensor(const std::string& path, const std::string& tensor) {
  if (path.empty()) return false;
  pack::PackFile pack;
  std::string error;
  if (!pack.open(path, error) || !pack.load_meta(error)) return false;
  const pack::JsonValue* tensors = pack.meta().member("tensors");
  return tensors != nullptr && tensors->member(tensor) != nullptr;
}

bool pack_has_drafter(const std::string& path) {
  if (path.empty()) return false;
  pack::PackFile pack;
  std::string error;
  if (!pack.open(path, error) || !pack.load_meta(error)) return false;
  const pack::JsonValue* tensors = pack.meta().member("tensors");
  if (tensors == nullptr) return false;
  // One tensor stands for each kind of drafter; either is enough.
  return tensors->member("mtp.fc.weight") != nullptr || tensors->member("dflash.fc.0.weight") != nullptr;
}

const char* Adapter::name() const {
  return kind_ == 0 ? "qwen35" : "qwen35moe";
}

// Returns the first problem as text, or an empty string when the pack is accepted.
std::string Adapter::check(const model::GgufFile& gguf) const {
  const pack::GgufValue* arch = gguf.find("general.architecture");
  if (!arch) return "missing general.architecture";
  if (arch->text != "qwen35" && arch->text != "qwen35moe")
    return "architecture is '" + arch->text + "', this adapter requires 'qwen35' or 'qwen35moe'";
  const std::string prefix = prefix_of(gguf);
  // key_int gives 0 for an absent key, so one comparison covers both a missing and a zero value.
  auto missing = [&](const char* key) { return key_int(gguf.find(prefix + key)) == 0; };
  // The expert model must name its expert counts and widths in place of the single
  // feed_forward_length, matching what read_config reads for each architecture.
  if (is_qwen35moe(gguf)) {
    for (const char* key : {"expert_count", "expert_used_count", "expert_feed_forward_length",
                            "expert_shared_feed_forward_length"})
      if (missing(key)) return std::string("missing or zero qwen35moe.") + key;
  } else if (missing("feed_forward_length")) {
    return "missing or zero qwen35.feed_forward_length";
  }
  for (const char* key :
       {"block_count", "embedding_length", "attention.head_count", "attention.head_count_kv",
        "attention.key_length", "rope.dimension_count", "ssm.state_size", "ssm.group_count",
        "ssm.time_step_rank", "ssm.conv_kernel", "full_attention_interval"})
    if (missing(key)) return "missing or zero " + prefix + key;
  if (!gguf.find("tokenizer.ggml.tokens")) return "missing tokenizer.ggml.tokens";
  return {};
}

model::ModelFacts Adapter::model_info(const model::GgufFile& gguf) const {
  model::ModelFacts facts;
  facts.arch = is_qwen35moe(gguf) ? "qwen35moe" : "qwen35";
  facts.layers = key_int(qwen35_key(gguf, "block_count"));
  facts.hidden = key_int(qwen35_key(gguf, "embedding_length"));
  facts.context = key_int(qwen35_key(gguf, "context_length"));
  const pack::GgufValue* tokens = gguf.find("tokenizer.ggml.tokens");
  // Uses the array's declared length, not the number of elements held, since metadata keeps only
  // the first 64 of them.
  facts.vocab = tokens ? static_cast<int64_t>(tokens->length) : 0;
  return facts;
}

std::unique_ptr<model::LoadedModel> Adapter::make_model() const {
  return std::make_unique<Loaded>();
}

int32_t Adapter::spec_length(const model::CommonOptions& o) const {
  // An explicit length wins over the pack, and one below 2 counts as off: --spec 1 gives 0, --spec
  // 4 gives 4.
  if (o.spec_given) return o.spec < 2 ? 0 : o.spec;
  if (pack_has_drafter(o.model)) return moe() ? 8 : 16;
  return 0;
}

// Many slots need the K/V pool with every cell resident and no layer split; otherwise a single
// slot is the default.
int32_t Adapter::default_slots(const model::CommonOptions& o) const {
  if (!o.kv_pool || o.kv_resident != 0 || trim_blanks(o.gpu_mode) == "split") return 1;
  return 64;
}

bool Adapter::eager_modules(const model::CommonOptions& o) const {
  return trim_blanks(o.gpu_mode).empty();
}

// Returns true when the flag belongs to this family, even if its value is bad; exit_code is then
// set to 2. False leaves the flag to the caller with the cursor untouched by the code below the
// rope step.
bool Adapter::parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& o,
                         int& exit_code) const {
  // The rope parser works on a copy, which is stored back only when it claims the flag.
  model::RopeOptions rope = model::rope_options_of(o.rope);
  if (model::parse_rope_flag(flag, cursor, rope)) {
    store_rope(rope, o.rope);
    return true;
  }
  if (flag == "--diag-tree-verify") {
    platform::trace_settings().exp["dense-tree-check"] = 1.0;
    return true;
  }
  const bool numeric = flag == "--spec" || flag == "--kv-resident" || flag == "--suffix-draft";
  if (!numeric && flag != "--kv" && flag != "--draft-log") return false;
  if (!cursor.has_next()) {
    model::log_needs_value(flag);
    exit_code = 2;
    return true;
  }
  const std::string& value = cursor.take();
  if (flag == "--kv") {
    o.kv = value;
    return true;
  }
  if (flag == "--draft-log") {
    platform::trace_settings().draft_log = value;
    return true;
  }
  int64_t number = 0;
  // --spec and --suffix-draft end up in int32_t fields, so their range is tested before the casts
  // below. --kv-resident is kept at 64 bits and only has to be a number.
  const bool fits_int = model::family::read_number(value, number) && number >= INT32_MIN && number <= INT32_MAX;
  if (!(flag == "--kv-resident" ? model::family::read_number(value, number) : fits_int)) {
    platform::log_error("trevik", "%s needs a number", flag.c_str());
    exit_code = 2;
    return true;
  }
  if (flag == "--spec") {
    o.spec = static_cast<int32_t>(number);
    // Lets finish_options tell an explicit 0, which keeps drafting off, from no flag at all, which
    // takes the default.
    o.spec_given = true;
  } else if (flag == "--kv-resident") {
    o.kv_resident = number;
  } else {
    o.suffix_draft = number < 1 ? 0 : static_cast<int32_t>(number);
  }
  return true;
}

// Each refusal returns exit code 2 with done set, so the first bad option ends the checks. An
// empty result means the options are settled.
model::ExitStatus Adapter::finish_options(model::CommonOptions& o) const {
  auto refuse = [](const std::string& text) {
    platform::log_error(kTag, "%s", text.c_str());
    return model::ExitStatus{2, true};
  };
  if (!o.kv.empty() && o.kv != "fp16" && o.kv != "int8" && o.kv != "nvfp4" && o.kv != "k8v5")
    return refuse("--kv " + o.kv + ": fp16 (the default), int8, nvfp4 or k8v5");
  if ((o.kv == "nvfp4" || o.kv == "k8v5") && o.kv_resident > 0)
    return refuse("--kv " + o.kv + " keeps every cell on the card: leave --kv-resident off");
  const model::ExitStatus rope = model::check_rope_options(model::rope_options_of(o.rope), kTag);
  if (rope.done) return rope;
  if (o.kv_resident < 0)
    return refuse(
        platform::format_string("--kv-resident %lld: cells per attention layer kept in VRAM, or 0 (all)",
                                static_cast<long long>(o.kv_resident)));
  // The limit rises to 32 only for the dense model with the selector scale tensor in its pack.
  // --spec 24 passes there and is refused elsewhere. The pack is opened for this test only when
  // the requested length is above 16.
  int32_t bound = 16;
  if (!moe() && o.spec_given && o.spec > 16 && pack_has_tensor(o.model, "dflash.selector.unary_scale"))
    bound = 32;
  if (o.spec_given) {
    if (o.spec < 0 || o.spec > bound)
      return refuse(platform::format_string("--spec %d: 0 (off) to %d", o.spec, bound));
  } else {
    o.spec = spec_length(o);
  }
  // A default length is nonzero only when a drafter was found, so this mainly catches an explicit
  // --spec on a pack without one, which runs undrafted instead of failing.
  if (o.spec >= 2 && !pack_has_drafter(o.model)) {
    platform::log_warning(kTag, "--spec %d off: the pack has no drafter layer", o.spec);
    o.spec = 0;
  }
  return {};
}

std::unique_ptr<model::ModelAdapter> make_qwen35_adapter() {
  return std::make_unique<Adapter>(0);
}
std::unique_ptr<model::ModelAdapter> make_qwen35moe_adapter() {
  return std::make_unique<Adapter>(1);
}

}  // namespace trevik::models::qwen35
