// A request on the solo session: the state it continues from, its prompt
// read (with give-way to a slot), and its completion lines.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "model/beside_credit.h"
#include "platform/log.h"
#include "platform/progress_record.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

// Carries one request from its token ids to its closing protocol lines. prepare settles which slot
// and how many already read tokens the request starts from, begin then reads the prompt up to its
// next-to-last token, and finish turns the counters into report lines and may hand the request to
// the batch. The read goes chunk by chunk and shares the session with running batch slots, either
// through windows run beside a worker thread or in turns after a chunk. Runtime's live ids, slots,
// line queue and positions_read tie the steps together, and the Flow value a step returns tells
// its caller whether to go on, stop reading or end. A read can also be parked in a slot and picked
// up by a later prepare.
constexpr const char* kBatchTag = "trevik batch";

double ms_since(int64_t start_ns) {
  return static_cast<double>(now_ns() - start_ns) / 1e6;
}

// Whether the stored ids can be continued by the prompt: at least one prompt
// token is left to read and the ids are its prefix.
bool stored_prefix_matches(const std::vector<int32_t>& stored, const std::vector<int32_t>& prompt) {
  // The size test has to come first: std::equal is given no end for the prompt, so a longer stored
  // list would run past it. Ten stored ids match a prompt of eleven, but not one of ten.
  const size_t s = stored.size();
  return s >= 1 && s + 1 <= prompt.size() && std::equal(stored.begin(), stored.end(), prompt.begin());
}

}  // namespace

// Takes queue_mutex itself, so the caller must not hold it. A hit consumes the line: asking twice
// for the same slot gives true twice only if two such lines were queued.
bool Runtime::queued_byield(int32_t slot) {
  const std::string wanted = "BYIELD " + std::to_string(slot);
  std::lock_guard<std::mutex> lock(queue_mutex);
  for (auto it = queue.begin(); it != queue.end(); ++it) {
    if (*it == wanted) {
      queue.erase(it);
      return true;
    }
  }
  return false;
}

// Expects a line already known to start with "BSTOP ". Spaces around the number are skipped, so
// "BSTOP  12 " gives 12 if there are more than 12 slots. An empty, non-numeric or out-of-range
// argument gives -1.
int64_t Runtime::stop_slot_of(const std::string& line) const {
  size_t i = 6;  // after "BSTOP "
  while (i < line.size() && line[i] == ' ') ++i;
  size_t end = line.size();
  while (end > i && line[end - 1] == ' ') --end;
  // At most nine characters are taken, so the sum below cannot overflow however long the line is.
  if (i == end || end - i > 9) return -1;
  int64_t slot = 0;
  for (size_t k = i; k < end; ++k) {
    if (line[k] < '0' || line[k] > '9') return -1;
    slot = slot * 10 + (line[k] - '0');
  }
  return slot < static_cast<int64_t>(slots.size()) ? slot : -1;
}

// The caller holds queue_mutex. The walk ends at the first line that is none of the four kinds
// handled here, and false then tells batch_may_step to run no further window ahead of it. With
// "BSTOP 1", some other line and "BSTOP 2" queued, slot 1 is marked if it is running, the walk
// returns false and "BSTOP 2" stays untouched.
bool Runtime::apply_queued_bstops() {
  for (auto it = queue.begin(); it != queue.end();) {
    const std::string& l = *it;
    if (l == "TRACE" || l.rfind("PFREE ", 0) == 0 || l.rfind("BYIELD ", 0) == 0) {
      ++it;
      continue;
    }
    if (l.rfind("BSTOP ", 0) != 0) return false;
    const int64_t slot = stop_slot_of(l);
    // A stop for a slot that is not running, or that does not parse, is left in the queue.
    if (slot >= 0 && slots[static_cast<size_t>(slot)].running) {
      slots[static_cast<size_t>(slot)].stop_requested = true;
      it = queue.erase(it);
    } else {
      ++it;
    }
  }
  return any_slot_busy();
}

// Not a pure question: it also applies queued stops, so a slot may have been marked to stop by the
// time it returns.
bool Runtime::batch_may_step() {
  if (should_yield() || !any_slot_busy()) return false;
  std::lock_guard<std::mutex> lock(queue_mutex);
  return apply_queued_bstops();
}

// The chunk is read on a worker thread while this thread keeps running batch windows, paced by a
// shared credit counter. window_failed is set when a batch window fails; the read is still carried
// to its end, because the worker uses locals of this function and must be joined before it
// returns.
model::Result SessionRequest::read_beside(const model::PrefillRequest& chunk, bool& window_failed) {
  Runtime& rt = *runtime;
  model::ModelSession& s = session();
  model::PrefillRequest copy = chunk;
  std::atomic<int64_t> progress{-1};
  const int64_t start = chunk.start;
  // The chunk's own callback writes protocol lines. On the worker only an atomic position is
  // stored, and it is merged into positions_read after the join.
  copy.on_rows = [&progress, start](int64_t done) {
    progress.store(start + done);
    platform::progress_step();
  };
  copy.on_live = nullptr;
  copy.stop_now = nullptr;
  copy.beside = true;
  model::Result result;
  std::atomic<bool> finished{false};
  // A worker's exception becomes a failed result.
  std::thread worker([&] {
    try {
      result = s.prefill_chunk(copy);
    } catch (const std::exception& e) {
      result = model::Result::failed(e.what());
    }
    finished.store(true);
  });
  std::atomic<int64_t>& credit = model::prompt_read_credit();
  // The larger the last batch window, the less credit the read earns: 48 rows give 2000, and 2048
  // or more give 0.
  auto earned = [&rt] { return std::max<int64_t>(2048 - rt.last_window_rows, 0); };
  model::beside_read_running().store(true);
  credit.store(earned());
  model::prompt_read_waits().store(false);
  while (!finished.load()) {
    // Tested again on each pass, so a yield request, a failed window or the last slot ending
    // switches to the other branch in the middle of a read.
    if (!window_failed && rt.any_slot_busy() && !rt.should_yield()) {
      {
        std::lock_guard<std::mutex> lock(rt.queue_mutex);
        rt.apply_queued_bstops();
      }
      // The next batch window is held back while the read is not waiting and still has more than a
      // quarter of the earned credit. With 2000 earned, a credit of 600 sleeps and a credit of 500
      // runs a window.
      if (!model::prompt_read_waits().load() && earned() / 4 < credit.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (!rt.batch_window()) window_failed = true;
      credit.fetch_add(earned());
      ++rt.beside_windows;
    } else {
      // With no window to run, the read gets a credit it will not use up, and this thread just
      // waits in steps of 1 ms, looking at the slots again after about 100 ms.
      credit.store(0x3FFFFFFFFFFFFFFF);
      for (int i = 0; i < 100 && !finished.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // result is a plain variable written by the worker, so it may be read only after the join. The
  // credit is cleared afterwards, when nobody draws on it.
  worker.join();
  credit.store(0);
  // Still -1 if the worker never reported a row; positions_read is then left alone.
  const int64_t reached = progress.load();
  if (reached >= 0) rt.positions_read = std::max(rt.positions_read, reached);
  model::beside_read_running().store(false);
  return result;
}

// The prompt keeps the live conversation's ids when the same bytes come in
// other token pieces.
static void keep_retokenized_ids(SessionRequest& r) {
  Runtime& rt = *r.runtime;
  if (r.is_geni || r.ppl >= 0 || r.score >= 0 || !rt.tokenizer_error.empty()) return;
  if (!rt.live_valid || !rt.live_media.empty()) return;
  const PrefixMatch match = retokenized_prefix_match(r.prompt32, rt.live_ids, &rt.tokenizer);
  // An exact match needs no rewriting, since the plain prefix test in prepare finds it.
  if (match.stored <= 0 || match.exact) return;
  const int64_t n = r.prompt_len;
  // The stored ids replace the prompt up to match.position. With 100 stored ids covering 104
  // prompt tokens of 120, the new length is 100 + 16 = 116.
  const int64_t length = match.stored + (n - match.position);
  const int64_t limit = rt.batch_target >= 0 ? rt.max_context(rt.batch_target) : rt.options.max_context;
  const int64_t planned = rt.batch_target >= 0 ? rt.batch_max_new : r.max_new;
  // A rewrite that does not lengthen the prompt is always taken. A longer one must leave 8
  // positions plus the planned output below the limit: with a limit of 4096 and 1000 planned, up
  // to 3088 tokens.
  if (!(length <= n || (limit > 7 && length <= limit - 8 && limit - length - 8 >= planned))) return;
  // Counted for the log line only: the first position where the two tokenizations differ.
  int64_t common = 0;
  while (common < match.stored && common < n &&
         rt.live_ids[static_cast<size_t>(common)] == r.prompt32[static_cast<size_t>(common)])
    ++common;
  std::vector<int32_t> rewritten(rt.live_ids.begin(), rt.live_ids.end());
  rewritten.insert(rewritten.end(), r.prompt32.begin() + match.position, r.prompt32.end());
  // prompt32, ids and prompt_len have to change together, as later steps index the prompt by
  // prompt_len.
  r.prompt32 = rewritten;
  r.ids.assign(rewritten.begin(), rewritten.end());
  r.prompt_len = length;
  const std::string whose =
      r.run_slot < 0 ? std::string("the live conversation") : "slot " + std::to_string(r.run_slot);
  platform::log_info(
      kServeTag,
      "prompt kept the ids of %s from token %lld on: the same bytes in other pieces (%+lld tokens)",
      whose.c_str(), static_cast<long long>(common), static_cast<long long>(length - n));
}

// Any result other than Flow::next means the request ends here, with its batch slot already given
// back. The slot's parked read is looked up before the live ids, because keep_retokenized_ids may
// rewrite prompt32 and the comparison is meant for the prompt as it arrived.
Flow SessionRequest::prepare() {
  Runtime& rt = *runtime;
  prompt32.assign(ids.begin(), ids.begin() + prompt_len);
  start_time = now_ns();
  kind = 1;
  slot = rt.solo_target >= 0 ? rt.solo_target : rt.batch_target;
  select_batch_slot();
  // A request without a slot (-1) is counted under entry 0. The table grows on demand: slot 3 with
  // one entry present resizes it to four.
  const size_t usage = static_cast<size_t>(std::max(slot, 0));
  if (rt.slot_usage.size() <= usage) rt.slot_usage.resize(usage + 1);
  rt.slot_usage[usage] = SlotUsage{};
  rt.slot_usage[usage].changed = true;  // the XSLOT line covers this request
  // A read that gave way to this slot is taken over when it kept this prompt.
  bool marks = false;
  bool marks_fresh = false;
  int64_t marks_resume = 0;
  if (slot >= 0 && static_cast<size_t>(slot) < rt.slots.size()) {
    SlotState& s = rt.slots[static_cast<size_t>(slot)];
    // An empty read_prompt counts as a match, since give_way_at_chunk parks a read without storing
    // its prompt.
    if (s.holds_read && (s.read_prompt.empty() || s.read_prompt == prompt32)) {
      marks = true;
      marks_fresh = s.read_fresh;
      marks_resume = s.read_resume;
    }
    // The hold is dropped whether or not it matched, so a parked read can be claimed by one
    // request only.
    s.holds_read = false;
    s.read_prompt.clear();
    s.read_resume = 0;
  }
  reuse = 0;
  reuse_live = false;
  run_slot = on_batch_slot ? slot : rt.batching_on() ? 0 : -1;
  if (rt.options.prompt_cache > 0 && rt.live_kind == kind) {
    keep_retokenized_ids(*this);
    // Equal ids are not enough: the media marks within the reused range must agree too, or the
    // state would belong to other media.
    if (rt.live_valid && stored_prefix_matches(rt.live_ids, prompt32) &&
        rt.live_media == core::marks_before(rt.kept.request_media, static_cast<int64_t>(rt.live_ids.size()))) {
      reuse = static_cast<int64_t>(rt.live_ids.size());
      reuse_live = true;
    }
  }
  // Live checkpoints, the RAM tier and the disk store; the state is restored.
  const Flow kept = prepare_kept(*this);
  if (kept != Flow::next) {
    leave_batch_slot(false);
    return kept;
  }
  // The parked read's details count only if the live state is really continued; after a restore
  // from elsewhere they would describe a different state.
  if (marks && reuse_live) {
    giveway_taken = true;
    giveway_fresh = marks_fresh;
    giveway_resume = marks_resume;
  }
  read_from = reuse;
  rt.kept.cache.tier.clamp_blocks(reuse);
  rt.positions_read = reuse;
  trim_elastic_kv();
  platform::protocol_printf("RESUME %lld\n", static_cast<long long>(reuse));
  platform::watchdog_stage("reading the prompt, from token", read_from, -1);
  std::fflush(stdout);
  rt.print_cards_info(true);
  return Flow::next;
}

// Sets up the sampler and then reads the prompt in stretches, from checkpoint to checkpoint. The
// last token is not read here, because decoding starts from it (decode_from).
Flow SessionRequest::begin() {
  sampler.top_k = top_k;
  sampler.top_p = top_p;
  sampler.temperature = temperature;
  // A temperature of zero or below selects greedy picking.
  sampler.greedy = temperature <= 0.0f;
  sampler.seed = seed_given ? seed : static_cast<uint64_t>(now_ns());
  sampler.min_p = min_p;
  sampler.tfs = tfs;
  sampler.typ = typ;
  sampler.top_a = top_a;
  sampler.xtc_p = xtc_p;
  sampler.xtc_t = xtc_t;
  sampler.dyna_lo = dyna_lo;
  sampler.dyna_hi = dyna_hi;
  sampler.dyna_exp = dyna_exp;
  sampler.sm_f = sm_f;
  sampler.sm_c = sm_c;
  sampler.penalty_last_n = penalty_last_n;
  sampler.penalty_repeat = penalty_repeat;
  sampler.penalty_freq = penalty_freq;
  sampler.penalty_present = penalty_present;
  // A model that takes no bias is only refused a bias that was given.
  const model::Result handed = session().set_logit_bias(logit_bias_given ? bias.data() : nullptr);
  if (!handed.ok() && logit_bias_given) {
    platform::protocol_printf("ERR %s\n", handed.message.c_str());
    return Flow::done;
  }
  penalty_n = penalty_last_n;
  read_stopped = false;
  read_pos = read_from;
  decode_from = prompt_len - 1;
  plan_checkpoints(*this);
  for (const int64_t target : {checkpoint_root, checkpoint_media, checkpoint_turn, prompt_len - 1}) {
    // Targets inside the reused part are passed over and get no new checkpoint: with 500 tokens
    // reused, one planned at 300 is skipped.
    if (target <= read_pos) continue;
    const Flow flow = read_with_media(*this, target);
    // A stopped read leaves the loop but not the function, so the REUSED line is still written and
    // finish can report the partial read.
    if (flow == Flow::stop) break;
    if (flow != Flow::next) return flow;
    // The final target saves a checkpoint only when it coincides with a planned one.
    const bool planned = target == checkpoint_root || target == checkpoint_media || target == checkpoint_turn;
    if (planned &&
        !prompt_checkpoint(*session_runtime, target, target == checkpoint_root ? 2 : 0, prompt32)) {
      platform::protocol_printf("ERR saving a conversation checkpoint failed: %s\n", runtime->error.c_str());
      return Flow::fatal;
    }
  }
  const Flow settled = apply_settings();
  if (settled != Flow::next) return settled;
  prompt_ms = ms_since(start_time);
  platform::protocol_printf("REUSED %lld\n", static_cast<long long>(reuse));
  std::fflush(stdout);
  return Flow::next;
}

Flow SessionRequest::apply_settings() {
  model::ModelSession& s = session();
  // The flag is raised just for the after_read call and lowered right after it, so it does not
  // linger for later calls.
  s.set_more_requests(runtime->more_lines ? 1 : 0);
  s.after_read();
  s.set_more_requests(0);
  return Flow::next;
}

void SessionRequest::progress_line(const char* word, int64_t at) {
  const double ms = ms_since(start_time);
  // Reused tokens do not count as speed: at 3000 with 1000 reused after 4000 ms, the rate is 500
  // tokens per second.
  const double rate = ms > 0.0 ? static_cast<double>(at - reuse) * 1000.0 / ms : 0.0;
  platform::protocol_printf("%s %lld %lld %.0f %.1f\n", word, static_cast<long long>(at),
                            static_cast<long long>(prompt_len), ms, rate);
  std::fflush(stdout);
}

// Reads rows through decode windows of at most rows tokens; 20 left with a width of 8 go as 8, 8
// and 4. The yield check follows the bookkeeping, so a stopped read still counts its last window.
Flow SessionRequest::short_read(int64_t target, int32_t rows) {
  model::ModelSession& s = session();
  while (read_pos < target) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(target - read_pos, rows));
    int32_t thrown = 0;
    model::DecodeRequest window;
    window.tokens = prompt32.data() + read_pos;
    window.count = n;
    window.position = read_pos;
    // The token picked by the window is of no use while reading a known prompt and is dropped.
    window.last_pick = &thrown;
    model::Result result = s.decode_window(window);
    if (result.ok()) {
      // A decoded window becomes part of the state by keeping all n of its rows; read_pos may
      // advance only after that.
      model::ModelSession* self = &s;
      result = s.keep_rows(&self, &n, 1);
    }
    if (!result.ok()) {
      platform::log_error(kServeTag, "%s", result.message.c_str());
      platform::protocol_printf("ERR %s\n", result.message.c_str());
      return Flow::fatal;
    }
    read_pos += n;
    runtime->positions_read = std::max(runtime->positions_read, read_pos);
    progress_line("PP", read_pos);
    if (runtime->should_yield()) {
      read_stopped = true;
      return Flow::stop;
    }
  }
  return Flow::next;
}

// Advances read_pos to target, or ends early with a Flow that says why. The way each chunk is read
// is chosen anew on every pass, because slots may start or finish in between.
Flow SessionRequest::read_to(int64_t target) {
  Runtime& rt = *runtime;
  model::ModelSession& s = session();
  const bool scoring = ppl >= 0 || score >= 0;
  // True only before the first row of a read taken over from a slot: the young slots get their
  // turn before the read goes on.
  if (read_pos == read_from && giveway_taken && s.read_beside_ok()) {
    if (!run_young_slots()) return Flow::fatal;
    if (rt.should_yield()) {
      read_stopped = true;
      return Flow::stop;
    }
  }
  // A short tail of a session that reads prompt rows through decode windows.
  const int32_t x = s.embed_rows();
  if (x > 1 && target == prompt_len - 1 && target - read_pos > 0 && target - read_pos <= 128 && !scoring) {
    // The tail goes through the batch windows of the slot it is admitted to.
    if (own_session || (rt.batching_on() && rt.batch_target == 0)) {
      // Nothing is read here. read_pos jumps to the target while tail_from and decode_from
      // remember where the unread tail starts.
      own_session = true;
      tail_from = decode_from = read_pos;
      read_pos = target;
      return Flow::next;
    }
    const Flow flow = short_read(target, x);
    if (flow != Flow::next) return flow;
  }
  const int32_t giveway_slot = rt.solo_target;
  const bool may_give_way = giveway_slot >= 0 && rt.options.prompt_cache > 0 && !scoring &&
                            static_cast<size_t>(giveway_slot) < rt.slots.size() &&
                            !rt.slots[static_cast<size_t>(giveway_slot)].running && s.read_beside_ok();
  while (read_pos < target) {
    const int64_t cap = target;
    // Without running slots the whole range is one call, unless a batch
    // admission above slot 0 may give way at aligned boundaries; beside
    // running slots the read goes in aligned chunks.
    const bool running = rt.any_slot_busy();
    const bool whole = !running && rt.batch_target < 1;
    // An alignment of 0 means no splitting, so the whole range up to target goes in one call.
    const int32_t align = whole ? 0 : running ? s.chunk_align() : s.chunk_align_other();
    int64_t end = cap;
    // Ends the chunk at the next multiple of align: from 700 with an alignment of 512 that is 700
    // + 512 - 188 = 1024.
    if (align >= 1) end = std::min(read_pos + align - (read_pos % align), cap);
    // A chunk too short to be worth a worker is read alone, and the batch gets its time
    // afterwards.
    const bool beside = align >= 1 && running && end - read_pos >= s.min_chunk_rows(prompt_len, read_pos);
    const int64_t start = read_pos;
    model::PrefillRequest chunk;
    chunk.ids = prompt32.data() + start;
    chunk.count = static_cast<int32_t>(end - start);
    chunk.start = start;
    chunk.after = target - end;
    chunk.remaining = prompt_len - start - 1;
    chunk.last_row = static_cast<int32_t>(prompt_len - start - 1);
    // False only for the chunk that reaches the last position read before decoding.
    chunk.more = end < prompt_len - 1;
    chunk.on_rows = [this, start](int64_t done) {
      runtime->positions_read = std::max(runtime->positions_read, start + done);
      progress_line("PP", start + done);
      platform::progress_step();
    };
    chunk.on_live = [this, start](int64_t done) {
      platform::progress_step();
      const double ms = ms_since(start_time);
      // Holds PL lines to one per 500 ms. An elapsed time below the last stamp lets the line
      // through and restarts the stamp.
      if (ms - last_pl_ms < 500.0 && ms >= last_pl_ms) return;
      last_pl_ms = ms;
      progress_line("PL", start + done);
    };
    chunk.stop_now = [&rt] { return rt.should_yield(); };
    if (may_give_way) {
      chunk.give_way = [this, &rt, giveway_slot, start, end](int64_t done, int32_t next_rows) {
        // The row test must stay in front, because queued_byield consumes the line. With 128 rows
        // or fewer left the read finishes instead, and the request to give way stays queued.
        return end - start - done > std::max<int64_t>(next_rows, 128) && rt.queued_byield(giveway_slot);
      };
    }
    chunk.resume = static_cast<int32_t>(giveway_resume);
    bool window_failed = false;
    const int64_t read_start = now_ns();
    const model::Result result = beside ? read_beside(chunk, window_failed) : s.prefill_chunk(chunk);
    // After a read beside the batch, the window still open has to be finished before the session
    // is used further.
    if (window_failed || (beside && !rt.finish_window())) return Flow::fatal;
    if (result.ok() && chunk.gave_way_rows >= 1 && !rt.should_yield()) {
      read_pos = start + chunk.gave_way_rows;
      return give_way(chunk.resume_out);
    }
    // read_beside replaced the callback that writes PP lines, so the chunk gets a single line
    // here.
    if (beside && result.ok()) progress_line("PP", end);
    if (!rt.should_yield()) {
      read_pos = end;
      giveway_resume = 0;
      if (result.ok() && align >= 1 && end < cap && give_way_at_chunk()) return Flow::stop;
      // The batch had to stand still during this chunk. After one of 400 ms it may run windows for
      // about 200 ms; the time is checked after each window, so the last can overrun.
      if (result.ok() && read_pos < cap && !beside && running) {
        // The batch runs for up to half the time the chunk took.
        const int64_t budget = (now_ns() - read_start) / 2;
        const int64_t chunk_end = now_ns();
        while (rt.batch_may_step()) {
          if (!rt.batch_window()) return Flow::fatal;
          if (now_ns() - chunk_end >= budget) break;
        }
        if (!rt.finish_window()) return Flow::fatal;
        if (rt.should_yield()) {
          read_stopped = true;
          return Flow::stop;
        }
        continue;
      }
    }
    if (result.code == model::Result::kNoFit) {
      s.after_read();
      // With other slots running, lack of room may pass, so the request is answered with BWAIT
      // instead of an error. Otherwise it ends with ERR, but the session goes on, as Flow::done is
      // not fatal.
      if (rt.batch_target >= 0 && rt.any_slot_busy()) {
        // The position is the refused chunk's start: what was read stands.
        platform::log_info(kServeTag, "a request of %lld tokens waits for room at %lld (%s)",
                           static_cast<long long>(prompt_len), static_cast<long long>(start),
                           result.message.c_str());
        platform::protocol_printf("BWAIT %d\n", rt.batch_target);
        rt.batch_target = -1;
        return Flow::done;
      }
      platform::log_warning(kServeTag, "%s", result.message.c_str());
      platform::protocol_printf("ERR %s\n", result.message.c_str());
      return Flow::done;
    }
    if (!result.ok()) {
      platform::log_error(kServeTag, "%s", result.message.c_str());
      platform::protocol_printf("ERR %s\n", result.message.c_str());
      return Flow::fatal;
    }
    // If the yield was already seen above, read_pos still stands at the chunk's start; finish
    // takes the real progress from positions_read.
    if (rt.should_yield()) {
      read_stopped = true;
      return Flow::stop;
    }
    rt.positions_read = std::max(rt.positions_read, read_pos);
    progress_line("PP", read_pos);
  }
  return Flow::next;
}

// Parks the read in the solo target slot. The slot keeps both the ids read so far and the whole
// prompt, by which prepare recognises the request when it returns, and live_ids are set to the
// same prefix so that it can be continued.
Flow SessionRequest::give_way(int64_t resume) {
  Runtime& rt = *runtime;
  const int32_t to = rt.solo_target;
  SlotState& s = rt.slots[static_cast<size_t>(to)];
  s.ids.assign(prompt32.begin(), prompt32.begin() + read_pos);
  s.read_prompt = prompt32;
  s.kind = kind;
  s.keeps_conversation = true;
  s.holds_read = true;
  // Stays true across several hand-overs as long as the first read started at token 0.
  s.read_fresh = read_from == 0 || giveway_fresh;
  s.read_resume = resume;
  rt.live_ids = s.ids;
  rt.live_media.clear();
  rt.live_valid = true;
  rt.positions_read = read_pos;
  yield_pos = read_pos;
  yield_slot = to;
  read_stopped = true;
  platform::log_info(kBatchTag, "the prompt read gives way at %lld of %lld tokens; slot %d holds it",
                     static_cast<long long>(read_pos), static_cast<long long>(prompt_len), to);
  return Flow::stop;
}

// The counterpart of give_way for a batch admission above slot 0, tried between aligned chunks.
// The queue is asked last because a hit removes the line; from there on the hand-over must go
// through.
bool SessionRequest::give_way_at_chunk() {
  Runtime& rt = *runtime;
  const int32_t to = rt.batch_target;
  if (to < 1 || ppl >= 0 || score >= 0 || static_cast<size_t>(to) >= rt.slots.size()) return false;
  if (!rt.queued_byield(to)) return false;
  SlotState& s = rt.slots[static_cast<size_t>(to)];
  // The slot starts from a blank state, and the live checkpoints are copied into it so they stay
  // with the parked conversation.
  s = SlotState{};
  s.ids.assign(prompt32.begin(), prompt32.begin() + read_pos);
  s.kind = kind;
  s.keeps_conversation = true;
  s.holds_read = true;
  s.read_fresh = read_from == 0 || giveway_fresh;
  s.checkpoints = rt.live_checkpoints;
  rt.live_ids = s.ids;
  rt.live_valid = true;
  yield_pos = read_pos;
  yield_slot = to;
  read_stopped = true;
  session().after_read();
  platform::log_info(kServeTag, "slot %d's read gives way at %lld of %lld tokens", to,
                     static_cast<long long>(read_pos), static_cast<long long>(prompt_len));
  return true;
}

// Counts since tier_baseline, placed where finish expects them: hits at 0, lookups at 1 and GPU
// reads at 5. Entries 2 and 4 are fixed at zero.
std::array<int64_t, 6> SessionRequest::tier_delta() {
  const std::array<uint64_t, 4> now = session().tier_stats();
  auto change = [&](size_t i) { return static_cast<int64_t>(now[i] - tier_baseline[i]); };
  return {change(0), change(1), 0, change(3), 0, change(2)};
}

// Silent without lookups, which also avoids dividing by zero. With 90 hits, 100 lookups and 25 GPU
// reads it logs 90.0% and, for the GPU share, 25 of 125 = 20.0%.
void hit_rate_line(int64_t hits, int64_t lookups, int64_t gpu_reads) {
  if (lookups < 1) return;
  std::string tail;
  if (gpu_reads > 0) {
    tail = platform::format_string(
        "; %lld more read by the GPU over PCIe or from another GPU (%.1f%% of all %lld routed)",
        static_cast<long long>(gpu_reads),
        static_cast<double>(gpu_reads) * 100.0 / static_cast<double>(lookups + gpu_reads),
        static_cast<long long>(lookups + gpu_reads));
  }
  platform::log_info(kServeTag, "decode expert cache hit rate: %.1f%% (%lld hits / %lld lookups)%s",
                     static_cast<double>(hits) * 100.0 / static_cast<double>(lookups), static_cast<long long>(hits),
                     static_cast<long long>(lookups), tail.c_str());
}

Flow SessionRequest::finish() {
  Runtime& rt = *runtime;
  const double gen_ms = decode_start > 0 ? ms_since(decode_start) : 0.0;
  // Only a completed read hands its history over as the live conversation. After a give-way the
  // live ids were already set when the read was parked.
  if (!read_stopped) {
    rt.live_ids.swap(history);
    rt.live_media = core::marks_before(rt.kept.request_media, static_cast<int64_t>(rt.live_ids.size()));
    rt.live_valid = rt.options.prompt_cache > 0;
  }
  // The conversation stays in VRAM, idle from now on.
  // A read stopped early leaves the session ahead of the live ids: nothing to keep then.
  rt.kept.live_resident = !rt.live_ids.empty() && (!read_stopped || yield_pos >= 0);
  rt.kept.live_last_use = busy_clock(rt);
  const std::array<int64_t, 6> tiers = tier_delta();
  const int64_t to_read = prompt_len - reuse;
  int64_t read = to_read;
  // With 1000 prompt tokens, 200 reused and positions_read at 650, this gives 450 of 800; the
  // bounds keep it between 0 and to_read.
  if (read_stopped) read = std::min(to_read, std::max<int64_t>(0, rt.positions_read - reuse));
  // An errored request gets an ERR line in place of YIELDED and DONE. A stop text takes precedence
  // over the RAM message, so only one of them is sent.
  const bool errored = rt.ram_critical.load() || !stop_text.empty();
  if (!stop_text.empty()) {
    platform::log_warning(kServeTag, "request stopped after %lld tokens: %s",
                          static_cast<long long>(generated), stop_text.c_str());
    platform::protocol_printf("ERR %s\n", stop_text.c_str());
  } else if (rt.ram_critical.load()) {
    const std::string text = "RAM is critically low: the request was stopped";
    platform::log_error("trevik", "%s", text.c_str());
    platform::protocol_printf("ERR %s\n", text.c_str());
  }
  rt.print_cards_info(true);
  rt.write_gap_lines();
  if (yield_pos == -1 && rt.batch_target < 0) rt.write_gap_summary(std::max(slot, 0));
  if (!errored) {
    if (yield_pos >= 0)
      platform::protocol_printf("YIELDED %d %lld\n", yield_slot, static_cast<long long>(yield_pos));
    // The fields are positional, so the constant 0 and 0.0 hold their places and must not be
    // dropped.
    platform::protocol_printf(
        "DONE %lld %lld %.1f %.1f %s %lld %lld %lld %lld %lld %lld %lld %.1f %lld %lld %lld\n",
        static_cast<long long>(generated), static_cast<long long>(prompt_len), prompt_ms, gen_ms, finish_word,
        static_cast<long long>(drafts_accepted), static_cast<long long>(drafts_proposed),
        static_cast<long long>(reuse), static_cast<long long>(tiers[0]), static_cast<long long>(tiers[1]),
        0LL, static_cast<long long>(tiers[3]), 0.0, static_cast<long long>(read),
        static_cast<long long>(tiers[5]), static_cast<long long>(windows));
  }
  std::fflush(stdout);
  if (!rt.any_slot_busy()) rt.on_batch_empty();
  const std::string read_text = read_stopped
                                    ? platform::format_string("%lld of %lld", static_cast<long long>(read),
                                                              static_cast<long long>(to_read))
                                    : platform::format_string("%lld", static_cast<long long>(to_read));
  const std::string summary = platform::format_string(
      "prompt %lld tokens = %lld reused + %s read in %.0f ms (%.1f tok/s)",
      static_cast<long long>(prompt_len), static_cast<long long>(reuse), read_text.c_str(), prompt_ms,
      prompt_ms > 0.0 ? static_cast<double>(read) * 1000.0 / prompt_ms : 0.0);
  // Admission is tried only for a batch target. It receives the prompt summary because an admitted
  // request returns before the closing log lines below; leave_batch_slot runs in both cases and is
  // told which one it was.
  const bool admitted = rt.batch_target >= 0 && admit_to_batch(summary, gen_ms, tiers, errored);
  leave_batch_slot(admitted);
  if (admitted) return Flow::done;
  platform::log_info(
      kServeTag,
      "%s, %lld generated in %.0f ms (%.1f tok/s), drafts accepted %lld of %lld, %zu checkpoints%s",
      summary.c_str(), static_cast<long long>(generated), gen_ms,
      gen_ms > 0.0 ? static_cast<double>(generated) * 1000.0 / gen_ms : 0.0,
      static_cast<long long>(drafts_accepted), static_cast<long long>(drafts_proposed),
      rt.live_checkpoints.size(), read_stopped ? " (cancelled)" : "");
  hit_rate_line(tiers[0], tiers[1], tiers[5]);
  return Flow::done;
}

}  // namespace trevik::program::serve
