// Kept conversations around a request: capturing a session's conversation,
// keeping the live one in the cache before a request replaces it, and the
// state a request continues from (a live checkpoint, the RAM tier or the disk
// store), restored with its size checks.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/conversation_store.h"
#include "core/memory_figures.h"
#include "core/ram_guard.h"
#include "platform/host_memory.h"
#include "platform/log.h"
#include "platform/progress_record.h"
#include "program/serve/request.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

// Decides how much of a prompt need not be read again and prepares the session for the rest.
// prepare_kept compares the live conversation, its checkpoints, the RAM tier and the disk store,
// and takes the longest match. It then parks the live conversation if that is about to be
// replaced, and loads the match into the current session. That order matters, since loading
// overwrites the cells that parking has to read. plan_checkpoints uses the resulting reuse length
// to choose where new checkpoints are taken. The live ids, marks, checkpoints and kind in the
// runtime describe the session's content and change together.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

model::ModelSession& current(SessionRuntime& rt) { return *rt.sessions[static_cast<size_t>(rt.current_session)]; }

double ms_since(std::int64_t start) { return static_cast<double>(now_ns() - start) / 1e6; }

std::vector<std::uint32_t> as_u32(const std::vector<std::int32_t>& ids) {
  return std::vector<std::uint32_t>(ids.begin(), ids.end());
}

// A stored state continues the prompt: at least one prompt token is left,
// the ids are the prompt's start and its marks are the request's below it.
bool continues(const core::ConversationCheckpoint& c, const SessionRequest& r) {
  // One token must remain to be read: for a prompt of 100 tokens a state of 99 qualifies and one
  // of 100 does not. The marks are compared as well, because equal ids can stand for different
  // media.
  const std::size_t s = c.tokens.size();
  return s >= 1 && static_cast<std::int64_t>(s) <= r.prompt_len - 1 && ids_are_prefix(c.tokens, r.prompt32) &&
         c.marks == core::marks_before(r.runtime->kept.request_media, static_cast<std::int64_t>(s));
}

// Puts a conversation taken for a restore back into the RAM tier.
void give_back(SessionRuntime& rt, core::SavedConversation c) {
  // A non-zero runtime_byte sends the entry back as a parked one, with room for at least one slot
  // even if the option is 0 or less; otherwise it returns as a cached one.
  if (c.runtime_byte != 0) {
    rt.kept.cache.tier.add_parked(std::move(c), std::max<std::int64_t>(rt.options.slots, 1));
  } else {
    rt.kept.cache.tier.add_cached(std::move(c), 0);
  }
}

// Restores a taken conversation into the current session; false (warned)
// when it could not be: the prompt is then read from the start.
bool load_saved_conversation(SessionRuntime& rt, core::SavedConversation& held) {
  const auto n = static_cast<std::int64_t>(held.main.tokens.size());
  std::string failure;
  // The main image and all checkpoint images are measured before anything is written, so a
  // mismatch leaves the session as it was.
  bool sizes = held.main.parts[0].size() == state_size(rt, n);
  for (const core::ConversationCheckpoint& c : held.checkpoints)
    sizes = sizes && c.parts[0].size() == state_size(rt, static_cast<std::int64_t>(c.tokens.size()));
  if (!sizes) {
    failure = "its running state has another size";
  } else {
    model::ModelSession& s = current(rt);
    // Cells, running state and history must all describe the same n tokens. If a later step fails,
    // the earlier ones have already changed the session, which is why the caller then starts from
    // position 0.
    model::Result r = s.write_cells(held.kv, n);
    if (r.ok()) r = restore_state(rt, held.main.parts[0], n);
    if (r.ok()) {
      const std::vector<std::int32_t> ids(held.main.tokens.begin(), held.main.tokens.end());
      r = s.set_history(ids.data(), n);
    }
    if (!r.ok()) failure = r.message;
  }
  if (failure.empty()) return true;
  platform::log_warning(kServeTag,
                        "conversation cache: restoring a parked conversation failed (%s); reading the prompt from "
                        "the start",
                        failure.c_str());
  return false;
}

}  // namespace

// Negative sizes from the session count as 0. Ids add 4 bytes a token and marks 16 bytes an entry:
// 1000 tokens with 2 marks add 4032 bytes to the cells and the state. Checkpoints are not
// included; keep_conversation adds them.
std::uint64_t conversation_size(SessionRuntime& rt, std::size_t tokens, std::size_t entries) {
  model::ModelSession& s = current(rt);
  return static_cast<std::uint64_t>(std::max<std::int64_t>(s.cells_bytes(tokens), 0)) +
         static_cast<std::uint64_t>(std::max<std::int64_t>(s.state_bytes(), 0)) + 4 * tokens + 16 * entries;
}

// The larger of the option and the guard, raised to the guard plus 1 GiB while the store is open.
// With a 4 GiB guard and an option of 2048 MiB this gives 4 GiB, or 5 GiB with the store.
std::uint64_t parking_floor(Runtime& rt) {
  const std::uint64_t guard = core::ram_guard_bytes();
  std::uint64_t floor = std::max(static_cast<std::uint64_t>(rt.options.conversation_cache_min_free_mib) * kMiB, guard);
  if (rt.store_open) floor = std::max(floor, guard + kGiB);
  return floor;
}

// Expects pending checkpoint copies to be finished, since it duplicates the images as they are;
// keep_conversation waits for that first. On false, `refused` tells a session that declined from a
// real failure. `checkpoints` may be null and is left unchanged.
bool capture_conversation(SessionRuntime& rt, core::SavedConversation& out, const std::vector<std::int32_t>& ids,
                          const std::vector<core::MediaMark>& media,
                          std::vector<core::ConversationCheckpoint>* checkpoints, std::uint8_t kind) {
  KeptState& k = rt.kept;
  const auto n = static_cast<std::int64_t>(ids.size());
  out.main.tokens = as_u32(ids);
  out.main.marks = media;
  k.refused = false;
  model::ModelSession& s = current(rt);
  bool refused = false;
  model::Result r = capture_state(s, n, out.main.parts[0], &refused);
  if (!r.ok()) {
    k.refused = refused;
    rt.error = r.message;
    return false;
  }
  r = s.read_cells(out.kv, n);
  if (!r.ok()) {
    // Code 1 from read_cells is treated as a refusal, so the caller skips parking instead of
    // failing the request.
    if (r.code == 1) k.refused = true;
    rt.error = r.message;
    return false;
  }
  if (checkpoints != nullptr) {
    for (const core::ConversationCheckpoint& c : *checkpoints) {
      out.checkpoints.emplace_back();
      out.checkpoints.back().copy_from(c);
    }
  }
  out.kind_flag = kind;
  return true;
}

// Returns true whenever the request may continue, including the many cases where nothing is kept;
// false means the capture failed, with the text in rt.error. RAM is tried first and the disk takes
// over if the tier is off or cannot make room.
bool keep_conversation(SessionRuntime& rt, std::uint64_t held_bytes, std::int64_t reuse_tokens) {
  wait_checkpoint_copies(rt);
  core::ConversationCache& cache = rt.kept.cache;
  const bool tier_on = cache.tier.on();
  if (!tier_on && !rt.store_open) return true;
  if (!rt.live_valid || rt.live_ids.empty()) return true;
  if (rt.options.conversation_cache_min_tokens >= 1 &&
      static_cast<std::int64_t>(rt.live_ids.size()) < rt.options.conversation_cache_min_tokens)
    return true;
  std::int64_t longest = 0;
  for (const core::ConversationCheckpoint& c : rt.live_checkpoints)
    longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(c.tokens.size()));
  const std::vector<std::uint32_t> ids = as_u32(rt.live_ids);
  // The disk is left out if the request reuses at least as much as the longest checkpoint holds.
  // With a longest checkpoint of 800 tokens, a reuse of 900 rules the disk out, while 500 leaves
  // it open unless the store already covers the conversation. A reuse of 0 never rules it out.
  const bool disk_candidate = rt.store_open && !(reuse_tokens > 0 && reuse_tokens >= longest) &&
                              !cache.store_covers(ids, rt.live_media, rt.live_checkpoints, rt.live_kind);
  bool to_ram = false;
  if (tier_on) {
    // Older copies go before the room is measured, so they do not compete with the copy that
    // replaces them.
    const std::size_t dropped = cache.tier.drop_superseded(ids, rt.live_media, rt.live_checkpoints, rt.live_kind);
    if (dropped > 0) {
      platform::log_info(kServeTag, "conversation cache: dropped %zu superseded cop%s of this conversation; parked=%zu",
                         dropped, dropped == 1 ? "y" : "ies", cache.tier.size());
    }
    to_ram = true;
  } else if (!disk_candidate) {
    return true;
  }
  std::uint64_t size = conversation_size(rt, rt.live_ids.size(), rt.live_media.size());
  for (const core::ConversationCheckpoint& c : rt.live_checkpoints) size += c.bytes();
  if (to_ram && !cache.tier.make_room(size, held_bytes)) {
    if (!disk_candidate) return true;
    to_ram = false;
  }
  // Writes still waiting count too: 2 GB pending and a new 3 GB conversation need a limit of at
  // least 5 GB.
  if (!to_ram && !(rt.store.disk_has_room(size) && size + rt.store.pending_bytes() <= cache.pending_limit))
    return true;
  const std::uint64_t guard = core::ram_guard_bytes();
  const std::uint64_t floor = std::max(static_cast<std::uint64_t>(rt.options.conversation_cache_min_free_mib) * kMiB,
                                       rt.store_open ? guard + kGiB : 0);
  // The check comes before the capture, as that is the step that allocates the images and cells.
  if (!cache.admission_open(size, floor, "parking", rt.live_ids.size(), size)) return true;
  core::SavedConversation saved;
  if (!capture_conversation(rt, saved, rt.live_ids, rt.live_media, &rt.live_checkpoints, rt.live_kind)) {
    if (!rt.kept.refused) return false;
    warn_skipped_once("parking a conversation", rt.error);
    rt.error.clear();
    return true;
  }
  if (to_ram) {
    cache.tier.add_cached(std::move(saved), held_bytes);
  } else {
    rt.store.save(saved, cache.pending_limit);
  }
  cache.print_conv_line(-1, 0.0);
  cache.save_uncovered(cache.tier.take_pending());
  return true;
}

namespace {

// Waits while the RAM guard reports low memory (at most 30 s); false when the
// wait of a plain request was stopped (the request is cancelled).
bool ram_wait(SessionRequest& r, bool quick) {
  Runtime& rt = *r.runtime;
  KeptState& k = rt.kept;
  std::uint64_t free = 0, floor = 0;
  int state = core::ram_guard_state(&free, &floor, nullptr);
  // The flag set after a full wait is cleared as soon as memory is fine again, so the next
  // shortage gets a wait of its own.
  if (state == core::kRamOk) k.skip_ram_wait = false;
  if (rt.any_slot_busy() || state == core::kRamOk) return true;
  k.cache.guard_reaction();
  if (k.skip_ram_wait) {
    platform::log_info(kServeTag,
                       "RAM low (%llu MiB free < %llu MiB guard), as through the last wait: the request starts "
                       "without waiting",
                       static_cast<unsigned long long>(free >> 20), static_cast<unsigned long long>(floor >> 20));
    return true;
  }
  // A short continuation of the live conversation does not wait, but the guard reaction above has
  // already run for it.
  if (quick) return true;
  platform::log_info(kServeTag, "RAM low (%llu MiB free < %llu MiB guard): the request waits up to %llu s",
                     static_cast<unsigned long long>(free >> 20), static_cast<unsigned long long>(floor >> 20), 30ull);
  platform::watchdog_stage("RAM wait", -1, -1);
  const std::int64_t start = now_ns();
  bool stopped = false;
  for (;;) {
    // Tested ahead of the memory state, so a stop wins even if memory has recovered in the same
    // round. Rounds are 100 ms apart, so a stop is noticed after about that time.
    if (rt.stop_flag.load() || rt.input_closed.load()) {
      stopped = true;
      break;
    }
    state = core::ram_guard_state(&free, &floor, nullptr);
    if (state == core::kRamOk || ms_since(start) >= 30000.0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    platform::progress_step();
  }
  const double seconds = static_cast<double>(static_cast<std::int64_t>(ms_since(start))) / 1000.0;
  // STOP and the end of input cancel a plain request; a batch request only
  // stops waiting and starts.
  if (stopped && rt.batch_target < 0) {
    platform::log_info(kServeTag, "RAM wait: the request was stopped after %.1f s", seconds);
    return false;
  }
  if (state == core::kRamOk) {
    platform::log_info(kServeTag, "RAM back after %.1f s (%llu MiB free): the request starts", seconds,
                       static_cast<unsigned long long>(free >> 20));
  } else if (!stopped) {
    // Spares the following requests 30 s each while memory stays low. A wait that was stopped does
    // not set it.
    k.skip_ram_wait = true;
    platform::log_warning(kServeTag,
                          "RAM still low after %.1f s (%llu MiB free < %llu MiB guard): the request starts, and the "
                          "next ones start without waiting while it stays low",
                          seconds, static_cast<unsigned long long>(free >> 20),
                          static_cast<unsigned long long>(floor >> 20));
  }
  platform::watchdog_stage("request", -1, -1);
  return true;
}

}  // namespace

// Settles r.reuse, the number of prompt tokens already covered, and r.reuse_live, which says
// whether the session's running state stands at that point or must first be restored from a
// checkpoint. `done` means the request was cancelled and answered here; `fatal` means an error was
// sent.
Flow prepare_kept(SessionRequest& r) {
  SessionRuntime& rt = *r.session_runtime;
  KeptState& k = rt.kept;
  core::ConversationCache& cache = k.cache;
  // Live checkpoints that go further than the live conversation itself.
  if (rt.options.prompt_cache > 0 && rt.live_kind == r.kind) {
    for (const core::ConversationCheckpoint& c : rt.live_checkpoints) {
      // r.reuse grows with each hit, so the longest fitting checkpoint wins whatever the order of
      // the list.
      if (static_cast<std::int64_t>(c.tokens.size()) > r.reuse && continues(c, r)) {
        r.reuse = static_cast<std::int64_t>(c.tokens.size());
        r.reuse_live = false;
      }
    }
  }
  // The RAM tier and the disk store.
  core::TierMatch ram = cache.tier.best_match(r.prompt32, k.request_media, r.kind);
  core::ConversationStore::Match disk;
  if (rt.store_open && r.prompt_len > 1) {
    disk = rt.store.find_match(reinterpret_cast<const std::uint32_t*>(r.prompt32.data()), r.prompt_len - 1,
                               k.request_media, r.kind != 0);
  }
  // The disk has to be strictly longer than both others, as it costs a file read. With 500 tokens
  // in RAM, 500 on disk loses and 501 wins.
  const bool disk_longer = disk.length > r.reuse && disk.length > ram.tokens;
  bool holding = false;
  core::SavedConversation held;
  bool keep_entry = false;
  std::int64_t held_tokens = 0;
  bool held_live = false;
  auto take_ram = [&] {
    if (ram.tokens <= r.reuse || ram.index < 0) return;
    // Asked before take_out, because the match refers to its entry by an index that no longer
    // holds once the entry is removed.
    keep_entry = cache.tier.has_longer_checkpoint(ram);
    cache.tier.touch(static_cast<size_t>(ram.index));
    held = cache.tier.take_out(static_cast<size_t>(ram.index));
    holding = true;
    held_tokens = ram.tokens;
    held_live = ram.whole;
  };
  if (!disk_longer) take_ram();
  // With a prompt of 1000 tokens and 800 reused, 200 remain and the request is quick; with 700
  // reused, 300 remain and it is not.
  const bool quick = r.reuse_live && !holding && !disk_longer && r.prompt_len - r.reuse <= 256;
  if (!ram_wait(r, quick)) {
    // The entry has left the tier by now, so a cancelled request must return it or the
    // conversation would be lost.
    if (holding) give_back(rt, std::move(held));
    platform::log_info(kServeTag,
                       "prompt %lld tokens = 0 reused + 0 of %lld read in 0 ms (0.0 tok/s), 0 generated in 0 ms (0.0 "
                       "tok/s), drafts accepted 0 of 0, %zu checkpoints (cancelled)",
                       static_cast<long long>(r.prompt_len), static_cast<long long>(r.prompt_len),
                       rt.live_checkpoints.size());
    platform::protocol_printf("DONE 0 %lld 0.0 0.0 cancel 0 0 0 0 0 0 0 0.0 0 0 0\n",
                              static_cast<long long>(r.prompt_len));
    std::fflush(stdout);
    return Flow::done;
  }
  if (disk_longer) {
    const std::uint64_t bytes = rt.store.estimate_load(disk);
    const std::uint64_t floor =
        std::max(static_cast<std::uint64_t>(rt.options.conversation_cache_min_free_mib) * kMiB, rt.guard_floor);
    core::RamVerdict v = cache.verdict(bytes, floor);
    bool room = v.state == core::kRamAdmitted;
    if (!room) {
      // One more attempt: resident memory and free heap pages are given back, then the same
      // verdict is asked again.
      core::give_back_resident();
      platform::heap_trim();
      v = cache.verdict(bytes, floor);
      room = v.state == core::kRamAdmitted;
      if (room) {
        platform::log_info(kServeTag,
                           "conversation cache: RAM short for a %lld-token image; the mapped experts view given back, "
                           "and it fits",
                           static_cast<long long>(disk.length));
      } else {
        platform::log_warning(kServeTag, "conversation cache: %lld tokens on disk not read: %s",
                              static_cast<long long>(disk.length), core::ram_guard_message(v).c_str());
      }
    }
    if (room) {
      const std::int64_t start = now_ns();
      core::SavedConversation loaded;
      std::string reason;
      if (rt.store.load(disk, loaded, reason)) {
        platform::log_info(kServeTag, "conversation cache: read %lld tokens from disk in %.1f ms (%.2f GB of state)",
                           static_cast<long long>(disk.length), ms_since(start),
                           static_cast<double>(loaded.bytes()) / 1e9);
        if (holding) give_back(rt, std::move(held));
        held = std::move(loaded);
        holding = true;
        keep_entry = false;
        held_tokens = disk.length;
        held_live = true;
      } else {
        platform::log_warning(kServeTag, "conversation cache: reading from disk failed (%s); the file is dropped",
                              reason.c_str());
      }
    }
    // The disk did not deliver, so RAM gets its turn. The match is looked up anew, since the tier
    // may have changed since the first lookup. If this finds nothing longer either, the live reuse
    // found at the start still stands.
    if (!holding) {
      ram = cache.tier.best_match(r.prompt32, k.request_media, r.kind);
      take_ram();
    }
  }
  r.charge_positions(holding ? held_tokens : 0);
  // Parking is skipped in one case, where the request simply continues the live conversation. The
  // bytes of a held conversation are passed on because it occupies memory outside the tier at this
  // moment.
  if (!(r.reuse_live && !holding)) {
    if (!keep_conversation(rt, holding ? held.bytes() : 0, holding ? 0 : r.reuse)) {
      platform::protocol_printf("ERR %s\n", rt.error.c_str());
      return Flow::fatal;
    }
  }
  const std::int64_t restore_time = now_ns();
  if (holding) {
    if (!load_saved_conversation(rt, held)) {
      holding = false;
      held = {};
      // The session may be half written, so everything that described it is cleared and the prompt
      // is read from position 0.
      rt.live_ids.clear();
      rt.live_media.clear();
      rt.live_checkpoints.clear();
      r.reuse = 0;
      r.reuse_live = false;
    }
  }
  if (holding) {
    // Saved now, because give_back below may move the conversation away.
    const std::uint8_t held_kind = held.kind_flag;
    rt.live_ids.assign(held.main.tokens.begin(), held.main.tokens.end());
    rt.live_media = held.main.marks;
    if (!keep_entry) {
      rt.live_checkpoints = std::move(held.checkpoints);
    } else {
      rt.live_checkpoints.clear();
      for (const core::ConversationCheckpoint& c : held.checkpoints) {
        // With a match at 500 and checkpoints at 300, 500 and 700, the first two are copied into
        // the live list, and the entry returns to the tier with all three.
        if (static_cast<std::int64_t>(c.tokens.size()) > held_tokens) continue;
        rt.live_checkpoints.emplace_back();
        rt.live_checkpoints.back().copy_from(c);
      }
      give_back(rt, std::move(held));
    }
    rt.live_kind = held_kind;
    r.reuse = held_tokens;
    r.reuse_live = held_live;
    held = {};
    const double ms = ms_since(restore_time);
    platform::log_info(kServeTag, "conversation cache: restored %lld tokens (%s) in %.1f ms; parked=%zu bytes=%zu",
                       static_cast<long long>(r.reuse), r.reuse_live ? "live" : "checkpoint", ms, cache.tier.size(),
                       static_cast<size_t>(cache.tier.held_bytes()));
    cache.print_conv_line(r.reuse, ms);
  }
  // The images are about to be erased or restored from, so no copy may still be writing into them.
  wait_checkpoint_copies(rt);
  if (rt.live_kind != r.kind) {
    rt.live_valid = false;
    rt.live_checkpoints.clear();
    rt.live_kind = r.kind;
  }
  std::erase_if(rt.live_checkpoints, [&](const core::ConversationCheckpoint& c) {
    return static_cast<std::int64_t>(c.tokens.size()) > r.reuse || !continues(c, r);
  });
  // The request is about to change the session, so the live ids no longer vouch for it;
  // keep_conversation parks nothing while this is false.
  rt.live_valid = false;
  k.live_resident = false;
  if (r.reuse == 0) {
    rt.live_checkpoints.clear();
  } else if (!r.reuse_live) {
    // The cells already reach at least this far, but the running state belongs to a later position
    // and has to go back to r.reuse. This also completes a held conversation that matched at a
    // checkpoint: it was loaded in full above.
    core::ConversationCheckpoint* chosen = nullptr;
    for (core::ConversationCheckpoint& c : rt.live_checkpoints) {
      if (static_cast<std::int64_t>(c.tokens.size()) == r.reuse) chosen = &c;
    }
    model::Result restored = model::Result::failed("no checkpoint of that length");
    if (chosen != nullptr) {
      chosen->use_stamp = ++k.stamp;
      restored = restore_state(rt, chosen->parts[0], r.reuse);
    }
    if (!restored.ok()) {
      rt.error = restored.message;
      platform::protocol_printf("ERR restoring a conversation checkpoint failed\n");
      return Flow::fatal;
    }
  }
  return Flow::next;
}

}  // namespace trevik::program::serve

namespace trevik::program::serve {

// Needs the final r.reuse, so it follows prepare_kept. The three positions are token indexes, with
// -1 for none. The turn position is settled first, because it bounds the other two.
void plan_checkpoints(SessionRequest& r) {
  Runtime& rt = *r.runtime;
  const CommonOptions& o = rt.options;
  r.checkpoint_root = r.checkpoint_media = r.checkpoint_turn = -1;
  if (o.prompt_cache <= 0) return;
  const std::vector<std::int32_t>& p = r.prompt32;
  const std::int64_t n = r.prompt_len;
  const std::int64_t end = r.reply > 0 && r.reply < n ? r.reply : n;
  const std::int64_t turn = o.turn_token, assistant = o.assistant_token, system = o.system_token;
  const std::int64_t tail = o.tail_role_token;
  // Outside the prompt this yields -1, so looking one token ahead at the end is fine; it cannot
  // equal a role token, as those are tested to be 0 or more.
  auto at = [&](std::int64_t i) -> std::int64_t { return i >= 0 && i < n ? p[static_cast<size_t>(i)] : -1; };
  // The turn checkpoint: right before the last turn that opens the assistant's reply.
  std::int64_t found = -1;
  if (turn >= 0) {
    for (std::int64_t m = end - 1; m > r.reuse; --m) {
      if (at(m) == turn) {
        found = m;
        break;
      }
    }
  }
  // Sessions that keep a running state take a checkpoint at the prompt's end too.
  const bool plans = r.session().state_bytes() > 0;
  std::int64_t t = -1;
  // A turn that opens the assistant's reply is preferred. Failing that, a session with a running
  // state uses the last position before the end, for example 999 for an end of 1000, and other
  // sessions keep whatever turn was found.
  if (found >= 0 && assistant >= 0 && at(found + 1) == assistant) {
    t = found;
  } else if (plans && end - 1 > r.reuse) {
    t = end - 1;
  } else {
    t = found;
  }
  // Moves the checkpoint ahead of a tail-role turn. With turns at 40, 70 (tail role) and 90
  // (assistant), t goes from 90 to 70. Only the nearest earlier turn is examined, so a tail-role
  // turn further back has no effect.
  if (tail >= 0 && t > 0 && t - 1 > r.reuse && turn >= 0) {
    for (std::int64_t m = t - 1; m > r.reuse; --m) {
      if (at(m) != turn) continue;
      if (at(m + 1) == tail) t = m;
      break;
    }
  }
  r.checkpoint_turn = t;
  // The root checkpoint: the first turn after the system turn.
  if ((r.read_from == 0 || r.giveway_taken) && turn >= 0 && o.prompt_cache_root >= 1) {
    // Starts behind the opening turn token, which sits at index 0 or, when index 1 holds one, at
    // index 1.
    std::int64_t i = assistant >= 0 && n > 1 && at(1) == turn ? 2 : 1;
    const std::int64_t limit = t >= 0 ? std::min(t, n) : n;
    for (; i < limit; ++i) {
      if (at(i) != turn) continue;
      if (system >= 0 && at(i + 1) == system) continue;
      // The first turn that is not a system turn ends the search even if it fails this test: found
      // at 50 with a minimum of 64, it leaves no root checkpoint.
      if (i >= o.prompt_cache_root && at(i + 1) != assistant) r.checkpoint_root = i;
      break;
    }
  }
  // The media checkpoint: right after the last image.
  const std::vector<core::MediaMark>& media = rt.kept.request_media;
  if (!media.empty()) {
    std::int64_t q = media.back().position;
    // Steps over the pad tokens that fill the last item's place: a mark at 200 followed by pads up
    // to 263 gives q = 264.
    while (q < n && ((o.image_pad_id >= 0 && at(q) == o.image_pad_id) || (o.video_pad_id >= 0 && at(q) == o.video_pad_id)))
      ++q;
    const std::int64_t below = t >= 0 ? t : n - 1;
    // Must lie beyond what is reused, after the root and before the turn checkpoint, so that no
    // two of the three fall on the same position.
    if (q > r.reuse && q > r.checkpoint_root && q < below) r.checkpoint_media = q;
  }
}

}  // namespace trevik::program::serve
