// The description of each card's routed experts for the expert tier, and the prompt path's host
// buffers that the tier's callbacks prepare and grow.
#include <cuda_runtime.h>

#include <algorithm>
#include <cstdlib>

#include "core/expert_pool_workers.h"
#include "kernels/cpu/block_format.h"
#include "kernels/cpu/expert_pool.h"
#include "models/deepseek41/model.h"
#include "pack/json.h"
#include "platform/host_memory.h"

namespace trevik::models::deepseek41 {

namespace {

// Supplies the expert tier with a spec of each card's layers, limits and callbacks, and holds the
// host memory the prompt path uses. tier_spec only wires the callbacks; memory is taken when
// before_ram runs allocate, with an empty ring, and when on_file_homes grows the ring through
// resize_ring. allocate must come first because it sets stride, the size of a ring slot. The
// callbacks hold this, so the model must stay in place while a tier can call them.
bool pinned(void*& out, uint64_t bytes, bool mapped) {
  out = nullptr;
  const unsigned flags = cudaHostAllocPortable | (mapped ? cudaHostAllocMapped : 0u);
  if (cudaHostAlloc(&out, bytes, flags) != cudaSuccess) {
    cudaGetLastError();
    out = nullptr;
    return false;
  }
  return true;
}

// Clearing the pointer lets the destructor run after resize_ring has already released the ring.
void unpin(void*& p) {
  if (p != nullptr) cudaFreeHost(p);
  p = nullptr;
}

}  // namespace

// Rounds a blob up to a common multiple of both block sizes, so that blobs laid end to end start
// on whole blocks of either type. With sizes 18 and 32 the multiple is 288, and a blob of 1000
// bytes becomes 1152. A block size of 0 leaves the blob unrounded.
uint64_t expert_blob_stride(const LayerExperts& layer) {
  const uint64_t a = kernels::cpu::block_bytes(layer.gate_up_type);
  const uint64_t b = kernels::cpu::block_bytes(layer.down_type);
  const uint64_t blob = static_cast<uint64_t>(std::max<int64_t>(layer.blob_bytes, 0));
  if (a == 0 || b == 0) return blob;
  const uint64_t lcm = a / pack::gcd_u64(a, b) * b;
  return (blob + lcm - 1) / lcm * lcm;
}

PromptHostBuffers::~PromptHostBuffers() {
  unpin(ring);
  unpin(stage_a);
  unpin(stage_b);
  unpin(activations);
  unpin(mapped);
  unpin(engram_stage);
  platform::aligned_free_checked(pageable);
}

// On failure the buffers already taken stay in their members for the destructor to free. Start
// from empty buffers, since pinned overwrites each pointer without freeing it.
bool PromptHostBuffers::allocate(const DsModel& m, int32_t r, int32_t sessions, bool vision, std::string& error) {
  const DsPack& p = m.pack;
  stride = 0;
  // The largest stride over all layers, not just one card's, so that any slot can hold any expert.
  for (const LayerExperts& e : p.layer_experts) stride = std::max(stride, expert_blob_stride(e));
  ring_slots = r;
  const uint64_t used = static_cast<uint64_t>(std::max(p.experts_used, 1));
  // Rounded up: 6 experts per row give 8334 rows, 8 give 6250.
  chunk_rows = static_cast<int32_t>((50000 + used - 1) / used);
  const uint64_t width = static_cast<uint64_t>(p.width), rows = static_cast<uint64_t>(chunk_rows);
  const auto fail = [&] {
    error = "deepseek41: out of host memory for the prompt path's buffers";
    return false;
  };
  const auto take = [&](void*& out, uint64_t bytes, bool map) {
    if (!pinned(out, bytes, map)) return false;
    pinned_bytes += bytes;
    return true;
  };
  if (r > 0 && !take(ring, static_cast<uint64_t>(r) * stride, false)) return fail();
  if (!take(stage_a, stride * 32, false) || !take(stage_b, stride * 32, false) ||
      !take(activations, width * rows * 4, false) || !take(mapped, width * 8192, true))
    return fail();
  const uint64_t pageable_bytes = (rows * 6144 + 63) / 64 * 64;
  pageable = platform::aligned_alloc_checked(pageable_bytes, 64);
  if (pageable == nullptr) return fail();
  host_bytes = rows * 6144 + pinned_bytes;
  ids.assign(static_cast<size_t>(width * 2048), 0);
  host_bytes += width * 8192;
  const EngramSpec& g = p.engram;
  if (g.present && !g.engram_layers.empty()) {
    const uint64_t E = static_cast<uint64_t>(g.ngram_size - 1) * static_cast<uint64_t>(g.heads_per_ngram);
    const uint64_t stage = 256 * E * 8192;
    if (!take(engram_stage, stage, false)) {
      error = "deepseek41: out of host memory for the Engram staging pieces";
      return false;
    }
    engram_part = E * g.row_bytes * 16384;
    const uint64_t part = g.engram_layers.size() * engram_part;
    for (auto& list : engram_rows) list.assign(static_cast<size_t>(part), 0);
    // The stage was pinned after host_bytes was summed, so it is added here; the factor 2 must
    // match the number of lists in engram_rows.
    host_bytes += stage + 2 * part;
  }
  if (vision) images.assign(static_cast<size_t>(std::max(sessions, 0)), ImageBuffers{});
  return true;
}

bool PromptHostBuffers::resize_ring(int32_t n, std::string& error) {
  if (n == ring_slots) return true;
  const uint64_t old = static_cast<uint64_t>(ring_slots) * stride;
  // The old ring goes before the new one is taken, so the two never occupy memory at once. Its
  // contents are lost, and a failed allocation leaves no ring and ring_slots at 0.
  unpin(ring);
  pinned_bytes -= std::min(pinned_bytes, old);
  host_bytes -= std::min(host_bytes, old);
  ring_slots = 0;
  if (n <= 0) return true;
  const uint64_t bytes = static_cast<uint64_t>(n) * stride;
  if (!pinned(ring, bytes, false)) {
    error = "deepseek41: out of host memory for the prompt path's ring";
    return false;
  }
  ring_slots = n;
  pinned_bytes += bytes;
  host_bytes += bytes;
  return true;
}

// Each entry is handed out once. The pointer leads into images, so another assign in allocate
// would invalidate it.
PromptHostBuffers::ImageBuffers* PromptHostBuffers::take_image_buffers() {
  if (images_used >= images.size()) return nullptr;
  return &images[images_used++];
}

core::ExpertTierSpec DsModel::tier_spec(int32_t c) {
  core::ExpertTierSpec s;
  s.tag = "trevik deepseek41";
  s.name = "deepseek41";
  const bool split_on = cut > 0;
  // With a cut at 14 of 40 layers, card 1 describes 26 layers and its entry 0 is model layer 14.
  const int32_t first = split_on && c == 1 ? cut : 0;
  s.layers = split_on ? (c == 0 ? cut : pack.layers - cut) : pack.layers;
  s.experts = pack.experts;
  s.top_k = pack.experts_used;
  s.hidden = pack.width;
  s.intermediate = pack.expert_ffn;
  for (int32_t l = first; l < first + s.layers; ++l) {
    const LayerExperts& e = pack.layer_experts[static_cast<size_t>(l)];
    core::ExpertLayerEntry entry;
    entry.gate_type = static_cast<int32_t>(e.gate_up_type);
    entry.down_type = static_cast<int32_t>(e.down_type);
    entry.offset = e.offset;
    entry.blob_bytes = static_cast<uint64_t>(e.blob_bytes);
    entry.swiglu_limit = pack.swiglu_clamp_exp[static_cast<size_t>(l)];
    s.layer_entries.push_back(entry);
    s.largest_blob = std::max(s.largest_blob, expert_blob_stride(e));
  }
  s.experts_path = pack_path;
  s.experts_fd = pack_fd2;
  s.experts_section = pack.experts_section;
  if (split_on) {
    s.gpus = core::GpuCards{};
    s.gpus.cards.resize(1);
    s.gpus.cards[0].cuda = card_device(c);
  } else {
    s.gpus = cards;
  }
  const model::LoadRequest& r = request;
  s.diag_tier_ram = r.diag_tier_ram;
  s.diag_tier_vram = r.diag_tier_vram;
  s.diag_tier_frozen = r.diag_tier_frozen ? 1 : 0;
  s.route_tail_skip = r.route_tail_skip;
  s.route_prior = r.route_prior;
  s.vram_reserve_mib = r.vram_reserve_set ? r.vram_reserve_mib : 0;
  s.peer_reserve_mib = r.peer_reserve_mib;
  s.expert_cache = r.expert_cache;
  s.resident_budget = r.resident_budget;
  if (split_on) {
    // The first split call makes the pool and the next one reuses it, so that both cards' tiers
    // share one set of workers.
    if (!pool) {
      const int32_t mode = r.pool_affinity_set ? r.pool_affinity : 2;
      pool = std::make_shared<kernels::cpu::ExpertPool>(
          core::expert_pool_workers(r.pool_workers, r.pool_affinity_set, mode), mode);
    }
    s.pool = pool;
  } else {
    s.pool_workers = r.pool_workers;
  }
  s.pool_affinity = r.pool_affinity_set ? r.pool_affinity : 2;
  s.pool_affinity_set = r.pool_affinity_set ? 1 : 0;
  s.expert_profile = r.expert_profile;
  if (split_on) {
    s.model_layers = pack.layers;
    s.first_layer = first;
  }
  s.promotions_per_token = 128;
  s.use_margin = 2;
  s.use_halving_tokens = 256;
  s.file_ring_entries = 240;
  s.peer_chunk_tokens = 16384;
  const uint64_t engram_ram = engram_reader ? engram_reader->ram_bytes() : 0;
  s.host_bytes = engram_ram;
  // The cards share host, so only card 0's tier allocates and counts it; otherwise it would be
  // done twice.
  if (c == 0) {
    s.before_ram = [this](std::string& error) {
      if (request.vision) {
        if (!encoder_handle) encoder_handle = make_handle_box();
        if (!create_product_handle(*encoder_handle, error)) return false;
      }
      return host.allocate(*this, 0, request.slots < 1 ? 1 : request.slots, request.vision, error);
    };
    // Computed at each call, so a ring grown later is included.
    s.held_host_bytes = [this] { return (engram_reader ? engram_reader->ram_bytes() : 0) + host.host_bytes; };
  }
  s.on_file_homes = [this](int n, std::string& error) {
    // The ring never shrinks by this path: with 240 slots a request for 100 succeeds at once.
    return host.ring_slots >= n || host.resize_ring(n, error);
  };
  // Each card sets its own bit, so cards 0 and 1 together give 3.
  s.on_no_file_homes = [this, c] { cards_ready |= 1u << c; };
  return s;
}

}  // namespace trevik::models::deepseek41
