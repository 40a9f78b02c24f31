// The arbiter of the KV pool that the slots of one model share: admission
// of a request (wait or refusal), preemption of slots admitted later, resume
// of preempted slots as room returns, the room check before every batch
// window, and the running and elastic-ceiling lines.
#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "program/serve/kept.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

// Shares one pool of KV positions among the slots by asking a session to back positions and, on
// kNoFit, freeing room in steps: idle conversations are parked first, then running slots are
// preempted into RAM. A request enters through wait_kv_room, which tries make_room and, for a
// batch request, preempt_for. After that, batch_window resumes preempted slots, checks room in
// admission order and sets batch.wait_flags, where 0 means the slot waits, before it calls
// run_batch. waiting_count reads those flags to hold new requests back. A result that is neither
// success nor kNoFit is a hard error and stops the search for room.
constexpr const char* kNoPreemption = "the KV pool has no room and no running slot to preempt";

}  // namespace

// A negative slot takes session 0 and a slot past the end takes the front session, so there can be
// more slots than sessions. Null is the answer when no session exists; the callers here
// dereference the result at once and so need at least one.
model::ModelSession* SessionRuntime::slot_session(int32_t slot) {
  if (sessions.empty()) return nullptr;
  const size_t i = static_cast<size_t>(std::max(slot, 0));
  return i < sessions.size() ? sessions[i].get() : sessions.front().get();
}

// The answer comes from the wait flag the last window left: false while the slot is marked 0,
// waiting for room, and true otherwise, also for a slot beyond the flags.
bool SessionRuntime::has_own_session(int32_t slot) {
  const size_t i = static_cast<size_t>(slot);
  return i >= batch.wait_flags.size() || batch.wait_flags[i] != 0;
}

std::array<uint64_t, 4> SessionRuntime::tier_counters() { return sessions.front()->tier_stats(); }

// A negative room prints nothing and an unchanged one is not repeated, so this can be called after
// any step that may have moved the ceiling.
void SessionRuntime::print_kv_ceiling() {
  const int64_t room = sessions.front()->kv_room();
  if (room < 0 || room == printed_kv_ceiling) return;
  printed_kv_ceiling = room;
  platform::protocol_printf("INFO elastic_kv_ceiling=%lld\n", static_cast<long long>(room));
  std::fflush(stdout);
}

void Runtime::print_running() {
  int32_t running = 0, preempted = 0;
  std::string list;
  for (size_t i = 0; i < slots.size(); ++i) {
    if (!slots[i].running) continue;
    if (!slots[i].preempted) {
      ++running;
      continue;
    }
    ++preempted;
    if (!list.empty()) list += ',';
    list += std::to_string(i);
  }
  // The line goes out when either count differs from the last one printed, so a call after each
  // window stays quiet while nothing changes.
  if (running == batch.printed_running && preempted == batch.printed_preempted) return;
  batch.printed_running = running;
  batch.printed_preempted = preempted;
  platform::protocol_printf("INFO running=%d preempted=%d preemptions=%lld preempted_slots=%s\n", running, preempted,
                            static_cast<long long>(batch.preemptions), list.empty() ? "-" : list.c_str());
  std::fflush(stdout);
}

// The slot's position plus one window, capped at its context: at position 1000 with 512 rows it is
// 1512, or 1200 when the context ends there. At least one row is counted even if the session
// reports none.
int64_t SessionRuntime::window_need(int32_t slot) {
  const int64_t rows = std::max(slot_session(slot)->window_rows(), 1);
  return std::min(max_context(slot), slots[static_cast<size_t>(slot)].batch.position + rows);
}

// Backs the positions, parking idle conversations one at a time until the answer is no longer
// kNoFit. It never preempts a running slot; that is left to preempt_for and batch_window. kNoFit
// at the end means parking was not enough.
model::Result SessionRuntime::make_room(int32_t slot, int64_t positions, bool park_solo) {
  model::ModelSession& s = *slot_session(slot);
  const bool parked = park_for_experts(slot, positions, park_solo);
  model::Result r = s.back_positions(positions);
  // The tier regrows after the backing succeeded; earlier it would compete with the positions for
  // the room that parking had just freed.
  if (r.ok() && parked) s.regrow_tier();
  if (r.code != model::Result::kNoFit) return r;
  bool logged = false;
  for (const int32_t owner : idle_conversations(slot, park_solo)) {
    if (!logged) {
      logged = true;
      platform::log_info(kServeTag, "KV pool short: slot %d needs %lld positions; idle conversations leave VRAM (%s)",
                         slot, static_cast<long long>(positions), s.pool_line().c_str());
    }
    // The result of the parking is not needed: the next back_positions tells whether there is room
    // now, and if not, the loop goes on to the next owner.
    park_for_room(owner);
    r = s.back_positions(positions);
    if (r.code != model::Result::kNoFit) break;
  }
  return r;
}

// Preempted slots count too, because batch_window gives them flag 0 as well.
int32_t SessionRuntime::waiting_count() const {
  int32_t n = 0;
  for (size_t i = 0; i < slots.size() && i < batch.wait_flags.size(); ++i) {
    if (slots[i].running && batch.wait_flags[i] == 0) ++n;
  }
  return n;
}

// Moves a running slot's state and cells to RAM and gives its positions back to the pool. Both
// copies must succeed before anything is released, so a failure drops the partial copies and
// leaves the slot running as it was. batch.position stays unchanged, since resume_slot needs it to
// put the data back.
bool SessionRuntime::preempt_slot(int32_t slot) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  model::ModelSession& s = *slot_session(slot);
  model::Result r = capture_state(s, b.position, b.saved_state.parts[0]);
  if (r.ok()) r = s.read_cells(b.saved_cells, b.position);
  if (!r.ok()) {
    platform::log_warning(kServeTag, "KV pool: slot %d could not be preempted (%s)", slot, r.message.c_str());
    b.saved_cells.clear();
    b.saved_state.clear();
    return false;
  }
  s.release_positions(0);
  w.preempted = true;
  ++batch.preemptions;
  platform::log_info(kServeTag, "KV pool: slot %d preempted at %lld positions, its cells in RAM (%s)", slot,
                     static_cast<long long>(b.position), s.pool_line().c_str());
  return true;
}

bool SessionRuntime::resume_slot(int32_t slot) {
  SlotState& w = slots[static_cast<size_t>(slot)];
  SlotBatch& b = w.batch;
  model::ModelSession& s = *slot_session(slot);
  // Room is asked for the next window as well as the saved cells, so a slot that resumes can also
  // run instead of being short again at once.
  model::Result r = make_room(slot, window_need(slot), true);
  // Only backed positions take the saved cells: any other answer ends the
  // resume, and the slot keeps its saved data for the next window.
  if (r.code == model::Result::kNoFit) return false;
  if (r.ok()) r = s.write_cells(b.saved_cells, b.position);
  if (r.ok()) r = restore_state_of(*this, s, b.saved_state.parts[0], b.position);
  if (r.ok() && static_cast<int64_t>(w.ids.size()) >= b.position) r = s.set_history(w.ids.data(), b.position);
  if (!r.ok()) {
    platform::log_warning(kServeTag, "KV pool: slot %d could not resume (%s)", slot, r.message.c_str());
    s.release_positions(0);
    return false;
  }
  // The saved data goes only after cells, state and history are all back; until then it is the
  // slot's one copy, and a failed resume can be tried again from it.
  b.saved_cells.clear();
  b.saved_state.clear();
  w.preempted = false;
  platform::log_info(kServeTag, "KV pool: slot %d resumes at %lld positions (%s)", slot,
                     static_cast<long long>(b.position), s.pool_line().c_str());
  return true;
}

// Takes running slots out, newest admission first, until the positions can be backed. With a need
// of 3000, slots at 2000 and 2500 may be preempted, but one at 4000 makes the request wait
// instead. Slots preempted without success stay in RAM until batch_window resumes them.
model::Result SessionRuntime::preempt_for(int32_t slot, int64_t positions) {
  std::vector<int32_t> candidates;
  int64_t largest = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(slots.size()); ++i) {
    const SlotState& w = slots[static_cast<size_t>(i)];
    if (!w.running || w.preempted || i == slot) continue;
    candidates.push_back(i);
    largest = std::max(largest, w.batch.position);
  }
  // A running slot that ends frees at least what the request needs: it waits.
  if (candidates.empty() || largest >= positions) return {model::Result::kNoFit, kNoPreemption};
  std::stable_sort(candidates.begin(), candidates.end(), [&](int32_t a, int32_t c) {
    return slots[static_cast<size_t>(a)].batch.admitted_ns > slots[static_cast<size_t>(c)].batch.admitted_ns;
  });
  bool any = false;
  model::Result last;
  for (const int32_t c : candidates) {
    if (!preempt_slot(c)) continue;
    any = true;
    last = make_room(slot, positions, slot != 0);
    if (last.code != model::Result::kNoFit) break;
  }
  return any ? last : model::Result{model::Result::kNoFit, kNoPreemption};
}

bool SessionRuntime::batch_window() {
  std::vector<int32_t> order;
  for (int32_t i = 0; i < static_cast<int32_t>(slots.size()); ++i) {
    if (slots[static_cast<size_t>(i)].running) order.push_back(i);
  }
  // Admission order decides who keeps room; the stable sort leaves slots with equal times in index
  // order.
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t c) {
    return slots[static_cast<size_t>(a)].batch.admitted_ns < slots[static_cast<size_t>(c)].batch.admitted_ns;
  });
  // Resume pass, oldest first; the first failed resume ends it.
  for (const int32_t slot : order) {
    SlotState& w = slots[static_cast<size_t>(slot)];
    if (!w.running || !w.preempted) continue;
    if (w.stop_requested) {
      end_batch_slot(slot, "cancel");
      continue;
    }
    // Stopping here keeps a younger slot from taking the room an older one is still short of.
    if (!resume_slot(slot)) break;
  }
  // The previous flags are kept so that the log tells when a slot starts or stops waiting, not
  // each window it waits.
  const std::vector<uint8_t> old = batch.wait_flags;
  batch.wait_flags.assign(slots.size(), 1);
  auto waited = [&](int32_t slot) { return static_cast<size_t>(slot) < old.size() && old[static_cast<size_t>(slot)] == 0; };
  auto held = [&](int32_t slot) { return batch.worker && batch.worker->holds_slot(slot); };
  bool any_go = false;
  int32_t last_waiting = -1;
  for (size_t k = 0; k < order.size(); ++k) {
    const int32_t slot = order[k];
    SlotState& w = slots[static_cast<size_t>(slot)];
    // A slot the worker holds is left alone: its session is neither backed nor preempted here, and
    // it counts as able to go on.
    if (held(slot)) {
      any_go = true;
      continue;
    }
    // The resume pass may have ended a cancelled slot that is still listed in the order.
    if (!w.running) continue;
    if (w.preempted) {
      batch.wait_flags[static_cast<size_t>(slot)] = 0;
      last_waiting = slot;
      continue;
    }
    model::ModelSession& s = *slot_session(slot);
    const int64_t needed = window_need(slot);
    model::Result r = make_room(slot, needed, true);
    if (r.code == model::Result::kNoFit) {
      // Only slots admitted after this one give their room, newest first.
      bool logged = false;
      // The index drops inside the test, so with three slots and k at 0 it takes 2 and then 1.
      // These slots come later in the outer loop, so their flags are not decided yet and a
      // preempted one gets its 0 there.
      for (size_t j = order.size(); j-- > k + 1 && r.code == model::Result::kNoFit;) {
        const int32_t newer = order[j];
        SlotState& v = slots[static_cast<size_t>(newer)];
        if (!v.running || v.preempted || held(newer) || !preempt_slot(newer)) continue;
        const bool parked = park_for_experts(slot, needed, true);
        r = s.back_positions(needed);
        if (r.ok() && parked) s.regrow_tier();
        if (r.code != model::Result::kNoFit) break;
        for (const int32_t owner : idle_conversations(slot, true)) {
          if (!logged) {
            logged = true;
            platform::log_info(kServeTag,
                               "KV pool short: slot %d needs %lld positions; idle conversations leave VRAM (%s)", slot,
                               static_cast<long long>(needed), s.pool_line().c_str());
          }
          park_for_room(owner);
          r = s.back_positions(needed);
          if (r.code != model::Result::kNoFit) break;
        }
      }
    }
    if (r.ok()) {
      if (waited(slot))
        platform::log_info(kServeTag, "KV pool: slot %d goes on at %lld positions", slot,
                           static_cast<long long>(w.batch.position));
      any_go = true;
    } else if (r.code == model::Result::kNoFit) {
      if (w.stop_requested) {
        end_batch_slot(slot, "cancel");
        continue;
      }
      batch.wait_flags[static_cast<size_t>(slot)] = 0;
      last_waiting = slot;
      if (!waited(slot))
        platform::log_info(kServeTag, "KV pool: slot %d waits at %lld positions for room (%s)", slot,
                           static_cast<long long>(w.batch.position), r.message.c_str());
    } else {
      platform::protocol_printf("ERR %s\n", r.message.c_str());
      return false;
    }
  }
  // One slot that can go is enough to run the batch; the others sit it out with flag 0. An order
  // without waiting slots also comes here.
  if (any_go || last_waiting < 0) {
    const bool ok = run_batch();
    print_running();
    return ok;
  }
  // Every running slot waits (a preempted slot that cannot resume too): the
  // newest waiting request ends, and its positions return to the pool.
  platform::log_warning(kServeTag, "KV pool: every running slot waits for room; slot %d's request ends at %lld positions",
                        last_waiting, static_cast<long long>(slots[static_cast<size_t>(last_waiting)].batch.position));
  // Slots were visited oldest first, so the last one noted is the newest. Ending it guarantees
  // progress, and the next call tries again with the room it gave back.
  end_batch_slot(last_waiting, "room");
  batch.wait_flags[static_cast<size_t>(last_waiting)] = 1;
  std::fflush(stdout);
  print_running();
  return true;
}

// ---- the request side ----

model::ModelSession& SessionRequest::session() {
  return *session_runtime->sessions[static_cast<size_t>(session_runtime->current_session)];
}

int32_t SessionRequest::largest_window_rows() {
  model::ModelSession& s = session();
  return std::max({1, s.window_rows(), s.window_rows_for(runtime->options.slots)});
}

int32_t SessionRequest::window_rows_needed() {
  return is_geni ? largest_window_rows() : std::max(session().window_rows(), 1);
}

// Decides whether a request may start. The need is the prompt plus one window, capped at the
// context. Flow::next means the positions are backed, Flow::done ends this request with BWAIT or
// an ERR line, and Flow::fatal reports a hard error.
Flow SessionRequest::wait_kv_room() {
  SessionRuntime& rt = *session_runtime;
  const bool solo = rt.batch_target < 0;
  const int32_t target = rt.solo_target >= 0 ? rt.solo_target : !solo ? rt.batch_target : 0;
  const int64_t needed = std::min(rt.options.max_context, prompt_len + window_rows_needed());
  model::Result r;
  // While running slots wait, a new batch request is turned away without trying, so it cannot take
  // the room they are waiting for.
  if (!solo && rt.waiting_count() > 0) {
    r = {model::Result::kNoFit, "running slots wait for room"};
  } else {
    r = rt.make_room(target, needed, target != 0);
    if (!solo && r.code == model::Result::kNoFit) r = rt.preempt_for(target, needed);
  }
  if (r.ok()) return Flow::next;
  if (r.code != model::Result::kNoFit) {
    platform::protocol_printf("ERR %s\n", r.message.c_str());
    return Flow::fatal;
  }
  // Waiting makes sense only if a busy slot can end and free room; otherwise the prompt is refused
  // outright.
  if (!solo && rt.any_slot_busy()) {
    platform::log_info(kServeTag, "KV pool: a request of %lld tokens waits for slot %d (%s)",
                       static_cast<long long>(prompt_len), target, r.message.c_str());
    platform::protocol_printf("BWAIT %d\n", target);
    rt.batch_target = -1;
    return Flow::done;
  }
  platform::protocol_printf("ERR the KV pool has no room for this prompt (%s)\n", r.message.c_str());
  return Flow::done;
}

// The release keeps the prompt and one window, and the tier regrows last, when the trim and the
// release have freed what they can.
void SessionRequest::trim_elastic_kv() {
  SessionRuntime& rt = *session_runtime;
  model::ModelSession& s = session();
  if (s.elastic_trim(prompt_len + 4096) > 0) rt.print_kv_ceiling();
  s.release_positions(std::min(rt.options.max_context, prompt_len + window_rows_needed()));
  s.regrow_tier();
}

void SessionRequest::charge_positions(int64_t taken) {
  SessionRuntime& rt = *session_runtime;
  rt.current_slot = slot;
  rt.room_under_ceiling(rt.current_session, std::max(prompt_len, taken));
}

// Returns 0 when the positions are backed, 1 when the pool has no room, with the reason in
// stop_text, and 2 on a hard error, with its text in rt.error. Running slots are not preempted for
// it.
int32_t SessionRequest::conversation_room(int32_t rows, int64_t at) {
  SessionRuntime& rt = *session_runtime;
  const int64_t needed = std::min(rt.options.max_context, at + rows);
  const model::Result r = rt.make_room(rt.current_session, needed, rt.current_session != 0);
  if (r.ok()) return 0;
  if (r.code == model::Result::kNoFit) {
    stop_text = "the KV pool has no room for this conversation to reach " + std::to_string(needed) + " positions (" +
                r.message + ")";
    return 1;
  }
  rt.error = r.message;
  return 2;
}

// The smaller of the session's next boundary and the context left: with 100 positions left, a
// boundary 64 away gives 64 and one 256 away gives 100. A boundary of zero or less counts as none.
int32_t SessionRequest::rows_to_boundary() const {
  const int64_t left = runtime->options.max_context - position;
  const int32_t boundary =
      session_runtime->sessions[static_cast<size_t>(session_runtime->current_session)]->tokens_to_boundary(position);
  if (boundary > 0 && boundary < left) return boundary;
  return static_cast<int32_t>(std::min<int64_t>(left, INT32_MAX));
}

}  // namespace trevik::program::serve
