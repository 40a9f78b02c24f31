/*
 * Holds one reply to the request's grammar and to the model's think and message markers. setup
 * runs first and turns the grammar object and the tail of the prompt into the starting state of
 * matcher_. accept is the step that decides on a single token, and window checks, masked draws and
 * forced tokens go through it. build_mask states the same rules as a row over the vocabulary and
 * no_think_prefix repeats the thinking checks, so a rule changed in one has to change in the
 * others. Drafts are vetted on a copy, which leaves the slot's own matcher where the accepted
 * tokens put it.
 */
#include "program/grammar/grammar_slot.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "platform/log.h"
#include "program/grammar/grammar_request.h"

namespace trevik::program::grammar {

namespace {

constexpr const char* kTag = "trevik grammar";
constexpr float kMinusInf = -std::numeric_limits<float>::infinity();

using Clock = std::chrono::steady_clock;

std::int64_t elapsed_ns(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
}

// An id outside the 32-bit range becomes -1, which equals no marker and fails valid_id. Without
// the check 4294967301 could be cut down to 5 and pass for a real token.
std::int32_t to_id(std::int64_t v) {
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return -1;
  return static_cast<std::int32_t>(v);
}

}  // namespace

SlotGrammar::SlotGrammar(const VocabLoad& vocab)
    : vocab_(vocab.vocab),
      think_open_(vocab.think_open),
      think_close_(vocab.think_close),
      message_start_(vocab.message_start),
      answer_start_(vocab.answer_start) {}

bool SlotGrammar::setup(std::string_view grammar_object, const std::int64_t* prompt, std::size_t prompt_count,
                        std::string& error) {
  error.clear();
  // The driver stays off until setup reaches a successful end, so after a refused object vet_draft
  // hands drafts back unchanged.
  on_ = false;
  counters_ = SlotGrammarCounters{};
  matcher_ = SlotMatcher{};
  GrammarSpec request;
  if (!parse_grammar_request(grammar_object, request, error)) return false;
  // A thinking ban needs a marker to act on: a model with neither a message start nor a think open
  // leaves no_think_ false whatever the request says.
  no_think_ = (message_start_ >= 0 || think_open_ >= 0) && !request.think;
  tool_names_ = request.tool_names;
  tool_choice_required_ = request.tool_choice_required;
  tool_name_tokens_.clear();
  const std::int32_t last = prompt_count > 0 ? to_id(prompt[prompt_count - 1]) : -1;
  // When the prompt ends in the message-start marker, the very first reply token already falls
  // under the rule for what may follow that marker.
  matcher_.after_message_start = is(last, message_start_);
  has_grammar_ = request.grammar != nullptr;
  if (!has_grammar_) {
    // With neither a grammar nor a thinking ban there is nothing to check, so setup succeeds while
    // on_ remains false.
    if (!no_think_) return true;
    matcher_.in_think = false;
    matcher_.message_mode = false;
    tools_off_ = !request.calls && answer_start_ >= 0;
    matcher_.phase = 0;
    on_ = true;
    return true;
  }
  try {
    matcher_.grammar_state = GrammarState(request.grammar, request.triggers);
    matcher_.grammar_state.prepare(*vocab_);
  } catch (const GrammarLimitError& e) {
    error = e.what();
    return false;
  } catch (const std::invalid_argument& e) {
    error = std::string("grammar: ") + e.what();
    return false;
  }
  // Message mode needs a model with a message-start marker and a grammar without triggers. It
  // decides whether accept and build_mask follow the phases or treat the reply as one stream.
  matcher_.message_mode = message_start_ >= 0 && request.triggers.empty();
  const bool m = valid_id(message_start_) && !vocab_->text(static_cast<std::size_t>(message_start_)).empty();
  if (matcher_.message_mode && m) {
    matcher_.marker_in_grammar = matcher_.grammar_state.accepts_bytes(
        vocab_->text(static_cast<std::size_t>(message_start_)), message_start_);
  } else if (!matcher_.message_mode && matcher_.after_message_start && m) {
    // The prompt has already consumed the marker, so outside message mode its text is fed to the
    // grammar as if the reply had begun with it.
    matcher_.grammar_state.accept_bytes(vocab_->text(static_cast<std::size_t>(message_start_)), message_start_);
  }
  think_allowed_ = request.think;
  // In message mode the phases and think_allowed_ govern the think marker, so the separate
  // no-think checks are switched off.
  no_think_ = no_think_ && !matcher_.message_mode;
  matcher_.phase = matcher_.message_mode ? 1 : 0;
  matcher_.in_think = false;
  // The marker nearest the end of the prompt decides where the reply starts. In message mode, a
  // message start followed by two plain tokens gives phase 2, while a think close found first
  // leaves phase 1, so a new message must open.
  for (std::size_t i = prompt_count; i-- > 0;) {
    const std::int32_t id = to_id(prompt[i]);
    if (is(id, think_close_)) break;
    if (is(id, think_open_)) {
      matcher_.in_think = request.think;
      break;
    }
    if (matcher_.message_mode && is(id, message_start_)) {
      matcher_.phase = 2;
      break;
    }
    if (matcher_.message_mode && is(id, answer_start_)) {
      matcher_.phase = 0;
      break;
    }
  }
  on_ = true;
  return true;
}

bool SlotGrammar::is_special(std::int32_t token) const { return vocab_->is_special(token) && token != think_close_; }

// Marks the tokens whose whole text equals a tool name. build_mask builds the table on first need
// and setup clears it; until then is_tool_name compares texts and gives the same answers.
void SlotGrammar::build_tool_name_tokens() {
  tool_name_tokens_.assign(vocab_->size(), 0);
  for (std::size_t t = 0; t < vocab_->size(); ++t) {
    const std::string& text = vocab_->text(t);
    if (text.empty()) continue;
    if (std::find(tool_names_.begin(), tool_names_.end(), text) != tool_names_.end()) tool_name_tokens_[t] = 1;
  }
}

bool SlotGrammar::is_tool_name(std::int32_t token) const {
  if (tools_off_) return false;
  // Without a list of names there is nothing to hold the token to, so any id passes.
  if (tool_names_.empty()) return true;
  if (!valid_id(token)) return false;
  if (!tool_name_tokens_.empty()) return tool_name_tokens_[static_cast<std::size_t>(token)] != 0;
  const std::string& text = vocab_->text(static_cast<std::size_t>(token));
  return std::find(tool_names_.begin(), tool_names_.end(), text) != tool_names_.end();
}

// Markup is settled first and sets decided; what is left goes to the grammar. Each refusal returns
// before a field of w is assigned, which masked_draw relies on to try again from the same
// position.
bool SlotGrammar::accept(SlotMatcher& w, std::int32_t t) {
  if (no_think_) {
    if (is(t, think_open_)) return false;
    if (w.after_message_start && (!is(t, answer_start_) || tool_choice_required_) && !is_tool_name(t)) return false;
    // Without a grammar the only state to carry forward is whether this token was a message start.
    if (!has_grammar_) {
      w.after_message_start = is(t, message_start_);
      return true;
    }
  }
  bool decided = false;
  if (w.in_think) {
    if (is(t, think_close_)) {
      w.in_think = false;
      // The think section was a message of its own, so the next token has to start another one.
      if (w.message_mode) w.phase = 1;
      decided = true;
    } else if (!w.message_mode) {
      decided = true;
    } else if (is(t, message_start_)) {
      // A message start also ends an open think section, and phase 2 then treats the token as the
      // opening of the next message.
      w.in_think = false;
      w.phase = 2;
      decided = true;
    } else if (is_special(t)) {
      return false;
    } else {
      decided = true;
    }
  } else if (w.message_mode) {
    if (w.phase == 1) {
      if (!is(t, message_start_)) return false;
      w.phase = 2;
      decided = true;
    } else if (w.phase == 3) {
      if (!is_special(t)) return false;
      decided = true;
    } else {
      if (w.phase == 2 && is(t, think_open_) && think_allowed_) {
        w.in_think = true;
        decided = true;
      } else if (w.phase == 2 && is(t, answer_start_)) {
        w.phase = 0;
        decided = true;
      } else if (is(t, message_start_)) {
        return false;
      } else if (is(t, think_close_)) {
        // Closing the answer message is allowed once the grammar could stop here; an idle grammar
        // does not hold it back.
        if (grammar_active(w) && !w.grammar_state.can_end()) return false;
        w.phase = 3;
        decided = true;
      }
    }
  }
  if (!decided) {
    const bool active = grammar_active(w);
    if (vocab_->is_special(t)) {
      // A special token is not matched as grammar text. It passes while the grammar is idle or
      // complete and is refused halfway through a match.
      if (active && !w.grammar_state.can_end()) return false;
    } else if (!valid_id(t)) {
      if (active) return false;
    } else if (vocab_->text(static_cast<std::size_t>(t)).empty()) {
      if (active) return false;
      w.grammar_state.reset();
    } else if (w.grammar_state.accept_bytes(vocab_->text(static_cast<std::size_t>(t)), t)) {
      if (w.message_mode) w.phase = 0;
    } else {
      // The grammar may spell the message marker itself. If the token does not fit directly, the
      // marker text and then the token are tried on a copy, so a failure leaves w alone. Success
      // drops message mode, and the grammar alone describes the rest of the reply.
      if (!(w.message_mode && w.phase == 2 && w.marker_in_grammar)) return false;
      GrammarState copy = w.grammar_state;
      if (!copy.accept_bytes(vocab_->text(static_cast<std::size_t>(message_start_)), message_start_) ||
          !copy.accept_bytes(vocab_->text(static_cast<std::size_t>(t)), t)) {
        return false;
      }
      w.grammar_state = std::move(copy);
      w.message_mode = false;
      w.marker_in_grammar = false;
      w.phase = 0;
    }
  }
  if (no_think_) w.after_message_start = is(t, message_start_);
  return true;
}

// The result is an index into ids, not an offset from start. With start 2, end 5 and a refusal at
// 3, the matcher has moved over ids[2] and stands where position 3 must be drawn again.
std::int32_t SlotGrammar::accept_tokens(const std::int64_t* ids, std::int32_t end, std::int32_t start,
                                        bool count_window) {
  const auto t0 = Clock::now();
  if (count_window) ++counters_.windows_checked;
  std::int32_t refused = -1;
  for (std::int32_t i = start; i < end; ++i) {
    if (!accept(matcher_, to_id(ids[i]))) {
      refused = i;
      break;
    }
  }
  if (refused >= 0) ++counters_.refused_windows;
  counters_.grammar_ns += elapsed_ns(t0);
  return refused;
}

bool SlotGrammar::build_mask(const std::vector<float>& bias, bool use_cache, std::vector<float>& out) {
  const std::size_t n = vocab_->size();
  const std::uint8_t* row = nullptr;
  auto set = [&](std::int32_t id, std::uint8_t v) {
    if (valid_id(id)) mask_[static_cast<std::size_t>(id)] = v;
  };
  if (no_think_) {
    if (has_grammar_) {
      matcher_.grammar_state.fill_mask_into(*vocab_, mask_, use_cache);
    } else {
      mask_.assign(n, 1);
    }
    // is_tool_name accepts any token when no names are listed, so the row is narrowed just for a
    // known list or for tools switched off.
    if (matcher_.after_message_start && (tools_off_ || !tool_names_.empty()) &&
        (!has_grammar_ || matcher_.grammar_state.waiting())) {
      mask_.assign(n, 0);
      if (!tool_choice_required_) set(answer_start_, 1);
      if (!tools_off_) {
        if (tool_name_tokens_.empty()) build_tool_name_tokens();
        for (std::size_t t = 0; t < n; ++t) {
          if (tool_name_tokens_[t]) mask_[t] = 1;
        }
      }
    }
    set(think_open_, 0);
    row = mask_.data();
  } else if (!matcher_.message_mode) {
    row = matcher_.grammar_state.fill_mask(*vocab_, mask_, use_cache);
  } else {
    if (matcher_.in_think) {
      mask_.assign(n, 1);
      for (const auto id : vocab_->special_ids()) {
        if (id != think_close_) set(id, 0);
      }
    } else if (matcher_.phase == 1) {
      mask_.assign(n, 0);
      set(message_start_, 1);
    } else if (matcher_.phase == 3) {
      mask_.assign(n, 0);
      for (const auto id : vocab_->special_ids()) {
        if (id != think_close_) set(id, 1);
      }
    } else {
      matcher_.grammar_state.fill_mask_into(*vocab_, mask_, use_cache);
      // Mirrors the marker retry in accept: tokens that fit after the marker's text are merged
      // with those that fit directly.
      if (matcher_.phase == 2 && matcher_.marker_in_grammar) {
        GrammarState copy = matcher_.grammar_state;
        if (copy.accept_bytes(vocab_->text(static_cast<std::size_t>(message_start_)), message_start_)) {
          std::vector<std::uint8_t> extra;
          copy.fill_mask_into(*vocab_, extra, use_cache);
          for (std::size_t t = 0; t < n; ++t) mask_[t] |= extra[t];
        }
      }
      set(message_start_, 0);
      set(think_close_, matcher_.grammar_state.can_end() ? 1 : 0);
      if (matcher_.phase == 2) {
        set(answer_start_, 1);
        if (think_allowed_) set(think_open_, 1);
      }
    }
    row = mask_.data();
  }
  // The grammar may hand back a row stored elsewhere. Copying it keeps mask() and the loop below
  // on the same entries.
  if (row != mask_.data()) mask_.assign(row, row + n);
  out.resize(n);
  const bool with_bias = bias.size() == n;
  bool finite = false;
  for (std::size_t i = 0; i < n; ++i) {
    if (mask_[i]) {
      out[i] = with_bias ? bias[i] : 0.0f;
      // If the bias rules out the allowed tokens too, the result is false and masked_draw ends the
      // reply.
      if (out[i] > kMinusInf) finite = true;
    } else {
      out[i] = kMinusInf;
    }
  }
  return finite;
}

std::string SlotGrammar::status_text() const {
  const GrammarState& g = matcher_.grammar_state;
  const bool dead = g.has_grammar() && g.active() && g.state() == 0;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%zu live stacks, %s, %s", g.live_stacks().size(),
                g.can_end() ? "complete" : "incomplete", dead ? "dead end" : "open");
  return buf;
}

std::int32_t SlotGrammar::end_no_token() {
  platform::log_error(kTag, "no token is allowed here (%s); the reply ends", status_text().c_str());
  on_ = false;
  return kDrawReplyEnds;
}

// Tries three ways in turn: a draw under the cached mask, a draw under a freshly computed one, and
// a pick from the raw logits. A draw callback that fails gives kDrawFailed at once, and token is
// written only on acceptance.
std::int32_t SlotGrammar::masked_draw(const std::vector<float>& bias, const DrawFn& draw, const LogitsFn& read_logits,
                                      std::int32_t& token) {
  const auto t0 = Clock::now();
  auto done = [&](std::int32_t result) {
    counters_.grammar_ns += elapsed_ns(t0);
    return result;
  };
  if (!build_mask(bias, true, draw_row_)) return done(end_no_token());
  std::int32_t t = -1;
  if (!draw(draw_row_, t)) return done(kDrawFailed);
  if (accept(matcher_, t)) {
    token = t;
    return done(kDrawAccepted);
  }
  platform::log_warning(kTag, "a masked draw was refused by the grammar (token %d, %s); drawing again", t,
                        status_text().c_str());
  if (!build_mask(bias, false, draw_row_)) return done(end_no_token());
  if (!draw(draw_row_, t)) return done(kDrawFailed);
  if (accept(matcher_, t)) {
    token = t;
    return done(kDrawAccepted);
  }
  std::vector<float> logits;
  if (!read_logits(logits) || logits.size() != draw_row_.size()) return done(kDrawFailed);
  std::vector<std::pair<float, std::int32_t>> candidates;
  for (std::size_t i = 0; i < draw_row_.size(); ++i) {
    if (!std::isfinite(draw_row_[i])) continue;
    const float v = draw_row_[i] + logits[i];
    if (std::isfinite(v)) candidates.push_back({v, static_cast<std::int32_t>(i)});
  }
  if (candidates.empty()) {
    platform::log_error(kTag, "every allowed token has a non-finite logit (%s); the reply ends",
                        status_text().c_str());
    on_ = false;
    return done(kDrawReplyEnds);
  }
  // Sorting stops at the best eight sums of row and logit, with ties going to the lower id. accept
  // still decides, so the first one it takes is the result.
  const std::size_t k = std::min<std::size_t>(8, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  for (std::size_t i = 0; i < k; ++i) {
    if (accept(matcher_, candidates[i].second)) {
      token = candidates[i].second;
      ++counters_.fallback_draws;
      platform::log_warning(kTag, "the draw was refused again; token %d is the likeliest the grammar accepts", token);
      return done(kDrawFallback);
    }
  }
  return done(end_no_token());
}

// Walks the ids with the same two checks accept makes under a thinking ban, but on a local flag,
// so no matcher is copied or moved. The result is the length of the permitted prefix.
std::int32_t SlotGrammar::no_think_prefix(const std::int32_t* ids, std::int32_t count) const {
  bool after = matcher_.after_message_start;
  std::int32_t n = 0;
  for (; n < count; ++n) {
    const std::int32_t id = ids[n];
    if (is(id, think_open_)) break;
    if (after && (!is(id, answer_start_) || tool_choice_required_) && !is_tool_name(id)) break;
    after = is(id, message_start_);
  }
  return n;
}

std::int32_t SlotGrammar::forced_tokens(SlotMatcher& w, std::int32_t n, std::int32_t* ids) {
  std::int32_t written = 0;
  while (written < n) {
    if (w.in_think) break;
    if (w.message_mode) {
      if (w.phase == 1) {
        if (message_start_ < 0 || !accept(w, message_start_)) break;
        ids[written++] = message_start_;
        continue;
      }
      if (w.phase == 2 || w.phase == 3) break;
    }
    const GrammarState& g = w.grammar_state;
    // Nothing is forced while the grammar waits for its start, has no state left, or could also
    // end here.
    if (!g.has_grammar() || g.waiting() || g.state() == 0 || g.can_end()) break;
    std::int32_t id = -1;
    if (g.forced_token(id)) {
      if (!accept(w, id)) break;
      ids[written++] = id;
      continue;
    }
    // The text limit follows the room left: with n 4 and one id written it is 32 * 3 = 96. The
    // text is then cut into vocabulary pieces, and ids written before a stop remain valid because
    // accept took each one.
    const std::string text = g.forced_text(static_cast<std::size_t>(32) * static_cast<std::size_t>(n - written));
    if (text.empty()) break;
    std::size_t at = 0;
    bool stop = false;
    while (at < text.size()) {
      std::size_t len = 0;
      const std::int32_t piece = vocab_->match_prefix(std::string_view(text).substr(at), len);
      if (piece < 0 || written >= n || !accept(w, piece)) {
        stop = true;
        break;
      }
      ids[written++] = piece;
      at += len;
    }
    if (stop) break;
  }
  return written;
}

void SlotGrammar::vet_draft(DraftVerdict& out, std::int32_t* ids, std::int32_t count, std::int32_t max_total,
                            bool append_forced, bool confident, bool count_stats, std::int32_t confident_until) {
  count = std::max(count, 0);
  max_total = std::max(max_total, 0);
  // The default verdict passes the whole draft, and the early returns below rely on it.
  out = DraftVerdict{count, count, false, false};
  if (!on_ || ids == nullptr || (count == 0 && max_total == 0)) return;
  if (!has_grammar_) {
    if (no_think_ && count > 0) {
      out.accepted = out.total = no_think_prefix(ids, count);
      out.refused = out.accepted < count;
      if (count_stats) counters_.drafts_pruned += count - out.accepted;
    }
    return;
  }
  // Inside a think section a draft needs no vetting unless one of its tokens could leave the
  // section.
  if (matcher_.in_think && !no_think_) {
    bool leaves = false;
    for (std::int32_t i = 0; i < count; ++i) {
      const std::int32_t id = ids[i];
      if (is(id, think_close_) ||
          (matcher_.message_mode && (is(id, message_start_) || vocab_->is_special(id)))) {
        leaves = true;
      }
    }
    if (!leaves) return;
  }
  if (matcher_.grammar_state.waiting() && !matcher_.message_mode) {
    if (count == 0) return;
    // While the grammar still waits with patterns, or with more than 64 pending, the draft is not
    // run through the matcher; a thinking ban is still applied.
    if (matcher_.grammar_state.has_patterns() || matcher_.grammar_state.pending().size() > 64) {
      if (no_think_) {
        out.accepted = out.total = no_think_prefix(ids, count);
        out.refused = out.accepted < count;
      }
      return;
    }
  }
  const auto t0 = Clock::now();
  SlotMatcher copy = matcher_;
  std::int32_t accepted = 0;
  while (accepted < count && accept(copy, ids[accepted])) ++accepted;
  out.accepted = accepted;
  out.refused = accepted < count;
  if (count_stats) counters_.drafts_pruned += count - accepted;
  std::int32_t e = 0;
  // Forced ids need room and either an empty accepted part or a confident draft within its limit,
  // where a negative confident_until means no limit.
  if (append_forced && accepted < max_total &&
      (accepted == 0 || (confident && (confident_until < 0 || accepted <= confident_until)))) {
    // Forced ids overwrite the refused tail. With count 4, accepted 2 and three forced ids, ids[2]
    // to ids[4] are written and total becomes 5.
    e = forced_tokens(copy, max_total - accepted, ids + accepted);
    if (e > 0) {
      out.forced_added = true;
      if (count_stats) counters_.forced_appended += e;
    }
  }
  out.total = accepted + e;
  if (count_stats) counters_.grammar_ns += elapsed_ns(t0);
}

}  // namespace trevik::program::grammar
