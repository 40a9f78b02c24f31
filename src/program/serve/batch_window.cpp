// One slot's row of a batch window: its preparation (input ids, drafts,
// penalty rows and the decode request), the acceptance of the verified rows
// (grammar check, BP lines, the BT text, the finish word), the BT line, the
// slot's bookkeeping after the commit (gap record, drafts for the next
// window, tuner feedback, the draft log) and the end of its request (BDONE).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "platform/progress_record.h"
#include "platform/trace_settings.h"
#include "program/serve/request.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

namespace {

constexpr const char* kGrammarTag = "trevik grammar";

// Both stamps are in nanoseconds, so 1,000,000 and 3,500,000 give 2.5. The result is negative when
// b lies before a.
double ms_between(int64_t a, int64_t b) { return static_cast<double>(b - a) / 1e6; }

// The negated comparison makes a zero, negative or NaN temperature count as greedy too.
bool greedy_sampler(const kernels::SamplerParams& s) { return s.greedy || !(s.temperature > 0.0f); }

}  // namespace

// Rebuilds the request from scratch and carries over only position and sampler. The request holds
// raw pointers into this record, so bind must run again after the vectors are resized. It must
// also run again after the record is moved, because the accepted count points at a member of the
// record itself.
void SlotWin::bind() {
  const int64_t position = request.position;
  const kernels::SamplerParams* sampler = request.sampler;
  request = model::DecodeRequest{};
  request.tokens = in.data();
  request.count = rows;
  request.position = position;
  request.sampler = sampler;
  // A single row or a run of prompt rows needs only the pick of its last row, written to the last
  // entry of out. With drafts, the pick of every row is needed to check the draft after it.
  if (rows == 1 || input_rows) {
    request.last_pick = out.data() + (rows - 1);
  } else {
    request.picks = out.data();
  }
  if (!penalty_rows.empty()) {
    request.history = penalty_rows.data();
    // The per-row length is recovered from the flat vector: 320 ids over 5 rows give 64 for each
    // row.
    request.history_count = static_cast<int32_t>(penalty_rows.size() / static_cast<size_t>(std::max(rows, 1)));
  }
  if (wants_accepted) request.accepted = &device_accepted;
  request.check_drafts = drafter_window;
}

// Entry j estimates the chance that drafts 0 to j all hold, so the list is a running product.
// Rates of 0.9 and 0.8 give 0.9 and 0.72. No drafts give an empty list.
std::vector<double> acceptance_list(const DraftTuner& tuner, const float* probs, int32_t count, int32_t most) {
  std::vector<double> list;
  double product = 1.0;
  for (int32_t j = 0; j < std::min(count, most); ++j) {
    product *= tuner.prob_accept_rate(probs[j]);
    list.push_back(product);
  }
  return list;
}

// Gives the row planner the same kind of list whether the drafts come from the model or from the
// token history. The history lookup overwrites the slot's history_ids.
std::vector<double> Runtime::slot_acceptance_list(int32_t slot, int32_t most) {
  SlotBatch& b = slots[static_cast<size_t>(slot)].batch;
  DraftTuner& tuner = batch_tuner();
  most = std::clamp(most, 0, kSlotDrafts);
  if (b.draft_count > 0 || !b.history || most == 0) return acceptance_list(tuner, b.probs.data(), b.draft_count, most);
  // No model drafts: the history's continuation, each draft as likely as
  // its match class says, so that the planners give the slot rows for it.
  const int32_t q = b.history->longest_suffix_match(most, b.history_ids.data());
  std::vector<double> list;
  // last_match belongs to the lookup just made, so it is read only after that call. One rate
  // serves all drafts of the match: 0.9 with three drafts gives 0.9, 0.81 and 0.729.
  const double rate = q > 0 ? tuner.length_accept_rate(b.history->last_match) : 0.0;
  double product = 1.0;
  for (int32_t j = 0; j < q; ++j) {
    product *= rate;
    list.push_back(product);
  }
  return list;
}

// Built on first use from slot 0's session, or with one row when that session is absent, and then
// shared by every slot. What one slot's windows teach it therefore shapes the row counts of the
// others.
DraftTuner& Runtime::batch_tuner() {
  if (!batch.tuner) {
    model::ModelSession* s = slot_session(0);
    const int32_t rows = s != nullptr ? s->window_rows() : 1;
    batch.tuner = std::make_unique<DraftTuner>(rows, 0.03, !options.reproducible,
                                               s != nullptr ? s->tier_fill(0, 0, 0) : 0.0);
  }
  return *batch.tuner;
}

// Grows the table on demand, so a reference from an earlier call may dangle after a call with a
// higher slot. Negative slots share entry 0.
SlotUsage& Runtime::usage_of(int32_t slot) {
  const size_t id = static_cast<size_t>(std::max(slot, 0));
  if (slot_usage.size() <= id) slot_usage.resize(id + 1);
  return slot_usage[id];
}

// Starts a new measuring span. Pending charges are dropped, so growth of the counters before this
// point is charged to no slot.
void Runtime::mark_counters() {
  batch.baseline = tier_counters();
  batch.pending_charges.clear();
}

// Each pending slot is charged the whole growth since the baseline, not a share of it. If a
// counter went from 100 to 140 with two slots pending, both gain 40. Moving the baseline
// afterwards keeps the same growth from being charged again.
void Runtime::charge_slots() {
  const std::array<uint64_t, 4> now = tier_counters();
  for (const int32_t slot : batch.pending_charges) {
    SlotUsage& u = usage_of(slot);
    for (size_t i = 0; i < 4; ++i) u.tier[i] += now[i] - batch.baseline[i];
  }
  batch.pending_charges.clear();
  batch.baseline = now;
}

// Builds the row from the slot's state: prompt rows while any are pending, otherwise the last
// token followed by drafts. cap limits the rows of a draft window only. The reset of win keeps
// just the rows_planned and alone flags, so time stamps have to be set after this call.
void Runtime::prepare_slot_window(int32_t slot, SlotWin& win, int32_t cap) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  model::ModelSession& s = *slot_session(slot);
  const bool planned = win.rows_planned;
  const bool alone = win.alone;
  win = SlotWin{};
  win.rows_planned = planned;
  win.alone = alone;
  const int32_t window_rows = std::max(s.window_rows(), 1);
  if (!b.pending.empty()) {
    win.input_rows = true;
    // The rows are last_token and then the pending ids but one; slot_window_accept makes the id
    // left over the new last_token. With last_token 7 and pending 8 9 10, three rows feed 7 8 9
    // and 10 becomes last_token.
    win.rows = std::min<int32_t>(static_cast<int32_t>(b.pending.size()), window_rows);
    win.in.push_back(b.last_token);
    win.in.insert(win.in.end(), b.pending.begin(), b.pending.begin() + (win.rows - 1));
    win.out.assign(static_cast<size_t>(win.rows), -1);
    win.bind();
    win.request.position = b.position;
    return;
  }
  // The row limit and the rows wanted.
  const int64_t context = max_context(slot);
  // 33 rows are the last token plus kSlotDrafts drafts, the most that the draft arrays can fill.
  int64_t f = std::min<int64_t>({window_rows, context - b.position, 33, cap});
  const int32_t boundary = s.tokens_to_boundary(b.position);
  if (boundary > 0) f = std::min<int64_t>(f, boundary);
  // One row is the minimum, whatever the limits above say, because last_token must be fed.
  f = std::max<int64_t>(f, 1);
  // A probability cannot exceed 1, so a first entry above 1.5 is a mark rather than an estimate.
  // Such drafts are all taken without asking the tuner. The count is tested first because probs
  // keeps old values when there are no drafts.
  const bool forced = b.draft_count > 0 && b.probs[0] > 1.5f;
  int32_t t = 1;
  bool by_length = forced;
  // The order of the choices matters: forced drafts, then the session's own length, then the
  // planner's, and the tuner last. by_length records that the length was fixed by one of the first
  // two, which selects the tuner call that weighs it against a history match.
  if (forced) {
    t = b.draft_count + 1;
  } else if (const int32_t own = s.adaptive_draft(b.probs.data(), b.draft_count); own > 0) {
    t = own;
    by_length = true;
  } else if (win.rows_planned) {
    t = b.draft_count + 1;
  } else {
    t = batch_tuner().length_from_probs(b.probs.data(), b.draft_count);
  }
  win.rows = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(f, t)));
  // The token history's continuation may replace the model's drafts.
  if (b.history && f >= 2) {
    const int32_t q = b.history->longest_suffix_match(static_cast<int32_t>(f - 1), b.history_ids.data());
    win.match_len = b.history->last_match;
    // With one slot running, a match of 8 or more may displace model drafts that begin
    // differently, provided they are forced, absent or weak at the first token. Otherwise the two
    // sources must agree on the first token.
    const bool preferred =
        batch.one_slot && win.match_len >= 8 && (forced || b.draft_count == 0 || b.probs[0] < 0.85f);
    if (q > 0 && (b.draft_count == 0 || b.drafts[0] == b.history_ids[0] || preferred)) {
      const std::pair<bool, int32_t> plan =
          by_length ? batch_tuner().plan_length(win.rows, q, win.match_len)
                    : batch_tuner().plan_from_probs(b.probs.data(),
                                                    std::min(static_cast<int32_t>(f - 1), b.draft_count), q,
                                                    win.match_len);
      if (plan.first) {
        win.history_drafts = true;
        win.rows = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(f, plan.second)));
      }
    }
  }
  const int32_t d = win.rows - 1;
  // The window keeps its own copy because draft_end overwrites the slot's probabilities before the
  // tuner is told how this window went.
  std::copy(b.probs.begin(), b.probs.begin() + std::min(b.draft_count, d), win.probs.begin());
  // Sized for the row limit f rather than for the chosen rows, so that the grammar has room to
  // write tokens behind the drafts. The surplus is cut off after vetting.
  win.in.assign(static_cast<size_t>(std::max<int64_t>(win.rows, f)), 0);
  win.in[0] = b.last_token;
  const std::array<int32_t, kSlotDrafts>& drafts = win.history_drafts ? b.history_ids : b.drafts;
  std::copy(drafts.begin(), drafts.begin() + d, win.in.begin() + 1);
  win.model_drafts = win.history_drafts ? 0 : d;
  bool extended = false;
  // Grammar vetting of the drafts.
  if (b.grammar && b.grammar->on() && f >= 2 && (!forced || win.history_drafts)) {
    // The last row yields a token of its own, hence the extra one taken off. With max_new 100 and
    // 97 generated, two drafts are enough: three rows can emit the three tokens left.
    const int32_t cap_g =
        static_cast<int32_t>(std::min<int64_t>(f - 1, std::max<int64_t>(0, w.max_new - b.generated - 1)));
    const bool prune = win.history_drafts || greedy_sampler(b.sampler);
    int32_t m = 0;
    if (prune) {
      // m counts the leading drafts whose joint estimate stays at 0.6 or more. Rates of 0.9, 0.8
      // and 0.8 give 0.9, 0.72 and 0.576, so m is 2.
      double product = 1.0;
      for (int32_t i = 0; i < d; ++i) {
        product *= win.history_drafts ? batch_tuner().length_accept_rate(win.match_len)
                                      : batch_tuner().prob_accept_rate(win.probs[static_cast<size_t>(i)]);
        if (product < 0.6) break;
        ++m;
      }
    }
    grammar::DraftVerdict verdict;
    try {
      b.grammar->vet_draft(verdict, win.in.data() + 1, d, cap_g, s.drafting(), prune, true, m);
    } catch (const grammar::GrammarLimitError& limit) {
      platform::log_error(kGrammarTag, "slot %d: %s", slot, limit.what());
      // The window still runs, but slot_window_accept sees this flag, emits nothing from it and
      // ends the request with "error".
      win.grammar_limit = true;
      verdict = grammar::DraftVerdict{};
    }
    if (verdict.refused || verdict.forced_added) {
      win.rows = static_cast<int32_t>(std::min<int64_t>(verdict.total, f - 1)) + 1;
      win.grammar_trimmed = true;
      // The tuner is later fed only the model's own drafts, so tokens added by the grammar must
      // not count among them.
      if (!win.history_drafts) win.model_drafts = verdict.accepted;
      extended = verdict.forced_added;
    }
  }
  win.in.resize(static_cast<size_t>(win.rows));
  win.out.assign(static_cast<size_t>(win.rows), -1);
  // The device's count is asked for only when the drafts are the model's own, unchanged by the
  // grammar. In the other cases device_accepted stays -1 and the acceptance compares picks with
  // drafts itself.
  win.wants_accepted = win.rows > 1 && !win.grammar_trimmed && !win.history_drafts;
  win.drafter_window = !win.history_drafts && !extended && win.rows > 1;
  // Penalty rows: the last ids of the conversation and the window's inputs so far.
  const int32_t n = w.penalty_last_n;
  if (n > 0) {
    // Each row gets n ids, aligned to the right and padded with -1 on the left. With n = 4,
    // conversation 5 6 and inputs 7 8, row 0 holds -1 5 6 7 and row 1 holds 5 6 7 8.
    win.penalty_rows.assign(static_cast<size_t>(n) * static_cast<size_t>(win.rows), -1);
    for (int32_t m = 0; m < win.rows; ++m) {
      const size_t from_window = static_cast<size_t>(m) + 1;
      const size_t take = std::min(static_cast<size_t>(n), w.ids.size() + from_window);
      const size_t row_end = static_cast<size_t>(m) * static_cast<size_t>(n) + static_cast<size_t>(n);
      for (size_t k = 0; k < take; ++k) {
        const size_t back = take - k;  // 1 = the newest id
        const int32_t id = back <= from_window ? win.in[from_window - back]
                                               : w.ids[w.ids.size() - (back - from_window)];
        win.penalty_rows[row_end - back] = id;
      }
    }
  }
  // The counter follows the place in the reply, not the number of windows run so far.
  b.sampler.counter = static_cast<uint64_t>(b.reply_cut + b.generated);
  // Bound only now, when in, out and penalty_rows have their final sizes; a later resize could
  // leave the request with stale pointers. Position and sampler follow because bind carries over
  // the old values.
  win.bind();
  win.request.position = b.position;
  win.request.sampler = &b.sampler;
}

// Settles which rows count and moves the slot's state on by them. win.accepted then tells the
// caller how many rows the session must keep. A false result means that an ERR line has already
// been printed.
bool Runtime::slot_window_accept(int32_t slot, SlotWin& win) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  model::ModelSession& s = *slot_session(slot);
  if (win.input_rows) {
    w.ids.insert(w.ids.end(), win.in.begin(), win.in.begin() + win.rows);
    b.position += win.rows;
    // The history already holds last_token while w.ids does not: ids lists the tokens that were
    // fed, and last_token is fed by the next window. Both branches of this method keep that
    // offset.
    if (b.history) b.history->append(b.pending.data(), win.rows);
    b.last_token = b.pending[static_cast<size_t>(win.rows - 1)];
    b.pending.erase(b.pending.begin(), b.pending.begin() + win.rows);
    win.accepted = win.rows;
    win.draft_accepted = 0;
    win.bt_text.clear();
    win.finish_word = nullptr;
    win.drafts_wanted = 0;
    win.drafts_made = false;
    return true;
  }
  const int64_t context = max_context(slot);
  auto is_end = [&](int32_t id) {
    return std::find(end_ids.begin(), end_ids.end(), static_cast<int64_t>(id)) != end_ids.end();
  };
  // The pick of row m is compared with the draft fed to row m + 1. Inputs 7 8 9 4 with picks 8 9 5
  // 6 give 2: two drafts hold, and rows 0 to 2 emit 8 9 5.
  auto follow = [&](int32_t from) {
    int32_t m = from;
    while (m < win.rows - 1 && win.out[static_cast<size_t>(m)] == win.in[static_cast<size_t>(m + 1)]) ++m;
    return m;
  };
  // a is the index of the last row whose pick counts, so a + 1 tokens may be emitted. The value -1
  // means none.
  int32_t a = win.device_accepted >= 0 ? win.device_accepted : follow(0);
  win.draft_accepted = a;
  bool grammar_ended = win.grammar_limit;
  if (grammar_ended) a = -1;
  if (b.grammar && b.grammar->on() && !grammar_ended) try {
    // Rows behind a redrawn token can be used only if acceptance rests on comparing picks. With a
    // device count, or with sampled model drafts, the window ends at the redrawn row.
    const bool may_continue = win.device_accepted < 0 && (!win.drafter_window || greedy_sampler(b.sampler));
    // The end of the rows that would be emitted from row 0.
    auto emitted_end = [&](int32_t start) {
      int32_t e = start;
      for (int32_t i = start; i <= a; ++i) {
        // The stop conditions mirror those of the emission loop further down, so the grammar is
        // not advanced over tokens that the reply will not contain. Change both together.
        e = i + 1;
        if (is_end(win.out[static_cast<size_t>(i)]) || w.stop_requested || b.generated + e >= w.max_new ||
            b.position + 2 + e > context)
          break;
      }
      return e;
    };
    std::vector<int64_t> ids64(static_cast<size_t>(win.rows));
    int32_t start = 0;
    bool counting = true;
    for (;;) {
      const int32_t e = emitted_end(start);
      for (int32_t i = 0; i < e; ++i) ids64[static_cast<size_t>(i)] = win.out[static_cast<size_t>(i)];
      // Only rows from start on are new to the grammar; the earlier ones were accepted in a
      // previous pass. A negative result means that nothing was refused.
      const int32_t refused = start < e ? b.grammar->accept_tokens(ids64.data(), e, start, counting) : -1;
      counting = false;
      if (refused < 0) break;
      const int32_t r = refused;
      int32_t drawn = -1;
      std::string why;
      // The grammar gets two ways to draw: resampling row r with added biases, or reading its
      // logits. why keeps the message of a failed session call for the ERR line.
      const int32_t code = b.grammar->masked_draw(
          b.bias,
          [&](const std::vector<float>& added, int32_t& token) {
            const model::Result res = s.resample_row(r, added.data(), &token);
            if (!res.ok()) why = res.message;
            return res.ok();
          },
          [&](std::vector<float>& logits) {
            logits.assign(static_cast<size_t>(vocab_size), 0.0f);
            const model::Result res = s.copy_logits(r, logits.data());
            if (!res.ok()) why = res.message;
            return res.ok();
          },
          drawn);
      if (code == grammar::kDrawFailed) {
        platform::protocol_printf("ERR %s\n", why.empty() ? "the masked draw failed" : why.c_str());
        return false;
      }
      if (code == grammar::kDrawReplyEnds) {
        grammar_ended = true;
        // The rows before r still go out. If r is 0, a becomes -1 and the window emits nothing.
        a = r - 1;
        win.draft_accepted = std::max(r - 1, 0);
        break;
      }
      win.out[static_cast<size_t>(r)] = drawn;
      a = r;
      win.draft_accepted = r;
      // The redrawn token may happen to equal the next draft, which makes the rows behind it valid
      // again. With inputs 7 8 9, a refused pick in row 1 redrawn as 9 lets the check go on at row
      // 2.
      if (!(may_continue && r + 1 < win.rows && drawn == win.in[static_cast<size_t>(r + 1)] && !is_end(drawn) &&
            !w.stop_requested && b.generated + r + 1 < w.max_new && b.position + 2 + r + 1 <= context))
        break;
      a = follow(r + 1);
      win.draft_accepted = a;
      // Row r is skipped on the next pass because its token came from the grammar's own draw.
      start = r + 1;
    }
  } catch (const grammar::GrammarLimitError& limit) {
    // The slot's request ends with "error"; the other slots go on.
    platform::log_error(kGrammarTag, "slot %d: %s", slot, limit.what());
    grammar_ended = true;
    a = -1;
    win.draft_accepted = 0;
  }
  b.drafts_proposed += win.rows - 1;
  b.drafts_accepted += std::max(a, 0);
  b.windows += 1;
  win.bt_text = a < 0 ? std::string() : platform::format_string("BT %d", slot);
  std::vector<model::TokenLogprob> rows_lp;
  if (b.logprobs >= 0 && a >= 0) {
    rows_lp.assign(static_cast<size_t>(a + 1) * model::kLogprobPairs, model::TokenLogprob{});
    // Read only after the grammar check, because the call takes the picks in win.out and a redraw
    // may have changed them.
    const model::Result r = s.row_logprobs(0, a + 1, win.out.data(), b.logprobs, rows_lp.data());
    if (!r.ok()) {
      platform::protocol_printf("ERR %s\n", r.message.c_str());
      return false;
    }
  }
  const char* word = nullptr;
  int32_t appended = 0;
  for (int32_t i = 0; i <= a; ++i) {
    if (b.logprobs >= 0) {
      const std::string text = logprob_text(rows_lp.data() + static_cast<size_t>(i) * model::kLogprobPairs, b.logprobs);
      platform::protocol_printf("BP %d%s\n", slot, text.c_str());
      std::fflush(stdout);
    }
    // This is the id that row i was fed. Under a device count it is taken from the previous pick,
    // otherwise from the window's inputs.
    const int32_t from = i == 0                      ? win.in[0]
                         : win.device_accepted >= 0 ? win.out[static_cast<size_t>(i - 1)]
                                                    : win.in[static_cast<size_t>(i)];
    const int32_t id = win.out[static_cast<size_t>(i)];
    w.ids.push_back(from);
    b.position += 1;
    b.generated += 1;
    b.last_token = id;
    if (b.history) b.history->append(&id, 1);
    win.bt_text += ' ';  // appended apart: gcc 12 at -O3 sees a false overlap in " " + text
    win.bt_text += std::to_string(id);
    ++appended;
    // The order sets which reason is reported: an end token wins over a cancel, and a cancel over
    // the length limit. Accepted rows behind the stopping one are dropped.
    if (is_end(id)) {
      word = "stop";
    } else if (w.stop_requested) {
      word = "cancel";
    } else if (b.generated >= w.max_new || b.position + 2 > context) {
      word = "length";
    }
    if (word != nullptr) break;
  }
  // Nothing was emitted, yet row 0 was decoded. Its input joins the conversation and one row is
  // kept, so that ids and position stay in step with the session.
  if (appended == 0) {
    w.ids.push_back(win.in[0]);
    b.position += 1;
    win.accepted = 1;
  } else {
    win.accepted = appended;
  }
  SlotUsage& u = usage_of(slot);
  u.windows += 1;
  u.tokens += appended;
  // Usage is counted per draft place, for the first 16 places. Five rows with two accepted drafts
  // add one to proposed places 0 to 3 and to accepted places 0 and 1.
  const int32_t p = std::min(win.rows - 1, 16);
  for (int32_t i = 0; i < p; ++i) u.proposed[static_cast<size_t>(i)] += 1;
  for (int32_t i = 0; i < std::min(p, std::max(a, 0)); ++i) u.accepted[static_cast<size_t>(i)] += 1;
  u.positions = std::max(u.positions, p);
  u.changed = true;
  // A slot is listed once at most, since charge_slots adds the full growth for every entry.
  if (std::find(batch.pending_charges.begin(), batch.pending_charges.end(), slot) == batch.pending_charges.end())
    batch.pending_charges.push_back(slot);
  b.draft_count = 0;
  // A reason found while emitting takes precedence over the grammar's "error".
  win.finish_word = word != nullptr ? word : grammar_ended ? "error" : nullptr;
  const int32_t window_rows = s.window_rows();
  // Asks for as many drafts as this window had rows, but at least two and no more than fit beside
  // the last token. With 8 window rows, 1 row asks for 2 and 8 rows ask for 7.
  win.drafts_wanted =
      win.finish_word != nullptr || window_rows < 2 ? 0 : std::min(window_rows - 1, std::max(win.rows, 2));
  if (win.drafts_wanted > 0 && b.history && batch.one_slot) {
    // A long, reliable history match drafts the next window instead of the model.
    const int32_t q = b.history->longest_suffix_match(std::min(window_rows - 1, kSlotDrafts), b.history_ids.data());
    const int32_t match = b.history->last_match;
    // Without model drafts the slot's draft_count stays 0, which lets the next prepare_slot_window
    // take the history's continuation.
    if (match >= 16 && q >= 8 && batch_tuner().length_accept_rate(match) >= 0.9) win.drafts_wanted = 0;
  }
  win.drafts_made = false;
  return true;
}

void Runtime::slot_window_emit(int32_t slot, SlotWin& win) {
  (void)slot;
  // The emitted flag makes a second call harmless, so the text can go out early and
  // slot_window_end can still call this unconditionally.
  if (win.input_rows || win.emitted) return;
  win.emitted = true;
  const int64_t start = now_ns();
  if (!win.bt_text.empty()) {
    platform::protocol_printf("%s\n", win.bt_text.c_str());
    std::fflush(stdout);
  }
  batch.accounts.emit += ms_between(start, now_ns());
}

// Runs after slot_window_accept and closes the window: the gap record, the next drafts, the
// tuner's feedback, the log and, with a finish word, the end of the request.
bool Runtime::slot_window_end(int32_t slot, SlotWin& win) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  model::ModelSession& s = *slot_session(slot);
  if (win.input_rows) {
    if (b.pending.empty() && b.checkpoint_at_end && !turn_checkpoint(slot)) {
      platform::protocol_printf("ERR saving a conversation checkpoint failed: %s\n", error.c_str());
      return false;
    }
    // Prompt windows leave no mark, so the first generating window after them reports a gap of -1
    // instead of a time that spans the prompt.
    b.gap_mark = false;
    return true;
  }
  slot_window_emit(slot, win);
  const int64_t now = now_ns();
  batch.accounts.input_wait = input_wait_ms;
  // The window's gap record.
  const TimeAccounts& acc = batch.accounts;
  WindowTiming t;
  t.slot = slot;
  t.site = "batch_window";
  t.t_ns = now;
  t.gap_ms = b.gap_mark ? ms_between(b.prev_end_ns, now) : -1.0;
  t.window_ms = win.window_ms;
  // Time that the window account gained beyond this slot's own window. If the account grew by 30
  // ms and the window took 22, the round took 8.
  t.round_ms = std::max(0.0, acc.window - b.marks.window - win.window_ms);
  const double host_growth = acc.host_wait - b.marks.host_wait;
  // Offload time spent inside the window is taken out of the host growth. Growth of 12 ms with 5
  // ms of offload in a 20 ms window leaves 7.
  t.round_cpu_ms = win.host_waits_known
                       ? std::max(0.0, host_growth - std::min(win.window_ms, std::max(win.host_waits[1], 0.0)))
                       : std::max(0.0, host_growth);
  t.emit_ms = acc.emit - b.marks.emit;
  t.idle_ms = acc.input_wait - b.marks.input_wait;
  // Waiting for input is part of the time between windows, so it is subtracted: 10 ms outside with
  // 4 ms idle leaves 6.
  t.command_ms = std::max(0.0, acc.outside - b.marks.outside - t.idle_ms);
  t.has_detail = win.host_waits_known;
  t.gpu_wait_ms = win.host_waits[0];
  t.cpu_offload_ms = win.host_waits[1];
  t.host_ms = win.host_waits[2];
  t.launch_ms = win.host_waits[3];
  t.side_gpu_wait_ms = win.host_waits[4];
  t.side_cpu_ms = win.host_waits[5];
  t.skip = s.window_excluded();
  gap_add_window(t);
  b.prev_end_ns = now;
  // The marks are taken before the drafts are collected below, so that time falls into the slot's
  // next gap record.
  b.marks = acc;
  b.gap_mark = true;
  // A window that emitted nothing still has accepted at 1 for its kept row. The text test keeps
  // that row out of the token count.
  if (!win.bt_text.empty()) batch.tokens += win.accepted;
  platform::progress_step();
  // Drafts for the next window.
  const int32_t window_rows = s.window_rows();
  if (win.drafts_made) {
    const int32_t m = std::min(window_rows - 1, kSlotDrafts);
    const int64_t start = now_ns();
    int32_t count = 0;
    const model::Result r = s.draft_end(b.drafts.data(), b.probs.data(), m, &count);
    batch.accounts.window += ms_between(start, now_ns());
    if (!r.ok()) {
      platform::protocol_printf("ERR %s\n", r.message.c_str());
      return false;
    }
    b.draft_count = std::clamp(count, 0, m);
    // The history may carry a confident run of model drafts further.
    if (batch.one_slot && b.history && b.draft_count >= 4 && b.draft_count < m) {
      // The drafts are extended only if they are likely to hold as a whole: four at 0.9 give 0.656
      // and pass, four at 0.85 give 0.522 and do not.
      double product = 1.0;
      for (int32_t i = 0; i < b.draft_count; ++i) product *= b.probs[static_cast<size_t>(i)];
      int32_t match = 0;
      const int32_t more = product >= 0.6 ? b.history->draft(b.drafts.data(), b.draft_count, m - b.draft_count,
                                                            b.drafts.data() + b.draft_count, &match)
                                          : 0;
      if (more > 0 && match >= 6) {
        const float rate = static_cast<float>(batch_tuner().length_accept_rate(match));
        // The added drafts get the history's rate as their probability, so that later length
        // choices can weigh them like model drafts.
        std::fill(b.probs.begin() + b.draft_count, b.probs.begin() + b.draft_count + more, rate);
        b.draft_count += more;
      }
    }
    // The tuner learns from the window's drafts.
    DraftTuner& tuner = batch_tuner();
    // Elapsed time says what a row count costs only if the slot had the window to itself. In a
    // shared window the tuner learns from acceptance alone.
    if (win.alone) {
      const int64_t elapsed = now_ns() - win.group_start;
      const double cost = s.window_excluded() ? 0.0 : static_cast<double>(elapsed) / 1e6 - s.excluded_ms(elapsed);
      if (!win.grammar_trimmed && win.history_drafts) {
        tuner.observe_round(true, win.rows, win.draft_accepted, win.match_len, cost);
      } else if (!win.grammar_trimmed) {
        tuner.observe_accept(win.probs.data(), win.rows, win.draft_accepted, cost);
      } else {
        tuner.observe_cost(win.rows, cost);
        // After trimming, only the model's surviving drafts are judged. With 3 of them the tuner
        // sees 4 rows and at most 3 accepted, even if tokens added by the grammar held as well.
        if (win.model_drafts > 0)
          tuner.observe_probs(win.probs.data(), win.model_drafts + 1, std::min(win.model_drafts, win.draft_accepted));
      }
    } else if (!win.grammar_trimmed && !win.history_drafts) {
      tuner.observe_probs(win.probs.data(), win.rows, win.draft_accepted);
    } else if (win.model_drafts > 0) {
      tuner.observe_probs(win.probs.data(), win.model_drafts + 1, std::min(win.model_drafts, win.draft_accepted));
    }
  } else {
    b.draft_count = 0;
  }
  // The draft log.
  const std::string& log_path = platform::trace_settings().draft_log;
  if (!log_path.empty() && !batch.draft_log_tried) {
    // Set before the attempt, so a log that cannot be opened is not tried again at every window.
    batch.draft_log_tried = true;
    batch.draft_log = std::fopen(log_path.c_str(), "a");
  }
  if (batch.draft_log != nullptr) {
    const int64_t end = now_ns();
    // A missing call stamp falls back to the window's start or end, which makes the span before or
    // after the call zero.
    const int64_t call_start = win.call_start != 0 ? win.call_start : win.group_start;
    const int64_t call_end = win.call_end != 0 ? win.call_end : end;
    std::fprintf(batch.draft_log, "W %d %d %d %.3f %.3f %.3f", win.rows, win.draft_accepted,
                 win.history_drafts ? 1 : 0, ms_between(win.group_start, call_start), ms_between(call_start, call_end),
                 ms_between(call_end, end));
    for (int32_t i = 0; i < win.rows - 1; ++i)
      std::fprintf(batch.draft_log, " %.4f",
                   static_cast<double>(i < kSlotDrafts ? win.probs[static_cast<size_t>(i)] : 0.0f));
    std::fputc('\n', batch.draft_log);
    if (win.finish_word != nullptr) std::fflush(batch.draft_log);
  }
  // Comes last because ending the request clears the gap mark and the slot state that the steps
  // above still use.
  if (win.finish_word != nullptr) end_batch_slot(slot, win.finish_word);
  std::fflush(stdout);
  return true;
}

void Runtime::end_batch_slot(int32_t slot, const char* word) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  gap_slot_end(slot);
  const double ms = ms_between(b.admitted_ns, now_ns());
  // Reads the usage without growing the table; a slot with no entry reports zeros.
  const bool has_usage = static_cast<size_t>(std::max(slot, 0)) < slot_usage.size();
  const SlotUsage u = has_usage ? slot_usage[static_cast<size_t>(std::max(slot, 0))] : SlotUsage{};
  platform::protocol_printf("BDONE %d %lld %s %.1f %lld %lld %lld %lld %lld %lld\n", slot,
                            static_cast<long long>(b.generated), word, ms, static_cast<long long>(b.drafts_accepted),
                            static_cast<long long>(b.drafts_proposed), static_cast<long long>(b.windows),
                            static_cast<long long>(u.tier[0]), static_cast<long long>(u.tier[1]),
                            static_cast<long long>(u.tier[2]));
  if (!b.summary.empty()) {
    // The speed covers the solo phase as well as the time since admission: 200 tokens in 1000 +
    // 3000 ms are 50.0 tok/s.
    const double gen_ms = ms + b.solo_gen_ms;
    platform::log_info(kServeTag,
                       "%s, %lld generated in %.0f ms (%.1f tok/s), drafts accepted %lld of %lld, %zu checkpoints%s",
                       b.summary.c_str(), static_cast<long long>(b.generated), gen_ms,
                       gen_ms > 0.0 ? static_cast<double>(b.generated) * 1000.0 / gen_ms : 0.0,
                       static_cast<long long>(b.solo_accepted + b.drafts_accepted),
                       static_cast<long long>(b.solo_proposed + b.drafts_proposed), w.checkpoints.size(),
                       std::string(word) == "cancel" ? " (cancelled)" : "");
    hit_rate_line(static_cast<int64_t>(u.tier[0]) + b.solo_hits, static_cast<int64_t>(u.tier[1]) + b.solo_lookups,
                  static_cast<int64_t>(u.tier[2]) + b.solo_gpu_reads);
  }
  // Remembered before the flag is cleared, because it decides below whether the conversation is
  // kept. A preempted slot gives up its prefix, as does every slot when the prompt cache is below
  // 1.
  const bool was_preempted = w.preempted;
  w.preempted = false;
  b.saved_cells.clear();
  b.saved_state.clear();
  w.running = false;
  w.stop_requested = false;
  b.gap_mark = false;
  b.grammar.reset();
  b.pending.clear();
  if (was_preempted || options.prompt_cache < 1) {
    w.keeps_conversation = false;
    forget_slot_prefix(slot);
  } else {
    w.keeps_conversation = true;
    kept_slot_used(*this, slot);
  }
}

// The ids, the checkpoints and the session's positions describe the same conversation and must be
// dropped together. With batching on, slot 0 also clears the live_* records.
void Runtime::forget_slot_prefix(int32_t slot) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  w.ids.clear();
  w.checkpoints.clear();
  if (model::ModelSession* s = slot_session(slot)) s->release_positions(0);
  if (slot == 0 && batching_on()) {
    live_ids.clear();
    live_media.clear();
    live_valid = false;
    live_checkpoints.clear();
  }
}

// Ends a window that runs for one slot, in a fixed order. Acceptance sets the row count that
// keep_rows needs and the token and position that the draft request starts from.
bool Runtime::solo_window_end(int32_t slot, SlotWin& win) {
  if (!slot_window_accept(slot, win)) return false;
  SlotBatch& b = slots[static_cast<size_t>(slot)].batch;
  model::ModelSession* s = slot_session(slot);
  int64_t start = now_ns();
  const model::Result kept = s->keep_rows(&s, &win.accepted, 1);
  batch.accounts.window += ms_between(start, now_ns());
  if (!kept.ok()) {
    platform::protocol_printf("ERR %s\n", kept.message.c_str());
    return false;
  }
  if (win.drafts_wanted > 0) {
    model::DraftRequest request;
    request.last_token = b.last_token;
    request.position = b.position;
    request.most = win.drafts_wanted;
    start = now_ns();
    const model::Result drafted = s->draft(request);
    batch.accounts.window += ms_between(start, now_ns());
    if (drafted.code == model::Result::kOk) {
      // A refusal is not an error: drafts_made stays false, and slot_window_end leaves the slot
      // without model drafts for the next window.
      win.drafts_made = true;
    } else if (drafted.code != model::Result::kRefused) {
      platform::protocol_printf("ERR %s\n", drafted.message.c_str());
      return false;
    }
  }
  // The window's tier counters are the slot's before its request may end.
  charge_slots();
  return slot_window_end(slot, win);
}

}  // namespace trevik::program::serve
