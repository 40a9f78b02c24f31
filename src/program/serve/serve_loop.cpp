// The serve main loop: start-up, one command step after another until QUIT,
// the end of input or a fatal step, and the exit path. A command step waits
// for a line (idle mode) or runs a batch window between lines (batch mode),
// then dispatches the line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/ram_guard.h"
#include "platform/fatal.h"
#include "platform/flight_recorder.h"
#include "platform/log.h"
#include "platform/progress_record.h"
#include "platform/trace_settings.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

namespace {

// The compare length is clamped to the text's own size, so a line shorter than the prefix just
// fails to match: "BSTOP" without its space is not a "BSTOP " line.
bool starts_with(const std::string& text, const char* prefix) {
  return text.compare(0, std::strlen(prefix), prefix) == 0;
}

// Ends the process at once when GPU work is in flight: no CUDA teardown.
void exit_if_gpu_busy(const char* text) {
  if (platform::gpu_busy() == 0) return;
  platform::log_error(kServeTag, "%s", text);
  platform::fatal_hook_fire("error");
  std::fflush(stdout);
  // _Exit runs no destructors and flushes no stdio buffers, so the answers already printed would
  // be lost without the flush above.
  std::_Exit(1);
}

}  // namespace

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The options and the error string are kept by reference and the pack by pointer, so all three
// must outlive the runtime.
Runtime::Runtime(CommonOptions& options, const pack::PackFile* pack, std::string& error, int64_t vocab_size,
                 std::vector<int64_t> end_ids)
    : started_ns(now_ns()),
      options(options),
      pack(pack),
      error(error),
      vocab_size(vocab_size),
      end_ids(std::move(end_ids)) {}

// The reader thread works on this object, so it has to end before the members go. The stop flag is
// set before the join, or the join could wait for input that does not come. After a failed
// startup() no thread was started and joinable() is false.
Runtime::~Runtime() {
  platform::FlightRecorder::instance().stop();
  reader_stop.store(true);
  if (reader.joinable()) reader.join();
}

// There is one start time and one flag, so spans do not nest: a second begin before the end would
// discard the time of the open span.
void Runtime::busy_begin() {
  busy_start_ns = now_ns();
  busy_running = true;
}

// Without an open span this does nothing, so no time is counted twice. A span from 5.0 s to 7.5 s
// adds 2.5 to busy_seconds.
void Runtime::busy_end() {
  if (!busy_running) return;
  busy_seconds += static_cast<double>(now_ns() - busy_start_ns) / 1e9;
  busy_running = false;
}

bool Runtime::any_slot_busy() const {
  for (const SlotState& slot : slots) {
    if (slot.running) return true;
  }
  return false;
}

size_t Runtime::running_slots() const {
  size_t running = 0;
  for (const SlotState& slot : slots) running += slot.running ? 1 : 0;
  return running;
}

// A stop or closed input answers first, without asking the RAM guard. Only guard state 2 sets
// ram_critical, which tells that cause apart from the other two.
bool Runtime::should_yield() {
  if (stop_flag.load() || input_closed.load()) return true;
  if (core::ram_guard_state(nullptr, nullptr, nullptr) == 2) {
    ram_critical.store(true);
    return true;
  }
  return false;
}

int Runtime::run() {
  // Tracing starts before startup() so that the error dump of a failed start has a recorder behind
  // it.
  start_tracing();
  int code = startup();
  // Each start step runs only if the one before returned 0. The order matters: print_info_lines()
  // reports the tokenizer that start_reader() loads.
  if (code == 0) code = start_reader();
  if (code == 0) code = print_info_lines();
  if (code == 0) code = announce_ready();
  if (code != 0) {
    error_dump();
    return code;
  }
  Flow flow = Flow::done;
  while (flow != Flow::stop && flow != Flow::fatal) flow = command_step();
  if (flow == Flow::fatal) {
    exit_if_gpu_busy("the GPU did not finish a released window: ending without the CUDA teardown");
    error_dump();
    return 1;
  }
  // The check is repeated on the normal way out, because finish_window() and the teardown below
  // must not run with GPU work still unconfirmed.
  exit_if_gpu_busy("the GPU did not confirm earlier work: ending without the CUDA teardown");
  // The window in flight is completed first, so its tokens are accounted for before a slot is
  // cancelled. If that fails, no cancel lines are written and nothing is spilled to disk, but the
  // batch worker is still stopped.
  const bool drained = finish_window();
  // The end of the input (or QUIT) stops the batch slots' requests as it stops a plain one: each
  // ends with its cancel line, after the tokens its last window gave.
  if (drained) {
    for (int32_t slot = 0; slot < static_cast<int32_t>(slots.size()); ++slot) {
      if (slots[static_cast<size_t>(slot)].running) end_batch_slot(slot, "cancel");
    }
    std::fflush(stdout);
  }
  stop_batch_worker();
  if (!drained) {
    error_dump();
    return 1;
  }
  if (store_open) {
    // Every kept conversation goes to the disk tier; the exit waits for the queue.
    const int64_t start = now_ns();
    const int64_t written = spill_conversations(true, INT64_MAX);
    // The flush comes before the figures are read, so they include the writes just queued, and the
    // logged time covers the wait as well.
    store.flush();
    const core::StoreStats s = store.stats();
    const double gib = 1.0 / 1073741824.0;
    platform::log_info(
        kServeTag,
        "conversation cache: %zu conversations written to disk at exit in %.0f ms; on disk %zu (%.2f "
        "GiB); since the start written %zu (%.2f GiB, %.2f GiB with the shared files they reuse), read "
        "back %zu (%.2f GiB), evicted %zu, dropped %zu",
        static_cast<size_t>(written), static_cast<double>(now_ns() - start) / 1e6, static_cast<size_t>(s.conversations),
        static_cast<double>(s.bytes_on_disk) * gib, static_cast<size_t>(s.writes),
        static_cast<double>(s.bytes_written) * gib, static_cast<double>(s.bytes_written_with_reuse) * gib,
        static_cast<size_t>(s.reads), static_cast<double>(s.bytes_read) * gib,
        static_cast<size_t>(s.evictions), static_cast<size_t>(s.dropped));
  }
  on_run_end();
  return 0;
}

// The mode is chosen anew for each step, so the loop returns to idle waiting as soon as the last
// running slot ends.
Flow Runtime::command_step() {
  return any_slot_busy() ? batch_step() : idle_step();
}

// Alternates between waiting up to a second for a line and one round of idle work, until
// idle_work() reports nothing left. After that it blocks in pop_line(), so an idle process does
// not wake every second.
Flow Runtime::idle_step() {
  if (trace_state.load() != 0) trace_poll(true);
  print_kv_ceiling();
  bool idle_left = true;
  for (;;) {
    if (idle_left) {
      const int8_t got = pop_line_for(line, 1000);
      if (got < 0) break;
      if (got > 0) return dispatch();
      // One more look at the queue before the idle round starts, since a line that arrives during
      // the round has to wait for it to end.
      if (try_pop_line(line)) return dispatch();
      std::string failure;
      {
        platform::StageScope stage("park idle");
        idle_left = idle_work(failure);
      }
      if (!failure.empty()) {
        platform::protocol_printf("ERR %s\n", failure.c_str());
        return Flow::fatal;
      }
      continue;
    }
    if (!pop_line(line)) break;
    return dispatch();
  }
  platform::log_info(kServeTag, "input pipe closed");
  return Flow::stop;
}

// Takes at most one line to dispatch, otherwise runs one batch window. Thus queued commands are
// answered between windows while the slots keep decoding.
Flow Runtime::batch_step() {
  bool taken = false;
  bool closed = false;
  // The last BGEN carried " more=1", so another line is expected. Waiting up to 20 ms lets that
  // request join before the next window. A TRACE line is answered here without waiting; it or a
  // timeout ends the expectation.
  if (more_lines) {
    const int8_t got = pop_line_for(line, 20);
    if (got < 0) closed = true;
    if (got > 0) {
      if (line == "TRACE") {
        trace_poll(false);
      } else {
        taken = true;
      }
    }
  }
  if (!(more_lines && taken)) {
    more_lines = false;
    if (!taken && !closed) taken = try_pop_line(line);
  }
  // A line never runs beside a batch window in flight.
  if (taken) return finish_window() ? dispatch() : Flow::fatal;
  if (!closed) {
    // A closed queue may still hold lines, and those are answered first. Only closed and empty
    // together end the loop.
    std::lock_guard<std::mutex> lock(queue_mutex);
    closed = queue_closed && queue.empty();
  }
  if (closed) {
    if (!finish_window()) return Flow::fatal;
    platform::log_info(kServeTag, "input pipe closed");
    return Flow::stop;
  }
  return run_batch_window();
}

Flow Runtime::run_batch_window() {
  platform::StageScope stage("batch window");
  busy_begin();
  Flow flow = Flow::done;
  const size_t running_before = running_slots();
  if (!batch_window()) {
    flow = Flow::fatal;
  } else {
    // The status cards are forced when the window changed the number of running slots, for example
    // when one of three requests ended.
    print_cards_info(running_slots() != running_before);
    if (!any_slot_busy()) on_batch_empty();
  }
  busy_end();
  return flow;
}

Flow Runtime::dispatch() {
  const std::string& text = line;
  if (starts_with(text, "BSTOP ")) {
    // This only marks the slot; its request is not ended here. A slot number that stop_slot_of()
    // rejects gives -1 and must not index the table.
    const int64_t slot = stop_slot_of(text);
    if (slot >= 0) slots[static_cast<size_t>(slot)].stop_requested = true;
    return Flow::done;
  }
  // A BYIELD that gets this far is consumed without an answer.
  if (starts_with(text, "BYIELD")) return Flow::done;
  if (starts_with(text, "ENC ") || starts_with(text, "ENCV ")) {
    encode_media(text);
    return Flow::done;
  }
  // PROBE, VRAM, SLEEP and WAKE are refused while batch slots decode; the
  // command's own refusal comes back in the error text.
  auto guarded = [&](const char* word, const char* stage, auto&& body) {
    error.clear();
    if (any_slot_busy()) {
      error = std::string(word) + ": not while batch slots are decoding";
    } else if (stage == nullptr) {
      body();
    } else {
      platform::StageScope scope(stage);
      body();
    }
  };
  if (starts_with(text, "PROBE") || starts_with(text, "VRAM")) {
    const bool probe = starts_with(text, "PROBE");
    guarded(probe ? "PROBE" : "VRAM", probe ? nullptr : "vram", [&] {
      if (probe) {
        probe_command(text);
      } else {
        vram_command(text);
      }
    });
    if (!error.empty()) platform::protocol_printf("ERR %s\n", error.c_str());
    std::fflush(stdout);
    if (!probe) print_cards_info(true);
    return Flow::done;
  }
  if (text == "TRACE") {
    trace_poll(!any_slot_busy());
    return Flow::done;
  }
  if (text == "SLEEP" || text == "WAKE") {
    const bool sleep = text == "SLEEP";
    guarded(sleep ? "SLEEP" : "WAKE", sleep ? "sleep" : "wake", [&] { sleep_wake(sleep); });
    if (sleep) {
      if (!error.empty()) {
        platform::protocol_printf("ERR %s\n", error.c_str());
      } else {
        // The RAM guard is held only after a sleep that succeeded. WAKE releases the hold even
        // when waking failed, and so does every line that reaches the request part below.
        core::ram_guard_hold(true);
      }
    } else {
      core::ram_guard_hold(false);
      if (!error.empty()) platform::protocol_printf("ERR %s\n", error.c_str());
    }
    std::fflush(stdout);
    print_cards_info(true);
    return Flow::done;
  }
  if (text == "STATS") {
    status_on = true;
    print_cards_info(true);
    if (!any_slot_busy()) on_batch_empty();
    return Flow::done;
  }
  if (starts_with(text, "PMATCH ") || starts_with(text, "PFREE ")) {
    held_prompt_command(text);
    return Flow::done;
  }
  if (starts_with(text, "ERR_GENT ")) {
    // Skips the nine characters of "ERR_GENT ", so "ERR_GENT bad text" is answered as "ERR bad
    // text" at its place in the queue order.
    platform::protocol_printf("ERR %s\n", text.c_str() + 9);
    std::fflush(stdout);
    return Flow::done;
  }
  core::ram_guard_hold(false);
  // Both targets are cleared for each line, or a plain request would inherit the slot of the one
  // before it.
  batch_target = -1;
  solo_target = -1;
  if (starts_with(text, "SGEN ") || starts_with(text, "SGENI ")) {
    const bool image = starts_with(text, "SGENI ");
    const char* number = text.c_str() + (image ? 6 : 5);
    char* after = nullptr;
    const int64_t slot = std::strtoll(number, &after, 10);
    // strtoll leaves its end pointer at the start when it finds no digits, which tells a missing
    // slot from slot 0. The range is tested before the table is indexed.
    if (!batching_on() || slots.empty() || after == number || slot < 0 ||
        slot >= static_cast<int64_t>(slots.size()) || slots[static_cast<size_t>(slot)].running) {
      drop_text_prompt(text);
      platform::protocol_printf("ERR SGEN: no such free slot or slot 0 is not the solo session\n");
      std::fflush(stdout);
      return Flow::done;
    }
    solo_target = static_cast<int32_t>(slot);
    // The slot is cut out and the rest kept: "SGEN 2 100 x" becomes "GEN 100 x" with solo_target
    // 2.
    line = std::string(image ? "GENI" : "GEN") + after;
  } else if (starts_with(text, "BGEN ") || starts_with(text, "BGENI ")) {
    const bool image = starts_with(text, "BGENI ");
    const char* number = text.c_str() + (image ? 6 : 5);
    char* after_slot = nullptr;
    const int64_t slot = std::strtoll(number, &after_slot, 10);
    char* after_max = nullptr;
    const int64_t wanted = std::strtoll(after_slot, &after_max, 10);
    const bool has_slot = after_slot != number;
    const bool has_max = after_max != after_slot;
    if (slots.empty() || !has_slot || slot < 0 || slot >= static_cast<int64_t>(slots.size()) ||
        slots[static_cast<size_t>(slot)].running || !has_max || wanted < 1) {
      drop_text_prompt(text);
      platform::protocol_printf("ERR BGEN: no such free slot (%d slots) or a bad max_new\n", options.slots);
      std::fflush(stdout);
      return Flow::done;
    }
    batch_target = static_cast<int32_t>(slot);
    batch_max_new = wanted;
    std::string rest = after_max;
    const size_t more = rest.find(" more=1");
    more_lines = more != std::string::npos;
    if (more_lines) rest.erase(more, 7);
    // "BGEN 3 200 0.7 more=1" gives batch_target 3, batch_max_new 200, more_lines true and the
    // line "GEN 1 0.7". The 1 only fills the place of the token limit; the real limit is in
    // batch_max_new. The rest was copied out before the line is overwritten.
    line = std::string(image ? "GENI 1" : "GEN 1") + rest;
  }
  // The hook sees the rewritten line, and sees QUIT too. QUIT returns before the wait for slot 0,
  // so run() cancels the running slots instead of letting them finish.
  on_request_line(line);
  if (line == "QUIT") return Flow::stop;
  // Slot 0 decodes on the solo session: a request that is neither for a batch slot nor for
  // another free slot waits until slot 0's request has ended, instead of moving the session
  // under it.
  if (batch_target < 0 && solo_target < 0 && !slots.empty() && slots.front().running) {
    while (slots.front().running) {
      if (run_batch_window() == Flow::fatal) return Flow::fatal;
    }
    // Slot 0 may have ended while a window for other slots is still in flight, and the solo
    // request must not start beside it.
    if (!finish_window()) return Flow::fatal;
  }
  platform::StageScope stage("request");
  // The clock starts after the wait above, whose windows have already counted their own time.
  busy_begin();
  const Flow flow = run_request();
  busy_end();
  return flow;
}

}  // namespace trevik::program::serve
