// The solo decode loop: one window at a time on the request's session, the
// current token followed by the drafter's drafts; the accepted rows are
// checked against the grammar, written as T (and P) lines and committed, and
// the next window is drafted while the lines are written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "platform/flight_recorder.h"
#include "platform/gpu/device_query.h"
#include "platform/log.h"
#include "platform/progress_record.h"
#include "platform/trace_settings.h"
#include "model/draft_tuner.h"
#include "program/serve/ppl_gate.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"
#include "model/token_history.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kGrammarTag = "trevik grammar";

// The link a session runs once while it drafts.
class EmitLink : public model::DraftLink {
 public:
  // The callable passed in by decode_loop captures its locals by reference, so a session must not
  // keep the link for longer than the draft call; decode_loop detaches it straight after.
  explicit EmitLink(std::function<void()> emit) : emit_(std::move(emit)) {}
  void run() override {
    ran = true;
    emit_();
  }
  bool ran = false;

 private:
  std::function<void()> emit_;
};

}  // namespace

// Entry 0 is the written token and the following entries are the alternatives, up to the first
// negative id. Tokens 42 at -0.1 and 7 at -2.5 give " 42 -0.100000 7:-2.500000"; the leading space
// separates the text from the P that the caller prints. A value that is not finite becomes -9999,
// so no "inf" or "nan" reaches the protocol.
std::string logprob_text(const model::TokenLogprob* row, int32_t alternatives) {
  auto value = [](float v) { return std::isfinite(v) ? static_cast<double>(v) : -9999.0; };
  std::string out = platform::format_string(" %d %.6f", row[0].id, value(row[0].logprob));
  const int32_t n = std::min(alternatives, model::kLogprobPairs - 1);
  for (int32_t k = 1; k <= n; ++k) {
    if (row[k].id < 0) break;
    out += platform::format_string(" %d:%.6f", row[k].id, value(row[k].logprob));
  }
  return out;
}

// A grammar that exceeds its limits ends this request with an ERR line and Flow::done, not the
// engine. Other exceptions pass through.
Flow SessionRequest::decode() {
  try {
    return decode_loop();
  } catch (const grammar::GrammarLimitError& limit) {
    platform::protocol_printf("ERR grammar: %s\n", limit.what());
    return Flow::done;
  }
}

// Runs the first `rows` tokens of window_in and leaves one pick per row in window_out. On failure
// window_no_room and window_refused let the caller tell a request that cannot be served from a
// broken engine, and window_error holds the text for the ERR line.
bool SessionRequest::run_window(int32_t rows, bool check_drafts) {
  // With -1 the caller finds the accepted rows itself by comparing window_out with window_in.
  device_accepted = -1;
  model::DecodeRequest request;
  request.tokens = window_in.data();
  request.count = rows;
  request.position = position;
  // Both ways of asking point at window_out, so the caller reads row 0's pick from the same place
  // whether the window had one row or several.
  if (rows == 1) {
    request.last_pick = window_out.data();
  } else {
    request.picks = window_out.data();
  }
  // The window's first row draws at the reply's token count, each later row one on.
  sampler.counter = static_cast<uint64_t>(reply_tokens);
  request.sampler = &sampler;
  request.check_drafts = check_drafts;
  if (penalty_n > 0) {
    request.history = penalty_rows.data();
    request.history_count = penalty_n;
  }
  const model::Result result = session().decode_window(request);
  window_no_room = result.code == model::Result::kNoFit;
  window_refused = result.code == model::Result::kRefused;
  if (window_no_room) platform::log_warning(kServeTag, "%s", result.message.c_str());
  if (!result.ok()) window_error = result.message;
  return result.ok();
}

bool SessionRequest::exact_logits(int32_t row, std::vector<float>& out) {
  // copy_logits writes through a bare pointer, so the vector must have a place for the whole
  // vocabulary before the call.
  out.assign(static_cast<size_t>(runtime->vocab_size), 0.0f);
  return session().copy_logits(row, out.data()).ok();
}

// At the top of each round `position` is the place of current_token, which is chosen but not yet
// in the session. Row i of a window feeds window_in[i] and yields window_out[i], the token that
// follows it. Committing n rows therefore stores window_in[0] to window_in[n-1], and
// window_out[n-1] becomes the next current token.
Flow SessionRequest::decode_loop() {
  Runtime& rt = *runtime;
  model::ModelSession& s = session();
  const int32_t window_max = std::max(s.window_rows(), 1);
  // A scoring run's windows may hold up to ppl_t rows, beyond the drafting window.
  const size_t buffer_rows = static_cast<size_t>(std::max(window_max, gate != nullptr ? ppl_t : 1));
  position = decode_from;
  current_token = prompt32[static_cast<size_t>(decode_from)];
  generated = drafts_proposed = drafts_accepted = windows = 0;
  window_in.assign(buffer_rows, 0);
  window_out.assign(buffer_rows, 0);
  history.clear();
  // Room for the prompt, the longest reply and one window is reserved first, so the inserts after
  // each commit need not reallocate. The history starts with the tokens before decode_from, since
  // the token at decode_from enters with the first committed window.
  history.reserve(static_cast<size_t>(max_new + prompt_len) + buffer_rows);
  history.assign(prompt32.begin(), prompt32.begin() + decode_from);
  finish_word = "length";
  // When part of the reply is already in the prompt, the sampler's counter must go on from there:
  // a prompt of 100 tokens whose reply starts at 90 begins at 10. A reply start outside the prompt
  // begins at 0.
  reply_tokens = reply > 0 && reply < prompt_len ? prompt_len - reply : 0;
  draft_count = 0;
  suffix_extended = false;
  drafted.assign(static_cast<size_t>(window_max), 0);
  suffix_drafted.assign(static_cast<size_t>(window_max), 0);
  draft_probs.assign(static_cast<size_t>(window_max), 0.0f);
  TokenHistory* lookup = rt.token_history.get();
  if (!rt.solo_tuner) {
    rt.solo_tuner =
        std::make_unique<DraftTuner>(s.window_rows(), 0.03, !rt.options.reproducible, s.tier_fill(0, 0, 0));
  }
  DraftTuner& tuner = *rt.solo_tuner;
  if (lookup != nullptr) lookup->reset(prompt32.data(), prompt_len);
  decode_start = now_ns();
  tier_baseline = s.tier_stats();
  const std::string& log_path = platform::trace_settings().draft_log;
  // The flag is set before the attempt, so a path that cannot be opened is tried once per runtime
  // and not again for each request.
  if (!log_path.empty() && !rt.draft_log_tried) {
    rt.draft_log_tried = true;
    rt.draft_log = std::fopen(log_path.c_str(), "a");
  }
  if (rt.draft_log != nullptr) {
    std::fprintf(rt.draft_log, "R temp=%g S=%d\n", static_cast<double>(temperature), s.window_rows());
    std::fflush(rt.draft_log);
  }
  if (read_stopped) {
    finish_word = "cancel";
    return Flow::next;
  }
  const bool greedy = temperature <= 0.0f;
  const bool grammar_on = grammar != nullptr && grammar->on();
  std::vector<int64_t> accept_ids(buffer_rows);
  std::vector<model::TokenLogprob> logprob_rows;
  std::vector<std::string> p_texts;
  bool first_window = true;
  // Gap meter figures: the previous window's emission end and the input-wait
  // total at the previous record.
  int64_t last_emit_end = -1;
  double idle_mark = rt.input_wait_ms;
  const int32_t usage_slot = std::max(slot, 0);
  const bool scoring = gate != nullptr;
  const int64_t text_len = scoring ? static_cast<int64_t>(gate->tokens.size()) : 0;
  // A scoring request forces its text and never stops at an end id.
  auto is_end = [&](int32_t id) {
    return !scoring &&
           std::find(rt.end_ids.begin(), rt.end_ids.end(), static_cast<int64_t>(id)) != rt.end_ids.end();
  };
  while (generated < max_new && !own_session) {
    // 1. Window length.
    const bool no_probs = draft_count > 0 && draft_probs[0] > 1.5f;
    int32_t rows = 1;
    if (scoring) {
      // The last token of the text has no successor to be scored against, so 10 tokens give 9
      // rows. At position 6 with a ppl_t of 8 the window gets min(10 - 6 - 1, 8) = 3 rows.
      if (position >= text_len - 1) break;
      rows = static_cast<int32_t>(std::min<int64_t>(text_len - position - 1, ppl_t));
    } else if (!first_window) {
      rows = no_probs
                 ? std::min(rows_to_boundary(), draft_count + 1)
                 : std::min(rows_to_boundary(), tuner.length_from_probs(draft_probs.data(), draft_count));
      rows = std::max(rows, 1);
    }
    // 2. The token history's continuation instead of the drafter's.
    bool use_suffix = false;
    int32_t match = 0;
    if (lookup != nullptr && !first_window && !scoring) {
      const int32_t n = std::min(rows_to_boundary(), window_max);
      if (n > 1) {
        const int32_t b = lookup->longest_suffix_match(n - 1, suffix_drafted.data());
        match = lookup->last_match;
        // A match of 8 tokens or more counts as strong only when the drafter has nothing better to
        // offer: no drafts, no probabilities, or a first probability below 0.85.
        const bool strong = match > 7 && (no_probs || draft_count == 0 || draft_probs[0] < 0.85f);
        // When both sources have drafts but differ in the first token, the history wins only on a
        // strong match. A match of 9 beats a drafter at 0.70 but not one at 0.90. If the first
        // tokens agree, the tuner's plan alone decides.
        if (b > 0 && !(draft_count > 0 && drafted[0] != suffix_drafted[0] && !strong)) {
          const std::pair<bool, int32_t> plan =
              no_probs ? tuner.plan_length(rows, b, match)
                       : tuner.plan_from_probs(draft_probs.data(), draft_count, b, match);
          if (plan.first) {
            rows = std::min(n, plan.second);
            use_suffix = true;
          }
        }
      }
    }
    const int64_t plan_mark = now_ns();
    if (position + rows > rt.options.max_context) break;
    // 4. Fill the window.
    window_in[0] = current_token;
    // Row 0 is the current token, so draft i - 1 goes to row i.
    const std::vector<int32_t>& source = use_suffix ? suffix_drafted : drafted;
    for (int32_t i = 1; i < rows; ++i) window_in[static_cast<size_t>(i)] = source[static_cast<size_t>(i - 1)];
    bool drafter_window = !use_suffix;
    int32_t model_drafts = use_suffix ? 0 : rows - 1;
    bool grammar_trimmed = false;
    // 5. Grammar vetting of the drafts.
    if (grammar_on && !scoring && !first_window && rows > 1 && (use_suffix || draft_count < 1 || !no_probs)) {
      const int32_t cap = static_cast<int32_t>(
          std::min<int64_t>({window_max, rows_to_boundary(), rt.options.max_context - position}));
      if (cap > 1) {
        // This bounds what the grammar may add to the reply: with max_new 100 and 97 tokens
        // written it is 2, one place being kept for the token the window yields anyway.
        const int32_t extra =
            static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(max_new - generated - 1, 0), cap - 1));
        int32_t u = 0;
        if (use_suffix || greedy) {
          // u counts the leading drafts that are likely to be accepted together. Rates of 0.9, 0.8
          // and 0.7 give products of 0.9, 0.72 and 0.504, so the loop stops at the third and u is
          // 2.
          double product = 1.0;
          for (int32_t i = 0; i < rows - 1; ++i) {
            product *= use_suffix ? tuner.length_accept_rate(match)
                                  : tuner.prob_accept_rate(draft_probs[static_cast<size_t>(i)]);
            if (product < 0.6) break;
            ++u;
          }
        }
        grammar::DraftVerdict verdict;
        grammar->vet_draft(verdict, window_in.data() + 1, rows - 1, extra, s.drafting(), use_suffix || greedy,
                           true, u);
        // The verdict counts drafts without the current token, hence the added 1. model_drafts
        // keeps just the accepted drafts of the drafter, so the tuner is not credited with forced
        // tokens, and a window holding forced tokens no longer counts as a drafter window.
        if (verdict.refused || verdict.forced_added) {
          rows = std::min(verdict.total, window_max - 1) + 1;
          grammar_trimmed = true;
          if (!use_suffix) model_drafts = verdict.accepted;
          if (verdict.forced_added) drafter_window = false;
        }
      }
    }
    // 6. A scoring request's rows carry its text.
    if (scoring) {
      for (int32_t m = 0; m < rows; ++m)
        window_in[static_cast<size_t>(m)] = gate->tokens[static_cast<size_t>(position + m)];
    }
    // 7. KV room.
    const int64_t kv_mark = now_ns();
    // Room is secured before the window touches the session. A result of 1 ends the reply quietly
    // with what has been written, while 2 is an engine error.
    const int32_t room = conversation_room(rows, position);
    const double kv_ms = static_cast<double>(now_ns() - kv_mark) / 1e6;
    if (room == 1) break;
    if (room == 2) {
      platform::protocol_printf("ERR %s\n", rt.error.c_str());
      return Flow::fatal;
    }
    // 8. Penalty windows.
    if (penalty_n > 0) {
      // Each row gets its own block of penalty_n tokens, filled from the right with -1 in unused
      // places. With penalty_n 4, a history of {3} and a window of {5, 8}, row 0 gets -1 -1 3 5
      // and row 1 gets -1 3 5 8. Later drafts are kept out because a row's pick must not depend on
      // tokens that follow it.
      penalty_rows.assign(static_cast<size_t>(penalty_n) * static_cast<size_t>(rows), -1);
      for (int32_t m = 0; m < rows; ++m) {
        std::vector<int32_t> seen(history.begin(), history.end());
        seen.insert(seen.end(), window_in.begin(), window_in.begin() + m + 1);
        const size_t take = std::min(static_cast<size_t>(penalty_n), seen.size());
        std::copy(seen.end() - static_cast<std::ptrdiff_t>(take), seen.end(),
                  penalty_rows.begin() +
                      static_cast<std::ptrdiff_t>(static_cast<size_t>(m) * penalty_n + penalty_n - take));
      }
    }
    // 9-11. Run the window, its host spans booked to this thread.
    const int64_t window_mark = now_ns();
    double waits_before[6] = {0, 0, 0, 0, 0, 0};
    double waits_after[6] = {0, 0, 0, 0, 0, 0};
    rt.mark_counters();
    const bool detail = s.host_waits(waits_before);
    double window_ms = 0.0;
    bool window_ok = false;
    {
      // The previous booking is put back as soon as the window has run, and the block closes the
      // span there, so the grammar work and the output below are not counted as window time.
      const uint8_t booking = core::set_span_booking(1);
      platform::TraceSpan span(platform::TraceKind::decode_window, &window_ms);
      window_ok = run_window(rows, drafter_window && !scoring && rows > 1);
      core::set_span_booking(booking);
    }
    if (detail) s.host_waits(waits_after);
    if (!window_ok) {
      platform::protocol_printf("ERR %s\n", window_error.c_str());
      // A lack of room or a refusal concerns this request alone; any other failure leaves the
      // session in doubt and stops the engine.
      return window_no_room || window_refused ? Flow::done : Flow::fatal;
    }
    if (device_accepted >= 1) {
      for (int32_t i = 1; i <= device_accepted; ++i)
        window_in[static_cast<size_t>(i)] = window_out[static_cast<size_t>(i - 1)];
    }
    // 12. Accepted rows.
    int32_t last = 0;
    if (device_accepted >= 0) {
      last = device_accepted;
    } else {
      // A draft holds when the row before it picked the same token. With window_in {5, 8, 9, 4}
      // and window_out {8, 9, 3, 7} the first two drafts hold and the third does not, so last is
      // 2. Rows 0 to 2 are good, the tokens 8, 9 and 3 are written, and row 3 was computed from a
      // wrong input.
      while (last < rows - 1 &&
             window_out[static_cast<size_t>(last)] == window_in[static_cast<size_t>(last + 1)])
        ++last;
    }
    // The two differ only when the grammar ends the reply at row 0: last then becomes -1, for
    // nothing to write, while drafting_last stays at 0 for the log.
    int32_t drafting_last = last;
    // The rows that would be written from row 0 to row `upto`.
    auto written = [&](int32_t upto) {
      int32_t t = 0;
      // An end id is counted and stops the count, and max_new caps it. With 8 of 10 tokens written
      // and four rows accepted, the result is 2.
      while (t <= upto && generated + t < max_new) {
        const bool end = is_end(window_out[static_cast<size_t>(t)]);
        ++t;
        if (end) break;
      }
      return t;
    };
    // 15. Scoring rows: each row's exact logits go to the gate; the row's
    // output is the text's next token.
    if (scoring) {
      for (int32_t m = 0; m < rows; ++m) {
        std::vector<float> logits;
        bool ok = exact_logits(m, logits);
        if (ok) ok = gate->score(position + m, std::move(logits), rt.error);
        if (!ok) {
          // The gate's own texts already name it.
          const std::string why = rt.error.empty() ? "the head logits copy failed" : rt.error;
          platform::protocol_printf("ERR %s%s\n", why.rfind("ppl: ", 0) == 0 ? "" : "ppl: ", why.c_str());
          return Flow::fatal;
        }
        window_out[static_cast<size_t>(m)] = gate->tokens[static_cast<size_t>(position + m + 1)];
      }
      // The text is forced, so all rows are kept whatever the model would have picked.
      last = rows - 1;
      drafting_last = last;
    }
    // 13. Grammar check of the accepted rows.
    if (grammar_on && !scoring) {
      const bool may_continue = device_accepted < 0;
      int32_t start = 0;
      bool counting = true;
      // Each pass checks the rows not yet checked. A refused row r gets a new token drawn under
      // the grammar's mask, and the rows after it are dropped unless that token happens to be the
      // draft already fed to row r + 1. The counting flag is true for the first pass alone, so a
      // window is not counted twice.
      while (true) {
        const int32_t t = written(last);
        int32_t refused = -1;
        if (start < t) {
          for (int32_t i = 0; i < t; ++i)
            accept_ids[static_cast<size_t>(i)] = window_out[static_cast<size_t>(i)];
          refused = grammar->accept_tokens(accept_ids.data(), t, start, counting);
        }
        counting = false;
        if (refused < 0) break;
        const int32_t r = refused;
        int32_t drawn = -1;
        const int32_t code = grammar->masked_draw(
            bias,
            [&](const std::vector<float>& added, int32_t& token) {
              return session().resample_row(r, added.data(), &token).ok();
            },
            [&](std::vector<float>& logits) { return exact_logits(r, logits); }, drawn);
        if (code == grammar::kDrawFailed) {
          platform::protocol_printf("ERR %s\n",
                                    rt.error.empty() ? "the masked draw failed" : rt.error.c_str());
          return Flow::fatal;
        }
        // The grammar allows no further token here, so row r is not written and last steps back
        // before it. For r = 0 this makes last -1, which the steps below must allow for.
        if (code == grammar::kDrawReplyEnds) {
          grammar_ended = true;
          last = r - 1;
          drafting_last = std::max(0, r - 1);
          break;
        }
        window_out[static_cast<size_t>(r)] = drawn;
        last = r;
        drafting_last = r;
        ++masked_resamples;
        bool end_before = false;
        for (int32_t i = 0; i <= r; ++i)
          end_before = end_before || is_end(window_out[static_cast<size_t>(i)]);
        // The later rows stay valid if the drawn token is the one they were computed from. With
        // window_in {5, 8, 9, 4} and window_out {6, 9, 4, 2}, a refused 6 replaced by 8 matches
        // window_in[1], so acceptance runs on to row 3 and the check resumes at row 1. An end id
        // or a full reply rules this out.
        if (!(may_continue && r + 1 < rows && drawn == window_in[static_cast<size_t>(r + 1)] && !end_before &&
              generated + r + 1 < max_new))
          break;
        last = r + 1;
        while (last < rows - 1 &&
               window_out[static_cast<size_t>(last)] == window_in[static_cast<size_t>(last + 1)])
          ++last;
        drafting_last = last;
        start = r + 1;
      }
    }
    // 14. Log-probabilities.
    p_texts.clear();
    // The read comes after the grammar check because a masked draw may have replaced a token, and
    // the P line must describe the token that is really written. It also comes before keep_rows,
    // while the window's rows are still at hand.
    if (logprobs >= 0 && !scoring && last >= 0) {
      logprob_rows.assign(static_cast<size_t>(last + 1) * model::kLogprobPairs, model::TokenLogprob{});
      const model::Result read =
          s.row_logprobs(0, last + 1, window_out.data(), logprobs, logprob_rows.data());
      if (read.code == model::Result::kRefused) {
        // A model that keeps no logits refuses the request, not the engine.
        platform::protocol_printf("ERR logprobs: %s\n", read.message.c_str());
        return Flow::done;
      }
      if (!read.ok()) {
        platform::protocol_printf("ERR logprobs: the head logits read failed\n");
        return Flow::fatal;
      }
      for (int32_t i = 0; i <= last; ++i)
        p_texts.push_back(
            logprob_text(logprob_rows.data() + static_cast<size_t>(i) * model::kLogprobPairs, logprobs));
    }
    // 16. Commit count.
    const int32_t j = last >= 0 ? written(last) : 0;
    bool end_in = false;
    for (int32_t i = 0; i < j; ++i) end_in = end_in || is_end(window_out[static_cast<size_t>(i)]);
    // Rows behind an end id or beyond max_new must not stay in the session. If rows 0 to 3 were
    // accepted and row 1 picked an end id, j is 2 and two rows are kept.
    int32_t commit = (scoring || j < 1 || (!end_in && generated + j < max_new)) ? last + 1 : j;
    bool go_on = !(end_in || generated + j >= max_new);
    if (grammar_ended) {
      // With last at -1 the count would be 0, yet row 0 fed a token that was already part of the
      // conversation, so that row is kept.
      commit = std::max(1, commit);
      go_on = false;
    }
    // 17. The probabilities of the drafts this window used.
    used_probs.clear();
    // These are copied now because drafting the next window overwrites draft_probs, while the log
    // and the tuner need the old values at the end of the round.
    if (!use_suffix && model_drafts >= 1) {
      used_probs.assign(draft_probs.begin(), draft_probs.begin() + std::min(draft_count, model_drafts));
    }
    // 18. Commit.
    const int64_t commit_mark = now_ns();
    reply_tokens += commit;
    model::ModelSession* self = &s;
    const model::Result kept = s.keep_rows(&self, &commit, 1);
    if (!kept.ok()) {
      rt.error = kept.message;
      platform::protocol_printf("ERR %s\n", kept.message.c_str());
      return Flow::fatal;
    }
    // The inputs are recorded, not the picks. The last pick is still outside the session and joins
    // the history as window_in[0] of the next committed window.
    history.insert(history.end(), window_in.begin(), window_in.begin() + commit);
    // 19. Statistics.
    drafts_proposed += rows - 1;
    drafts_accepted += std::max(last, 0);
    ++windows;
    // The emission step: the lines of rows 0 to `last`, once.
    bool emitted_lines = false;
    bool end_emitted = false;
    int64_t emit_end = 0;
    double emit_ms = 0.0;
    const int64_t generated_before = generated;
    // The session may run this through the link while it drafts, and the loop calls it again
    // afterwards to cover the cases where it did not; the flag makes the later calls do nothing.
    // Each P line precedes its T line, and one flush sends the whole window to the client.
    auto emit = [&] {
      if (emitted_lines) return;
      emitted_lines = true;
      const int64_t emit_start = now_ns();
      for (int32_t i = 0; i <= last; ++i) {
        if (generated >= max_new || end_emitted) break;
        if (logprobs >= 0 && !scoring)
          platform::protocol_printf("P%s\n", p_texts[static_cast<size_t>(i)].c_str());
        const int32_t id = window_out[static_cast<size_t>(i)];
        platform::protocol_printf("T %d\n", id);
        platform::progress_step();
        ++generated;
        if (lookup != nullptr) lookup->append(&id, 1);
        if (is_end(id)) end_emitted = true;
      }
      std::fflush(stdout);
      emit_end = now_ns();
      emit_ms = static_cast<double>(emit_end - emit_start) / 1e6;
      if (platform::trace_recording())
        platform::trace_emit(false, emit_start, emit_end, static_cast<uint8_t>(platform::TraceKind::emit), 0, -1);
    };
    // 20. Draft the next window while the lines are written.
    draft_count = 0;
    suffix_extended = false;
    bool drafted_early = false;
    if (scoring) go_on = false;  // a scoring window is not drafted
    if (go_on && window_max >= 2 && lookup != nullptr && drafting_last >= 0) {
      // A long, reliable history match skips the drafter.
      int32_t early_match = 0;
      // The accepted tokens are passed in because emit has not yet appended them to the history.
      // Skipping the drafter takes a match of 16, at least 8 drafts and an expected rate of 0.9;
      // the next round then looks its drafts up again, as draft_count stays 0.
      const int32_t m = lookup->draft(window_out.data(), drafting_last + 1, window_max - 1,
                                      suffix_drafted.data(), &early_match);
      drafted_early = early_match >= 16 && m >= 8 && tuner.length_accept_rate(early_match) >= 0.9;
    }
    if (go_on && window_max >= 2 && !drafted_early && drafting_last >= 0) {
      // The request follows the length of the window just run, with a floor of 2 so that a one-row
      // window can grow again. With window_max 8, windows of 1, 5 and 8 rows ask for 2, 5 and 7
      // drafts.
      const int32_t k = std::min(window_max - 1, std::max(rows, 2));
      EmitLink link(emit);
      s.attach_link(&link);
      model::DraftRequest request;
      request.last_token = window_out[static_cast<size_t>(drafting_last)];
      // The draft starts behind the last accepted pick: at position 100 with drafting_last 2, that
      // pick has place 103, which is also where the next window begins.
      request.position = position + drafting_last + 1;
      request.most = k;
      const model::Result drafted_result = s.draft(request);
      s.attach_link(nullptr);
      if (drafted_result.code == model::Result::kOk) {
        // If the session did not run the link, the lines go out here, before draft_end, so the
        // client need not wait for the drafter to finish.
        emit();
        // Whether the drafter goes on past the rows it drafted: the tuner's call, except
        // that with the history on a block with no draft yet always goes on.
        const model::DraftNext go_on_drafting = [&](const float* probs, int32_t count, int32_t limit) {
          if (lookup != nullptr && count == 0) return true;
          return tuner.keep_drafting(probs, count, limit);
        };
        const model::Result ended =
            s.draft_end(drafted.data(), draft_probs.data(), window_max - 1, &draft_count, go_on_drafting);
        if (!ended.ok()) {
          rt.error = ended.message;
          platform::protocol_printf("ERR %s\n", rt.error.c_str());
          return Flow::fatal;
        }
        // The history may carry the drafts further.
        double product = 1.0;
        for (int32_t i = 0; i < draft_count; ++i) product *= draft_probs[static_cast<size_t>(i)];
        // The history extends only a confident draft: four drafts at 0.90 give 0.656 and pass,
        // four at 0.88 give just under 0.6 and do not. By now emit has appended the written
        // tokens, so the lookup is given the drafts alone.
        if (lookup != nullptr && draft_count >= 4 && draft_count < window_max - 1 && product >= 0.6) {
          int32_t more_match = 0;
          const int32_t more = lookup->draft(drafted.data(), draft_count, window_max - draft_count - 1,
                                             drafted.data() + draft_count, &more_match);
          if (more > 0 && more_match >= 6) {
            const float rate = static_cast<float>(tuner.length_accept_rate(more_match));
            // The added drafts carry the accept rate of their match as a probability, so the tuner
            // can choose the next length over both kinds in one list.
            for (int32_t i = 0; i < more; ++i) draft_probs[static_cast<size_t>(draft_count + i)] = rate;
            draft_count += more;
            suffix_extended = true;
          }
        }
      } else if (drafted_result.code != model::Result::kRefused) {
        // The accepted tokens are already committed, so they are written before the error line. A
        // refusal is no error: the next window goes without the drafter's drafts.
        emit();
        rt.error = drafted_result.message;
        platform::protocol_printf("ERR %s\n", rt.error.c_str());
        return Flow::fatal;
      }
    }
    emit();
    // 21. The draft log.
    const int64_t end_mark = now_ns();
    if (rt.draft_log != nullptr) {
      std::fprintf(rt.draft_log, "W %d %d %d %.3f %.3f %.3f", rows, drafting_last,
                   use_suffix || grammar_trimmed ? 1 : 0, static_cast<double>(window_mark - plan_mark) / 1e6,
                   static_cast<double>(commit_mark - window_mark) / 1e6,
                   static_cast<double>(end_mark - commit_mark) / 1e6);
      for (const float p : used_probs) std::fprintf(rt.draft_log, " %.4f", static_cast<double>(p));
      std::fputc('\n', rt.draft_log);
    }
    // 22. Gap meter.
    WindowTiming timing;
    timing.slot = usage_slot;
    timing.site = "decode_window";
    timing.t_ns = emit_end;
    // -1 stands for no earlier emission in this reply, which a real gap cannot be.
    timing.gap_ms = last_emit_end < 0 ? -1.0 : static_cast<double>(emit_end - last_emit_end) / 1e6;
    timing.window_ms = window_ms;
    timing.emit_ms = emit_ms;
    timing.kv_ms = kv_ms;
    timing.idle_ms = rt.input_wait_ms - idle_mark;
    timing.has_detail = detail;
    if (detail) {
      // The order of these pointers must match the order in which host_waits fills its six
      // figures, as they are paired by index alone.
      double* const figures[6] = {&timing.gpu_wait_ms, &timing.cpu_offload_ms, &timing.host_ms,
                                  &timing.launch_ms,   &timing.side_gpu_wait_ms, &timing.side_cpu_ms};
      for (int k = 0; k < 6; ++k) {
        // A total that fell between the two readings has started again, so the later reading is
        // itself the change: 12 before and 3 after count as 3.
        const double change = waits_after[k] - waits_before[k];
        *figures[k] = change < 0.0 ? waits_after[k] : change;
      }
    }
    timing.skip = first_window || s.window_excluded();
    last_emit_end = emit_end;
    idle_mark = rt.input_wait_ms;
    rt.gap_window(timing);
    // 23-25. Decode totals, slot usage and the status lines.
    const int64_t emitted = generated - generated_before;
    // The first window stays out of the decode totals, as it does out of the gap figures and the
    // tuner's feedback.
    if (!first_window) {
      rt.decode_busy_s += window_ms / 1000.0;
      rt.decode_tokens += emitted;
    }
    if (rt.slot_usage.size() <= static_cast<size_t>(usage_slot)) rt.slot_usage.resize(static_cast<size_t>(usage_slot) + 1);
    note_slot_window(rt.slot_usage[static_cast<size_t>(usage_slot)], emitted, rows - 1, std::max(last, 0));
    rt.batch.pending_charges.push_back(usage_slot);
    rt.charge_slots();
    rt.print_cards_info(false);
    // 26. End checks, with the tuner's feedback outside the first window.
    if (!first_window && !end_emitted && !grammar_ended && !scoring) {
      const int64_t elapsed = now_ns() - plan_mark;
      const double cost =
          s.window_excluded() ? 0.0 : static_cast<double>(elapsed) / 1e6 - s.excluded_ms(elapsed);
      // The grammar chose this window's length, so its cost is reported apart from acceptance.
      // Acceptance covers the drafter's own drafts alone: with 2 of them and drafting_last 4, the
      // tuner hears of 2 accepted and not of 4.
      if (grammar_trimmed) {
        tuner.observe_cost(rows, cost);
        if (drafter_window && model_drafts > 0 && static_cast<int32_t>(used_probs.size()) >= model_drafts)
          tuner.observe_probs(used_probs.data(), model_drafts + 1, std::min(model_drafts, drafting_last));
      } else if (use_suffix) {
        tuner.observe_round(true, rows, drafting_last, match, cost);
      } else {
        tuner.observe_accept(used_probs.data(), rows, drafting_last, cost);
      }
    }
    first_window = false;
    if (end_emitted) {
      finish_word = "stop";
      break;
    }
    if (grammar_ended) {
      finish_word = "error";
      break;
    }
    if (rt.should_yield()) {
      finish_word = "cancel";
      break;
    }
    // The pick of the last committed row is the token the session has not seen yet, so it leads
    // the next window at the place just behind the kept rows.
    current_token = window_out[static_cast<size_t>(commit - 1)];
    position += commit;
    if (read_stopped) break;
  }
  if (grammar != nullptr) {
    const grammar::SlotGrammarCounters& c = grammar->counters();
    const double ms = static_cast<double>(c.grammar_ns) / 1e6;
    platform::log_info(
        kGrammarTag,
        "%lld windows checked, %lld masked resamples, %lld drafts pruned, %lld forced, %.3f ms in "
        "grammar code (%.2f us/window)",
        static_cast<long long>(c.windows_checked), static_cast<long long>(masked_resamples),
        static_cast<long long>(c.drafts_pruned), static_cast<long long>(c.forced_appended), ms,
        c.windows_checked > 0 ? ms * 1000.0 / static_cast<double>(c.windows_checked) : 0.0);
  }
  if (scoring) {
    // The gate's outstanding work is waited for before the flush, and the flush also happens after
    // a failure, before the ERR line is printed.
    const bool ok = gate->wait_row(rt.error);
    gate->flush();
    if (!ok) {
      platform::protocol_printf("ERR %s\n", rt.error.c_str());
      return Flow::fatal;
    }
  }
  return Flow::next;
}

}  // namespace trevik::program::serve
