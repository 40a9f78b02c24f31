/*
 * Builds the engine's usage text from a header and a table of flags, and answers from the same
 * table which flags take a path. Header and entries are joined into one printf format, and
 * formatting it once fills in the default context and turns doubled percent signs into single
 * ones. The unfiltered format is built on first use and kept, while the text for one pack is built
 * anew at each call from the entries a caller's predicate accepts. Apart from that, two checks
 * look at expert profile files on disk and return a message, which is empty when nothing is wrong.
 */
#include "model/usage.h"

#include <cstdarg>
#include <cstdio>

#include "platform/file.h"
#include "platform/log.h"

namespace trevik::model {

namespace {

// One entry of the flag list: the flags with their argument names, and the
// description, whose "\n" start continuation lines. Descriptions are printf
// text: "%%" is one percent sign, "%lld" the context default.
struct HelpEntry {
  // Exactly one blank stands between a flag and its argument name. flag_takes_path splits at
  // single blanks, so with a double blank it would read an empty argument name and no longer see a
  // FILE or DIR.
  const char* flags;
  // Continuation lines carry no indentation of their own, since build_format pads after each line
  // feed. A line feed at the very end would leave a line of blanks in the output.
  const char* text;
};

// This text becomes part of the printf format too, so a percent sign added here has to be doubled.
// engine_help_text_for searches for "[options]" with its line feed and puts the family's line
// behind the first match, so that ending must stay on the generate line and not appear earlier.
constexpr const char* kHeader =
    "trevik serve --config FILE [--python PY] [server args...]\n"
    "trevik serve MODEL.trevik [--python PY] [server args...]\n"
    "    runs the Python server (serve/) over this binary: the server reads its options and the engine "
    "flags\n"
    "    from the config file and the command line (the model is the config's or MODEL.trevik, which stands\n"
    "    for --model); --python defaults to .venv/bin/python in the source tree, else python3; the other\n"
    "    arguments go to the server.  It runs in the source tree; --model, --config, FILE and DIR paths "
    "are made absolute.\n"
    "trevik --version\n"
    "    prints the engine version\n"
    "trevik generate --model FILE.trevik --tokens \"1,2,3\" [options]\n"
    "\n";

// The order here is the order of printing. The argument names are more than help: a flag whose
// argument is written FILE or DIR counts as taking a path, so renaming one changes what
// flag_takes_path answers. A flag may have several entries, as --kv does, and a filter keeps or
// drops those together because they share their first flag. Only the --max-context entry holds
// "%lld"; a second one would read an argument that no caller passes.
constexpr HelpEntry kEntries[] = {
    {"--model FILE",
     "the .trevik pack (required): dense weights, experts, drafters and tables all come\nfrom it"},
    {"--expert-profile FILE", "expert profile to place at start instead of the one in data/profiles"},
    {"--tokens LIST", "prompt token ids, comma- or blank-separated (required, or --tokens-file)"},
    {"--tokens-file FILE", "read the prompt ids from a file (same syntax as --tokens)"},
    {"--ple-io direct|ram",
     "per-layer embedding table: read from the SSD per token, or keep it in RAM\n(default direct)"},
    {"--ple-row-cache BYTES", "per-layer embedding rows cached in RAM (default 1048576; 0 = off)"},
    {"--ple-inflight N", "per-layer embedding reads in flight (default 256)"},
    {"--ple-delay-us U", "delay added to every per-layer embedding read (testing slow drives)"},
    {"--kv fp16|int8", "KV cache format (default fp16)"},
    {"--kv nvfp4", "4-bit NVFP4 KV cache"},
    {"--kv q4_0", "4-bit rotated KV cache"},
    {"--kv k8v4", "8-bit keys, 4-bit values"},
    {"--kv k8v5", "8-bit keys, 5-bit values (45.3%% of the fp16 size)"},
    {"--kv fp8", "8-bit float KV cache"},
    {"--kv-resident N", "KV cells kept in VRAM; older blocks stream from pinned RAM (default 0 = all)"},
    {"--serve", "stay resident and take requests as lines on stdin, answers on stdout"},
    {"--exp NAME=VALUE,...", "experiment settings of the model family"},
    {"--gpu LIST|all", "cards to run on, main card first (default GPU 0 alone)"},
    {"--gpu-mode peer|split|tensor", "how several cards share the model"},
    {"--gpu-share F,F,...", "relative shares of the cards"},
    {"--gpu-plan", "print the GPU choice as one JSON line and end (needs no --model)"},
    {"--mtp-window N", "KV cells the MTP drafter attends to (default 32768; 0 = every cell)"},
    {"--stop-eos", "stop at an end-of-turn token"},
    {"--eos-ids LIST", "end-of-turn ids instead of the pack's (default the pack's); implies --stop-eos"},
    {"--prompt-cache-root N",
     "checkpoint a prompt's first turn boundary when the prompt has at least N tokens\n(default 2048, 0 = "
     "never)"},
    {"--stall-seconds N",
     "a server stops itself when a request makes no progress for N seconds\n(default 60, 0 = never)"},
    {"--max-new N", "tokens to generate (default 16)"},
    {"--max-context N", "KV/state capacity (default %lld)"},
    {"--rope-scaling none|linear|yarn", "RoPE scaling (default the model file's rope keys, else none)"},
    {"--rope-scale F", "RoPE scaling factor (default the model file's factor, else 1 = off)"},
    {"--rope-freq-base F", "RoPE frequency base (default the model's)"},
    {"--rope-freq-scale F", "RoPE frequency scale (default the model's)"},
    {"--yarn-orig-ctx N", "trained context for YaRN (default the model's)"},
    {"--yarn-ext-factor F --yarn-attn-factor F --yarn-beta-fast F --yarn-beta-slow F",
     "YaRN knobs (defaults -1 = automatic, 1, 32, 1)"},
    {"--greedy", "pick the most likely token (the default)"},
    {"--seed N", "sample with this seed instead of picking greedily"},
    {"--top-k N --top-p F --temperature F", "sampling settings (defaults 20, 0.95, 1.0)"},
    {"--dump-residual FILE", "write the final residual streams of the last generated id to FILE"},
    {"--dump-routing FILE", "write the routed experts of each token to FILE"},
    {"--no-capture", "run decode windows as plain launches instead of captured graphs"},
    {"--vision", "a server takes images and videos and encodes them in this process"},
    {"--vision-external", "a server takes images whose embeddings another process wrote"},
    {"--no-prompt-skip", "read every prompt row through every layer"},
    {"--prompt-cache N",
     "conversation checkpoints kept between requests (default 6; 0 = read every prompt\nfrom the start)"},
    {"--checkpoint-pool-mib N", "page-locked RAM all slots' checkpoints share (default 4096)"},
    {"--conversation-cache-mib N", "RAM for parked conversations (default 0 = off)"},
    {"--conversation-cache-slots N", "most parked conversations (default 4)"},
    {"--conversation-cache-min-free-mib N", "physical RAM floor when parking (default 2560)"},
    {"--ram-reserve-mib N",
     "RAM left to the rest of the system, held by a server's RAM guard\n(default 2048; 0 = guard off)"},
    {"--conversation-cache-min-tokens N",
     "shortest conversation that is parked (default 0 = park every one)"},
    {"--conversation-cache-disk-mib N", "disk budget for parked conversations (default 0 = off)"},
    {"--conversation-cache-eviction lru|value",
     "which parked conversation leaves RAM first (default lru; or value:\nthe least prompt reading saved per "
     "MiB)"},
    {"--conversation-cache-dir DIR", "folder of the disk tier of parked conversations"},
    {"--vram-elastic", "let the KV cache borrow expert-cache VRAM (opt-in; segments of 512 MiB)"},
    {"--max-running N", "batch slots of a server (default the model's most)"},
    {"--prompt-cache-every N", "checkpoint a long prompt every N tokens (default 16384, 0 = off)"},
    {"--turn-token ID", "token that opens a chat turn (default the pack's)"},
    {"--tail-role-token ID",
     "a turn of this role right before the last one stays out of the checkpoint\n(default -1 = off)"},
    {"--short-read N", "prompts of at most N tokens are read through decode windows (default 64, 0 = off)"},
    {"--suffix-draft N", "shortest match of prompt-lookup drafting (default 3; 0 = MTP only)"},
    {"--spec N",
     "draft length (default: the pack's drafter decides: 8 with an MTP drafter, 6 with a\nDSpark or DFly2 "
     "one, 0 without a drafter)"},
    {"--drafter mtp|dflash2", "which drafter runs (default dflash2 on one card, mtp with several cards)"},
    {"--draft-experts N", "experts a draft step may use (default 32)"},
    {"--relaxed-drafting [P]", "accept near-miss draft tokens (lossy; default off; the flag alone = 0.5)"},
    {"--route-tail-skip [R]", "skip the R weakest routed experts (default off; the flag alone = k-1)"},
    {"--route-prior [LAMBDA]", "bias routing toward resident experts (default off; the flag alone = 0.5)"},
    {"--grammar on|off", "grammar-constrained sampling for requests (default off)"},
    {"--more-samplers on|off", "the extra samplers for requests (default off)"},
    {"--kv-pool on|off", "back the slots' KV with one shared pool (default on)"},
    {"--mtp-max-t N", "most MTP draft tokens per window (default 0 = --spec)"},
    {"--control-vector-scaled LIST", "control vectors with their scales"},
    {"--control-vector-layer-range A B", "layers the control vectors apply to (default 1 .. the last)"},
    {"--cvec-mode add|project", "how control vectors apply (default add)"},
    {"--cvec-dir per-layer|single:L",
     "control vector direction per layer or from layer L (default per-layer)"},
    {"--prefill N|auto|auto:N", "prompt chunk rows (default auto)"},
    {"--no-pool", "no CPU expert pool: experts outside VRAM are read to the card"},
    {"--dump-mixed FILE", "write the mixed-step comparison to FILE"},
    {"--stage-timing", "report the time of each start-up stage"},
    {"--graph-only", "measure captured decode graphs only (needs no end-of-text token)"},
    {"--gpu-only-full", "keep every expert on the cards, refuse when they do not fit"},
    {"--stats", "print decode statistics"},
    {"--profile", "print kernel timing profiles"},
    {"--wait-stats", "print where decode windows wait"},
    {"--gap-warnings [N|all]", "warn when a step leaves the GPU idle longer than N ms (default 50 ms)"},
    {"--trace-ring [S]", "keep a flight-recorder ring of the last S seconds (default 10, at most 60 s)"},
    {"--trace-dir DIR", "folder of flight-recorder dumps (default trevik-traces)"},
    {"--trace-gap-ms MS", "dump the flight recorder when a gap exceeds MS"},
    {"--decode-timing", "time every decode window"},
    {"--draft-log FILE", "append one line per decode window with its drafts"},
    {"--reproducible", "fixed costs instead of measured times, so replayed greedy requests repeat"},
    {"--force-zero-doorbell", "always use the decode graphs without host hand-off"},
    {"--ppl-base FILE", "KL-divergence base file for perplexity requests"},
    {"--ppl-out FILE", "where perplexity and scoring requests write their rows"},
    {"--gpu-stages", "run a layer split over the cards as stages"},
    {"--expert-profile-save FILE", "save the expert profile (saved every 10 minutes; 0 = on QUIT only)"},
    {"--expert-cache N|auto", "expert blobs kept in VRAM (default auto with an expert profile)"},
    {"--vram-reserve-mib N", "VRAM left free on the main card (default 700; at least 256)"},
    {"--peer-exclusive", "experts on the second card are not also kept on the main card (default auto)"},
    {"--peer-reserve-mib N", "VRAM the peer tier leaves free on its card (default 600)"},
    {"--adapt-every N",
     "expert swap rounds every N tokens (default 1 for a server; 4 with the layers\nsplit over GPUs and "
     "outside --serve; 0 = no adaptation)"},
    {"--adapt-decay F",
     "decay of routing counts (default 0.85 on a server; 0.7 with a layer split and\noutside --serve)"},
    {"--prefill-cpu-share F", "share of the remaining prompt experts the CPU pool takes (default 0.6)"},
    {"--adapt-swaps N", "most expert swaps per round (default 96; 0 = off)"},
    {"--peer-adapt-swaps N", "most swaps per round on the peer card (default --adapt-swaps)"},
    {"--pool-workers N", "CPU expert pool workers (default auto; at most 1024)"},
    {"--pool-affinity auto|p-cores|all", "cores of the CPU expert pool (default auto)"},
    {"--mmap-experts", "map the pack's experts instead of reading them"},
    {"--shared-expert-arena FILE", "share the RAM expert copy with other engines through FILE"},
    {"--resident-cpu-experts", "keep the CPU pool's experts resident in RAM"},
    {"--resident-experts", "keep a resident RAM copy of the experts (the default with an expert profile)"},
    {"--resident-budget-gib F", "RAM for the resident expert copy (default auto: what fits)"},
};

// Column (0-based) where descriptions start.
constexpr size_t kDescriptionColumn = 23;

// The first flag of an entry ("--top-k" of "--top-k N --top-p F ...").
std::string first_flag(const char* flags) {
  // A flag without an argument has no blank, so find gives npos and substr returns the whole
  // string: "--serve" stays "--serve".
  std::string f = flags;
  return f.substr(0, f.find(' '));
}

// Makes the printf format: the header, then one block per accepted entry. The predicate sees just
// an entry's first flag, so "--top-k N --top-p F --temperature F" stays or goes by the answer for
// --top-k alone. Nothing is formatted here; percent signs are still doubled in the result.
std::string build_format(const std::function<bool(const std::string&)>& takes = {}) {
  std::string out = kHeader;
  for (const HelpEntry& e : kEntries) {
    // An empty std::function means no filter and every entry is kept. It has to be tested before
    // the call, because calling an empty one throws std::bad_function_call.
    if (takes && !takes(first_flag(e.flags))) continue;
    std::string line = "  ";
    line += e.flags;
    // The two leading blanks count toward the column. "  --model FILE" is 14 characters, so 9
    // blanks bring it to 23. "  --expert-profile FILE" is already 23, which is not below the
    // column, so it takes the other branch and its description starts at 25.
    if (line.size() < kDescriptionColumn) {
      line.append(kDescriptionColumn - line.size(), ' ');
    } else {
      // Flags that reach or pass the column still need a gap, or the description would run into
      // the argument name. The description stays on the same line and simply starts further right.
      line += "  ";
    }
    for (const char* p = e.text; *p != '\0'; ++p) {
      line += *p;
      // The line feed is already in the line when the blanks are added, so they indent the next
      // line. Continuation lines start at column 23 even when long flags pushed the first line of
      // the description further right.
      if (*p == '\n') line.append(kDescriptionColumn, ' ');
    }
    out += line;
    out += '\n';
  }
  return out;
}

}  // namespace

// The text is formatted completely before anything is written, so the output goes out in a single
// fwrite instead of in pieces. The arguments must match the format's conversions, as with printf.
void print_stderr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = platform::format_string_va(format, args);
  va_end(args);
  // Written by length and as plain data: percent signs that came in through the arguments are not
  // read as conversions again.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The static local is built by the first call, and C++ makes that initialization happen once even
// when threads race for it. The reference stays valid until static objects are destroyed at exit,
// so callers may use its c_str() without a copy.
const std::string& engine_help_format() {
  static const std::string format = build_format();
  return format;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// The format is put together at run time, so the compiler cannot check it against the argument.
// The two must be kept in step by hand: one "%lld" and one long long, which gives "(default 8192)"
// in the --max-context entry.
std::string engine_help_text() {
  return platform::format_string(engine_help_format().c_str(), kHelpDefaultContext);
}

// Passes the format and not the finished text of engine_help_text. In the finished text "45.3%%"
// has become "45.3%", and print_stderr would take that lone percent sign for the start of a
// conversion.
void print_engine_help() {
  print_stderr(engine_help_format().c_str(), kHelpDefaultContext);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
// Filters first, then adds the family's line, then formats. The family name is inserted before
// formatting and so is read as printf text: it must not contain a percent sign. If the predicate
// refuses --max-context, the format has no "%lld" left and the context argument goes unused, which
// printf rules allow.
std::string engine_help_text_for(const std::string& family, const std::function<bool(const std::string&)>& takes) {
  std::string format = build_format(takes);
  const std::string marker = "[options]\n";
  // The inserted text starts with a line feed and the header's own empty line follows it, so the
  // family's line stands between two empty lines. Without a match the help is still returned, just
  // without that line.
  const size_t at = format.find(marker);
  if (at != std::string::npos)
    format.insert(at + marker.size(), "\n  the flags of " + family + " packs (without --model: every flag)\n");
  // Formatting has to come last, since it is the step that turns "%%" into "%" and fills in the
  // default.
  return platform::format_string(format.c_str(), kHelpDefaultContext);
}
#pragma GCC diagnostic pop
#pragma GCC diagnostic pop

// Searches every entry, not just first flags, so a flag further along in a shared entry is found
// too. The flag is given with its dashes. A flag that is not in the table gives false, and so does
// --config, which appears in the header alone.
bool flag_takes_path(const std::string& flag) {
  for (const HelpEntry& e : kEntries) {
    // An entry lists its flags each followed by its argument's name ("--trace-dir DIR").
    const std::string flags = e.flags;
    // Going on from at + 1 after a rejected match lets a later occurrence in the same entry still
    // count.
    for (size_t at = flags.find(flag); at != std::string::npos; at = flags.find(flag, at + 1)) {
      // A match must start the entry or follow a blank, otherwise it is the tail of a longer word.
      if (at > 0 && flags[at - 1] != ' ') continue;
      const size_t name = at + flag.size();
      // The flag must end at a blank. "--tokens" also matches the start of "--tokens-file FILE",
      // but the next character there is a dash, so the entry is passed over and --tokens does not
      // count as a path. A flag at the end of the entry has no argument.
      if (name >= flags.size() || flags[name] != ' ') continue;
      // Takes the word up to the next blank. In "--trace-dir DIR" the flag ends at 11 and no
      // further blank follows, so the length comes from npos and is huge; substr cuts it to the
      // end of the string and yields "DIR".
      const std::string argument = flags.substr(name + 1, flags.find(' ', name + 1) - name - 1);
      if (argument.starts_with("FILE") || argument == "DIR") return true;
    }
  }
  return false;
}

// Stops at the first bad file, so the message names one file even when several are missing. An
// empty list passes.
std::string check_profile_files(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string full = root + "/" + path;
    uint64_t size = 0;
    // An empty file is treated like a missing one. The size is read only when file_size succeeded,
    // and the initial 0 is never taken for a result.
    if (!platform::file_size(full, size) || size == 0) {
      return "expert profile " + (root.empty() ? path : full) +
             " is missing: data/ must sit next to bin/ (the engine reads data/profiles from the directory "
             "above "
             "its own executable), so run the binary from its install folder, or pass --expert-profile";
    }
  }
  return {};
}

// The empty path is tested first, so without a named profile the disk is not touched. Here too a
// file of zero bytes is refused.
std::string check_named_profile(const std::string& path) {
  uint64_t size = 0;
  if (path.empty() || (platform::file_size(path, size) && size > 0)) return {};
  return "--expert-profile " + path + ": no such file, or it is empty";
}

}  // namespace trevik::model
