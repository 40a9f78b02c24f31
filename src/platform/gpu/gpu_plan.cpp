/*
 * Writes a card choice as one line of JSON, assembled by hand from strings. The lists of cards,
 * notes and shares are built first and then placed between the fixed keys. Free text goes through
 * plan_json_string, which escapes it and replaces broken UTF-8, so odd bytes in a name or message
 * cannot make the output invalid.
 */
#include "platform/gpu/gpu_plan.h"

#include <cstdio>

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::core {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is none.
size_t utf8_sequence(const std::string& s, size_t i) {
  // Plain char may be signed, so bytes from 0x80 up would compare as negative without the cast.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t len;
  unsigned min_second = 0x80, max_second = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) min_second = 0xA0;  // no overlong forms
    if (b == 0xED) max_second = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) min_second = 0x90;
    if (b == 0xF4) max_second = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Checked before any following byte is read, so a sequence cut off at the end of the text counts
  // as invalid.
  if (i + len > s.size()) return 0;
  if (byte(i + 1) < min_second || byte(i + 1) > max_second) return 0;
  for (size_t k = 2; k < len; ++k)
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

std::string plan_json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t len = utf8_sequence(text, i)) {
      out.append(text, i, len);
      i += len;
    } else {
      out += "\\ufffd";
      // Only one byte is passed over, so a valid character right after a bad byte survives. The
      // bytes E0 80 80 give three replacement marks.
      ++i;
    }
  }
  return out + "\"";
}

std::string gpu_plan_json(const std::vector<GpuCard>& list, const GpuChoice& choice,
                          const GpuPlanInputs& in) {
  std::string devices, cards;
  for (size_t i = 0; i < choice.cards.size(); ++i) {
    int32_t n = choice.cards[i];
    // A number outside the list gets a placeholder whose token is the number itself, so the
    // devices text matches what visible_devices_text builds for the same choice.
    GpuCard card =
        n >= 0 && static_cast<size_t>(n) < list.size() ? list[static_cast<size_t>(n)] : unknown_card(n);
    if (i) {
      devices += ",";
      cards += ",";
    }
    devices += card.token;
    cards += "{\"visible\":" + std::to_string(n) + ",\"token\":" + plan_json_string(card.token) +
             ",\"smi\":" + std::to_string(card.smi) + ",\"name\":" + plan_json_string(card.name) + "}";
  }
  std::string notes, shares;
  for (size_t i = 0; i < choice.notes.size(); ++i)
    notes += (i ? "," : "") + plan_json_string(choice.notes[i]);
  for (size_t i = 0; i < choice.shares.size(); ++i) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.6g", choice.shares[i]);
    // The std::string is needed because two character pointers cannot be joined with +. A share of
    // one third is written as 0.333333.
    shares += (i ? "," : "") + std::string(buf);
  }
  std::string json = "{";
  // An empty arch drops this whole group, including its closing comma, so the object stays valid
  // either way. Note that quality_window is written as a quoted string, while spec and max_context
  // are bare numbers.
  if (!in.arch.empty()) {
    json += "\"arch\":" + plan_json_string(in.arch) + ",\"model\":" + plan_json_string(in.model) +
            ",\"community_kv\":" + plan_json_string(in.community_kv) +
            ",\"quality_flags\":" + plan_json_string(in.quality_flags) + ",\"quality_window\":\"" +
            std::to_string(in.quality_window) + "\",\"lossy\":" + plan_json_string(in.lossy) +
            ",\"spec\":" + std::to_string(in.spec) + ",\"max_context\":" + std::to_string(in.max_context) +
            ",";
  }
  // shares and cards already hold finished JSON and go in as they are, while devices is still
  // plain text and is escaped here.
  json += "\"devices\":" + plan_json_string(devices) + ",\"cards\":[" + cards +
          "],\"mode\":" + plan_json_string(gpu_mode_name(choice.mode)) + ",\"shares\":[" + shares +
          "],\"notes\":[" + notes + "],\"warning\":" + plan_json_string(choice.warning) +
          ",\"error\":" + plan_json_string(choice.error) +
          ",\"visible_count\":" + std::to_string(list.size()) + "}";
  return json;
}

}  // namespace trevik::core
