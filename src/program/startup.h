// The engine's entry: registers the model adapters, finds the pack's
// architecture before the flags are parsed (so that the family can supply a
// larger options object and parse its own flags), reads the pack's special
// token ids, installs the family's tool-call and reasoning markup, settles the
// CUDA module-loading mode, chooses the GPUs and hands over to the family's
// own start or to the generic run driver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/usage.h"
#include "pack/json.h"
#include "pack/model_identity.h"
#include "program/options.h"
#include "model/token_list/token_list.h"

namespace trevik::model {
class ModelAdapter;
}

namespace trevik::program {

using ExitStatus = core::ExitStatus;

inline constexpr const char* kEngineVersion = "0.7.1";

// The whole run; the process exit code.
int program_main(int argc, char** argv);

// Everything from the first argument to the parsed options (the version and
// flag-list requests, the serve launcher, the crash handler, the module-loading
// mode, the architecture lookup, the flag parse and the pack's token ids).
ExitStatus parse_command_line(const std::vector<std::string>& args, std::unique_ptr<CommonOptions>& options,
                              const model::ModelAdapter*& adapter);

// Finds the last "--model" and any "--help" / "-h" before the flags are parsed.
ExitStatus prescan_model(const std::vector<std::string>& args, const model::ModelAdapter*& adapter,
                         pack::ModelIdentity& facts);

// Reads the pack's "general.architecture" and finds its adapter. With `help`
// an unreadable pack or an unknown architecture is not an error, so that the
// help text still prints.
ExitStatus architecture_from_pack(const std::string& model_path, const model::ModelAdapter*& adapter,
                                  pack::ModelIdentity& facts, bool help);

// Copies what the adapter and the pack's identity tell into the options.
void apply_model_facts(const model::ModelAdapter& adapter, const pack::ModelIdentity& facts,
                       CommonOptions& options);

// Fills the end-of-turn, turn, role and pad token ids from the pack's
// "tokenizer/vocab.json"; a vocabulary that cannot be read only warns.
void read_pack_vocab(const model::ModelAdapter& adapter, CommonOptions& options);

// The id of a token text in a vocabulary object (text -> id); -1 when absent.
// A text with one "*" is a pattern: the first key in byte order that starts
// with the part before the "*" and ends with the part after it.
int64_t lookup_token_id(const pack::JsonValue& vocab, const std::string& text);

// Without --model: the error line and the help text, done with 2. A server
// arms the load-time RAM watchdog and puts the standard streams in binary mode.
ExitStatus require_model(const CommonOptions& options);

// Registers the nine built-in architectures in their fixed order; a name that
// is already registered keeps its adapter.
void register_builtin_adapters();
// Gives the families that start themselves the serve runtime (`run_serve` on stdin).
void install_serve_entry();

// The check of the shipped expert-profile files (model/usage.h).
using model::check_profile_files;

// Chooses the cards from the options and the adapter's limits; with
// --gpu-plan prints the plan and is done.
ExitStatus choose_cards(CommonOptions& options, const model::ModelAdapter* adapter,
                        std::vector<core::GpuCard>& cards);

}  // namespace trevik::program
