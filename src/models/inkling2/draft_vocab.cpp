/*
 * Turns a text file of token ids into the list a drafter head scores, or settles on the whole
 * vocabulary, shown by an empty list. The loader picks the path; the reader takes in the whole
 * file, checks the header marks, then the ids, and lays out the list only once everything has
 * passed. A returned error string fails the load, while a reason with an empty return is only
 * logged. A default file may be absent or made for another vocabulary without error, but malformed
 * content fails either way.
 */
#include "models/inkling2/draft_vocab.h"

#include <cstdio>
#include <unordered_set>

#include "models/inkling2/adapter.h"
#include "platform/file.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {

constexpr const char* kVocabTag = "trevik inkling2";

// Plain comparisons do not depend on the locale and accept negative char values, which isspace and
// isdigit do not.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every "n_vocab=" mark of the comment lines: false when one is not a whole number of 1 to 9
// digits followed by white space, ")" or the line's end, or when two marks differ.
bool read_header(const std::vector<std::string>& lines, int64_t& value) {
  static const std::string mark = "n_vocab=";
  value = -1;
  for (const std::string& line : lines) {
    if (line.size() < 8 || line[0] != '#') continue;
    size_t at = 0;
    while ((at = line.find(mark, at)) != std::string::npos) {
      size_t end = at + mark.size();
      while (end < line.size() && is_digit(line[end])) ++end;
      const size_t digits = end - (at + mark.size());
      // Nine digits stay below 2^31, so stoll cannot throw and the value fits an int32_t.
      if (digits < 1 || digits > 9) return false;
      if (end < line.size() && !is_space(line[end]) && line[end] != ')') return false;
      const int64_t v = std::stoll(line.substr(at + mark.size(), digits));
      // A value of -1 means no mark so far; a file without marks succeeds and keeps it.
      if (value >= 0 && v != value) return false;
      value = v;
      at = end;
    }
  }
  return true;
}

}  // namespace

std::vector<int32_t> draft_vocab_layout(const std::vector<int32_t>& ids, int32_t part_size) {
  const size_t c = ids.size();
  // part_size must be positive, as it becomes a divisor below.
  const size_t p = static_cast<size_t>(part_size);
  if (c <= p) return ids;
  const size_t parts = (c + p - 1) / p;
  std::vector<size_t> size(parts, p);
  // The last part takes the remainder: 10 ids in parts of 4 give sizes 4, 4 and 2.
  size[parts - 1] = c - (parts - 1) * p;
  std::vector<size_t> filled(parts, 0);
  std::vector<int32_t> out(c);
  size_t part = 0;
  // The sizes add up to the id count, so the search for room always ends. Ids 0 to 9 in parts of 4
  // come out as 0 3 6 8, 1 4 7 9, 2 5.
  for (const int32_t id : ids) {
    while (filled[part] == size[part]) part = (part + 1) % parts;
    out[part * p + filled[part]++] = id;
    part = (part + 1) % parts;
  }
  return out;
}

std::string read_draft_vocab(const std::string& path, bool named, int32_t n_vocab, int32_t part_size,
                             int32_t minimum, std::vector<int32_t>& list, std::string& reason) {
  list.clear();
  reason.clear();
  std::FILE* f = platform::file_fopen(path, "rb");
  if (f == nullptr) return named ? "cannot open" : "";
  std::string text;
  std::vector<char> buffer(65536);
  for (;;) {
    const size_t got = std::fread(buffer.data(), 1, buffer.size(), f);
    text.append(buffer.data(), got);
    if (got < buffer.size()) break;
  }
  // A short read means end of file or an error; ferror must tell them apart before the stream is
  // closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return "read error";

  std::vector<std::string> lines;
  for (size_t start = 0; start <= text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // Keeps a last line that lacks a newline; a trailing newline adds no empty line.
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  int64_t header = -1;
  if (!read_header(lines, header)) return "its n_vocab header is not one whole number";
  // Compared before any id is parsed, so a default list for a larger vocabulary falls back instead
  // of failing on an out-of-range id.
  if (header >= 0 && header != n_vocab) {
    if (named)
      return "made for a vocabulary of " + std::to_string(header) + " tokens, this pack has " +
             std::to_string(n_vocab);
    reason = "for " + std::to_string(header) + " tokens, the pack has " + std::to_string(n_vocab);
    return "";
  }

  std::vector<int32_t> ids;
  std::unordered_set<int32_t> seen;
  for (const std::string& line : lines) {
    if (line.empty() || line[0] == '#') continue;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_space(line[i])) ++i;
      if (i == line.size()) break;
      size_t end = i;
      while (end < line.size() && !is_space(line[end])) ++end;
      const std::string word = line.substr(i, end - i);
      i = end;
      // A minus sign is no digit, so only the upper bound needs checking below.
      bool digits = word.size() <= 9;
      for (const char c : word) digits = digits && is_digit(c);
      if (!digits) return "'" + word + "' is not a token id";
      const int64_t v = std::stoll(word);
      // Duplicates are found by value: 7 and 007 clash.
      if (v >= n_vocab || !seen.insert(static_cast<int32_t>(v)).second)
        return "token " + word + " is out of range or repeated";
      ids.push_back(static_cast<int32_t>(v));
    }
  }
  if (static_cast<int64_t>(ids.size()) < minimum) return "fewer than " + std::to_string(minimum) + " tokens";
  // The first write since the clear, so every earlier return leaves the list empty.
  list = draft_vocab_layout(ids, part_size);
  return "";
}

model::Result load_draft_vocab(int32_t n_vocab, std::vector<int32_t>& list) {
  list.clear();
  const std::string option = draft_vocab_option();
  if (option == "none") return {};
  const bool named = !option.empty();
  const std::string path = named ? option : platform::install_root() + "/data/draft-vocab/inkling2-dflash2.txt";
  std::string reason;
  const std::string error = read_draft_vocab(path, named, n_vocab, 4096, 64, list, reason);
  if (!error.empty()) {
    list.clear();
    return {model::Result::kFailed, "inkling2: dflash2 drafter: --draft-vocab " + path + ": " + error};
  }
  // With both reason and list empty, the default file could not be opened, and nothing is logged.
  if (!reason.empty()) {
    platform::log_info(kVocabTag, "drafter head: whole vocabulary (%s is %s)", path.c_str(), reason.c_str());
  } else if (!list.empty()) {
    platform::log_info(kVocabTag, "drafter head: %d of %d tokens (%s)", static_cast<int>(list.size()), n_vocab,
                       path.c_str());
  }
  return {};
}

}  // namespace trevik::models::inkling2
