/*
 * Runs one bench session: it turns the options into engine arguments, starts the engine, sends it
 * the measured requests and prints the result as markdown or JSON. run_bench drives this in a
 * fixed order: plan the model, read the token files, size the context, measure, then run the
 * optional quality and KLD parts. The argument list is built once and then copied at chosen
 * points, so that each part gets only the flags meant for it. The engine's own report is kept in
 * kept_info, which the later parts and the output share. A community run ends in community_rows
 * instead, which also writes a row file.
 */
#include "tools/bench/bench_run.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/log.h"
#include "platform/memory_figures.h"
#include "platform/process.h"
#include "tools/bench/bench_results.h"
#include "tools/bench/child_process.h"
#include "tools/bench/community_row.h"
#include "tools/bench/community_run.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/fixtures.h"
#include "tools/bench/gpu_front.h"
#include "tools/bench/hardware.h"
#include "tools/bench/kld_gate.h"
#include "tools/bench/quality_suite.h"
#include "tools/bench/quality_summary.h"
#include "tools/bench/tool_helpers.h"

namespace trevik::tools::bench {
namespace {

constexpr const char* kTag = "trevik-bench";

// One decode test. name is what the tests option is matched against, file is looked up in the
// fixtures folder, max_new both limits the request and enters the context size, and a null grammar
// leaves the grammar option out.
struct FixtureSpec {
  const char* name;
  const char* file;
  int64_t max_new;
  double temperature;
  const char* grammar;
};

// Appended to the request options after " grammar=". Those options are separated by spaces, and
// this text holds none; keep it that way when editing the schema.
constexpr const char* kGrammarRequest =
    "{\"kind\":\"json_schema\",\"schema\":{\"type\":\"object\",\"properties\":{\"topic\":{\"type\":"
    "\"string\"},"
    "\"summary\":{\"type\":\"string\"},\"comparison\":{\"type\":\"array\",\"minItems\":4,\"items\":{\"type\":"
    "\"object\",\"properties\":{\"dimension\":{\"type\":\"string\"},\"btree_behavior\":{\"type\":\"string\"},"
    "\"lsm_tree_behavior\":{\"type\":\"string\"},\"winner\":{\"type\":\"string\",\"enum\":[\"btree\",\"lsm_"
    "tree\","
    "\"depends\"]}},\"required\":[\"dimension\",\"btree_behavior\",\"lsm_tree_behavior\",\"winner\"],"
    "\"additionalProperties\":false}},\"btree_worked_example\":{\"type\":\"string\"},\"lsm_tree_worked_"
    "example\":"
    "{\"type\":\"string\"}},\"required\":[\"topic\",\"summary\",\"comparison\",\"btree_worked_example\","
    "\"lsm_tree_worked_example\"],\"additionalProperties\":false}}";

// The position of an entry is shared with fixture_ids in run_bench and speed_context, whose loops
// are written for four entries. "grammar" sends the same prompt as "conv" but at temperature 0 and
// with the schema.
const FixtureSpec kFixtures[4] = {
    {"conv", "conv.ids", 1200, 0.6, nullptr},
    {"struct", "struct.ids", 8192, 0, nullptr},
    {"prose", "prose.ids", 1200, 0.6, nullptr},
    {"grammar", "conv.ids", 2048, 0, kGrammarRequest},
};

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A missing key and a value without leading digits both give 0. prefill_prompt takes a vocabulary
// of 0 to mean that the size is unknown.
int64_t info_integer(const std::map<std::string, std::string>& info, const char* key) {
  const auto it = info.find(key);
  return it == info.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

// The logs folder: removed at the end when it is temporary, unless an engine failed to start.
struct LogsFolder {
  std::string path;
  bool temporary = false;
  // The error_code overload keeps a failed removal from throwing out of a destructor. Whoever
  // wants the logs to outlive the run clears temporary first, as run_bench does when an engine
  // does not start.
  ~LogsFolder() {
    std::error_code ec;
    if (temporary && !path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// Flushes at once so that the text keeps its place among the log messages that follow it.
void write_out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The row steps of a community run after the table; the exit code.
int community_rows(const BenchOptions& o, const std::string& commit, const std::string& community_model,
                   std::map<std::string, std::string>& info, const std::string& run_args_text,
                   const std::vector<BenchRun>& runs, const NvmlLibrary& nvml, const HardwareFacts& hardware,
                   std::string text) {
  // Bytes to GiB: 34359738368 / 2^30 = 32.0.
  const double ram_gib = static_cast<double>(platform::ram_total()) / (1ull << 30);
  std::vector<CommunityGpu> gpus;
  std::vector<HardwareGpu> report_gpus;
  std::string error;
  const CommunityFigures figures = community_figures(runs);
  // The inner checks run only when the GPUs could be described, so error holds a single reason,
  // the first one met.
  if (community_gpus(info["gpus"], nvml, o.power_label, ram_gib, hardware, gpus, report_gpus, error)) {
    if (gpus.empty()) {
      error = "the engine did not report which GPUs it used";
    } else if (!(figures.prefill_16k_tps > 0) || !(figures.prefill_64k_tps > 0) || !(figures.decode_s > 0)) {
      // Written as !(x > 0) so that a NaN rate is refused just like a zero or negative one.
      error = "a request reported no time";
    } else if (platform::ram_total() == 0) {
      error = "the system RAM size could not be read";
    }
  }
  // The table is still printed, so the measurements are not lost with the row.
  if (!error.empty()) {
    platform::log_error(kTag, "cannot write the community row: %s", error.c_str());
    write_out(text);
    return 1;
  }
  if (info["kv"].empty()) {
    platform::log_error(kTag,
                        "cannot write the community row: the engine did not report its KV cache format");
    return 1;
  }
  CommunityRow row;
  row.submitter = o.submitter;
  char date[32];
  const std::time_t now = std::time(nullptr);
  const std::tm local = platform::local_time(now);
  std::strftime(date, sizeof date, "%Y-%m-%d", &local);
  row.date = date;
  row.commit = commit;
  row.preset = "community-1";
  row.model = community_model;
  row.gpus = gpus;
  row.ram_gib = ram_gib;
  row.cpu = hardware.cpu;
  row.ram_gbps = hardware.ram_read_gbps;
  row.os = platform::os_name();
  row.quant = info.count("quant") ? info["quant"] : "Unknown";
  row.kv = info["kv"];
  row.prefill_16k_tps = figures.prefill_16k_tps;
  row.prefill_64k_tps = figures.prefill_64k_tps;
  row.decode_tps = figures.decode_tps;
  for (int f = 0; f < 3; ++f) row.fixtures[f] = figures.fixtures[f];
  std::vector<std::string> words = split_nonempty(run_args_text, ' ');
  std::vector<std::string> kept;
  // Drops --model together with its value, so the local path stays out of the row, which names the
  // model in its own field: "--model /m/x --gpu 0" becomes "--gpu 0".
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i] == "--model") {
      ++i;
      continue;
    }
    kept.push_back(words[i]);
  }
  row.engine_args = joined(kept);
  text += "\n" + hardware_report(hardware, report_gpus);
  char line[512];
  std::snprintf(
      line, sizeof line,
      "\ncommunity-1: prefill 16K %.1f t/s (%.1f s), prefill 64K %.1f t/s (%.1f s), decode %.1f t/s (%.0f "
      "tokens in %.1f s), each measured cold\n",
      figures.prefill_16k_tps, figures.prefill_16k_s, figures.prefill_64k_tps, figures.prefill_64k_s,
      figures.decode_tps, figures.decode_tokens, figures.decode_s);
  text += line;
  write_out(text);
  // The folder given in the options wins over the one derived from the build.
  const std::string dir = o.community_dir.empty() ? build_community_path() : o.community_dir;
  RunFileResult result;
  const bool written = write_community_run(dir, row, error, &result);
  // The row is printed in both cases: the text of the file when it was written, else the row's
  // JSON, which the warning below asks the user to save by hand.
  write_out("\nCOMMUNITY ROW:\n" + (written ? result.text : community_row_json(row)) + "\n");
  if (written && result.existed) {
    platform::log_info(
        kTag,
        "%s already held a run of this setup (submitter, model, quant, GPUs, CPU, RAM, system): it "
        "was overwritten",
        result.path.c_str());
    if (!result.kept_notes.empty()) {
      platform::log_info(kTag, "its notes were kept: \"%s\". Check they still apply to this run",
                         result.kept_notes.c_str());
    }
    platform::log_info(kTag, "review the file, commit it and open a pull request (docs/community.md)");
  } else if (written) {
    platform::log_info(
        kTag, "the run was written to %s; review it, commit it and open a pull request (docs/community.md)",
        result.path.c_str());
  } else {
    platform::log_warning(
        kTag,
        "the run was not written under %s (%s); save the row above as "
        "docs/community/runs/MODEL/ID.json (MODEL: the model name in lower case, ID: see "
        "docs/community.md), run python3 tools/check_benchmarks.py --fix on docs/community and open "
        "a pull request (docs/community.md)",
        dir.c_str(), error.c_str());
  }
  // A file that could not be written is only a warning, because the row has already been printed;
  // the exit code stays 0.
  return 0;
}

}  // namespace

// Joins lines[0], four drawn ids, the scaled body lines[1] and lines[2]. The caller must pass
// exactly these three lines; run_bench checks the count after reading prefill.ids. depth is a
// scale against 16384, not an exact token count.
std::vector<int64_t> prefill_prompt(const std::vector<std::vector<int64_t>>& lines, int64_t depth,
                                    int64_t vocabulary, std::mt19937_64& generator) {
  std::vector<int64_t> prompt = lines[0];
  // Four drawn ids set the prompt apart from any conversation a cache holds: past the first 1000
  // ids (a large vocabulary's control and byte tokens) and below 150000; a vocabulary of 1000 ids
  // or fewer draws from all of its ids.
  int64_t low = 1000, high = 150000;
  // A vocabulary of 32000 gives 1000 to 31999, one of 500 gives 0 to 499, and 0 (not reported)
  // keeps the default range.
  if (vocabulary > 1000) {
    high = std::min<int64_t>(vocabulary - 1, 150000);
  } else if (vocabulary > 0) {
    low = 0;
    high = vocabulary - 1;
  }
  // Both ends count, hence the + 1: 1000 to 31999 are 31000 ids. The low end is added back after
  // the draw.
  const uint64_t bound = static_cast<uint64_t>(high - low + 1);
  for (int k = 0; k < 4; ++k) prompt.push_back(low + static_cast<int64_t>(bounded_draw(generator, bound)));
  const std::vector<int64_t>& body = lines[1];
  if (!body.empty()) {
    // With a body of 15000 ids, depth 16384 gives 15000 ids, 65536 gives 60000 and 4096 gives
    // 3750. An empty body is skipped, which also keeps the modulo below from dividing by zero.
    const double scaled = static_cast<double>(body.size()) * static_cast<double>(depth) / 16384;
    const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(std::llround(scaled)));
    // The modulo starts the body again when more ids are wanted than it has: 60000 ids from a body
    // of 15000 are four full passes.
    for (int64_t i = 0; i < n; ++i) prompt.push_back(body[static_cast<size_t>(i) % body.size()]);
  }
  prompt.insert(prompt.end(), lines[2].begin(), lines[2].end());
  return prompt;
}

// The smallest --max-context that holds every request of the speed run, with 8192 as the floor. It
// has to follow the way run_bench and prefill_prompt build their requests; a longer prompt or
// answer there needs more room here.
int64_t speed_context(const std::vector<std::vector<int64_t>>& fixture_ids,
                      const std::vector<std::vector<int64_t>>& prefill_lines,
                      const std::vector<int64_t>& depths) {
  int64_t x = 8192;
  for (size_t f = 0; f < fixture_ids.size() && f < 4; ++f) {
    // Tests that were not asked for have an empty list and add nothing. A "struct" prompt of 500
    // ids needs 500 + 8192 + 16 = 8708, while "conv" with 500 needs 1716 and stays under the
    // floor.
    if (!fixture_ids[f].empty()) {
      x = std::max<int64_t>(x, static_cast<int64_t>(fixture_ids[f].size()) + kFixtures[f].max_new + 16);
    }
  }
  if (prefill_lines.size() == 3) {
    const auto n = [&](size_t i) { return static_cast<int64_t>(prefill_lines[i].size()); };
    for (int64_t d : depths) {
      // The 48 covers what the three lines do not: the four drawn ids, up to 32 generated tokens,
      // and one id because prefill_prompt rounds where this cast cuts off. That makes 37, and the
      // rest is spare.
      x = std::max<int64_t>(x,
                            n(0) + n(2) + static_cast<int64_t>(static_cast<double>(d) * n(1) / 16384) + 48);
    }
  }
  return x;
}

// The options come by value because defaults are filled into them. Returns 0 on success, 2 when an
// option, an input file or the logs folder cannot be used, and 1 for the other failures, such as
// an engine that does not start or a request that fails.
int run_bench(BenchOptions o, const std::string& commit, const std::string& device_path) {
  if (o.hardware) return run_hardware(device_path);
  // Without windows no --draft-log is added, so the engine arguments recorded in the row hold no
  // path of a local log.
  if (o.community) o.no_windows = true;
  // The defaults apply only when nothing was chosen. With quality or KLD alone, tests and depths
  // stay empty and the speed part is skipped.
  if (!o.tests_given && !o.depths_given && !o.quality && !o.kld) {
    o.tests = {"conv", "struct", "prose"};
    o.depths = {16384};
    if (o.community) o.depths = {16384, 65536};
  }
  const bool speed = !o.tests.empty() || !o.depths.empty();
  if (o.kld && o.kld_base.empty()) {
    platform::log_error(kTag, "--kld needs --kld-base FILE");
    return 2;
  }
  const std::string engine = o.engine.empty() ? default_engine_path() : o.engine;
  std::error_code ec;
  if (!std::filesystem::exists(engine, ec)) {
    platform::log_error(kTag, "the engine binary %s does not exist (--engine BIN)", engine.c_str());
    return 2;
  }

  std::vector<std::string> args;
  if (!o.model.empty()) {
    args = {"--model", make_absolute(o.model)};
  }
  // Flags go in by order: the set pairs, then --spec, then the free engine arguments. Without a
  // model option those arguments are appended as they are, and --model is looked up among them
  // below.
  for (const auto& [flag, value] : o.set_pairs) set_flag_value(args, flag, value);
  if (!o.spec.empty()) set_flag_value(args, "--spec", o.spec);
  if (!o.model.empty()) {
    merge_engine_args(args, o.engine_args);
  } else {
    args.insert(args.end(), o.engine_args.begin(), o.engine_args.end());
  }
  const std::string model = o.model.empty() ? flag_value(args, "--model") : o.model;
  // Used for the plan calls when no model is known or the resolved list is empty. Without a model
  // the GPU options are not resolved and no plan is run.
  std::string cards = "0";
  if (!model.empty()) {
    std::string list, error;
    if (!resolve_tool_gpus(engine_flag_value(args, "--gpu", o.gpu),
                           engine_flag_value(args, "--gpu-mode", o.gpu_mode),
                           engine_flag_value(args, "--gpu-share", o.gpu_share), kTag, list, error)) {
      platform::log_error(kTag, "%s", error.c_str());
      return 2;
    }
    set_flag_value(args, "--gpu", list);
    if (!list.empty()) cards = list;
  }

  // A file only this user can read, with an unpredictable name; empty sends the plan's stderr nowhere.
  const std::string plan_err = make_private_file("trevik-bench-plan-");
  const TempPath plan_err_guard(plan_err, !plan_err.empty());
  // A community run takes no extra engine flags. The plan with these flags merged in is made only
  // to word the refusal, so when it fails an empty plan will do.
  if (o.community && (!o.engine_args.empty() || !o.set_pairs.empty())) {
    std::vector<std::string> extra = o.engine_args;
    for (const auto& [flag, value] : o.set_pairs) {
      extra.push_back(flag);
      extra.push_back(value);
    }
    std::vector<std::string> plan_list = plan_args(cards, args, make_absolute(model), {});
    merge_engine_args(plan_list, extra);
    std::string plan;
    if (run_plan(engine, plan_list, plan_err, plan) != 0) plan.clear();
    std::filesystem::remove(plan_err, ec);
    platform::log_error(kTag, "%s", community_refusal(extra, plan).c_str());
    return 2;
  }
  std::string plan, community_model, community_kv_format;
  // The plan serves two purposes, picking the fixtures folder that fits the model and naming the
  // model for a community row. It is skipped when neither is needed, and a failed plan counts as
  // an empty one.
  if ((speed && o.fixtures.empty()) || o.community) {
    bool planned = !model.empty();
    if (planned) {
      planned = run_plan(engine, plan_args(cards, args, make_absolute(model), {}), plan_err, plan) == 0;
      if (!planned) plan.clear();
    }
    if (o.community) {
      community_model = plan_value(plan, "model");
      const std::string arch = plan_value(plan, "arch");
      const std::string adapter_kv = plan_value(plan, "community_kv");
      // Read now, because the next run_plan calls are given the same file for their stderr.
      const std::string said = planned ? std::string() : last_error_line(plan_err);
      std::string ignored;
      // The first KV format the engine can plan wins: int8, then the one the plan itself names. If
      // neither can be planned the string stays empty and no --kv flag is set further down.
      if (!model.empty() && run_plan(engine, plan_args(cards, args, make_absolute(model), {"--kv", "int8"}),
                                     plan_err, ignored) == 0) {
        community_kv_format = "int8";
      } else if (!model.empty() && !adapter_kv.empty() &&
                 run_plan(engine, plan_args(cards, args, make_absolute(model), {"--kv", adapter_kv}),
                          plan_err, ignored) == 0) {
        community_kv_format = adapter_kv;
      }
      if (community_model.empty()) {
        std::filesystem::remove(plan_err, ec);
        std::string message = "--community: the engine reports no community model name for " + o.model +
                              " (architecture '" + arch + "'); no row was written";
        if (!said.empty()) message += "\n  the engine's plan said: " + said;
        platform::log_error(kTag, "%s", message.c_str());
        return 1;
      }
    }
    std::filesystem::remove(plan_err, ec);
  }
  std::vector<std::string> gate_flags;
  int32_t kld_t = o.kld_t;
  // The plan made with the KLD base also yields the flags for the gate and the longest window it
  // may use.
  if (o.kld && !model.empty()) {
    std::string gate_plan;
    const int status =
        run_plan(engine, plan_args(cards, args, make_absolute(model), {"--ppl-base", o.kld_base}), plan_err,
                 gate_plan);
    std::filesystem::remove(plan_err, ec);
    if (status != 0) {
      platform::log_error(kTag, "--kld: the engine cannot plan this model");
      return 1;
    }
    gate_flags = split_nonempty(plan_value(gate_plan, "quality_flags"), ' ');
    const long window = std::strtol(plan_value(gate_plan, "quality_window").c_str(), nullptr, 10);
    // The window only ever lowers the value: with 2048 asked for, a window of 1024 gives 1024,
    // while 4096 or text that is not a number (strtol gives 0) leaves 2048.
    if (window > 0 && window < kld_t) kld_t = static_cast<int32_t>(window);
  }
  const std::string folder =
      !o.fixtures.empty() ? o.fixtures : model_fixtures_folder(default_fixtures_folder(), plan);

  // Indexed like kFixtures. A list stays empty unless its test was asked for, and speed_context
  // relies on that.
  std::vector<std::vector<int64_t>> fixture_ids(4);
  for (int f = 0; f < 4; ++f) {
    if (!contains(o.tests, kFixtures[f].name)) continue;
    const std::string path = folder + "/" + kFixtures[f].file;
    std::vector<std::vector<int64_t>> lists;
    std::string error;
    if (!read_token_lists(path, lists, error)) {
      platform::log_error(kTag, "%s", error.c_str());
      return 2;
    }
    // The lines of a fixture file are joined into one prompt, unlike prefill.ids, whose three
    // lines stay apart.
    for (const auto& line : lists) fixture_ids[f].insert(fixture_ids[f].end(), line.begin(), line.end());
    if (fixture_ids[f].empty()) {
      platform::log_error(kTag, "%s is empty", path.c_str());
      return 2;
    }
  }
  std::vector<std::vector<int64_t>> prefill_lines;
  if (!o.depths.empty()) {
    std::string error;
    if (!read_token_lists(folder + "/prefill.ids", prefill_lines, error) || prefill_lines.size() != 3) {
      platform::log_error(
          kTag, "%s", error.empty() ? "prefill.ids needs three lines (before, body, after)" : error.c_str());
      return 2;
    }
  }

  // Copied before the context and cache flags are set, so that the quality suite does not inherit
  // a context sized for the speed requests; it gets its own through QualitySettings.
  const std::vector<std::string> quality_args = args;
  // A --max-context the user gave is left alone. Otherwise the speed run decides the size when
  // there is one, and then the quality run.
  if (!has_arg(args, "--max-context")) {
    if (speed) {
      set_flag_value(args, "--max-context",
                     std::to_string(speed_context(fixture_ids, prefill_lines, o.depths)));
    } else if (o.quality) {
      set_flag_value(args, "--max-context", std::to_string(o.quality_max_context));
      if (!has_arg(args, "--prompt-cache")) set_flag_value(args, "--prompt-cache", "0");
    } else {
      set_flag_value(args, "--max-context", "8192");
    }
  } else if (o.quality && !speed && !has_arg(args, "--prompt-cache")) {
    set_flag_value(args, "--prompt-cache", "0");
  }
  if (contains(o.tests, "grammar") && !has_arg(args, "--grammar")) set_flag_value(args, "--grammar", "on");
  if (!community_kv_format.empty()) set_flag_value(args, "--kv", community_kv_format);

  // Returns before a logs folder is made or a session is started. The --draft-log flag is added
  // later, so the printed line does not have it.
  if (o.print_command) {
    std::string line = engine + " --serve";
    for (const std::string& a : args) line += " " + a;
    line += "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }

  // Declared before the sessions so that it is destroyed after them, on any return path from here
  // on.
  LogsFolder logs;
  logs.path = o.logs.empty() ? make_private_folder("trevik-bench-") : o.logs;
  logs.temporary = o.logs.empty();
  if (!logs.path.empty()) std::filesystem::create_directories(logs.path, ec);
  if (logs.path.empty() || !std::filesystem::is_directory(logs.path, ec)) {
    if (logs.path.empty()) logs.path = temp_folder() + "/trevik-bench-*";
    // The path may now be just a pattern for the message, so the destructor must not try to remove
    // it.
    logs.temporary = false;
    platform::log_error(kTag, "cannot create %s", logs.path.c_str());
    return 2;
  }
  NvmlLibrary nvml;
  // Only a warning here; a community run stops further down, since its row needs the GPU figures.
  if (!nvml.load())
    platform::log_warning(kTag, "NVML is unavailable: power limits and clocks are NOT recorded");
  std::vector<GpuFacts> start_facts;
  HardwareFacts hardware;
  if (o.community) {
    if (!nvml.initialised() || nvml.devices().empty()) {
      platform::log_error(
          kTag,
          "--community needs NVML (the NVIDIA driver's management library) to read the GPU names, "
          "VRAM and enforced power limits for the row; it could not be loaded");
      return 1;
    }
    // The commit must be plain lower-case hex: "3fa91c" passes, while an empty string or
    // "3fa91c-local" is refused.
    if (commit.empty() || commit.find_first_not_of("0123456789abcdef") != std::string::npos) {
      platform::log_error(kTag, "--community needs a build from a git checkout: the row records the commit");
      return 1;
    }
    // Measured before the first session starts, so the model is not loaded and does not compete
    // for the RAM and the link.
    hardware = measure_hardware(device_path);
    if (hardware.cpu.empty()) platform::log_warning(kTag, "the CPU could not be read; the row has no cpu");
    if (!(hardware.ram_read_gbps > 0)) {
      platform::log_warning(
          kTag, "the RAM read speed could not be measured (needs 3 GiB free); the row has no ram_gbps");
    }
    if (hardware.link_rates.empty()) {
      platform::log_warning(
          kTag, "the host-to-device copy speed could not be measured; the rows' gpus have no h2d_gbps");
    }
  }
  // The limits at the start, by card index; they are compared with a second reading after each
  // group.
  for (size_t i = 0; i < nvml.devices().size(); ++i) start_facts.push_back(card_facts_by_index(nvml, i));

  std::vector<BenchRun> runs;
  std::map<std::string, std::string> kept_info;
  std::string lossy, peer_tier, engine_args_text;
  const bool windows = !o.no_windows;
  if (speed) {
    std::vector<std::string> run_args = args;
    const std::string draft_log = logs.path + "/draft.log";
    if (windows) {
      // A logs folder chosen by the user may hold the draft log of an earlier run, whose blocks
      // would be mixed up with these requests.
      std::filesystem::remove(draft_log, ec);
      // Set on run_args only, so the arguments handed to the KLD gate stay without it.
      set_flag_value(run_args, "--draft-log", draft_log);
    }
    engine_args_text = joined(run_args);
    // A given seed makes the drawn prompt ids repeatable. The odd multiplier maps different 64-bit
    // seeds to different values even when the product wraps. With 0, the clock and the process id
    // make each run draw differently.
    const uint64_t seed =
        o.seed != 0 ? o.seed * 0x9E3779B97F4A7C15ull
                    : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                          (static_cast<uint64_t>(platform::process_id()) << 32);
    // One generator serves all groups and repetitions, so successive prefill prompts go on drawing
    // from it instead of repeating the same four ids.
    std::mt19937_64 generator(seed);
    std::vector<std::pair<std::vector<std::string>, std::vector<int64_t>>> groups;
    // Each group gets a fresh engine. The community defaults make three: the three tests together,
    // then 16384, then 65536, so that no depth finds a cache left by another request. Other runs
    // put everything into one engine.
    if (o.community) {
      groups.push_back({o.tests, {}});
      for (int64_t d : o.depths) groups.push_back({{}, {d}});
    } else {
      groups.push_back({o.tests, o.depths});
    }
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const auto& group = groups[gi];
      const std::string log =
          gi == 0 ? logs.path + "/engine.log" : logs.path + "/engine-" + std::to_string(gi) + ".log";
      platform::log_info(kTag, "starting %s (log: %s)", engine.c_str(), log.c_str());
      EngineSession session(kTag);
      std::string error;
      if (!session.start(engine, run_args, log, error)) {
        // Keeps the folder, since the message points the user to the log in it.
        logs.temporary = false;
        platform::log_error(kTag, "%s (engine log: %s)", error.c_str(), log.c_str());
        return 1;
      }
      // The largest id in all the fixtures is checked against the vocabulary size the engine
      // reports, before a request is sent, because token files made for another model may hold ids
      // this one lacks.
      int64_t largest = -1;
      for (const auto& list : fixture_ids) {
        for (int64_t id : list) largest = std::max(largest, id);
      }
      for (const auto& list : prefill_lines) {
        for (int64_t id : list) largest = std::max(largest, id);
      }
      const std::string vocab_error =
          fixtures_vocabulary_check(largest, info_integer(session.info, "logit_bias"), folder);
      if (!vocab_error.empty()) {
        session.quit();
        platform::log_error(kTag, "%s", vocab_error.c_str());
        return 2;
      }
      if (o.community) {
        const std::string refusal = community_engine_check(session.info);
        if (!refusal.empty()) {
          session.quit();
          platform::log_error(kTag, "%s", refusal.c_str());
          return 1;
        }
      }
      if (session.info.count("lossy")) lossy = session.info["lossy"];
      // Only the first group's report is kept; the quality and KLD parts get a pointer to it.
      if (gi == 0) kept_info = session.info;
      if (gi == 0) {
        // The log is read while the engine is still running. The loop has no break, so the last
        // matching line is the one kept.
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
          if (line.find("peer GPU") != std::string::npos && line.find("experts") != std::string::npos)
            peer_tier = line;
        }
      }
      // Without a comma, find gives npos and substr returns the whole text, so a single card needs
      // no special case.
      const std::string first_card = session.info["gpus"].substr(0, session.info["gpus"].find(','));
      // Called right after a request, so the clocks belong to a card that has just been working.
      const auto clocks = [&](BenchRun& run) {
        const GpuFacts f = first_card_facts(nvml, first_card);
        run.sm_mhz_after = f.sm_clock_mhz;
        run.mem_mhz_after = f.mem_clock_mhz;
      };
      bool failed = false;
      // At least one repetition is run. All tests and depths go once before the next repetition
      // begins, which spreads slow drift, such as warming up, over all of them.
      for (int32_t j = 1; j <= std::max(o.repetitions, 1) && !failed; ++j) {
        for (int f = 0; f < 4 && !failed; ++f) {
          if (!contains(group.first, kFixtures[f].name)) continue;
          std::string options = decode_request_options(kFixtures[f].temperature, o.seed);
          if (kFixtures[f].grammar != nullptr) options += std::string(" grammar=") + kFixtures[f].grammar;
          BenchRun run;
          run.test = kFixtures[f].name;
          run.repetition = j;
          if (!session.generate(options, kFixtures[f].max_new, fixture_ids[f], run.result) ||
              !run.result.ok) {
            platform::log_error(kTag, "%s (run %d): %s", kFixtures[f].name, j, run.result.error.c_str());
            // Ends the loops but does not return, so that the engine is still told to quit below.
            failed = true;
            break;
          }
          clocks(run);
          std::fprintf(stderr, "  run %d %-7s %.1f tok/s, %lld tokens\n", j, kFixtures[f].name,
                       decode_rate(run.result), static_cast<long long>(run.result.tokens));
          std::fflush(stderr);
          runs.push_back(run);
        }
        for (size_t d = 0; d < group.second.size() && !failed; ++d) {
          const int64_t depth = group.second[d];
          BenchRun run;
          run.test = "prefill";
          run.repetition = j;
          run.depth = depth;
          const auto prompt =
              prefill_prompt(prefill_lines, depth, info_integer(session.info, "logit_bias"), generator);
          // The 16384 depth generates 32 tokens and the others one. speed_context leaves room for
          // the 32, so raise its margin along with this number.
          if (!session.generate(" top_p=0.95 top_k=20", depth == 16384 ? 32 : 1, prompt, run.result) ||
              !run.result.ok) {
            platform::log_error(kTag, "pp%lld (run %d): %s", static_cast<long long>(depth), j,
                                run.result.error.c_str());
            failed = true;
            break;
          }
          clocks(run);
          std::fprintf(stderr, "  run %d pp%lld %lld tokens, %.0f t/s engine, %.0f t/s wall\n", j,
                       static_cast<long long>(depth), static_cast<long long>(run.result.prompt_tokens),
                       engine_prompt_rate(run.result), wall_prompt_rate(run.result));
          std::fflush(stderr);
          runs.push_back(run);
        }
      }
      for (size_t i = 0; i < nvml.devices().size() && i < start_facts.size(); ++i) {
        const GpuFacts now = card_facts_by_index(nvml, i);
        if (!(now.power_limit_w == start_facts[i].power_limit_w)) {
          platform::log_warning(kTag, "the power limit of GPU %zu changed during the run (%.0f W -> %.0f W)",
                                i, start_facts[i].power_limit_w, now.power_limit_w);
        }
      }
      session.quit();
      if (failed) return 1;
    }
    if (windows) {
      std::vector<bool> prefill;
      for (const BenchRun& run : runs) prefill.push_back(run.test == "prefill");
      std::vector<WindowStats> stats;
      // Blocks are paired with the runs, and the flags say which of those were prefills. When they
      // cannot be matched no run gets statistics, and the passes are estimated instead: 1200
      // tokens with 800 accepted count as 400.
      if (match_draft_blocks(read_draft_log(draft_log), prefill, stats)) {
        for (size_t i = 0; i < runs.size(); ++i) runs[i].windows = stats[i];
      }
    }
  }

  QualitySummary quality;
  if (o.quality) {
    QualitySettings q;
    q.reference = o.quality_file;
    q.smoke = o.smoke;
    q.top_k = o.quality_top;
    q.role = o.quality_role;
    q.max_context = o.quality_max_context;
    q.max_context_given = o.quality_max_context_given;
    q.boot = o.quality_boot;
    q.engine = engine;
    q.engine_args = quality_args;
    q.logs_folder = logs.path;
    quality = run_quality_suite(q, &kept_info);
    // Read again because the suite was handed kept_info and may have filled it, which matters when
    // no speed run came before.
    if (kept_info.count("lossy")) lossy = kept_info["lossy"];
  }
  KldGateResult gate;
  if (o.kld) {
    KldGateSettings k;
    k.base_path = o.kld_base;
    k.chunks = o.kld_chunks;
    k.t = kld_t;
    k.flags = gate_flags;
    k.engine = engine;
    // Unlike the quality suite, the gate gets the arguments with the context size set above.
    k.engine_args = args;
    k.logs_folder = logs.path;
    gate = run_kld_gate(k, &kept_info);
    if (kept_info.count("lossy")) lossy = kept_info["lossy"];
  }

  // The host flavour's card is the stand-in's emulation: no power limit of its own is printed.
  const bool host = host_flavour();
  // Looked up only where it will be printed, so a markdown run without speed tests gives no
  // needless warning about an unknown limit.
  const std::string label = (speed || o.output == "json") && !(host && o.power_label.empty())
                                ? power_label(o.power_label, nvml, kept_info["gpus"], start_facts)
                                : std::string();
  std::string text;
  if (o.output == "json") {
    ResultInputs in;
    in.host = host;
    in.commit = commit;
    in.power_label = label;
    in.repetitions = o.repetitions;
    in.driver = driver_version_text(nvml);
    in.cuda_driver = cuda_driver_version_text(nvml);
    in.start_facts = start_facts;
    in.model = flag_value(args, "--model");
    in.engine_info = kept_info;
    in.peer_tier = peer_tier;
    in.engine_args = engine_args_text;
    in.lossy = lossy;
    in.runs = runs;
    in.depths = o.depths;
    // The object is opened and closed here because write_results_json leaves it open for the
    // quality and KLD parts.
    JsonWriter w;
    w.begin_object();
    write_results_json(w, in);
    if (o.quality) write_quality_json(w, quality);
    if (o.kld) write_kld_json(w, gate);
    w.end_object();
    text = w.text() + "\n";
  } else {
    if (speed) {
      text = report_heading(commit, label, !lossy.empty(), host);
      text += markdown_table(table_rows(runs, o.depths), o.repetitions);
      if (host) text += std::string("\n") + kHostFlavourNote + "\n";
    }
    if (o.quality) text += quality_markdown(quality);
    if (o.kld) text += kld_markdown(gate);
    if (!lossy.empty()) {
      text += "\nLOSSY: lossy flags were on, so these numbers don't compare with a run without them\n";
    }
  }
  // A community run returns the code of its row steps; the text goes along so that it is printed
  // there.
  if (o.community) {
    return community_rows(o, commit, community_model, kept_info, engine_args_text, runs, nvml, hardware,
                          text);
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  // The report is already out at this point, but a quality or KLD part that was asked for and did
  // not run still makes the exit code 1.
  if ((o.kld && !gate.ran) || (o.quality && !quality.ran)) return 1;
  return 0;
}

}  // namespace trevik::tools::bench
