// Small packs of each family, their GGUF views, and the command lines the family tests parse.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/temp_tree.h"
#include "model/model_adapter.h"
#include "pack/gguf.h"
#include "pack/gguf_view.h"
#include "pack/pack_file.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

namespace pg = tools::packgen;

using Keys = std::vector<std::pair<std::string, pack::GgufValue>>;

inline pack::GgufValue u32_array(const std::vector<uint32_t>& values) {
  std::vector<pack::GgufValue> elements;
  for (uint32_t v : values) elements.push_back(pg::kv_u32(v));
  return pg::kv_array(pack::gguf_type::UINT32, elements);
}

// Replaces the key's value, or adds the key.
inline void set_key(Keys& keys, const std::string& name, pack::GgufValue value) {
  for (auto& [k, v] : keys)
    if (k == name) {
      v = std::move(value);
      return;
    }
  keys.emplace_back(name, std::move(value));
}

inline void drop_key(Keys& keys, const std::string& name) {
  for (auto it = keys.begin(); it != keys.end(); ++it)
    if (it->first == name) {
      keys.erase(it);
      return;
    }
}

// Keys under a prefix, each with a non-zero value.
inline Keys keys_of(const std::string& arch, const std::string& prefix,
                    const std::vector<std::pair<std::string, uint32_t>>& values) {
  Keys keys{{"general.architecture", pg::kv_string(arch)}};
  for (const auto& [name, value] : values) keys.emplace_back(prefix + name, pg::kv_u32(value));
  return keys;
}

// An ernie55 pack that passes the family's check.
inline Keys ernie55_complete() {
  return keys_of("ernie55", "ernie55.",
                 {{"block_count", 4},
                  {"embedding_length", 64},
                  {"expert_count", 8},
                  {"expert_used_count", 2},
                  {"expert_feed_forward_length", 32},
                  {"expert_latent_length", 16}});
}

// Packs written into one temporary folder.
class PackFolder {
 public:
  // Writes a pack with these metadata keys and further sections.
  std::string write(const Keys& keys, const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& sections = {}) {
    pg::PackSpec spec;
    spec.gguf_kv = keys;
    for (const auto& [section, text] : sections)
      spec.sections.emplace_back(section, std::vector<uint8_t>(text.begin(), text.end()));
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    return path;
  }
  // The pack's GGUF view, as the start-up reads it.
  std::unique_ptr<pack::GgufFile> open(const Keys& keys, const std::string& name) {
    const std::string path = write(keys, name);
    pack::PackFile file;
    std::string error;
    EXPECT_TRUE(file.open(path, error) && file.load_meta(error) && pack::register_virtual_gguf(file, error))
        << error;
    auto gguf = std::make_unique<pack::GgufFile>(path);
    gguf->open();
    return gguf;
  }
  std::string path(const std::string& name) const { return tree_.path(name); }

 private:
  TempTree tree_;
};

// A command line's flags as the family's parser sees them.
struct ParsedFlags {
  int exit_code = 0;
  std::vector<std::string> untaken;  // flags the family did not take
};

inline ParsedFlags parse_family_flags(const model::ModelAdapter& adapter,
                                      const std::vector<std::string>& flags, model::CommonOptions& options) {
  ParsedFlags out;
  std::vector<std::string> args{"trevik"};
  args.insert(args.end(), flags.begin(), flags.end());
  model::ArgCursor cursor;
  cursor.args = &args;
  for (cursor.index = 1; cursor.index < args.size(); ++cursor.index) {
    const std::string flag = args[cursor.index];
    if (!adapter.parse_flag(flag, cursor, options, out.exit_code)) out.untaken.push_back(flag);
    if (out.exit_code != 0) break;
  }
  return out;
}

}  // namespace trevik::test
