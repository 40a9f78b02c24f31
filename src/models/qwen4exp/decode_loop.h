// The one-shot decode loop: speculative verify windows from the last accepted token, with
// drafts from the MTP drafter, a prompt-lookup table or an oracle's ids, the accepted prefix
// of each window committed, until --max-new ids exist. The loop itself owns no device state:
// the window, the commit, the drafter, the lookup and the adaptive round are hooks, so the
// stage that runs the model on the cards and a test's toy model drive the same rules.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "models/qwen4exp/generation_rules.h"

namespace trevik::models::qwen4exp {

struct DecodeSettings {
  int32_t spec = 1;       // --spec: the window capacity
  int32_t mtp_max_t = 0;  // --mtp-max-t (below 1: the capacity)
  int32_t suffix_draft = 0;
  int32_t spec_corrupt = 0;  // every N-th draft of the run is replaced by (id + 1) mod n_vocab
  int64_t max_new = 0;
  int64_t max_context = 0;
  int64_t n_vocab = 0;
  bool stop_eos = false;
  std::vector<int64_t> eos_ids;  // the end-of-turn ids --stop-eos stops at
  std::vector<int64_t> oracle;   // --spec-oracle's ids (drafts when no other source gives them)
  double cum_scale = 1.0;        // the "cum_scale" setting
  float ram_mb = 0.0f;           // RAM-tier megabytes per routed expert
};

// What the loop counted; every figure covers the loop only.
struct DecodeCounters {
  int64_t rounds = 0, drafted = 0, accepted = 0;
  std::vector<int64_t> window_sizes;        // index 1..spec
  std::vector<int64_t> accepted_per_round;  // index 0..spec-1
  int64_t lookup_windows = 0, lookup_drafted = 0, lookup_accepted = 0;
  int64_t swaps = 0;
  double adapt_ms = 0.0;
  double decode_ms = 0.0;
  double first_token_ms = 0.0;  // from the run's start time to the end of the first window
  // The row of the last window whose output is the last generated id (-1: no window gave one).
  // A rejected draft's row or a row past --max-new can follow it in that window.
  int32_t last_row = -1;
};

struct DecodeHooks {
  // Runs a window of ids (the last accepted token, then the drafts) at `position`: one output
  // id per row in `out`. False with the error text.
  std::function<bool(const std::vector<int32_t>& ids, int64_t position, std::vector<int32_t>& out, std::string& error)>
      run_window;
  // Keeps the window's first `rows` rows.
  std::function<bool(int32_t rows, std::string& error)> commit_rows;
  // The MTP drafter (empty: none): after a window that kept k drafts and whose next token is
  // `next`, proposes up to `most` drafts with their probabilities under `threshold`.
  std::function<bool(int32_t k, int32_t next, int32_t most, float threshold, std::vector<int32_t>& drafts,
                     std::vector<float>& probs, std::string& error)>
      draft;
  // Prompt lookup (empty: none): up to `most` continuation ids of the history.
  std::function<std::vector<int32_t>(int32_t most)> lookup;
  // Whether a lookup of `length` tokens beats a window of P (empty: it does not).
  std::function<bool(int32_t length, int32_t p)> prefer_lookup;
  // Every id appended to the generated list (the lookup's history).
  std::function<void(int64_t id)> append_history;
  // One round past the first: lookup window or not, P, k, match length, milliseconds.
  std::function<void(bool lookup, int32_t p, int32_t k, int32_t match, double ms)> tell_tuner;
  // Starts the round's adaptive work after the window ran (round: counting this one).
  std::function<void(int64_t round)> start_adaptive;
  // Joins it; false ends the run (status 1) with the error text.
  std::function<bool(std::string& error)> join_adaptive;
  // Milliseconds of a steady clock.
  std::function<double()> now_ms;
  // Progress lines ("position N, M tokens, R rounds").
  std::function<void(const std::string& line)> log;
};

// Runs the loop from `last` (the first decode input) at `position` (the prompt tokens read),
// appending to `generated`. `start_ms` is the run's start time on the hooks' clock. Answers 0,
// 1 with the hook's error text, or 2 with "ran out of context at position N" or the oracle's
// refusal.
int run_decode(const DecodeSettings& s, DecodeHooks& hooks, int32_t last, int64_t position, double start_ms,
               std::vector<int64_t>& generated, DecodeCounters& counters, std::string& error);

// Reads the prompt's first `count` tokens through verify windows of up to `rows` tokens from
// position 0, keeping every row: the path a one-shot read takes when no batched prompt reader
// serves the model. Answers 0, 1 with the hook's error text, or 2 when the prompt's tokens do
// not fit the context.
int read_prompt_windows(const std::vector<int64_t>& prompt, int64_t count, int32_t rows, int64_t max_context,
                        DecodeHooks& hooks, int64_t& windows, std::string& error);

}  // namespace trevik::models::qwen4exp
