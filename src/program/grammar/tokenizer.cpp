// Loading the tokenizer tables.
#include "program/grammar/tokenizer.h"
#include "program/grammar/utf8.h"

#include <algorithm>

#include "program/grammar/unicode_class.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's
// operator+(const char*, std::string&&) (GCC bug 105329).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace trevik::program::grammar {

namespace {

// Turns the three table files into the lookup structures that encoding reads, and picks the
// pre-tokenizer by name. set_pre_tokenizer has to run before load, because load branches on the
// sentencepiece and whole_piece_first flags. load reads the token types first, then the
// vocabulary, then the merges, since each step looks up results of the one before it, and it ends
// by building the two special-token matchers. The maps and matchers hold string views into
// id_text, so those strings must stay in place and unchanged while the tables are in use.
constexpr uint8_t kTypeControl = 3;
constexpr uint8_t kTypeUser = 4;
constexpr uint8_t kTypeByte = 6;

// The GPT-2 byte-to-character map inverted: code point -> byte, -1 for none.
struct ByteLevelMap {
  // The size is 0x100 plus the 68 bytes that have no character of their own: 0 to 32, 127 to 160,
  // and 173.
  int16_t byte_of[0x144];
  ByteLevelMap() {
    std::fill(std::begin(byte_of), std::end(byte_of), int16_t{-1});
    int next = 0x100;
    for (int b = 0; b < 256; ++b) {
      const bool self = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      if (self) {
        byte_of[b] = static_cast<int16_t>(b);
      } else {
        // These bytes take code points from 0x100 upwards in byte order. Space is byte 32, the
        // 33rd of them, so it lands at 0x120.
        byte_of[next++] = static_cast<int16_t>(b);
      }
    }
  }
};

// The table is built on the first call and shared by later ones; initialisation of a static local
// runs once even when threads race to it.
const ByteLevelMap& byte_level_map() {
  static const ByteLevelMap map;
  return map;
}


bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Scanner {
  const char* p;
  const char* end;
  void skip_space() {
    while (p < end && is_json_space(*p)) ++p;
  }
  // A JSON string at the cursor (which must be on the opening quote).
  bool read_string(std::string& out) {
    if (p >= end || *p != '"') return false;
    ++p;
    // load looks for the colon straight after this call, so decoding has to leave p just past the
    // closing quote.
    return decode_json_string(p, end, out) == JsonStringStatus::ok;
  }
};

struct VocabEntry {
  std::string text;
  uint64_t id;
};

// Ids past this are refused: the tables are sized by the largest id, and real
// vocabularies stay far below it.
constexpr uint64_t kMaxTokenId = (1u << 24) - 1;

}  // namespace

// Decodes UTF-8 by hand and maps each code point back to its byte. For example, the bytes C4 A0
// give (4 << 6) | 0x20 = 0x120, which maps to byte 32, a space. A code point outside the map is
// kept as UTF-8 text and clears `complete`, so the caller still gets a usable string and can tell
// the two cases apart.
std::string byte_level_decode(std::string_view text, bool* complete) {
  const ByteLevelMap& map = byte_level_map();
  std::string out;
  out.reserve(text.size());
  *complete = true;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char lead = s[i];
    uint32_t cp;
    size_t extra = 0;
    if (lead >= 0xF0) {
      cp = lead & 0x07, extra = 3;
    } else if (lead >= 0xE0) {
      cp = lead & 0x0F, extra = 2;
    } else if (lead >= 0xC0) {
      cp = lead & 0x1F, extra = 1;
    } else {
      cp = lead;
    }
    ++i;
    // The i < n test stops a character cut short by the end of the text from reading past it.
    for (size_t k = 0; k < extra && i < n; ++k, ++i) cp = (cp << 6) | (s[i] & 0x3F);
    if (cp < 0x144 && map.byte_of[cp] >= 0) {
      out.push_back(static_cast<char>(map.byte_of[cp]));
    } else {
      append_utf8(out, cp);
      *complete = false;
    }
  }
  return out;
}

// Replaces the whole index, so it can be called again, and an empty list resets it.
void SpecialMatcher::build(std::vector<SpecialToken> list) {
  tokens = std::move(list);
  // Longest first lets the encoder stop at the first match: with "<a>" and "<a>b" both present,
  // the longer one is tried first. Stability keeps tokens of equal length in the order given.
  std::stable_sort(tokens.begin(), tokens.end(), [](const SpecialToken& a, const SpecialToken& b) {
    return a.bytes.size() > b.bytes.size();
  });
  for (auto& v : by_first_byte) v.clear();
  first_in_use.fill(false);
  int used = 0;
  int last = -1;
  for (uint32_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].bytes.empty()) continue;
    const auto b = static_cast<unsigned char>(tokens[i].bytes[0]);
    // Indices are added in sorted order, so every bucket is longest first as well.
    by_first_byte[b].push_back(i);
    if (!first_in_use[b]) {
      first_in_use[b] = true;
      ++used;
      last = b;
    }
  }
  // Set only when exactly one byte value starts the tokens, which lets encode search with memchr.
  // With no tokens, or with several first bytes, it stays -1 and encode uses first_in_use instead.
  sole_first_byte = used == 1 ? last : -1;
}

void Tokenizer::set_pre_tokenizer(const PreTokenizer& pre) {
  split = pre.split;
  whole_piece_first = pre.whole_piece_first;
  sentencepiece = pre.sentencepiece;
}

bool choose_pre_tokenizer(std::string_view tokenizer_json, const PreTokenizer& default_choice,
                          const std::vector<PreTokenizer>& candidates, PreTokenizer* chosen) {
  auto named = [&](const PreTokenizer& p) {
    // The needle is matched as plain text, with one space after the colon. Its closing quote keeps
    // a name from matching a longer name that starts the same way.
    const std::string needle = std::string("\"pre\": \"") + p.name + "\"";
    return tokenizer_json.find(needle) != std::string_view::npos;
  };
  for (const PreTokenizer& p : candidates) {
    if (named(p)) {
      *chosen = p;
      return true;
    }
  }
  if (named(default_choice)) {
    *chosen = default_choice;
    return true;
  }
  return false;
}

bool Tokenizer::load(const char* vocab, size_t vocab_length, const char* merges_text,
                     size_t merges_length, const char* types, size_t types_length,
                     std::string& error) {
  id_text.clear();
  is_special.clear();
  char_ids.clear();
  whole_piece_ids.clear();
  merges.clear();
  merge_mask = 0;
  // The matchers hold views into the id_text strings just cleared, so they are emptied too. The
  // piece cache goes as well, because its ids belong to the previous vocabulary.
  specials_user.build({});
  specials_all.build({});
  clear_cache();
  // -1 means that no token stands for the byte. The sentencepiece check below and encode_piece
  // both test for it.
  byte_ids.fill(-1);
  unicode_class_table();

  // token_type.json: an array of decimal numbers.
  std::vector<uint8_t> type_of;
  {
    Scanner sc{types, types + types_length};
    sc.skip_space();
    if (sc.p >= sc.end || *sc.p != '[') {
      error = "token_type.json: not an array";
      return false;
    }
    ++sc.p;
    sc.skip_space();
    if (!(sc.p < sc.end && *sc.p == ']')) {
      for (;;) {
        if (sc.p >= sc.end || *sc.p < '0' || *sc.p > '9') {
          error = "token_type.json: bad entry";
          return false;
        }
        uint64_t v = 0;
        while (sc.p < sc.end && *sc.p >= '0' && *sc.p <= '9') v = v * 10 + static_cast<uint64_t>(*sc.p++ - '0');
        // The position in the array is the token id, so entries are appended strictly in file
        // order.
        type_of.push_back(static_cast<uint8_t>(v & 0xFF));
        sc.skip_space();
        if (sc.p < sc.end && *sc.p == ',') {
          ++sc.p;
          sc.skip_space();
          continue;
        }
        break;
      }
    }
  }
  // Ids beyond the end of the list get type 0, which is none of the three types handled specially
  // here.
  auto type_at = [&](uint64_t id) -> uint8_t { return id < type_of.size() ? type_of[id] : 0; };

  // vocab.json: one object of token text to id.
  std::vector<VocabEntry> entries;
  {
    Scanner sc{vocab, vocab + vocab_length};
    sc.skip_space();
    if (sc.p >= sc.end || *sc.p != '{') {
      error = "vocab.json: not an object";
      return false;
    }
    ++sc.p;
    sc.skip_space();
    if (sc.p < sc.end && *sc.p == '}') {
      // no entries
    } else {
      for (;;) {
        VocabEntry e;
        sc.skip_space();
        if (!sc.read_string(e.text)) {
          error = "vocab.json: bad entry";
          return false;
        }
        sc.skip_space();
        if (sc.p >= sc.end || *sc.p != ':') {
          error = "vocab.json: bad entry";
          return false;
        }
        ++sc.p;
        sc.skip_space();
        if (sc.p >= sc.end || *sc.p < '0' || *sc.p > '9') {
          error = "vocab.json: bad entry";
          return false;
        }
        uint64_t v = 0;
        while (sc.p < sc.end && *sc.p >= '0' && *sc.p <= '9') {
          v = v * 10 + static_cast<uint64_t>(*sc.p++ - '0');
          // Testing after each digit refuses 16777216 and above, and also keeps v from overflowing
          // however many digits follow.
          if (v > kMaxTokenId) {
            error = "vocab.json: bad entry";
            return false;
          }
        }
        e.id = v;
        entries.push_back(std::move(e));
        sc.skip_space();
        if (sc.p < sc.end && *sc.p == ',') {
          ++sc.p;
          continue;
        }
        sc.skip_space();
        if (sc.p >= sc.end || *sc.p != '}') {
          error = "vocab.json: unterminated";
          return false;
        }
        break;
      }
    }
  }
  if (entries.empty()) {
    error = "vocab.json: empty";
    return false;
  }
  uint64_t n = 0;
  // n is the largest id plus one, not the number of entries. Ids 0, 1 and 5 give n = 6, and ids 2
  // to 4 keep presence 0 and are skipped later.
  for (const VocabEntry& e : entries) n = std::max(n, e.id + 1);
  id_text.assign(n, std::string());
  is_special.assign(n, 0);
  std::vector<uint8_t> presence(n, 0);

  std::vector<std::pair<uint64_t, bool>> special_ids;  // id, control
  for (VocabEntry& e : entries) {
    bool complete = false;
    std::string bytes = byte_level_decode(e.text, &complete);
    const uint8_t t = type_at(e.id);
    if (t == kTypeControl || t == kTypeUser) {
      // Control and user tokens are matched against the raw text, so they keep their literal
      // spelling instead of the byte-level decoding.
      bytes = e.text;
      special_ids.emplace_back(e.id, t == kTypeControl);
      is_special[e.id] = 1;
    }
    id_text[e.id] = std::move(bytes);
    // 0 means no such id, 1 that some character was outside the byte map, and 2 that the text
    // decoded fully.
    presence[e.id] = complete ? 2 : 1;
  }

  // Maps token bytes to id for the rest of load. Its keys are views into id_text, which is not
  // resized from here on.
  TokenMap local;
  local.reserve(n * 2);
  for (uint64_t id = 0; id < n; ++id) {
    if (presence[id] == 0) continue;
    const auto id32 = static_cast<int32_t>(id);
    // A byte-fallback token such as "<0x0A>" becomes the single byte 10 and goes only into
    // byte_ids. Leaving it out of `local` keeps it from competing with an ordinary token that has
    // the same bytes.
    if (sentencepiece && type_at(id) == kTypeByte) {
      const std::string& t = id_text[id];
      auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
      if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || !upper_hex(t[3]) || !upper_hex(t[4]) ||
          t[5] != '>') {
        error = "token_type.json: a byte-fallback token that is not <0xNN>";
        return false;
      }
      // Both digits were checked above, so stoi cannot throw and the value fits in 0 to 255.
      const int value = std::stoi(t.substr(3, 2), nullptr, 16);
      id_text[id] = std::string(1, static_cast<char>(value));
      byte_ids[static_cast<size_t>(value)] = id32;
      continue;
    }
    auto [it, inserted] = local.emplace(std::string_view(id_text[id]), id32);
    // When two ids share the same bytes, the lower id wins, except that a fully decoded entry
    // replaces one that was not. The key can stay as it is because the bytes are equal.
    if (!inserted && presence[id] == 2 && presence[static_cast<size_t>(it->second)] == 1) {
      it->second = id32;
    }
  }

  if (sentencepiece) {
    // encode_piece falls back to byte_ids without a test in this mode, so a gap has to be refused
    // here.
    for (int32_t b : byte_ids) {
      if (b < 0) {
        error = "sentencepiece vocabulary without a byte-fallback token for every byte";
        return false;
      }
    }
    for (const auto& [bytes, id] : local) {
      const uint8_t t = type_at(static_cast<uint64_t>(id));
      if (t == kTypeControl || t == kTypeUser || bytes.empty()) continue;
      const auto lead = static_cast<unsigned char>(bytes[0]);
      const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      // Keeps tokens that are exactly one UTF-8 character, judged by the length their lead byte
      // announces. These are the starting symbols for merging.
      if (bytes.size() == len) char_ids.emplace(bytes, id);
    }
  } else {
    for (int b = 0; b < 256; ++b) {
      const char c = static_cast<char>(b);
      auto it = local.find(std::string_view(&c, 1));
      // A byte without a token keeps -1 and does not fail the load; encode_piece reports it if
      // such a byte turns up.
      if (it != local.end()) byte_ids[static_cast<size_t>(b)] = it->second;
    }
  }

  if (whole_piece_first) {
    for (const auto& [bytes, id] : local) {
      const uint8_t t = type_at(static_cast<uint64_t>(id));
      // Special tokens are left out so that ordinary text spelled like one cannot become its id
      // through the whole-piece lookup.
      if (presence[static_cast<size_t>(id)] == 2 && t != kTypeControl && t != kTypeUser) {
        whole_piece_ids.emplace(bytes, id);
      }
    }
  }

  // merges.txt: "left right" per line, highest priority first.
  {
    uint64_t lines = 0;
    if (merges_length > 0) {
      lines = 1;
      for (size_t i = 0; i < merges_length; ++i) lines += merges_text[i] == '\n';
    }
    // A power of two at least twice the line count keeps the table no more than half full, so
    // probing always meets an empty slot. For 3000 lines, 2 * 3000 = 6000 gives 8192 slots.
    uint64_t slots = 1024;
    while (slots < 2 * lines) slots *= 2;
    merges.assign(slots, MergeSlot{});
    merge_mask = slots - 1;
    size_t pos = 0;
    int32_t k = 0;
    while (pos < merges_length) {
      size_t eol = pos;
      while (eol < merges_length && merges_text[eol] != '\n') ++eol;
      const std::string_view line(merges_text + pos, eol - pos);
      pos = eol + 1;  // past the line feed (or the end)
      const size_t space = line.find(' ');
      // A pair has exactly one space, so a blank line is an error too. A final line feed is fine,
      // because pos then equals the length and the loop ends.
      if (line.empty() || space == std::string_view::npos ||
          line.find(' ', space + 1) != std::string_view::npos) {
        error = "merges.txt: line " + std::to_string(k) + " is not a pair";
        return false;
      }
      bool complete;
      const std::string left = byte_level_decode(line.substr(0, space), &complete);
      const std::string right = byte_level_decode(line.substr(space + 1), &complete);
      auto li = local.find(left);
      auto ri = local.find(right);
      if (li == local.end() || ri == local.end()) {
        error = "merges.txt: merge " + std::to_string(k) + " names a token outside the vocabulary";
        return false;
      }
      // The merged token is found by joining the decoded bytes, so it must itself be in the
      // vocabulary.
      auto mi = local.find(left + right);
      if (mi == local.end()) {
        error = "merges.txt: merge " + std::to_string(k) + " makes a token outside the vocabulary";
        return false;
      }
      const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(li->second)) << 32) |
                           static_cast<uint32_t>(ri->second);
      // find_merge repeats this multiplier, shift and mask, and the two must change together. Ids
      // are below 2^24, so no real key equals the all-ones mark of an empty slot.
      uint64_t slot = ((key * 0x9e3779b97f4a7c15ull) >> 24) & merge_mask;
      while (merges[slot].key != ~0ull && merges[slot].key != key) slot = (slot + 1) & merge_mask;
      // The line index k becomes the rank, so earlier lines merge first. A repeated pair
      // overwrites its slot and takes the later rank.
      merges[slot] = MergeSlot{key, k, mi->second};
      ++k;
    }
  }

  std::vector<SpecialToken> all;
  std::vector<SpecialToken> user;
  // Special tokens in vocabulary order.
  for (const auto& [id, control] : special_ids) {
    // The view points into id_text, so the matchers depend on the strings staying there after load
    // returns.
    const SpecialToken t{std::string_view(id_text[id]), static_cast<int32_t>(id), control};
    all.push_back(t);
    if (!control) user.push_back(t);
  }
  specials_all.build(std::move(all));
  specials_user.build(std::move(user));
  return true;
}

}  // namespace trevik::program::grammar
