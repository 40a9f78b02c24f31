// The prompt split: the second card's set-up and warm-up, and the prompt read that runs the
// layers from m of chunk f there while the main card runs the layers below m of chunk f + 1.
#include "dense/prompt_split.h"

#include <algorithm>
#include <cstring>

#include "dense/model.h"
#include "dense/split.h"
#include "kernels/attention/gqa_prompt.h"
#include "platform/gpu/device_scope.h"
#include "prefill/mmq/mmq_host.h"
#include "platform/log.h"

namespace trevik::dense {

namespace {

constexpr const char* kTag = "trevik dense";

// Stops at the first failure, with that slot nulled and the CUDA error cleared. Events made before
// it stay in the array, for destroy_events to collect.
bool make_events(cudaEvent_t* e, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (cudaEventCreateWithFlags(&e[i], cudaEventDisableTiming) != cudaSuccess) {
      e[i] = nullptr;
      cudaGetLastError();
      return false;
    }
  return true;
}

// Null slots are skipped, so this also works on an array that make_events filled only in part.
void destroy_events(cudaEvent_t* e, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (e[i]) cudaEventDestroy(e[i]);
    e[i] = nullptr;
  }
}

void destroy_stream(cudaStream_t& s) {
  if (s) {
    // Drains the stream first, so that no copy queued on it still uses buffers the caller frees
    // next.
    cudaStreamSynchronize(s);
    cudaStreamDestroy(s);
  }
  s = nullptr;
}

// Floats of one GDN layer's recurrent state. With a state size of 128, rank 64 and 2 groups it is
// 128 * (64 + 4) * 3 = 26,112 plus 128 * 64 * 128 = 1,048,576, in all 1,074,688. The factors are
// widened first so that the product does not overflow 32 bits.
int64_t rec_floats_of(const Config& c) {
  return static_cast<int64_t>(c.ssm_d_state) * (c.ssm_dt_rank + 2 * static_cast<int64_t>(c.ssm_n_group)) * 3 +
         static_cast<int64_t>(c.ssm_d_state) * c.ssm_dt_rank * c.ssm_d_state;
}

uint64_t kv_width(const Config& c) {
  return static_cast<uint64_t>(c.n_head_kv) * static_cast<uint64_t>(c.head_dim);
}

// Bytes of one position of one attention layer's far cells.
uint64_t position_bytes(const Config& c, bool int8) {
  const uint64_t t = kv_width(c);
  // With 4 heads of 128, t is 512. Int8 cells take 512 bytes each for K and V plus 2 bytes of
  // scale per 64 values, 1,056 in all; otherwise each value takes 2 bytes, which makes 2,048.
  return int8 ? 2 * t + (t / 64) * 4 : 4 * t;
}

// Gives each token the same position on all three axes: 2 rows from 100 become 100, 100, 100, 101,
// 101, 101.
std::vector<int32_t> chunk_positions(int64_t rows, int64_t first) {
  std::vector<int32_t> p(static_cast<size_t>(3 * rows));
  for (int64_t j = 0; j < rows; ++j)
    for (int a = 0; a < 3; ++a) p[static_cast<size_t>(3 * j + a)] = static_cast<int32_t>(first + j);
  return p;
}

}  // namespace

// Also runs on a split that open_prompt_split gave up halfway, which is why each handle is tested.
// The cards' work is drained before the page-locked buffers are freed, since queued copies may
// still read or write them.
PromptSplit::~PromptSplit() {
  if (device >= 0) {
    core::DeviceScope on(device);
    // Waits for everything on the second card before its events, model and arena go away.
    cudaDeviceSynchronize();
    destroy_events(rows_landed, 2);
    destroy_events(rows_taken, 2);
    destroy_events(chunk_done, 2);
    destroy_events(cells_filled, 2);
    destroy_events(&state_out, 1);
    destroy_events(chunk_events.data(), chunk_events.size());
    destroy_stream(far_copy);
    destroy_stream(cells_out);
    card.release();
    if (model) delete_model(model);
    model = nullptr;
    arena.release();
  }
  if (near_device >= 0) {
    core::DeviceScope on(near_device);
    // Destroying this stream waits for its last copies out of the page-locked buffers that are
    // freed further down.
    destroy_stream(cells_in);
    destroy_events(rows_sent, 2);
    destroy_events(cells_free, 2);
    destroy_events(&state_landed, 1);
    if (ring) cudaFree(ring);
    ring = nullptr;
  }
  if (pinned_taps) cudaFreeHost(pinned_taps);
  pinned_taps = nullptr;
  for (void*& p : pinned_rows)
    if (p) cudaFreeHost(p), p = nullptr;
  for (void*& p : cell_buffers)
    if (p) cudaFreeHost(p), p = nullptr;
  if (state_buffer) cudaFreeHost(state_buffer);
  state_buffer = nullptr;
  staged.close();
  cudaGetLastError();
}

void PromptSplitDelete::operator()(PromptSplit* split) const {
  delete split;
}

// Decides how many chunks go through both cards; the rest form the tail on the main card. The last
// full chunk stays in the tail along with any partial one. For n = 10,000 and chunk = 4,096 there
// are 3 chunks, the last of 1,808 rows, and 1 is pipelined; for n = 12,288 the last chunk is full
// and 2 are pipelined. A single chunk gives 0.
PromptSplitPlan prompt_split_plan(int64_t n, int64_t chunk) {
  PromptSplitPlan p;
  if (n <= 0 || chunk <= 0) return p;
  p.chunks = (n + chunk - 1) / chunk;
  p.last_rows = n - chunk * (p.chunks - 1);
  p.pipelined = std::max<int64_t>(p.last_rows == chunk ? p.chunks - 1 : p.chunks - 2, 0);
  return p;
}

// Appends one entry per attention layer, even when that layer gets no positions, so index i means
// the same layer on both cards. The first `first_attention` of these layers get `below` positions
// and the others `above`; a count of 0 leaves their planes null.
bool carve_cells(DeviceArena& arena, SessionCard& card, const Config& config, bool int8, int32_t first_attention,
                 int64_t above, int64_t below) {
  const uint64_t t = kv_width(config);
  int32_t i = 0;
  for (int32_t layer = 0; layer < config.n_layer; ++layer) {
    if (config.layer_kinds[static_cast<size_t>(layer)] != 1) continue;
    const uint64_t f = t * static_cast<uint64_t>(i < first_attention ? below : above);
    ++i;
    kernels::KvInt8 planes;
    void* k = nullptr;
    void* v = nullptr;
    if (f > 0 && int8) {
      planes.k = arena.carve(f);
      planes.v = arena.carve(f);
      // Two bytes of scale for every 64 values: 1,000 positions of 512 values need 16,000 bytes
      // per scale plane.
      planes.k_scale = arena.carve(f / 64 * 2);
      planes.v_scale = arena.carve(f / 64 * 2);
      if (!planes.v_scale) return false;
    } else if (f > 0) {
      k = arena.carve(2 * f);
      v = arena.carve(2 * f);
      if (!v) return false;
    }
    card.kv_planes.push_back(planes);
    card.k_layers.push_back(k);
    card.v_layers.push_back(v);
    card.kv_stream.push_back(kernels::KvFar{});
  }
  return true;
}

// Lists the copies for positions a to a + n - 1 of the attention layers from first_attention on,
// one entry per plane. The order is fixed, which lets the reader pack the planes back to back and
// unpack them by walking the same list.
void cell_copy_list(std::vector<CellCopy>& out, const Config& config, bool int8, const SessionCard& near,
                    const SessionCard& far, int32_t first_attention, int64_t a, int64_t n) {
  out.clear();
  const uint64_t t = kv_width(config);
  const uint64_t rows = static_cast<uint64_t>(n), at = static_cast<uint64_t>(a);
  auto add = [&](void* near_plane, void* far_plane, uint64_t row_bytes, uint64_t pitch) {
    // The near planes may have a row stride wider than a row, while the far ones are packed. With
    // a = 100, 512-byte rows and a stride of 2,048, the near address is 204,800 bytes in and the
    // far one 51,200. A stride of 0 means packed rows on both sides.
    const uint64_t p = pitch > 0 ? pitch : row_bytes;
    out.push_back({static_cast<char*>(near_plane) + at * p, static_cast<char*>(far_plane) + at * row_bytes,
                   row_bytes, rows, p});
  };
  // Layers below first_attention have no cells on the second card, so the list starts after them.
  for (size_t j = static_cast<size_t>(std::max(first_attention, 0)); j < near.kv_planes.size() && j < far.kv_planes.size();
       ++j) {
    const uint64_t pitch = static_cast<uint64_t>(std::max<int64_t>(near.kv_planes[j].row_stride, 0));
    if (int8) {
      add(near.kv_planes[j].k, far.kv_planes[j].k, t, pitch);
      add(near.kv_planes[j].v, far.kv_planes[j].v, t, pitch);
      add(near.kv_planes[j].k_scale, far.kv_planes[j].k_scale, t / 64 * 2, pitch);
      add(near.kv_planes[j].v_scale, far.kv_planes[j].v_scale, t / 64 * 2, pitch);
    } else {
      add(near.k_layers[j], far.k_layers[j], 2 * t, pitch);
      add(near.v_layers[j], far.v_layers[j], 2 * t, pitch);
    }
  }
}

// Builds the split in place and returns null with `error` set when a step fails. The unique_ptr
// owns the half-built object throughout, so an early return releases what was made so far through
// the destructor.
std::unique_ptr<PromptSplit> open_prompt_split(Model& main, int32_t far_device, int32_t first_layer,
                                               const Weights& far_weights, std::string& error) {
  auto split = std::make_unique<PromptSplit>();
  PromptSplit& p = *split;
  const std::string prefix = "CUDA" + std::to_string(far_device) + ": ";
  auto fail = [&](const std::string& cause) {
    error = prefix + cause;
    return std::unique_ptr<PromptSplit>();
  };
  p.near_device = current_device();
  p.first_layer = first_layer;
  p.max_context = main.settings.max_context;
  p.chunk_rows = prompt_split_sizes().chunk_rows;
  // Layer kind 1 counts as attention and any other kind as GDN. These counts later give the index
  // of the first far layer in each list.
  for (int32_t i = 0; i < first_layer && i < main.n_layer; ++i)
    ++(main.layer_kinds[static_cast<size_t>(i)] == 1 ? p.attn_below : p.gdn_below);
  const bool int8 = main.settings.kv_int8 != 0;
  const int64_t rec_floats = rec_floats_of(main);
  const uint64_t n_attn = static_cast<uint64_t>(main.attention_layers());
  const uint64_t n_gdn = static_cast<uint64_t>(main.gdn_layers());
  const uint64_t E = static_cast<uint64_t>(main.n_embd), rows = static_cast<uint64_t>(p.chunk_rows);
  const uint64_t row_bytes = 2 * E * rows;
  const uint64_t far_attn = n_attn - static_cast<uint64_t>(p.attn_below);
  {
    core::DeviceScope on(far_device);
    // Set before anything is allocated there, because the destructor cleans up the second card
    // only when this is not negative.
    p.device = far_device;
    // The second card runs one prompt at a time: one session of short windows, no drafter.
    ModelSettings s = main.settings;
    // The far model's own session can stay short because the cells used by the split are carved
    // separately, from p.arena, for p.max_context positions.
    s.max_context = 4096;
    s.sessions = 1;
    s.spec = 0;
    std::string cause;
    std::unique_ptr<Model> made = create_far_model(main, far_weights, s, 0, 0, cause);
    if (!made) return fail(cause);
    p.model = made.release();
    p.model->home_device = main.home_device;
    if (!p.model->prepare_prompt(cause)) return fail(cause);

    p.card.device = far_device;
    p.card.rec_floats = rec_floats;
    // Room for the far attention cells over the full context, the recurrent states of all GDN
    // layers and two landing buffers. Beyond the carved sizes it leaves 1,024 bytes per attention
    // layer and 4,096 bytes overall, so a new carve below needs its bytes added here.
    const uint64_t D = far_attn * position_bytes(main, int8) * static_cast<uint64_t>(p.max_context) +
                       4 * (n_attn * 256 + n_gdn * static_cast<uint64_t>(rec_floats)) + 2 * row_bytes + 4096;
    if (!p.arena.reset(D)) return fail(std::to_string(D >> 20) + " MiB of cells do not fit");
    if (n_gdn > 0) {
      // States are carved for all GDN layers, including those that run only on the main card, so
      // that one offset, gdn_below * rec_floats, finds the first far state on both cards.
      p.card.rec_state = static_cast<float*>(p.arena.carve(n_gdn * static_cast<uint64_t>(rec_floats) * 4));
      p.card.rec_base = p.card.rec_state;
      p.card.rec_layers = static_cast<int32_t>(n_gdn);
    }
    // Zero positions below the split: the main card alone keeps those layers' cells.
    if (!carve_cells(p.arena, p.card, main, int8, p.attn_below, p.max_context, 0))
      return fail("its cells do not fit their arena");
    p.landing[0] = p.arena.carve(row_bytes);
    p.landing[1] = p.arena.carve(row_bytes);
    if (!p.landing[1]) return fail("its buffers do not fit their arena");
    const bool made_streams = cudaStreamCreateWithFlags(&p.card.stream, cudaStreamNonBlocking) == cudaSuccess &&
                              cudaStreamCreateWithFlags(&p.far_copy, cudaStreamNonBlocking) == cudaSuccess &&
                              cudaStreamCreateWithFlags(&p.cells_out, cudaStreamNonBlocking) == cudaSuccess;
    if (!made_streams || !make_events(p.rows_landed, 2) || !make_events(p.rows_taken, 2) ||
        !make_events(p.chunk_done, 2) || !make_events(p.cells_filled, 2) || !make_events(&p.state_out, 1)) {
      cudaGetLastError();
      return fail("cannot create its streams and events");
    }
  }
  // The scope of the second card has ended, so this stream and these events belong to the main
  // card.
  if (cudaStreamCreateWithFlags(&p.cells_in, cudaStreamNonBlocking) != cudaSuccess ||
      !make_events(p.rows_sent, 2) || !make_events(p.cells_free, 2) || !make_events(&p.state_landed, 1)) {
    cudaGetLastError();
    return fail("cannot create its streams and events");
  }
  // One chunk's worth of far cells, in two buffers because chunks alternate between them. The
  // states need one buffer, as they cross only once, at the end of the pipelined part.
  p.cell_bytes = far_attn * position_bytes(main, int8) * rows;
  p.state_bytes = (n_gdn - static_cast<uint64_t>(p.gdn_below)) * static_cast<uint64_t>(rec_floats) * 4;
  // Portable memory counts as page-locked for both cards, which both copy through it. A size of 0
  // succeeds and leaves the pointer null, as when no GDN layer lies above the split.
  auto pinned = [](void*& to, uint64_t bytes) {
    if (bytes == 0) return true;
    if (cudaHostAlloc(&to, bytes, cudaHostAllocPortable) == cudaSuccess) return true;
    to = nullptr;
    cudaGetLastError();
    return false;
  };
  if (!pinned(p.state_buffer, p.state_bytes) || !pinned(p.cell_buffers[0], p.cell_bytes) ||
      !pinned(p.cell_buffers[1], p.cell_bytes) || !pinned(p.pinned_rows[0], row_bytes) ||
      !pinned(p.pinned_rows[1], row_bytes)) {
    error = "out of page-locked memory for its hand-off";
    return nullptr;
  }
  // The block drafter's taps on the second card: its rows after those layers wait page-locked,
  // the main card's part of the features in a ring, until the read projects the last chunks.
  const BlockDrafterWeights& drafter = main.weights.block_drafter;
  if (main.settings.drafter == 2 && drafter.present) {
    for (int32_t t : drafter.target_layers)
      if (t >= first_layer) p.far_taps.push_back(t);
    // The ring has one slot more than the taps, for the features of the first tail chunk. With L =
    // 3 and two far taps the ring holds 16,384 rows and the tap buffer 24,576. Features take 4
    // bytes per value and tap rows 2.
    const int64_t L = split_ring_length(&drafter);
    p.model->final_rows = !p.far_taps.empty() && p.far_taps.back() == main.n_layer - 1;
    p.ring_rows = (L + 1) * 4096;
    p.tap_rows = static_cast<int64_t>(p.far_taps.size()) * L * 4096;
    if (cudaMalloc(&p.ring, static_cast<size_t>(p.ring_rows) * E * 4) != cudaSuccess) {
      cudaGetLastError();
      p.ring = nullptr;
      return fail("out of device memory for its buffers on the main card");
    }
    if (!pinned(p.pinned_taps, static_cast<uint64_t>(p.tap_rows) * E * 2)) {
      error = "out of page-locked memory for its hand-off";
      return nullptr;
    }
  }
  std::string cause;
  if (!p.staged.open(p.near_device, far_device, 0x800000, cause)) return fail(cause);
  kernels::gqa_set_plan_device(main.home_device);
  prefill::mmq::mmq_set_plan_device(main.home_device);
  const double gib = static_cast<double>(p.state_bytes + 2 * p.cell_bytes + 2 * row_bytes +
                                        static_cast<uint64_t>(p.tap_rows) * E * 2 + (32ull << 20)) /
                     1073741824.0;
  platform::log_info(kTag,
                     "prompt split: CUDA%d reads layers %d-%d of prompts over %d tokens; %.2f GiB of page-locked "
                     "hand-off buffers",
                     far_device, first_layer, main.n_layer - 1, static_cast<int>(prompt_split_sizes().threshold),
                     gib);
  return split;
}

// True can also mean that no split was made, because the context is too short to need one;
// prompt_split then keeps whatever it held. False comes with `error` from the failed opening.
bool Model::enable_prompt_split(int32_t far_device, int32_t first, const Weights& far_weights, std::string& error) {
  const int64_t threshold = prompt_split_sizes().threshold;
  if (settings.max_context <= threshold) {
    platform::log_info(kTag, "prompt split: off (a context of %lld holds no prompt over %d tokens)",
                       static_cast<long long>(settings.max_context), static_cast<int>(threshold));
    return true;
  }
  // Destroys an earlier split first, so that its memory is free again before the new one
  // allocates.
  prompt_split.reset();
  prompt_split.reset(open_prompt_split(*this, far_device, first, far_weights, error).release());
  return prompt_split != nullptr;
}

// Sends one chunk of zero rows through the far layers before the first real prompt. Without a
// split there is nothing to warm, which counts as success.
bool Model::warm_prompt_split(std::string& error) {
  if (!prompt_split) return true;
  PromptSplit& p = *prompt_split;
  Model& far = *p.model;
  core::DeviceScope on(p.device);
  const int32_t rows = static_cast<int32_t>(std::min<int64_t>(p.chunk_rows, far.prompt_chunk));
  const std::vector<int32_t> positions(static_cast<size_t>(3 * rows), 0);
  std::string cause;
  cudaStream_t s = p.card.stream;
  // The zero rows go straight into the residual, in place of the rows that the main card would
  // send; chunk_inputs gets no ids here.
  cudaError_t e = cudaMemsetAsync(far.pr.resid, 0, 2 * static_cast<size_t>(rows) * static_cast<size_t>(n_embd), s);
  if (e == cudaSuccess && far.chunk_inputs(p.card, nullptr, nullptr, rows, positions.data(), cause)) {
    far.chunk_layers(p.card, rows, 0, p.first_layer, n_layer);
    const size_t offset = static_cast<size_t>(p.gdn_below) * static_cast<size_t>(p.card.rec_floats);
    // The trial chunk advanced the recurrent states from the split on, so they are cleared again.
    if (p.state_bytes > 0) cudaMemsetAsync(p.card.rec_state + offset, 0, p.state_bytes, s);
    e = cudaStreamSynchronize(s);
    if (e == cudaSuccess) e = cudaGetLastError();
  } else if (e == cudaSuccess) {
    e = cudaGetLastError();
    // The inputs can be refused without a CUDA error, and this code keeps that case from passing
    // as success below.
    if (e == cudaSuccess) e = cudaErrorUnknown;
  }
  if (e == cudaSuccess) return true;
  cudaGetLastError();
  error = "CUDA" + std::to_string(p.device) + ": warming the prompt layers failed: " + cudaGetErrorString(e);
  return false;
}

// Each pipelined chunk takes this path: lower layers on the main card, rows through page-locked
// memory to the second card, upper layers there, then their cells back to the main card. Two sets
// of buffers alternate, and events order the streams without blocking the host. A declined range
// returns false before any work is queued and leaves `error` alone; a failure sets it. True covers
// both a full read and a stopped one.
bool prompt_split_read(PromptSplit& p, Model& main, SessionCard& card, const int32_t* ids, int64_t n, int64_t start,
                       const std::function<void(int64_t)>& progress, const std::function<bool()>& stop,
                       std::string& error) {
  // Short ranges and the MTP head (it needs every chunk's final rows here) read on the main card
  // alone.
  if (n <= prompt_split_sizes().threshold || card.mtp_kv[0] != nullptr || start < 0 || start + n > p.max_context ||
      !p.model)
    return false;
  Model& far = *p.model;
  core::DeviceScope home(p.near_device);
  if (!main.prepare_prompt(error)) return false;
  const std::string& name = main.settings.name;
  // One chunk has to fit the buffers of the split and of both models, so the smallest limit
  // decides.
  const int64_t chunk = std::min<int64_t>({p.chunk_rows, main.prompt_chunk, far.prompt_chunk});
  // The block drafter's cells take the last `window` positions: every pipelined chunk keeps its
  // main-card features and far tap rows in a ring slot in turn (the slot after the last holds the
  // first tail chunk's features meanwhile), and the chunks reaching into the window are projected.
  const int64_t window = main.settings.drafter == 2 && main.pr.taps ? card.block_ctx_rows : 0;
  const size_t taps = p.far_taps.size();
  int64_t slots = 0;
  if (window > 0) {
    // One slot is held back for the tail's features. With ring_rows = 16,384 and chunk = 4,096
    // that leaves 3, and two taps in 24,576 tap rows allow 3 as well.
    slots = p.ring_rows / chunk - 1;
    if (taps > 0) slots = std::min(slots, p.tap_rows / (static_cast<int64_t>(taps) * chunk));
    // The window can begin inside a chunk and so touch one chunk more than its length suggests: a
    // window of 6,000 rows needs 2 + 1 = 3 slots of 4,096.
    if (!p.ring || slots < (window + chunk - 1) / chunk + 1) return false;
  }
  const size_t E = static_cast<size_t>(main.n_embd);
  auto ring_slot = [&](int64_t slot) { return static_cast<char*>(p.ring) + static_cast<size_t>(slot * chunk) * E * 4; };
  auto tap_slot = [&](size_t j, int64_t slot) {
    return static_cast<char*>(p.pinned_taps) + static_cast<size_t>((slot * static_cast<int64_t>(taps) +
                                                                    static_cast<int64_t>(j)) * chunk) * E * 2;
  };
  const PromptSplitPlan plan = prompt_split_plan(n, chunk);
  const int64_t P = plan.pipelined;
  const int32_t m = p.first_layer, L = main.n_layer;
  const bool int8 = main.settings.kv_int8 != 0;
  const size_t state_offset = static_cast<size_t>(p.gdn_below) * static_cast<size_t>(card.rec_floats);
  const size_t row_bytes = 2 * static_cast<size_t>(chunk) * static_cast<size_t>(main.n_embd);
  // Sized once and kept until the read returns, so the position arrays outlive the work queued for
  // their chunks.
  std::vector<std::vector<int32_t>> positions(static_cast<size_t>(plan.chunks));

  // The copies below run on other streams than the session's, so its earlier work has to be
  // complete first.
  cudaError_t e = cudaStreamSynchronize(card.stream);
  if (e != cudaSuccess) {
    cudaGetLastError();
    error = name + ": " + cudaGetErrorString(e);
    return false;
  }
  // The second card starts from the main card's state at `start`: its GDN states and, before a
  // later start, the cells of the positions before it.
  if (start > 0) {
    std::vector<CellCopy> prefix;
    cell_copy_list(prefix, main, int8, card, p.card, p.attn_below, 0, start);
    bool ok = p.staged.copy(p.card.rec_state + state_offset, card.rec_state + state_offset, p.state_bytes, error);
    for (size_t i = 0; ok && i < prefix.size(); ++i)
      ok = p.staged.copy_2d(prefix[i].far, prefix[i].row_bytes, prefix[i].near, prefix[i].near_pitch,
                            prefix[i].row_bytes, prefix[i].rows, error);
    // The pipelined chunks read this state and these cells, so the copies must have landed before
    // the first one is issued.
    if (!ok || !p.staged.sync(error)) return false;
  } else if (p.state_bytes > 0) {
    core::DeviceScope on(p.device);
    // Queued on the stream that also runs the far layers, which puts it ahead of the first chunk
    // without an event.
    cudaMemsetAsync(p.card.rec_state + state_offset, 0, p.state_bytes, p.card.stream);
  }
  {
    core::DeviceScope on(p.device);
    // One event per pipelined chunk, because the host waits for them one after another in drain();
    // the paired events are recorded again every second chunk. The list only grows and is reused
    // by later reads.
    while (static_cast<int64_t>(p.chunk_events.size()) < P) {
      cudaEvent_t x = nullptr;
      if (cudaEventCreate(&x) != cudaSuccess) {
        cudaGetLastError();
        error = "cannot create CUDA events";
        return false;
      }
      p.chunk_events.push_back(x);
    }
  }

  cudaError_t first_error = cudaSuccess;
  auto note = [&](cudaError_t r) {
    if (first_error == cudaSuccess && r != cudaSuccess) first_error = r;
  };
  // Every stream of both cards idle; the first error kept.
  auto settle = [&] {
    auto one = [&](int32_t device, cudaStream_t s) {
      core::DeviceScope on(device);
      note(cudaStreamSynchronize(s));
      // Collects an error that a launch left behind, and clears it so that it is not blamed on
      // later work.
      note(cudaGetLastError());
    };
    one(p.near_device, card.stream);
    one(p.near_device, p.cells_in);
    one(p.device, p.far_copy);
    one(p.device, p.card.stream);
    one(p.device, p.cells_out);
  };
  auto failed = [&](const std::string& text) {
    // Settling comes first for two reasons: no queued copy may outlive this read, and the message
    // below uses the error that settling may have found.
    settle();
    error = text.empty() ? name + ": the prompt split failed: " + cudaGetErrorString(first_error) : text;
    return false;
  };
  int64_t drained = 0, reported = 0;
  auto report = [&](int64_t rows) {
    reported = rows;
    if (progress) progress(rows);
  };
  // Waits until the far card has finished the chunks before `upto` and reports progress after
  // each. It stops at the first error, so failed chunks are not reported as read.
  auto drain = [&](int64_t upto) {
    core::DeviceScope on(p.device);
    for (; drained < upto && first_error == cudaSuccess; ++drained) {
      note(cudaEventSynchronize(p.chunk_events[static_cast<size_t>(drained)]));
      if (first_error == cudaSuccess) report((drained + 1) * chunk);
    }
  };
  // The far GDN states after the last issued chunk, into the main card's states.
  auto hand_states_back = [&](int64_t issued) {
    {
      core::DeviceScope on(p.device);
      // Chunk issued - 1 recorded its end in the event of its parity: after 5 chunks that is chunk
      // 4, slot 0.
      if (issued > 0) cudaStreamWaitEvent(p.cells_out, p.chunk_done[(issued - 1) % 2], 0);
      if (p.state_bytes > 0)
        cudaMemcpyAsync(p.state_buffer, p.card.rec_state + state_offset, p.state_bytes, cudaMemcpyDeviceToHost,
                        p.cells_out);
      // Both events are recorded even when there are no state bytes, because the tail waits on the
      // second one either way.
      cudaEventRecord(p.state_out, p.cells_out);
    }
    cudaStreamWaitEvent(p.cells_in, p.state_out, 0);
    if (p.state_bytes > 0)
      cudaMemcpyAsync(card.rec_state + state_offset, p.state_buffer, p.state_bytes, cudaMemcpyHostToDevice,
                      p.cells_in);
    cudaEventRecord(p.state_landed, p.cells_in);
  };

  // Main card, after the far card finished the issued chunks: the drafter's cells of the kept
  // chunks that reach into the last `window` positions before `end`.
  auto project_kept = [&](int64_t issued, int64_t end) {
    const int32_t r = static_cast<int32_t>(chunk);
    const int32_t bounds[2] = {0, r};
    // The ring holds only the last `slots` chunks; older ones have been overwritten.
    for (int64_t f = std::max<int64_t>(0, issued - slots); f < issued; ++f) {
      const int64_t at = start + f * chunk;
      // Skips chunks that end before the window begins. With end = 20,000 and window = 6,000 it
      // begins at 14,000: the chunk of positions 8,192 to 12,287 is skipped and the one from
      // 12,288 is projected.
      if (at + chunk <= end - window) continue;
      const int64_t slot = f % slots;
      cudaMemcpyAsync(main.pr.chunk_rows, bounds, sizeof bounds, cudaMemcpyHostToDevice, card.stream);
      // Restores the chunk's main-card features, then passes each far tap's rows through the
      // residual buffer to chunk_tap before the cells are made. This overwrites pr.taps and
      // pr.resid, so a caller that still needs them must save them first.
      cudaMemcpyAsync(main.pr.taps, ring_slot(slot), 4 * static_cast<size_t>(r) * E, cudaMemcpyDeviceToDevice,
                      card.stream);
      for (size_t j = 0; j < taps; ++j) {
        cudaMemcpyAsync(main.pr.resid, tap_slot(j, slot), 2 * static_cast<size_t>(r) * E, cudaMemcpyHostToDevice,
                        card.stream);
        main.chunk_tap(card, p.far_taps[j], r);
      }
      main.chunk_drafter_kv(card, static_cast<const float*>(main.pr.taps), r, at);
    }
  };

  std::vector<CellCopy> cells;
  int64_t issued = 0;
  bool stopped = false;
  for (int64_t f = 0; f < P; ++f) {
    if (f >= 2) {
      // Keeps the host at most two chunks ahead: before chunk 5 is issued, this waits for chunks
      // up to 3. It is also the point where errors and stop requests are noticed.
      drain(f - 1);
      if (first_error != cudaSuccess) break;
      if (stop && stop()) {
        stopped = true;
        break;
      }
    }
    // Picks the buffers and events of this chunk; they were last used by chunk f - 2, so each
    // reuse below first waits for that chunk's event.
    const int v = static_cast<int>(f % 2);
    const int64_t at = start + f * chunk;
    positions[static_cast<size_t>(f)] = chunk_positions(chunk, card.pos_shift + at);
    const int32_t* pos = positions[static_cast<size_t>(f)].data();
    const int32_t r = static_cast<int32_t>(chunk);
    // Main card: the layers below m, then the rows out (once the chunk two before has landed).
    if (!main.chunk_inputs(card, ids + f * chunk, nullptr, r, pos, error)) return failed(error);
    main.chunk_layers(card, r, at, 0, m);
    // Saved now because the next chunk overwrites pr.taps.
    if (window > 0)
      cudaMemcpyAsync(ring_slot(f % slots), main.pr.taps, 4 * static_cast<size_t>(r) * E, cudaMemcpyDeviceToDevice,
                      card.stream);
    // The page-locked rows of chunk f - 2 must have reached the second card before they are
    // overwritten. A stream wait refers to the latest record made before the call, so this has to
    // come before rows_landed[v] is recorded again below.
    if (f >= 2) cudaStreamWaitEvent(card.stream, p.rows_landed[v], 0);
    cudaMemcpyAsync(p.pinned_rows[v], main.pr.resid, row_bytes, cudaMemcpyDeviceToHost, card.stream);
    cudaEventRecord(p.rows_sent[v], card.stream);
    cell_copy_list(cells, main, int8, card, p.card, p.attn_below, at, chunk);
    {
      // Second card: the rows land beside the chunk before, then the layers from m, then the cells out.
      core::DeviceScope on(p.device);
      // The landing buffer is free once chunk f - 2 has been copied from it into the residual.
      if (f >= 2) cudaStreamWaitEvent(p.far_copy, p.rows_taken[v], 0);
      cudaStreamWaitEvent(p.far_copy, p.rows_sent[v], 0);
      cudaMemcpyAsync(p.landing[v], p.pinned_rows[v], row_bytes, cudaMemcpyHostToDevice, p.far_copy);
      cudaEventRecord(p.rows_landed[v], p.far_copy);
      cudaStream_t s = p.card.stream;
      if (!far.chunk_inputs(p.card, nullptr, nullptr, r, pos, error)) return failed(error);
      cudaStreamWaitEvent(s, p.rows_landed[v], 0);
      // Copying on the compute stream puts this after the layers of the previous chunk, which
      // still use the residual. The landing buffer lets the transfer from the host overlap those
      // layers.
      cudaMemcpyAsync(far.pr.resid, p.landing[v], row_bytes, cudaMemcpyDeviceToDevice, s);
      cudaEventRecord(p.rows_taken[v], s);
      int32_t from = m;
      // Runs the layers up to and including each tap, saves the residual there and goes on from
      // the next layer. With m = 16, taps at 20 and 25 and L = 28, the ranges are 16-20, 21-25
      // and, after the loop, 26-27. The taps must be in ascending order.
      for (size_t j = 0; window > 0 && j < taps; ++j) {
        far.chunk_layers(p.card, r, at, from, p.far_taps[j] + 1);
        cudaMemcpyAsync(tap_slot(j, f % slots), far.pr.resid, row_bytes, cudaMemcpyDeviceToHost, s);
        from = p.far_taps[j] + 1;
      }
      far.chunk_layers(p.card, r, at, from, L);
      // Both events mark the same point: this one orders the streams and is reused by parity,
      // while the next belongs to this chunk alone and serves the host in drain().
      cudaEventRecord(p.chunk_done[v], s);
      cudaEventRecord(p.chunk_events[static_cast<size_t>(f)], s);
      cudaStreamWaitEvent(p.cells_out, p.chunk_done[v], 0);
      // The buffer may be refilled only after the main card has taken the cells of chunk f - 2 out
      // of it.
      if (f >= 2) cudaStreamWaitEvent(p.cells_out, p.cells_free[v], 0);
      char* to = static_cast<char*>(p.cell_buffers[v]);
      for (const CellCopy& c : cells) {
        cudaMemcpyAsync(to, c.far, c.row_bytes * c.rows, cudaMemcpyDeviceToHost, p.cells_out);
        to += c.row_bytes * c.rows;
      }
      cudaEventRecord(p.cells_filled[v], p.cells_out);
    }
    cudaStreamWaitEvent(p.cells_in, p.cells_filled[v], 0);
    const char* from = static_cast<const char*>(p.cell_buffers[v]);
    // Walks the list in the order in which the buffer was filled, and spreads the packed rows out
    // to the main card's row stride.
    for (const CellCopy& c : cells) {
      cudaMemcpy2DAsync(c.near, c.near_pitch, from, c.row_bytes, c.row_bytes, c.rows, cudaMemcpyHostToDevice,
                        p.cells_in);
      from += c.row_bytes * c.rows;
    }
    cudaEventRecord(p.cells_free[v], p.cells_in);
    issued = f + 1;
  }
  if (stopped || first_error != cudaSuccess) {
    // Every issued chunk has advanced the main card's cells and lower states and the far card's
    // upper states: the upper states come back too, and the read ends after the issued chunks.
    if (first_error == cudaSuccess) hand_states_back(issued);
    settle();
    if (first_error != cudaSuccess) return failed("");
    if (window > 0) {
      project_kept(issued, start + issued * chunk);
      note(cudaStreamSynchronize(card.stream));
      if (first_error != cudaSuccess) return failed("");
    }
    // The return value does not tell a stopped read from a full one; the last progress value says
    // how many rows were read.
    report(issued * chunk);
    platform::log_info(kTag, "prompt split: stopped, %d of %d tokens read", static_cast<int>(issued * chunk),
                       static_cast<int>(n));
    return true;
  }

  // The tail on the main card: the first chunk's upper layers once the far states have landed.
  hand_states_back(issued);
  for (int64_t t = P; t < plan.chunks; ++t) {
    const int64_t at = start + t * chunk;
    const int32_t r = static_cast<int32_t>(t + 1 == plan.chunks ? plan.last_rows : chunk);
    positions[static_cast<size_t>(t)] = chunk_positions(r, card.pos_shift + at);
    const int32_t* pos = positions[static_cast<size_t>(t)].data();
    if (!main.chunk_inputs(card, ids + t * chunk, nullptr, r, pos, error)) return failed(error);
    if (t == P) {
      // The lower layers need nothing from the second card, so they start without waiting for it.
      main.chunk_layers(card, r, at, 0, m);
      // The upper layers need the far states and the cells of all pipelined chunks. Both arrive on
      // cells_in with the states queued last, so this one event covers them all.
      cudaStreamWaitEvent(card.stream, p.state_landed, 0);
      main.chunk_layers(card, r, at, m, L);
      if (window > 0 && issued > 0) {
        // The far card has finished the pipelined chunks (the states came after them): their
        // drafter cells go first, this chunk's features wait in the slot after the ring's last.
        const size_t features = 4 * static_cast<size_t>(r) * E;
        cudaMemcpyAsync(ring_slot(slots), main.pr.taps, features, cudaMemcpyDeviceToDevice, card.stream);
        project_kept(issued, start + n);
        cudaMemcpyAsync(main.pr.taps, ring_slot(slots), features, cudaMemcpyDeviceToDevice, card.stream);
      }
    } else {
      main.chunk_layers(card, r, at, 0, L);
    }
    if (!main.chunk_finish(card, r, at, error, pos)) return failed(error);
    // Called after the first tail chunk is queued, so the main card stays busy while the host
    // waits for the far chunks, and their progress is still reported before the tail's.
    if (t == P) drain(P);
    note(cudaStreamSynchronize(card.stream));
    if (first_error != cudaSuccess) return failed("");
    report(std::min((t + 1) * chunk, n));
    // Asked only while another chunk remains; after the last one the read is complete anyway.
    if (t + 1 < plan.chunks && stop && stop()) {
      settle();
      if (first_error != cudaSuccess) return failed("");
      platform::log_info(kTag, "prompt split: stopped after %d of %d tokens", static_cast<int>(reported),
                         static_cast<int>(n));
      return true;
    }
  }
  // Leaves both cards idle, so the shared buffers and events are free for the next read and late
  // errors are still caught.
  settle();
  if (first_error != cudaSuccess) return failed("");
  if (reported != n) report(n);
  platform::log_info(kTag, "prompt split: %d tokens, layers %d-%d of chunks 1-%d on CUDA%d", static_cast<int>(n), m,
                     L - 1, static_cast<int>(P), p.device);
  return true;
}

}  // namespace trevik::dense
