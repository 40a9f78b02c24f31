// The solo decode loop: one window at a time on the request's session, the
// current token followed by the drafter's drafts; the accepted rows are
// checked against the grammar, written as T (and P) lines and committed, and
// the next window is drafted while the lines are written.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include "platform/log.h"
#include "platform/progress_record.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kGrammarTag = "trevik grammar";

// The link a session runs once while it drafts.
class EmitLink : public model::DraftLink {
 public:
  explicit EmitLink(std::function<void()> emit) : emit_(std::move(emit)) {}
  void run() override {
    ran = true;
    emit_();
  }
  bool ran = false;

 private:
  std::function<void()> emit_;
};

// " %d %.6f" then " %d:%.6f" per alternative; a non-finite value is -9999.
std::string p_text(const model::TokenLogprob* row, int32_t alternatives) {
  auto value = [](float v) { return std::isfinite(v) ? static_cast<double>(v) : -9999.0; };
  std::string out = platform::format_string(" %d %.6f", row[0].id, value(row[0].logprob));
  const int32_t n = std::min(alternatives, model::kLogprobPairs - 1);
  for (int32_t k = 1; k <= n; ++k) {
    if (row[k].id < 0) break;
    out += platform::format_string(" %d:%.6f", row[k].id, value(row[k].logprob));
  }
  return out;
}

}  // namespace

Flow SessionRequest::decode() {
  try {
    return decode_loop();
  } catch (const grammar::GrammarLimitError& limit) {
    platform::protocol_printf("ERR grammar: %s\n", limit.what());
    return Flow::done;
  }
}

bool SessionRequest::run_window(int32_t rows) {
  device_accepted = -1;
  model::DecodeRequest request;
  request.tokens = window_in.data();
  request.count = rows;
  request.position = position;
  if (rows == 1) {
    request.last_pick = window_out.data();
  } else {
    request.picks = window_out.data();
  }
  request.sampler = &sampler;
  if (penalty_n > 0) {
    request.history = penalty_rows.data();
    request.history_count = penalty_n;
  }
  const model::Result result = session().decode_window(request);
  window_no_room = result.code == model::Result::kNoFit;
  if (window_no_room) platform::log_warning(kServeTag, "%s", result.message.c_str());
  if (!result.ok()) window_error = result.message;
  return result.ok();
}

bool SessionRequest::exact_logits(int32_t row, std::vector<float>& out) {
  out.assign(static_cast<size_t>(runtime->vocab_size), 0.0f);
  return session().copy_logits(row, out.data()).ok();
}

Flow SessionRequest::decode_loop() {
  Runtime& rt = *runtime;
  model::ModelSession& s = session();
  const int32_t window_max = std::max(s.window_rows(), 1);
  position = decode_from;
  current_token = prompt32[static_cast<size_t>(decode_from)];
  generated = drafts_proposed = drafts_accepted = windows = 0;
  window_in.assign(static_cast<size_t>(window_max), 0);
  window_out.assign(static_cast<size_t>(window_max), 0);
  history.clear();
  history.reserve(static_cast<size_t>(max_new + window_max + prompt_len));
  history.assign(prompt32.begin(), prompt32.begin() + decode_from);
  finish_word = "length";
  reply_tokens = reply > 0 && reply < prompt_len ? prompt_len - reply : 0;
  draft_count = 0;
  drafted.assign(static_cast<size_t>(window_max), 0);
  draft_probs.assign(static_cast<size_t>(window_max), 0.0f);
  decode_start = now_ns();
  tier_baseline = s.tier_stats();
  if (read_stopped) {
    finish_word = "cancel";
    return Flow::next;
  }
  const bool greedy = temperature <= 0.0f;
  const bool grammar_on = grammar != nullptr && grammar->on();
  std::vector<int64_t> accept_ids(static_cast<size_t>(window_max));
  std::vector<model::TokenLogprob> logprob_rows;
  std::vector<std::string> p_texts;
  bool first_window = true;
  auto is_end = [&](int32_t id) {
    return std::find(rt.end_ids.begin(), rt.end_ids.end(), static_cast<int64_t>(id)) != rt.end_ids.end();
  };
  while (generated < max_new && !own_session) {
    // 1. Window length.
    int32_t rows = first_window ? 1 : std::max(std::min(rows_to_boundary(), draft_count + 1), 1);
    if (position + rows > rt.options.max_context) break;
    // 4. Fill the window.
    window_in[0] = current_token;
    for (int32_t i = 1; i < rows; ++i)
      window_in[static_cast<size_t>(i)] = drafted[static_cast<size_t>(i - 1)];
    bool grammar_trimmed = false;
    // 5. Grammar vetting of the drafts.
    if (grammar_on && !first_window && rows > 1) {
      const int32_t cap = static_cast<int32_t>(
          std::min<int64_t>({window_max, rows_to_boundary(), rt.options.max_context - position}));
      if (cap > 1) {
        const int32_t extra =
            static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(max_new - generated - 1, 0), cap - 1));
        int32_t u = 0;
        if (greedy) {
          double product = 1.0;
          for (int32_t i = 0; i < rows - 1; ++i) {
            product *= std::min(1.0, static_cast<double>(draft_probs[static_cast<size_t>(i)]));
            if (product < 0.6) break;
            ++u;
          }
        }
        grammar::DraftVerdict verdict;
        grammar->vet_draft(verdict, window_in.data() + 1, rows - 1, extra, s.drafting(), greedy, true, u);
        if (verdict.refused || verdict.forced_added) {
          rows = std::min(verdict.total, window_max - 1) + 1;
          grammar_trimmed = true;
        }
      }
    }
    // 7. KV room.
    const int32_t room = conversation_room(rows, position);
    if (room == 1) break;
    if (room == 2) {
      platform::protocol_printf("ERR %s\n", rt.error.c_str());
      return Flow::fatal;
    }
    // 8. Penalty windows.
    if (penalty_n > 0) {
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
    // 10-11. Run the window.
    if (!run_window(rows)) {
      platform::protocol_printf("ERR %s\n", window_error.c_str());
      return window_no_room ? Flow::done : Flow::fatal;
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
      while (last < rows - 1 &&
             window_out[static_cast<size_t>(last)] == window_in[static_cast<size_t>(last + 1)])
        ++last;
    }
    int32_t drafting_last = last;
    // The rows that would be written from row 0 to row `upto`.
    auto written = [&](int32_t upto) {
      int32_t t = 0;
      while (t <= upto && generated + t < max_new) {
        const bool end = is_end(window_out[static_cast<size_t>(t)]);
        ++t;
        if (end) break;
      }
      return t;
    };
    // 13. Grammar check of the accepted rows.
    if (grammar_on) {
      const bool may_continue = device_accepted < 0;
      int32_t start = 0;
      bool counting = true;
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
    if (logprobs >= 0 && last >= 0) {
      logprob_rows.assign(static_cast<size_t>(last + 1) * model::kLogprobPairs, model::TokenLogprob{});
      if (!s.row_logprobs(0, last + 1, window_out.data(), logprobs, logprob_rows.data()).ok()) {
        platform::protocol_printf("ERR logprobs: the head logits read failed\n");
        return Flow::fatal;
      }
      for (int32_t i = 0; i <= last; ++i)
        p_texts.push_back(
            p_text(logprob_rows.data() + static_cast<size_t>(i) * model::kLogprobPairs, logprobs));
    }
    // 16. Commit count.
    const int32_t j = last >= 0 ? written(last) : 0;
    bool end_in = false;
    for (int32_t i = 0; i < j; ++i) end_in = end_in || is_end(window_out[static_cast<size_t>(i)]);
    int32_t commit = (j < 1 || (!end_in && generated + j < max_new)) ? last + 1 : j;
    bool go_on = !(end_in || generated + j >= max_new);
    if (grammar_ended) {
      commit = std::max(1, commit);
      go_on = false;
    }
    // 18. Commit.
    reply_tokens += commit;
    model::ModelSession* self = &s;
    const model::Result kept = s.keep_rows(&self, &commit, 1);
    if (!kept.ok()) {
      rt.error = kept.message;
      platform::protocol_printf("ERR %s\n", kept.message.c_str());
      return Flow::fatal;
    }
    history.insert(history.end(), window_in.begin(), window_in.begin() + commit);
    // 19. Statistics.
    drafts_proposed += rows - 1;
    drafts_accepted += std::max(last, 0);
    ++windows;
    // The emission step: the lines of rows 0 to `last`, once.
    bool emitted_lines = false;
    bool end_emitted = false;
    auto emit = [&] {
      if (emitted_lines) return;
      emitted_lines = true;
      for (int32_t i = 0; i <= last; ++i) {
        if (generated >= max_new || end_emitted) break;
        if (logprobs >= 0) platform::protocol_printf("P%s\n", p_texts[static_cast<size_t>(i)].c_str());
        const int32_t id = window_out[static_cast<size_t>(i)];
        platform::protocol_printf("T %d\n", id);
        platform::progress_step();
        ++generated;
        if (is_end(id)) end_emitted = true;
      }
      std::fflush(stdout);
    };
    // 20. Draft the next window while the lines are written.
    draft_count = 0;
    if (go_on && window_max >= 2 && s.drafting() && drafting_last >= 0) {
      const int32_t k = std::min(window_max - 1, std::max(rows, 2));
      EmitLink link(emit);
      s.attach_link(&link);
      model::DraftRequest request;
      request.last_token = window_out[static_cast<size_t>(drafting_last)];
      request.position = position + drafting_last + 1;
      request.most = k;
      const model::Result drafted_result = s.draft(request);
      s.attach_link(nullptr);
      if (drafted_result.code == model::Result::kOk) {
        emit();
        const model::Result ended =
            s.draft_end(drafted.data(), draft_probs.data(), window_max - 1, &draft_count);
        if (!ended.ok()) {
          rt.error = ended.message;
          platform::protocol_printf("ERR %s\n", rt.error.c_str());
          return Flow::fatal;
        }
      } else if (drafted_result.code != model::Result::kRefused) {
        emit();
        rt.error = drafted_result.message;
        platform::protocol_printf("ERR %s\n", rt.error.c_str());
        return Flow::fatal;
      }
    }
    emit();
    (void)grammar_trimmed;
    // 26. End checks.
    const bool was_first = first_window;
    first_window = false;
    (void)was_first;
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
  return Flow::next;
}

}  // namespace trevik::program::serve
