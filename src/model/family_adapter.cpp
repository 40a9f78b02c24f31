/*
 * Gives the family adapters shared steps for checking a pack, reading flag values and settling
 * options. Metadata readers return 0 for an absent key, and the checks build on that by treating 0
 * as missing. Check functions return the refusal text, with an empty string meaning success, while
 * flag readers return false or null, and those that take an exit code set it to 2 on a bad value.
 * The routing and RoPE helpers copy the options into the parser's own record and copy the result
 * back. Pack queries go through a PackLook, whose flags must be tested before its file is used.
 */
#include "model/family_adapter.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "model/loaded_model.h"
#include "model/rope_options.h"
#include "model/route_options.h"
#include "platform/log.h"

namespace trevik::model {

namespace {

// The model of a family whose loading is not built: it refuses its plan.
class UnbuiltModel final : public LoadedModel {
 public:
  // The refusal text is fixed at construction, because the model keeps no link to the adapter that
  // made it.
  explicit UnbuiltModel(std::string refusal) : refusal_(std::move(refusal)) {}
  const ModelFacts& info() const override { return facts_; }
  Result plan(const LoadRequest& request, LoadPlan& plan, SessionList& sessions) override {
    (void)request;
    (void)plan;
    (void)sessions;
    // start_model returns on the first non-zero code, so a start through it ends here, before
    // weights are read and before finish_load is called.
    return {2, refusal_};
  }
  Result finish_load(const LoadRequest& request, SessionList& sessions) override {
    (void)request;
    (void)sessions;
    return {2, refusal_};
  }

 private:
  std::string refusal_;
  // Stays at its default values, since nothing in this class fills it; info() hands out a
  // reference that lives as long as the model.
  ModelFacts facts_;
};

}  // namespace

std::unique_ptr<LoadedModel> UnbuiltFamilyAdapter::make_model() const {
  // Returning a model that refuses, instead of null, matters to start_model: it answers null with
  // its own message that the model runs its own start.
  return std::make_unique<UnbuiltModel>(not_built());
}

std::string UnbuiltFamilyAdapter::not_built() const {
  return std::string(name()) + ": loading this family is not built yet";
}

namespace family {

int64_t key_int(const GgufFile& gguf, const std::string& key) {
  const pack::GgufValue* v = gguf.find(key);
  // An absent key and a stored 0 look the same to the caller, which is why first_missing words its
  // refusal as "missing or zero".
  return v ? v->integer : 0;
}

int64_t key_count(const GgufFile& gguf, const std::string& key) {
  const pack::GgufValue* v = gguf.find(key);
  // The type test comes first so that a scalar under this key counts as 0 elements instead of
  // having its length field read.
  return v && v->type == pack::gguf_type::ARRAY ? static_cast<int64_t>(v->length) : 0;
}

std::string read_architecture(const GgufFile& gguf, std::string& arch) {
  const pack::GgufValue* v = gguf.find("general.architecture");
  if (!v) return "missing general.architecture";
  // Written only on success; when the key is missing the caller's string keeps its earlier
  // content.
  arch = v->text;
  return {};
}

std::string check_pack(const GgufFile& gguf, std::initializer_list<const char*> accepted,
                       const std::string& wanted, const std::string& prefix,
                       std::initializer_list<const char*> keys) {
  std::string arch;
  std::string error = read_architecture(gguf, arch);
  // The order matters: the keys carry the family's prefix, so testing them before the architecture
  // would blame a foreign pack for missing keys instead of naming its real architecture.
  if (!error.empty()) return error;
  bool known = false;
  // Exact, case-sensitive comparison; an empty accepted list refuses every architecture.
  for (const char* name : accepted) known = known || arch == name;
  if (!known) return "architecture is '" + arch + "', this adapter requires " + wanted;
  return first_missing(gguf, prefix, keys);
}

ModelFacts facts_of(const GgufFile& gguf, const char* arch, const std::string& prefix,
                    const char* less_layers) {
  ModelFacts facts;
  facts.arch = arch;
  // With block_count 62 and a less_layers key holding 1, layers becomes 61. Without less_layers,
  // or when its key is absent, nothing is subtracted.
  facts.layers =
      key_int(gguf, prefix + "block_count") - (less_layers ? key_int(gguf, prefix + less_layers) : 0);
  facts.hidden = key_int(gguf, prefix + "embedding_length");
  // The vocabulary size is the length of the token array, whose key does not take the family
  // prefix.
  facts.vocab = key_count(gguf, "tokenizer.ggml.tokens");
  facts.experts = key_int(gguf, prefix + "expert_count");
  facts.experts_per_token = key_int(gguf, prefix + "expert_used_count");
  facts.context = key_int(gguf, prefix + "context_length");
  return facts;
}

std::string first_missing(const GgufFile& gguf, const std::string& prefix,
                          std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (key_int(gguf, prefix + key) == 0) return "missing or zero " + prefix + key;
  return {};
}

const std::string* take_value(const std::string& flag, ArgCursor& cursor, int& exit_code) {
  if (!cursor.has_next()) {
    log_needs_value(flag);
    exit_code = 2;
    return nullptr;
  }
  // Points at the string the cursor refers to, not at a copy, so it is usable only while that
  // string lives.
  return &cursor.take();
}

int32_t atoi_value(const std::string& text) {
  return std::atoi(text.c_str());
}

// Writes out only on success, so a caller's default survives a refused text.
bool read_number(const std::string& text, int64_t& out) {
  const char* p = text.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // otherwise refuse a good number.
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  // Three refusals: no digits were read, something follows the digits ("12x", and also "12 " with
  // a trailing blank), or the value does not fit 64 bits.
  if (end == p || *end != '\0' || errno == ERANGE) return false;
  out = v;
  return true;
}

bool int_value(const std::string& flag, const std::string& text, int32_t& out, int& exit_code) {
  int64_t v = 0;
  // The range test runs on the 64-bit value, before narrowing: 2147483648 passes read_number but
  // is refused here, where a cast would have changed it.
  if (!read_number(text, v) || v < INT32_MIN || v > INT32_MAX) {
    platform::log_error("trevik", "%s needs a number", flag.c_str());
    exit_code = 2;
    return false;
  }
  out = static_cast<int32_t>(v);
  return true;
}

bool parse_route_flag(const std::string& flag, ArgCursor& cursor, CommonOptions& options, int& exit_code) {
  // The parser works on a copy, so the options change only when it accepts the flag. The fields
  // are filled by position and must follow the order of RouteOptions.
  RouteOptions route{options.route.tail_skip, options.route.prior};
  if (!model::parse_route_flag(flag, cursor, route, exit_code)) return false;
  options.route.tail_skip = route.route_tail_skip;
  options.route.prior = route.route_prior;
  return true;
}

bool parse_rope_flag(const std::string& flag, ArgCursor& cursor, CommonOptions& options) {
  RopeSettings& r = options.rope;
  // Both this list and the one that copies back are positional. Reordering a field in either
  // struct, or adding one, means changing both lists, as neighbouring fields of convertible types
  // would swap without an error.
  RopeOptions rope{r.type,          r.scale,           r.freq_base,        r.freq_scale,
                   r.orig_ctx,      r.yarn_ext_factor, r.yarn_attn_factor, r.yarn_beta_fast,
                   r.yarn_beta_slow};
  if (!model::parse_rope_flag(flag, cursor, rope)) return false;
  r = RopeSettings{rope.rope_scaling,     rope.rope_scale,     rope.rope_freq_base,
                   rope.rope_freq_scale,  rope.yarn_orig_ctx,  rope.yarn_ext_factor,
                   rope.yarn_attn_factor, rope.yarn_beta_fast, rope.yarn_beta_slow};
  return true;
}

ExitStatus finish_route(CommonOptions& options, int32_t experts_per_token, float default_prior,
                        const char* tag) {
  RouteOptions route{options.route.tail_skip, options.route.prior};
  std::vector<LossyNote> notes;
  ExitStatus status;
  finish_route_options(status, route, notes, experts_per_token, default_prior, tag);
  // Copied back whatever the status says, so the caller has to look at the returned status before
  // going on with the options.
  options.route.tail_skip = route.route_tail_skip;
  options.route.prior = route.route_prior;
  for (const LossyNote& note : notes) options.lossy_flags.emplace_back(note.name, note.description);
  return status;
}

ExitStatus refuse(const char* tag, const std::string& text) {
  // The text goes in as an argument, not as the format, so a percent sign inside it is printed as
  // it stands.
  platform::log_error(tag, "%s", text.c_str());
  return {2, true};
}

std::string trim_blanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  // A non-blank character is known to exist by now, so this search cannot fail. For " a b " first
  // is 1 and last is 3, which gives the 3 characters "a b"; inner blanks stay.
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

void settle_section_draft(CommonOptions& o, bool pack_opened, bool drafter, const char* section,
                          int32_t drafter_alone, const char* tag) {
  if (!o.spec_given) {
    // The suffix draft outranks the section drafter: with suffix_draft 4 the length is 8 even if a
    // drafter exists. With neither, it is 0.
    o.spec = o.suffix_draft > 0 ? 8 : drafter ? drafter_alone : 0;
    if (pack_opened && !drafter)
      platform::log_info(tag, "no %s section: %s", section, o.spec >= 2 ? "prompt lookup" : "plain decode");
  }
  // Only a length the user gave can get here: a default of 8 implies a suffix draft, drafter_alone
  // implies a drafter, and the remaining default is 0. For example, --spec 4 with no drafter,
  // oracle or suffix draft ends as 0.
  if (o.spec >= 2 && o.spec_oracle.empty() && !drafter && o.suffix_draft <= 0) {
    platform::log_warning(tag, "--spec %d off: the pack has no %s section", o.spec, section);
    o.spec = 0;
  }
}

PackLook look_at_pack(const std::string& path, bool with_meta) {
  PackLook look;
  if (path.empty()) return look;
  auto file = std::make_unique<pack::PackFile>();
  std::string error;
  // The error text is dropped on purpose of the contract: a caller sees an unopened look with a
  // null file, and the queries below answer false for it.
  if (!file->open(path, error)) return look;
  look.opened = true;
  // A meta that fails to load leaves opened true, so section queries still work while meta queries
  // answer false. Since this line follows a successful open, meta_loaded implies a non-null file.
  look.meta_loaded = with_meta && file->load_meta(error);
  look.file = std::move(file);
  return look;
}

bool has_section(const PackLook& pack, const std::string& name) {
  if (!pack.opened) return false;
  return pack.file->find_entry(name) != nullptr;
}

bool meta_has(const PackLook& pack, const char* object, const std::string& key) {
  if (!pack.meta_loaded) return false;
  const pack::JsonValue* members = pack.file->meta().member(object);
  return members != nullptr && members->is_object() && members->member(key) != nullptr;
}

// Leaves out untouched on every false return, so the caller can preset a fallback value.
bool meta_number(const PackLook& pack, const char* object, const std::string& key, double& out) {
  if (!pack.meta_loaded) return false;
  const pack::JsonValue* members = pack.file->meta().member(object);
  const pack::JsonValue* value = members != nullptr ? members->member(key) : nullptr;
  if (value == nullptr || !value->is_number()) return false;
  out = value->as_double();
  return true;
}

}  // namespace family
}  // namespace trevik::model
