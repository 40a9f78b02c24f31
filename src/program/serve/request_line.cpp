// The request line: "GEN <max_new> [k=v ...] <ids>" and "GENI <max_new>
// [k=v ...] <file> <ids>", with the sampling, logit-bias and grammar options.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/progress_record.h"
#include "program/grammar/grammar_matcher.h"
#include "program/serve/request.h"
#include "model/token_list/token_list.h"

namespace trevik::program::serve {

namespace {

bool finite(float v) {
  return std::isfinite(v);
}

// Signed decimal, saturating: a value beyond 64 bits reads as the nearest end.
int64_t read_int64(const char* text) {
  errno = 0;
  // Text without digits reads as 0, and whatever follows the digits is ignored: "12abc" gives 12.
  return std::strtoll(text, nullptr, 10);
}

// A 32-bit option: values outside 32 bits saturate, so that a range check
// refuses them instead of seeing them wrapped.
int32_t read_int32(const char* text) {
  const int64_t v = read_int64(text);
  // ppl_t=3000000000 becomes 2147483647 here, which the later clamp brings down to the window
  // rows; plain narrowing would wrap it to -1294967296.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// A 32-bit option with a range check: a value outside 32 bits reads as the least one, which
// the check refuses with the option's own text (saturating to the largest would let
// top_k=2147483648 through).
int32_t read_checked_int32(const char* text) {
  const int64_t v = read_int64(text);
  // Works only for options whose check has a lower bound: top_k and logprobs refuse values below
  // -1, penalty_last_n those below 0. An option without such a check would keep the least value.
  if (v > INT32_MAX || v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// The id list of a request line: only the space and the comma separate ids there (the token
// list parser also takes tabs and line ends, which a line must not carry), so any other blank
// is refused with the list's own error.
bool parse_request_ids(const std::string& text, std::vector<int64_t>& ids, std::string& error) {
  // Serves both the plain list and the ids after the "+" of a held prompt, so the two accept the
  // same separators.
  if (text.find_first_of("\t\n\r\v\f") != std::string::npos) {
    ids.clear();
    error = model::kTokenIdError;
    return false;
  }
  return model::parse_token_list(text, ids, error);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

// Fills a local table and moves it to `bias` only at the end, so every failure leaves `bias`
// empty. "5:-100,7:1.5" with a vocabulary of 10 gives negative infinity at 5, 1.5 at 7 and 0
// elsewhere.
bool parse_logit_bias(const std::string& text, int64_t vocab_size, std::vector<float>& bias,
                      std::string& error) {
  bias.clear();
  if (text.empty() || vocab_size <= 0) {
    error = "empty logit_bias or invalid vocabulary";
    return false;
  }
  std::vector<float> values(static_cast<size_t>(vocab_size), 0.0f);
  std::vector<bool> seen(static_cast<size_t>(vocab_size), false);
  int64_t banned = 0;
  const char* p = text.c_str();
  const char* end = p + text.size();
  for (;;) {
    // strtoull would skip blanks and take a sign, turning "-1" into a huge number, so the first
    // character must be a digit. This also refuses a trailing comma, which leaves p at the end.
    if (p >= end || !is_digit(*p)) {
      error = "invalid logit_bias token id";
      return false;
    }
    errno = 0;
    char* after = nullptr;
    const unsigned long long id = std::strtoull(p, &after, 10);
    const bool id_ok = errno == 0 && id < static_cast<unsigned long long>(vocab_size);
    // The order matters: `after` is compared with the end before it is read, and id_ok is tested
    // before `seen` is indexed, as an id beyond the vocabulary would index outside the table.
    if (after >= end || *after != ':' || !id_ok || seen[static_cast<size_t>(id)]) {
      error = "logit_bias id outside the vocabulary, repeated, or missing ':'";
      return false;
    }
    const char* value_text = after + 1;
    char* value_end = nullptr;
    const float value = std::strtof(value_text, &value_end);
    // strtof also accepts "nan" and "inf". NaN would pass both range comparisons, so isfinite has
    // to refuse it. An empty value, as in "5:", leaves value_end at value_text.
    if (value_end == value_text || !std::isfinite(value) || value < -100.0f || value > 100.0f ||
        (value_end < end && *value_end != ',')) {
      error = "invalid logit_bias value (expected -100..100)";
      return false;
    }
    seen[static_cast<size_t>(id)] = true;
    if (value == -100.0f) {
      values[static_cast<size_t>(id)] = -std::numeric_limits<float>::infinity();
      ++banned;
    } else {
      values[static_cast<size_t>(id)] = value;
    }
    if (value_end >= end) break;
    p = value_end + 1;
  }
  // Repeated ids were refused above, so `banned` counts distinct tokens and equality means that
  // none is left to sample. With a vocabulary of 2, "0:-100,1:-100" ends here.
  if (banned == vocab_size) {
    error = "logit_bias bans the entire vocabulary";
    return false;
  }
  bias = std::move(values);
  return true;
}

// Has to run before read_options, which only overwrites what the line names. The zero initializers
// of the class would not do: sampling_checks refuses a top_p or penalty_repeat of 0. max_new,
// cursor and is_geni are left alone because parse has already set them.
void Request::set_defaults() {
  temperature = 0.0f;
  top_p = 1.0f;
  top_k = 0;
  seed = 0;
  seed_given = false;
  min_p = 0.0f;
  penalty_repeat = 1.0f;
  penalty_freq = 0.0f;
  penalty_present = 0.0f;
  penalty_last_n = 0;
  tfs = 0.0f;
  typ = 0.0f;
  top_a = 0.0f;
  xtc_p = 0.0f;
  xtc_t = 0.1f;
  dyna_lo = 0.0f;
  dyna_hi = 0.0f;
  dyna_exp = 1.0f;
  sm_f = 0.0f;
  sm_c = 1.0f;
  logit_bias_text.clear();
  logit_bias_given = false;
  // -1 marks "not given" here and for ppl, score and logprobs, because 0 is a usable value for
  // them.
  gprompt = -1;
  reply = -1;
  grammar_text.clear();
  grammar_given = false;
  cvec = 1;
  relax = default_relax();
  ppl = -1;
  ppl_t = 3;
  score = -1;
  score_top = 20;
  clip = 0;
  logprobs = -1;
  bias.clear();
  file.clear();
  ids.clear();
  error_text.clear();
  ids_ok = false;
  text_prompt = false;
  prompt_len = 0;
  grammar.reset();
}

// Reads "key=value" words from the cursor; stops at the first word without "=".
bool Request::read_options(const std::string& text) {
  for (;;) {
    while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    if (cursor >= text.size()) return true;
    size_t end = text.find(' ', cursor);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(cursor, end - cursor);
    const size_t eq = word.find('=');
    // The cursor stays at the start of this word, which parse then takes as the file name or the
    // id list. In "GEN 16 top_k=40 1,2,3" it ends at "1,2,3".
    if (eq == std::string::npos) return true;
    cursor = end;
    const std::string key = word.substr(0, eq);
    const std::string value = word.substr(eq + 1);
    const char* v = value.c_str();
    const float f = std::strtof(v, nullptr);
    // A key given twice keeps its last value, and a key that matches no branch is skipped without
    // an error. Words end at a space, so no value can contain one.
    if (key == "logit_bias") {
      logit_bias_text = value;
      logit_bias_given = true;
    } else if (key == "grammar") {
      grammar_text = value;
      grammar_given = true;
    } else if (key == "reply") {
      reply = read_int64(v);
    } else if (key == "gprompt") {
      gprompt = read_int64(v);
    } else if (key == "cvec") {
      cvec = read_int32(v);
    } else if (key == "temperature") {
      temperature = f;
    } else if (key == "top_p") {
      top_p = f;
    } else if (key == "top_k") {
      top_k = read_checked_int32(v);
    } else if (key == "min_p") {
      min_p = f;
    } else if (key == "penalty_last_n") {
      penalty_last_n = read_checked_int32(v);
    } else if (key == "penalty_repeat") {
      penalty_repeat = f;
    } else if (key == "penalty_freq") {
      penalty_freq = f;
    } else if (key == "penalty_present") {
      penalty_present = f;
    } else if (key == "tfs") {
      tfs = f;
    } else if (key == "typ") {
      typ = f;
    } else if (key == "top_a") {
      top_a = f;
    } else if (key == "xtc_p") {
      xtc_p = f;
    } else if (key == "xtc_t") {
      xtc_t = f;
    } else if (key == "dyna_lo") {
      dyna_lo = f;
    } else if (key == "dyna_hi") {
      dyna_hi = f;
    } else if (key == "dyna_exp") {
      dyna_exp = f;
    } else if (key == "sm_f") {
      sm_f = f;
    } else if (key == "sm_c") {
      sm_c = f;
    } else if (key == "seed") {
      seed = std::strtoull(v, nullptr, 10);
      // Recorded apart from the number, so that an explicit seed=0 can be told from no seed.
      seed_given = true;
    } else if (key == "relax") {
      relax = f;
    } else if (key == "logprobs") {
      logprobs = read_checked_int32(v);
    } else if (key == "clip") {
      clip = read_int32(v);
    } else if (key == "ppl") {
      ppl = read_int32(v);
    } else if (key == "ppl_t") {
      ppl_t = read_int32(v);
    } else if (key == "score") {
      score = read_int64(v);
    } else if (key == "score_top") {
      score_top = read_int32(v);
    }
  }
}

// Reports the first failing check only. Ranges are written as a negated "inside" test, so NaN,
// which fails every ordered comparison, is refused as well; top_p needs no finite() for that
// reason.
Flow Request::sampling_checks() {
  const char* fail = nullptr;
  // tfs and typ are off at both 0 and 1, so only values strictly between count as filters. These
  // flags are computed before the ranges are checked, but decide nothing until the branches after
  // those checks.
  const bool list_filter =
      (tfs > 0.0f && tfs < 1.0f) || (typ > 0.0f && typ < 1.0f) || top_a > 0.0f || xtc_p > 0.0f;
  const bool dynamic = dyna_lo != dyna_hi || sm_f > 0.0f;
  const bool extra = list_filter || dynamic;
  if (!(finite(temperature) && temperature >= 0.0f)) {
    fail = "temperature: a number >= 0";
  } else if (!(top_p > 0.0f && top_p <= 1.0f)) {
    fail = "top_p: 0 < top_p <= 1";
  } else if (top_k < -1) {
    fail = "top_k: an integer >= 0 (0 or -1 = off)";
  } else if (!(min_p >= 0.0f && min_p <= 1.0f)) {
    fail = "min_p: 0 <= min_p <= 1";
  } else if (penalty_last_n < 0 || penalty_last_n > kPenaltyWindow) {
    fail = "penalty_last_n: 0 to the engine's penalty window (4096)";
  } else if (!(finite(penalty_repeat) && penalty_repeat > 0.0f)) {
    fail = "penalty_repeat: a number > 0";
  } else if (!finite(penalty_freq) || !finite(penalty_present)) {
    fail = "penalty_freq, penalty_present: numbers";
  } else if (!(finite(tfs) && tfs >= 0.0f && tfs <= 1.0f)) {
    fail = "tfs: 0 <= tfs <= 1 (0 or 1 = off)";
  } else if (!(finite(typ) && typ >= 0.0f && typ <= 1.0f)) {
    fail = "typ: 0 <= typical <= 1 (0 or 1 = off)";
  } else if (!(finite(top_a) && top_a >= 0.0f && top_a <= 1.0f)) {
    fail = "top_a: 0 <= top_a <= 1";
  } else if (!(finite(xtc_p) && xtc_p >= 0.0f && xtc_p <= 1.0f)) {
    fail = "xtc_p: 0 <= xtc_p <= 1";
  } else if (!(finite(xtc_t) && xtc_t >= 0.0f && xtc_t <= 0.5f)) {
    fail = "xtc_t: 0 <= xtc_t <= 0.5";
  } else if (!(finite(dyna_lo) && finite(dyna_hi) && dyna_lo >= 0.0f && dyna_hi >= 0.0f)) {
    fail = "dyna_lo, dyna_hi: numbers >= 0";
  } else if (!(finite(dyna_exp) && dyna_exp >= 0.0f)) {
    fail = "dyna_exp: a number >= 0";
  } else if (!(finite(sm_f) && sm_f >= 0.0f)) {
    fail = "sm_f: a number >= 0";
  } else if (!finite(sm_c)) {
    fail = "sm_c: a number";
  } else if (extra && !runtime->options.more_samplers) {
    // From here on the rules combine options, and they rely on the single values having passed
    // above.
    fail = "tfs, typ, top_a, xtc_p, dyna_*, sm_f: start the engine with --more-samplers on";
  } else if (list_filter && !(top_k >= 1 && top_k <= 64)) {
    // top_k defaults to 0, so a request with tfs=0.9 and no top_k is refused here.
    fail = "tfs, typ, top_a, xtc_p: the list filters need top_k 1..64";
  } else if (!list_filter && dynamic && !(top_k >= 1 && top_k <= 64)) {
    fail = "dyna_lo/dyna_hi, sm_f: the dynamic temperature needs top_k 1..64";
  } else if (!(relax >= 0.0f && relax <= 1.0f)) {
    fail = "relax: 0..1";
  } else if (logprobs < -1 || logprobs > 64) {
    fail = "logprobs: 0 to 64 alternatives (-1 = off)";
  }
  if (fail == nullptr) return Flow::next;
  platform::protocol_printf("ERR sampling %s\n", fail);
  return Flow::done;
}

// Takes "@n" for a tokenized prompt, "#n" for a held one, "#n+ids" for a held one with more ids,
// or a plain list. It returns Flow::next even on failure; parse must look at ids_ok and
// error_text.
Flow Request::read_id_list(const std::string& text) {
  while (cursor < text.size() && text[cursor] == ' ') ++cursor;
  const char first = cursor < text.size() ? text[cursor] : '\0';
  if (first == '@') {
    const uint64_t number = std::strtoull(text.c_str() + cursor + 1, nullptr, 10);
    std::lock_guard<std::mutex> lock(runtime->mutex);
    const auto found = runtime->text_prompts.find(number);
    if (found == runtime->text_prompts.end()) {
      error_text = "the tokenized prompt is gone";
    } else {
      ids.assign(found->second.begin(), found->second.end());
      // Removes this entry and everything ahead of it in the container, so a tokenized prompt can
      // be taken only once and passed-over ones do not pile up.
      runtime->text_prompts.erase(runtime->text_prompts.begin(), std::next(found));
      ids_ok = true;
      text_prompt = true;
    }
  } else if (first == '#') {
    char* after = nullptr;
    const uint64_t number = std::strtoull(text.c_str() + cursor + 1, &after, 10);
    std::vector<int32_t> held;
    bool present = false;
    {
      std::lock_guard<std::mutex> lock(runtime->mutex);
      const auto found = runtime->held_prompts.find(number);
      if (found != runtime->held_prompts.end()) {
        // Copies under the lock and leaves the entry in place, so the same held prompt can serve
        // further requests; the widening to 64 bits happens after the lock is released.
        held = found->second.ids;
        present = true;
      }
    }
    if (!present) {
      error_text = "the held prompt is gone";
    } else {
      ids.assign(held.begin(), held.end());
      if (*after == '+') {
        std::vector<int64_t> extra;
        ids_ok = parse_request_ids(std::string(after + 1), extra, error_text);
        if (ids_ok && !extra.empty()) {
          // The reply is taken to start where the held prompt ends, unless reply= said otherwise.
          // A held prompt of 100 tokens with "+5,6" gives 102 ids and reply 100.
          if (reply < 0) reply = static_cast<int64_t>(held.size());
          ids.insert(ids.end(), extra.begin(), extra.end());
        }
      } else {
        ids_ok = true;
      }
    }
  } else {
    ids_ok = parse_request_ids(text.substr(cursor), ids, error_text);
  }
  return Flow::next;
}

// Needs prompt_len, ids and the parsed bias, so parse calls it after all three are set. A null
// grammar with an empty error means the request goes on unconstrained.
Flow Request::setup_grammar() {
  if (!grammar_given) return Flow::next;
  if (!runtime->options.grammar) {
    platform::log_warning("trevik grammar",
                          "the request has a grammar but this engine runs with --grammar off; ignored");
    return Flow::next;
  }
  std::string error;
  try {
    grammar = std::make_unique<grammar::SlotGrammar>(runtime->grammar_vocab);
    // Splits ids into the prompt and the reply tokens already generated. With prompt_len 100,
    // gprompt=80 gives g=80 and ids 80 to 99 are replayed through the grammar; a gprompt of 0,
    // below 0 or of 100 and more leaves nothing to replay.
    const int64_t g = gprompt > 0 && gprompt < prompt_len ? gprompt : prompt_len;
    if (!grammar->setup(grammar_text, ids.data(), static_cast<size_t>(g), error)) {
      grammar.reset();
    } else if (grammar->on() && g < prompt_len) {
      // Replays in pieces so that progress is reported between them: 10000 tokens go as 4096, 4096
      // and 1808.
      constexpr int64_t kPiece = 4096;
      for (int64_t from = g; from < prompt_len; from += kPiece) {
        const int32_t count = static_cast<int32_t>(std::min(kPiece, prompt_len - from));
        // Only -1 counts as full acceptance; any other result ends the replay and the request.
        if (grammar->accept_tokens(ids.data() + from, count, 0, true) != -1) {
          error = "the tokens already generated do not satisfy the grammar";
          grammar.reset();
          break;
        }
        platform::progress_step();
      }
    } else if (!grammar->on()) {
      // A grammar that turned out to be off is dropped, so a non-null pointer stands for an active
      // one.
      grammar.reset();
    }
    // A grammar that admits no first token (an empty range, an id outside the vocabulary, or
    // every token it takes banned by the bias) could only end the reply at once.
    std::vector<float> row;
    if (grammar != nullptr && error.empty() && !grammar->build_mask(bias, false, row)) {
      error = "no token is allowed here (" + grammar->status_text() + ")";
      grammar.reset();
    }
  } catch (const grammar::GrammarLimitError& limit) {
    // Covers the setup, the replay and the mask alike: a limit hit in any of them ends this
    // request with an ERR line instead of leaving parse as an exception.
    error = limit.what();
    grammar.reset();
  }
  if (error.empty()) return Flow::next;
  platform::protocol_printf("ERR grammar: %s\n", error.c_str());
  return Flow::done;
}

// The order is fixed: max_new, defaults, options, checks, bias, file, ids, grammar. Each part
// starts at the cursor the one before left or uses values it set. A refusal writes its ERR line
// and returns Flow::done.
Flow Request::parse() {
  // Both flags and the error text are cleared first, so nothing left by an earlier request acts on
  // this one.
  runtime->stop_flag.exchange(false);
  runtime->ram_critical.exchange(false);
  runtime->error.clear();
  platform::progress_step();
  const std::string& text = runtime->line;
  if (text.size() >= 5 && text.compare(0, 5, "GENI ") == 0) {
    is_geni = true;
    cursor = 5;
  } else if (text.size() >= 4 && text.compare(0, 4, "GEN ") == 0) {
    is_geni = false;
    cursor = 4;
  } else {
    platform::protocol_printf("ERR %s\n", kExpectedRequest);
    return Flow::done;
  }
  char* after = nullptr;
  errno = 0;
  // Without digits this gives 0 and leaves the cursor in place; the test for max_new below 1 then
  // refuses the line. A number beyond 64 bits saturates and is left to the context check.
  max_new = std::strtoll(text.c_str() + cursor, &after, 10);
  cursor = static_cast<size_t>(after - text.c_str());
  set_defaults();
  read_options(text);
  if (sampling_checks() != Flow::next) return Flow::done;
  if (logit_bias_given) {
    std::string reason;
    if (runtime->options.slots > 0 && !runtime->engine_flag()) {
      platform::protocol_printf("ERR logit_bias: %s\n", "continuous batching is not supported");
      return Flow::done;
    }
    if (!parse_logit_bias(logit_bias_text, runtime->vocab_size, bias, reason)) {
      platform::protocol_printf("ERR logit_bias: %s\n", reason.c_str());
      return Flow::done;
    }
  }
  if (is_geni) {
    while (cursor < text.size() && text[cursor] == ' ') ++cursor;
    const size_t space = text.find(' ', cursor);
    // The file name must be followed by a space and the ids. Without one, `file` stays empty and
    // the request is refused below.
    if (space != std::string::npos) {
      file = text.substr(cursor, space - cursor);
      cursor = space;
    }
  }
  read_id_list(text);
  if (max_new < 1 || (is_geni && file.empty()) || !ids_ok || ids.empty()) {
    // An error from the id list comes first, then an empty prompt, and "max_new" is the fallback.
    const char* reason = !error_text.empty()                     ? error_text.c_str()
                         : max_new >= 1 && ids_ok && ids.empty() ? "prompt is empty"
                                                                 : "max_new";
    platform::protocol_printf("ERR bad request: %s\n", reason);
    return Flow::done;
  }
  // Set before setup_grammar, which measures gprompt against it.
  prompt_len = static_cast<int64_t>(ids.size());
  if (setup_grammar() != Flow::next) return Flow::done;
  stopped_early = false;
  emitted = 0;
  if (is_geni && !runtime->options.vision) {
    platform::protocol_printf("ERR this engine was started without --vision or --vision-external\n");
    return Flow::done;
  }
  return Flow::next;
}

}  // namespace trevik::program::serve
