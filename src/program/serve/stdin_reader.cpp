// The stdin reader thread: splits the input into lines, acts at once on STOP,
// TRACE and PROMPTI, reads and tokenizes the text payload of GENT, SGENT,
// BGENT and PROMPT, and queues every other line for the main loop.
#include "program/serve/stdin_reader.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/process.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kBadHeader =
    "ERR_GENT bad header: GENT <max_new> [k=v ...] <nbytes> [plain=a:b,...] [cut=c,...]";
constexpr const char* kCutShort = "ERR_GENT the prompt text was cut short";
constexpr size_t kReadSize = 4096;

bool starts_with(const std::string& text, const char* prefix) {
  // A text shorter than the prefix compares unequal, so no length check is needed.
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// A whole decimal number (an optional sign and digits) that fits 64 bits.
bool whole_number(const std::string& token, int64_t& value) {
  if (token.empty()) return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old error would
  // otherwise make a good number fail.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(token.c_str(), &end, 10);
  if (errno != 0 || end != token.c_str() + token.size() || end == token.c_str()) return false;
  // strtoll skips leading white space, such as a tab left in the token by split_blanks; the check
  // on the first character refuses those.
  if (!(token[0] == '-' || token[0] == '+' || (token[0] >= '0' && token[0] <= '9'))) return false;
  value = v;
  return true;
}

// Only the blank separates words, and a run of blanks counts as one, so no token is empty. A tab
// stays part of its word.
std::vector<std::string> split_blanks(const std::string& line) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

// "a:b,c:d,...": stops quietly at the first entry without a colon.
std::vector<grammar::ByteRange> parse_plain(const std::string& list) {
  std::vector<grammar::ByteRange> out;
  size_t i = 0;
  while (i < list.size()) {
    size_t comma = list.find(',', i);
    // The last entry has no comma after it; taking the list's end instead puts `i` past the end
    // below and stops the loop. "3:7,10:12" gives (3,7) and (10,12).
    if (comma == std::string::npos) comma = list.size();
    const std::string entry = list.substr(i, comma - i);
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) break;
    const uint64_t a = std::strtoull(entry.c_str(), nullptr, 10);
    const uint64_t b = std::strtoull(entry.c_str() + colon + 1, nullptr, 10);
    out.emplace_back(a, b);
    i = comma + 1;
  }
  return out;
}

// Unsigned decimal offsets, strictly ascending and within the text.
bool parse_cuts(const std::string& list, uint64_t length, std::vector<uint64_t>& cuts) {
  cuts.clear();
  size_t i = 0;
  // The `<=` lets an empty list or a trailing comma produce one empty entry, which is refused: for
  // "5," the second round starts at 2, the list's size. After a plain "5" the index is already
  // past the end.
  while (i <= list.size()) {
    size_t comma = list.find(',', i);
    if (comma == std::string::npos) comma = list.size();
    const std::string entry = list.substr(i, comma - i);
    // Checked before the conversion because strtoull would accept a sign or leading blanks.
    if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const unsigned long long value = std::strtoull(entry.c_str(), nullptr, 10);
    // Equal neighbours are refused, while a cut exactly at the end of the text is allowed.
    if (errno != 0 || value > length || (!cuts.empty() && value <= cuts.back())) return false;
    cuts.push_back(value);
    i = comma + 1;
  }
  return true;
}

}  // namespace

int PendingBytes::read_more(Runtime& rt) {
  for (;;) {
    // The wait below ends after 100 ms at the latest, so a stop request is noticed even when no
    // input arrives. The second check keeps bytes from being read once a stop came in during the
    // wait.
    if (rt.reader_stop.load()) return -1;
    if (!platform::wait_readable(rt.input_fd, 100)) continue;
    if (rt.reader_stop.load()) return -1;
    char buffer[kReadSize];
    const int64_t n = platform::fd_read(rt.input_fd, buffer, sizeof buffer);
    if (n <= 0) return 0;
    // Taken bytes go before the append, which can move `head`. Callers must not keep absolute
    // positions in `bytes` across this call.
    compact();
    bytes.append(buffer, static_cast<size_t>(n));
    return 1;
  }
}

void PendingBytes::compact() {
  if (head == 0) return;
  if (head == bytes.size()) {
    bytes.clear();
    // Once all is taken, clearing costs no move. Otherwise the front is erased when at least 1 MiB
    // or half of the buffer is taken: with 10 bytes held, head 5 moves the other five down and
    // head 4 waits.
    head = 0;
  } else if (head >= (size_t{1} << 20) || head * 2 >= bytes.size()) {
    bytes.erase(0, head);
    head = 0;
  }
}

bool read_text_request(PendingBytes& in, Runtime& rt, const std::string& header, std::string& out) {
  // The header must hold at least one word, as front() needs it; stdin_reader passes only lines
  // that begin with one of the four command words.
  const std::vector<std::string> tokens = split_blanks(header);
  const std::string& word = tokens.front();
  // Words that must follow the command: one for GENT, none for PROMPT, two for SGENT and BGENT.
  const size_t positional = word == "GENT" ? 1 : word == "PROMPT" ? 0 : 2;
  const bool prompt = word == "PROMPT";
  // The queued line carries the command without its final T, so the main loop sees GEN, SGEN or
  // BGEN.
  out = prompt ? word : word.substr(0, word.size() - 1);
  int64_t nbytes = -1;
  bool counted = false;
  std::string plain_list, cut_list;
  bool specials = true;
  if (tokens.size() >= 1 + positional) {
    for (size_t i = 1; i <= positional; ++i) out += " " + tokens[i];
    for (size_t i = 1 + positional; i < tokens.size(); ++i) {
      const std::string& t = tokens[i];
      int64_t value = 0;
      if (starts_with(t, "plain=")) {
        plain_list = t.substr(6);
      } else if (starts_with(t, "cut=")) {
        cut_list = t.substr(4);
      } else if (t == "sp=0") {
        specials = false;
      } else if (t.find('=') != std::string::npos) {
        // Any other key=value word is passed on unchanged and in order; plain=, cut= and sp=0 are
        // used up here.
        out += " " + t;
      } else if ((!counted || nbytes < 0) && whole_number(t, value)) {
        // The first non-negative number is the byte count and later numbers are ignored; a
        // negative one can still be replaced by a later number.
        nbytes = value;
        counted = true;
      }
    }
  }
  // A header with too few words, without a byte count or with one past the cap is answered in
  // queue order and reading goes on; no payload is read, so whatever the client sent after the
  // header is read as further lines.
  if (tokens.size() < 1 + positional || !counted || nbytes < 0 ||
      static_cast<uint64_t>(nbytes) > kPayloadCap) {
    out = kBadHeader;
    return true;
  }
  const uint64_t count = static_cast<uint64_t>(nbytes);
  // Part or all of the payload may already be in the buffer behind the header line, so more is
  // read only while bytes are missing.
  while (in.available() < count) {
    if (in.read_more(rt) <= 0) {
      out = kCutShort;
      return false;
    }
  }
  const std::string text = in.bytes.substr(in.head, count);
  // The payload is taken before any of the checks below. Whichever error they give, the reader
  // goes on at the first byte after the text and does not read the prompt as commands.
  in.head += count;
  if (!rt.tokenizer_error.empty()) {
    out = "ERR_GENT " + rt.tokenizer_error;
    return true;
  }
  const std::vector<grammar::ByteRange> plain = parse_plain(plain_list);
  std::vector<uint64_t> cuts;
  // An absent list is skipped here because parse_cuts refuses an empty one.
  if (!cut_list.empty() && !parse_cuts(cut_list, text.size(), cuts)) {
    out = "ERR_GENT bad cut list: ascending byte offsets into the text";
    return true;
  }
  std::vector<int32_t> ids;
  std::string error;
  if (!rt.tokenizer.encode(text.data(), text.size(), specials, plain, cuts, ids, error)) {
    out = "ERR_GENT tokenizer: " + error;
    return true;
  }
  if (ids.empty()) {
    out = "ERR_GENT empty prompt";
    return true;
  }
  if (prompt) {
    // The size is read before the ids are moved away.
    const size_t n = ids.size();
    const uint64_t number = rt.hold_prompt(std::move(ids), false);
    platform::protocol_printf("PROMPT %llu %zu\n", static_cast<unsigned long long>(number), n);
    // An empty line tells stdin_reader that the reply has been written and nothing is left to
    // report.
    out.clear();
    return true;
  }
  // The ids stay in text_prompts and the line carries only their number: with number 7, "GENT 64
  // k=2 5" is queued as "GEN 64 k=2 @7".
  out += platform::format_string(" @%llu",
                                 static_cast<unsigned long long>(rt.store_text_prompt(std::move(ids))));
  return true;
}

void stdin_reader(Runtime* runtime) {
  Runtime& rt = *runtime;
  PendingBytes in;
  size_t scanned = 0;     // bytes after `head` known to hold no newline
  bool skipping = false;  // dropping the rest of a line that was too long
  for (;;) {
    std::string line;
    bool last = false;
    // The search starts behind the bytes already scanned, so a long line that arrives in pieces is
    // not searched from its start after each read.
    const size_t newline = in.bytes.find('\n', in.head + scanned);
    if (newline == std::string::npos) {
      if (skipping) {
        in.head = in.bytes.size();
      } else if (in.available() > kLineCap) {
        // The error is queued once; `skipping` then throws away everything up to the next newline,
        // so the buffer does not grow with the line.
        rt.queue_line("ERR_GENT line too long");
        in.head = in.bytes.size();
        skipping = true;
      }
      scanned = in.available();
      const size_t before = in.head;
      const int got = in.read_more(rt);
      if (in.head != before) scanned = 0;  // compacted: rescan from the head
      if (got > 0) continue;
      // At the end of input, bytes left without a newline still count as a last line. A stop
      // request, or the rest of an overlong line, is dropped instead.
      if (got < 0 || skipping || in.available() == 0) break;
      line = in.bytes.substr(in.head);
      in.head = in.bytes.size();
      last = true;
    } else {
      scanned = 0;
      if (skipping) {
        in.head = newline + 1;
        skipping = false;
        continue;
      }
      // A line can also pass the cap with its newline already in the buffer. It is dropped whole
      // here, with no need for `skipping`.
      if (newline - in.head > kLineCap) {
        rt.queue_line("ERR_GENT line too long");
        in.head = newline + 1;
        continue;
      }
      line = in.bytes.substr(in.head, newline - in.head);
      in.head = newline + 1;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "STOP") {
      // Set from this thread and not queued, so the flag changes even while the main loop is busy
      // and earlier lines wait.
      rt.stop_flag.store(true);
    } else if (line == "TRACE") {
      // A TRACE that arrives while another is unanswered is dropped without a reply.
      if (rt.trace_state.load() != 0) continue;
      rt.request_trace();
      // Queued after the request, so the outcome is already stored when the main loop takes this
      // line.
      rt.queue_line(line);
    } else if (starts_with(line, "PROMPTI")) {
      rt.hold_prompt_ids(line);
    } else if (starts_with(line, "GENT ") || starts_with(line, "SGENT ") || starts_with(line, "BGENT ") ||
               starts_with(line, "PROMPT ")) {
      std::string out;
      const bool more = read_text_request(in, rt, line, out);
      if (starts_with(line, "PROMPT ")) {
        if (!out.empty()) {
          // Each error from read_text_request begins with "ERR_GENT ", which is cut off here to
          // give PROMPT its own form of error.
          platform::protocol_printf("PROMPT ERR %s\n", out.c_str() + std::strlen("ERR_GENT "));
        }
      } else {
        rt.queue_line(std::move(out));
      }
      if (!more) break;
    } else {
      rt.queue_line(std::move(line));
    }
    if (last) break;
  }
  // Both flags are set before the queue is closed, so a main loop that learns of the closed queue
  // finds them already true.
  rt.input_closed.store(true);
  rt.stop_flag.store(true);
  {
    // The lock keeps a consumer from testing its condition just before the change and then
    // sleeping through the notification.
    std::lock_guard<std::mutex> lock(rt.queue_mutex);
    rt.queue_closed = true;
  }
  rt.queue_cv.notify_all();
}

void Runtime::queue_line(std::string text) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex);
    queue.push_back(std::move(text));
  }
  queue_cv.notify_one();
}

uint64_t Runtime::store_text_prompt(std::vector<int32_t> ids) {
  std::lock_guard<std::mutex> lock(mutex);
  const uint64_t number = ++prompt_counter;
  text_prompts[number] = std::move(ids);
  while (text_prompts.size() > kTextPromptsKept) text_prompts.erase(text_prompts.begin());
  return number;
}

// Lines queued before the close are still handed out; false comes only once the queue is both
// closed and empty.
bool Runtime::pop_line(std::string& out) {
  const int64_t start = now_ns();
  std::unique_lock<std::mutex> lock(queue_mutex);
  queue_cv.wait(lock, [&] { return !queue.empty() || queue_closed; });
  input_wait_ms += static_cast<double>(now_ns() - start) / 1e6;
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  return true;
}

// Gives 1 with a line, 0 when the time ran out and -1 when the queue is closed and empty. A zero
// or negative `ms` does not wait for a line.
int8_t Runtime::pop_line_for(std::string& out, int32_t ms) {
  const int64_t start = now_ns();
  std::unique_lock<std::mutex> lock(queue_mutex);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
  queue_cv.wait_until(lock, deadline, [&] { return !queue.empty() || queue_closed; });
  input_wait_ms += static_cast<double>(now_ns() - start) / 1e6;
  if (!queue.empty()) {
    out = std::move(queue.front());
    queue.pop_front();
    return 1;
  }
  return queue_closed ? -1 : 0;
}

bool Runtime::try_pop_line(std::string& out) {
  std::lock_guard<std::mutex> lock(queue_mutex);
  if (queue.empty()) return false;
  out = std::move(queue.front());
  queue.pop_front();
  return true;
}

void Runtime::drop_text_prompt(const std::string& rest) {
  // The reference is looked for from the end, so an earlier "@" in the line does no harm. A last
  // "@" without a digit after it leaves the stored prompts alone.
  const size_t at = rest.rfind('@');
  if (at == std::string::npos || at + 1 >= rest.size() || rest[at + 1] < '0' || rest[at + 1] > '9') return;
  const uint64_t number = std::strtoull(rest.c_str() + at + 1, nullptr, 10);
  std::lock_guard<std::mutex> lock(mutex);
  text_prompts.erase(number);
}

}  // namespace trevik::program::serve
