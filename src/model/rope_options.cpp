/*
 * Settles a run's RoPE scaling from three sources: the user's flags or settings, the model file's
 * keys and the model's defaults, in that order of precedence. The user's values land in
 * RopeOptions, check_rope_options refuses bad ones, read_rope_keys fetches the file's metadata and
 * resolve_rope merges everything into one RopeScaling. The check has to run before resolve_rope,
 * which reads an unknown type name in the options as none. rope_settings_text turns the same
 * options into a compact string, empty at the defaults.
 */
#include "model/rope_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "pack/gguf.h"
#include "platform/log.h"

namespace trevik::model {

bool parse_rope_flag(const std::string& flag, ArgCursor& cursor, RopeOptions& options) {
  // Stays null for --rope-scaling, whose value is kept as text. A flag outside the list returns
  // before the cursor is touched.
  double* number = nullptr;
  if (flag == "--rope-scale") number = &options.rope_scale;
  else if (flag == "--rope-freq-base") number = &options.rope_freq_base;
  else if (flag == "--rope-freq-scale") number = &options.rope_freq_scale;
  else if (flag == "--yarn-orig-ctx") number = &options.yarn_orig_ctx;
  else if (flag == "--yarn-ext-factor") number = &options.yarn_ext_factor;
  else if (flag == "--yarn-attn-factor") number = &options.yarn_attn_factor;
  else if (flag == "--yarn-beta-fast") number = &options.yarn_beta_fast;
  else if (flag == "--yarn-beta-slow") number = &options.yarn_beta_slow;
  else if (flag != "--rope-scaling") return false;
  if (!cursor.has_next()) {
    log_needs_value(flag);
    std::exit(2);
  }
  const std::string& value = cursor.take();
  if (number)
    *number = std::strtod(value.c_str(), nullptr);
  else
    options.rope_scaling = value;
  return true;
}

RopeOptions rope_options_of(const RopeSettings& r) {
  RopeOptions o;
  o.rope_scaling = r.type;
  o.rope_scale = r.scale;
  o.rope_freq_base = r.freq_base;
  o.rope_freq_scale = r.freq_scale;
  o.yarn_orig_ctx = r.orig_ctx;
  o.yarn_ext_factor = r.yarn_ext_factor;
  o.yarn_attn_factor = r.yarn_attn_factor;
  o.yarn_beta_fast = r.yarn_beta_fast;
  o.yarn_beta_slow = r.yarn_beta_slow;
  return o;
}

ExitStatus check_rope_options(const RopeOptions& o, const char* tag) {
  auto refuse = [&](const std::string& text) {
    platform::log_error(tag, "%s", text.c_str());
    return ExitStatus{2, true};
  };
  if (!o.rope_scaling.empty() && o.rope_scaling != "none" && o.rope_scaling != "linear" && o.rope_scaling != "yarn")
    return refuse(platform::format_string("--rope-scaling must be none, linear or yarn (got '%s')",
                                          o.rope_scaling.c_str()));
  const double knobs[] = {o.rope_scale,      o.rope_freq_base,   o.rope_freq_scale, o.yarn_orig_ctx,
                          o.yarn_ext_factor, o.yarn_attn_factor, o.yarn_beta_fast,  o.yarn_beta_slow};
  // Comes before the range tests because a NaN makes each of their comparisons false and would
  // slip through.
  for (double v : knobs)
    if (!std::isfinite(v)) return refuse(platform::format_string("a rope scaling knob is not a finite number (%g)", v));
  // 0 means unset, so 0 and 4 pass while 0.5 is refused.
  if (o.rope_scale != 0 && o.rope_scale < 1)
    return refuse(platform::format_string("--rope-scale %g must be >= 1 (it extends the context, not shrinks it)",
                                          o.rope_scale));
  if (o.rope_freq_base != 0 && o.rope_freq_base <= 1)
    return refuse("--rope-freq-base must be a base above 1 (0 = the model's)");
  // yarn_ext_factor may be negative down to -1, which resolve_rope takes as automatic. The
  // attention factor and the two betas have no unset value; their defaults are already positive.
  if (o.rope_freq_scale < 0 || o.yarn_orig_ctx < 0 || o.yarn_ext_factor < -1 || o.yarn_attn_factor <= 0 ||
      o.yarn_beta_fast <= 0 || o.yarn_beta_slow <= 0)
    return refuse(
        "invalid rope scaling knob (see usage: --yarn-ext-factor <0 = auto, --yarn-orig-ctx 0 = default, the rest "
        "positive)");
  return {};
}

RopeKeys read_rope_keys(const GgufFile& gguf, const std::string& arch) {
  RopeKeys keys;
  // Gives 0 for an absent key, which resolve_rope treats as not given. A value is read from the
  // field that matches its stored type, so an integer context length and a float base both come
  // out as double.
  auto number = [&](const char* suffix) {
    const pack::GgufValue* v = gguf.find(arch + suffix);
    if (!v) return 0.0;
    using namespace pack::gguf_type;
    if (v->type == FLOAT32 || v->type == FLOAT64) return v->floating;
    return static_cast<double>(v->integer);
  };
  keys.freq_base = number(".rope.freq_base");
  if (const pack::GgufValue* v = gguf.find(arch + ".rope.scaling.type")) keys.type = v->text;
  keys.factor = number(".rope.scaling.factor");
  keys.orig_ctx = number(".rope.scaling.original_context_length");
  return keys;
}

namespace {

const char* type_name(uint32_t type) {
  return type == RopeScaling::kYarn ? "yarn" : type == RopeScaling::kLinear ? "linear" : "none";
}

}  // namespace

bool resolve_rope(const RopeOptions& o, const RopeKeys& keys, int64_t max_context, const char* tag,
                  RopeScaling& scaling, std::string& error) {
  int32_t type = scaling.type;
  if (!o.rope_scaling.empty()) {
    type = o.rope_scaling == "linear" ? RopeScaling::kLinear
           : o.rope_scaling == "yarn" ? RopeScaling::kYarn
                                      : RopeScaling::kNone;
  } else if (!keys.type.empty()) {
    if (keys.type == "linear") type = RopeScaling::kLinear;
    else if (keys.type == "yarn") type = RopeScaling::kYarn;
    else if (keys.type != "none") {
      error = "the model file carries rope.scaling.type '" + keys.type + "' - none, linear or yarn only";
      return false;
    }
  }
  // Each value falls back from option to file to model default, and a file value counts only when
  // usable: a factor or base above 1, a context of at least 1. With no flag and a file factor of 4
  // the result is 4; --rope-scale 2 makes it 2.
  const double factor = o.rope_scale > 0 ? o.rope_scale : keys.factor > 1 ? keys.factor : scaling.factor;
  const double base = o.rope_freq_base > 0 ? o.rope_freq_base : keys.freq_base > 1 ? keys.freq_base : scaling.freq_base;
  const double orig = o.yarn_orig_ctx > 0 ? o.yarn_orig_ctx : keys.orig_ctx >= 1 ? keys.orig_ctx : scaling.orig_ctx;
  // A negative option means automatic: 1 for yarn, 0 for the other types.
  const double ext = o.yarn_ext_factor >= 0 ? o.yarn_ext_factor : type == RopeScaling::kYarn ? 1.0 : 0.0;

  RopeScaling r;
  if (type == RopeScaling::kNone) {
    // The scaling fields are neutral here, but base and orig are kept, so --rope-freq-base still
    // counts without scaling.
    r = RopeScaling{RopeScaling::kNone, base, 1.0, 0.0, orig, 0.0, 1.0, 32.0, 1.0};
    if (o.rope_scale > 1 || o.rope_freq_scale > 0 || o.yarn_ext_factor > 0 || o.yarn_attn_factor != 1)
      platform::log_info(tag,
                         "note: no rope scaling is active (none), so --rope-scale, --rope-freq-scale and the "
                         "--yarn-* knobs have no effect");
  } else {
    r = RopeScaling{type,     base, factor, o.rope_freq_scale, orig, ext, o.yarn_attn_factor, o.yarn_beta_fast,
                    o.yarn_beta_slow};
  }
  if (const char* bad = r.check()) {
    // The scale shown in the message: an explicit freq_scale wins, else 1 / factor, so factor 4
    // shows 0.25.
    const double w = r.freq_scale > 0 ? r.freq_scale : type == RopeScaling::kNone ? 1.0 : 1.0 / r.factor;
    char buf[384];
    std::snprintf(buf, sizeof buf,
                  "invalid rope scaling configuration: %s (type %s, factor %g, freq_scale %g, base %g, original "
                  "context %g)",
                  bad, type_name(type), r.factor, w, r.freq_base, r.orig_ctx);
    error = buf;
    return false;
  }
  // Written only after the check, so a failure leaves the caller's defaults as they were.
  scaling = r;
  if (type == RopeScaling::kNone) return true;
  const double w = r.resolved_scale();
  const double m = r.magnitude();
  platform::log_info(tag,
                     "rope scaling %s, factor %.6g (freq_scale %.6g, base %.6g, mscale %.6f), --max-context %lld "
                     "against a trained context of %.0f",
                     type_name(type), r.factor, w, r.freq_base, m, static_cast<long long>(max_context), r.orig_ctx);
  if (r.orig_ctx >= static_cast<double>(max_context))
    platform::log_info(tag,
                       "note: the context is within the trained %.0f - no position needs the extension, and the "
                       "resolved scaling still applies to every angle",
                       r.orig_ctx);
  if (m != 1.0)
    platform::log_info(tag, "note: the %s magnitude correction scales cos and sin by %.6f at every position",
                       type == RopeScaling::kYarn ? "YaRN" : "--yarn-attn-factor", m);
  return true;
}

std::string rope_settings_text(const RopeOptions& o) {
  // These literals repeat the initial values in RopeOptions and must change with them, or a run at
  // the defaults would give a non-empty text.
  if (o.rope_scaling.empty() && o.rope_scale == 0 && o.rope_freq_base == 0 && o.rope_freq_scale == 0 &&
      o.yarn_orig_ctx == 0 && o.yarn_ext_factor == -1 && o.yarn_attn_factor == 1 && o.yarn_beta_fast == 32 &&
      o.yarn_beta_slow == 1)
    return {};
  std::string text = "rope " + o.rope_scaling;
  // Once one option differs, all eight numbers are written in fixed order: yarn with a scale of 2
  // gives "rope yarn 2 0 0 0 -1 1 32 1". Values that agree to nine significant digits give the
  // same text.
  const double values[] = {o.rope_scale,      o.rope_freq_base,   o.rope_freq_scale, o.yarn_orig_ctx,
                           o.yarn_ext_factor, o.yarn_attn_factor, o.yarn_beta_fast,  o.yarn_beta_slow};
  char buf[48];
  for (double v : values) {
    std::snprintf(buf, sizeof buf, " %.9g", v);
    text += buf;
  }
  return text;
}

}  // namespace trevik::model
