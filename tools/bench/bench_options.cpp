/*
 * Turns the argument list into an options record and holds the text of --help. The parser walks
 * the words once from left to right, storing values and noting which groups of options were given,
 * and then checks the filled record as a whole, so most range and combination errors appear after
 * the line has been read. Unknown words that start with two dashes are collected for the engine
 * instead of being refused. Failures travel through one error string, which the parser turns into
 * an error outcome. The help printer joins the tool's own text with what the engine prints for its
 * --help.
 */
#include "tools/bench/bench_options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "platform/file.h"
#include "platform/log.h"
#include "tools/bench/child_process.h"
#include "tools/bench/engine_args.h"
#include "tools/bench/tool_helpers.h"

namespace trevik::tools::bench {

namespace {

// A whole number (leading blanks, a sign, digits and nothing after them); values past the int
// range are clamped. Anything else reads as INT32_MIN, which every count's range check refuses
// with that count's own message.
int32_t read_int(const std::string& text) {
  char* end = nullptr;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  // The first test catches text without a number, the second a tail after it: "12x" stops at the x
  // and is refused.
  if (end == text.c_str() || *end != '\0') return INT32_MIN;
  // strtoll stops at the long long limits by itself, so a number too long even for that type still
  // ends up clamped here.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Decides whether the word after an engine flag is that flag's value. A dash followed by a digit
// or a point counts as a negative number, so "-1" and "-.5" are values, while "-o", "--spec" and a
// lone "-" are not.
bool engine_value_word(const std::string& word) {
  if (word.empty() || word[0] != '-') return true;
  return word.size() >= 2 && ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

}  // namespace

// The match is exact and case-sensitive. On false the role keeps its earlier value.
bool parse_quality_role(const std::string& text, int32_t& role) {
  if (text == "assistant") {
    role = 0;
  } else if (text == "other") {
    role = 1;
  } else if (text == "all") {
    role = 2;
  } else {
    return false;
  }
  return true;
}

// Returns the message and also stores it in error, so a caller can test the result and pass the
// failure on without copying. An accepted name leaves error untouched. The tests run from blank or
// placeholder to length to single characters, and the first that fails gives the message.
std::string check_submitter(const BenchOptions& options, std::string& error) {
  std::string upper = options.submitter;
  bool blank = true;
  for (char& c : upper) {
    // The upper-case copy serves the placeholder test, which therefore also refuses "your_name".
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // bytes of UTF-8 text can be.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c != ' ' && c != '\t') blank = false;
  }
  std::string message;
  if (blank || upper == "YOUR_NAME") {
    message = "--community needs --submitter NAME, the name shown in the table";
  } else if (options.submitter.size() > 40) {
    message = "--submitter must be at most 40 characters";
  } else {
    for (char c : options.submitter) {
      const unsigned char u = static_cast<unsigned char>(c);
      // Tabs and line breaks are below 32, and 127 is the delete character. The name has to stay
      // one word.
      if (u < 32 || u == 127 || std::isspace(u)) {
        message = "--submitter must be one name with no spaces or control characters";
        break;
      }
    }
  }
  if (!message.empty()) error = message;
  return message;
}

// Needs argc of at least 1, since the words start at argv + 1. The record is filled on top of what
// it holds: lists such as depths and engine_args are appended to, so the caller should pass a
// fresh one. On error or help it may be partly filled and has not been through the checks at the
// end. help_engine may be null.
ParseOutcome parse_bench_options(int argc, const char* const* argv, BenchOptions& o, std::string& error,
                                 std::string* help_engine) {
  error.clear();
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  // Takes the next word as it stands, even one that starts with a dash, so "--model --help" names
  // a model called --help. It moves i onto the value, and the loop's own step then goes to the
  // word after it. When no word is left it sets error and returns an empty string, which the test
  // at the end of the loop body catches.
  auto option_value = [&](const std::string& name) -> std::string {
    if (i + 1 >= args.size()) {
      error = name + " needs a value";
      return {};
    }
    return args[++i];
  };
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Everything after the bare "--" goes to the engine unexamined, so a --help there does not
    // reach the branch below.
    if (a == "--") {
      for (size_t j = i + 1; j < args.size(); ++j) o.engine_args.push_back(args[j]);
      break;
    }
    if (a == "--help" || a == "-h") {
      if (help_engine != nullptr) {
        *help_engine = default_engine_path();
        // The whole line is searched, since --engine may come after --help. With several of them
        // the last one wins, and an --engine without a following word is ignored.
        for (size_t j = 0; j + 1 < args.size(); ++j) {
          if (args[j] == "--engine") *help_engine = args[j + 1];
        }
      }
      return ParseOutcome::help;
    }
    // Names are compared whole. "--model=x" therefore matches none of these branches and is handed
    // to the engine as an unknown flag.
    if (a == "--model") {
      o.model = option_value(a);
    } else if (a == "--engine") {
      o.engine = option_value(a);
    } else if (a == "--spec") {
      o.spec = option_value(a);
    } else if (a == "--community") {
      o.community = true;
    } else if (a == "--gpu") {
      o.gpu = option_value(a);
    } else if (a == "--gpu-mode") {
      o.gpu_mode = option_value(a);
    } else if (a == "--gpu-share") {
      o.gpu_share = option_value(a);
    } else if (a == "--hardware") {
      o.hardware = true;
    } else if (a == "--submitter") {
      o.submitter = option_value(a);
    } else if (a == "--community-dir") {
      o.community_dir = option_value(a);
    } else if (a == "--fixtures") {
      o.fixtures = option_value(a);
    } else if (a == "-o") {
      o.output = option_value(a);
    } else if (a == "--power-label") {
      o.power_label = option_value(a);
    } else if (a == "--logs") {
      o.logs = option_value(a);
    } else if (a == "--kld-base") {
      o.kld_base = option_value(a);
      // quality_options_given covers the detail options of both the quality suite and the KLD
      // gate. It is what lets --community refuse them even when the value given equals the
      // default.
      o.quality_options_given = true;
    } else if (a == "--no-windows") {
      o.no_windows = true;
    } else if (a == "-r") {
      o.repetitions = read_int(option_value(a));
    } else if (a == "--seed") {
      // Does not use option_value, so a missing value gives the same message as a bad one.
      const std::string v = i + 1 < args.size() ? args[++i] : std::string();
      // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
      // refuse a good seed. The ERANGE test is needed beside the zero test because an overflow
      // returns the largest value, not 0.
      errno = 0;
      // strtoull by itself would accept a minus sign and wrap the number around, hence the digit
      // check in front. A seed of 0 is refused because 0 in the record means that no seed was
      // given.
      const unsigned long long seed = all_digits(v) ? std::strtoull(v.c_str(), nullptr, 10) : 0;
      if (seed == 0 || errno == ERANGE) {
        error = "--seed needs an integer >= 1";
        return ParseOutcome::error;
      }
      o.seed = seed;
    } else if (a == "--kld-t") {
      o.kld_t = read_int(option_value(a));
      o.quality_options_given = true;
    } else if (a == "--smoke") {
      o.smoke = true;
      o.quality_options_given = true;
    } else if (a == "--quality-top") {
      o.quality_top = read_int(option_value(a));
      o.quality_options_given = true;
    } else if (a == "--quality-role") {
      const std::string v = option_value(a);
      o.quality_options_given = true;
      // Testing error first keeps the "needs a value" message from being overwritten by this one.
      if (error.empty() && !parse_quality_role(v, o.quality_role)) {
        error = "--quality-role takes assistant, other, or all";
      }
    } else if (a == "--quality-max-context") {
      o.quality_max_context = read_int(option_value(a));
      // Records that the limit was named on the command line, which the value alone cannot tell
      // when it equals the default of 5120.
      o.quality_max_context_given = true;
      o.quality_options_given = true;
    } else if (a == "--quality-boot") {
      o.quality_boot = read_int(option_value(a));
      o.quality_options_given = true;
    } else if (a == "-p") {
      // Repeated -p options add up, in the order given, while a repeated -t replaces the earlier
      // list.
      o.depths_given = true;
      for (const std::string& piece : split_nonempty(option_value(a), ',')) {
        int64_t depth = 0;
        if (!parse_token_count(piece, depth)) {
          error = "-p: bad depth " + piece;
          return ParseOutcome::error;
        }
        o.depths.push_back(depth);
      }
    } else if (a == "-t") {
      o.tests_given = true;
      o.tests = split_nonempty(option_value(a), ',');
    } else if (a == "--quality") {
      o.quality = true;
      o.quality_file = option_value(a);
    } else if (a == "--kld") {
      o.kld = true;
      // The count is optional, so the next word is taken just when it is made of digits. "--kld
      // 40" sets 40 chunks, and "--kld --smoke" keeps the default of 20 and leaves --smoke for the
      // next round.
      if (i + 1 < args.size() && all_digits(args[i + 1])) o.kld_chunks = read_int(args[++i]);
    } else if (a == "--set") {
      const std::vector<std::string> pieces = split_nonempty(option_value(a), ' ');
      // An odd number of words means a flag without its value. "--spec 5 --gpu 1" gives four words
      // and so two pairs. As the text is split at blanks, a value with a blank inside cannot be
      // given this way.
      if (error.empty() && pieces.size() % 2 != 0) {
        error = "--set takes FLAG VALUE pairs";
        return ParseOutcome::error;
      }
      for (size_t k = 0; k + 1 < pieces.size(); k += 2) o.set_pairs.emplace_back(pieces[k], pieces[k + 1]);
    } else if (a == "--print-command") {
      o.print_command = true;
    } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
      o.engine_args.push_back(a);
      if (i + 1 < args.size() && engine_value_word(args[i + 1])) o.engine_args.push_back(args[++i]);
    } else {
      error = "unknown argument " + a + " (see --help)";
      return ParseOutcome::error;
    }
    // The one place where a failure noted by option_value ends the parse, so a new branch that
    // uses it needs no return of its own.
    if (!error.empty()) return ParseOutcome::error;
  }

  auto fail = [&](const std::string& text) {
    error = text;
    return ParseOutcome::error;
  };
  // The preset fixes what is run, so options that would change it are refused by name, the first
  // match giving the message. These tests come before the range checks: "--community -r 0" is told
  // about the preset, not about N >= 1.
  if (o.community) {
    const char* name = nullptr;
    if (o.tests_given || o.depths_given) {
      name = "-t / -p";
    } else if (o.repetitions != 1) {
      name = "-r";
    } else if (o.quality) {
      name = "--quality";
    } else if (o.kld) {
      name = "--kld";
    } else if (o.quality_options_given) {
      name = "--quality / --kld options";
    } else if (!o.spec.empty()) {
      name = "--spec";
    } else if (!o.engine.empty()) {
      name = "--engine";
    } else if (o.seed != 0) {
      name = "--seed";
    } else if (o.no_windows) {
      name = "--no-windows";
    } else if (o.output != "md") {
      name = "-o";
    }
    if (name != nullptr)
      return fail(std::string("--community runs the fixed preset: ") + name +
                  " would make the row incomparable");
    if (o.model.empty()) return fail("--community needs --model FILE");
    // check_submitter has already filled error, so the outcome is returned without going through
    // fail. The name is looked at here just when there are neither engine arguments nor --set
    // pairs.
    if (o.engine_args.empty() && o.set_pairs.empty() && !check_submitter(o, error).empty())
      return ParseOutcome::error;
  }
  if (!o.community_dir.empty() && !o.community) return fail("--community-dir needs --community");
  // From here on the lower limits also catch the INT32_MIN that read_int returns for text that is
  // no number, so "-r two" ends in this message.
  if (o.repetitions < 1) return fail("-r needs N >= 1");
  if (o.output != "md" && o.output != "json") return fail("-o takes md or json");
  // Tested with or without --kld, which is harmless because the defaults, 20 and 3, pass.
  if (o.kld_chunks < 1 || o.kld_t < 1) return fail("--kld and --kld-t need values >= 1");
  if (o.quality_top < 1 || o.quality_top > 256) return fail("--quality-top needs a value in 1..256");
  if (o.quality_max_context < 2) return fail("--quality-max-context needs a value >= 2");
  // Zero is allowed here, unlike for the counts above.
  if (o.quality_boot < 0) return fail("--quality-boot needs a value >= 0");
  // These four names are also the ones table_rows looks for. A new fixture has to be added in both
  // places and in the usage text, or its runs get no table row.
  for (const std::string& t : o.tests) {
    if (t != "conv" && t != "struct" && t != "prose" && t != "grammar")
      return fail("-t: unknown fixture " + t + " (conv, struct, prose, grammar)");
  }
  // --hardware needs neither model nor engine. Flags passed through to the engine count as engine
  // arguments too, but --set pairs alone do not satisfy this test.
  if (o.model.empty() && o.engine_args.empty() && !o.hardware)
    return fail("give --model FILE or engine arguments after --");
  return ParseOutcome::ok;
}

// Plain text put together line by line, with the fixtures folder as the one part filled in. The
// defaults and limits it quotes are typed out by hand, so a change in BenchOptions or in the
// checks of parse_bench_options has to be repeated here.
std::string bench_usage_text(const std::string& fixtures_folder) {
  std::string t;
  t += "trevik-bench - the standard benchmark: decode fixtures, prefill depths, quality suite, wikitext KLD "
       "gate\n";
  t += "\n";
  t += "usage: trevik-bench --model FILE.trevik [options] [-- ENGINE ARGS...]\n";
  t += "\n";
  t +=
      "what to run (default: -p 16384 -t conv,struct,prose; giving one of -p / -t runs only what is given)\n";
  t += "  -t LIST            decode fixtures, any of conv, struct, prose, grammar; grammar is opt-in and\n";
  t += "                     passes --grammar on unless the engine arguments hold --grammar; the fixtures\n";
  t += "                     always run in that order, because draft state carries across requests, so one\n";
  t += "                     fixture alone does not match a full run\n";
  t += "  -p LIST            prefill depths in tokens (16384,32768,65536,131072; 32k style also accepted)\n";
  t += "  -r N               repetitions of the whole set (default 1); with N > 1 the table shows mean +-\n";
  t += "                     stddev and the first repetition is the cold one\n";
  t += "  --quality FILE     the quality suite against a stored BF16 .safetensors reference: KLD / top-1 /\n";
  t += "                     PPL with conversation-level bootstrap error bars; alone it runs only the\n";
  t += "                     quality suite, with -p / -t it runs after them\n";
  t += "  --smoke            quality suite: fixed smoke slice (every 20th conversation shorter than 5000\n";
  t += "                     tokens)\n";
  // Both figures have a counterpart in code: the default in BenchOptions::quality_top and the
  // range in the parser's check.
  t += "  --quality-top K    quality suite: top-K ids written per row by the engine (default 256, 1..256)\n";
  t += "  --quality-role R   quality suite: rows to score: assistant (default), other, or all\n";
  t += "  --quality-max-context N  quality suite: --max-context N for the engine (unless overridden\n";
  t += "                     after --) and skip conversations longer than N (default 5120)\n";
  t += "  --quality-boot B   quality suite: conversation bootstrap resamples, fixed seed 0 (default 2000)\n";
  // The optional N works through the digit test in the --kld branch, and its default is
  // BenchOptions::kld_chunks.
  t += "  --kld [N]          the wikitext KLD gate on N chunks (default 20): PPL / KLD / top-1 against\n";
  t += "                     --kld-base, through the decode path, adaptation off, --spec 5; alone it runs\n";
  t += "                     only the gate, with -p / -t it runs after them\n";
  t += "  --kld-base FILE    llama.cpp KL-divergence base for the wikitext KLD gate\n";
  t += "  --kld-t T          tokens per verify window in the wikitext KLD gate (default 3)\n";
  t += "  --seed N           sampling seed (N >= 1) sent with every decode request, so the sampled\n";
  t += "                     fixtures (conv, prose) give the same text on every run; without it each\n";
  t += "                     request is seeded from the clock\n";
  t += "\n";
  t += "community row\n";
  t += "  --community        the fixed preset \"community-1\" for the public benchmark table: the three\n";
  t += "                     decode fixtures, a 16384-token prefill and a 65536-token prefill, once each,\n";
  t += "                     with int8 KV cache where the model takes it, else the KV format the model's\n";
  t += "                     adapter names for community rows, else its own default (the row records the\n";
  t += "                     model and the KV format used), and the engine's own defaults otherwise (no\n";
  t +=
      "                     warm-up, no repetition, drafting at its default); the decode fixtures and each\n";
  t += "                     prefill run in their own fresh engine process, so every number is cold;\n";
  t += "                     prints the table, writes the row to its own file, runs/MODEL/ID.json, and\n";
  t += "                     prints it; the ID is a hash of the setup (submitter, model, quant, GPUs, CPU,\n";
  t += "                     RAM, system), so a run of the same setup overwrites its file and keeps its\n";
  t += "                     notes; prefill_16k_tps and prefill_64k_tps are the engine tokens/s of those\n";
  t += "                     requests; the row also records the CPU, the RAM read speed and, per GPU, the\n";
  t += "                     PCIe link (maximum generation and width) and the pinned host-to-device copy\n";
  t += "                     speed, measured before the engine starts; decode_tps is tokens / decode time\n";
  t += "                     summed over conv, struct and prose (token-weighted); the per-fixture decode\n";
  t += "                     speeds, acceptance and draft length and the engine arguments are recorded\n";
  t += "                     too; needs NVML for the GPU names, VRAM and enforced power limits\n";
  t += "  --submitter NAME   the name shown in the table, written into the row (required with --community)\n";
  t += "  --community-dir DIR  the community folder the run file is written under, DIR/runs/MODEL/ID.json\n";
  t += "                     (default: the docs/community folder of the source tree the program was built\n";
  t += "                     from); when it cannot be written the row is printed instead\n";
  t += "\n";
  t += "  --hardware         measure and print this machine's CPU, RAM read speed and, per GPU, PCIe link\n";
  t += "                     and host-to-device copy speed (the figures --community records), then exit;\n";
  t += "                     no model, no engine\n";
  t += "\n";
  t += "engine\n";
  t += "  --model FILE       a .trevik model file\n";
  t += "  --gpu A,B,..|all   the GPUs, as for the server and the engine (default: GPU 0 alone); --gpu-mode\n";
  t += "                     MODE and --gpu-share A,B,.. as for the engine (two or more GPUs need a mode;\n";
  // This pass-through is the parser's branch for unknown words with two dashes, so a misspelt
  // option of this tool also ends up at the engine.
  t += "                     --community takes all three); every other --flag is an engine flag, passed on\n";
  t += "                     as given (same names as the engine's; the engine rejects a bad one at\n";
  t += "                     start-up); --print-command shows the command and exits\n";
  t += "  --engine BIN       engine binary (default: trevik beside this program, else the build's)\n";
  t += "  --set \"F V ...\"    FLAG VALUE pairs that replace or add engine arguments (repeatable)\n";
  t += "  --spec N           speculation window for the engine (--spec N, e.g. 7; also --spec after --);\n";
  t += "                     without it the engine default (speculation with the pack drafter, window 8);\n";
  t += "                     --spec 0 is a plain-decode baseline\n";
  t += "  -- ARGS...         the same engine arguments, after --: replacing and adding flags\n";
  t += "                     the only built-in engine argument is a --max-context sized to the fixtures,\n";
  t += "                     replaced by giving the flag\n";
  t += "\n";
  t += "output\n";
  t += "  -o md|json         a markdown table (default), or the full detail as JSON on stdout:\n";
  t += "                     per-repetition values, tokens, drafted, accepted, ms/window, verify ms by\n";
  t += "                     window width, GPU names, driver, clocks, model, expert tiers, engine\n";
  t += "                     arguments, lossy flags\n";
  t += "  --power-label W    the power limit to print, instead of the one read from the GPU\n";
  t += "  --logs DIR         keep the engine log, the draft log and the quality rows there\n";
  t += "  --no-windows       do not ask the engine for the per-window log (no window statistics)\n";
  t += "  progress goes to stderr\n";
  t += "\n";
  // The folder is passed in by the caller, which keeps this function free of file lookups.
  t += "fixtures (--fixtures DIR, default " + fixtures_folder + ")\n";
  t += "  conv.ids struct.ids prose.ids  one line each: the comma-separated token ids of the\n";
  t += "                     chat-templated prompt, thinking off, generation prompt added\n";
  t += "  prefill.ids        three lines: the ids before the body, the body, the ids after the body; the\n";
  t += "                     body is the 16384-token depth, cut or repeated to the asked depth, and 4\n";
  t += "                     random ids are inserted before it so the prompt cache cannot match\n";
  t +=
      "  prompts            conv \"Explain how a B-tree differs from an LSM tree, with a worked example of\n";
  t +=
      "                     each. About 600 words.\" (1200 tokens, temperature 0.6); struct the JSON-array\n";
  t += "                     prompt (up to 8192 tokens, temperature 0); prose \"Write an essay on the\n";
  t += "                     Odyssey.\" (1200 tokens, temperature 0.6); prefill 40000 characters of filler\n";
  t += "                     as the body, then \"In one sentence, what is this\n";
  t += "                     document?\"\n";
  t += "  making them        once, on a machine with the model, with the server's own tokenizer and chat\n";
  t += "                     template: render each prompt as a single user turn with thinking off and\n";
  t += "                     the generation prompt added, encode it with special tokens parsed, print the\n";
  t += "                     ids joined by commas; for prefill, render with a marker in place of the body\n";
  t += "                     and split the ids around it\n";
  return t;
}

// The tool's own text is written first and does not depend on the engine. An empty or missing
// engine path just leaves out the second part.
void print_bench_usage(const std::string& engine) {
  platform::protocol_write(bench_usage_text(default_fixtures_folder()));
  if (!engine.empty() && platform::file_exists(engine)) {
    platform::protocol_write("\nEngine flags (passed to trevik):\n");
    const std::optional<std::string> text = run_capture({engine, "--help"}, true);
    // When the capture gives no result, the heading above has already been written and stands
    // alone.
    if (text) platform::protocol_write(*text);
  }
}

}  // namespace trevik::tools::bench
