/*
 * Turns command-line flags, one at a time, into fields of the family's Options and settles the
 * result once parsing is over. parse_option_flag offers a flag to the shared rope and route
 * parsers, then to a table of switches, two flags with irregular arguments, and a table of flags
 * that take one value. Both tables map a flag to a small setter, and some setters write the
 * process-wide trace settings instead of Options. A refused value logs its reason and sets the
 * exit code through a reference. finish_family_options has to run after the last flag, since it
 * derives fields from what the parser recorded.
 */
#include "models/qwen4exp/options.h"

#include <cerrno>
#include <climits>
#include <cstdint>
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

// A flag's numeric value, read as atoi, atoll, atof or strtof would, but refused with
// "%s needs a number" when the text is not a number: leading blanks, an optional sign, digits
// (for a real also a fraction and an exponent) and nothing after them; integers within the
// field's range.
struct Value {
  // The members are references, so a Value must not outlive the flag, the text or the exit code it
  // was built from; parse_option_flag makes one on the stack for the length of one setter call.
  const std::string& flag;
  const std::string& text;
  int& exit_code;

  bool refuse() {
    platform::log_error("trevik", "%s needs a number", flag.c_str());
    exit_code = 2;
    return false;
  }
  bool integer(int64_t lo, int64_t hi, int64_t& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const char* begin = text.c_str() + i;
    // strtoll would skip white space by itself, so the first character after the blanks is checked
    // here: it has to be a sign or a digit.
    if (*begin != '-' && *begin != '+' && !(*begin >= '0' && *begin <= '9')) return refuse();
    // strtoll reports overflow through errno but never clears it, so an old ERANGE would refuse a
    // good number.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(begin, &end, 10);
    // Three kinds of text end here: "-" leaves end at begin, "12x" stops at the x, and
    // "2147483648" parses but passes the upper bound that i32 hands in. `out` is written after
    // this test, so a refused flag keeps the field's earlier value.
    if (end == begin || *end != '\0' || errno == ERANGE || v < lo || v > hi) return refuse();
    out = v;
    return true;
  }
  bool i32(int32_t& out) {
    int64_t v = 0;
    if (!integer(INT32_MIN, INT32_MAX, v)) return false;
    out = static_cast<int32_t>(v);
    return true;
  }
  bool i64(int64_t& out) { return integer(INT64_MIN, INT64_MAX, out); }
  bool f64(double& out) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const char* begin = text.c_str() + i;
    char* end = nullptr;
    const double v = std::strtod(begin, &end);
    if (end == begin || *end != '\0') return refuse();
    out = v;
    return true;
  }
  bool f32(float& out) {
    double v = 0;
    // f64 does the checking and the message; the text is then read again with strtof so that the
    // decimal is rounded once, straight to float, and not a second time from a double.
    if (!f64(v)) return false;
    out = std::strtof(text.c_str(), nullptr);
    return true;
  }
};

int64_t int64_of(const std::string& v) {
  return std::atoll(v.c_str());
}

// A layer number of "single:L": decimal digits only, within int32.
bool layer_number(const std::string& text, int32_t& out) {
  // Ten characters are enough for 2147483647 and keep the sum far from the end of int64, so the
  // loop needs no overflow test. "2147483648" passes this line and fails the INT32_MAX test below;
  // "-1" fails on its sign.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// A whole text read as a float; false when anything is left over.
bool whole_float(const std::string& text, float& out) {
  // `out` may be overwritten even when the answer is false, so a caller has to look at the result
  // before using it.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtof(text.c_str(), &end);
  return end != text.c_str() && *end == '\0';
}

// Returns true because parse_option_flag's result says whether the flag was recognised, not
// whether its value was good. The failure travels in exit_code alone.
bool refuse_value(int& exit_code, const std::string& text) {
  platform::log_error(kTag, "%s", text.c_str());
  exit_code = 2;
  return true;
}

using Switch = std::function<void(Options&)>;
// A refused value sets the exit code to 2 after printing why.
using Valued = std::function<void(Options&, Value&)>;

// The table is built on the first call and shared from then on. A switch takes no argument, so its
// setter cannot fail and needs no exit code.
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
         // resident_cpu_flag keeps apart the two ways to reach resident_cpu: this switch sets
         // both, while --resident-experts and a given resident budget set resident_cpu without it.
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

// Accepts "auto", "auto:N" or a plain number. For "auto:N" the ceiling is N rounded down to 65536,
// 32768, 16384 or 8192, with 8192 as the floor: "auto:20000" gives 16384 and "auto:100" gives
// 8192. Plain "auto" takes 65536. With a number such as "4096" the chunk is that number and the
// ceiling stays at 8192.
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

// Reads FILE:SCALE items separated by commas and appends them in order. Items ahead of a malformed
// one are already in the list when the refusal is logged. An empty list adds nothing and is
// accepted, but a trailing comma leaves an empty last item, which is refused.
bool add_scaled_vectors(Options& o, const std::string& list, int& exit_code) {
  if (list.empty()) return true;
  size_t from = 0;
  for (;;) {
    const size_t comma = list.find(',', from);
    const std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    // The last colon splits the item, so a path may hold colons itself: "a:b.bin:0.5" gives path
    // "a:b.bin" and scale 0.5. A colon in first place would mean an empty path.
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
       [](Options& o, Value& v) {
         // A local takes the number first so that it can be clamped: anything below 1 is stored as
         // 0, and a refused text leaves the default of 16384. --short-read, --suffix-draft and
         // --mtp-max-t follow the same pattern.
         int64_t n = 0;
         if (v.i64(n)) o.prompt_cache_every = n < 1 ? 0 : n;
       }},
      {"--dump-residual", [](Options& o, Value& v) { o.dump_residual = v.text; }},
      {"--dump-mixed", [](Options& o, Value& v) { o.dump_mixed = v.text; }},
      {"--dump-routing", [](Options& o, Value& v) { o.dump_routing = v.text; }},
      {"--ple-io", [](Options& o, Value& v) { o.ple_io = v.text; }},
      {"--ple-row-cache", [](Options& o, Value& v) { v.i64(o.ple_row_cache); }},
      {"--ple-inflight", [](Options& o, Value& v) { v.i32(o.ple_inflight); }},
      {"--ple-delay-us", [](Options& o, Value& v) { v.f64(o.ple_delay_us); }},
      {"--kv", [](Options& o, Value& v) { o.kv = v.text; }},
      {"--kv-resident", [](Options& o, Value& v) { v.i64(o.kv_resident); }},
      {"--prefill", [](Options& o, Value& v) { set_prefill(o, v.text); }},
      {"--vram-segment-mib", [](Options& o, Value& v) { v.i64(o.vram_segment_mib); }},
      {"--prefill-until", [](Options& o, Value& v) { v.i64(o.prefill_until); }},
      {"--dump-final-r", [](Options& o, Value& v) { o.dump_final_r = v.text; }},
      {"--spec",
       [](Options& o, Value& v) {
         // The "given" mark is set after a successful parse only, so a refused value does not
         // count as a choice by the user. --adapt-every and --adapt-decay do the same.
         if (v.i32(o.spec)) o.spec_given = true;
       }},
      {"--spec-oracle", [](Options& o, Value& v) { o.spec_oracle = v.text; }},
      {"--spec-corrupt", [](Options& o, Value& v) { v.i32(o.spec_corrupt); }},
      {"--mtp-window", [](Options& o, Value& v) { v.i64(o.mtp_window); }},
      {"--adapt-every",
       [](Options& o, Value& v) {
         if (v.i32(o.adapt_every)) o.adapt_every_given = true;
       }},
      {"--adapt-decay",
       [](Options& o, Value& v) {
         if (v.f32(o.adapt_decay)) o.adapt_decay_given = true;
       }},
      {"--prefill-cpu-share", [](Options& o, Value& v) { v.f64(o.prefill_cpu_share); }},
      {"--short-read",
       [](Options& o, Value& v) {
         int64_t n = 0;
         if (v.i64(n)) o.short_read = n < 1 ? 0 : n;
       }},
      {"--suffix-draft",
       [](Options& o, Value& v) {
         int32_t n = 0;
         if (v.i32(n)) o.suffix_draft = n < 1 ? 0 : n;
       }},
      {"--drafter",
       [](Options& o, Value& v) {
         if (v.text != "mtp" && v.text != "dflash2")
           refuse_value(v.exit_code, "--drafter: mtp or dflash2");
         else
           o.drafter = v.text;
       }},
      {"--mtp-max-t",
       [](Options& o, Value& v) {
         int32_t n = 0;
         if (v.i32(n)) o.mtp_max_t = n < 1 ? 0 : n;
       }},
      {"--control-vector",
       [](Options& o, Value& v) {
         o.control_vectors.push_back({v.text, 1.0f});
       }},
      {"--control-vector-scaled", [](Options& o, Value& v) { add_scaled_vectors(o, v.text, v.exit_code); }},
      {"--cvec-mode",
       [](Options& o, Value& v) {
         if (v.text == "add")
           o.cvec_add = 1;
         else if (v.text == "project")
           o.cvec_add = 0;
         else
           refuse_value(v.exit_code, "--cvec-mode: add or project, got '" + v.text + "'");
       }},
      {"--cvec-dir",
       [](Options& o, Value& v) {
         // "single:12" stores 12. Since layer_number takes digits alone, "single:-1" is refused
         // and cannot be mistaken for -1, the stored form of "per-layer".
         int32_t layer = -1;
         if (v.text == "per-layer")
           o.cvec_layer = -1;
         else if (v.text.rfind("single:", 0) == 0 && layer_number(v.text.substr(7), layer))
           o.cvec_layer = layer;
         else
           refuse_value(v.exit_code, "--cvec-dir: per-layer or single:L, got '" + v.text + "'");
       }},
      {"--adapt-swaps", [](Options& o, Value& v) { v.i32(o.adapt_swaps); }},
      {"--peer-adapt-swaps", [](Options& o, Value& v) { v.i32(o.peer_adapt_swaps); }},
      {"--expert-profile-save", [](Options& o, Value& v) { o.profile_save = v.text; }},
      {"--expert-profile-save-every", [](Options& o, Value& v) { v.f64(o.profile_save_every); }},
      {"--shared-expert-arena", [](Options& o, Value& v) { o.shared_arena = v.text; }},
      {"--draft-log", [](Options&, Value& v) { platform::trace_settings().draft_log = v.text; }},
      {"--exp",
       [](Options&, Value& v) {
         if (!platform::parse_exp_settings(v.text, platform::trace_settings().exp)) v.exit_code = 2;
       }},
  };
  return table;
}

}  // namespace

bool parse_option_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& common,
                       int& exit_code) {
  // Options of another family make the cast null, and the flag is then reported as not recognised,
  // which leaves it to the caller.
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
    // The probability is optional, so the next argument is looked at before it is taken.
    // "--relaxed-drafting 0.3" stores 0.3; in "--relaxed-drafting --stats" the second word is no
    // number, stays in the cursor for the next call, and 0.5 holds.
    o.relaxed_p = 0.5f;
    float p = 0;
    if (cursor.has_next() && whole_float(cursor.next_text(), p)) {
      cursor.take();
      // Written as a negated range so that a NaN, which fails both comparisons, is refused too.
      if (!(p > 0.0f && p <= 1.0f)) return refuse_value(exit_code, "--relaxed-drafting: P must be in (0, 1]");
      o.relaxed_p = p;
    }
    return true;
  }
  if (flag == "--control-vector-layer-range") {
    // This flag takes two values, which the one-value table cannot express. They are taken in
    // turn, and a missing or refused first value ends the flag before the second is touched.
    const std::string* first = model::family::take_value(flag, cursor, exit_code);
    if (first == nullptr) return true;
    Value a{flag, *first, exit_code};
    if (!a.i32(o.cvec_first)) return true;
    const std::string* last = model::family::take_value(flag, cursor, exit_code);
    if (last == nullptr) return true;
    Value b{flag, *last, exit_code};
    b.i32(o.cvec_last);
    return true;
  }
  auto v = valued().find(flag);
  // The last lookup: false here means that no parser or table above knew the flag. It comes before
  // take_value, so an unknown flag uses up no argument.
  if (v == valued().end()) return false;
  const std::string* value = model::family::take_value(flag, cursor, exit_code);
  if (value != nullptr) {
    Value arg{flag, *value, exit_code};
    v->second(o, arg);
  }
  return true;
}

model::ExitStatus finish_family_options(model::CommonOptions& common) {
  // The two refusals come first, before any field is changed or the route is settled.
  if (common.diag_gpu_check)
    return model::family::refuse("trevik generate",
                                 "--diag-gpu-check does not run in Vudo3.8-Vodir-Izav's serving engine; "
                                 "tools/gpu_identity compares its greedy tokens");
  // The logit rows are the generic run's dump; this family's engine runs through its own start,
  // which writes none: a file left empty would look like a run that drew nothing.
  if (!common.diag_logits.empty())
    return model::family::refuse("trevik generate",
                                 "--diag-logits: qwen4exp packs run through the family's own start, which "
                                 "writes no logit rows");
  // The batch check turns serving on, so it has to precede the next line, which gives a serving
  // run at least one slot.
  if (common.diag_batch_check) common.serve = true;
  if (common.serve && common.slots < 1) common.slots = 1;
  if (auto* o = dynamic_cast<Options*>(&common)) {
    // A given budget brings the same residency fields as --resident-experts, apart from
    // resident_mode, which stays as the flags left it.
    if (o->resident_budget_given) {
      o->resident_cpu = o->resident_copy = o->mmap_experts = true;
      o->ram_floor = 0;
    }
    // relaxed_p is 0 unless the flag was used, so the note is added for runs that asked for it;
    // with the default probability it reads "--relaxed-drafting 0.5 accepts ...".
    if (o->relaxed_p > 0)
      o->lossy_flags.emplace_back(
          "--relaxed-drafting",
          platform::format_string("--relaxed-drafting %g accepts draft tokens the model would not pick",
                                  static_cast<double>(o->relaxed_p)));
  }
  return model::family::finish_route(common, kExpertsPerToken, kDefaultPrior, kTag);
}

}  // namespace trevik::models::qwen4exp
