/*
 * Gives adapters their base behaviour, keeps the process-wide registry and words the errors for
 * architectures it cannot serve. A pack's architecture string goes from adapter_for to
 * find_adapter, which tries the registered names and then one alias; a miss becomes a text from
 * unknown_architecture. The registry owns the adapters and hands out raw pointers, so a pointer
 * lasts only until its name is registered again. The map has no lock of its own.
 */
#include "model/model_adapter.h"

#include <algorithm>

#include "model/loaded_model.h"
#include "pack/gguf.h"
#include "platform/log.h"

namespace trevik::model {

ExitStatus ModelAdapter::run(CommonOptions& options, std::vector<core::GpuCard>& cards) const {
  (void)options;
  (void)cards;
  return {};
}

// Values below 2 count as none: 1 gives 0, while 4 stays 4.
int32_t ModelAdapter::spec_length(const CommonOptions& options) const { return options.spec >= 2 ? options.spec : 0; }

int32_t ModelAdapter::default_slots(const CommonOptions& options) const {
  (void)options;
  // Equals the base max_slots(), but neither reads the other, so a family that lowers the maximum
  // must override this too.
  return 64;
}

bool ModelAdapter::eager_modules(const CommonOptions& options) const {
  (void)options;
  return false;
}

// The overloads fall through from template and vocabulary to template alone to the fixed syntax,
// so a family overrides just the narrowest form it needs. The reasoning tags follow the same
// chain.
ToolCallSyntax ModelAdapter::tool_syntax_for(const std::string& variant) const {
  (void)variant;
  return tool_syntax();
}

ToolCallSyntax ModelAdapter::tool_syntax() const {
  ToolCallSyntax s;
  s.call_open = "<tool_call>\n";
  s.call_close = "\n</tool_call>";
  s.name_open = "<function=";
  s.name_close = ">\n";
  s.function_close = "</function>";
  s.param_open = "<parameter=";
  // Raw text and JSON values both follow the name on a new line; a value ends at "</parameter>",
  // which a raw text value must not hold.
  s.param_name_close_text = ">\n";
  s.param_name_close_json = ">\n";
  s.param_close = "\n</parameter>\n";
  s.text_end = "</parameter>";
  // Built from the two openers as they stand here, giving "<tool_call>\n<function="; an override
  // that changes either opener afterwards must build it again.
  s.trigger_word = s.call_open + s.name_open;
  return s;
}

ReasoningTags ModelAdapter::reasoning_syntax_for(const std::string& variant) const {
  (void)variant;
  return reasoning_syntax();
}

ToolCallSyntax ModelAdapter::tool_syntax_for(const std::string& variant, const std::string& vocabulary) const {
  (void)vocabulary;
  return tool_syntax_for(variant);
}

ReasoningTags ModelAdapter::reasoning_syntax_for(const std::string& variant, const std::string& vocabulary) const {
  (void)vocabulary;
  return reasoning_syntax_for(variant);
}

ReasoningTags ModelAdapter::reasoning_syntax() const {
  ReasoningTags t;
  t.think_open = "<think>";
  t.think_close = "</think>";
  t.message_start.clear();
  t.answer_start.clear();
  return t;
}

std::unique_ptr<CommonOptions> ModelAdapter::make_options() const { return std::make_unique<CommonOptions>(); }

ExitStatus ModelAdapter::finish_options(CommonOptions& options) const {
  (void)options;
  return {};
}

AdapterMap& adapter_registry() {
  // Built on the first call, so adapters can register from static initialisers in any order.
  static AdapterMap registry;
  return registry;
}

const std::map<std::string, std::string>& architecture_aliases() {
  // Targets must be registry names, because a lookup follows one alias and does not look the
  // result up here again.
  static const std::map<std::string, std::string> aliases{{"hy_v4_flash", "hy4flash"}, {"glm5-next", "glm5next"}};
  return aliases;
}

void register_adapter(std::unique_ptr<ModelAdapter> adapter) {
  if (!adapter) return;
  // The name is copied while the pointer still holds the adapter; the move below empties it.
  std::string key = adapter->name();
  // The older adapter is destroyed when its owner is replaced.
  adapter_registry()[key] = std::move(adapter);
}

ModelAdapter* find_adapter(const std::string& name) {
  AdapterMap& registry = adapter_registry();
  auto it = registry.find(name);
  // A registered name wins over an alias of the same spelling.
  if (it != registry.end()) return it->second.get();
  const auto& aliases = architecture_aliases();
  auto alias = aliases.find(name);
  if (alias == aliases.end()) return nullptr;
  it = registry.find(alias->second);
  return it == registry.end() ? nullptr : it->second.get();
}

ModelAdapter* adapter_for(const GgufFile& gguf, std::string& error) {
  const pack::GgufValue* value = gguf.find("general.architecture");
  if (!value) {
    error = "missing general.architecture";
    return nullptr;
  }
  ModelAdapter* adapter = find_adapter(value->text);
  // `error` is written only on failure, so a caller must test the returned pointer, not the text.
  if (!adapter) error = unknown_architecture(value->text);
  return adapter;
}

std::string check_model(const GgufFile& gguf) {
  std::string error;
  ModelAdapter* adapter = adapter_for(gguf, error);
  if (!adapter) return error;
  return adapter->check(gguf);
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  // Without this test the loop would return one empty piece for an empty text.
  if (text.empty()) return out;
  size_t from = 0;
  for (;;) {
    size_t comma = text.find(',', from);
    if (comma == std::string::npos) {
      // The last piece runs to the end: "a,b" finds its comma at 1 and ends with the piece from 2.
      // After a trailing comma `from` equals the size, which substr accepts and answers with an
      // empty piece.
      out.push_back(text.substr(from));
      return out;
    }
    out.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
}

namespace {

std::string join(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string unknown_architecture(const std::string& name) {
  return unknown_architecture(name, kKnownFamilies, kBuiltFamilies);
}

std::string unknown_architecture(const std::string& name, const char* known_list, const char* built_list) {
  std::vector<std::string> known = split_list(known_list);
  std::vector<std::string> built = split_list(built_list);
  // A family that is known but not built gets a rebuild hint. A name in both lists that was never
  // registered falls through to the general message.
  if (contains(known, name) && !contains(built, name)) {
    std::vector<std::string> rebuild;
    // Walking the known list keeps its order: known "a,b,c", built "a,c" and name "b" give
    // "a;b;c", so the new build keeps the listed families it has.
    for (const std::string& k : known)
      if (contains(built, k) || k == name) rebuild.push_back(k);
    // CMake separates list items with semicolons, and the quotes keep a shell from ending the
    // command at the first one.
    return "architecture is '" + name + "', a Trevik model this build left out (built with TREVIK_MODELS=" +
           join(built, ";") + "); rebuild with cmake -DTREVIK_MODELS=\"" + join(rebuild, ";") + "\" to load it";
  }
  std::vector<std::string> names;
  for (const auto& entry : adapter_registry()) names.push_back(entry.first);
  return "architecture is '" + name + "', no model adapter is registered for it (known: " +
         (names.empty() ? std::string("none") : join(names, ", ")) + ")";
}

void log_needs_value(const std::string& flag) { platform::log_error("trevik", "%s needs a value", flag.c_str()); }

}  // namespace trevik::model
