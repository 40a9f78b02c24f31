// The grammar matcher: a pushdown recogniser over a Grammar's elements,
// built lazily into an automaton. Every set of live stacks is interned once
// as a numbered state and every (state, character class) transition is
// computed once. Masks over a whole vocabulary come from one walk of the
// vocabulary's byte trie, which skips the subtrees a state loops through
// (their tokens come from a per-vocabulary row); a state whose walk is long
// keeps its whole mask, and the masks of the 32 most recent states are
// cached. When every matcher of a request has ended, its automaton is kept
// for the next request of an equal grammar, which starts from a copy.
//
// A grammar may be lazy: with triggers, the output is free text until a
// trigger word, token or pattern occurs; from there on the grammar applies,
// and once it is complete the matcher waits for the next trigger.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "program/grammar/grammar_parser.h"
#include "program/grammar/grammar_triggers.h"
#include "program/grammar/vocab.h"

namespace trevik::program::grammar {

// Bounds on the automaton of one request. Past them the operation that needs
// more throws GrammarLimitError.
struct GrammarLimits {
  std::uint64_t max_stacks = 1u << 20;
  std::uint64_t max_states = 1u << 18;
  std::uint64_t max_state_entries = 1u << 22;  // stack ids over all state lists
  // Stacks visited, interned and merged by one call (a token's bytes, a mask, the start) while
  // it builds states, or 16 per element of the grammar when that is more: tens of milliseconds
  // at most. The grammars seen in use stay below a few thousand; only a grammar whose live
  // stacks multiply (repetitions nested many levels deep) comes near it.
  std::uint64_t max_work = 1u << 18;
  // A state that loops back to itself on many bytes starts its mask from the
  // vocabulary's row of the tokens made only of those bytes and walks the
  // rest of the trie, and a state whose walk is long keeps its whole mask;
  // false walks the whole trie every time (for comparisons).
  bool loop_rows = true;
};

// Thrown when a request's grammar needs more matcher stacks or states than
// its bounds allow; the text begins "grammar: ".
class GrammarLimitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class GrammarState {
 public:
  class Arena;
  class PatternSet;

  // The empty state: no grammar, active, accepts everything.
  GrammarState() = default;
  // Throws std::invalid_argument for a trigger pattern that does not compile
  // and GrammarLimitError when even the start state exceeds the bounds.
  GrammarState(std::shared_ptr<const Grammar> grammar, GrammarTriggers triggers,
               const GrammarLimits& limits = GrammarLimits{});

  // Advances over the text of one token (token -1: plain text). False when
  // the grammar refuses it; then nothing changed.
  bool accept_bytes(std::string_view text, std::int32_t token);
  // The same test without changing this state.
  bool accepts_bytes(std::string_view text, std::int32_t token) const;
  // The grammar may end here (always true while waiting for a trigger).
  bool can_end() const;

  // 1 for every token that may come next. The result lies in out or in the
  // arena's mask cache (valid until the next call on a state sharing it).
  const std::uint8_t* fill_mask(const Vocab& vocab, std::vector<std::uint8_t>& out, bool use_cache);
  // fill_mask that always leaves the result in out.
  void fill_mask_into(const Vocab& vocab, std::vector<std::uint8_t>& out, bool use_cache);

  // The text the grammar forces from here, at most max_bytes bytes.
  std::string forced_text(std::size_t max_bytes) const;
  // True with the id when every live stack wants one and the same token.
  bool forced_token(std::int32_t& id) const;
  // Per live stack, its elements from the outermost rule to the top.
  std::vector<std::vector<GrammarElement>> live_stacks() const;

  void reset();
  std::uint32_t start_state() const;

  bool advance(std::uint32_t& state, std::uint64_t& utf8, std::string_view bytes, std::int32_t token) const;
  bool advance_chars(std::string_view bytes, std::uint32_t& state, std::uint64_t& utf8) const;
  // Starts the grammar at a byte position of pending; false (and nothing
  // changed) when the grammar refuses the text from there on.
  bool fire_trigger(std::size_t position);

  bool has_grammar() const { return grammar_ != nullptr; }
  bool active() const { return active_; }
  bool waiting() const { return grammar_ != nullptr && !active_; }
  std::uint32_t state() const { return state_; }
  std::uint64_t utf8() const { return utf8_; }
  bool split_char() const { return (utf8_ >> 32) != 0; }
  const GrammarTriggers& triggers() const { return triggers_; }
  bool has_patterns() const { return patterns_ != nullptr; }
  const std::string& pending() const { return pending_; }
  const std::shared_ptr<const Grammar>& grammar() const { return grammar_; }
  // Flag bits of a state: 1 a token item is live, 2 the grammar may end,
  // 4 nothing can follow.
  std::uint8_t state_flags(std::uint32_t state) const;
  // Ahead of a request's first mask: visits the states near the grammar's start (a bounded
  // number) and builds the vocabulary rows their loops take, so that no step of the reply builds
  // one; returns the states visited. Masks are the same with or without it.
  std::size_t prepare(const Vocab& vocab);
  // The states the automaton holds (the dead end among them). A matcher of a grammar equal to
  // one whose matchers have all ended, under the same limits, starts from that automaton.
  std::size_t automaton_states() const;

 private:
  struct Span {
    std::int32_t token;
    std::uint64_t start;
    std::uint64_t end;
  };

  std::int64_t find_trigger(const std::string& buffer, std::size_t b) const;
  bool trigger_feed(const std::string& buffer, const std::vector<Span>& spans, std::size_t position,
                    std::uint32_t& state, std::uint64_t& utf8) const;
  void trim_pending();
  void after_commit();
  bool is_trigger_token(std::int32_t token) const;

  std::shared_ptr<const Grammar> grammar_;
  std::shared_ptr<Arena> arena_;
  GrammarTriggers triggers_;
  bool active_ = true;
  std::uint32_t state_ = 0;
  std::uint64_t utf8_ = 0;
  std::shared_ptr<const PatternSet> patterns_;
  std::string pending_;
  std::vector<Span> spans_;
  std::uint64_t keep_ = 0;
};

}  // namespace trevik::program::grammar
