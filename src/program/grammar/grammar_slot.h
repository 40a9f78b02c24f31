// The grammar driver of one serve request. Sampling is not constrained: the
// slot samples and verifies tokens as usual and the driver checks every token
// of a window; only a refused position is drawn again under a mask. Drafts
// are vetted on copies of the matcher and the tokens the grammar forces are
// appended to them. Beside the grammar the driver enforces the model's
// reasoning markup: think sections are free text, a request that forbids
// thinking may not open one, and models whose replies are messages are held
// to that structure.
//
// Entry points that advance or test the matcher may throw GrammarLimitError
// when the grammar needs more matcher states than a request may use; the
// request then fails with its "grammar: " text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "program/grammar/grammar_matcher.h"
#include "program/grammar/vocab.h"

namespace trevik::program::grammar {

// The part of a SlotGrammar that is copied to vet drafts.
struct SlotMatcher {
  GrammarState grammar_state;
  bool in_think = false;
  bool message_mode = false;
  bool after_message_start = false;
  bool marker_in_grammar = false;
  // Message mode: 0 in the answer part, 1 a message ended and the next must
  // start, 2 after a message-start marker, 3 the answer message has ended.
  std::uint32_t phase = 0;
};

struct DraftVerdict {
  std::int32_t total = 0;
  std::int32_t accepted = 0;
  bool refused = false;
  bool forced_added = false;
};

struct SlotGrammarCounters {
  std::int64_t windows_checked = 0;
  std::int64_t refused_windows = 0;
  std::int64_t fallback_draws = 0;
  std::int64_t drafts_pruned = 0;
  std::int64_t forced_appended = 0;
  std::int64_t grammar_ns = 0;
};

enum MaskedDrawResult : std::int32_t {
  kDrawAccepted = 0,
  kDrawFallback = 1,
  kDrawReplyEnds = 2,
  kDrawFailed = 3,
};

class SlotGrammar {
 public:
  // Samples one token with draw_row added to the logits.
  using DrawFn = std::function<bool(const std::vector<float>& draw_row, std::int32_t& token)>;
  // Delivers the position's raw logits.
  using LogitsFn = std::function<bool(std::vector<float>& logits)>;

  explicit SlotGrammar(const VocabLoad& vocab);

  // Reads the request's grammar object and prepares the driver. False with
  // the error text when the object is refused.
  bool setup(std::string_view grammar_object, const std::int64_t* prompt, std::size_t prompt_count,
             std::string& error);

  // Advances a matcher (the slot's own or a copy) by one token; false when
  // refused, and then the matcher is unchanged.
  bool accept(SlotMatcher& w, std::int32_t token);
  // accept over ids[start..end-1] on the slot's matcher; the index of the
  // first refused id, or -1.
  std::int32_t accept_tokens(const std::int64_t* ids, std::int32_t end, std::int32_t start, bool count_window);
  // Fills the mask and out (minus infinity for disallowed tokens, else the
  // bias value or 0); whether some entry is finite.
  bool build_mask(const std::vector<float>& bias, bool use_cache, std::vector<float>& out);
  // Draws under the mask; the result is a MaskedDrawResult.
  std::int32_t masked_draw(const std::vector<float>& bias, const DrawFn& draw, const LogitsFn& read_logits,
                           std::int32_t& token);
  // Vets a draft on a copy of the matcher; ids needs room for max_total.
  void vet_draft(DraftVerdict& out, std::int32_t* ids, std::int32_t count, std::int32_t max_total,
                 bool append_forced, bool confident, bool count_stats, std::int32_t confident_until);
  // Writes up to n forced ids and advances the matcher over them.
  std::int32_t forced_tokens(SlotMatcher& w, std::int32_t n, std::int32_t* ids);
  std::string status_text() const;
  std::int32_t end_no_token();
  bool is_special(std::int32_t token) const;
  bool is_tool_name(std::int32_t token) const;
  std::int32_t no_think_prefix(const std::int32_t* ids, std::int32_t count) const;

  bool on() const { return on_; }
  bool has_grammar() const { return has_grammar_; }
  bool no_think() const { return no_think_; }
  const SlotMatcher& matcher() const { return matcher_; }
  SlotMatcher& matcher() { return matcher_; }
  const std::vector<std::uint8_t>& mask() const { return mask_; }
  const SlotGrammarCounters& counters() const { return counters_; }

 private:
  bool valid_id(std::int32_t t) const { return t >= 0 && static_cast<std::size_t>(t) < vocab_->size(); }
  static bool is(std::int32_t t, std::int32_t marker) { return marker >= 0 && t == marker; }
  bool grammar_active(const SlotMatcher& w) const {
    return w.grammar_state.has_grammar() && w.grammar_state.active();
  }
  void build_tool_name_tokens();

  std::shared_ptr<const Vocab> vocab_;
  std::int32_t think_open_ = -1;
  std::int32_t think_close_ = -1;
  std::int32_t message_start_ = -1;
  std::int32_t answer_start_ = -1;
  SlotMatcher matcher_;
  std::vector<std::uint8_t> mask_;
  std::vector<float> draw_row_;
  bool on_ = false;
  bool no_think_ = false;
  bool has_grammar_ = false;
  std::vector<std::string> tool_names_;
  std::vector<std::uint8_t> tool_name_tokens_;
  bool tool_choice_required_ = false;
  bool tools_off_ = false;
  bool think_allowed_ = true;
  SlotGrammarCounters counters_;
};

}  // namespace trevik::program::grammar
