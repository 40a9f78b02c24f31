// The device-planned MoE tail's record (its residency tables on the main card and on the peer
// cards, what was last sent of each, the staging ring of the table uploads and the landed
// words), the sizing helpers of its set-up and the staged share's split table.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kernels/decode_moe/dec_moe_report.h"
#include "models/qwen4exp/verify/router_predictor.h"

namespace trevik::core {
class PeerExperts;
}
namespace trevik::kernels {
struct DmGlueArgs;
struct DmRouteArgs;
struct block_q8_1;
}  // namespace trevik::kernels

namespace trevik::models::qwen4exp {

// The value a sent vector holds for an entry that must be sent by the next upload.
inline constexpr int32_t kTailUnsent = static_cast<int32_t>(0x80000000u);
// Changed peer entries up to this many go as table puts, more as one range copy.
inline constexpr int64_t kTailPutLimit = 1280;
// Host-to-device table copies go in pieces of at most this many bytes.
inline constexpr uint64_t kTailCopyPiece = 16384;
// The staging ring of the table uploads.
inline constexpr int32_t kTailBlocks = 8;

// How the tail sees one peer card's residency: the card, the host table (per (layer, expert) the
// card's slot, negative when the expert is not there) and the device address of a slot.
struct TailPeerView {
  int32_t device = -1;
  const int32_t* residency = nullptr;
  std::function<uint64_t(int32_t slot)> slot_address;
};

// The view of a peer card's expert cache.
TailPeerView peer_view(core::PeerExperts& peer);

// One peer card's tables: its residency as the main card sees it, its device table of slot
// addresses, what was last sent and its stream.
struct TailPeerTables {
  TailPeerView view;
  cudaStream_t stream = nullptr;
  int32_t* table_main = nullptr;  // main card, N words, filled with -1
  uint64_t* table = nullptr;      // the peer card, N addresses, zeroed
  std::vector<int32_t> sent;      // N words
  // The persistent kernel's share on the card: one expert layout per model layer, its scratch,
  // its 64-byte word block, its co-resident blocks and its copy of the 8-bit router predictor
  // (null: none).
  void* layouts = nullptr;
  void* scratch = nullptr;
  uint32_t* kernel_words = nullptr;
  int32_t blocks = 0;
  void* predictor_codes = nullptr;
  float* predictor_scales = nullptr;
  // A further peer's own mapped blocks on the main card: its plan of every stage layer (1056
  // bytes each) and its 256-byte hand-off words (the main peer uses the tail's).
  void *plans_host = nullptr, *plans_dev = nullptr;
  void *words_host = nullptr, *words_dev = nullptr;
  // The kernel is launched for the window in flight.
  bool launched = false;
};

// The hand-off word block's 32-bit words: the doorbell, the done word, the abort record.
inline constexpr int kTailBellWord = 0;
inline constexpr int kTailDoneWord = 16;
inline constexpr int kTailAbortWord = 32;
// The word the host sets to -1 when it releases the card's waits (byte 240).
inline constexpr int kTailReleaseWord = 60;
// The split GDN mixer's words: the main card publishes a layer's mixer rows (byte 192), the peer
// answers with its share of the mixer output (byte 208).
inline constexpr int kTailMixBellWord = 48;
inline constexpr int kTailMixDoneWord = 52;

struct DmTail {
  int64_t stage_layers = 0;
  int64_t entries = 0;  // N = experts x layers of the whole model
  int32_t* plan_table = nullptr;
  uint64_t* entry_words = nullptr;  // the glue table: the VRAM slot address of each resident expert, 0 otherwise
  std::vector<int32_t> plan_sent;
  // The peer card served by the persistent kernel (none: `peer.view.device` -1) and the further
  // peers the tail serves.
  TailPeerTables peer;
  std::vector<TailPeerTables> further;
  std::vector<uint32_t> peer_changes;
  // The staging ring: kTailBlocks blocks of 24 x N bytes (null: the copies read host vectors).
  uint8_t* entry_blocks = nullptr;
  uint64_t entry_blocks_bytes = 0;
  int32_t block_slot = 0;
  // The landed words: a ring of 8 host values and the device per-layer words (L + 1; the last
  // one holds the landed value).
  uint32_t* host_words = nullptr;
  int32_t landed_slot = 0;
  uint32_t* layer_counts = nullptr;
  cudaEvent_t table_event = nullptr;
  // The route statistics block (eight 64-bit words, with route-tail-skip or route-prior).
  uint64_t* route_stats = nullptr;
  // The device waits' statistics block (with --wait-stats; null: none), the windows counted
  // since its last report and their tokens.
  kernels::DmWaitStats* wait_stats = nullptr;
  int64_t stat_windows = 0;
  int64_t stat_tokens = 0;
  // The staged share: its split table on the card (129 words), one blob's bytes and the most
  // experts a layer moves over the bus.
  int32_t* split_table_dev = nullptr;
  int64_t blob_bytes = 0;
  int32_t max_moves = 0;
  // The CPU pool's warm job (null: none) and the host-visible q8_1 rows of the window's steps,
  // `q8_per_layer` bytes a step.
  std::unique_ptr<WarmRecord> warm;
  const uint8_t* layer_q8 = nullptr;
  int64_t q8_per_layer = 0;

  // The window's buffers (plan_moe_tail): the device plan of the layer being run, the route's
  // grid counter, its own q8_1 rows, the per-layer words of the packed route and the word a
  // device wait uses without wait statistics.
  void* route_work = nullptr;     // a kernels::DmPlan
  uint32_t* route_words = nullptr;  // 64 bytes
  void* tail_q8 = nullptr;        // Q x E / 32 x 36 bytes
  void* layer_words = nullptr;    // L x 16 bytes
  uint32_t* counter = nullptr;
  uint64_t* slot_offsets = nullptr;  // the tier's slot offsets on the card (null: slot x bytes)
  // Mapped blocks (host view, device view): per stage layer the published plan (1056 bytes), the
  // routed rows (E x Q floats) and their q8_1 form; the peer hand-off words (256 bytes); the
  // peer's partial rows (Q x k x E floats).
  void *plans_host = nullptr, *plans_dev = nullptr;
  void *rows_host = nullptr, *rows_dev = nullptr;
  void *q8_host = nullptr, *q8_dev = nullptr;
  void *words_host = nullptr, *words_dev = nullptr;
  void *peer_rows_host = nullptr, *peer_rows_dev = nullptr;
  // A peer card is served: its rows hold the fill pattern from set-up on; a release asks the
  // next launch to fill them again.
  bool peer_rows_poisoned = false;
  bool released = false;
  uint64_t peer_rows_count = 0;
  // Some layer's gate/up form is 42: the kernel's build with the second quantisation form.
  bool second_form = false;
  int64_t rows_per_layer = 0;  // E x Q floats
  int32_t tokens = 0;          // Q
  // The route publishes its q8_1 rows for the host (the warm job reads them).
  bool publish_rows = false;
  // The staged share of batch windows (null `staged_dev`: none): per (layer, expert) the device
  // address the card reads the expert's blob at (0: none), its host copy and the source's
  // resident version it was built for; the staging stride, the copy blocks and the smallest
  // miss count that sends an expert; the stage stream and its fork and done events.
  uint64_t* staged_dev = nullptr;
  std::vector<uint64_t> staged_host;
  uint64_t staged_version = 0;
  int64_t stride = 0;
  int32_t staged_ways = 0;
  int32_t min_misses = 128;
  cudaStream_t staged_stream = nullptr;
  cudaEvent_t staged_events[2] = {nullptr, nullptr};
  // Layers recorded since set-up whose route publication ran on the engine's route stream.
  int64_t side_routes = 0;
  // Layers recorded since set-up on the packed route (the glue kernels route and compute them).
  int64_t packed_layers = 0;
};

// Bytes of the device plan of the layer being run (the decode MoE route's plan record).
inline constexpr uint64_t kTailPlanWork = 5672;
// Bytes of one stage layer's published plan in `plans_host` (264 32-bit words: the counts, then
// the ids from word 8 and the kinds from word 136).
inline constexpr int64_t kTailPlanBytes = 1056;
inline constexpr int64_t kTailPlanIds = 8;
inline constexpr int64_t kTailPlanKinds = 136;

// Host-to-device copies in pieces of at most kTailCopyPiece bytes; the first error stops it.
cudaError_t copy_in_chunks(void* dst, const void* src, uint64_t bytes, cudaStream_t stream);

// The window's token limit of the device-planned tail.
int32_t tail_token_limit(bool peers, int32_t routed_k);

// The staged share's split table: entry n (1..128) is how many of a layer's n CPU-missed
// experts go over the bus at `rate` bytes per nanosecond; entry 0 is 0.
std::array<int32_t, 129> staged_share_table(int64_t blob_bytes, int32_t max_moves, double rate);
// The smallest miss count whose entry is not 0 (128 when none below it is).
int32_t staged_min_misses(const std::array<int32_t, 129>& table);

// The co-resident blocks one persistent kernel on `card` uses when the cards in `cards` (the
// peer card and every further peer's card) share theirs: max(1, blocks / the kernels on it).
int32_t shared_peer_blocks(int32_t blocks, const std::vector<int32_t>& cards, int32_t card);

// What keeps a stage from planning its MoE tail on the device, in the order it is checked.
struct TailChecks {
  bool native_pack = false;      // the experts are a native pack
  bool all_resident = false;     // every expert is resident (the window needs no hand-off)
  bool residency_table = false;  // the engine has a host residency table
  bool peers = false;            // a peer card or further peers are served
  int32_t capacity = 0;
  int32_t routed_k = 0;
  bool layers_covered = false;   // the decode MoE kernels cover every layer's expert format
};
// The reason the tail is off, or empty when it can be planned.
const char* tail_off_reason(const TailChecks& c);

// What a tail layer needs to run its experts on the packed path (the glue kernels route,
// publish and compute the layer in one launch), in the order it is checked.
struct PackedMoeChecks {
  bool route_on_side = false;  // the layer's route runs on the engine's route stream
  bool glue_table = false;     // the tail has its glue table (`entry_words`)
  bool fused_read = false;     // the FFN-side read is the fused hyper-connection read
  bool built_shape = false;    // 512 experts and 10 picks: the read computes the route itself
  int32_t rows = 0;
  bool forms = false;          // pk_moe_eligible for the layer's native expert layout
};
// The reason the layer keeps the plain route and grouped experts, or empty when it is packed.
const char* packed_moe_off_reason(const PackedMoeChecks& c);
// The choice itself: true when packed. A layer that meets every other need but whose forms the
// packed kernels do not cover logs "glue off for the layer's experts" once per type pair.
bool packed_moe_choice(const PackedMoeChecks& c, int32_t gate_type, int32_t down_type);

// The readiness count the fused hyper-connection read leaves in word 0 of a layer's word once
// its q8_1 rows are complete.
inline constexpr int32_t kPackedReadyCount = 81;

// The glue record of a packed layer `step0` (0-based in the stage) of model layer `layer`: the
// route record the front filled, kept as the ring block's publish-only copy (mode 2, plan kinds
// written, the readiness word block of the layer in `layer_words`), with the layer's row of the
// glue table, the device plan and the expert input rows `q8`. With the tail's landed words the
// glue waits for the layer's landed count (the release word ends that wait). Defined beside the
// route (window_moe.cu): the records are device-side types.
kernels::DmGlueArgs packed_glue_record(const DmTail& t, const kernels::DmRouteArgs& route, int64_t layer,
                                       int64_t step0, const kernels::block_q8_1* q8);

}  // namespace trevik::models::qwen4exp
