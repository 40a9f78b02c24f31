// The layer split's set-up: the far model of each hop, the mapped hand-off blocks, the session
// cards of the further cards, and the byte figures of a split.
#include "dense/split.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstring>

#include "dense/model.h"
#include "dense/session.h"
#include "kernels/attention/gqa_prompt.h"
#include "kernels/wgemm/window_gemm.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq_host.h"

namespace trevik::dense {

namespace {

// Every card of a layer split plans its attention splits, its MMQ products' stream-k split and
// its window products' K split by the main card's SM count, so that a far card with another count
// sums in the main card's order.
void plan_as(int32_t home_device) {
  // Runs only once a SplitCard::open has succeeded, on both of its success paths, so a hop that
  // fails to open leaves the planning device as it was.
  kernels::gqa_set_plan_device(home_device);
  prefill::mmq::mmq_set_plan_device(home_device);
  kernels::wgemm::wgemm_set_sm_device(home_device);
}

// Accepts a null pointer, which counts as no drafter, so callers can pass an optional drafter
// unchecked.
bool block_drafting(const BlockDrafterWeights* d) {
  return d != nullptr && d->present != 0;
}

}  // namespace

// Falls back to device 0 when the query fails and clears the stored CUDA error, so a later error
// check doesn't pick it up.
int32_t current_device() {
  int d = 0;
  if (cudaGetDevice(&d) != cudaSuccess) {
    cudaGetLastError();
    return 0;
  }
  return d;
}

// Hands out a reference to one process-wide object, built on first use. A change made through it
// is seen by every later prompt_split_bytes call.
PromptSplitSizes& prompt_split_sizes() {
  static PromptSplitSizes sizes;
  return sizes;
}

// Counts 4096-row chunks: the window plus 256 rows, rounded up to whole chunks, plus one. A window
// of 3840 gives 8191 / 4096 + 1 = 2, and 3841 gives 3. A drafter that isn't present still gets a
// length if its window is positive.
int32_t split_ring_length(const BlockDrafterWeights* drafter) {
  if (!drafter || (drafter->present == 0 && drafter->sliding_window <= 0)) return 0;
  return (drafter->sliding_window + 4351) / 4096 + 1;
}

// Must agree with the near_block that SplitCard::open allocates: two staging buffers of n_embd *
// 8192 bytes, plus a ring of split_ring_length + 1 chunks. With n_embd 1024 and ring length 2, the
// base is 16 MiB and the total 64 MiB.
uint64_t Config::layer_split_bytes(const BlockDrafterWeights* drafter) const {
  const uint64_t base = static_cast<uint64_t>(n_embd) * 16384;
  if (!block_drafting(drafter)) return base;
  return base * static_cast<uint64_t>(split_ring_length(drafter) + 2);
}

uint64_t Config::prompt_split_bytes(const BlockDrafterWeights* drafter, int64_t max_context) const {
  if (max_context <= prompt_split_sizes().threshold) return 0;
  return layer_split_bytes(drafter);
}

model::SplitSpec layer_split_spec(const Config& config, const ModelSettings& settings,
                                  const BlockDrafterWeights& drafter, const std::vector<uint64_t>& layer_bytes,
                                  uint64_t head_bytes, int cards) {
  // Multiplier for per-session memory. With a KV pool the state is counted once, however many
  // sessions there are; otherwise a session count below one still counts as one.
  const uint64_t m = settings.kv_pool ? 1 : static_cast<uint64_t>(std::max(settings.sessions, 1));
  const int32_t format = kv_format(settings);
  const uint64_t S = static_cast<uint64_t>(config.ssm_d_state), Vh = static_cast<uint64_t>(config.ssm_dt_rank);
  const uint64_t C = static_cast<uint64_t>(config.conv_channels()), E = static_cast<uint64_t>(config.n_embd);
  model::SplitSpec spec;
  spec.layer_bytes.assign(static_cast<size_t>(config.n_layer), 0);
  for (int32_t i = 0; i < config.n_layer; ++i) {
    const bool attention = config.layer_kinds[static_cast<size_t>(i)] == 1;
    // Attention state grows with the resident cells of the context, while the state of other
    // layers has a fixed size. With C = 100, Vh = 4 and S = 16 the latter is 8 * (300 + 1024) =
    // 10592 bytes.
    const uint64_t state =
        attention ? static_cast<uint64_t>(resident_cells(settings.max_context, settings.kv_resident)) *
                            config.cell_bytes(format) +
                        1024
                  : 8 * (3 * C + Vh * S * S);
    // A layer_bytes list shorter than the model is allowed; the layers past its end count as
    // having no weights.
    const uint64_t weights = static_cast<size_t>(i) < layer_bytes.size() ? layer_bytes[static_cast<size_t>(i)] : 0;
    spec.layer_bytes[static_cast<size_t>(i)] = weights + state * m;
  }
  uint64_t b = 0, t = 0;
  if (settings.drafter == 2 && drafter.present) {
    const uint64_t L = drafter.layers.size();
    b = 4 * (L * static_cast<uint64_t>(drafter.sliding_window + 256) * static_cast<uint64_t>(drafter.head_dim) *
                 static_cast<uint64_t>(drafter.n_head_kv) +
             (4 * E + 16 + 512) * 8);
  }
  if (settings.drafter == 1)
    t = (static_cast<uint64_t>(settings.max_context) * static_cast<uint64_t>(config.n_head_kv) *
             static_cast<uint64_t>(config.head_dim) +
         35 * E) *
            4 +
        8192;
  const uint64_t v = config.fixed_bytes(settings.max_context, format, settings.kv_resident);
  // Sized for at least two cards even if fewer are passed. The E * 16384 term equals the two
  // landing buffers that open allocates as far_block.
  spec.card_fixed.assign(static_cast<size_t>(std::max(cards, 2)), v + E * 16384);
  // Entry 0 is overwritten because the main card also carries the staging buffers and ring, the
  // vocabulary-sized and drafter buffers once per counted session, and head_bytes once. At most
  // one of t and b is nonzero, since each needs a different drafter setting.
  spec.card_fixed[0] = v + config.layer_split_bytes(&drafter) +
                       (128 * static_cast<uint64_t>(config.n_vocab) + 16384 + t + b) * m + head_bytes;
  return spec;
}

// Settings and weights are changed in local copies, so the near model and the caller keep theirs.
// The drafter is switched off here, which is why open passes its kind on separately through
// chain_drafter. An end of 0 is handed on unresolved.
std::unique_ptr<Model> create_far_model(const Model& near, const Weights& far_weights, ModelSettings s,
                                        int32_t first, int32_t end, std::string& error) {
  s.first_layer = first;
  s.end_layer = end;
  s.draft_wanted = 0;
  s.drafter = 0;
  s.vision = 0;
  s.kv_pool = 0;
  s.vision_section = {};
  Weights w = far_weights;
  w.output = near.weights.output;
  w.block_drafter = BlockDrafterWeights{};
  return create_model(near, w, s, error);
}

// A 256-byte head for the flags, then n_embd * 256 bytes for the incoming rows, as much for the
// outgoing rows and as much again per tap. With n_embd 1024 and 3 taps that is 256 + 5 * 262144 =
// 1310976 bytes.
uint64_t stage_link_bytes(int64_t n_embd, size_t taps) {
  return 256 + static_cast<uint64_t>(n_embd) * 256 * (taps + 2);
}

// Also cleans up after an open that stopped halfway, so each handle is tested before release.
// Events 4 to 10 and the chunk events belong to the far card, events 0 to 3 to the near one, and
// each group is destroyed with its own device current. The model goes while link, which it points
// to, is still alive.
SplitCard::~SplitCard() {
  if (device >= 0) {
    core::DeviceScope on(device);
    cudaDeviceSynchronize();
    for (int i = 4; i < 11; ++i)
      if (events[i]) cudaEventDestroy(events[i]);
    for (cudaEvent_t e : chunk_events) cudaEventDestroy(e);
    chunk_events.clear();
    if (far_copy) cudaStreamDestroy(far_copy);
    if (model) delete_model(model);
    model = nullptr;
    if (far_block) cudaFree(far_block);
  }
  if (near_device >= 0) {
    core::DeviceScope on(near_device);
    cudaDeviceSynchronize();
    if (near_copy) cudaStreamDestroy(near_copy);
    for (int i = 0; i < 4; ++i)
      if (events[i]) cudaEventDestroy(events[i]);
    if (near_block) cudaFree(near_block);
  }
  far_copy = near_copy = nullptr;
  far_block = near_block = ring = nullptr;
  // Page-locked memory goes last, after both cards have been synchronized, because copies still in
  // flight could be using it.
  for (void* p : {link_block, pinned_rows[0], pinned_rows[1], pinned_taps})
    if (p) cudaFreeHost(p);
  link_block = pinned_rows[0] = pinned_rows[1] = pinned_taps = nullptr;
  cudaGetLastError();
}

// Only ever grows the list. After a failure the events already made stay in it, so a later call
// carries on from there and the destructor frees them.
bool SplitCard::grow_chunk_events(size_t count) {
  if (chunk_events.size() >= count) return true;
  core::DeviceScope on(device);
  while (chunk_events.size() < count) {
    cudaEvent_t e = nullptr;
    if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
      cudaGetLastError();
      return false;
    }
    chunk_events.push_back(e);
  }
  return true;
}

// j counts among this card's own taps, not the drafter's full list. With taps_here 3, slot 1, j 2
// and chunk 4096 the row is 5 * 4096 = 20480, at two bytes a value. With 4096-row chunks, slot
// must stay below the ring length, as pinned_taps holds no more.
void* SplitCard::tap_slot(int32_t j, int64_t slot, int64_t chunk, int64_t n_embd) const {
  const int64_t row = (slot * taps_here + j) * chunk;
  return static_cast<char*>(pinned_taps) + static_cast<size_t>(row) * static_cast<size_t>(n_embd) * 2;
}

void delete_split_card(SplitCard* card) {
  delete card;
}

// Deleting out of line lets code that holds the owning pointer do without the full SplitCard
// definition.
void SplitCardDelete::operator()(SplitCard* card) const {
  delete_split_card(card);
}

// Call with the near model's card current, since that device is recorded as near_device and later
// receives the staging block. On failure it returns without undoing anything; the destructor
// releases what was made.
bool SplitCard::open(Model& near, int32_t far_device, int32_t first, const Weights& far_weights,
                     std::string& error, int32_t end) {
  near_device = current_device();
  device = far_device;
  first_layer = first;
  max_context = near.settings.max_context;
  // The main model reads the targets from its drafter. A far model has its drafter setting
  // cleared, so when it is the near side of the next hop it takes them from the link that feeds
  // it.
  const std::vector<int32_t>& targets = near.settings.drafter == 2 ? near.weights.block_drafter.target_layers
                                        : near.stage_link             ? near.stage_link->taps
                                                                      : std::vector<int32_t>{};
  const int32_t last = end > 0 ? end : near.n_layer;
  // Counts the targets in the half-open range from first to last: targets 2, 9 and 17 with first 8
  // and last 16 give 1.
  taps_here = static_cast<int32_t>(
      std::count_if(targets.begin(), targets.end(), [&](int32_t e) { return first <= e && e < last; }));

  core::DeviceScope on(far_device);
  std::unique_ptr<Model> made = create_far_model(near, far_weights, near.settings, first, end, error);
  if (!made) return false;
  model = made.release();
  model->home_device = near.home_device;
  const int32_t top = near.n_layer - 1;
  model->chain_drafter = near.stage_link ? near.chain_drafter : near.settings.drafter;
  const bool block = near.stage_link ? near.chain_drafter == 2 && near.chain_ring > 0
                                     : near.settings.drafter == 2 && near.weights.block_drafter.present != 0;
  const int32_t ring_length =
      !block ? 0 : near.stage_link ? near.chain_ring : split_ring_length(&near.weights.block_drafter);
  model->chain_ring = ring_length;
  // Needs the card that runs the model's last layer, and then either drafter kind 1 or a tap on
  // that layer.
  model->final_rows = last == near.n_layer && (model->chain_drafter == 1 ||
                                               std::find(targets.begin(), targets.end(), top) != targets.end());
  if (!model->prepare_prompt(error)) return false;
  if (!grow_chunk_events(2)) {
    error = "cannot create CUDA events";
    return false;
  }
  // At the two bytes a value used for the tap rows, this is one chunk of 4096 rows.
  const size_t rows_bytes = static_cast<size_t>(near.n_embd) * 8192;
  // Rows of 4096-token chunks: the drafter's ring holds L + 1 of them on the main card, the
  // page-locked tap rows L per tap.
  tap_rows = block ? static_cast<int64_t>(taps_here) * ring_length * 4096 : 0;
  for (void*& p : pinned_rows)
    if (cudaHostAlloc(&p, rows_bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      p = nullptr;
      error = "out of page-locked memory for its buffers";
      return false;
    }
  if (tap_rows > 0 && cudaHostAlloc(&pinned_taps, static_cast<size_t>(tap_rows) * near.n_embd * 2,
                                    cudaHostAllocPortable) != cudaSuccess) {
    cudaGetLastError();
    pinned_taps = nullptr;
    error = "out of page-locked memory for its buffers";
    return false;
  }
  // The main card's hop: landing buffers on the far card and, on the main card, the staging
  // buffers with the drafter's ring behind them, and the copy streams and events of the
  // overlapped hand-off.
  if (near.stage_link) {
    // A near model that already has a stage link is itself a far card. Such later hops end here
    // with no landing or staging buffers, ring, copy streams or hand-off events.
    plan_as(near.home_device);
    return true;
  }
  if (cudaMalloc(&far_block, 2 * rows_bytes) != cudaSuccess) {
    cudaGetLastError();
    far_block = nullptr;
    error = "out of device memory for its landing buffers";
    return false;
  }
  landing[0] = far_block;
  landing[1] = static_cast<char*>(far_block) + rows_bytes;
  // A slot whose creation fails is reset to null, so the destructor skips it and still frees the
  // ones made before it.
  auto streams_and_events = [](cudaStream_t& stream, cudaEvent_t* first, int count) {
    if (cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) != cudaSuccess) {
      stream = nullptr;
      return false;
    }
    for (int i = 0; i < count; ++i)
      if (cudaEventCreateWithFlags(&first[i], cudaEventDisableTiming) != cudaSuccess) {
        first[i] = nullptr;
        return false;
      }
    return true;
  };
  if (!streams_and_events(far_copy, events + 4, 7)) {
    cudaGetLastError();
    error = "cannot create its streams and events";
    return false;
  }
  core::DeviceScope back(near_device);
  ring_rows = block ? static_cast<int64_t>(ring_length + 1) * 4096 : 0;
  const size_t near_bytes = 2 * rows_bytes + static_cast<size_t>(ring_rows) * near.n_embd * 4;
  if (cudaMalloc(&near_block, near_bytes) != cudaSuccess) {
    cudaGetLastError();
    near_block = nullptr;
    ring_rows = 0;
    error = "out of device memory for its buffers on the main card";
    return false;
  }
  staging[0] = near_block;
  staging[1] = static_cast<char*>(near_block) + rows_bytes;
  // The ring is a pointer into near_block and is never freed on its own.
  if (block) ring = static_cast<char*>(near_block) + 2 * rows_bytes;
  if (!streams_and_events(near_copy, events, 4)) {
    cudaGetLastError();
    error = "cannot create its streams and events";
    return false;
  }
  plan_as(near.home_device);
  return true;
}

// The model's own fields are written only after the last step that can fail, so a failed attach
// leaves them unchanged and the local owner destroys the card.
bool Model::attach_split_card(int32_t far_device, int32_t first, const Weights& far_weights, std::string& error,
                              int32_t end) {
  const int32_t buffers_on = current_device();
  const std::string prefix = settings.name + ": the layer split on CUDA" + std::to_string(far_device) + ": ";
  std::unique_ptr<SplitCard, SplitCardDelete> card(new SplitCard);
  std::string cause;
  if (!card->open(*this, far_device, first, far_weights, cause, end)) {
    error = prefix + cause;
    return false;
  }
  StageLink& link = card->link;
  // Keeps every tap from first onward, including those of later cards, because the next hop builds
  // its list from this one. Targets 2, 9, 17 with first 8 give taps 9 and 17 and first_tap 1; a
  // next card starting at 16 then gets 1 + 1 = 2. This indexing relies on ascending targets.
  if (settings.drafter == 2) {
    const std::vector<int32_t>& t = weights.block_drafter.target_layers;
    for (size_t k = 0; k < t.size(); ++k) {
      if (t[k] < first) continue;
      if (link.taps.empty()) link.first_tap = static_cast<int32_t>(k);
      link.taps.push_back(t[k]);
    }
  } else if (stage_link) {
    for (size_t k = 0; k < stage_link->taps.size(); ++k) {
      if (stage_link->taps[k] < first) continue;
      if (link.taps.empty()) link.first_tap = static_cast<int32_t>(k) + stage_link->first_tap;
      link.taps.push_back(stage_link->taps[k]);
    }
  }
  const uint64_t bytes = stage_link_bytes(n_embd, link.taps.size());
  void* alias = nullptr;
  if (cudaHostAlloc(&card->link_block, bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess ||
      cudaHostGetDevicePointer(&alias, card->link_block, 0) != cudaSuccess) {
    cudaGetLastError();
    error = prefix + "out of page-locked memory for its hand-off";
    return false;
  }
  std::memset(card->link_block, 0, bytes);
  // host_flags and flags are the same memory, seen through the host address and the device
  // address.
  link.host_flags = static_cast<unsigned*>(card->link_block);
  link.flags = static_cast<unsigned*>(alias);
  link.in_rows = static_cast<char*>(alias) + 256;
  link.out_rows = static_cast<char*>(alias) + 256 + static_cast<uint64_t>(n_embd) * 256;
  // A far model keeps the link that feeds it; only a model without one adopts the new link. These
  // pointers survive the move into layer_split, because the card itself stays at its heap address.
  if (!stage_link) stage_link = &link;
  card->model->stage_link = &link;
  next_part = card->model;
  next_device = far_device;
  const int32_t last = end < 1 ? n_layer : end;
  platform::log_info("trevik dense",
                     "layer split: CUDA%d runs layers %d-%d of every window and prompt chunk; its products planned "
                     "as CUDA%d's (buffers on CUDA%d)",
                     far_device, first, last - 1, home_device, buffers_on);
  layer_split = std::move(card);
  return true;
}

// Entry i of each list describes card i, with the main card at 0, whose first layer and weights
// aren't read. If a hop fails, the ones attached before it stay in place.
bool attach_split_chain(Model& main, const std::vector<int32_t>& devices, const std::vector<int32_t>& first_layers,
                        const std::vector<const Weights*>& weights, std::string& error) {
  const size_t cards = devices.size();
  Model* near = &main;
  for (size_t i = 1; i < cards && near != nullptr; ++i) {
    // Each hop needs its near card current, because open takes the near device from the CUDA
    // state. Every exit sets the main card again.
    if (cudaSetDevice(devices[i - 1]) != cudaSuccess) {
      cudaGetLastError();
      error = main.settings.name + ": cannot use CUDA" + std::to_string(devices[i - 1]);
      cudaSetDevice(devices[0]);
      return false;
    }
    // A card stops where the next one starts, and the last gets 0, meaning through the final
    // layer. First layers 0, 12, 24 give card 1 an end of 24 and card 2 an end of 0.
    const int32_t end = i + 1 < cards ? first_layers[i + 1] : 0;
    if (!near->attach_split_card(devices[i], first_layers[i], *weights[i], error, end)) {
      cudaSetDevice(devices[0]);
      return false;
    }
    near = near->next_part;
  }
  cudaSetDevice(devices[0]);
  return true;
}

// Walks the model chain and the session's card list in step, adding one session card per hop; a
// model without a split adds none and succeeds.
bool open_split_session_cards(Model& main, SessionCard& main_card, std::string& error) {
  Model* m = &main;
  SessionCard* card = &main_card;
  while (m->layer_split) {
    if (card->next) {
      error = main.settings.name + ": the session already has its further cards";
      return false;
    }
    SessionCard* further = new SessionCard;
    // Linked before its set-up, so a card whose set-up fails can still be reached from main_card.
    card->next = further;
    further->device = m->next_device;
    core::DeviceScope on(m->next_device);
    if (!setup_session_card(*m->next_part, *further, error)) return false;
    m = m->next_part;
    card = further;
  }
  return true;
}

}  // namespace trevik::dense
