// Prompt and turn checkpoints: the page-locked pool sized at start-up,
// snapshots through the per-card deferred copies, waiting for them, and
// restoring a running state with its size check.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/big_block_pinning.h"
#include "core/big_blocks.h"
#include "core/memory_figures.h"
#include "core/ram_admission.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "program/serve/session_runtime.h"

namespace trevik::program::serve {

namespace {

// Start-up sizes the pool and reserves copy objects for the cards that hold state. A snapshot asks
// the session for its memory regions, writes the leading bytes at once and starts the device
// copies without waiting. The image's address marks those copies as pending, so a checkpoint can
// join a list before its bytes have arrived, and wait_checkpoint_copies has to run before they are
// read. When the session declines a position, `refused` in the shared KeptState is set, and the
// checkpoint functions turn that into a warning instead of an error.
constexpr std::uint64_t kMiB = 1ull << 20;

model::ModelSession& current(SessionRuntime& rt) { return *rt.sessions[static_cast<size_t>(rt.current_session)]; }

// Every checkpoint list of the runtime: the pool, then each slot's.
std::vector<core::CheckpointList*> all_lists(Runtime& rt) {
  // The pointers lead into the runtime itself, so the result must not outlive a change to
  // rt.slots.
  std::vector<core::CheckpointList*> lists{&rt.live_checkpoints};
  for (SlotState& s : rt.slots) lists.push_back(&s.checkpoints);
  return lists;
}

// The copies in use, each with its device (-1: the current one).
std::vector<std::pair<core::DeferredCheckpointCopy*, int>> copies(KeptState& k) {
  std::vector<std::pair<core::DeferredCheckpointCopy*, int>> out{{&k.main_copy, -1}};
  if (k.second_device >= 0) out.push_back({&k.second_copy, k.second_device});
  for (int i = 0; i < k.further_count; ++i) out.push_back({&k.further_copies[static_cast<size_t>(i)], k.further_devices[static_cast<size_t>(i)]});
  return out;
}

// Finds a copy by address: start_copies hands the image's data pointer to the copy as its marker.
// The image buffer must therefore not be reallocated or freed while a copy is pending. A state can
// be spread over several cards, and one matching copy is enough.
bool is_pending(KeptState& k, const core::ConversationCheckpoint& c) {
  const void* image = c.parts[0].data();
  // An idle copy has a null marker too, so an empty image would match it without this test.
  if (image == nullptr) return false;
  for (auto& [copy, device] : copies(k)) {
    if (copy->pending_marker() == image) return true;
  }
  return false;
}

core::PendingCopies pending_copies(Runtime& rt) {
  core::PendingCopies p;
  p.pending = [&rt](const core::ConversationCheckpoint& c) { return is_pending(rt.kept, c); };
  p.wait = [&rt] { wait_checkpoint_copies(rt); };
  return p;
}

// Starts the device-to-host copies of a running state into `image` (after
// its leading bytes) without waiting. On a failure the copies already
// started for it are waited for.
bool start_copies(KeptState& k, const core::RunningStateRegions& regions, core::StateBytes& image,
                  std::string& error) {
  // The image holds the leading bytes, then the main segments, the second card's and the further
  // cards'. restore_state_of walks it in the same order, so both must change together. With 64
  // leading bytes and 1000 main bytes, the second card's part starts at offset 1064.
  std::uint8_t* at = image.data() + regions.leading.size();
  const void* marker = image.data();
  std::vector<core::DeferredCheckpointCopy*> started;
  auto run = [&](core::DeferredCheckpointCopy& copy, const std::vector<core::StateSegment>& segments,
                 cudaStream_t stream, int device) {
    std::uint64_t bytes = 0;
    for (const core::StateSegment& s : segments) bytes += s.bytes;
    if (bytes == 0) return true;
    core::DeviceScope scope(device);
    const std::vector<core::StateRegion> list{{at, segments}};
    if (!copy.snapshot(list, stream, marker, error)) return false;
    started.push_back(&copy);
    at += bytes;
    return true;
  };
  bool ok = run(k.main_copy, regions.main, regions.main_stream, -1);
  if (ok && !regions.second.segments.empty()) {
    ok = run(k.second_device >= 0 ? k.second_copy : k.main_copy, regions.second.segments, regions.second.stream,
             static_cast<int>(regions.second.device));
  }
  // Eight cards are the main one, the second one and the six further copy objects.
  if (ok && regions.further.size() > 6) {
    error = "a layer split runs on at most 8 cards";
    ok = false;
  }
  for (size_t i = 0; ok && i < regions.further.size(); ++i) {
    const core::StateGroup& g = regions.further[i];
    core::DeferredCheckpointCopy& copy =
        static_cast<int>(i) < k.further_count ? k.further_copies[i] : k.main_copy;
    ok = run(copy, g.segments, g.stream, static_cast<int>(g.device));
  }
  if (!ok) {
    std::string ignored;
    // The started copies still write into `image`, which the caller gives up after a failure, so
    // they have to end first. Their own errors are dropped to keep the first one in `error`.
    for (core::DeferredCheckpointCopy* c : started) c->wait(ignored);
  }
  return ok;
}

// Fills `record` with a snapshot of the session at `positions`; false with
// the runtime's error text (and the refused flag for a refusal).
bool snapshot_checkpoint(SessionRuntime& rt, model::ModelSession& session, std::int64_t positions,
                         std::uint8_t priority, const std::vector<std::int32_t>& ids,
                         const std::vector<core::MediaMark>& media, core::ConversationCheckpoint& record) {
  KeptState& k = rt.kept;
  record.kind = priority;
  // The shorter length wins: 120 positions with 100 ids store 100 tokens.
  record.tokens.assign(ids.begin(), ids.begin() + std::min<std::int64_t>(positions, static_cast<std::int64_t>(ids.size())));
  record.marks = media;
  k.refused = false;
  core::RunningStateRegions regions;
  const model::Result described = session.checkpoint(positions, true, regions);
  if (!described.ok()) {
    rt.error = described.message;
    k.refused = true;
    return false;
  }
  core::StateBytes& image = record.parts[0];
  // The size must be final before the copies start, since a later resize could move the buffer
  // they write to and change the address used as marker.
  image.resize(regions.leading.size() + regions.device_bytes());
  std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
  std::string failure;
  if (!start_copies(k, regions, image, failure)) {
    rt.error = failure;
    return false;
  }
  return true;
}

}  // namespace

// An empty stored list is a prefix of any prompt, and equal lengths pass as well; a caller that
// needs a token left to read checks that itself.
bool ids_are_prefix(const std::vector<std::uint32_t>& stored, const std::vector<std::int32_t>& prompt) {
  if (stored.size() > prompt.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (stored[i] != static_cast<std::uint32_t>(prompt[i])) return false;
  }
  return true;
}

void warn_skipped_once(const char* what, const std::string& reason) {
  // The reason is part of the key, so the same step skipped for another reason is logged again.
  const std::string text = std::string(what) + ": " + reason;
  if (!core::first_report(text)) return;
  platform::log_warning(kServeTag, "%s skipped: %s (the conversation is read again when it returns)", what,
                        reason.c_str());
}

// Fails when the pool cannot be sized or a GPU error is left at the end. A copy that cannot be
// reserved costs a warning, and start-up goes on.
bool checkpoint_pool_start(SessionRuntime& rt) {
  KeptState& k = rt.kept;
  k.count_limit = core::checkpoint_count_limit(rt.options.prompt_cache, rt.options.slots);
  if (rt.options.prompt_cache <= 0) return true;
  model::ModelSession& session = current(rt);
  const std::int64_t c = session.state_bytes();
  if (c <= 0) return true;
  const std::uint64_t guard = core::ram_guard_bytes();
  std::optional<std::uint64_t> free_above;
  // The unsigned subtraction stops at zero: 10 GiB free with a 4 GiB guard leaves 6 GiB, while 3
  // GiB free leaves 0 instead of a huge wrapped number. An unknown figure stays empty, which is
  // not the same as 0.
  if (const std::optional<std::uint64_t> free = core::host_free_ram()) free_above = *free > guard ? *free - guard : 0;
  const core::PoolStart start = core::size_checkpoint_pool(
      rt.options.checkpoint_pool_mib, static_cast<std::uint64_t>(c), k.count_limit, core::big_blocks().arena_bytes(),
      free_above, guard, [c](std::uint64_t blocks) {
        return core::big_prefault(static_cast<std::uint64_t>(c), blocks, core::pinning_hooks());
      });
  if (!start.ok) {
    platform::log_error(kServeTag, "%s", start.error.c_str());
    return false;
  }
  if (!start.info.empty()) platform::log_info(kServeTag, "%s", start.info.c_str());
  if (!start.warning.empty()) platform::log_warning(kServeTag, "%s", start.warning.c_str());
  k.pool_count = start.pool;
  k.state_bytes = start.bytes;
  std::string reason;
  if (!k.main_copy.reserve(static_cast<std::uint64_t>(c), reason))
    platform::log_warning(kServeTag, "deferred checkpoint copy off: %s", reason.c_str());
  core::RunningStateRegions regions;
  // Asks for the layout at position 0 to learn which cards hold state and how much, so that the
  // reservations below have the right size and card.
  if (session.checkpoint(0, false, regions).ok()) {
    auto bytes_of = [](const std::vector<core::StateSegment>& segments) {
      std::uint64_t total = 0;
      for (const core::StateSegment& s : segments) total += s.bytes;
      return total;
    };
    if (!regions.second.segments.empty()) {
      k.second_device = static_cast<int>(regions.second.device);
      core::DeviceScope scope(k.second_device);
      if (!k.second_copy.reserve(bytes_of(regions.second.segments), reason))
        platform::log_warning(kServeTag, "deferred checkpoint copy off on the second card: %s", reason.c_str());
    }
    for (const core::StateGroup& g : regions.further) {
      if (g.segments.empty() || k.further_count >= 6) continue;
      const size_t i = static_cast<size_t>(k.further_count++);
      k.further_devices[i] = static_cast<int>(g.device);
      core::DeviceScope scope(k.further_devices[i]);
      if (!k.further_copies[i].reserve(bytes_of(g.segments), reason))
        platform::log_warning(kServeTag, "deferred checkpoint copy off on CUDA%d: %s", k.further_devices[i],
                              reason.c_str());
    }
  }
  // cudaGetLastError returns and clears the thread's last error, so one left by the steps above
  // shows up here and not at a later, unrelated call.
  const cudaError_t pending = cudaGetLastError();
  if (pending != cudaSuccess) {
    platform::log_error(kServeTag, "startup: the GPU reported %s after the checkpoint pool (%llu MiB page-locked, %llu MiB of host RAM free)",
                        cudaGetErrorString(pending), static_cast<unsigned long long>(start.pinned / kMiB),
                        static_cast<unsigned long long>(core::host_free_ram().value_or(0) / kMiB));
    return false;
  }
  return true;
}

// Goes on to the other cards after a failure and removes the affected checkpoints at the end. If a
// state spans two cards and one copy fails, the whole checkpoint goes, because part of a state
// cannot be restored.
void wait_checkpoint_copies(Runtime& rt) {
  KeptState& k = rt.kept;
  std::set<const void*> failed;
  std::string first_error;
  for (auto& [copy, device] : copies(k)) {
    const void* marker = copy->pending_marker();
    if (marker == nullptr) continue;
    std::string error;
    bool ok = false;
    {
      core::DeviceScope scope(device);
      ok = copy->wait(error);
    }
    if (!ok) {
      // What the failed copy's card left on this thread goes with it.
      cudaGetLastError();
      failed.insert(marker);
      platform::log_error(kServeTag, "%s", error.c_str());
    }
  }
  if (failed.empty()) return;
  core::drop_pending(all_lists(rt), [&failed](const core::ConversationCheckpoint& c) {
    return c.parts[0].data() != nullptr && failed.count(c.parts[0].data()) > 0;
  });
}

// The byte limit is the state size times the pool count: 3 states of 200 MiB allow 600 MiB. A
// negative count becomes 0, as the cast would otherwise make it huge.
void trim_checkpoints(Runtime& rt) {
  KeptState& k = rt.kept;
  core::trim_lists(all_lists(rt), k.count_limit, k.state_bytes * static_cast<std::uint64_t>(std::max<std::int64_t>(k.pool_count, 0)),
                   pending_copies(rt));
}

// True means the request may go on, even if nothing was stored; false is a real failure with its
// text in rt.error. A checkpoint that already exists at this length is refreshed, not copied
// again.
bool prompt_checkpoint(SessionRuntime& rt, std::int64_t positions, std::uint8_t priority,
                       const std::vector<std::int32_t>& prompt) {
  KeptState& k = rt.kept;
  if (rt.options.prompt_cache <= 0 || positions <= 0 || current(rt).state_bytes() == 0) return true;
  // Has to precede the lookup: a checkpoint whose copy failed is dropped here and so cannot be
  // found and refreshed.
  wait_checkpoint_copies(rt);
  if (core::touch_checkpoint(rt.live_checkpoints, static_cast<size_t>(positions), priority, k.stamp)) return true;
  core::ConversationCheckpoint record;
  if (snapshot_checkpoint(rt, current(rt), positions, priority, prompt, core::marks_before(k.request_media, positions),
                          record)) {
    core::add_to_pool(rt.live_checkpoints, std::move(record), rt.options.prompt_cache, k.stamp, pending_copies(rt));
    trim_checkpoints(rt);
    return true;
  }
  // A refusal concerns this position and not the runtime, so the request continues without the
  // checkpoint. The text is cleared so that it cannot pass for a later error.
  if (k.refused) {
    warn_skipped_once("a prompt-cache checkpoint", rt.error);
    rt.error.clear();
    return true;
  }
  return false;
}

// Works on the slot's own session and list, at the full length of its ids, where prompt_checkpoint
// uses the current session and the shared pool. A slot out of range counts as success.
bool turn_checkpoint(SessionRuntime& rt, std::int32_t slot) {
  KeptState& k = rt.kept;
  if (rt.options.prompt_cache <= 0 || slot < 0 || static_cast<size_t>(slot) >= rt.slots.size() ||
      static_cast<size_t>(slot) >= rt.sessions.size())
    return true;
  wait_checkpoint_copies(rt);
  SlotState& s = rt.slots[static_cast<size_t>(slot)];
  core::ConversationCheckpoint record;
  model::ModelSession& session = *rt.sessions[static_cast<size_t>(slot)];
  if (!snapshot_checkpoint(rt, session, static_cast<std::int64_t>(s.ids.size()), 0, s.ids, {}, record)) {
    if (!k.refused) return false;
    warn_skipped_once("a turn checkpoint", rt.error);
    rt.error.clear();
    return true;
  }
  record.use_stamp = ++k.stamp;
  core::keep_turn_checkpoint(s.checkpoints, std::move(record));
  trim_checkpoints(rt);
  return true;
}

model::Result restore_state(SessionRuntime& rt, const core::StateBytes& image, std::int64_t positions) {
  return restore_state_of(rt, current(rt), image, positions);
}

// Copies the state out without the deferred copies, so no marker is left pending for the image.
// `refused` may be null; it becomes true when the session declines the position and stays false
// when the copy itself fails.
model::Result capture_state(model::ModelSession& session, std::int64_t positions, core::StateBytes& image,
                            bool* refused) {
  core::RunningStateRegions regions;
  model::Result r = session.checkpoint(positions, true, regions);
  if (refused) *refused = !r.ok();
  if (!r.ok()) return r;
  image.resize(regions.leading.size() + regions.device_bytes());
  std::memcpy(image.data(), regions.leading.data(), regions.leading.size());
  std::string failure;
  if (!regions.copy_out(image.data(), failure)) return model::Result::failed(failure);
  return {};
}

// The session describes its regions, the cards' parts are copied in, and session.restore finishes
// with the whole image. A failure midway can leave some cards already written, so the session's
// old state cannot be relied on afterwards.
model::Result restore_state_of(SessionRuntime& rt, model::ModelSession& session, const core::StateBytes& image,
                               std::int64_t positions) {
  KeptState& k = rt.kept;
  core::RunningStateRegions regions;
  const model::Result described = session.checkpoint(positions, false, regions);
  if (!described.ok()) return described;
  // Checked before the first copy, because with another layout the segments would read the wrong
  // bytes or run past the image's end.
  if (regions.leading.size() + regions.device_bytes() != image.size())
    return model::Result::failed("a checkpoint's running state has the wrong size");
  std::uint8_t* at = const_cast<std::uint8_t*>(image.data()) + regions.leading.size();
  std::string error;
  auto run = [&](core::DeferredCheckpointCopy& copy, const std::vector<core::StateSegment>& segments,
                 cudaStream_t stream, int device) {
    std::uint64_t bytes = 0;
    for (const core::StateSegment& s : segments) bytes += s.bytes;
    if (bytes == 0) return true;
    core::DeviceScope scope(device);
    const bool ok = copy.copy_in({{at, segments}}, stream, error);
    at += bytes;
    return ok;
  };
  bool ok = run(k.main_copy, regions.main, regions.main_stream, -1);
  if (ok && !regions.second.segments.empty())
    ok = run(k.second_device >= 0 ? k.second_copy : k.main_copy, regions.second.segments, regions.second.stream,
             static_cast<int>(regions.second.device));
  if (ok && regions.further.size() > 6) {
    error = "a layer split runs on at most 8 cards";
    ok = false;
  }
  for (size_t i = 0; ok && i < regions.further.size(); ++i) {
    core::DeferredCheckpointCopy& copy = static_cast<int>(i) < k.further_count ? k.further_copies[i] : k.main_copy;
    ok = run(copy, regions.further[i].segments, regions.further[i].stream, static_cast<int>(regions.further[i].device));
  }
  if (!ok) return model::Result::failed(error);
  return session.restore(positions, image);
}

// Gives 0 when the session declines the position, so a stored image that is not empty fails the
// size comparison.
std::uint64_t state_size(SessionRuntime& rt, std::int64_t positions) {
  core::RunningStateRegions regions;
  if (!current(rt).checkpoint(positions, false, regions).ok()) return 0;
  return regions.leading.size() + regions.device_bytes();
}

}  // namespace trevik::program::serve
