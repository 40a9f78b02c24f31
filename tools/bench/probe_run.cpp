/*
 * Runs the whole probe: reads the options, tries flags with short plan runs, starts one engine,
 * measures it and prints the summary. The order matters: the swap count is set before anything is
 * measured, and the share and adapt tests follow once the cold figures are taken. The stages share
 * one error string. Exit code 2 stands for a problem before the engine is started, 1 for a failed
 * start or measurement, and 0 for a printed summary or help. A failed adapt request is a warning
 * and just drops that test.
 */
#include "tools/bench/probe_run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/log.h"
#include "tools/bench/child_process.h"
#include "tools/bench/hardware.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/engine_session.h"
#include "tools/bench/fixtures.h"
#include "tools/bench/gpu_front.h"
#include "tools/bench/log_follower.h"
#include "tools/bench/probe_rates.h"
#include "tools/bench/probe_suggest.h"
#include "tools/bench/probe_trials.h"
#include "tools/bench/tool_helpers.h"

namespace trevik::tools::bench {

namespace {

constexpr const char* kTag = "trevik-probe";
constexpr int64_t kColdTokens = 400;

// Pairs the name shown in results with the token file under the fixtures folder.
struct FixtureFile {
  const char* name;
  const char* file;
};
// The order here is the run order, so conv is the first cold decode; probe_main indexes this table
// and its loaded fixtures with the same i.
constexpr FixtureFile kFixtures[] = {{"conv", "conv.ids"}, {"struct", "struct.ids"}, {"prose", "prose.ids"}};

}  // namespace

// Options before -- are read as pairs of flag and value. argv must hold the program name, as the
// copy starts at argv + 1.
ProbeParse parse_probe_options(int argc, const char* const* argv, ProbeOptions& o, std::string& error) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--help" || a == "-h") return ProbeParse::help;
    if (a == "--") {
      // What follows -- goes to the engine unchecked and scanning stops, so even a --help after it
      // is passed on.
      o.engine_args.insert(o.engine_args.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                           args.end());
      break;
    }
    const bool known = a == "--model" || a == "--engine" || a == "--fixtures" || a == "--logs" ||
                       a == "--gpu" || a == "--gpu-mode" || a == "--gpu-share";
    if (!known) {
      error = "unknown argument " + a + " (engine flags go after --; see --help)";
      return ProbeParse::error;
    }
    if (i + 1 >= args.size()) {
      error = a + " needs a value";
      return ProbeParse::error;
    }
    const std::string& value = args[++i];
    if (a == "--model") {
      o.model = value;
    } else if (a == "--engine") {
      o.engine = value;
    } else if (a == "--fixtures") {
      o.fixtures = value;
    } else if (a == "--logs") {
      o.logs = value;
    } else {
      // The GPU flags are meant for the engine, so they join engine_args with their values;
      // probe_main reads them back from the merged list.
      o.engine_args.push_back(a);
      o.engine_args.push_back(value);
    }
  }
  if (o.model.empty()) {
    error = "give --model FILE";
    return ProbeParse::error;
  }
  return ProbeParse::ok;
}

void print_probe_usage() {
  platform::protocol_write(platform::format_string(
      "trevik-probe - measures this machine and prints its rates, decode speeds and suggested values\n"
      "\n"
      "usage: trevik-probe --model FILE.trevik [-- ENGINE ARGS...]\n"
      "\n"
      "  --model FILE          a .trevik model file\n"
      "  --engine BIN          engine binary (default: trevik beside this program, else the build's)\n"
      "  --fixtures DIR        fixture ids (default %s, or the model's own folder in it)\n"
      "  --logs DIR            keep the engine log there\n"
      "  --gpu A,B,..|all      the GPUs, as for the server and the engine (default: GPU 0 alone)\n"
      "  --gpu-mode MODE       what two or more GPUs do together (peer, split or tensor), --gpu-share A,B,.. "
      "their shares\n"
      "  -- ARGS...            engine flags, as for trevik-bench (--kv, --spec, ...)\n"
      "\n"
      "It runs conv, struct and prose once each (cold: the first request after load counts), %lld tokens "
      "each,\n"
      "greedy, then the adaptive tier's settings, each from the start placement. Nothing is saved; a\n"
      "--expert-profile-save file is compared, not written.\n",
      default_fixtures_folder().c_str(), static_cast<long long>(kColdTokens)));
}

int probe_main(int argc, const char* const* argv) {
  const double start = steady_seconds();
  ProbeOptions options;
  std::string error;
  switch (parse_probe_options(argc, argv, options, error)) {
    case ProbeParse::help:
      print_probe_usage();
      return 0;
    case ProbeParse::error:
      platform::log_error(kTag, "%s", error.c_str());
      return 2;
    case ProbeParse::ok:
      break;
  }
  install_exit_signals();

  const std::string engine = options.engine.empty() ? default_engine_path() : options.engine;
  if (engine.empty() || !platform::file_exists(engine)) {
    platform::log_error(kTag, "the engine binary %s does not exist (--engine BIN)", engine.c_str());
    return 2;
  }

  const std::string model = make_absolute(options.model);
  std::vector<std::string> args{"--model", model};
  merge_engine_args(args, options.engine_args);

  std::string profile;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--expert-profile-save") {
      profile = args[i + 1];
      // Flag and path are both removed, so the engine is not told to write the profile; the path
      // stays in profile for the comparison.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }

  // Copied before the GPU list, swap count and context are filled in, so the summary's config line
  // shows the user's settings and not the tool's additions.
  const std::vector<std::string> config_args = args;
  const std::string gpu_value = flag_value(args, "--gpu");
  std::string gpu_list;
  if (!resolve_tool_gpus(gpu_value, flag_value(args, "--gpu-mode"), flag_value(args, "--gpu-share"), kTag,
                         gpu_list, error)) {
    platform::log_error(kTag, "%s", error.c_str());
    return 2;
  }
  set_flag_value(args, "--gpu", gpu_list);

  // The short plan runs write their stderr to a private file of their own.
  const std::string plan_log = make_private_file("trevik-probe-plan-");
  // Tries one flag in a plan run and takes exit code 0 as accepted; an engine that refuses the
  // flag loses that test, not the whole probe.
  auto engine_accepts = [&](const std::string& flag, const std::string& value) {
    std::string plan;
    return run_plan(engine, {"--model", model, "--gpu", "0", flag, value}, plan_log, plan) == 0;
  };
  const bool adapt_accepted = engine_accepts("--adapt-swaps", "96");
  const bool share_accepted = engine_accepts("--prefill-cpu-share", "0.6");
  if (options.fixtures.empty()) {
    std::string plan;
    run_plan(engine, {"--model", model, "--gpu", "0"}, plan_log, plan);
    options.fixtures = model_fixtures_folder(default_fixtures_folder(), plan);
  }
  if (!plan_log.empty()) platform::file_remove(plan_log);

  uint64_t profile_bytes = 0;
  // A profile that does not exist yet or is empty offers nothing to compare, so its path is
  // dropped.
  if (!profile.empty() && !(platform::file_size(profile, profile_bytes) && profile_bytes > 0))
    profile.clear();

  const std::string swaps_text = flag_value(args, "--adapt-swaps");
  // 96 stands in for an absent flag. Text that is no number gives 0, which turns the adapt test
  // off just below.
  const int32_t base_swaps = swaps_text.empty() ? 96 : std::atoi(swaps_text.c_str());
  const std::string every_text = flag_value(args, "--adapt-every");
  bool adapt_on =
      adapt_accepted && base_swaps >= 1 && (every_text.empty() || std::atoi(every_text.c_str()) >= 1);
  // The engine starts with the largest of these counts, and the PROBE adapt request after the
  // start names the user's own: 96 starts at 256, 300 stays 300.
  if (adapt_on) set_flag_value(args, "--adapt-swaps", std::to_string(std::max({base_swaps, 256, 160, 12})));

  ProbeFixtures fixtures;
  int64_t context = 8192;
  for (const FixtureFile& f : kFixtures) {
    std::vector<std::vector<int64_t>> lists;
    if (!read_token_lists(options.fixtures + "/" + f.file, lists, error)) {
      platform::log_error(kTag, "%s", error.c_str());
      return 2;
    }
    if (lists.empty()) {
      platform::log_error(kTag, "%s is empty", f.file);
      return 2;
    }
    std::vector<int64_t> ids;
    for (const auto& l : lists) ids.insert(ids.end(), l.begin(), l.end());
    // The largest prompt decides: 6000 ids need 7216, so the floor of 8192 stays, while 7000 ids
    // raise it to 8216. The margin includes the 400 generated tokens.
    context = std::max(context, static_cast<int64_t>(ids.size()) + 1216);
    fixtures.push_back(std::move(ids));
  }
  // A context given by the user wins, even one smaller than the prompts need.
  if (!has_arg(args, "--max-context")) set_flag_value(args, "--max-context", std::to_string(context));

  const bool temporary = options.logs.empty();
  const std::string folder = temporary ? make_private_folder("trevik-probe-") : options.logs;
  if (folder.empty() || !platform::make_directories(folder)) {
    platform::log_error(kTag, "cannot create %s",
                        folder.empty() ? (temp_folder() + "/trevik-probe-").c_str() : folder.c_str());
    return 2;
  }
  // Declared before session, so on the return paths below session is destroyed first and this
  // guard after it.
  TempPath folder_guard(folder, temporary);
  const std::string log_path = folder + "/engine.log";

  EngineSession session(kTag);
  platform::log_info(kTag, "starting the engine");
  if (!session.start(engine, args, log_path, error)) {
    platform::log_error(kTag, "%s", error.c_str());
    return 1;
  }
  const double ready = steady_seconds();

  std::vector<std::string> lines;
  if (adapt_on) {
    // Comes before the rates and cold runs, so that they are measured at the user's swap count and
    // not the raised one.
    if (probe_request(session, "PROBE adapt swaps=" + std::to_string(base_swaps), "PROBE end", lines,
                      error)) {
      platform::log_info(kTag, "adaptive tier at the given swap count: %s", lines.back().c_str());
    } else {
      platform::log_warning(kTag, "no adapt test: %s", error.c_str());
      adapt_on = false;
    }
  }

  ProbeRates rates;
  // Clears the text a failed adapt request may have left; otherwise a reply without a GPU would be
  // reported with that old error.
  error.clear();
  if (!probe_request(session, "PROBE rates", "PROBE end", lines, error) || !parse_rates(lines, rates)) {
    platform::log_error(kTag, "PROBE rates failed: %s",
                        error.empty() ? "no GPU in the reply" : error.c_str());
    return 1;
  }
  ProbeSummary summary;
  int64_t slots = info_number(session, "expert_slots_primary");
  // -1 means the key is absent; if both are, experts_text prints 0 slots.
  if (slots < 0) slots = info_number(session, "expert_slots");
  summary.experts_text = experts_text(rates, slots, peer_experts_from_log(log_path));
  summary.context = info_number(session, "context");
  const auto kv = session.info.find("kv");
  summary.kv_text = kv == session.info.end() ? std::string("?") : kv->second;

  for (size_t i = 0; i < fixtures.size(); ++i) {
    RequestResult r;
    session.generate(" temperature=0 top_p=0.95 top_k=20", kColdTokens, fixtures[i], r);
    if (!r.ok || r.tokens < 1) {
      platform::log_error(kTag, "%s: %s", kFixtures[i].name,
                          r.error.empty() ? "no tokens generated" : r.error.c_str());
      return 1;
    }
    // 400 tokens in 8000 ms give 400 / 8.0 = 50 tok/s; a zero decode time gives 0 instead of a
    // division by zero.
    const double tok_s = r.decode_ms > 0 ? static_cast<double>(r.tokens) / (r.decode_ms / 1000.0) : 0.0;
    write_stderr(platform::format_string("  cold %-6s %.1f tok/s, %lld tokens\n", kFixtures[i].name, tok_s,
                                         static_cast<long long>(r.tokens)));
    summary.cold.push_back({kFixtures[i].name, tok_s});
  }

  PoolPick pick;
  pick_pool_workers(rates, 8, 0.02, pick);
  const std::string pool = pool_suggestion(rates, pick);
  if (!pool.empty()) {
    summary.suggestions.push_back(pool);
    // The active workers count first, the pool size if none were reported: 16 active and a pick of
    // 12 log 4 freed cores.
    const int32_t n = rates.active_workers > 0 ? rates.active_workers : rates.pool_workers;
    platform::log_info(kTag, "pool pick %d frees %d cores", pick.workers, n - pick.workers);
  }

  // The context is the engine's own report, so a missing value (-1) skips the test, and so does
  // 8192, which is 16 short.
  if (share_accepted && rates.pool_workers > 0 && summary.context >= 8208) {
    const std::string share_text = flag_value(args, "--prefill-cpu-share");
    const double configured = share_text.empty() ? 0.6 : std::atof(share_text.c_str());
    std::vector<ShareSample> samples;
    const double balance = share_test(session, fixtures, configured, samples);
    const double gain = share_gain(samples, configured, balance);
    // gain is a fraction: 0.034 is logged as +3.4%.
    platform::log_info(kTag, "prefill share: balance %.2f, %+.1f%% over %.2f", balance, gain * 100.0,
                       configured);
    const std::string s = share_suggestion(balance, configured, gain);
    if (!s.empty()) summary.suggestions.push_back(s);
  }

  if (adapt_on) {
    const AdaptOutcome adapt = adapt_test(session, fixtures, base_swaps, profile);
    // A test that did not complete leaves adapt_text empty, and format_summary then omits its
    // line.
    if (adapt.completed) {
      const std::string s = adapt_suggestion(adapt.baseline, adapt.baseline_rate, adapt.band, adapt.runs);
      if (!s.empty()) summary.suggestions.push_back(s);
      if (adapt.profile_ran) {
        const std::string p =
            profile_suggestion(profile, adapt.baseline_rate, adapt.profile_rate, adapt.band);
        if (!p.empty()) summary.suggestions.push_back(p);
      }
      summary.adapt_text = adapt.text;
    }
  }

  // The engine is ended before the summary is put together; the steps after this use values
  // already gathered.
  session.quit();
  platform::log_info(kTag, "%.1f s after READY", steady_seconds() - ready);

  summary.rates = rates;
  summary.host = host_flavour();
  summary.config = config_text(config_args, gpu_value);
  summary.wall_seconds = steady_seconds() - start;
  platform::protocol_write(format_summary(summary));
  return 0;
}

}  // namespace trevik::tools::bench
