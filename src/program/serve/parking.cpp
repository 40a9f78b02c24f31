// Parking idle conversations out of VRAM (into the RAM tier, or letting them
// go when the disk store holds them) and spilling them to the disk store, in
// idle time and at exit.
#include <algorithm>
#include <new>

#include "core/conversation_store.h"
#include "core/memory_figures.h"
#include "core/ram_admission.h"
#include "platform/log.h"
#include "program/serve/session_runtime.h"
#include "program/serve/status_lines.h"

namespace trevik::program::serve {

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// Compared with differences of busy_clock, not wall time. While busy_running is false that clock
// stands still, so a conversation does not age toward this limit.
constexpr double kIdleSeconds = 15.0;

// Makes the owner's session current (-1: session 0) for a while.
class OwnerSession {
 public:
  // The destructor puts the former session back on every way out, early returns and exceptions
  // included, so scopes can nest. Code that needs the owner's session must index rt.sessions with
  // current_session rather than with owner, because owner -1 is no valid index.
  OwnerSession(SessionRuntime& rt, std::int32_t owner) : rt_(rt), previous_(rt.current_session) {
    rt.current_session = owner < 0 ? 0 : owner;
  }
  ~OwnerSession() { rt_.current_session = previous_; }
  OwnerSession(const OwnerSession&) = delete;
  OwnerSession& operator=(const OwnerSession&) = delete;

 private:
  SessionRuntime& rt_;
  std::int32_t previous_;
};

std::string owner_name(std::int32_t owner) {
  return owner < 0 ? std::string("the solo session") : "slot " + std::to_string(owner);
}

// The parking record of an owner.
struct Conversation {
  // The pointers lead to the runtime's own lists and clocks, so clearing or stamping through them
  // changes the real record. A null media pointer has to be tested before use.
  std::vector<std::int32_t>* ids = nullptr;
  std::vector<core::MediaMark>* media = nullptr;  // null: a slot keeps none
  std::vector<core::ConversationCheckpoint>* checkpoints = nullptr;
  // kind and resident are copies taken when the record was looked up; they do not follow later
  // changes to the slot or the solo state.
  std::uint8_t kind = 0;
  bool resident = false;
  double* last_use = nullptr;
  double* warned_at = nullptr;
};

Conversation conversation_of(SessionRuntime& rt, std::int32_t owner) {
  KeptState& k = rt.kept;
  Conversation c;
  if (owner < 0) {
    // A flag alone does not make a conversation resident: the id list must hold something too. The
    // same rule applies to slots below.
    c = {&rt.live_ids, &rt.live_media, &rt.live_checkpoints, rt.live_kind, k.live_resident && !rt.live_ids.empty(),
         &k.live_last_use, &k.live_warned_at};
    return c;
  }
  const auto i = static_cast<size_t>(owner);
  // The two clock arrays grow on demand and together. Growth can move their elements, so the
  // last_use and warned_at pointers of an earlier record hold only until a higher slot is looked
  // up for the first time. A new slot starts with 0.0 against -1.0; the two differ, which means no
  // warning has been given for its current use.
  if (k.slot_last_use.size() <= i) {
    k.slot_last_use.resize(i + 1, 0.0);
    k.slot_warned_at.resize(i + 1, -1.0);
  }
  SlotState& s = rt.slots[i];
  c = {&s.ids, nullptr, &s.checkpoints, s.kind, s.keeps_conversation && !s.ids.empty(), &k.slot_last_use[i],
       &k.slot_warned_at[i]};
  return c;
}

void empty_conversation(SessionRuntime& rt, std::int32_t owner) {
  Conversation c = conversation_of(rt, owner);
  c.ids->clear();
  if (c.media) c.media->clear();
  c.checkpoints->clear();
  // Clearing the lists is not enough: the flags are what other code tests for a kept conversation.
  // The KV cells are not touched here, so callers must give them back themselves through the
  // session.
  if (owner < 0) {
    rt.live_valid = false;
    rt.kept.live_resident = false;
  } else {
    rt.slots[static_cast<size_t>(owner)].keeps_conversation = false;
    // Slot 0 runs on the solo session: its record goes with it.
    if (owner == 0) empty_conversation(rt, -1);
  }
}

std::vector<core::MediaMark> media_of(const Conversation& c) { return c.media ? *c.media : std::vector<core::MediaMark>{}; }

// Each id is mixed in by xor and then multiplied, so the order of the ids counts as well as their
// values. Unsigned overflow wraps by definition, which keeps the result repeatable.
std::uint64_t ids_hash(const std::vector<std::int32_t>& ids) {
  std::uint64_t h = 0xCBF29CE484222325ull;
  for (std::int32_t id : ids) h = (h ^ static_cast<std::uint32_t>(id)) * 0x100000001B3ull;
  return h;
}

}  // namespace

// The owners idle parking may take, oldest use first.
std::vector<std::pair<double, std::int32_t>> idle_candidates(SessionRuntime& rt, std::int32_t excluded, bool forced) {
  std::vector<std::pair<double, std::int32_t>> out;
  const double now = busy_clock(rt);
  const bool solo_cached = rt.kept.live_resident && !rt.live_ids.empty();
  const bool request_holds = rt.current_request != nullptr;
  for (size_t i = 0; i < rt.slots.size(); ++i) {
    const auto owner = static_cast<std::int32_t>(i);
    const SlotState& s = rt.slots[i];
    // A slot that is running or holds a read still needs its cells, and the current slot is in use
    // by the caller, so none of them may be parked even when forced is set.
    if (owner == excluded || owner == rt.current_slot || s.running || s.holds_read) continue;
    // Slot 0 and the solo conversation share session 0. Slot 0 is left out while a solo record is
    // cached there or a current request is set, since trimming the session would hit both.
    if (owner == 0 && (solo_cached || request_holds)) continue;
    Conversation c = conversation_of(rt, owner);
    if (!c.resident) continue;
    if (!forced && now - *c.last_use < kIdleSeconds) continue;
    // With no backed positions there are no cells to win back, so parking would cost a capture and
    // free nothing.
    if (static_cast<size_t>(owner) >= rt.sessions.size() || rt.sessions[i]->backed_positions() <= 0) continue;
    out.push_back({*c.last_use, owner});
  }
  // Excluding slot 0 excludes the solo conversation as well, because both live in session 0. The
  // solo record is offered only when slot 0 neither runs nor keeps a conversation of its own.
  if (solo_cached && excluded != 0 && !request_holds) {
    const bool slot0_free = rt.slots.empty() || (!rt.slots[0].running && !conversation_of(rt, 0).resident);
    Conversation c = conversation_of(rt, -1);
    if (slot0_free && (forced || now - *c.last_use >= kIdleSeconds) && rt.sessions[0]->backed_positions() > 0)
      out.push_back({*c.last_use, -1});
  }
  // Pairs sort by last use first and by owner second, so equal times give a fixed order with the
  // solo session (-1) ahead of the slots.
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Moves an owner's checkpoints into a saved conversation (slot 0 takes the
// solo checkpoints that lie on its way).
void move_checkpoints(SessionRuntime& rt, std::int32_t owner, core::SavedConversation& saved) {
  Conversation c = conversation_of(rt, owner);
  // The checkpoints are moved out, so this may run only once the parking is certain; afterwards
  // the owner's list is empty and cannot serve another capture.
  for (core::ConversationCheckpoint& k : *c.checkpoints) saved.checkpoints.push_back(std::move(k));
  c.checkpoints->clear();
  if (owner == 0 && !rt.slots.empty() && rt.live_kind == c.kind) {
    for (core::ConversationCheckpoint& k : rt.live_checkpoints) {
      // A solo checkpoint is on the way when its tokens begin the slot's ids. With ids 5 6 7 8, a
      // checkpoint at 5 6 qualifies and one at 5 9 does not. Slots keep no media, so its marks
      // must also equal those of an empty media list.
      const bool on_the_way = ids_are_prefix(k.tokens, *c.ids) && k.marks == core::marks_before({}, static_cast<std::int64_t>(k.tokens.size()));
      const bool present = std::any_of(saved.checkpoints.begin(), saved.checkpoints.end(),
                                       [&](const core::ConversationCheckpoint& x) { return x.tokens == k.tokens; });
      if (on_the_way && !present) saved.checkpoints.push_back(std::move(k));
    }
    rt.live_checkpoints.clear();
  }
}

void park_in_ram(SessionRuntime& rt, std::int32_t owner, core::SavedConversation saved) {
  move_checkpoints(rt, owner, saved);
  core::ConversationCache& cache = rt.kept.cache;
  // The limit passed to the tier is at least 1, even when the slots option is 0. What the tier
  // then has pending is taken at once and given to save_uncovered, so it does not wait in the tier
  // for a later pass.
  cache.tier.add_parked(std::move(saved), std::max<std::int64_t>(rt.options.slots, 1));
  cache.save_uncovered(cache.tier.take_pending());
}

bool kept_on_disk(SessionRuntime& rt, const Conversation& c) {
  // The cheap tests come first: without an open store, or below the store's minimum length, the
  // ids are not copied and the store is not asked.
  if (!rt.store_open || static_cast<std::int64_t>(c.ids->size()) < rt.kept.cache.store_minimum) return false;
  const std::vector<std::uint32_t> ids(c.ids->begin(), c.ids->end());
  return rt.kept.cache.store_covers(ids, media_of(c), *c.checkpoints, c.kind);
}

// Writes one conversation from VRAM to the disk store; whether it was handed over.
bool spill_one(SessionRuntime& rt, std::int32_t owner, bool all, std::uint64_t floor) {
  OwnerSession scope(rt, owner);
  Conversation c = conversation_of(rt, owner);
  // Length and hash stand for the content last handed over for this owner. While the ids stay the
  // same, later passes stop here and return false, so they are not counted as new writes.
  const auto key = std::make_pair(c.ids->size(), ids_hash(*c.ids));
  auto seen = rt.kept.spilled.find(owner);
  if (seen != rt.kept.spilled.end() && seen->second == key) return false;
  const std::vector<std::uint32_t> ids(c.ids->begin(), c.ids->end());
  if (rt.kept.cache.store_covers(ids, media_of(c), *c.checkpoints, c.kind)) return false;
  // At exit the store is flushed before each further conversation, so the room check and the save
  // below start from what has already gone out.
  if (all) rt.store.flush();
  model::ModelSession& s = *rt.sessions[static_cast<size_t>(rt.current_session)];
  // Negative sizes are raised to 0 before the cast; as unsigned values they would become huge and
  // fail the room check.
  const std::uint64_t size = static_cast<std::uint64_t>(std::max<std::int64_t>(s.cells_bytes(c.ids->size()), 0)) +
                             static_cast<std::uint64_t>(std::max<std::int64_t>(s.state_bytes(), 0));
  if (!rt.store.disk_has_room(size)) return false;
  if (!rt.kept.cache.admission_open(size, floor, "disk write", c.ids->size(), size)) return false;
  core::SavedConversation saved;
  // The checkpoints go into the capture here, whereas parking passes null and moves them
  // afterwards. A spill leaves the owner's record in place, because the conversation stays in
  // VRAM.
  if (!capture_conversation(rt, saved, *c.ids, media_of(c), c.checkpoints, c.kind)) {
    platform::log_warning(kServeTag, "conversation cache: not written to disk (%s)", rt.error.c_str());
    rt.error.clear();
    return false;
  }
  if (!rt.store.save(saved, rt.kept.cache.pending_limit)) return false;
  // The key is recorded only after the store took the conversation, so one refused for room,
  // memory or a failed capture is tried again on a later pass.
  rt.kept.spilled[owner] = key;
  return true;
}

}  // namespace

void kept_slot_used(Runtime& rt, std::int32_t slot) {
  if (slot < 0) return;
  KeptState& k = rt.kept;
  const auto i = static_cast<size_t>(slot);
  if (k.slot_last_use.size() <= i) {
    k.slot_last_use.resize(i + 1, 0.0);
    k.slot_warned_at.resize(i + 1, -1.0);
  }
  k.slot_last_use[i] = busy_clock(rt);
}

double busy_clock(Runtime& rt) {
  // Finished busy time plus the stretch still running. With busy_seconds at 40 and a stretch begun
  // 2.5 s ago the clock reads 42.5; a conversation last used at 30 is then 12.5 s old and not yet
  // idle.
  return rt.busy_seconds + (rt.busy_running ? static_cast<double>(now_ns() - rt.busy_start_ns) / 1e9 : 0.0);
}

void kept_startup(SessionRuntime& rt) {
  KeptState& k = rt.kept;
  const CommonOptions& o = rt.options;
  k.cache.tier = core::RamTier(static_cast<std::uint64_t>(std::max<std::int64_t>(o.conversation_cache_mib, 0)) << 20,
                               o.conversation_cache_slots,
                               o.conversation_cache_eviction == 1 ? core::TierEviction::value : core::TierEviction::lru);
  // The store must already be open, or known not to be, when this runs: to_disk and the store
  // pointer are set from store_open once here. The pointer refers to the runtime's own store,
  // which must outlive its use by the cache.
  k.cache.tier.to_disk = rt.store_open;
  k.cache.store = rt.store_open ? &rt.store : nullptr;
  k.cache.min_free_mib = static_cast<std::uint64_t>(std::max<std::int64_t>(o.conversation_cache_min_free_mib, 0));
  // The larger of the two limits wins, so the option can raise the minimum above the model's own
  // context minimum but not lower it. At least one session must exist by now.
  k.cache.store_minimum =
      std::max<std::int64_t>(rt.sessions.front()->max_context(), o.conversation_cache_min_tokens);
  // A conversation holds at most --max-context - 8 tokens before its reply
  // ends; a higher minimum means the disk tier never writes.
  if (rt.store_open && k.cache.store_minimum > o.max_context - 8) {
    platform::log_warning(kServeTag,
                          "conversation cache on disk: nothing will be written: a conversation needs %lld tokens to "
                          "be stored (the model's context minimum, or --conversation-cache-min-tokens), and "
                          "--max-context %lld leaves at most %lld",
                          static_cast<long long>(k.cache.store_minimum), static_cast<long long>(o.max_context),
                          static_cast<long long>(std::max<std::int64_t>(o.max_context - 8, 0)));
  }
}

bool park_idle(SessionRuntime& rt, std::int32_t owner, std::string& error) {
  (void)error;
  // Checkpoint copies must be finished before the record is read, since its checkpoint lists are
  // moved or cleared further down.
  wait_checkpoint_copies(rt);
  const std::int64_t start = now_ns();
  const std::string name = owner_name(owner);
  OwnerSession scope(rt, owner);
  Conversation c = conversation_of(rt, owner);
  const bool cached = !c.ids->empty() && c.resident;
  // Taken now for the log line at the end, when the id list has already been emptied.
  const std::size_t tokens = c.ids->size();
  const std::int32_t minimum = rt.options.conversation_cache_min_tokens;
  std::string outcome = "uncached";
  if (cached) {
    const std::uint64_t size = conversation_size(rt, tokens, c.media ? c.media->size() : 0);
    const std::uint64_t floor = parking_floor(rt);
    core::ConversationCache& cache = rt.kept.cache;
    if (minimum > 0 && static_cast<std::int64_t>(tokens) < minimum) {
      outcome = platform::format_string("dropped, below the %d token minimum", minimum);
    } else if (cache.tier.on() && cache.admit(size, floor)) {
      core::SavedConversation saved;
      bool captured = false;
      try {
        // Null is passed for the checkpoints so that the owner keeps them until parking is
        // certain. Each failure below can then return with the conversation whole and still in
        // VRAM.
        captured = capture_conversation(rt, saved, *c.ids, media_of(c), nullptr, c.kind);
      } catch (const std::bad_alloc&) {
        platform::log_warning(kServeTag, "%s's idle conversation stays in VRAM: allocation failed", name.c_str());
        return false;
      }
      if (!captured) {
        platform::log_warning(kServeTag, "%s's idle conversation stays in VRAM (%s)", name.c_str(), rt.error.c_str());
        rt.error.clear();
        return false;
      }
      // The capture itself has used RAM, and other programs may have too, so the floor is tested
      // again on real figures. An unknown figure counts as too little. Returning frees the
      // captured copy.
      const std::optional<std::uint64_t> free = cache.hooks.free_ram();
      if (!free || *free < floor) {
        platform::log_warning(kServeTag, "%s's idle conversation stays in VRAM: RAM below the %llu MiB floor after its capture",
                              name.c_str(), static_cast<unsigned long long>(floor >> 20));
        return false;
      }
      const double mib = static_cast<double>(saved.bytes()) / static_cast<double>(kMiB);
      park_in_ram(rt, owner, std::move(saved));
      outcome = platform::format_string("to RAM (%.0f MiB)", mib);
    } else if (kept_on_disk(rt, c)) {
      outcome = "kept on disk only";
    } else {
      // One warning per use: warned_at takes the value of last_use, and the two differ again only
      // after the slot or the solo session is used anew. The park_for loops also skip owners
      // marked this way.
      if (*c.last_use != *c.warned_at) {
        platform::log_warning(kServeTag, "%s's idle conversation stays in VRAM: %zu MiB do not fit in RAM above the %llu MiB floor",
                              name.c_str(), static_cast<size_t>(size >> 20), static_cast<unsigned long long>(floor >> 20));
        *c.warned_at = *c.last_use;
      }
      return false;
    }
  }
  // Reached when the conversation is in RAM, on disk, too short to keep, or was not cached at all.
  // From here on it is gone from VRAM for good.
  empty_conversation(rt, owner);
  model::ModelSession& s = *rt.sessions[static_cast<size_t>(rt.current_session)];
  const std::int64_t cells = s.elastic_trim(0);
  platform::log_info(kServeTag, "%s's idle conversation, %lld tokens, %s in %.0f ms: %lld KV cells back", name.c_str(),
                     static_cast<long long>(tokens), outcome.c_str(), static_cast<double>(now_ns() - start) / 1e6,
                     static_cast<long long>(cells));
  // False can also mean that the conversation was let go but no cells came back; kept_idle_work
  // then goes on to the next candidate.
  return cells > 0;
}

// With keep set, a conversation that neither RAM nor disk holds stays in VRAM and false is
// returned. Without keep it is dropped for the sake of the room. One below the token minimum is
// dropped either way.
bool park_for_room(SessionRuntime& rt, std::int32_t owner, bool keep) {
  wait_checkpoint_copies(rt);
  const std::int64_t start = now_ns();
  const std::string name = owner_name(owner);
  OwnerSession scope(rt, owner);
  Conversation c = conversation_of(rt, owner);
  const std::size_t tokens = c.ids->size();
  const std::uint64_t size = conversation_size(rt, tokens, c.media ? c.media->size() : 0);
  const std::uint64_t floor = parking_floor(rt);
  core::ConversationCache& cache = rt.kept.cache;
  const std::int32_t minimum = rt.options.conversation_cache_min_tokens;
  const bool below = minimum > 0 && static_cast<std::int64_t>(tokens) < minimum;
  std::string outcome;
  bool kept = false;
  if (below) {
    outcome = "dropped (below the token minimum)";
  } else if (cache.admit(size, floor)) {
    core::SavedConversation saved;
    if (capture_conversation(rt, saved, *c.ids, media_of(c), nullptr, c.kind)) {
      const double mib = static_cast<double>(saved.bytes()) / static_cast<double>(kMiB);
      park_in_ram(rt, owner, std::move(saved));
      outcome = platform::format_string("to RAM (%.0f MiB)", mib);
      kept = true;
    } else {
      platform::log_warning(kServeTag, "KV pool: %s's idle conversation could not be captured (%s)", name.c_str(),
                            rt.error.c_str());
      rt.error.clear();
      outcome = "dropped (RAM below its floor)";
    }
  } else {
    outcome = "dropped (RAM below its floor)";
  }
  // The disk is asked only when RAM did not take the conversation. After a successful parking the
  // checkpoints have moved away, so the record would no longer be fit for that question.
  const bool disk_only = !kept && !below && kept_on_disk(rt, c);
  if (disk_only) outcome = "kept on disk only";
  model::ModelSession& main = *rt.sessions.front();
  if (!keep || below || kept || disk_only) {
    // The positions are released through current_session, which OwnerSession has mapped from owner
    // -1 to 0. The record is emptied along with them, so that no ids describe cells that have been
    // given up.
    rt.sessions[static_cast<size_t>(rt.current_session)]->release_positions(0);
    empty_conversation(rt, owner);
    platform::log_info(kServeTag, "KV pool: %s's idle conversation of %lld tokens left VRAM %s in %.0f ms; %s", name.c_str(),
                       static_cast<long long>(tokens), outcome.c_str(), static_cast<double>(now_ns() - start) / 1e6,
                       main.pool_line().c_str());
    if (kept) cache.print_conv_line(-1, 0.0);
    return true;
  }
  if (*c.last_use != *c.warned_at) {
    platform::log_warning(kServeTag,
                          "KV pool: %s's idle conversation of %lld tokens stays in VRAM: neither RAM (%zu MiB above the "
                          "%llu MiB floor) nor the disk tier keeps it; %s",
                          name.c_str(), static_cast<long long>(tokens), static_cast<size_t>(size >> 20),
                          static_cast<unsigned long long>(floor >> 20), main.pool_line().c_str());
    *c.warned_at = *c.last_use;
  }
  return false;
}

std::vector<std::pair<double, std::int32_t>> idle_conversations(SessionRuntime& rt, std::int32_t slot, bool park_solo) {
  std::vector<std::pair<double, std::int32_t>> out;
  for (size_t i = 0; i < rt.slots.size(); ++i) {
    const auto owner = static_cast<std::int32_t>(i);
    const SlotState& s = rt.slots[i];
    // Unlike idle_candidates there is no age limit and no test for backed positions: a request
    // needs the room now, so a conversation used a moment ago counts too.
    if (owner == slot || s.running || s.holds_read) continue;
    Conversation c = conversation_of(rt, owner);
    if (c.resident) out.push_back({*c.last_use, owner});
  }
  const bool solo = rt.kept.live_resident && !rt.live_ids.empty() && rt.current_request == nullptr;
  const bool slot0_free = rt.slots.empty() || (!rt.slots[0].running && !conversation_of(rt, 0).resident);
  if (park_solo && slot != 0 && solo && slot0_free) out.push_back({rt.kept.live_last_use, -1});
  std::sort(out.begin(), out.end());
  return out;
}

bool park_for_experts(SessionRuntime& rt, std::int32_t slot, std::int64_t positions, bool park_solo) {
  model::ModelSession& session = *rt.sessions[static_cast<size_t>(std::max(slot, 0))];
  int left = 0;
  // The list is a snapshot with values of its own, so parking can change the slots during the
  // loop. try_back is asked again before each parking, which stops the loop once nothing more is
  // wanted.
  for (const auto& [last_use, owner] : idle_conversations(rt, slot, park_solo)) {
    if (session.try_back(positions) <= 0) break;
    Conversation c = conversation_of(rt, owner);
    // This owner was already found to have no other home since its last use, so a new attempt is
    // spared until it is used again.
    if (*c.last_use == *c.warned_at) continue;
    if (park_for_room(rt, owner, true)) ++left;
  }
  if (left > 0) {
    platform::log_info(kServeTag, "KV pool: %d idle conversations left VRAM for the experts (%s)", left,
                       session.pool_line().c_str());
  }
  // Tells that at least one conversation left VRAM, not that the experts got back everything asked
  // for.
  return left > 0;
}

void park_for_read(SessionRuntime& rt, std::int32_t index, std::int64_t tokens) {
  model::ModelSession& session = *rt.sessions[static_cast<size_t>(index)];
  if (session.beside_loan(tokens) <= 0) return;
  int left = 0;
  // A read on slot 0 runs in session 0, where the solo conversation lives, so the solo one is
  // offered only for other slots.
  for (const auto& [last_use, owner] : idle_conversations(rt, index, index != 0)) {
    Conversation c = conversation_of(rt, owner);
    if (*c.last_use == *c.warned_at) continue;
    if (!park_for_room(rt, owner, true)) continue;
    ++left;
    if (session.beside_loan(tokens) <= 0) break;
  }
  if (left > 0) {
    platform::log_info(kServeTag, "KV pool: %d idle conversations left VRAM for a read of %lld tokens (%s)", left,
                       static_cast<long long>(tokens), session.pool_line().c_str());
  }
}

bool kept_idle_work(SessionRuntime& rt, std::string& error) {
  // Owners start at -1, so -2 excludes nobody.
  const auto candidates = idle_candidates(rt, -2, false);
  if (candidates.empty()) return false;
  auto expert_slots = [&rt]() -> long long {
    const std::vector<CardRow> rows = rt.tier_lists();
    return rows.empty() ? -1 : static_cast<long long>(rows.front().expert_slots);
  };
  const long long before = expert_slots();
  for (const auto& [last_use, owner] : candidates) {
    (void)last_use;
    // At most one conversation that gives cells back is parked per call, which keeps each piece of
    // idle work short. Candidates that stay, or that free nothing, are passed over.
    if (!park_idle(rt, owner, error)) continue;
    const long long after = expert_slots();
    if (before >= 0 && after >= 0)
      platform::log_info(kServeTag, "idle: the expert cache %lld -> %lld slots", before, after);
    rt.print_kv_ceiling();
    return true;
  }
  return false;
}

std::int64_t spill_conversations(SessionRuntime& rt, bool all, std::int64_t limit) {
  if (!rt.store_open) return 0;
  wait_checkpoint_copies(rt);
  std::int64_t count = 0;
  core::ConversationCache& cache = rt.kept.cache;
  if (all) {
    // This empties the RAM tier, so it belongs to the exit path. Parked and pending entries go to
    // the store in one batch, before the conversations still in VRAM.
    std::vector<core::SavedConversation> entries = cache.tier.take_all();
    std::reverse(entries.begin(), entries.end());
    for (core::SavedConversation& p : cache.tier.take_pending()) entries.push_back(std::move(p));
    count += static_cast<std::int64_t>(cache.save_uncovered(std::move(entries)));
  }
  // The higher of the user's floor and the guard plus 1 GiB applies. With 2048 MiB set and a guard
  // of 3 GiB, the floor is 4 GiB.
  const std::uint64_t floor = std::max(static_cast<std::uint64_t>(rt.options.conversation_cache_min_free_mib) * kMiB,
                                       core::ram_guard_bytes() + kGiB);
  // When slot 0 keeps a conversation, session 0 holds that one, so the solo record must not be
  // captured from it.
  const bool slot0_own = !rt.slots.empty() && conversation_of(rt, 0).resident;
  if (rt.kept.live_resident && !rt.live_ids.empty() && !slot0_own && (all || count < limit)) {
    if (spill_one(rt, -1, all, floor)) ++count;
  }
  // The limit counts conversations handed over, not those examined. With a limit of 1, a written
  // solo conversation ends the pass before any slot; a refused one leaves the turn to the slots.
  for (size_t i = 0; i < rt.slots.size() && (all || count < limit); ++i) {
    const SlotState& s = rt.slots[i];
    if (s.running || s.holds_read || !conversation_of(rt, static_cast<std::int32_t>(i)).resident) continue;
    if (spill_one(rt, static_cast<std::int32_t>(i), all, floor)) ++count;
  }
  if (all) rt.store.flush();
  return count;
}

}  // namespace trevik::program::serve
