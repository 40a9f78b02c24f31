/*
 * Generates ids in rounds. A window holds the last accepted token and guesses at what follows;
 * each row's output is compared with the next guess, and the agreeing rows plus one are committed.
 * The output of the last committed row opens the next window, so a round yields at least one id
 * even when its first guess fails. A round's order matters: window, commit, append, draft, join of
 * the adaptive work, advance. Prompt reading uses the same window and commit hooks but keeps every
 * row.
 */
#include "models/qwen4exp/decode_loop.h"

#include <algorithm>
#include <cstdio>

namespace trevik::models::qwen4exp {

namespace {

bool is_eos(const DecodeSettings& s, int64_t id) {
  return std::find(s.eos_ids.begin(), s.eos_ids.end(), id) != s.eos_ids.end();
}

}  // namespace

int run_decode(const DecodeSettings& s, DecodeHooks& hooks, int32_t last, int64_t position, double start_ms,
               std::vector<int64_t>& generated, DecodeCounters& counters, std::string& error) {
  // At least 1, so both histograms have a slot for whatever a round reports: lengths 1..spec and
  // accepted counts 0..spec-1.
  const int32_t spec = std::max<int32_t>(s.spec, 1);
  counters.window_sizes.assign(static_cast<size_t>(spec) + 1, 0);
  counters.accepted_per_round.assign(static_cast<size_t>(spec), 0);
  if (static_cast<int64_t>(generated.size()) >= s.max_new) return 0;
  // The caller may pass ids it already has; if the last of them ends the text, no window runs.
  if (s.stop_eos && !generated.empty() && is_eos(s, generated.back())) return 0;
  if (!s.oracle.empty()) {
    // Oracle ids become window inputs: one past the vocabulary would read past the embedding.
    error = oracle_ids_error(s.oracle, s.n_vocab);
    if (!error.empty()) return 2;
  }
  const bool drafter = static_cast<bool>(hooks.draft);
  // Limits drafter and oracle windows, not lookup ones: with spec 8 and mtp_max_t 4 the drafter is
  // asked for at most 3 drafts, while a lookup may still fill 8 rows.
  const int32_t capacity = s.mtp_max_t >= 1 ? std::min(s.mtp_max_t, spec) : spec;
  CumScale scale = CumScale::make(0, s.cum_scale, s.ram_mb);
  std::vector<int32_t> drafts, lookup_ids, ids, out;
  std::vector<float> probs;
  int64_t drafts_placed = 0;
  bool first = true;

  while (static_cast<int64_t>(generated.size()) < s.max_new) {
    const double window_start = hooks.now_ms ? hooks.now_ms() : 0.0;
    // 1. The window's length.
    int32_t p = 1;
    bool lookup_window = false;
    // The first window is `last` alone: the drafter needs an accepted row to continue from and is
    // first asked after it.
    if (!first) {
      p = drafter ? scale.window_length(probs.data(), static_cast<int32_t>(drafts.size()), capacity) : capacity;
      lookup_ids.clear();
      if (s.suffix_draft >= 1 && hooks.lookup) {
        lookup_ids = hooks.lookup(spec - 1);
        // Trimmed because the window is one token longer than the lookup and its length indexes
        // window_sizes.
        if (lookup_ids.size() > static_cast<size_t>(spec - 1)) lookup_ids.resize(static_cast<size_t>(spec - 1));
        // Beside a drafter, a lookup is considered only when both propose the same first id;
        // without one, any match will do.
        const bool agrees = !lookup_ids.empty() && (!drafter || (!drafts.empty() && drafts[0] == lookup_ids[0]));
        if (agrees && hooks.prefer_lookup &&
            hooks.prefer_lookup(static_cast<int32_t>(lookup_ids.size()) + 1, p)) {
          p = static_cast<int32_t>(lookup_ids.size()) + 1;
          lookup_window = true;
        }
      }
    }
    // 2. A window needs a cell for each of its tokens: it is cut to the context left, and the
    // run ends only when no cell is left at all.
    p = window_length_in_context(p, position, s.max_context);
    if (p < 1) {
      error = "ran out of context at position " + std::to_string(position);
      return 2;
    }
    ++counters.window_sizes[static_cast<size_t>(p)];
    // 3. The window's ids.
    ids.assign(1, last);
    // Row i guesses the id that would become generated[made + i - 1]: with 5 ids made, row 1 takes
    // oracle[5] and row 2 oracle[6]. Past the oracle's end the guess is id 0.
    const int64_t made = static_cast<int64_t>(generated.size());
    for (int32_t i = 1; i < p; ++i) {
      int64_t d = 0;
      if (lookup_window)
        d = lookup_ids[static_cast<size_t>(i - 1)];
      else if (drafter)
        d = static_cast<size_t>(i - 1) < drafts.size() ? drafts[static_cast<size_t>(i - 1)] : 0;
      else if (made + i - 1 < static_cast<int64_t>(s.oracle.size()))
        d = s.oracle[static_cast<size_t>(made + i - 1)];
      ++drafts_placed;
      // The count runs across windows, so a value of 3 alters drafts 3, 6, 9 of the run wherever
      // the windows fall; the modulo keeps the id inside the vocabulary.
      if (s.spec_corrupt >= 1 && drafts_placed % s.spec_corrupt == 0 && s.n_vocab > 0) d = (d + 1) % s.n_vocab;
      ids.push_back(static_cast<int32_t>(d));
    }
    // 5. The window.
    out.assign(static_cast<size_t>(p), 0);
    if (!hooks.run_window(ids, position, out, error)) return 1;
    // Checked before the comparison below, which indexes `out` up to row p - 1.
    if (out.size() < static_cast<size_t>(p)) {
      error = "the window gave " + std::to_string(out.size()) + " ids for " + std::to_string(p) + " rows";
      return 1;
    }
    // 6. The accepted drafts: the leading rows whose output is the next window id.
    int32_t k = 0;
    while (k < p - 1 && out[static_cast<size_t>(k)] == ids[static_cast<size_t>(k) + 1]) ++k;
    // 7. The time to the first token.
    if (first) counters.first_token_ms = (hooks.now_ms ? hooks.now_ms() : 0.0) - start_ms;
    ++counters.rounds;
    // 8. The round's adaptive work beside the commit.
    if (hooks.start_adaptive) hooks.start_adaptive(counters.rounds);
    // 9. Keep the accepted rows and the row after them.
    if (!hooks.commit_rows(k + 1, error)) {
      // The adaptive work was already started, so it is joined before leaving; its own error is
      // dropped to keep the commit's.
      if (hooks.join_adaptive) {
        std::string ignored;
        hooks.join_adaptive(ignored);
      }
      return 1;
    }
    // 10. Count and append.
    counters.drafted += p - 1;
    counters.accepted += k;
    ++counters.accepted_per_round[static_cast<size_t>(k)];
    if (lookup_window) {
      ++counters.lookup_windows;
      counters.lookup_drafted += p - 1;
      counters.lookup_accepted += k;
    }
    bool stopped = false;
    // With ids 7 4 9 2 and outputs 4 9 5 1, k is 2: rows 0..2 were kept and 4, 9, 5 are appended.
    // The max_new test can end this sooner, leaving committed rows whose outputs are not in the
    // list.
    for (int32_t i = 0; i <= k && static_cast<int64_t>(generated.size()) < s.max_new; ++i) {
      const int64_t id = out[static_cast<size_t>(i)];
      generated.push_back(id);
      counters.last_row = i;
      if (s.suffix_draft >= 1 && hooks.append_history) hooks.append_history(id);
      if (s.stop_eos && is_eos(s, id)) {
        stopped = true;
        break;
      }
    }
    // A stop still joins the adaptive work and counts the window's time, but skips drafting, the
    // position's advance and the tuner.
    if (stopped) {
      if (hooks.join_adaptive && !hooks.join_adaptive(error)) return 1;
      counters.decode_ms += (hooks.now_ms ? hooks.now_ms() : 0.0) - window_start;
      break;
    }
    // 11. The next drafts.
    const int32_t next = out[static_cast<size_t>(k)];
    if (drafter) {
      // Only the drafter's own guesses teach the scale. p - 1 bounds the count because the context
      // may have cut the window shorter than the draft list.
      if (!lookup_window) scale.update(probs.data(), std::min<int32_t>(p - 1, static_cast<int32_t>(probs.size())), k,
                                       s.cum_scale, s.ram_mb);
      drafts.clear();
      probs.clear();
      if (static_cast<int64_t>(generated.size()) < s.max_new) {
        // One row of the next window belongs to `next`, hence capacity - 1.
        if (!hooks.draft(k, next, capacity - 1, scale.scale, drafts, probs, error)) {
          if (hooks.join_adaptive) {
            std::string ignored;
            hooks.join_adaptive(ignored);
          }
          return 1;
        }
        // Keeps one probability per draft, since the next window's length is computed from
        // probs.data() with the count of drafts; a missing one counts as certain.
        probs.resize(drafts.size(), 1.0f);
      }
    }
    // 12. The round's adaptive work ends before the next window.
    if (hooks.join_adaptive && !hooks.join_adaptive(error)) return 1;
    // 13. Advance.
    last = next;
    // Moves by the rows committed, so the next window overwrites the positions of the rejected
    // drafts.
    position += k + 1;
    const double ms = (hooks.now_ms ? hooks.now_ms() : 0.0) - window_start;
    counters.decode_ms += ms;
    if (!first && hooks.tell_tuner)
      hooks.tell_tuner(lookup_window, p, k, lookup_window ? static_cast<int32_t>(lookup_ids.size()) : 0, ms);
    if (counters.rounds % 64 == 0 && hooks.log) {
      char line[128];
      std::snprintf(line, sizeof(line), "position %lld, %lld tokens, %lld rounds", static_cast<long long>(position),
                    static_cast<long long>(generated.size()), static_cast<long long>(counters.rounds));
      hooks.log(line);
    }
    first = false;
  }
  return 0;
}

}  // namespace trevik::models::qwen4exp

namespace trevik::models::qwen4exp {

// Ten tokens with rows 4 go as windows of 4, 4 and 2, and `windows` ends at 3. The count is first
// cut to the prompt's length, and the output ids are discarded.
int read_prompt_windows(const std::vector<int64_t>& prompt, int64_t count, int32_t rows, int64_t max_context,
                        DecodeHooks& hooks, int64_t& windows, std::string& error) {
  windows = 0;
  count = std::min<int64_t>(count, static_cast<int64_t>(prompt.size()));
  if (count <= 0) return 0;
  // Tested before any window runs, so a refused prompt commits nothing.
  if (count > max_context) {
    error = "ran out of context at position " + std::to_string(max_context);
    return 2;
  }
  rows = std::max<int32_t>(rows, 1);
  std::vector<int32_t> ids, out;
  for (int64_t at = 0; at < count;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(rows, count - at));
    ids.assign(prompt.begin() + at, prompt.begin() + at + n);
    out.assign(static_cast<size_t>(n), 0);
    if (!hooks.run_window(ids, at, out, error)) return 1;
    if (!hooks.commit_rows(n, error)) return 1;
    ++windows;
    at += n;
  }
  return 0;
}

}  // namespace trevik::models::qwen4exp
