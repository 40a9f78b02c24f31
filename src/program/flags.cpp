/*
 * Turns the argument list into options and an exit status. `parse_flags` offers each argument to
 * the engine's parser, which passes what it does not know to the tracing parser, and then to the
 * model adapter if there is one; `finish_parse` afterwards makes the checks that need the complete
 * options. The parsers share a `FlagPass` whose index stays on the last argument used, so a helper
 * that takes a value moves it there and the main loop steps past it. A parser's bool tells whether
 * the argument was its own, while a refusal travels in the `ExitStatus`. A missing value is
 * different: `next_arg_value` ends the process itself.
 */
#include "program/flags.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>

#include "core/memory_figures.h"
#include "model/model_adapter.h"
#include "platform/log.h"
#include "platform/trace_settings.h"
#include "program/flag_list.h"
#include "program/usage.h"

namespace trevik::program {

namespace {

constexpr const char* kTag = "trevik";
// The largest MiB count whose byte count still fits a signed 64-bit integer: times 2^20 it gives
// 2^63 - 2^20.
constexpr int64_t kMaxMib = 8796093022207;  // 2^43 - 1
constexpr int64_t kMaxInt32 = 2147483647;
constexpr int32_t kMaxPoolWorkers = 1024;

// Ends the parse with exit code 2. Help ends it too, but with code 0.
ExitStatus refuse() {
  return {2, true};
}
ExitStatus go_on() {
  return {0, false};
}

// Compares the characters directly, so neither the locale nor a negative `char` affects the
// result.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The parse of one pass: where the flag loop is and what it has seen.
struct FlagPass {
  // Held by reference, as are the options: a pass must not outlive what it was built from.
  const std::vector<std::string>& args;
  CommonOptions& options;
  // Null when parsing without a pack; help then lists every flag and no family parser is asked.
  const model::ModelAdapter* adapter;
  // Starts behind the program name in args[0].
  size_t index = 1;
  // Counts --tokens and --tokens-file together, so a second one of either kind is refused.
  int token_inputs = 0;
  // False for a family with a single slot; --max-running then falls through to the adapter's own
  // parser.
  bool engine_takes_max_running = true;
};

// An atoi-style value that must be a number: blanks, an optional sign, digits
// and nothing else, within the field's range. Anything else is refused with
// "%s needs a number".
bool number_value(FlagPass& pass, const std::string& flag, int64_t lo, int64_t hi, int64_t& out) {
  const std::string& value = next_arg_value(pass.args, pass.index);
  size_t start = 0;
  while (start < value.size() && is_blank(value[start])) ++start;
  std::string text = value.substr(start);
  if (!text.empty() && text[0] == '+') text.erase(0, 1);
  // `read_integer` accepts a leading plus itself, so once one has been stripped a second must be
  // caught here: "+5" gives 5, "++5" is refused. Blanks are skipped only in front, so "5 " is
  // refused as well.
  if (text.empty() || text[0] == '+' || !read_integer(text, lo, hi, out)) {
    platform::log_error(kTag, "%s needs a number", flag.c_str());
    return false;
  }
  return true;
}

bool int_value(FlagPass& pass, const std::string& flag, int32_t& out) {
  int64_t v = 0;
  // The range is checked in 64 bits before the cast, so the narrowing cannot change the value, and
  // `out` stays untouched on a refusal.
  if (!number_value(pass, flag, -kMaxInt32 - 1, kMaxInt32, v)) return false;
  out = static_cast<int32_t>(v);
  return true;
}

bool int64_value(FlagPass& pass, const std::string& flag, int64_t& out) {
  return number_value(pass, flag, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                      out);
}

// A from_chars integer within [0, hi]; else "%s needs a nonnegative integer within range".
bool bounded_value(FlagPass& pass, const std::string& flag, int64_t hi, int64_t& out) {
  const std::string& value = next_arg_value(pass.args, pass.index);
  // Stricter than `number_value`: neither leading blanks nor a plus pass. Reading value[0] relies
  // on the order of the tests, since `read_integer` has already failed on an empty string.
  if (!read_integer(value, 0, hi, out) || value[0] == '+') {
    platform::log_error(kTag, "%s needs a nonnegative integer within range", flag.c_str());
    return false;
  }
  return true;
}

// "on" or "off"; else "<flag>: on or off".
bool on_off_value(FlagPass& pass, const std::string& flag, bool& out) {
  const std::string& value = next_arg_value(pass.args, pass.index);
  if (value == "on") {
    out = true;
  } else if (value == "off") {
    out = false;
  } else {
    platform::log_error(kTag, "%s: on or off", flag.c_str());
    return false;
  }
  return true;
}

// The value of a flag that may carry it after "=" in the same argument.
bool attached_value(const std::string& arg, const char* flag, std::string& value) {
  // "--trace-ring=5" yields "5". "--trace-ring=" also matches and yields an empty value, which the
  // callers then refuse as not being a number.
  const std::string prefix = std::string(flag) + "=";
  if (arg.compare(0, prefix.size(), prefix) != 0) return false;
  value = arg.substr(prefix.size());
  return true;
}

// Tells whether the entire text reads as a number, not whether that number is whole: "1.5", "-3"
// and "inf" pass. It only decides if the next argument is a value; the range is checked
// afterwards.
bool whole_number(const std::string& text) {
  double v = 0;
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  v = std::strtod(text.c_str(), &end);
  (void)v;
  return end != nullptr && *end == '\0' && end != text.c_str();
}

bool finite_double_text(const std::string& text, double& out) {
  return read_finite_double(text, out);
}

// Tracing flags. Returns false when the argument is none of them; `status` is
// set when one of them refuses.
bool parse_trace_flag(FlagPass& pass, const std::string& arg, ExitStatus& status) {
  // These flags write to the settings returned by `trace_settings`, not to the pass's options.
  platform::TraceSettings& trace = platform::trace_settings();
  std::string value;
  if (arg == "--gap-warnings" || attached_value(arg, "--gap-warnings", value)) {
    bool has_value = arg != "--gap-warnings";
    if (!has_value && pass.index + 1 < pass.args.size()) {
      // The value is optional, so the next argument is taken only if it is "all" or a number. In
      // "--gap-warnings --serve" the second flag is left for the main loop, while "--gap-warnings
      // -3" takes the -3 and refuses it below.
      const std::string& next = pass.args[pass.index + 1];
      if (next == "all" || whole_number(next)) {
        value = next;
        has_value = true;
        ++pass.index;
      }
    }
    trace.gap_warnings = true;
    if (has_value) {
      double v = 0;
      if (value == "all") {
        trace.gap_all = true;
      } else if (finite_double_text(value, v) && v > 0) {
        trace.gap_threshold_ms = v;
      } else {
        platform::log_error(kTag, "--gap-warnings: N > 0 or all");
        status = refuse();
      }
    }
    return true;
  }
  if (arg == "--trace-ring" || attached_value(arg, "--trace-ring", value)) {
    if (arg == "--trace-ring") {
      // Ten seconds apply when no number follows. A number outside the range is still taken as the
      // value: "--trace-ring 75" is refused rather than read as 10 with a stray argument.
      value = "10";
      if (pass.index + 1 < pass.args.size() && whole_number(pass.args[pass.index + 1])) {
        value = pass.args[++pass.index];
      }
    }
    double v = 0;
    if (!finite_double_text(value, v) || !(v > 0) || v > 60) {
      platform::log_error(kTag, "--trace-ring: SECONDS in (0, 60]");
      status = refuse();
    } else {
      trace.trace_ring_seconds = v;
    }
    return true;
  }
  if (arg == "--trace-gap-ms" || attached_value(arg, "--trace-gap-ms", value)) {
    if (arg == "--trace-gap-ms") {
      // Here a value is required, so the next argument is taken whatever it looks like. At the end
      // of the list the empty string leads to this flag's own message instead of the exit in
      // `next_arg_value`.
      value = pass.index + 1 < pass.args.size() ? pass.args[++pass.index] : std::string();
    }
    double v = 0;
    if (!finite_double_text(value, v) || !(v > 0)) {
      platform::log_error(kTag, "--trace-gap-ms: MS is a finite number > 0");
      status = refuse();
    } else {
      trace.trace_gap_ms = v;
    }
    return true;
  }
  if (arg == "--trace-dir") {
    trace.trace_dir = next_arg_value(pass.args, pass.index);
    return true;
  }
  return false;
}

// Declared ahead because the two functions call each other: help asks `family_takes` about flags,
// and that tries them on this parser.
bool parse_engine_flag(FlagPass& pass, const std::string& arg, ExitStatus& status);

// Whether a run of the adapter's family takes `flag`: the engine's own flags (as that family's
// parse lets them through) and the family's. Both parsers are tried on a made-up value with their
// complaints muted; what they set goes into options of their own.
bool family_takes(const model::ModelAdapter& adapter, const std::string& flag) {
  // Must be answered here: passed on to the engine's parser, a help flag would build the help text
  // again, which calls back into this function.
  if (flag == "--help" || flag == "-h") return true;
  platform::ScopedLogMute mute;
  std::unique_ptr<CommonOptions> scratch = adapter.make_options();
  // The "1" keeps a flag that needs a value from reaching the process exit in `next_arg_value`. It
  // need not be a valid value.
  const std::vector<std::string> probe{"trevik", flag, "1"};
  FlagPass pass{probe, *scratch, &adapter};
  pass.engine_takes_max_running = adapter.max_slots() > 1;
  ExitStatus status = go_on();
  // Only the return value counts, not `status`: --kv-pool refuses "1" but returns true, so it is
  // reported as taken.
  if (parse_engine_flag(pass, flag, status)) return true;
  model::ArgCursor cursor;
  cursor.args = &probe;
  cursor.index = 1;
  int code = 0;
  return adapter.parse_flag(flag, cursor, *scratch, code);
}

// The engine's own flags. Returns false when the argument is not one of them;
// `status` is set when the flag refuses its value or ends the parse.
bool parse_engine_flag(FlagPass& pass, const std::string& arg, ExitStatus& status) {
  CommonOptions& o = pass.options;
  const std::vector<std::string>& args = pass.args;
  // A reference, so that taking a value here also moves the index of the main loop.
  size_t& i = pass.index;
  // Returns true because the flag was recognized even though its value was refused. With false the
  // argument would go on to the adapter and could end up reported as unknown.
  auto fail = [&status]() {
    status = refuse();
    return true;
  };

  // Model, prompt and help.
  if (arg == "--help" || arg == "-h") {
    // With a pack, the flags its family takes; without, every flag.
    if (pass.adapter != nullptr) {
      const model::ModelAdapter& adapter = *pass.adapter;
      const std::string text = model::engine_help_text_for(
          adapter.name(), [&adapter](const std::string& flag) { return family_takes(adapter, flag); });
      // Printed through "%s" so that a percent sign in the help text is not read as a format.
      model::print_stderr("%s", text.c_str());
    } else {
      print_engine_help();
    }
    // Done with code 0: arguments after the help flag are not read, and `finish_parse` does not
    // run.
    status = {0, true};
    return true;
  }
  if (arg == "--model") {
    o.model = next_arg_value(args, i);
    return true;
  }
  if (arg == "--tokens" || arg == "--tokens-file") {
    const std::string& value = next_arg_value(args, i);
    // The value has been fetched by now, so a second token flag without a value fails for that
    // reason first.
    if (++pass.token_inputs > 1) {
      platform::log_error(kTag, "supply one token input only");
      return fail();
    }
    if (arg == "--tokens") {
      std::string error;
      if (!model::parse_token_list(value, o.tokens, error)) {
        platform::log_error(kTag, "%s", error.c_str());
        return fail();
      }
    } else {
      const ExitStatus read = model::read_token_file(value, o.tokens);
      if (read.done) status = read;
    }
    return true;
  }
  if (arg == "--image") {
    // Repeated flags add up in command-line order, as they do for --image-at; most other flags
    // simply overwrite the earlier value.
    o.images.push_back(next_arg_value(args, i));
    return true;
  }
  if (arg == "--image-at") {
    int64_t v = 0;
    if (!int64_value(pass, arg, v)) return fail();
    o.image_at.push_back(v);
    return true;
  }
  if (arg == "--image-pad-id") {
    if (!int64_value(pass, arg, o.image_pad_id)) return fail();
    // Records that the id came from the command line, whatever number it holds. The other `_given`
    // fields work the same way.
    o.image_pad_given = true;
    return true;
  }
  if (arg == "--expert-profile") {
    o.expert_profile = next_arg_value(args, i);
    return true;
  }

  // Generation and sampling.
  if (arg == "--max-new" || arg == "--max-context") {
    // Both flags share one path through a reference to the chosen field. The field is already
    // overwritten when a negative count is refused, which the message uses to print it.
    int64_t& value = arg == "--max-new" ? o.max_new : o.max_context;
    if (!int64_value(pass, arg, value)) return fail();
    if (value < 0) {
      platform::log_error(kTag, "%s %lld: a count of %s, 0 or more", arg.c_str(), static_cast<long long>(value),
                          arg == "--max-new" ? "tokens" : "positions");
      return fail();
    }
    return true;
  }
  if (arg == "--greedy") {
    o.greedy = true;
    return true;
  }
  if (arg == "--seed") {
    // Takes digits only: a sign or a leading blank is refused, unlike with the flags read by
    // `int_value`.
    if (!read_unsigned64(next_arg_value(args, i), o.seed)) {
      platform::log_error(kTag, "--seed needs an unsigned 64-bit integer");
      return fail();
    }
    // The later of --seed and --greedy wins: "--greedy --seed 7" leaves greedy off, "--seed 7
    // --greedy" leaves it on.
    o.greedy = false;
    return true;
  }
  if (arg == "--top-k") {
    if (!int_value(pass, arg, o.top_k)) return fail();
    if (o.top_k < 0) {
      platform::log_error(kTag, "--top-k %d: a count of candidates, 0 = every token", o.top_k);
      return fail();
    }
    return true;
  }
  if (arg == "--top-p") {
    float v = 0;
    if (!read_finite_float(next_arg_value(args, i), v) || !(v > 0.0f) || v > 1.0f) {
      platform::log_error(kTag, "--top-p needs a finite number in (0, 1]");
      return fail();
    }
    o.top_p = v;
    return true;
  }
  if (arg == "--temperature") {
    float v = 0;
    if (!read_finite_float(next_arg_value(args, i), v) || !(v >= 0.0f)) {
      platform::log_error(kTag, "--temperature needs a finite number >= 0");
      return fail();
    }
    o.temperature = v;
    return true;
  }
  if (arg == "--stop-eos") {
    o.stop_eos = true;
    return true;
  }
  if (arg == "--eos-ids") {
    std::string error;
    if (!model::parse_token_list(next_arg_value(args, i), o.end_ids, error)) {
      platform::log_error(kTag, "--eos-ids: %s", error.c_str());
      return fail();
    }
    // Naming end tokens also turns stopping on, so --stop-eos is not needed beside this flag.
    o.stop_eos = true;
    return true;
  }
  // Both outcomes return true, since the flag is known either way; only `status` tells a refusal
  // from success.
  if (arg == "--grammar") return on_off_value(pass, arg, o.grammar) ? true : fail();
  if (arg == "--more-samplers") return on_off_value(pass, arg, o.more_samplers) ? true : fail();

  // GPUs.
  if (arg == "--gpu") {
    o.gpu = next_arg_value(args, i);
    return true;
  }
  if (arg == "--gpu-mode") {
    o.gpu_mode = next_arg_value(args, i);
    return true;
  }
  if (arg == "--gpu-share") {
    o.gpu_share = next_arg_value(args, i);
    return true;
  }
  if (arg == "--gpu-plan") {
    o.gpu_plan = true;
    return true;
  }
  if (arg == "--vram-reserve-mib") {
    if (!int_value(pass, arg, o.vram_reserve_mib)) return fail();
    o.vram_reserve_given = true;
    return true;
  }
  if (arg == "--peer-reserve-mib") return int_value(pass, arg, o.peer_reserve_mib) ? true : fail();
  if (arg == "--diag-gpu-cut") return int_value(pass, arg, o.diag_gpu_cut) ? true : fail();

  // Experts, CPU pool and memory.
  if (arg == "--expert-cache") {
    // Looks ahead without taking anything: if the word is not "auto", or nothing follows,
    // `int_value` handles the number or the missing value. A literal -1 has the same effect as
    // "auto".
    if (i + 1 < args.size() && args[i + 1] == "auto") {
      ++i;
      o.expert_cache = -1;
      return true;
    }
    return int_value(pass, arg, o.expert_cache) ? true : fail();
  }
  if (arg == "--pool-workers") {
    if (!int_value(pass, arg, o.pool_workers)) return fail();
    // Each worker holds its own scratch rows: a count far past any host's cores only fills RAM.
    if (o.pool_workers < 0 || o.pool_workers > kMaxPoolWorkers) {
      platform::log_error(kTag, "--pool-workers %d: 0 (automatic) to %d workers", o.pool_workers,
                          kMaxPoolWorkers);
      return fail();
    }
    o.pool_workers_given = true;
    return true;
  }
  if (arg == "--pool-affinity") {
    const std::string& value = next_arg_value(args, i);
    if (value == "auto") {
      o.pool_affinity = 0;
    } else if (value == "p-cores" || value == "pcores") {
      o.pool_affinity = 1;
    } else if (value == "all") {
      o.pool_affinity = 2;
    } else {
      platform::log_error("trevik generate",
                          "unknown --pool-affinity value '%s' (expected auto, p-cores, or all)",
                          value.c_str());
      return fail();
    }
    o.pool_affinity_given = true;
    return true;
  }
  if (arg == "--resident-budget-gib") {
    double v = 0;
    // The upper limit is 2^34 - 1 GiB, which makes 2^64 - 2^30 bytes. Anything that reached 2^64
    // would make the cast below undefined. Fractions are allowed: 0.5 gives 536,870,912 bytes.
    if (!read_finite_double(next_arg_value(args, i), v) || !(v > 0) || v > 17179869183.0) {
      platform::log_error("trevik generate", "--resident-budget-gib needs a finite number > 0");
      return fail();
    }
    o.resident_budget = static_cast<uint64_t>(v * 1073741824.0);
    o.resident_budget_given = true;
    return true;
  }
  if (arg == "--ram-reserve-mib") return bounded_value(pass, arg, kMaxMib, o.ram_reserve_mib) ? true : fail();

  // Serving.
  if (arg == "--serve") {
    o.serve = true;
    return true;
  }
  // If the family has one slot this test fails, no later one matches, and the argument reaches the
  // adapter.
  if (arg == "--max-running" && pass.engine_takes_max_running) {
    if (!int_value(pass, arg, o.max_running)) return fail();
    // Negative counts become 0, which `finish_parse` treats as no count given.
    if (o.max_running < 0) o.max_running = 0;
    return true;
  }
  if (arg == "--kv-pool") return on_off_value(pass, arg, o.kv_pool) ? true : fail();
  if (arg == "--stall-seconds") return int_value(pass, arg, o.stall_seconds) ? true : fail();
  if (arg == "--prompt-cache") {
    if (!int_value(pass, arg, o.prompt_cache)) return fail();
    // Negative values are folded to 0 instead of being refused, here and for --prompt-cache-root.
    if (o.prompt_cache < 1) o.prompt_cache = 0;
    return true;
  }
  if (arg == "--prompt-cache-root") {
    if (!int64_value(pass, arg, o.prompt_cache_root)) return fail();
    if (o.prompt_cache_root < 1) o.prompt_cache_root = 0;
    return true;
  }
  if (arg == "--checkpoint-pool-mib")
    return bounded_value(pass, arg, kMaxMib, o.checkpoint_pool_mib) ? true : fail();
  if (arg == "--conversation-cache-mib") {
    return bounded_value(pass, arg, kMaxMib, o.conversation_cache_mib) ? true : fail();
  }
  if (arg == "--conversation-cache-min-free-mib") {
    return bounded_value(pass, arg, kMaxMib, o.conversation_cache_min_free_mib) ? true : fail();
  }
  if (arg == "--conversation-cache-disk-mib") {
    return bounded_value(pass, arg, kMaxMib, o.conversation_cache_disk_mib) ? true : fail();
  }
  if (arg == "--conversation-cache-slots" || arg == "--conversation-cache-min-tokens") {
    int64_t v = 0;
    // The bound is the largest 32-bit value, so the cast below keeps the number exactly.
    if (!bounded_value(pass, arg, kMaxInt32, v)) return fail();
    (arg == "--conversation-cache-slots" ? o.conversation_cache_slots : o.conversation_cache_min_tokens) =
        static_cast<int32_t>(v);
    return true;
  }
  if (arg == "--conversation-cache-eviction") {
    const std::string& value = next_arg_value(args, i);
    if (value == "lru") {
      o.conversation_cache_eviction = 0;
    } else if (value == "value") {
      o.conversation_cache_eviction = 1;
    } else {
      platform::log_error(kTag, "--conversation-cache-eviction: lru or value");
      return fail();
    }
    return true;
  }
  if (arg == "--conversation-cache-dir") {
    o.conversation_cache_dir = next_arg_value(args, i);
    return true;
  }
  if (arg == "--turn-token") {
    if (!int64_value(pass, arg, o.turn_token)) return fail();
    o.turn_token_given = true;
    return true;
  }
  if (arg == "--tail-role-token") return int64_value(pass, arg, o.tail_role_token) ? true : fail();
  if (arg == "--vision") {
    o.vision = true;
    // --vision-external sets only `vision`, so this field is what tells the two flags apart.
    o.vision_in_process = true;
    return true;
  }
  if (arg == "--vision-external") {
    o.vision = true;
    return true;
  }
  if (arg == "--reproducible") {
    o.reproducible = true;
    return true;
  }
  if (arg == "--ppl-base") {
    o.ppl_base = next_arg_value(args, i);
    return true;
  }
  if (arg == "--ppl-out") {
    o.ppl_out = next_arg_value(args, i);
    return true;
  }

  // Diagnostics.
  if (arg == "--diag-dump") {
    o.diag_dump = next_arg_value(args, i);
    return true;
  }
  if (arg == "--diag-tier-ram") return int_value(pass, arg, o.diag_tier_ram) ? true : fail();
  if (arg == "--diag-tier-vram") return int_value(pass, arg, o.diag_tier_vram) ? true : fail();
  if (arg == "--diag-tier-frozen") {
    o.diag_tier_frozen = true;
    return true;
  }
  if (arg == "--diag-serial-prompt") {
    o.diag_serial_prompt = true;
    return true;
  }
  if (arg == "--diag-logits") {
    o.diag_logits = next_arg_value(args, i);
    return true;
  }
  if (arg == "--diag-batch-check") {
    o.diag_batch_check = true;
    return true;
  }
  if (arg == "--diag-gpu-check") {
    o.diag_gpu_check = true;
    return true;
  }
  if (arg == "--diag-gpu-same") {
    o.diag_gpu_same = true;
    return true;
  }
  if (arg == "--diag-gpu-trace") {
    o.diag_gpu_trace = next_arg_value(args, i);
    return true;
  }
  if (arg == "--diag-gpu-ref") {
    o.diag_gpu_ref = next_arg_value(args, i);
    return true;
  }
  // Reached when no engine flag matched. False from here means the tracing parser does not know
  // the argument either, and the adapter is asked next.
  return parse_trace_flag(pass, arg, status);
}

// What happens after the last argument.
ExitStatus finish_parse(FlagPass& pass) {
  CommonOptions& o = pass.options;
  const model::ModelAdapter* adapter = pass.adapter;
  // A value from the command line was limited to `kMaxMib`, so this product cannot overflow.
  core::set_ram_guard(static_cast<uint64_t>(o.ram_reserve_mib) * 1048576ull);
  if (o.serve && o.ram_reserve_mib == 0 && !o.gpu_plan) {
    platform::log_warning(kTag,
                          "RAM guard off (--ram-reserve-mib 0): low RAM can stop the engine or the machine");
  }
  if (adapter != nullptr) {
    // Three cases: 0 means the family runs one slot and refuses a larger count, a positive number
    // is the default for serving, and a negative one leaves `slots` as it is for `finish_options`.
    const int32_t d = adapter->default_slots(o);
    if (d == 0) {
      if (o.max_running > 1) {
        platform::log_error(kTag, "--max-running %d: %s runs one slot", o.max_running, adapter->name());
        return refuse();
      }
    } else if (d > 0) {
      // An explicit count wins over the default. With a default of 4, "--serve" gives 4 slots,
      // "--serve --max-running 2" gives 2, and a run with neither flag gives 0.
      if (o.max_running > 0) {
        o.slots = o.max_running;
      } else if (o.serve && d > 1) {
        o.slots = d;
      } else {
        o.slots = 0;
      }
    }
    const ExitStatus finished = adapter->finish_options(o);
    if (finished.done) return finished;
    // Tested after `finish_options`, so the limit applies to the slot count as that call leaves
    // it.
    if (o.slots > adapter->max_slots()) {
      platform::log_error(kTag, "--max-running %d: %s batches at most %d slots", o.slots, adapter->name(),
                          adapter->max_slots());
      return refuse();
    }
  } else if (o.max_running > 1) {
    platform::log_error(kTag, "--max-running %d: %s runs one slot", o.max_running, "this model");
    return refuse();
  }
  // The flag itself accepts any 32-bit integer, so "--stall-seconds -5" is refused only here,
  // after all arguments have been read.
  if (o.stall_seconds < 0) {
    platform::log_error(kTag, "--stall-seconds %d: a count of seconds, 0 = never", o.stall_seconds);
    return refuse();
  }
  // Slot counts 0 and 1 both mean a single slot here. The test has to follow the slot choice
  // above: serving with a default of 4 passes without --max-running.
  if (!o.kv_pool && o.slots <= 1) {
    platform::log_error(
        kTag,
        "--kv-pool off takes --max-running 2 or more; with one slot leave it out (the default pool "
        "backs the slot's KV as its conversation grows)");
    return refuse();
  }
  if (!o.lossy_flags.empty()) {
    platform::log_warning(kTag,
                          "lossy flags enabled, these flags will affect the accuracy of the served model");
    // All refusals lie above, so these warnings appear only for options that are accepted.
    for (const LossyFlagText& entry : o.lossy_flags) platform::log_warning(kTag, "%s", entry.second.c_str());
  }
  return go_on();
}

}  // namespace

// Moves the index onto the value and returns a reference into `args`, valid as long as that list
// is unchanged. The next argument is taken even if it looks like a flag: "--model --serve" sets
// the model to "--serve". With nothing left, the process exits with code 2, so callers need no
// failure path.
const std::string& next_arg_value(const std::vector<std::string>& args, size_t& index) {
  if (index + 1 >= args.size()) {
    platform::log_error(kTag, "%s needs a value", index < args.size() ? args[index].c_str() : "");
    std::exit(2);
  }
  return args[++index];
}

// Accepts an optional sign and decimal digits, nothing else. `out` is written only on success, so
// a caller's default survives a refusal.
bool read_integer(const std::string& text, int64_t lo, int64_t hi, int64_t& out) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) return false;
  // Magnitudes up to 2^63 fit; the sign decides the rest.
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so the sum never exceeds 2^63. After 922337203685477580 a digit 8
    // passes, since (2^63 - 8) / 10 is that same number, while a digit 9 lowers the quotient by
    // one and is refused.
    if (magnitude > (9223372036854775808ull - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  int64_t value = 0;
  if (negative) {
    // 2^63 has no positive signed counterpart to negate, so the minimum is returned directly.
    value = magnitude == 9223372036854775808ull ? std::numeric_limits<int64_t>::min()
                                                : -static_cast<int64_t>(magnitude);
  } else {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    value = static_cast<int64_t>(magnitude);
  }
  if (value < lo || value > hi) return false;
  out = value;
  return true;
}

bool read_unsigned64(const std::string& text, uint64_t& out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The same test against 2^64 - 1: after 1844674407370955161 a digit 5 passes and a digit 6 is
    // refused.
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

bool read_finite_double(const std::string& text, double& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // The entire text must be used up, so "5x" fails. "nan", "inf" and an overflowing "1e999" are
  // parsed by `strtod` but fail the finite test, so callers only have to check their range.
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool read_finite_float(const std::string& text, float& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // Parsed directly as a float, so "1e39", finite as a double, overflows to infinity and is
  // refused.
  const float v = std::strtof(text.c_str(), &end);
  if (end == text.c_str() || *end != '\0' || !std::isfinite(v)) return false;
  out = v;
  return true;
}

ExitStatus parse_flags(const std::vector<std::string>& args, CommonOptions& options,
                       const model::ModelAdapter* adapter) {
  FlagPass pass{args, options, adapter};
  // Without an adapter the engine takes --max-running itself, and `finish_parse` then refuses a
  // count above 1.
  pass.engine_takes_max_running = adapter == nullptr || adapter->max_slots() > 1;
  // "trevik generate ..." names the default action; the word itself sets nothing.
  pass.index = args.size() > 1 && args[1] == "generate" ? 2 : 1;
  for (; pass.index < args.size(); ++pass.index) {
    const std::string& arg = args[pass.index];
    // Starts fresh for each argument; a parser sets it only to end the parse.
    ExitStatus status = go_on();
    if (parse_engine_flag(pass, arg, status)) {
      if (status.done) return status;
      continue;
    }
    if (adapter != nullptr) {
      model::ArgCursor cursor;
      cursor.args = &args;
      // The adapter works on a copy of the index, and its progress is taken over only if it
      // accepted the argument.
      cursor.index = pass.index;
      int code = 0;
      const bool taken = adapter->parse_flag(arg, cursor, options, code);
      if (taken) {
        pass.index = cursor.index;
        // The adapter's own exit code is passed on unchanged, not replaced by 2.
        if (code != 0) return {code, true};
        continue;
      }
    }
    // A flag of the engine that this pack's family does not take: said so, and where to find the
    // flags it does take, in place of the whole list.
    platform::log_error(kTag, "unknown argument: %s", arg.c_str());
    if (adapter != nullptr && std::find(std::begin(kFlagNames), std::end(kFlagNames), arg) != std::end(kFlagNames)) {
      platform::log_error(kTag,
                          "%s: %s packs do not take this flag (trevik generate --model %s --help lists the "
                          "flags they take)",
                          arg.c_str(), adapter->name(), options.model.empty() ? "PACK" : options.model.c_str());
      return refuse();
    }
    print_engine_help();
    return refuse();
  }
  // Reached only when every argument was accepted, and also when there were none.
  return finish_parse(pass);
}

}  // namespace trevik::program
