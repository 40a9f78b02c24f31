// The RoPE-scaling flags and the model file's rope keys, settled into the one
// scaling record of a run.
#pragma once

#include <cstdint>
#include <string>

#include "model/model_adapter.h"
#include "trevik/kernels/rope_scaling.h"

namespace trevik::model {

using kernels::RopeScaling;

struct RopeOptions {
  std::string rope_scaling;  // "none", "linear", "yarn" or empty (the model file's)
  double rope_scale = 0.0;
  double rope_freq_base = 0.0;
  double rope_freq_scale = 0.0;
  double yarn_orig_ctx = 0.0;
  double yarn_ext_factor = -1.0;
  double yarn_attn_factor = 1.0;
  double yarn_beta_fast = 32.0;
  double yarn_beta_slow = 1.0;
};

// The rope keys of a model file; absent keys leave "" or 0.
struct RopeKeys {
  std::string type;
  double factor = 0.0;
  double orig_ctx = 0.0;
  double freq_base = 0.0;
};

// True when the flag is a rope flag (its value taken). A flag without a value
// logs "%s needs a value" and ends the process with exit code 2.
bool parse_rope_flag(const std::string& flag, ArgCursor& cursor, RopeOptions& options);
ExitStatus check_rope_options(const RopeOptions& options, const char* tag);
// The options of the user's RoPE settings, field by field.
RopeOptions rope_options_of(const RopeSettings& settings);
RopeKeys read_rope_keys(const GgufFile& gguf, const std::string& arch);
// `scaling` comes in with the model's defaults and leaves resolved.
bool resolve_rope(const RopeOptions& options, const RopeKeys& keys, int64_t max_context, const char* tag,
                  RopeScaling& scaling, std::string& error);
std::string rope_settings_text(const RopeOptions& options);

}  // namespace trevik::model
