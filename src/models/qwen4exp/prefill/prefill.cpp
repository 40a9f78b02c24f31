// The prompt reader's expert side.
#include "models/qwen4exp/prefill/prefill.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "core/expert_cache.h"
#include "core/expert_source.h"
#include "core/peer_experts.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_sizes.h"
#include "models/qwen4exp/prefill/prompt_paths.h"
#include "pack/expert_layout.h"
#include "platform/cpu_topology.h"
#include "platform/log.h"
#include "prefill/fused/fused.h"
#include "prefill/prompt_bytes.h"

namespace trevik::models::qwen4exp {

// Sizes, takes and wires the buffers in which a prompt chunk's experts run, and tears them down
// again. Measuring and allocating share one routine, which runs against a scratch that either
// counts bytes or hands out memory. Set-up goes through start_experts, take_expert_regions and
// finish_experts in that order; experts_chunk then gathers pointers, streams and lookup functions
// for one layer of one chunk. Several kernel paths lay their own views over the same group areas,
// so the sizes and the views must change together. stop waits for the streams before it frees the
// buffers they use.
std::string prefill_stats_line(const PrefillStats& s) {
  // Without any read time the rate is 0 instead of a division by zero; 2,048 tokens in 500 ms give
  // 4,096 tok/s.
  const double rate = s.read_ms > 0 ? static_cast<double>(s.tokens_read) * 1000.0 / s.read_ms : 0.0;
  char line[512];
  // snprintf cuts the text at 511 characters and still terminates it, so very large counters
  // shorten the line but cannot overrun the array.
  std::snprintf(line, sizeof line,
                "prefill %lld tokens in %lld chunks, %.1f ms (%.1f tok/s); experts streamed %lld (%lld by DMA, host "
                "%.1f ms), resident %lld, on the CPU %lld (share %.2f); PLE %.1f ms",
                static_cast<long long>(s.tokens_read), static_cast<long long>(s.chunks_read), s.read_ms, rate,
                static_cast<long long>(s.experts.experts_streamed), static_cast<long long>(s.experts.experts_by_dma),
                s.experts.stream_host_ms, static_cast<long long>(s.experts.experts_resident),
                static_cast<long long>(s.experts.experts_on_cpu), s.experts.cpu_share_seen, s.ple_ms);
  return line;
}

// ---------------------------------------------------------------- the MoE overlay

namespace {

// The gather areas' strides of the MMQ products: the planar Q2_0 blob's without a layout table,
// else the largest of the layout's layers that run on them; 0 when no layer does.
struct MmqAreas {
  int64_t pair = 0, down = 0;
};

// Without a layout table both strides stay 0 unless the prompt path has a layer on MMQ.
// mmq_rows_wanted reads a zero as "no MMQ areas needed".
MmqAreas mmq_areas(int64_t width, int64_t ffn) {
  MmqAreas a;
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (!layout.present) {
    if (mmq_prompt_path().any_layer) {
      a.pair = q2_pair_bytes(width, ffn);
      a.down = q2_down_bytes(width, ffn);
    }
    return a;
  }
  for (const kernels::cpu::ActivationFormat& row : layout.rows) {
    MmqLayer m;
    if (!layout_mmq_layer(row, width, ffn, m)) continue;
    // The two maxima are independent and may come from different layers: parts of (100, 40) and
    // (80, 60) bytes give strides of 100 and 60, so one slot fits the parts of either layer.
    a.pair = std::max(a.pair, m.pair_bytes);
    a.down = std::max(a.down, m.down_bytes);
  }
  return a;
}

}  // namespace

namespace {

// b rounded up to a multiple of 256.
uint64_t up256(uint64_t b) {
  // Adding 255 before the integer division does the rounding: 0 stays 0, 1 gives 256, 256 stays
  // 256 and 257 gives 512.
  return (b + 255) / 256 * 256;
}
uint64_t q8_bytes(uint64_t rows, int64_t width) {
  return static_cast<uint64_t>(prefill::mmq::q8_1_bytes(static_cast<int64_t>(rows), width));
}
// At least 1, so that the padding and workspace formulas never get a count of zero experts.
int32_t experts_of(const MoeDims& d) {
  return static_cast<int32_t>(std::max<int64_t>(d.experts, 1));
}

}  // namespace

// The most rows one batch has to hold. Normally that is every pick, but when all layers run NVFP4
// batches, a chunk of 1,024 tokens or more can be split. A part must still hold N rows, which an
// expert picked by every token would fill, and the 1,023 x top_k rows of the longest unsplit
// chunk. With top_k 10, 2,048 tokens need max(2,048, 10,230) = 10,230 rows instead of 20,480.
int64_t fp4_group_rows(int64_t tokens, int64_t top_k, bool all_nvfp4) {
  const int64_t N = std::max<int64_t>(tokens, 0), picks = N * top_k;
  if (all_nvfp4 && N >= 1024) return std::min(std::max(N, 1023 * top_k), picks);
  return picks;
}

// Counts what fp4_mid_buffers lays out: the tiles, one 4-byte scale for each padded row, and 256
// bytes for its two small int arrays. The group count of 16 must be the same in both functions, or
// the offsets there leave the area.
uint64_t fp4_mid_bytes(int64_t rows, int64_t ffn) {
  return up256(4 * static_cast<uint64_t>(prefill::fp4::padded_rows(rows, 16))) +
         up256(static_cast<uint64_t>(prefill::fp4::token_tile_bytes(rows, ffn, 16))) + 256;
}

// One f32 row of `width` values for each pick, counted in floats and not in bytes: 1,024 tokens
// with top_k 10 and width 2,048 need 20,971,520 floats.
uint64_t expert_out_floats(int64_t tokens, const MoeDims& d) {
  return static_cast<uint64_t>(std::max<int64_t>(tokens, 0) * d.top_k * d.width);
}

// Each area is the largest need among the kernel paths that may use it for this capacity. g0 and
// g1 count f32 values while g2 and g3 count bytes, which is how take_moe_regions requests them;
// byte needs are therefore divided by 4 before they compete for g0 or g1.
MoeGroupSizes moe_group_sizes(int64_t tokens, const MoeDims& d, MoeParts parts) {
  const uint64_t N = static_cast<uint64_t>(std::max<int64_t>(tokens, 0));
  const uint64_t F = static_cast<uint64_t>(d.expert_width), k = static_cast<uint64_t>(d.top_k);
  const uint64_t E = static_cast<uint64_t>(std::max<int64_t>(d.experts, 0));
  const int32_t experts = experts_of(d);
  // Paths that only serve chunks below 1,024 tokens never see more than 1,023 of them: a capacity
  // of 4,096 gives 1,023 here and one of 500 gives 500.
  const uint64_t L = N >= 1024 ? 1023 : N;
  const uint64_t f = static_cast<uint64_t>(fp4_group_rows(tokens, d.top_k, parts.all_nvfp4));
  // The quantized token rows followed by one 4-byte scale for each token, both rounded to 256
  // bytes so that the scales start aligned.
  const uint64_t tokens_q = up256(4 * N) + up256(prefill::fp4::quantized_bytes(N, d.width));
  MoeGroupSizes g;
  if (parts.fp4_groups) {
    const uint64_t group =
        up256(static_cast<uint64_t>(prefill::fused::group_bytes(static_cast<int64_t>(N * k), experts)));
    // The products need gate and up rows side by side, hence the factor 2. The NVFP4 groups
    // instead put their workspace and three int arrays of E + 1 entries here; both byte counts are
    // multiples of 256, so the division by 4 loses nothing.
    g.g0 = std::max(2 * F * k * L, (up256(12 * E + 12) + group) / 4);
    // The last term is the whole chunk's f16 hidden rows, 2 bytes a value, expressed in floats;
    // adding 3 rounds an odd count up.
    g.g1 = std::max({F * k * L, f * F, (2 * F * k * N + 3) / 4});
    g.g2 = std::max(q8_bytes(L * k, d.width), tokens_q);
    const uint64_t tiles =
        up256(static_cast<uint64_t>(
            prefill::fp4::token_tile_bytes(static_cast<int64_t>(N * k), d.expert_width, experts))) +
        up256(4 * static_cast<uint64_t>(prefill::fp4::padded_rows(static_cast<int64_t>(N * k), experts)));
    g.g3 = std::max(
        {q8_bytes(L * k, d.expert_width), fp4_mid_bytes(static_cast<int64_t>(f), d.expert_width), tiles});
  } else if (parts.int8_groups) {
    // Chunks at or above the ring threshold go to the fused kernels, so the MMQ rows only have to
    // serve shorter ones. A threshold of 1,000 with a capacity of 4,096 would give m = 999; the
    // clamps keep m between 0 and N.
    const uint64_t m =
        std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(prompt_ring_threshold() - 1, 0)), N);
    g.g0 = std::max(
        2 * k * F * m,
        (static_cast<uint64_t>(prefill::fused::group_bytes(static_cast<int64_t>(N * k), experts)) + 3) / 4);
    g.g1 = std::max(
        m * F * k,
        (static_cast<uint64_t>(prefill::fused::act_bytes(static_cast<int64_t>(N * k), d.expert_width)) + 3) /
            4);
    g.g2 = std::max(q8_bytes(m * k, d.width),
                    static_cast<uint64_t>(prefill::fused::act_bytes(static_cast<int64_t>(N), d.width)));
    g.g3 = q8_bytes(m * k, d.expert_width);
  } else {
    // Without group kernels the MMQ rows must cover all N tokens, unless every layer runs NVFP4
    // batches from 1,024 tokens on; then L is enough.
    const uint64_t m = parts.all_nvfp4 ? L : N;
    g.g0 = 2 * F * f;
    g.g1 = F * f;
    g.g2 = q8_bytes(m * k, d.width);
    g.g3 = q8_bytes(m * k, d.expert_width);
    // A model that mixes NVFP4 with other layers runs both kinds over the same areas, one layer
    // after another, so the larger need wins instead of the sum.
    if (parts.any_nvfp4) {
      g.g2 = std::max(g.g2, tokens_q);
      g.g3 = std::max(g.g3, fp4_mid_bytes(static_cast<int64_t>(f), d.expert_width));
    }
  }
  return g;
}

// Lays the NVFP4 group arrays over the four shared areas without taking memory. Tokens and their
// scales go in the q8 input area, the workspace and three int arrays in the gate/up area, the
// hidden rows in the mid area, and their tiles and scales in the q8 mid area. If one area is null
// the result is returned as default-constructed.
Fp4GroupBuffers fp4_group_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& d) {
  Fp4GroupBuffers b;
  uint8_t* a = m.group_q8_in;
  uint8_t* tiles = m.group_q8_mid;
  uint8_t* c = reinterpret_cast<uint8_t*>(m.group_gate_up);
  if (!a || !tiles || !c || !m.group_mid) return b;
  const int64_t N = std::max<int64_t>(tokens, 0), P = N * d.top_k;
  const int32_t experts = experts_of(d);
  // Bytes of one int array with E + 1 entries. With 128 experts that is 516, and the three arrays
  // take 1,548, the 12E + 12 that moe_group_sizes reserves.
  const uint64_t arrays = 4 * (static_cast<uint64_t>(experts) + 1);
  b.tokens = a;
  b.token_scales =
      reinterpret_cast<float*>(a + up256(prefill::fp4::quantized_bytes(static_cast<uint64_t>(N), d.width)));
  b.workspace = c;
  b.padded =
      reinterpret_cast<int*>(c + up256(static_cast<uint64_t>(prefill::fused::group_bytes(P, experts))));
  b.blocks = reinterpret_cast<int*>(reinterpret_cast<uint8_t*>(b.padded) + arrays);
  b.first_tiles = reinterpret_cast<int*>(reinterpret_cast<uint8_t*>(b.blocks) + arrays);
  b.mid = reinterpret_cast<uint16_t*>(m.group_mid);
  b.mid_q = tiles;
  // The offset repeats the tile term of moe_group_sizes with the same picks and expert count; a
  // different argument in one of them would move the scales out of their reserved part.
  b.mid_scales = reinterpret_cast<float*>(
      tiles + up256(static_cast<uint64_t>(prefill::fp4::token_tile_bytes(P, d.expert_width, experts))));
  b.capacity_tokens = N;
  b.picks = P;
  return b;
}

// The byte limits are computed again instead of being stored, so `tokens` and `parts` must be
// those the regions were taken with; otherwise the limits would not describe the memory behind the
// pointers.
FusedGroupBuffers fused_group_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& d, MoeParts parts) {
  FusedGroupBuffers b;
  if (!m.group_gate_up || !m.group_mid || !m.group_q8_in) return b;
  const MoeGroupSizes g = moe_group_sizes(tokens, d, parts);
  b.act = m.group_q8_in;
  b.act_bytes = g.g2;
  b.workspace = reinterpret_cast<uint8_t*>(m.group_gate_up);
  // g0 and g1 are float counts, so they are multiplied by 4 here; g2 above is already in bytes.
  b.workspace_bytes = 4 * g.g0;
  b.hidden = reinterpret_cast<uint8_t*>(m.group_mid);
  b.hidden_bytes = 4 * g.g1;
  return b;
}

// The views for NVFP4 batches outside the group kernels. They share memory with the MMQ rows, so
// the two cannot be in use at once. `all_nvfp4` must match the value used for sizing, because it
// decides the row count and with it every offset in the mid area.
ExpertRows::Fp4 fp4_mid_buffers(const MoeRegions& m, int64_t tokens, const MoeDims& d, bool all_nvfp4) {
  ExpertRows::Fp4 b;
  uint8_t* a = m.group_q8_in;
  uint8_t* tiles = m.group_q8_mid;
  if (!a || !tiles) return b;
  const int64_t N = std::max<int64_t>(tokens, 0), r = fp4_group_rows(tokens, d.top_k, all_nvfp4);
  b.tokens = a;
  b.token_scales =
      reinterpret_cast<float*>(a + up256(prefill::fp4::quantized_bytes(static_cast<uint64_t>(N), d.width)));
  b.mid_q = tiles;
  uint8_t* scales =
      tiles + up256(static_cast<uint64_t>(prefill::fp4::token_tile_bytes(r, d.expert_width, 16)));
  b.mid_scales = reinterpret_cast<float*>(scales);
  b.padded =
      reinterpret_cast<int*>(scales + up256(4 * static_cast<uint64_t>(prefill::fp4::padded_rows(r, 16))));
  // `padded` takes 17 ints, so this array starts 68 bytes later, within the 256 bytes that
  // fp4_mid_bytes adds at the end.
  b.rebased = b.padded + 17;
  // The budget is the row count the areas were sized for, so a batch kept within it fits.
  b.budget = std::max<int64_t>(r, 1);
  return b;
}

// Takes each region in a fixed order and lets `ok` gather failures instead of returning early. The
// measuring run thus passes through the same requests as the real one, and a failed call still
// leaves the remaining pointers assigned.
bool take_moe_regions(DeviceScratch& scratch, int64_t tokens, const MoeDims& d, MoeRegions& m, MoeParts parts) {
  const uint64_t N = static_cast<uint64_t>(std::max<int64_t>(tokens, 0));
  const uint64_t W = static_cast<uint64_t>(d.width), F = static_cast<uint64_t>(d.expert_width);
  const uint64_t k = static_cast<uint64_t>(d.top_k), E = static_cast<uint64_t>(d.experts);
  const uint64_t S = static_cast<uint64_t>(d.shared_width);
  const MoeGroupSizes g = moe_group_sizes(tokens, d, parts);
  bool ok = true;
  // Cleared first, so regions that `parts` leaves out are null and later code can test the
  // pointer.
  m = MoeRegions{};
  m.route_logits = static_cast<float*>(scratch.take_f32(N * E, ok));
  m.weights = static_cast<float*>(scratch.take_f32(N * k, ok));
  m.ids = static_cast<int32_t*>(scratch.take_bytes(4 * N * k, ok));
  m.pair_position = static_cast<int32_t*>(scratch.take_bytes(4 * N * k, ok));
  m.position_row = static_cast<int32_t*>(scratch.take_bytes(4 * N * k, ok));
  if (parts.pair_rows) m.pair_rows_f16 = static_cast<uint16_t*>(scratch.take_f16(N * k * W, ok));
  // Taken in every case, since both the f16 pair rows and the MMQ rows write their gate and up
  // values here.
  m.group_gate_up = static_cast<float*>(scratch.take_f32(g.g0, ok));
  if (parts.pair_rows) m.pair_mid_f16 = static_cast<uint16_t*>(scratch.take_f16(N * k * F, ok));
  m.expert_out = static_cast<float*>(scratch.take_f32(expert_out_floats(tokens, d), ok));
  m.shared_gate_up = static_cast<uint16_t*>(scratch.take_f16(N * S, ok));
  m.shared_up = static_cast<uint16_t*>(scratch.take_f16(N * S, ok));
  m.shared_out = static_cast<uint16_t*>(scratch.take_f16(N * W, ok));
  m.shared_gate = static_cast<float*>(scratch.take_f32(N, ok));
  if (parts.mmq_rows) {
    m.group_q8_in = static_cast<uint8_t*>(scratch.take_bytes(g.g2, ok));
    m.group_mid = static_cast<float*>(scratch.take_f32(g.g1, ok));
    m.group_q8_mid = static_cast<uint8_t*>(scratch.take_bytes(g.g3, ok));
  }
  return ok;
}

// Runs the real allocation routine in measuring mode, so the reported size follows every change to
// take_moe_regions without a second formula to maintain.
uint64_t moe_phase_bytes(int64_t tokens, const MoeDims& dims, MoeParts parts) {
  DeviceScratch sizing;
  sizing.measuring = true;
  MoeRegions unused;
  (void)take_moe_regions(sizing, tokens, dims, unused, parts);
  return sizing.used;
}

// ---------------------------------------------------------------- state

PrefillState::~PrefillState() = default;

void Prefill::set_cpu_share(double x) { state_->cpu_share = clamp_cpu_share(x); }

// A negative `end` stands for "through the last layer" and is only resolved in check_layer_range,
// once the layer count is known.
void Prefill::set_layer_range(int64_t first, int64_t end, Prefill* next) {
  layer_begin_ = first;
  layer_end_ = end;
  next_ = next;
  // The stage that starts at layer 0 gets no rows from an earlier stage, so a hand-off pointer
  // left from a former range must not survive.
  if (first == 0) {
    handoff_rows_ = nullptr;
    rows_supplied_ = false;
  }
}

bool Prefill::check_layer_range(int64_t layer_count, std::string& error) {
  // The resolved end is stored, so later calls see a plain number.
  if (layer_end_ < 0) layer_end_ = layer_count;
  // The range must be non-empty and inside the model, and a next reader must be set exactly when
  // layers remain. With 48 layers, 0 to 24 needs a next reader, while 24 to 48 must not have one.
  const bool valid = layer_begin_ >= 0 && layer_begin_ < layer_end_ && layer_end_ <= layer_count &&
                     (next_ != nullptr) == (layer_end_ < layer_count);
  if (!valid) error = "prefill: the stage's layer range is wrong";
  return valid;
}

void Prefill::set_peer_tier(const core::PeerExperts* tier) {
  // A tier without a card is stored as null, so users test the pointer first and then, before
  // reading slots, is_open(). The tier stays owned by the caller and must outlive its use here.
  state_->peer_tier = tier && tier->device >= 0 ? tier : nullptr;
}

void Prefill::set_stage_experts(const std::vector<int32_t>* slots, core::ExpertCache* cache, int32_t device) {
  PrefillState& s = *state_;
  // All three values are needed to find an expert on the other stage's card, so an incomplete set
  // clears all of them and no half-set state is kept.
  if (slots && cache && device >= 0) {
    s.stage_slots = slots;
    s.stage_cache = cache;
    s.stage_device = device;
  } else {
    s.stage_slots = nullptr;
    s.stage_cache = nullptr;
    s.stage_device = -1;
  }
}

namespace {

// The tokens of a chunk a peer share on `device` covers for chunks of `tokens`.
int64_t peer_share_tokens_on(int64_t tokens, int32_t device) {
  int major = -1;
  // A failed query clears the CUDA error and passes -1 as the architecture, so the sizing rule
  // still gives an answer.
  if (cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device) != cudaSuccess) {
    (void)cudaGetLastError();
    major = -1;
  }
  return peer_share_tokens_for(tokens, any_layer_nvfp4(pack::expert_layout()), major);
}

}  // namespace

// Uses the same token rule and configuration function as enable_peer_share, so the estimate
// describes what that call would build. 0 means that no share is possible.
uint64_t peer_share_bytes(const ModelGeometry& geometry, int64_t tokens, int32_t device) {
  const MmqPromptPath& path = mmq_prompt_path();
  if (!path.any_layer || device < 0 || tokens < 1) return 0;
  const int64_t t = peer_share_tokens_on(tokens, device);
  if (t < 1) return 0;
  const prefill::PeerShare::Config config = peer_share_config(t, geometry.hidden, geometry.expert_width,
                                                              geometry.experts_used, geometry.experts, path);
  return config.bytes();
}

// A null or closed-off peer drops the share and counts as success. Otherwise the new share is
// built in a local slot and only moved into the state at the end, so a failure leaves an earlier
// share in place.
bool Prefill::enable_peer_share(const core::PeerExperts* peer, std::string& error) {
  PrefillState& s = *state_;
  if (!peer || peer->device < 0) {
    s.peer_share.reset();
    return true;
  }
  const MmqPromptPath& path = mmq_prompt_path();
  if (!path.any_layer) {
    error = "prefill peer: needs the MMQ prompt path";
    return false;
  }
  const int32_t device = peer->device;
  const int64_t t = peer_share_tokens_on(s.capacity_tokens, device);
  auto slot = std::make_unique<PeerShareSlot>();
  slot->tier = peer;
  slot->device = device;
  slot->tokens = t;
  // Each token brings top_k rows, so this is the most rows the peer can receive: 1,024 tokens with
  // top_k 10 give 10,240.
  slot->rows = t * s.dims.top_k;
  int main = 0;
  (void)cudaGetDevice(&main);
  std::string why;
  const bool made = t > 0 && prefill::PeerShare::create(
                                 slot->share, main, device,
                                 peer_share_config(t, s.dims.width, s.dims.expert_width, s.dims.top_k, s.dims.experts, path),
                                 why);
  size_t free_bytes = 0, total = 0;
  // cudaMemGetInfo reports on the current card, hence the switch to the peer and back. The figure
  // is only logged, so a failed query just shows 0.
  if (made && cudaSetDevice(device) == cudaSuccess) {
    (void)cudaMemGetInfo(&free_bytes, &total);
    (void)cudaSetDevice(main);
  }
  if (!made) {
    (void)cudaGetLastError();
    error = "prefill peer: the peer's buffers do not fit (raise --peer-reserve-mib)";
    return false;
  }
  platform::log_info("trevik prefill",
                     "peer GPU %d computes its experts' rows of each prompt chunk up to %lld tokens, with compact "
                     "group buffers; %zu MiB left free on it",
                     device, static_cast<long long>(t), free_bytes >> 20);
  s.peer_share = std::move(slot);
  return true;
}

// Moves a built share between readers, which saves allocating it again; `from` is left without
// one. A share is tied to the main card it was created with, so it is refused when this reader's
// device differs. The device must therefore already be set, as start_experts does.
bool Prefill::take_peer_share(Prefill& from) {
  PrefillState& s = *state_;
  std::unique_ptr<PeerShareSlot>& slot = from.state_->peer_share;
  if (&from == this || !slot || slot->share.main_device() != s.device) return false;
  s.peer_share = std::move(slot);
  return true;
}

// Stores what the later set-up steps read and creates the host-side parts. It can run again for
// another chunk size: the copy stream and the ring events are kept if they exist, while dimensions
// and capacities are replaced.
bool Prefill::start_experts(core::ExpertSource* source, core::ExpertCache* cache, const MoeDims& dims,
                            int64_t tokens, uint64_t largest_blob, cudaStream_t stream, std::string& error) {
  PrefillState& s = *state_;
  s.source = source;
  s.cache = cache;
  s.dims = dims;
  s.chunk_tokens = tokens;
  s.capacity_tokens = tokens;
  s.largest_blob = largest_blob;
  // Borrowed from the caller: stop waits for this stream and clears the pointer but does not
  // destroy it, unlike copy_stream.
  s.main_stream = stream;
  (void)cudaGetDevice(&s.device);
  const std::string n = std::to_string(tokens);
  if (!s.copy_stream && cudaStreamCreateWithFlags(&s.copy_stream, cudaStreamNonBlocking) != cudaSuccess) {
    (void)cudaGetLastError();
    s.copy_stream = nullptr;
    error = "prefill: copy stream";
    return false;
  }
  bool host_ok = true;
  if (s.ring.ready.empty()) {
    s.ring.ready.assign(PrefillState::kRingEvents, nullptr);
    s.ring.free.assign(PrefillState::kRingEvents, nullptr);
    for (int32_t i = 0; i < PrefillState::kRingEvents; ++i) {
      // host_ok stands last so that the remaining events are still tried after a failure. The
      // lists were filled with null before, which lets stop skip entries that were not created.
      host_ok = cudaEventCreateWithFlags(&s.ring.ready[static_cast<size_t>(i)], cudaEventDisableTiming) ==
                    cudaSuccess &&
                cudaEventCreateWithFlags(&s.ring.free[static_cast<size_t>(i)], cudaEventDisableTiming) ==
                    cudaSuccess &&
                host_ok;
    }
  }
  if (!s.staging && source && dims.experts > 0) {
    s.staging = std::make_unique<prefill::ExpertStaging>();
    // A quarter of the usable processors, held between 2 and 4: 4 processors give 2 threads, 12
    // give 3 and 32 give 4.
    const int32_t threads = std::max(std::min(static_cast<int32_t>(platform::usable_processor_count() / 4), 4), 2);
    // start comes first in the expression, so it runs even if an event failed, and both results
    // are reported together.
    host_ok = s.staging->start(largest_blob, threads) && host_ok;
  }
  if (!host_ok) {
    (void)cudaGetLastError();
    error = "prefill: host buffers or events for a chunk of " + n + " tokens";
    return false;
  }
  // One entry for each expert, with -1 meaning that it was not prefetched.
  for (std::vector<int32_t>& map : s.prefetch.slots)
    map.assign(static_cast<size_t>(std::max<int64_t>(dims.experts, 0)), -1);
  return true;
}

void Prefill::finish_experts(int64_t tokens) {
  PrefillState& s = *state_;
  // Taken after the buffers a chunk needs: without them a chunk only goes without the prefetch.
  take_lookahead_arrays(tokens);
  PrefillState::MmqRegions& q = s.mmq;
  // row_map is null when no MMQ rows were wanted, and then neither the context nor the map is
  // needed.
  if (q.row_map) {
    if (!s.mmq_context) s.mmq_context = prefill::mmq::make_context();
    const int64_t P = std::max<int64_t>(tokens, 0) * s.dims.top_k;
    // Fills the map with 0, 1, 2 up to P - 1 on the main stream, so products queued there later
    // read the finished values.
    if (P > 0) prefill::mmq::iota(q.row_map, P, s.main_stream);
  }
}

// The order matters: the regions are sized from the dimensions, source and blob size that
// start_experts stores, and finish_experts writes into a region taken in between. After a failure,
// what was already made stays in the state until stop frees it.
bool Prefill::setup_experts(core::ExpertSource* source, core::ExpertCache* cache, const MoeDims& dims,
                            int64_t tokens, uint64_t largest_blob, bool fused_experts_cover_all, cudaStream_t stream,
                            DeviceScratch& scratch, std::string& error) {
  if (!start_experts(source, cache, dims, tokens, largest_blob, stream, error)) return false;
  if (!take_expert_regions(tokens, fused_experts_cover_all, scratch)) {
    error = "prefill: device buffers for a chunk of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  finish_experts(tokens);
  return true;
}

void Prefill::take_lookahead_arrays(int64_t tokens) {
  PrefillState::ExpertPrefetch& a = state_->prefetch;
  const int64_t E = std::max<int64_t>(state_->dims.experts, 0);
  a.counts.assign(static_cast<size_t>(E), 0);
  // Chunks at or above the ring threshold stream their experts and take no prefetch, so the arrays
  // stop one token short of it. A threshold of 1,000, 4,096 tokens and top_k 10 would give 9,990
  // entries.
  const int64_t count = state_->dims.top_k * std::min(prompt_ring_threshold() - 1, tokens);
  // Nothing to do without picks or experts, or when the present arrays are already large enough;
  // they are never shrunk.
  if (count < 1 || E < 1 || (a.host_ids && a.entries >= count)) return;
  if (a.host_ids) {
    // Made for smaller chunks: replaced.
    std::vector<void*>& list = state_->allocations;
    // The pointers must also leave the allocation list, or stop would free them a second time.
    for (void* p : {static_cast<void*>(a.ids), static_cast<void*>(a.weights)}) {
      list.erase(std::remove(list.begin(), list.end(), p), list.end());
      (void)cudaFree(p);
    }
    (void)cudaFreeHost(a.host_ids);
    a.ids = a.host_ids = a.host_view = nullptr;
    a.weights = nullptr;
    a.entries = 0;
  }
  // Not having them only leaves the chunks without a prefetch.
  void *ids = nullptr, *weights = nullptr, *host = nullptr, *view = nullptr;
  // Ids and weights are both 4 bytes wide, so one size serves all three arrays.
  const size_t bytes = static_cast<size_t>(count) * 4;
  // The chain ends at the first failure and the later pointers stay null, so the clean-up frees
  // just what was obtained.
  const bool ok = cudaMalloc(&ids, bytes) == cudaSuccess && cudaMalloc(&weights, bytes) == cudaSuccess &&
                  cudaHostAlloc(&host, bytes, cudaHostAllocMapped) == cudaSuccess &&
                  cudaHostGetDevicePointer(&view, host, 0) == cudaSuccess;
  if (!ok) {
    (void)cudaGetLastError();
    if (host) (void)cudaFreeHost(host);
    for (void* p : {ids, weights})
      if (p) (void)cudaFree(p);
    return;
  }
  // The device arrays join the list that stop frees. The host array needs cudaFreeHost instead and
  // is released through host_ids.
  state_->allocations.push_back(ids);
  state_->allocations.push_back(weights);
  a.ids = static_cast<int32_t*>(ids);
  a.weights = static_cast<float*>(weights);
  a.host_ids = static_cast<int32_t*>(host);
  a.host_view = static_cast<int32_t*>(view);
  a.entries = count;
}

// Returns 0 whenever a prefetch cannot help or cannot run: switched off, a chunk that streams
// anyway, no source or cache, or arrays too small for this chunk's picks.
int32_t Prefill::prefetch_slots(int64_t tokens) const {
  const PrefillState& s = *state_;
  if (!expert_prefetch || chunk_streams(tokens) || !s.source || !s.cache || !s.prefetch.host_ids ||
      s.prefetch.entries < tokens * s.dims.top_k)
    return 0;
  // Half of the ring slots above the first 32, with the smaller of the two ring sizes as the
  // limit. A ring of 96 gives 32, one of 40 gives 4, and 32 or fewer give 0.
  return std::max<int32_t>((std::min<int32_t>(s.ring_slots, s.ring.size()) - 32) / 2, 0);
}

// Each pair holds one expert as f16: gate and up together take 2 x F x W values and down takes F x
// W. `holds` goes back to -1 because the new memory contains no converted expert yet.
void Prefill::take_dequant_pairs(DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  const uint64_t W = static_cast<uint64_t>(s.dims.width), F = static_cast<uint64_t>(s.dims.expert_width);
  for (DequantPair& p : s.pairs) {
    p.gate_up = static_cast<uint16_t*>(scratch.take_f16(2 * F * W, ok));
    p.down = static_cast<uint16_t*>(scratch.take_f16(F * W, ok));
    p.holds = -1;
  }
}

bool Prefill::mmq_rows_wanted() const {
  const MoeDims& dims = state_->dims;
  const MmqAreas areas = mmq_areas(dims.width, dims.expert_width);
  // Decided from the layout, not from the addresses: a reader only sized takes no addresses.
  return mmq_experts && dims.experts > 0 && areas.pair > 0 && areas.down > 0;
}

// Decides which optional areas a chunk capacity needs. It is evaluated once for taking the regions
// and again for placing views in them, so its inputs, such as source, dimensions and the layout,
// must not change between the two; otherwise the views would not fit the sizes.
MoeParts Prefill::moe_parts(int64_t tokens) const {
  const PrefillState& s = *state_;
  MoeParts parts;
  parts.mmq_rows = mmq_rows_wanted();
  // The f16 pair rows serve every layer the MMQ products do not take: layers off MMQ or past the
  // layers the MMQ record holds, and all of them without the MMQ rows; the NVFP4 layers keep
  // them too.
  const MmqPromptPath& path = mmq_prompt_path();
  const pack::ExpertLayout& layout = pack::expert_layout();
  // Starts true only if the record covers all layers of the geometry, which also keeps the index
  // in the loop below within range.
  bool every_layer = geometry_ != nullptr && !path.other_path &&
                     static_cast<int64_t>(path.layer_on_mmq.size()) >= geometry_->layers;
  for (int64_t l = 0; every_layer && l < geometry_->layers; ++l)
    every_layer = path.layer_on_mmq[static_cast<size_t>(l)] != 0;
  parts.any_nvfp4 = parts.mmq_rows && any_layer_nvfp4(layout);
  parts.pair_rows = !parts.mmq_rows || !every_layer || parts.any_nvfp4;
  // Runs of fewer rows than the chunk's picks, and the MMQ rows of 1,023 tokens, hold only when
  // every chunk of 1,024 tokens or more goes to the NVFP4 batches (or the flat path).
  parts.all_nvfp4 = parts.any_nvfp4 && nvfp4_mmq_all_layers(layout, path);
  // Every layer is tested at the smallest group chunk size; a single refusal clears the flag and
  // sizing falls back to all picks.
  for (size_t l = 0; parts.all_nvfp4 && l < layout.rows.size(); ++l)
    parts.all_nvfp4 = fp4_group_layer(layout.rows[l], s.dims.width, s.dims.expert_width, kFp4GroupTokens);
  // The kernel paths a chunk of this capacity takes; a reader only sized counts as one with a
  // source. The fused int8 kernels also want their one geometry and every layer on MMQ: a chunk
  // they decline runs the MMQ products over all its picks.
  const bool source = s.source != nullptr || s.sizing;
  // The same test as chunk_streams, but made from the planned ring size, because the ring has not
  // been taken yet when regions are sized.
  const bool streams = source && prompt_ring_slots(tokens, false) > 32 && tokens >= prompt_ring_threshold();
  const MoeDims& d = s.dims;
  const bool fused_geometry = d.width == prefill::fused::kHidden &&
                              d.expert_width == prefill::fused::kExpert && d.experts >= 1 &&
                              d.experts <= prefill::fused::kMaxExperts;
  // The two group flags exclude each other, and the NVFP4 groups go first; moe_group_sizes tests
  // them in the same order.
  parts.fp4_groups = parts.all_nvfp4 && use_fp4_groups(tokens, source);
  parts.int8_groups = !parts.fp4_groups && streams && parts.mmq_rows && path.any_layer && !path.other_path &&
                      fused_geometry && fused_experts_cover_all(layout);
  return parts;
}

void Prefill::take_mmq_areas(int64_t tokens, DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  const MoeDims& dims = s.dims;
  PrefillState::MmqRegions& q = s.mmq;
  q = PrefillState::MmqRegions{};
  // These three are the overlay's areas under other names, not new memory, so take_moe_regions
  // must have run before.
  q.sorted_q8 = s.moe.group_q8_in;
  q.swiglu = s.moe.group_mid;
  q.swiglu_q8 = s.moe.group_q8_mid;
  const bool mmq_regions = mmq_rows_wanted();
  if (mmq_regions) {
    const MmqAreas areas = mmq_areas(dims.width, dims.expert_width);
    const int64_t P = std::max<int64_t>(tokens, 0) * dims.top_k, E = dims.experts;
    const uint64_t pair = static_cast<uint64_t>(areas.pair), down = static_cast<uint64_t>(areas.down);
    // At least one entry is requested even for an empty chunk, so the pointer can still mark that
    // MMQ rows exist.
    q.row_map = static_cast<int32_t*>(scratch.take_bytes(4 * static_cast<uint64_t>(std::max<int64_t>(P, 1)), ok));
    // The GPU offset table: E + 1 offsets and 17 words for each group of 16 experts, at least
    // (E + E / 16) x 2 + 4 words.
    const uint64_t table_words = static_cast<uint64_t>(std::max(E + 17 * ((E + 15) / 16) + 1, (E + E / 16) * 2 + 4));
    // With 128 experts the table has max(128 + 17 x 8 + 1, 136 x 2 + 4) = 276 words. With 8
    // experts the first form is the larger, 26 against 20.
    q.expert_table = static_cast<int32_t*>(scratch.take_bytes(4 * table_words, ok));
    q.gate_up_area = static_cast<uint8_t*>(scratch.take_bytes(16 * (pair + 256), ok));
    // The extra 16 x 272 = 4,352 bytes are the 4,096-byte gap plus 256 bytes, which leaves 16
    // bytes for each of the 16 scale records.
    q.down_area = static_cast<uint8_t*>(scratch.take_bytes(16 * (down + 272), ok));
    // 16 scale records behind the 16 largest down parts and the 4096 bytes the tile loads read.
    if (q.down_area) q.scale_area = q.down_area + 16 * down + 4096;
  }
  // The NVFP4 buffers live in the MoE overlay's group areas.
  const MoeParts parts = moe_parts(tokens);
  s.fp4 = ExpertRows::Fp4{};
  if (mmq_regions && parts.any_nvfp4) s.fp4 = fp4_mid_buffers(s.moe, tokens, dims, parts.all_nvfp4);
  s.fp4_groups = Fp4GroupBuffers{};
  if (parts.fp4_groups) s.fp4_groups = fp4_group_buffers(s.moe, tokens, dims);
  // Called in every case, since the function itself returns empty views when the group areas were
  // not taken.
  s.fused_groups = fused_group_buffers(s.moe, tokens, dims, parts);
}

// Every slot has the size of the largest blob, so any expert fits any slot. Use marks start at 0
// and the order starts as the slot indices themselves.
void Prefill::take_ring(int64_t tokens, bool fused_experts_cover_all, DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  s.ring_slots = prompt_ring_slots(tokens, fused_experts_cover_all);
  s.ring.slots.assign(static_cast<size_t>(s.ring_slots), nullptr);
  for (uint8_t*& slot : s.ring.slots) slot = static_cast<uint8_t*>(scratch.take_bytes(s.largest_blob, ok));
  s.ring.used.assign(static_cast<size_t>(s.ring_slots), 0);
  s.ring.order.resize(static_cast<size_t>(s.ring_slots));
  for (int32_t i = 0; i < s.ring_slots; ++i) s.ring.order[static_cast<size_t>(i)] = i;
}

bool Prefill::take_expert_regions(int64_t tokens, bool fused_experts_cover_all, DeviceScratch& scratch) {
  // A reader set up piece by piece: the MoE overlay and the layer's output rows of its own.
  PrefillState& s = *state_;
  // Memory taken from here on is recorded in the state's list, which is how stop finds it.
  scratch.allocations = &s.allocations;
  bool ok = true;
  take_dequant_pairs(scratch, ok);
  // The call stands before `&& ok` so that it runs even after an earlier failure and still resets
  // the overlay.
  ok = take_moe_regions(scratch, tokens, s.dims, s.moe, moe_parts(tokens)) && ok;
  const uint64_t N = static_cast<uint64_t>(std::max<int64_t>(tokens, 0));
  // Must follow take_moe_regions, which clears the whole structure and would wipe this pointer.
  s.moe.sublayer_out = static_cast<uint16_t*>(scratch.take_f16(N * static_cast<uint64_t>(s.dims.width), ok));
  take_mmq_areas(tokens, scratch, ok);
  take_ring(tokens, fused_experts_cover_all, scratch, ok);
  if (!ok) {
    // After a partial failure the views are cleared, so that a later test of their pointers does
    // not start a path whose areas are incomplete.
    s.mmq = PrefillState::MmqRegions{};
    s.fp4 = ExpertRows::Fp4{};
    s.fp4_groups = Fp4GroupBuffers{};
    s.fused_groups = FusedGroupBuffers{};
  }
  return ok;
}

// Streaming needs a ring of more than 32 slots, a chunk at or above the threshold and a source to
// read from. prefetch_slots relies on this to keep prefetching and streaming apart.
bool Prefill::chunk_streams(int64_t tokens) const {
  const PrefillState& s = *state_;
  return s.ring_slots > 32 && tokens >= prompt_ring_threshold() && s.source != nullptr;
}

int32_t Prefill::peer_device() const {
  const PrefillState& s = *state_;
  return s.peer_tier ? s.peer_tier->device : s.stage_device;
}

// Builds the functions that tell where an expert's bytes are. They capture raw pointers by value,
// so a tier or cache set later is not seen, while slot changes inside the captured objects are.
// The result must not outlive those objects.
StreamSources Prefill::expert_places(int64_t tokens, uint64_t blob_bytes) const {
  const PrefillState& s = *state_;
  core::ExpertCache* cache = s.cache;
  core::ExpertSource* source = s.source;
  const core::PeerExperts* tier = s.peer_tier && s.peer_tier->is_open() ? s.peer_tier : nullptr;
  // A chunk longer than the share was built for does not use it at all; it is not split to fit.
  const PeerShareSlot* share =
      s.peer_share && s.peer_share_enabled && tokens <= s.peer_share->tokens ? s.peer_share.get() : nullptr;
  const core::PeerExperts* share_tier = share ? share->tier : nullptr;
  const std::vector<int32_t>* stage_slots = s.stage_slots;
  core::ExpertCache* stage_cache = s.stage_cache;
  const int64_t E = s.dims.experts;
  auto ram_resident = [source](int32_t l, int32_t e) { return source && source->peek(l, e) != nullptr; };
  StreamSources p;
  p.n_layers = geometry_ ? static_cast<int32_t>(geometry_->layers) : 0;
  p.experts = static_cast<int32_t>(E);
  p.layer_begin = static_cast<int32_t>(layer_begin_);
  p.layer_end = static_cast<int32_t>(layer_end_ < 0 ? p.n_layers : layer_end_);
  p.resident = [cache](int32_t l, int32_t e) { return cache && cache->slot_of(l, e) >= 0; };
  p.share_tier = [share_tier](int32_t l, int32_t e) { return share_tier && share_tier->slot_for(l, e) >= 0; };
  // An open peer tier is asked first. The other stage's slots come second and only for experts not
  // already in host memory, where no card-to-card copy is needed. Null means that no other card
  // holds the expert.
  p.remote = [tier, stage_slots, stage_cache, ram_resident, E](int32_t l, int32_t e) -> const void* {
    if (tier) {
      const int32_t slot = tier->slot_for(l, e);
      if (slot >= 0) return tier->slots.slot_ptr(slot);
    }
    if (stage_slots && stage_cache && !ram_resident(l, e)) {
      // The slot table is flat, layer by layer: with 128 experts, layer 3, expert 5 is entry 389.
      // An index past its end counts as not placed.
      const size_t at = static_cast<size_t>(static_cast<int64_t>(l) * E + e);
      const int32_t slot = at < stage_slots->size() ? (*stage_slots)[at] : -1;
      if (slot >= 0) return stage_cache->slot_ptr(slot);
    }
    return nullptr;
  };
  p.blob = [source](int32_t l, int32_t e) -> const uint8_t* {
    return source ? static_cast<const uint8_t*>(source->blob(l, e)) : nullptr;
  };
  p.ram_resident = ram_resident;
  p.file_location = [source](int32_t l, int32_t e, int32_t* file, uint64_t* offset) {
    // The file number starts at -1, and `*file` is written in every case, so without a source the
    // caller reads -1 and not an old value.
    int f = -1;
    const bool placed = source && source->file_location(l, e, &f, offset);
    *file = f;
    return placed;
  };
  p.blob_bytes = [blob_bytes](int32_t) { return blob_bytes; };
  return p;
}

// Gathers all that one layer's expert step needs from the state. The pointers are borrowed and
// stay usable until the regions are taken again or stop runs. The calling order inside matters:
// the MMQ decision comes first, then the peer share and the NVFP4 batches that depend on it.
ExpertsChunk Prefill::experts_chunk(int32_t layer, int64_t tokens, const uint16_t* rows_f16,
                                    std::function<const float*()> f32_rows, const uint16_t* shared_out,
                                    const kernels::cpu::ActivationFormat* layout_row, uint64_t blob_bytes,
                                    prefill::Gemm* gemm, ExpertStream* stream) {
  PrefillState& s = *state_;
  ExpertsChunk c;
  c.layer = layer;
  c.tokens = tokens;
  c.top_k = static_cast<int32_t>(s.dims.top_k);
  c.experts = static_cast<int32_t>(s.dims.experts);
  c.width = s.dims.width;
  c.ffn = s.dims.expert_width;
  c.device = s.device;
  c.compute = s.main_stream;
  c.copy = s.copy_stream;
  c.ids = s.moe.ids;
  c.weights = s.moe.weights;
  c.pair_position = s.moe.pair_position;
  c.position_row = s.moe.position_row;
  c.rows_f16 = rows_f16;
  c.f32_rows = std::move(f32_rows);
  c.rows.sorted_f16 = s.moe.pair_rows_f16;
  c.rows.gate_up = s.moe.group_gate_up;
  c.rows.swiglu = s.moe.pair_mid_f16;
  c.rows.outputs = s.moe.expert_out;
  for (int i = 0; i < 8; ++i) c.rows.pairs[i] = s.pairs[i];
  c.rows.sorted_q8 = s.mmq.sorted_q8;
  c.rows.swiglu_f32 = s.mmq.swiglu;
  c.rows.swiglu_q8 = s.mmq.swiglu_q8;
  c.rows.gate_up_area = s.mmq.gate_up_area;
  c.rows.down_area = s.mmq.down_area;
  c.rows.scale_area = s.mmq.scale_area;
  c.rows.row_map = s.mmq.row_map;
  c.rows.mmq = &s.mmq_context;
  // Without a published layout table the blobs are planar Q2_0 whatever row the CPU pool reads.
  const kernels::cpu::ActivationFormat* table_row = pack::expert_layout().present ? layout_row : nullptr;
  c.rows.layout = table_row;
  c.rows.side = &s.dequant_side;
  c.shared_out = shared_out;
  c.shared_gate = s.moe.shared_gate;
  c.sublayer_out = s.moe.sublayer_out;
  c.host = &s.experts_host;

  core::ExpertCache* cache = s.cache;
  core::ExpertSource* source = s.source;
  const core::PeerExperts* tier = s.peer_tier && s.peer_tier->is_open() ? s.peer_tier : nullptr;
  const MmqPromptPath& path = mmq_prompt_path();
  // The range check treats a layer beyond the record as off MMQ instead of reading past the
  // vector.
  c.mmq = layer >= 0 && static_cast<size_t>(layer) < path.layer_on_mmq.size() &&
          path.layer_on_mmq[static_cast<size_t>(layer)] != 0;
  // `mmq` says that the layer belongs to the MMQ path; `mmq_products` also requires the rows and
  // the context to exist and may still be withdrawn below.
  c.mmq_products = c.mmq && s.mmq.sorted_q8 != nullptr && s.mmq_context;
  if (c.mmq_products) {
    // With a layout table the layer description comes from its row, and a refusal turns the
    // products off. Without one the planar description always applies.
    if (table_row)
      c.mmq_products = layout_mmq_layer(*table_row, s.dims.width, s.dims.expert_width, c.mmq_layer);
    else
      c.mmq_layer = planar_mmq_layer(s.dims.width, s.dims.expert_width);
  }
  // The peer gathers planar Q2_0 blobs, or the parts of a layout-table layer the MMQ products
  // take; other layers keep their experts off the peer share.
  const bool peer_layer = table_row ? c.mmq_products : layout_row == nullptr;
  const PeerShareSlot* share =
      s.peer_share && s.peer_share_enabled && tokens <= s.peer_share->tokens && peer_layer ? s.peer_share.get()
                                                                                           : nullptr;
  if (c.mmq && s.fp4.tokens && table_row &&
      fp4_group_layer(*table_row, s.dims.width, s.dims.expert_width, tokens)) {
    // NVFP4 experts run in FP4 batches, over the SwiGLU rows of the MMQ regions.
    c.rows.fp4 = s.fp4;
    // The batches use the same areas as the MMQ products, so only one of the two may stay selected
    // for a layer.
    c.mmq_products = false;
  }
  if (c.mmq_products || c.rows.fp4.tokens) c.offset_table = s.mmq.expert_table;
  c.places = expert_places(tokens, blob_bytes);
  // expert_places checks only the chunk size, so its lookup is removed here when this layer cannot
  // run on the share; otherwise experts would be counted as handled by the peer.
  if (!share) c.places.share_tier = nullptr;
  c.peer_tier = [tier](int32_t l, int32_t e) { return tier && tier->slot_for(l, e) >= 0; };
  c.resident_blob = [cache](int32_t l, int32_t e) -> const uint8_t* {
    const int32_t slot = cache ? cache->slot_of(l, e) : -1;
    return slot >= 0 ? static_cast<const uint8_t*>(cache->slot_ptr(slot)) : nullptr;
  };
  // Only an open tier names the device here, while peer_device() also reports a tier that is not
  // open.
  c.peer_device = tier ? tier->device : s.stage_device;
  c.has_source = source != nullptr;
  if (share) {
    c.share = &s.peer_share->share;
    c.share_layer = table_row ? layout_peer_layer(c.mmq_layer, s.dims.expert_width, path.max_gate_up_bytes,
                                                  path.max_down_bytes)
                              : q2_peer_layer(s.dims.width, s.dims.expert_width);
    // Capacity is counted in picks and the launch limit in tokens, so the two differ by the factor
    // top_k.
    c.share_capacity = share->rows;
    c.share_launch_rows = share->tokens;
    c.share_blob = [tier = share->tier, layer](int32_t e) -> const uint8_t* {
      const int32_t slot = tier ? tier->slot_for(layer, e) : -1;
      return slot >= 0 ? static_cast<const uint8_t*>(tier->slots.slot_ptr(slot)) : nullptr;
    };
  }
  // The layer's prefetched experts: only a map this chunk wrote for this layer.
  c.lookahead.slots = s.prefetch.map_for(layer);
  // The layer number is set only together with a map, so -1 means that nothing was prefetched for
  // this layer.
  c.lookahead.layer = c.lookahead.slots ? layer : -1;
  c.fp4_groups = s.fp4_groups;
  c.fused_groups = s.fused_groups;
  // Differs from `share` above: it stays true for a layer that keeps its experts off the peer, as
  // long as the chunk fits the share.
  c.share_slot = s.peer_share && s.peer_share_enabled && tokens <= s.peer_share->tokens;
  c.stream = stream;
  c.ring = &s.ring;
  c.staging = s.staging.get();
  c.peer_stage = &s.peer_stage;
  // The CPU may take experts only if a pool, a source and a row format exist, the layer is not
  // being streamed, and this reader starts at layer 0 with no reader after it.
  c.cpu_allowed = s.pool != nullptr && stream == nullptr && source != nullptr && layout_row != nullptr && layer_begin_ == 0 &&
                  next_ == nullptr;
  c.cpu_share = s.cpu_share;
  // This is the row the CPU pool reads, and it is passed on even without a published table, while
  // rows.layout is null in that case.
  c.layout_row = layout_row;
  c.converted_width = pack::pool_buffer_width();
  c.pool = s.pool;
  c.gemm = gemm;
  c.counters = &stats_.experts;
  return c;
}

// Returns the reader to an empty state: running work is finished first, then memory and events are
// freed and every pointer to them is cleared. Calling it twice does no harm to the lists, since
// they are empty the second time.
void Prefill::stop() {
  // The hand-off task may still be using the hand-off buffers freed below, so it is waited for
  // before anything else.
  if (handoff_task_.valid()) handoff_task_.wait();
  PrefillState& s = *state_;
  s.ple_ahead.halt();
  s.ple_ahead.valid = false;
  int previous = -1;
  const bool known = cudaGetDevice(&previous) == cudaSuccess;
  if (s.device >= 0) (void)cudaSetDevice(s.device);
  // Kernels and copies already queued still use the ring, staging and region memory, so all three
  // streams must be idle before the first release.
  if (s.main_stream) (void)cudaStreamSynchronize(s.main_stream);
  if (s.copy_stream) (void)cudaStreamSynchronize(s.copy_stream);
  if (s.experts_host.stream) (void)cudaStreamSynchronize(s.experts_host.stream);
  s.peer_stage.release();
  if (s.prefetch.event) (void)cudaEventDestroy(s.prefetch.event);
  s.prefetch.event = nullptr;
  s.prefetch.reset_markers();
  // The look-ahead's device arrays are among the allocations.
  if (s.prefetch.host_ids) (void)cudaFreeHost(s.prefetch.host_ids);
  s.prefetch.ids = s.prefetch.host_ids = s.prefetch.host_view = nullptr;
  s.prefetch.weights = nullptr;
  s.prefetch.entries = 0;
  // Follows the waits above, because queued uploads may read from the staging memory until then.
  s.staging.reset();
  for (std::vector<cudaEvent_t>* events : {&s.ring.ready, &s.ring.free}) {
    for (cudaEvent_t e : *events)
      if (e) (void)cudaEventDestroy(e);
    // Empty lists are what makes start_experts create the events again on the next set-up.
    events->clear();
  }
  if (s.copy_stream) (void)cudaStreamDestroy(s.copy_stream);
  s.copy_stream = nullptr;
  for (float*& buffer : s.handoff) {
    if (buffer) (void)cudaFreeHost(buffer);
    buffer = nullptr;
  }
  s.handoff_tokens = 0;
  for (int i = 0; i < 2; ++i) {
    if (s.ple.host[i]) (void)cudaFreeHost(s.ple.host[i]);
    if (s.ple.uploaded[i]) (void)cudaEventDestroy(s.ple.uploaded[i]);
    s.ple.host[i] = nullptr;
    s.ple.uploaded[i] = nullptr;
    s.ple.fallback[i] = {};
    s.ple.keys[i] = {};
  }
  if (s.ple.order) (void)cudaEventDestroy(s.ple.order);
  s.ple.order = nullptr;
  s.ple.rows = s.ple.work = nullptr;  // among the allocations or in the lent block
  s.ple.tokens = s.ple.pass = s.ple.device_tokens = 0;
  // Each device block is freed once through this list. The assignments that follow only clear
  // pointers that led into those blocks or into lent memory.
  for (void* p : s.allocations) (void)cudaFree(p);
  s.route_counts = nullptr;
  s.route_entries = 0;
  s.counting = false;
  s.allocations.clear();
  s.two_pass_check = TwoPassCheckBuffers{};
  s.ring.slots.clear();
  s.ring.used.clear();
  s.ring.order.clear();
  s.residual = s.rows_out = nullptr;
  s.token_ids = nullptr;
  s.token_id_capacity = 0;
  s.token_ids_host.clear();
  s.layer_scratch = nullptr;
  s.layer_scratch_bytes = 0;
  s.moe = MoeRegions{};
  s.gemm_half = nullptr;
  s.gemm_cublas = nullptr;
  s.borrowed = false;
  s.gemm.reset();
  s.layers = LayerRegions{};
  s.attn = AttnRegions{};
  s.main_stream = nullptr;
  // The caller's current card is restored only if it could be read at the start.
  if (known) (void)cudaSetDevice(previous);
}

// stop must come first: the state's destructor is defaulted and does not free the CUDA memory that
// it holds as raw pointers. Pointers into the old state are invalid afterwards.
void Prefill::reset() {
  stop();
  state_ = std::make_unique<PrefillState>();
  stats_ = PrefillStats{};
}

// reset replaces the whole state, so the peer settings are saved before and set again after it.
// The share is moved out and back, which keeps its buffers on the peer card alive instead of
// building them again.
void Prefill::reset_keeping_peer_side() {
  PrefillState& was = state();
  std::unique_ptr<PeerShareSlot> share = std::move(was.peer_share);
  const int32_t share_on = was.peer_share_enabled;
  const core::PeerExperts* tier = was.peer_tier;
  const std::vector<int32_t>* stage_slots = was.stage_slots;
  core::ExpertCache* stage_cache = was.stage_cache;
  const int32_t stage_device = was.stage_device;
  reset();
  set_peer_tier(tier);
  set_stage_experts(stage_slots, stage_cache, stage_device);
  set_peer_share_enabled(share_on);
  state().peer_share = std::move(share);
  // The layer range belongs to the reader and not to the state, so reset leaves it alone; this
  // sets it back to all layers with no next reader.
  set_layer_range(0, -1, nullptr);
}

}  // namespace trevik::models::qwen4exp
