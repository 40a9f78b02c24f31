// A request's way into the batch: the switch to a batch slot's own session,
// the young slots' first windows before a resumed read, and the admission of
// a finished BGEN request to its slot.
#include <algorithm>
#include <cstdio>
#include <string>

#include "core/checkpoint_pool.h"
#include "platform/log.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

// Lends a batch slot's conversation to the request path and moves a request that can go on into
// its slot. select_batch_slot sets the solo conversation aside and puts the slot's in the
// runtime's live fields, admit_to_batch fills the target SlotState from those fields, and
// leave_batch_slot brings the solo conversation back. Admission has to come before leaving,
// because it reads live_ids, live_kind and live_checkpoints. run_young_slots steps the batch so
// that slots with at most one token get their first few.
void SessionRequest::select_batch_slot() {
  SessionRuntime& rt = *session_runtime;
  on_batch_slot = rt.batching_on() && slot > 0 && static_cast<size_t>(slot) < rt.sessions.size();
  if (!on_batch_slot) return;
  SlotState& w = rt.slots[static_cast<size_t>(slot)];
  // The solo conversation waits in the request while the slot's is the live one.
  saved_ids = std::move(rt.live_ids);
  saved_media = std::move(rt.live_media);
  saved_valid = rt.live_valid;
  saved_kind = rt.live_kind;
  saved_checkpoints = std::move(rt.live_checkpoints);
  solo_saved = true;
  // Copied rather than moved, so the slot keeps its own record if leave_batch_slot writes nothing
  // back.
  rt.live_ids = w.ids;
  rt.live_media.clear();
  rt.live_valid = rt.options.prompt_cache > 0 && w.keeps_conversation;
  rt.live_kind = w.kind;
  rt.live_checkpoints = w.checkpoints;
  rt.current_session = slot;
  session_switched = true;
  own_session = rt.batch_target == slot;
}

// Safe to call twice: both flags drop on the way out, so a second call returns at once.
void SessionRequest::leave_batch_slot(bool admitted) {
  SessionRuntime& rt = *session_runtime;
  if (!session_switched && !solo_saved) return;
  // After an admission the SlotState is already filled by admit_to_batch, and with a yield_pos of
  // 0 or more the slot keeps its old record. In the remaining case the conversation goes back to
  // the slot.
  if (on_batch_slot && !admitted && yield_pos < 0) {
    SlotState& w = rt.slots[static_cast<size_t>(slot)];
    w.ids = rt.live_ids;
    w.kind = rt.live_kind;
    w.keeps_conversation = rt.live_valid && rt.options.prompt_cache > 0;
    if (w.keeps_conversation) w.checkpoints = rt.live_checkpoints;
  }
  if (session_switched) {
    session_switched = false;
    rt.current_session = 0;
  }
  if (solo_saved) {
    solo_saved = false;
    rt.live_ids = std::move(saved_ids);
    rt.live_media = std::move(saved_media);
    rt.live_valid = saved_valid;
    rt.live_kind = saved_kind;
    rt.live_checkpoints = std::move(saved_checkpoints);
  }
}

bool SessionRequest::admit_to_batch(const std::string& summary, double gen_ms, const std::array<int64_t, 6>& tiers,
                                    bool errored) {
  SessionRuntime& rt = *session_runtime;
  const int32_t t = rt.batch_target;
  const int64_t m = rt.batch_max_new;
  const int64_t started = now_ns();
  // The token list must be as long as the position reached, or the slot would go on from a place
  // its ids do not describe.
  const bool holds = static_cast<int64_t>(rt.live_ids.size()) == position;
  bool admitted = false;
  // Without its own session, a request must have made exactly one token and stopped for length
  // while the batch limit leaves room. With m at 1 that token already uses up the limit.
  if (!errored && !read_stopped && holds &&
      (own_session || (generated == 1 && m > 1 && std::string(finish_word) == "length"))) {
    admitted = true;
    if (!on_batch_slot && t != 0) {
      // The solo session's cells stay where they are: only slot 0 shares them.
      platform::log_error(kServeTag, "batch admission failed: %s", "this model's slots copy no cells");
      rt.slots[static_cast<size_t>(t)].keeps_conversation = false;
      admitted = false;
    }
  }
  if (admitted) {
    if (rt.batching_on() && t == 0) rt.live_valid = false;
    SlotState& w = rt.slots[static_cast<size_t>(t)];
    // Taken out before the assignment below resets the slot and would destroy it, so an existing
    // history is used again.
    std::unique_ptr<TokenHistory> history = std::move(w.batch.history);
    w = SlotState{};
    SlotBatch& b = w.batch;
    w.running = true;
    w.penalty_last_n = penalty_last_n;
    // The slot's token history: the conversation so far and the last token.
    if (rt.options.suffix_draft > 0 && rt.sessions.front()->drafting()) {
      if (!history)
        history = std::make_unique<TokenHistory>(rt.options.suffix_draft, 64,
                                                 static_cast<uint64_t>(rt.options.max_context) + 4096);
      history->reset(rt.live_ids.data(), static_cast<int64_t>(rt.live_ids.size()));
      history->append(&current_token, 1);
    }
    b.history = std::move(history);
    b.sampler = sampler;
    if (logit_bias_given) b.bias = bias;
    b.last_token = current_token;
    b.position = position;
    if (tail_from >= 0) {
      // With a 10-token prompt and tail_from 6, tokens 7, 8 and 9 are left for the batch to read.
      b.pending.assign(prompt32.begin() + tail_from + 1, prompt32.end());
      const int64_t last = prompt_len - 1;
      b.checkpoint_at_end = last == checkpoint_root || last == checkpoint_media || last == checkpoint_turn;
    }
    b.generated = own_session ? 0 : 1;
    // Counts the prompt tokens from reply on: a prompt of 100 with reply at 90 gives 10. A reply
    // outside the prompt gives 0.
    b.reply_cut = reply > 0 && reply < prompt_len ? prompt_len - reply : 0;
    w.max_new = m;
    b.admitted_ns = now_ns();
    b.summary = summary;
    b.solo_gen_ms = gen_ms;
    b.solo_accepted = drafts_accepted;
    b.solo_proposed = drafts_proposed;
    b.solo_hits = tiers[0];
    b.solo_lookups = tiers[1];
    b.solo_gpu_reads = tiers[5];
    w.ids = rt.live_ids;
    w.kind = rt.live_kind;
    b.logprobs = logprobs;
    b.grammar = std::move(grammar);
    core::hand_over_checkpoints(rt.live_checkpoints, rt.live_ids, w.checkpoints);
    rt.usage_of(t) = SlotUsage{};
    platform::log_info(kBatchLogTag, "slot %d takes %lld tokens (copied in %.1f ms)", t,
                       static_cast<long long>(rt.live_ids.size()), static_cast<double>(now_ns() - started) / 1e6);
  }
  if (!admitted) rt.write_gap_summary(t);
  // The second number is 0 for a refusal, 2 for a slot on its own session and 1 for a request that
  // brings its first token along. An errored request prints no BADM line.
  if (!errored) platform::protocol_printf("BADM %d %d\n", t, !admitted ? 0 : own_session ? 2 : 1);
  std::fflush(stdout);
  rt.batch_target = -1;
  return admitted;
}

bool SessionRequest::run_young_slots() {
  Runtime& rt = *runtime;
  std::vector<int32_t> young;
  for (int32_t i = 0; i < static_cast<int32_t>(rt.slots.size()); ++i) {
    const SlotState& w = rt.slots[static_cast<size_t>(i)];
    if (w.running && w.batch.generated <= 1) young.push_back(i);
  }
  // A young slot wants windows until it has 16 tokens, or max_new if that is less, so a limit of 5
  // stops at 5. The round limit ends the loop even if a slot makes no progress.
  for (int32_t round = 0; round < 64 && !rt.should_yield(); ++round) {
    bool wants = false;
    for (const int32_t i : young) {
      const SlotState& w = rt.slots[static_cast<size_t>(i)];
      wants = wants || (w.running && w.batch.generated < std::min<int64_t>(w.max_new, 16));
    }
    if (!wants || !rt.batch_may_step()) break;
    if (!rt.batch_window()) return false;
  }
  return true;
}

}  // namespace trevik::program::serve
