/*
 * Turns a pack's metadata and expert layout text into a display name and a quant label.
 * identify_model looks up the architecture and three size figures in a fixed table; the label is
 * worked out separately, so an unknown model can still have one. The label comes from a tally of
 * bytes by tensor type, taken from the layout text first and from the metadata's tensor list when
 * that yields nothing. Whatever cannot be determined keeps its Unknown default.
 */
#include "pack/model_identity.h"

#include <sstream>
#include <vector>

namespace trevik::pack {

// Rows are tried in order and the first match wins. The last row accepts the architecture glm5next
// or its alias glm5-next, and in both cases reads its figures under the key prefix, such as
// glm5-next.block_count.
const KnownModel known_models[] = {
    {"Qwen4-35B-A3B", "qwen4exp", "qwen4exp", 40, 2048, 256, "", nullptr},
    {"Vudo3.8-Vodir-Izav", "qwen4exp", "qwen4exp", 48, 2560, 512, "", nullptr},
    {"Qwen3.6-35B-A3B", "qwen35moe", "qwen35moe", 40, 2048, 256, "", nullptr},
    {"Qwen3.8-27B", "qwen35", "qwen35", 64, 5120, 0, "", nullptr},
    {"Gemma-4-26B-A4B", "gemma4", "gemma4", 30, 2816, 128, "", nullptr},
    {"Gemma-4-31B", "gemma4", "gemma4", 60, 5376, 0, "", nullptr},
    {"Gemma-4-12B", "gemma4", "gemma4", 48, 3840, 0, "", nullptr},
    {"Razazoz-2-Ovoz", "inkling2", "inkling2", 24, 2304, 128, "", nullptr},
    {"DeepSeek-V4.1-Flash", "deepseek41", "deepseek41", 40, 5120, 384, "fp8", nullptr},
    {"Hy4-flash", "hy4flash", "hy_v4_flash", 42, 3072, 512, "", nullptr},
    {"ERNIE-5.5-Flash", "ernie55", "ernie55", 43, 4096, 512, "fp8", nullptr},
    {"GLM-5.3-Flash", "glm5next", "glm5-next", 46, 4096, 288, "", "glm5-next"},
};
const size_t known_model_count = sizeof(known_models) / sizeof(known_models[0]);

// The names are also matched as text: quant_label tests for some of them and dominant_layout_type
// drops the question mark, so a renamed entry must be changed there too.
const char* tensor_type_name(uint32_t type) {
  switch (type) {
    case 0: return "F32";
    case 1: return "F16";
    case 2: return "Q4_0";
    case 3: return "Q4_1";
    case 6: return "Q5_0";
    case 7: return "Q5_1";
    case 8: return "Q8_0";
    case 9: return "Q8_1";
    case 10: return "Q2_K";
    case 11: return "Q3_K";
    case 12: return "Q4_K";
    case 13: return "Q5_K";
    case 14: return "Q6_K";
    case 15: return "Q8_K";
    case 16: return "IQ2_XXS";
    case 17: return "IQ2_XS";
    case 18: return "IQ3_XXS";
    case 19: return "IQ1_S";
    case 20: return "IQ4_NL";
    case 21: return "IQ3_S";
    case 22: return "IQ2_S";
    case 23: return "IQ4_XS";
    case 24: return "I8";
    case 29: return "IQ1_M";
    case 30: return "BF16";
    case 34: return "TQ1_0";
    case 35: return "TQ2_0";
    case 39: return "MXFP4";
    case 40: return "NVFP4";
    case 41: return "Q1_0";
    case 42: return "Q2_0";
    case 44: return "F8_E4M3";
    case 45: return "NVFP4_PLANES";
    case 46: return "MXFP8";
    // From 162 to 168 each code is a half step, so 165 is 2.5; above that only even codes are
    // listed. The number is (code - 160) / 2.
    case 162: return "EXL3_1";
    case 163: return "EXL3_1_5";
    case 164: return "EXL3_2";
    case 165: return "EXL3_2_5";
    case 166: return "EXL3_3";
    case 167: return "EXL3_3_5";
    case 168: return "EXL3_4";
    case 170: return "EXL3_5";
    case 172: return "EXL3_6";
    case 174: return "EXL3_7";
    case 176: return "EXL3_8";
    case 181: return "EXL3R_1";
    case 182: return "EXL3R_2";
    case 183: return "EXL3R_3";
    case 184: return "EXL3R_4";
    case 185: return "EXL3R_5";
    case 186: return "EXL3R_6";
    case 187: return "EXL3R_7";
    case 188: return "EXL3R_8";
    default: return "?";
  }
}

// EXL3_2_5 becomes EXL3-2.5. Names such as EXL3R_4 fail the five-character prefix test and come
// back unchanged.
std::string quant_label(const std::string& name) {
  if (name == "NVFP4_PLANES") return "NVFP4";
  if (name == "F8_E4M3" || name == "F8_E4M3_RAW") return "FP8";
  if (name.size() < 5) return name;
  if (name.compare(0, 5, "EXL3_") == 0) {
    std::string rest = name.substr(5);
    for (char& c : rest)
      if (c == '_') c = '.';
    return "EXL3-" + rest;
  }
  return name;
}

std::string largest_entry(const std::map<std::string, uint64_t>& totals) {
  std::string best;
  uint64_t best_total = 0;
  bool first = true;
  // The map runs in name order and only a larger total replaces the best, so BF16 wins a tie with
  // F16. The first flag lets an entry with total 0 win; an empty map gives an empty string.
  for (const auto& [name, total] : totals) {
    if (first || total > best_total) {
      best = name;
      best_total = total;
      first = false;
    }
  }
  return best;
}

namespace {

// A whole word of decimal digits.
bool whole_decimal(const std::string& w, uint64_t& out) {
  if (w.empty()) return false;
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Rejects before v * 10 + d can wrap: 18446744073709551615 passes, and one more fails.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// The leading unsigned decimal of a word, as strtoull reads it; 0 when none.
uint64_t leading_unsigned(const std::string& w) {
  uint64_t v = 0;
  for (char c : w) {
    if (c < '0' || c > '9') break;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Saturates instead of failing, so an oversized number still counts as a huge size.
    if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

// The second word is the type code and the fifth the byte count, so a line of "a 30 x y 4096" adds
// 4096 to BF16. Lines that do not fit are skipped rather than treated as errors.
std::string dominant_layout_type(const std::string& text) {
  std::map<std::string, uint64_t> totals;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    std::string word;
    while (words >> word) w.push_back(word);
    if (w.size() < 3) continue;
    uint64_t type = 0;
    // The range test must precede the narrowing cast, which would turn 4294967304 into 8 and count
    // it as Q8_0.
    if (!whole_decimal(w[1], type) || type > UINT32_MAX) continue;
    std::string name = tensor_type_name(static_cast<uint32_t>(type));
    if (name == "?") continue;
    uint64_t bytes = w.size() >= 5 ? leading_unsigned(w[4]) : 0;
    uint64_t& total = totals[name];
    // A missing or zero size counts as 1, so a layout without sizes is decided by its number of
    // lines.
    uint64_t add = bytes == 0 ? 1 : bytes;
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
  }
  return largest_entry(totals);
}

std::string dominant_tensor_type(const JsonValue& meta) {
  const JsonValue* tensors = meta.member("tensors");
  if (tensors == nullptr || !tensors->is_object()) return "";
  std::map<std::string, uint64_t> floats, quantized;
  for (const auto& [name, info] : tensors->members) {
    const JsonValue* type = info.member("type");
    if (type == nullptr || !type->is_string()) continue;
    const JsonValue* bytes = info.member("bytes");
    uint64_t count = (bytes != nullptr && bytes->is_int()) ? static_cast<uint64_t>(bytes->as_int()) : 1;
    bool is_float = type->text == "F32" || type->text == "F16" || type->text == "BF16";
    uint64_t& total = (is_float ? floats : quantized)[type->text];
    total = count > UINT64_MAX - total ? UINT64_MAX : total + count;
  }
  // Any quantized type beats the float types whatever the totals: 10 GiB of F16 beside 1 GiB of
  // Q4_0 gives Q4_0.
  return quantized.empty() ? largest_entry(floats) : largest_entry(quantized);
}

// A missing or non-integer value reads as 0, so a table row with expert count 0 matches metadata
// without that key. An expected -1 matches anything.
bool meta_int_matches(int64_t expected, const JsonValue& kv, const std::string& key) {
  if (expected == -1) return true;
  const JsonValue* v = kv.member(key);
  int64_t value = (v != nullptr && v->is_int()) ? v->as_int() : 0;
  return value == expected;
}

ModelIdentity identify_model(const JsonValue& meta, const std::string& layout_text) {
  ModelIdentity id;
  const JsonValue* kv = meta.member("gguf_kv");
  const JsonValue* arch = kv != nullptr ? kv->member("general.architecture") : nullptr;
  // A non-null arch implies a non-null kv, which makes the dereference of kv below valid.
  if (arch != nullptr && arch->is_string()) {
    for (size_t i = 0; i < known_model_count; ++i) {
      const KnownModel& m = known_models[i];
      bool arch_ok = arch->text == m.arch || (m.arch_alias != nullptr && arch->text == m.arch_alias);
      std::string prefix = m.key_prefix;
      if (arch_ok && meta_int_matches(m.block_count, *kv, prefix + ".block_count") &&
          meta_int_matches(m.embedding_length, *kv, prefix + ".embedding_length") &&
          meta_int_matches(m.expert_count, *kv, prefix + ".expert_count")) {
        id.known = true;
        id.model = m.name;
        id.community_kv = m.community_kv;
        break;
      }
    }
  }
  std::string type;
  if (!layout_text.empty()) type = dominant_layout_type(layout_text);
  if (type.empty()) type = dominant_tensor_type(meta);
  if (!type.empty()) id.quant = quant_label(type);
  return id;
}

ModelIdentity read_model_facts(const PackFile& pack) {
  std::string text;
  if (pack.find_entry("experts.layout") != nullptr) {
    std::vector<uint8_t> bytes;
    std::string error;
    // A failed read leaves text empty, so its error is dropped and the label comes from the
    // metadata.
    if (pack.read_section("experts.layout", bytes, error)) text.assign(bytes.begin(), bytes.end());
  }
  return identify_model(pack.meta(), text);
}

}  // namespace trevik::pack
