#include "models/qwen4exp/options.h"

#include <cstdlib>
#include <functional>
#include <map>

#include "model/family_adapter.h"
#include "platform/log.h"
#include "platform/trace_settings.h"

namespace trevik::models::qwen4exp {

namespace {

constexpr const char* kTag = "trevik";
constexpr int32_t kExpertsPerToken = 10;
constexpr float kDefaultPrior = 0.5f;

int32_t int_of(const std::string& v) {
  return std::atoi(v.c_str());
}
int64_t int64_of(const std::string& v) {
  return std::atoll(v.c_str());
}
double double_of(const std::string& v) {
  return std::atof(v.c_str());
}
float float_of(const std::string& v) {
  return std::strtof(v.c_str(), nullptr);
}

// A whole text read as a float; false when anything is left over.
bool whole_float(const std::string& text, float& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

bool refuse_value(int& exit_code, const std::string& text) {
  platform::log_error(kTag, "%s", text.c_str());
  exit_code = 2;
  return true;
}

using Switch = std::function<void(Options&)>;
using Valued = std::function<bool(Options&, const std::string&, int&)>;  // false: nothing to report

const std::map<std::string, Switch>& switches() {
  static const std::map<std::string, Switch> table{
      {"--no-capture", [](Options& o) { o.no_capture = true; }},
      {"--no-pool", [](Options& o) { o.no_pool = true; }},
      {"--diag-main-card-bits", [](Options&) { platform::trace_settings().main_card_bits = true; }},
      {"--diag-fixed-experts", [](Options& o) { o.diag_fixed_experts = true; }},
      {"--stage-timing", [](Options& o) { o.stage_timing = true; }},
      {"--graph-only",
       [](Options& o) {
         o.graph_only = true;
         o.needs_end_ids = false;
       }},
      {"--gpu-only-full", [](Options& o) { o.gpu_only_full = true; }},
      {"--vram-elastic", [](Options& o) { o.vram_elastic = true; }},
      {"--peer-exclusive",
       [](Options& o) {
         o.peer_exclusive = true;
         o.peer_exclusive_asked = true;
       }},
      {"--gpu-stages", [](Options& o) { o.gpu_stages = true; }},
      {"--mmap-experts", [](Options& o) { o.mmap_experts = true; }},
      {"--resident-cpu-experts",
       [](Options& o) {
         o.resident_cpu_flag = true;
         o.resident_cpu = true;
       }},
      {"--resident-experts",
       [](Options& o) {
         o.resident_mode = o.resident_cpu = o.resident_copy = o.mmap_experts = true;
         o.ram_floor = 0;
       }},
      {"--stats", [](Options& o) { o.stats = true; }},
      {"--profile", [](Options&) { platform::trace_settings().profile = true; }},
      {"--wait-stats", [](Options&) { platform::trace_settings().wait_stats = true; }},
      {"--force-zero-doorbell", [](Options&) { platform::trace_settings().force_zero_doorbell = true; }},
      {"--decode-timing", [](Options&) { platform::trace_settings().decode_timing = true; }},
  };
  return table;
}

void set_prefill(Options& o, const std::string& value) {
  o.prefill_given = true;
  o.prefill_auto = value == "auto" || value.rfind("auto:", 0) == 0;
  const int64_t n = value.rfind("auto:", 0) == 0 ? int64_of(value.substr(5)) : 8192;
  o.prefill_exact_auto = value == "auto";
  if (o.prefill_exact_auto)
    o.prefill_ceiling = 65536;
  else
    o.prefill_ceiling = n >= 65536 ? 65536 : n >= 32768 ? 32768 : n >= 16384 ? 16384 : 8192;
  o.prefill_chunk = o.prefill_auto ? o.prefill_ceiling : int64_of(value);
}

bool add_scaled_vectors(Options& o, const std::string& list, int& exit_code) {
  if (list.empty()) return true;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    const size_t colon = item.rfind(':');
    float scale = 0;
    if (colon == std::string::npos || colon == 0 || !whole_float(item.substr(colon + 1), scale))
      return refuse_value(exit_code, "--control-vector-scaled: expected FILE:SCALE, got '" + item + "'");
    o.control_vectors.push_back({item.substr(0, colon), scale});
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

const std::map<std::string, Valued>& valued() {
  static const std::map<std::string, Valued> table{
      {"--prompt-cache-every",
       [](Options& o, const std::string& v, int&) {
         const int64_t n = int64_of(v);
         o.prompt_cache_every = n < 1 ? 0 : n;
         return true;
       }},
      {"--dump-residual", [](Options& o, const std::string& v, int&) { return o.dump_residual = v, true; }},
      {"--dump-mixed", [](Options& o, const std::string& v, int&) { return o.dump_mixed = v, true; }},
      {"--dump-routing", [](Options& o, const std::string& v, int&) { return o.dump_routing = v, true; }},
      {"--ple-io", [](Options& o, const std::string& v, int&) { return o.ple_io = v, true; }},
      {"--ple-row-cache",
       [](Options& o, const std::string& v, int&) { return o.ple_row_cache = int64_of(v), true; }},
      {"--ple-inflight",
       [](Options& o, const std::string& v, int&) { return o.ple_inflight = int_of(v), true; }},
      {"--ple-delay-us",
       [](Options& o, const std::string& v, int&) { return o.ple_delay_us = double_of(v), true; }},
      {"--kv", [](Options& o, const std::string& v, int&) { return o.kv = v, true; }},
      {"--kv-resident",
       [](Options& o, const std::string& v, int&) { return o.kv_resident = int64_of(v), true; }},
      {"--prefill", [](Options& o, const std::string& v, int&) { return set_prefill(o, v), true; }},
      {"--vram-segment-mib",
       [](Options& o, const std::string& v, int&) { return o.vram_segment_mib = int64_of(v), true; }},
      {"--prefill-until",
       [](Options& o, const std::string& v, int&) { return o.prefill_until = int64_of(v), true; }},
      {"--dump-final-r", [](Options& o, const std::string& v, int&) { return o.dump_final_r = v, true; }},
      {"--spec",
       [](Options& o, const std::string& v, int&) {
         o.spec = int_of(v);
         o.spec_given = true;
         return true;
       }},
      {"--spec-oracle", [](Options& o, const std::string& v, int&) { return o.spec_oracle = v, true; }},
      {"--spec-corrupt",
       [](Options& o, const std::string& v, int&) { return o.spec_corrupt = int_of(v), true; }},
      {"--mtp-window",
       [](Options& o, const std::string& v, int&) { return o.mtp_window = int64_of(v), true; }},
      {"--adapt-every",
       [](Options& o, const std::string& v, int&) {
         o.adapt_every = int_of(v);
         o.adapt_every_given = true;
         return true;
       }},
      {"--adapt-decay",
       [](Options& o, const std::string& v, int&) {
         o.adapt_decay = float_of(v);
         o.adapt_decay_given = true;
         return true;
       }},
      {"--prefill-cpu-share",
       [](Options& o, const std::string& v, int&) { return o.prefill_cpu_share = double_of(v), true; }},
      {"--short-read",
       [](Options& o, const std::string& v, int&) {
         const int64_t n = int64_of(v);
         o.short_read = n < 1 ? 0 : n;
         return true;
       }},
      {"--suffix-draft",
       [](Options& o, const std::string& v, int&) {
         const int32_t n = int_of(v);
         o.suffix_draft = n < 1 ? 0 : n;
         return true;
       }},
      {"--drafter",
       [](Options& o, const std::string& v, int& code) {
         if (v != "mtp" && v != "dflash2") return refuse_value(code, "--drafter: mtp or dflash2");
         o.drafter = v;
         return true;
       }},
      {"--mtp-max-t",
       [](Options& o, const std::string& v, int&) {
         const int32_t n = int_of(v);
         o.mtp_max_t = n < 1 ? 0 : n;
         return true;
       }},
      {"--control-vector",
       [](Options& o, const std::string& v, int&) {
         return o.control_vectors.push_back({v, 1.0f}), true;
       }},
      {"--control-vector-scaled",
       [](Options& o, const std::string& v, int& code) { return add_scaled_vectors(o, v, code); }},
      {"--cvec-mode",
       [](Options& o, const std::string& v, int& code) {
         if (v == "add")
           o.cvec_add = 1;
         else if (v == "project")
           o.cvec_add = 0;
         else
           return refuse_value(code, "--cvec-mode: add or project, got '" + v + "'");
         return true;
       }},
      {"--cvec-dir",
       [](Options& o, const std::string& v, int& code) {
         if (v == "per-layer")
           o.cvec_layer = -1;
         else if (v.rfind("single:", 0) == 0)
           o.cvec_layer = int_of(v.substr(7));
         else
           return refuse_value(code, "--cvec-dir: per-layer or single:L, got '" + v + "'");
         return true;
       }},
      {"--adapt-swaps",
       [](Options& o, const std::string& v, int&) { return o.adapt_swaps = int_of(v), true; }},
      {"--peer-adapt-swaps",
       [](Options& o, const std::string& v, int&) { return o.peer_adapt_swaps = int_of(v), true; }},
      {"--expert-profile-save",
       [](Options& o, const std::string& v, int&) { return o.profile_save = v, true; }},
      {"--expert-profile-save-every",
       [](Options& o, const std::string& v, int&) { return o.profile_save_every = double_of(v), true; }},
      {"--shared-expert-arena",
       [](Options& o, const std::string& v, int&) { return o.shared_arena = v, true; }},
      {"--draft-log",
       [](Options&, const std::string& v, int&) { return platform::trace_settings().draft_log = v, true; }},
      {"--exp",
       [](Options&, const std::string& v, int& code) {
         if (!platform::parse_exp_settings(v, platform::trace_settings().exp)) code = 2;
         return true;
       }},
  };
  return table;
}

}  // namespace

bool parse_option_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& common,
                       int& exit_code) {
  auto* own = dynamic_cast<Options*>(&common);
  if (own == nullptr) return false;
  Options& o = *own;
  if (model::family::parse_rope_flag(flag, cursor, o)) return true;
  if (model::family::parse_route_flag(flag, cursor, o, exit_code)) return true;
  if (auto s = switches().find(flag); s != switches().end()) {
    s->second(o);
    return true;
  }
  if (flag == "--relaxed-drafting") {
    o.relaxed_p = 0.5f;
    float p = 0;
    if (cursor.has_next() && whole_float(cursor.next_text(), p)) {
      cursor.take();
      if (!(p > 0.0f && p <= 1.0f)) return refuse_value(exit_code, "--relaxed-drafting: P must be in (0, 1]");
      o.relaxed_p = p;
    }
    return true;
  }
  if (flag == "--control-vector-layer-range") {
    const std::string* first = model::family::take_value(flag, cursor, exit_code);
    if (first == nullptr) return true;
    o.cvec_first = int_of(*first);
    const std::string* last = model::family::take_value(flag, cursor, exit_code);
    if (last != nullptr) o.cvec_last = int_of(*last);
    return true;
  }
  auto v = valued().find(flag);
  if (v == valued().end()) return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value != nullptr) v->second(o, *value, exit_code);
  return true;
}

model::ExitStatus finish_family_options(model::CommonOptions& common) {
  if (common.diag_gpu_check)
    return model::family::refuse("trevik generate",
                                 "--diag-gpu-check does not run in Vudo3.8-Vodir-Izav's serving engine; "
                                 "tools/gpu_identity compares its greedy tokens");
  if (common.diag_batch_check) common.serve = true;
  if (common.serve && common.slots < 1) common.slots = 1;
  if (auto* o = dynamic_cast<Options*>(&common)) {
    if (o->resident_budget_given) {
      o->resident_cpu = o->resident_copy = o->mmap_experts = true;
      o->ram_floor = 0;
    }
    if (o->relaxed_p > 0)
      o->lossy_flags.emplace_back(
          "--relaxed-drafting",
          platform::format_string("--relaxed-drafting %g accepts draft tokens the model would not pick",
                                  static_cast<double>(o->relaxed_p)));
  }
  return model::family::finish_route(common, kExpertsPerToken, kDefaultPrior, kTag);
}

}  // namespace trevik::models::qwen4exp
