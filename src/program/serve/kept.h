// Kept conversations: the runtime's prompt checkpoints (a page-locked pool
// filled by deferred device copies), the conversation cache's RAM tier and
// disk store, parking idle conversations out of VRAM, spilling them to disk,
// and the media of GENI requests. The state lives in the runtime (KeptState);
// the operations take the runtime they work on.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/checkpoint_pool.h"
#include "core/checkpoint_transfer.h"
#include "core/conversation_cache.h"
#include "core/conversation_records.h"
#include "model/model_records.h"
#include "model/model_session.h"
#include "vision/input/video.h"

namespace trevik::program::serve {

class Runtime;
class SessionRuntime;
class SessionRequest;
enum class Flow : int32_t;

// One image of a GENI request.
struct ImageRecord {
  int64_t position = 0;
  std::vector<float> embeddings;  // tokens x width
  int32_t tokens = 0;
  model::ImageGrid grid;
  bool has_grid = false;
};

struct KeptState {
  core::ConversationCache cache;

  // ---- prompt checkpoints ----
  std::int64_t count_limit = 0;    // over every list
  std::int64_t pool_count = 0;     // checkpoints the page-locked pool holds
  std::uint64_t state_bytes = 0;   // bytes of one checkpoint (0: none)
  std::uint64_t stamp = 0;
  bool refused = false;            // the last capture or snapshot was refused
  core::DeferredCheckpointCopy main_copy;
  core::DeferredCheckpointCopy second_copy;
  int second_device = -1;
  std::array<core::DeferredCheckpointCopy, 6> further_copies;
  std::array<int, 6> further_devices{};
  int further_count = 0;
  // Images that a deferred copy still fills (data pointers of state images).
  std::vector<const void*> pending;

  // ---- the solo conversation's parking record ----
  double live_last_use = 0.0;
  double live_warned_at = -1.0;
  bool live_resident = false;
  // Per slot, grown on demand.
  std::vector<double> slot_last_use;
  std::vector<double> slot_warned_at;
  // What the spill last wrote per owner (-1 the solo conversation): its length and first-id hash.
  std::map<std::int32_t, std::pair<std::size_t, std::uint64_t>> spilled;

  // ---- request preparation ----
  bool skip_ram_wait = false;
  // The current request's media entries and images (GENI).
  std::vector<core::MediaMark> request_media;
  std::vector<ImageRecord> request_images;

  // ---- ENCV: the video decoder (tests give their own) ----
  std::function<bool(const std::string&, const vision::VideoRequest&, vision::VideoFrames&, std::string&)> decode_video =
      vision::decode_video_frames;
};

// ---- checkpoints (checkpoints.cpp) ----
bool checkpoint_pool_start(SessionRuntime& rt);
// Waits for every deferred copy; a failed copy drops the checkpoints it was filling.
void wait_checkpoint_copies(Runtime& rt);
bool prompt_checkpoint(SessionRuntime& rt, std::int64_t positions, std::uint8_t priority,
                       const std::vector<std::int32_t>& prompt);
bool turn_checkpoint(SessionRuntime& rt, std::int32_t slot);
void trim_checkpoints(Runtime& rt);
model::Result restore_state(SessionRuntime& rt, const core::StateBytes& image, std::int64_t positions);
// The same on a given session.
model::Result restore_state_of(SessionRuntime& rt, model::ModelSession& session, const core::StateBytes& image,
                               std::int64_t positions);
// Copies the session's running state at `positions` into `image` (synchronously);
// `refused` says whether the session refused the capture.
model::Result capture_state(model::ModelSession& session, std::int64_t positions, core::StateBytes& image,
                            bool* refused = nullptr);
std::uint64_t state_size(SessionRuntime& rt, std::int64_t positions);
void warn_skipped_once(const char* what, const std::string& reason);
// Whether the stored ids are the first ids of the prompt.
bool ids_are_prefix(const std::vector<std::uint32_t>& stored, const std::vector<std::int32_t>& prompt);

// ---- conversations (conversations.cpp) ----
bool capture_conversation(SessionRuntime& rt, core::SavedConversation& out, const std::vector<std::int32_t>& ids,
                          const std::vector<core::MediaMark>& media,
                          std::vector<core::ConversationCheckpoint>* checkpoints, std::uint8_t kind);
bool keep_conversation(SessionRuntime& rt, std::uint64_t held_bytes, std::int64_t reuse_tokens);
// The conversation's size in RAM when captured.
std::uint64_t conversation_size(SessionRuntime& rt, std::size_t tokens, std::size_t entries);
// The parking floor: the free RAM parking must leave.
std::uint64_t parking_floor(Runtime& rt);
// The state a request continues from: live checkpoints, the RAM tier, the
// disk store; restores it and prints nothing but its log and CONV lines.
Flow prepare_kept(SessionRequest& r);
// The root, media and turn checkpoint positions of the request's prompt.
void plan_checkpoints(SessionRequest& r);

// ---- parking and spill (parking.cpp) ----
bool park_idle(SessionRuntime& rt, std::int32_t owner, std::string& error);
// The owners idle parking may take (not `excluded`; `forced` ignores how long
// they have been idle), oldest use first (-1: the solo conversation).
std::vector<std::pair<double, std::int32_t>> idle_candidates(SessionRuntime& rt, std::int32_t excluded, bool forced);
bool park_for_room(SessionRuntime& rt, std::int32_t owner, bool keep);
// The conversations the KV pool may take for `slot`, oldest use first (-1: the solo one).
std::vector<std::pair<double, std::int32_t>> idle_conversations(SessionRuntime& rt, std::int32_t slot, bool park_solo);
// Parks idle conversations while backing `positions` for the slot would take VRAM from the experts.
bool park_for_experts(SessionRuntime& rt, std::int32_t slot, std::int64_t positions, bool park_solo);
// Parks idle conversations while a read of `tokens` beside running slots would borrow from the expert cache.
void park_for_read(SessionRuntime& rt, std::int32_t index, std::int64_t tokens);
// Marks a slot's conversation as used now (its request ended).
void kept_slot_used(Runtime& rt, std::int32_t slot);
bool kept_idle_work(SessionRuntime& rt, std::string& error);
std::int64_t spill_conversations(SessionRuntime& rt, bool all, std::int64_t limit);
// Opens the tiers at start-up (after the disk store was tried).
void kept_startup(SessionRuntime& rt);
double busy_clock(Runtime& rt);

// ---- media (media_files.cpp) ----
// Reads a GENI request's embeddings file into the runtime's media list and images.
Flow read_geni_media(SessionRequest& r);
// Reads the prompt up to `target`, the images on the way through the session's
// prefill_embeddings.
Flow read_with_media(SessionRequest& r, int64_t target);
void encode_pictures(SessionRuntime& rt, const std::string& line);

}  // namespace trevik::program::serve
