/*
 * Carries the program from raw arguments to a running model: it finds the model family, fills the
 * options, picks the cards and hands over to the family's adapter. The family decides which
 * options object is built, so the pack is opened for its architecture before the flags are parsed.
 * The adapter pointer stays null until a pack names a registered architecture, and later steps
 * test it. Steps report through ExitStatus: done ends the process with that code, otherwise
 * start-up goes on. Adapters and the serve entry must be registered before any of this.
 */
#include "program/startup.h"

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ram_watchdog.h"
#include "model/model_adapter.h"
#include "model/serve_entry.h"
#include "models/deepseek41/adapter.h"
#include "models/ernie55/adapter.h"
#include "models/gemma4/adapter.h"
#include "models/glm5next/adapter.h"
#include "models/hy4flash/adapter.h"
#include "models/inkling2/adapter.h"
#include "models/qwen35/adapter.h"
#include "models/qwen4exp/adapter.h"
#include "models/qwen4exp/start/load_stages.h"
#include "pack/pack_file.h"
#include "platform/crash_handler.h"
#include "platform/file.h"
#include "platform/gpu/card_choice.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/trace_settings.h"
#include "program/flag_list.h"
#include "program/flags.h"
#include "program/grammar/markup.h"
#include "program/serve/session_runtime.h"
#include "program/serve_launcher.h"
#include "program/startup_generic.h"
#include "program/usage.h"

namespace trevik::program {

namespace {

constexpr const char* kTag = "trevik";
constexpr const char* kModuleLoading = "CUDA_MODULE_LOADING";

bool open_pack(const std::string& path, pack::PackFile& file, std::string& error) {
  // The metadata is read only from a pack that opened, so error describes the first step that
  // failed.
  return file.open(path, error) && file.load_meta(error);
}

// The family's tool-call markup and reasoning markers, installed process-wide.
// With the pack at hand the family picks them by the pack's chat template.
void install_markup(const model::ModelAdapter& adapter, const std::string& model_path) {
  pack::PackFile file;
  std::string error;
  grammar::ToolCallSyntax tools;
  grammar::ReasoningTags tags;
  // A pack that cannot be opened is not an error here; the family's default markup is used
  // instead.
  if (open_pack(model_path, file, error)) {
    std::string variant;
    if (const pack::JsonValue* kv = file.meta().member("gguf_kv"); kv != nullptr && kv->is_object()) {
      if (const pack::JsonValue* t = kv->member("tokenizer.chat_template"); t != nullptr && t->is_string()) {
        variant = t->text;
      }
    }
    // The template and the vocabulary are both optional: whichever is missing reaches the adapter
    // as an empty string, and the adapter still makes the choice.
    std::vector<uint8_t> bytes;
    std::string vocab_error;
    std::string vocabulary;
    if (file.read_section("tokenizer/vocab.json", bytes, vocab_error)) vocabulary.assign(bytes.begin(), bytes.end());
    tools = adapter.tool_syntax_for(variant, vocabulary);
    tags = adapter.reasoning_syntax_for(variant, vocabulary);
  } else {
    tools = adapter.tool_syntax();
    tags = adapter.reasoning_syntax();
  }
  // A refused tool-call syntax costs a warning, not the start; the reasoning tags are installed
  // either way.
  if (!grammar::set_tool_call_syntax(tools, error)) platform::log_warning(kTag, "%s", error.c_str());
  grammar::set_think_tags(tags);
}

}  // namespace

// A name already in the registry is skipped before its adapter is built, so a repeated call adds
// nothing. Adding a family takes both an entry in the list and a matching construction line below.
void register_builtin_adapters() {
  const char* const order[] = {"qwen4exp", "deepseek41", "qwen35", "qwen35moe", "hy4flash",
                               "inkling2", "ernie55",    "gemma4", "glm5next"};
  for (const char* name : order) {
    if (model::adapter_registry().count(name) != 0) continue;
    const std::string arch = name;
    std::unique_ptr<model::ModelAdapter> adapter;
    if (arch == "qwen4exp") adapter = std::make_unique<models::qwen4exp::Adapter>(&models::qwen4exp::generate::family_stages());
    if (arch == "deepseek41") adapter = std::make_unique<models::deepseek41::Adapter>();
    // Two architecture names share this adapter class; the constructor argument tells them apart.
    if (arch == "qwen35") adapter = std::make_unique<models::qwen35::Adapter>(0);
    if (arch == "qwen35moe") adapter = std::make_unique<models::qwen35::Adapter>(1);
    if (arch == "hy4flash") adapter = std::make_unique<models::hy4flash::Adapter>();
    if (arch == "inkling2") adapter = std::make_unique<models::inkling2::Adapter>();
    if (arch == "ernie55") adapter = std::make_unique<models::ernie55::Adapter>();
    if (arch == "gemma4") adapter = std::make_unique<models::gemma4::Adapter>();
    if (arch == "glm5next") adapter = std::make_unique<models::glm5next::Adapter>();
    model::register_adapter(std::move(adapter));
  }
}

// Writes adapter and facts only on success. With help set, an unreadable pack or an unknown
// architecture returns "go on" with adapter unchanged, so that help can still be shown; without it
// both end the start with code 2.
ExitStatus architecture_from_pack(const std::string& model_path, const model::ModelAdapter*& adapter,
                                  pack::ModelIdentity& facts, bool help) {
  pack::PackFile file;
  std::string error;
  if (!open_pack(model_path, file, error)) {
    if (help) return {0, false};
    platform::log_error(kTag, "--model: %s", error.c_str());
    return {2, true};
  }
  std::string arch;
  if (const pack::JsonValue* kv = file.meta().member("gguf_kv"); kv != nullptr && kv->is_object()) {
    if (const pack::JsonValue* a = kv->member("general.architecture"); a != nullptr && a->is_string()) {
      arch = a->text;
    }
  }
  // A pack without a string architecture key leaves arch empty, which goes through this same
  // lookup.
  const model::ModelAdapter* found = model::find_adapter(arch);
  if (found == nullptr) {
    if (help) return {0, false};
    platform::log_error(kTag, "--model: %s", model::unknown_architecture(arch).c_str());
    return {2, true};
  }
  adapter = found;
  facts = pack::read_model_facts(file);
  return {0, false};
}

// A light first pass that looks only for the model path and a help request, since the full parser
// needs the adapter this finds. When --model is repeated the last one counts. No model means
// adapter stays null and the start goes on.
ExitStatus prescan_model(const std::vector<std::string>& args, const model::ModelAdapter*& adapter,
                         pack::ModelIdentity& facts) {
  std::string model_path;
  bool help = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--model" && i + 1 < args.size()) {
      model_path = args[++i];
      // In "--model --help" the second word is consumed as the path, so it must be recognised here
      // or the failed open would hide the help.
      if (model_path == "--help" || model_path == "-h") help = true;
    } else if (args[i] == "--help" || args[i] == "-h") {
      help = true;
    }
  }
  if (model_path.empty()) return {0, false};
  return architecture_from_pack(model_path, adapter, facts, help);
}

// Has to run on each newly made options object before parse_flags, because the flags are parsed on
// top of these values.
void apply_model_facts(const model::ModelAdapter& adapter, const pack::ModelIdentity& facts,
                       CommonOptions& options) {
  options.arch_name = adapter.name();
  options.known_model = facts.known ? facts.model : std::string();
  options.community_kv = facts.community_kv;
  options.quality_flags = adapter.quality_flags();
  options.quality_window = adapter.quality_window();
}

// Answers the id, or -1 when the text is absent or its entry is not an integer. The first star
// stands for any run of characters, even an empty one: "<a*z>" finds "<a1z>". If several keys fit,
// the first in byte order wins.
int64_t lookup_token_id(const pack::JsonValue& vocab, const std::string& text) {
  const size_t star = text.find('*');
  if (star != std::string::npos) {
    const std::string prefix = text.substr(0, star);
    const std::string suffix = text.substr(star + 1);
    // std::map keeps its keys in byte order.
    for (auto it = vocab.members.lower_bound(prefix); it != vocab.members.end(); ++it) {
      const std::string& key = it->first;
      // Keys with a common prefix sit next to each other in the sorted map, so the first key
      // without it ends the search.
      if (key.compare(0, prefix.size(), prefix) != 0) break;
      // The length test stops prefix and suffix from sharing characters: for "ab*b" the key "ab"
      // starts and ends correctly, but 2 is less than 2 + 1, so it is passed over.
      if (key.size() >= prefix.size() + suffix.size() &&
          key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0) {
        return it->second.is_int() ? it->second.as_int() : -1;
      }
    }
    return -1;
  }
  const pack::JsonValue* id = vocab.member(text);
  return id != nullptr && id->is_int() ? id->as_int() : -1;
}

void read_pack_vocab(const model::ModelAdapter& adapter, CommonOptions& options) {
  pack::PackFile file;
  std::string error;
  std::vector<uint8_t> bytes;
  pack::JsonValue vocab;
  // Any failure in this chain leaves the options as the flags set them and only warns; the caller
  // decides whether missing end ids are fatal.
  if (!open_pack(options.model, file, error) || !file.read_section("tokenizer/vocab.json", bytes, error) ||
      !pack::parse_json(reinterpret_cast<const char*>(bytes.data()), bytes.size(), vocab, error)) {
    platform::log_warning(kTag, "the pack's vocabulary cannot be read (%s): no end-of-turn or turn token",
                          error.c_str());
    return;
  }
  const model::ChatTemplate special = adapter.special_tokens();
  // End ids from the command line replace the family's list entirely. Otherwise each stop text
  // found in the vocabulary adds its id, and absent ones are dropped.
  if (options.end_ids.empty()) {
    for (const std::string& text : special.stops) {
      const int64_t id = lookup_token_id(vocab, text);
      if (id != -1) options.end_ids.push_back(id);
    }
  }
  // Tokens given by flag are kept; a looked-up one becomes -1 if the vocabulary lacks it. For the
  // assistant, system and video texts, an empty name means the family has none and the option
  // keeps its value.
  if (!options.turn_token_given) options.turn_token = lookup_token_id(vocab, special.turn_open);
  if (!special.assistant.empty()) options.assistant_token = lookup_token_id(vocab, special.assistant);
  if (!special.system.empty()) options.system_token = lookup_token_id(vocab, special.system);
  if (!options.image_pad_given) options.image_pad_id = lookup_token_id(vocab, special.image_pad);
  if (!special.video_pad.empty()) options.video_pad_id = lookup_token_id(vocab, special.video_pad);
}

namespace {

// The draft log is appended to window by window: a path it cannot be opened at is refused at the
// start, not found out later as a log that never came.
ExitStatus open_draft_log() {
  const std::string& path = platform::trace_settings().draft_log;
  if (path.empty()) return {0, false};
  // Append mode creates a missing file and keeps the content of an existing one, so this trial
  // open loses no earlier log.
  std::FILE* f = platform::file_fopen(path, "a");
  if (f == nullptr) {
    platform::log_error("trevik", "--draft-log %s: cannot open it to append to", path.c_str());
    return {1, true};
  }
  std::fclose(f);
  return {0, false};
}

}  // namespace

ExitStatus require_model(const CommonOptions& options) {
  if (options.model.empty()) {
    platform::log_error("trevik generate", "--model FILE.trevik is required");
    print_engine_help();
    return {2, true};
  }
  // Comes after the model check, so a start refused for want of a model never arms the watchdog or
  // changes the stdio mode.
  if (options.serve) {
    core::load_watchdog_arm(1073741824ull);
    platform::set_binary_stdio();
  }
  return {0, false};
}

// On a return that is not done, options is filled; adapter may still be null, but only when no
// model was named.
ExitStatus parse_command_line(const std::vector<std::string>& args, std::unique_ptr<CommonOptions>& options,
                              const model::ModelAdapter*& adapter) {
  platform::make_stdout_unbuffered();
  // Recognised only as the sole argument; in a longer command line the word goes on to the flag
  // parser.
  if (args.size() == 2 && args[1] == "--version") {
    platform::protocol_printf("v%s\n", kEngineVersion);
    return {0, true};
  }
  if (args.size() == 2 && args[1] == "--list-flags") {
    for (const char* name : kFlagNames) platform::protocol_printf("%s\n", name);
    return {0, true};
  }
  // The launcher branch leaves before the crash handler and the CUDA variable are set, so the
  // child does not inherit a module loading mode chosen here.
  if (args.size() >= 2 && args[1] == "serve") return {serve_launcher(args), true};

  platform::install_crash_handler();
  if (!platform::disable_power_throttling()) {
    platform::log_warning(
        kTag, "full-speed scheduling refused: decode slows while the window is in the background");
  }
  // Remembered before the variable is set below; asking again at the end would mistake our own
  // value for the user's.
  const bool module_loading_set = std::getenv(kModuleLoading) != nullptr;
  if (!module_loading_set) platform::set_env(kModuleLoading, "LAZY");

  pack::ModelIdentity facts;
  facts.model.clear();
  facts.quant.clear();
  ExitStatus status = prescan_model(args, adapter, facts);
  if (status.done) return status;
  options = adapter != nullptr ? adapter->make_options() : std::make_unique<CommonOptions>();
  if (adapter != nullptr) apply_model_facts(*adapter, facts, *options);
  status = parse_flags(args, *options, adapter);
  if (status.done) return status;

  // The flags named a model but the first pass settled no adapter. The generic options object is
  // thrown away and the same arguments are parsed again into the family's own, because its type
  // and defaults may differ.
  if (adapter == nullptr && !options->model.empty()) {
    status = architecture_from_pack(options->model, adapter, facts, false);
    if (status.done) return status;
    options.reset();
    options = adapter->make_options();
    apply_model_facts(*adapter, facts, *options);
    status = parse_flags(args, *options, adapter);
    if (status.done) return status;
  }

  if (adapter != nullptr) {
    CommonOptions& o = *options;
    // Must be set before choose_cards, which copies it into the card choice.
    if (o.gpu_plan) o.plan_spec = adapter->spec_length(o);
    read_pack_vocab(*adapter, o);
    // Without an end token, generation could not tell where to stop. The refusal covers serving,
    // and generation that both makes tokens and stops at the end token; with max_new at 0 and no
    // serving the start goes on.
    if (o.end_ids.empty() && o.needs_end_ids && !o.gpu_plan && (o.serve || (o.max_new > 0 && o.stop_eos))) {
      platform::log_error(kTag, "this pack names no end-of-text token: give --eos-ids");
      return {2, true};
    }
    install_markup(*adapter, o.model);
  }

  // Only a server with at least two slots switches from lazy to eager loading, and a value the
  // user set in the environment is left alone. Without an adapter to ask, eager is assumed.
  if (options->serve && options->slots >= 2 && (adapter == nullptr || adapter->eager_modules(*options)) &&
      !module_loading_set) {
    platform::set_env(kModuleLoading, "EAGER");
  }
  return {0, false};
}

// Copies the options into the plain structure the card chooser takes. cards receives the chosen
// cards, while options.cards is updated only if the start goes on.
ExitStatus choose_cards(CommonOptions& options, const model::ModelAdapter* adapter,
                        std::vector<core::GpuCard>& cards) {
  core::GpuChoiceOptions choice;
  choice.gpu = options.gpu;
  choice.gpu_mode = options.gpu_mode;
  choice.gpu_share = options.gpu_share;
  choice.gpu_plan = options.gpu_plan;
  choice.diag_gpu_cut = options.diag_gpu_cut;
  choice.diag_gpu_same = options.diag_gpu_same;
  choice.vram_reserve_mib = options.vram_reserve_mib;
  choice.max_context = options.max_context;
  choice.arch = options.arch_name;
  choice.model_name = options.known_model;
  choice.community_kv = options.community_kv;
  choice.quality_flags = options.quality_flags;
  choice.quality_window = options.quality_window;
  choice.spec_length = options.plan_spec;
  for (const LossyFlagText& flag : options.lossy_flags) choice.lossy.push_back({flag.first, flag.second});
  core::GpuModeLimits limits;
  if (adapter != nullptr) limits = adapter->gpu_modes();
  ExitStatus status;
  // The limits are passed only when an adapter supplied them; null tells the chooser that no
  // family limits are known.
  core::choose_gpus(status, choice, cards, adapter != nullptr ? &limits : nullptr);
  if (!status.done) options.cards = choice.gpus;
  return status;
}

// Lets model code start the server through a registered function. The lambda captures nothing, so
// it depends on no object's lifetime.
void install_serve_entry() {
  model::set_serve_entry([](model::CommonOptions& options, const pack::PackFile* pack,
                            const model::ModelAdapter& adapter, model::LoadedSessions& loaded) {
    return serve::run_serve(options, pack, adapter, loaded);
  });
}

int program_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  register_builtin_adapters();
  install_serve_entry();
  std::unique_ptr<CommonOptions> options;
  const model::ModelAdapter* adapter = nullptr;
  ExitStatus status = parse_command_line(args, options, adapter);
  if (status.done) return status.code;

  std::vector<core::GpuCard> cards;
  // Runs before the model is required, so a card choice that ends the program by itself needs no
  // --model.
  status = choose_cards(*options, adapter, cards);
  if (status.done) return status.code;
  status = require_model(*options);
  if (status.done) return status.code;
  status = open_draft_log();
  if (status.done) return status.code;
  if (adapter == nullptr) {
    // A model whose architecture has no adapter: name the architecture.
    pack::ModelIdentity facts;
    status = architecture_from_pack(options->model, adapter, facts, false);
    if (status.done) return status.code;
    platform::log_error("trevik generate", "--model FILE.trevik is required");
    return 2;
  }
  // The family gets the first turn; the generic path runs only if the adapter returns without
  // being done.
  status = adapter->run(*options, cards);
  if (status.done) return status.code;
  return run_generic(*options, *adapter);
}

}  // namespace trevik::program
