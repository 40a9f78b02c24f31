// What the model families' adapters share: the base of a family whose loading is not built
// yet, and the small readers their checks, flags and option settling are made of.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "model/model_adapter.h"
#include "pack/gguf.h"
#include "pack/pack_file.h"

namespace trevik::model {

// A family whose weights cannot be loaded yet. It answers the registry for its packs (checks,
// facts, flags, markup) as the family does; its model refuses the load with
// "<name>: loading this family is not built yet".
class UnbuiltFamilyAdapter : public ModelAdapter {
 public:
  std::unique_ptr<LoadedModel> make_model() const override;
  // The text a load of this family is refused with.
  std::string not_built() const;
};

namespace family {

// The integer word of a metadata value; 0 when the key is absent.
int64_t key_int(const GgufFile& gguf, const std::string& key);
// The element count of a metadata array; 0 when the key is absent.
int64_t key_count(const GgufFile& gguf, const std::string& key);
// "missing general.architecture" when the pack names no architecture, else empty, with
// the architecture in `arch`.
std::string read_architecture(const GgufFile& gguf, std::string& arch);
// The first refusal of a family's pack check: "missing general.architecture", then "architecture
// is '<arch>', this adapter requires <wanted>" when the architecture is none of `accepted`, then
// "missing or zero <prefix><key>" for the first key whose integer is absent or 0. Empty when all pass.
std::string check_pack(const GgufFile& gguf, std::initializer_list<const char*> accepted,
                       const std::string& wanted, const std::string& prefix,
                       std::initializer_list<const char*> keys);
// A family's facts from the keys under its prefix: block_count (less `less_layers` when given),
// embedding_length, expert_count, expert_used_count, context_length, and the token count.
ModelFacts facts_of(const GgufFile& gguf, const char* arch, const std::string& prefix,
                    const char* less_layers = nullptr);
// "missing or zero <prefix><key>" for the first key whose integer is absent or 0, else empty.
std::string first_missing(const GgufFile& gguf, const std::string& prefix,
                          std::initializer_list<const char*> keys);

// The value of a flag that takes one: advances the cursor onto it. At the end of the command
// line logs "%s needs a value", sets the exit code to 2 and answers null.
const std::string* take_value(const std::string& flag, ArgCursor& cursor, int& exit_code);
// atoi's reading of a flag value.
int32_t atoi_value(const std::string& text);
// An integer flag value: blanks, an optional sign, digits and nothing else, within 64 bits.
bool read_number(const std::string& text, int64_t& out);
// A flag's 32-bit integer through read_number; anything else logs "%s needs a number" with the
// flag, sets the exit code to 2 and answers false.
bool int_value(const std::string& flag, const std::string& text, int32_t& out, int& exit_code);
// The routing flags over the options' routing record.
bool parse_route_flag(const std::string& flag, ArgCursor& cursor, CommonOptions& options, int& exit_code);
// The RoPE-scaling flags over the options' RoPE record.
bool parse_rope_flag(const std::string& flag, ArgCursor& cursor, CommonOptions& options);
// Settles the routing record against the model's routed experts per token; the lossy notes go
// to the options' list.
ExitStatus finish_route(CommonOptions& options, int32_t experts_per_token, float default_prior,
                        const char* tag);
// Logs the text as an error under the tag and answers {2, done}.
ExitStatus refuse(const char* tag, const std::string& text);
// A text with blanks and tabs removed at both ends.
std::string trim_blanks(const std::string& text);

// The default draft length of a family whose drafter lives in a pack section, and the
// drafter's absence: without --spec, 8 with a suffix draft, else `drafter_alone` with the
// drafter, else 0 (an opened pack without it logs "no <section> section: prompt lookup" or
// "plain decode"); a draft of 2 or more with neither drafter, oracle nor suffix draft is
// turned off with a warning.
void settle_section_draft(CommonOptions& options, bool pack_opened, bool drafter, const char* section,
                          int32_t drafter_alone, const char* tag);

// What the option settling reads of a pack; a pack that does not open reads as empty.
struct PackLook {
  bool opened = false;       // the section table was read
  bool meta_loaded = false;  // the meta was read as well
  std::unique_ptr<pack::PackFile> file;
};
PackLook look_at_pack(const std::string& path, bool with_meta);
// Whether the opened pack holds a section of that name.
bool has_section(const PackLook& pack, const std::string& name);
// Whether the loaded meta's member `object` has the member `key`, whatever its value.
bool meta_has(const PackLook& pack, const char* object, const std::string& key);
// A number of the loaded meta: member `object` ("gguf_kv", "geometry"), then `key`.
bool meta_number(const PackLook& pack, const char* object, const std::string& key, double& out);

}  // namespace family
}  // namespace trevik::model
