/*
 * Loads a whole file into memory, splits it into words at blanks and commas, and accepts the list
 * only if each word is a valid id. Both file readers share these steps and turn a failure into a
 * logged line and status 2. They differ in their output: read_spec_oracle touches ids only on
 * success, while read_token_file parses straight into them.
 */
#include "model/token_list/token_list.h"

#include <cstdio>

#include "platform/file.h"
#include "platform/log.h"

namespace trevik::model {

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// One word: an optional "-" and decimal digits that fit [0, 2147483647].
bool parse_word(const std::string& text, size_t begin, size_t end, int64_t& value) {
  size_t i = begin;
  bool negative = false;
  if (i < end && text[i] == '-') {
    negative = true;
    ++i;
  }
  const size_t digits_begin = i;
  uint32_t magnitude = 0;
  bool overflow = false;
  // The digit limit applies once magnitude is 214748364: a final 7 is taken and an 8 overflows. A
  // minus sign allows the 8, but the sign test below then refuses any value under zero, so "-0" is
  // the one negative form that passes.
  const uint32_t last_digit = negative ? 8 : 7;
  for (; i < end && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint32_t digit = static_cast<uint32_t>(text[i] - '0');
    if (magnitude < 214748364u || (magnitude == 214748364u && digit <= last_digit)) {
      magnitude = magnitude * 10 + digit;
    } else {
      overflow = true;
    }
  }
  if (i == digits_begin || overflow || i != end) return false;
  const int64_t signed_value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  if (signed_value < 0) return false;
  value = signed_value;
  return true;
}

// The whole file as text; false when it cannot be opened (`opened` false) or read.
bool read_text_file(const std::string& path, std::string& text, bool& opened) {
  text.clear();
  std::FILE* f = platform::file_fopen(path, "r");
  opened = f != nullptr;
  if (f == nullptr) return false;
  char buffer[16384];
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    text.append(buffer, n);
    // A short read means either end of file or an error; ferror tells them apart and has to be
    // asked before the file is closed.
    if (n < sizeof buffer) break;
  }
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

}  // namespace

bool parse_token_list(const std::string& text, std::vector<int64_t>& ids, std::string& error) {
  ids.clear();
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    while (i < n && (is_blank(text[i]) || text[i] == ',')) ++i;
    if (i >= n) break;
    const size_t begin = i;
    while (i < n && !is_blank(text[i]) && text[i] != ',') ++i;
    int64_t value = 0;
    // One bad word discards the ids already read: "1,,2" gives 1 and 2, but "1,2x" gives none.
    if (!parse_word(text, begin, i, value)) {
      ids.clear();
      error = kTokenIdError;
      return false;
    }
    ids.push_back(value);
  }
  // Reached with no ids when the text is empty or holds separators only.
  if (ids.empty()) {
    error = kTokenListEmpty;
    return false;
  }
  return true;
}

ExitStatus read_token_file(const std::string& path, std::vector<int64_t>& ids) {
  std::string text;
  bool opened = false;
  if (!read_text_file(path, text, opened)) {
    platform::log_error("trevik", opened ? "cannot read token file" : "cannot open token file");
    return {2, true};
  }
  // A zero byte is refused before parsing, so ids has to be emptied here rather than by
  // parse_token_list.
  if (text.find('\0') != std::string::npos) {
    ids.clear();
    platform::log_error("trevik", "malformed token file: %s", "");
    return {2, true};
  }
  std::string error;
  if (!parse_token_list(text, ids, error)) {
    platform::log_error("trevik", "malformed token file: %s", error.c_str());
    return {2, true};
  }
  return {0, false};
}

ExitStatus read_spec_oracle(const std::string& path, std::vector<int64_t>& ids) {
  if (path.empty()) return {0, false};
  std::string text;
  bool opened = false;
  std::string error;
  std::vector<int64_t> parsed;
  // The order matters: text is examined only after a successful read. Parsing goes into a local
  // list, which leaves the caller's ids as they were on failure.
  if (!read_text_file(path, text, opened) || text.find('\0') != std::string::npos ||
      !parse_token_list(text, parsed, error)) {
    platform::log_error("trevik generate", "cannot read --spec-oracle %s", path.c_str());
    return {2, true};
  }
  ids = std::move(parsed);
  return {0, false};
}

}  // namespace trevik::model
