/*
 * Turns the vocabulary JSON into token byte strings and answers byte-level questions about them.
 * load_vocab reads the types first, because they decide how each text is decoded, then hands the
 * texts to the Vocab constructor. The constructor builds a linked trie and flattens it into a
 * pre-order array in which every entry knows where its subtree ends. loop_row, longest_within and
 * match_prefix all walk that array, stepping to i + 1 to descend and to end to skip a subtree.
 * Tokens with equal text share one entry and are chained through same_text_.
 */
#include "program/grammar/vocab.h"
#include "program/grammar/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "program/grammar/markup.h"

namespace trevik::program::grammar {

namespace {

// Starts at 1, so the first Vocab does not get serial 0.
std::atomic<std::uint64_t> g_vocab_serial{1};

// Links are indices, with -1 for none, because the node vector reallocates as it grows and
// pointers would dangle.
struct TrieNode {
  std::int32_t first_child = -1;
  std::int32_t next_sibling = -1;
  std::int32_t token = -1;
  std::uint8_t byte = 0;
};

// Byte-level form: code point -> byte (the published GPT-2 mapping); -1 for
// code points outside the map.
const std::vector<std::int16_t>& byte_level_map() {
  // Bytes outside the direct ranges take code points from 256 upwards in byte order. Bytes 0 to 32
  // come first, so a space (32) is U+0120 (288). There are 68 such bytes, ending at 323, well
  // within the 512 entries.
  static const std::vector<std::int16_t> map = [] {
    std::vector<std::int16_t> m(512, -1);
    std::uint32_t next = 256;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool direct = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
      const std::uint32_t cp = direct ? b : next++;
      m[cp] = static_cast<std::int16_t>(b);
    }
    return m;
  }();
  return map;
}

// Undoes the byte-level form: C4 A0 decodes to U+0120, which maps back to a space. Code points
// outside the map are written out again as UTF-8.
std::string decode_byte_level(const std::string& text) {
  const auto& map = byte_level_map();
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    std::uint32_t cp = b0;
    if (b0 >= 0xF0) {
      len = 4, cp = b0 & 0x07;
    } else if (b0 >= 0xE0) {
      len = 3, cp = b0 & 0x0F;
    } else if (b0 >= 0xC0) {
      len = 2, cp = b0 & 0x1F;
    }
    // A sequence cut off by the end of the text is shortened; if only the lead byte is left, its
    // raw value is looked up below instead of its masked bits.
    if (i + len > text.size()) len = text.size() - i;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (len == 1) cp = b0;
    i += len;
    if (cp < map.size() && map[cp] >= 0) {
      out.push_back(static_cast<char>(map[cp]));
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace


// Special ids outside the texts are not marked in special_. Special and empty tokens get no trie
// entry, so the trie walks cannot return them.
Vocab::Vocab(std::vector<std::string> texts, std::vector<std::int32_t> special_ids)
    : serial_(g_vocab_serial.fetch_add(1)),
      texts_(std::move(texts)),
      special_ids_(std::move(special_ids)),
      special_(texts_.size(), false),
      same_text_(texts_.size(), -1) {
  for (const auto id : special_ids_) {
    if (id >= 0 && static_cast<std::size_t>(id) < special_.size()) special_[static_cast<std::size_t>(id)] = true;
  }
  // Insert every token into a linked trie, children kept in byte order.
  std::vector<TrieNode> nodes(1);
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    const std::string& t = texts_[id];
    if (t.empty() || special_[id]) continue;
    std::int32_t at = 0;
    for (const char ch : t) {
      const auto b = static_cast<std::uint8_t>(ch);
      std::int32_t prev = -1;
      std::int32_t child = nodes[static_cast<std::size_t>(at)].first_child;
      // Stops at the first sibling whose byte is not smaller, which is either the match or the
      // place to insert. match_prefix depends on this order.
      while (child >= 0 && nodes[static_cast<std::size_t>(child)].byte < b) {
        prev = child;
        child = nodes[static_cast<std::size_t>(child)].next_sibling;
      }
      if (child < 0 || nodes[static_cast<std::size_t>(child)].byte != b) {
        TrieNode fresh;
        fresh.byte = b;
        fresh.next_sibling = child;
        const auto index = static_cast<std::int32_t>(nodes.size());
        nodes.push_back(fresh);
        if (prev < 0) {
          nodes[static_cast<std::size_t>(at)].first_child = index;
        } else {
          nodes[static_cast<std::size_t>(prev)].next_sibling = index;
        }
        child = index;
      }
      at = child;
    }
    TrieNode& end = nodes[static_cast<std::size_t>(at)];
    // The newest id sits on the node and points to the previous one. If tokens 5 and 9 have the
    // same text, the node holds 9, same_text_[9] is 5 and same_text_[5] is -1.
    same_text_[id] = end.token;
    end.token = static_cast<std::int32_t>(id);
  }
  // Flatten in pre-order with an explicit stack.
  trie_.reserve(nodes.size());
  // node is the next child still to be visited, and entry is the flattened parent whose end is
  // filled in once no children remain.
  struct Frame {
    std::int32_t node;
    std::uint32_t entry;
    std::uint32_t depth;
  };
  std::vector<Frame> stack;
  auto emit = [&](std::int32_t node, std::uint32_t depth) {
    const TrieNode& n = nodes[static_cast<std::size_t>(node)];
    TrieEntry e;
    e.token = n.token;
    // The byte takes the low 8 bits and the depth the bits above them. The root has depth 0, so a
    // token's depth equals its length in bytes.
    e.byte_depth = static_cast<std::uint32_t>(n.byte) | (depth << 8);
    trie_.push_back(e);
    max_depth_ = std::max(max_depth_, depth);
    stack.push_back({n.first_child, static_cast<std::uint32_t>(trie_.size() - 1), depth});
  };
  emit(0, 0);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.node < 0) {
      trie_[f.entry].end = static_cast<std::uint32_t>(trie_.size());
      stack.pop_back();
      continue;
    }
    const std::int32_t child = f.node;
    // Both f.node and f.depth must be dealt with before emit, which pushes onto the stack and may
    // invalidate f.
    f.node = nodes[static_cast<std::size_t>(child)].next_sibling;
    const std::uint32_t depth = f.depth + 1;
    emit(child, depth);
  }
}

// Splits the vocabulary for one byte set: tokens flags the ids made wholly of allowed bytes that
// form valid UTF-8 so far, and rest is a smaller trie of what still needs walking. Rows are cached
// by byte set. The lock is held during the build, so a second caller with the same set finds the
// finished row. Returns null for a new set once kMaxLoopRows rows exist.
std::shared_ptr<const Vocab::LoopRow> Vocab::loop_row(const ByteSet& bytes) const {
  std::lock_guard<std::mutex> hold(loop_rows_->lock);
  for (const auto& r : loop_rows_->rows) {
    if (r->bytes == bytes) return r;
  }
  if (loop_rows_->rows.size() >= kMaxLoopRows) return nullptr;
  auto row = std::make_shared<LoopRow>();
  row->bytes = bytes;
  row->tokens.assign(texts_.size(), 0);
  std::vector<std::uint8_t> in_set(trie_.size(), 0);
  // Pre-order pass: an entry is in the set when its parent is and its byte
  // continues valid UTF-8 (kept per depth).
  std::vector<std::uint64_t> utf8(max_depth_ + 1, 0);
  std::vector<std::uint8_t> inside(max_depth_ + 1, 0);
  inside[0] = 1;
  for (std::size_t i = 1; i < trie_.size(); ++i) {
    const TrieEntry& e = trie_[i];
    const std::uint32_t d = e.depth();
    std::uint8_t ok = 0;
    // The set is held in 64-bit words: byte 0xE2 (226) is bit 34 of word 3.
    if (inside[d - 1] && ((bytes[e.byte() >> 6] >> (e.byte() & 63)) & 1) != 0) {
      std::uint64_t u = utf8[d - 1];
      std::uint32_t cp = 0;
      // Zero counts as success, so a token may end in the middle of a character.
      if (utf8_step(u, e.byte(), cp) >= 0) {
        ok = 1;
        utf8[d] = u;
      }
    }
    // Written for refused entries as well; otherwise their children would read the flag of an
    // earlier sibling at this depth.
    inside[d] = ok;
    in_set[i] = ok;
    if (ok) {
      for (std::int32_t t = e.token; t >= 0; t = same_text_[static_cast<std::size_t>(t)]) {
        row->tokens[static_cast<std::size_t>(t)] = 1;
      }
    }
  }
  // Post-order: an entry is covered when it and every child are.
  std::vector<std::uint8_t> covered = in_set;
  // Children have higher indices than their parent, so going backwards settles them first. The
  // root is left out and stays uncovered, which keeps it as entry 0 of rest.
  for (std::size_t i = trie_.size(); i-- > 1;) {
    if (!covered[i]) continue;
    for (std::size_t c = i + 1; c < trie_[i].end; c = trie_[c].end) {
      if (!covered[c]) {
        covered[i] = 0;
        break;
      }
    }
  }
  // The uncovered entries keep their pre-order; below[j] counts those before j.
  std::vector<std::uint32_t> below(trie_.size() + 1, 0);
  for (std::size_t i = 0; i < trie_.size(); ++i) below[i + 1] = below[i] + (covered[i] ? 0 : 1);
  row->rest.reserve(below.back());
  for (std::size_t i = 0; i < trie_.size(); ++i) {
    if (covered[i]) continue;
    TrieEntry e = trie_[i];
    // Moves the subtree end to the new numbering. With four entries of which only entry 1 is
    // covered, below is 0, 1, 1, 2, 3 and the root's end goes from 4 to 3.
    e.end = below[e.end];
    if (in_set[i]) e.token = -1;  // already in the row
    row->rest.push_back(e);
  }
  loop_rows_->rows.push_back(row);
  return row;
}

// Length in bytes of the longest token made only of bytes in the set, or 0 if there is none.
// Unlike loop_row, it does not check UTF-8.
std::uint32_t Vocab::longest_within(const ByteSet& bytes) const {
  std::uint32_t longest = 0;
  std::size_t i = 1;
  while (i < trie_.size()) {
    const TrieEntry& e = trie_[i];
    if (((bytes[e.byte() >> 6] >> (e.byte() & 63)) & 1) == 0) {
      i = e.end;
      continue;
    }
    if (e.token >= 0) longest = std::max(longest, e.depth());
    ++i;
  }
  return longest;
}

// Finds the longest token that starts the input; -1 with length 0 means none. With tokens "a" and
// "abc", the input "abx" passes the tokenless "ab" entry, fails at x and returns "a" with length
// 1. For equal texts the highest id wins.
std::int32_t Vocab::match_prefix(std::string_view bytes, std::size_t& length) const {
  length = 0;
  std::int32_t best = -1;
  std::uint32_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    std::uint32_t child = at + 1;
    const std::uint32_t stop = trie_[at].end;
    bool found = false;
    while (child < stop) {
      const std::uint8_t cb = trie_[child].byte();
      if (cb == b) {
        found = true;
        break;
      }
      // Siblings are in ascending byte order, so a larger byte rules out the rest.
      if (cb > b) break;
      child = trie_[child].end;
    }
    if (!found) break;
    at = child;
    if (trie_[at].token >= 0) {
      best = trie_[at].token;
      length = i + 1;
    }
  }
  return best;
}

void JsonScanner::skip_space() {
  while (pos < size && (data[pos] == ' ' || data[pos] == '\t' || data[pos] == '\n' || data[pos] == '\r')) ++pos;
}

// A mismatch consumes only white space, so a caller can try one character and then another.
bool JsonScanner::expect(char ch) {
  skip_space();
  if (pos < size && data[pos] == ch) {
    ++pos;
    return true;
  }
  return false;
}

// Reads digits only: "12.5" yields 12 and leaves ".5" for the caller's next expect to reject.
bool JsonScanner::read_uint(std::uint64_t& out) {
  skip_space();
  if (pos >= size || data[pos] < '0' || data[pos] > '9') return false;
  out = 0;
  while (pos < size && data[pos] >= '0' && data[pos] <= '9') {
    out = out * 10 + static_cast<std::uint64_t>(data[pos] - '0');
    ++pos;
  }
  return true;
}

bool JsonScanner::read_string(std::string& out) {
  skip_space();
  if (pos >= size || data[pos] != '"') return false;
  ++pos;
  const char* p = data + pos;
  const JsonStringStatus status = decode_json_string(p, data + size, out, /*lenient_escapes=*/true);
  // The position follows p whatever the status, so after a failed decode the scanner is not back
  // at the opening quote.
  pos = static_cast<std::size_t>(p - data);
  return status == JsonStringStatus::ok;
}

// On failure error is set and out is left untouched; out is filled only after both inputs have
// been read.
bool load_vocab(std::string_view vocab_json, std::string_view token_type_json, std::uint64_t n_vocab,
                const std::vector<std::int32_t>& end_ids, VocabLoad& out, std::string& error) {
  const auto n = static_cast<std::size_t>(n_vocab);
  // Ids without an entry in the type list keep 0xFF and so have their text decoded as byte-level.
  std::vector<std::uint8_t> types(n, 0xFF);
  {
    JsonScanner s(token_type_json);
    if (!s.expect('[')) {
      error = "token_type.json: not an array";
      return false;
    }
    s.skip_space();
    if (!(s.pos < s.size && s.data[s.pos] == ']')) {
      std::uint64_t index = 0;
      for (;;) {
        std::uint64_t v = 0;
        if (!s.read_uint(v)) {
          error = "token_type.json: bad entry";
          return false;
        }
        if (index < n_vocab) types[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(v % 256);
        ++index;
        if (!s.expect(',')) break;
      }
    }
  }
  std::vector<bool> is_end(n, false);
  for (const auto id : end_ids) {
    if (id >= 0 && static_cast<std::uint64_t>(id) < n_vocab) is_end[static_cast<std::size_t>(id)] = true;
  }
  std::vector<std::string> texts(n);
  std::int32_t think_open = -1, think_close = -1, message_start = -1, answer_start = -1;
  const ReasoningTags& tags = think_tags();
  const ToolCallSyntax& markup = tool_call_syntax();
  const std::string* markup_texts[] = {&markup.call_open,  &markup.call_close,   &markup.name_open,
                                       &markup.name_close, &markup.function_close, &markup.param_open,
                                       &markup.param_name_close_text, &markup.param_name_close_json,
                                       &markup.param_close, &markup.text_end,     &markup.trigger_word};
  auto in_markup = [&](const std::string& t) {
    for (const std::string* m : markup_texts) {
      // An empty string would be found in every markup text; the size test at the call keeps it
      // out.
      if (m->find(t) != std::string::npos) return true;
    }
    return false;
  };
  {
    JsonScanner s(vocab_json);
    if (!s.expect('{')) {
      error = "vocab.json: not an object";
      return false;
    }
    if (!s.expect('}')) {
      for (;;) {
        std::string text;
        std::uint64_t id = 0;
        if (!s.read_string(text) || !s.expect(':') || !s.read_uint(id)) {
          error = "vocab.json: bad entry";
          return false;
        }
        if (id < n_vocab) {
          const auto i = static_cast<std::size_t>(id);
          const std::uint8_t type = types[i];
          // The tags are compared with the text as the JSON gives it, before the branches below
          // clear or decode it.
          if (type == 3 || type == 4) {
            if (!tags.message_start.empty() && text == tags.message_start) {
              message_start = static_cast<std::int32_t>(id);
            } else if (text == tags.think_open) {
              think_open = static_cast<std::int32_t>(id);
            } else if (text == tags.think_close) {
              think_close = static_cast<std::int32_t>(id);
            } else if (!tags.message_start.empty() && text == tags.answer_start) {
              answer_start = static_cast<std::int32_t>(id);
            }
          }
          if (type == 5 || type == 6) {
            texts[i].clear();
          } else if (type == 3) {
            // A type 3 token keeps its text only if it is not an end id, is longer than one byte
            // and occurs inside a markup text. Otherwise the empty text keeps it out of the trie.
            texts[i] = (!is_end[i] && text.size() > 1 && in_markup(text)) ? text : std::string();
          } else if (type == 4) {
            texts[i] = text;
          } else {
            texts[i] = decode_byte_level(text);
          }
        }
        if (s.expect(',')) continue;
        if (s.expect('}')) break;
        error = "vocab.json: unterminated";
        return false;
      }
    }
  }
  // When a message_start tag is configured, the ids are useful only together: if message_start or
  // think_close was not found, all four are reset.
  if (!tags.message_start.empty() && (message_start < 0 || think_close < 0)) {
    think_open = think_close = message_start = answer_start = -1;
  }
  std::vector<std::int32_t> specials;
  for (const auto id : end_ids) {
    if (id >= 0 && static_cast<std::uint64_t>(id) < n_vocab) specials.push_back(id);
  }
  // Has to run before texts is moved into the Vocab. The search avoids listing think_close twice
  // when it is also an end id.
  if (message_start >= 0 && think_close >= 0 && texts[static_cast<std::size_t>(think_close)].empty() &&
      std::find(specials.begin(), specials.end(), think_close) == specials.end()) {
    specials.push_back(think_close);
  }
  out.vocab = std::make_shared<const Vocab>(std::move(texts), std::move(specials));
  out.think_open = think_open;
  out.think_close = think_close;
  out.message_start = message_start;
  out.answer_start = answer_start;
  error.clear();
  return true;
}

}  // namespace trevik::program::grammar
