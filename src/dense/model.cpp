/*
 * Builds one card's dense model and manages the device memory, streams and events its sessions
 * share. create_model checks the settings, numbers the card's layers, carves the decode arena and
 * ends with ready_products; a failed step returns null, and the destructor releases what was
 * already made. The prompt workspaces come later from prepare_prompt, which size_kv_pool runs
 * before it measures what is left for the KV pool. Blocks outside the arenas are owned through
 * device_blocks, while conversions queued in pending_conversions wait for run_conversions. Most
 * calls act on the current CUDA device; pool_fits and size_kv_pool switch to the model's own.
 */
#include "dense/model.h"

#include <algorithm>

#include "core/memory_figures.h"
#include "dense/decode_forms.h"
#include "dense/product_setup.h"
#include "kernels/attention/attention_bytes.h"
#include "kernels/gdn/gdn_bytes.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/prompt_bytes.h"

namespace trevik::dense {

namespace {

constexpr const char* kDenseTag = "trevik dense";

// Skips a null handle and leaves null behind, so it can run on a stream that was never made and a
// second call does nothing.
void destroy_stream(cudaStream_t& s) {
  if (s) cudaStreamDestroy(s);
  s = nullptr;
}

void destroy_event(cudaEvent_t& e) {
  if (e) cudaEventDestroy(e);
  e = nullptr;
}

// On failure the handle is null, which destroy_event skips, and the CUDA error is cleared so that
// a later cudaGetLastError does not report it again. Timing is disabled because these events only
// order work.
bool make_event(cudaEvent_t& e) {
  if (cudaEventCreateWithFlags(&e, cudaEventDisableTiming) != cudaSuccess) {
    e = nullptr;
    cudaGetLastError();
    return false;
  }
  return true;
}

// The stream is non-blocking, so it does not implicitly wait for the default stream: work that
// must follow default-stream work needs an event or a device synchronize. On CUDA's priority scale
// a lower number is more urgent.
bool make_stream(cudaStream_t& s, int priority) {
  if (cudaStreamCreateWithPriority(&s, cudaStreamNonBlocking, priority) != cudaSuccess) {
    s = nullptr;
    cudaGetLastError();
    return false;
  }
  return true;
}

// Rounds up for a non-negative a and a positive b: 2048 / 2048 gives 1 and 2049 / 2048 gives 2.
int64_t ceil_div(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

}  // namespace

void* model_block(Model& m, uint64_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  // From here the destructor frees the block, so callers release it early only through
  // free_model_block.
  m.device_blocks.push_back(p);
  return p;
}

void free_model_block(Model& m, void* p) {
  if (!p) return;
  auto it = std::find(m.device_blocks.begin(), m.device_blocks.end(), p);
  // The entry leaves the list before the block is freed; left in, the destructor would free the
  // same pointer twice. A pointer that is not listed is still freed.
  if (it != m.device_blocks.end()) m.device_blocks.erase(it);
  cudaFree(p);
}

int least_stream_priority() {
  int least = 0, greatest = 0;
  if (cudaDeviceGetStreamPriorityRange(&least, &greatest) != cudaSuccess) {
    cudaGetLastError();
    // 0 is CUDA's default priority, so a failed query costs only the lower urgency and callers
    // have no error to handle.
    return 0;
  }
  return least;
}

// Also runs on a half-built model when create_model returns early. Stream, event and context
// handles start null and are skipped when null, so each step of creation can fail without its own
// cleanup.
Model::~Model() {
  destroy_stream(prompt_stream);
  destroy_stream(prompt_stream2);
  for (cudaEvent_t& e : prompt_events) destroy_event(e);
  destroy_stream(gdn_stream);
  for (cudaEvent_t& e : gdn_events) destroy_event(e);
  destroy_stream(shexp_stream);
  for (cudaEvent_t& e : shexp_events) destroy_event(e);
  destroy_stream(kv_stream_stream);
  for (cudaEvent_t& e : kv_stream_events) destroy_event(e);
  for (void* p : device_blocks) cudaFree(p);
  device_blocks.clear();
  release_encoder_region();
  destroy_event(ws_event);
  for (cudaEvent_t& e : commit_events) destroy_event(e);
  pending_conversions.clear();
  commit_events.clear();
  ProductSetup& products = product_setup();
  if (mmq2) products.free_context(mmq2);
  if (mmq) products.free_context(mmq);
  mmq2 = mmq = nullptr;
  expert_decode_arena.release();
  expert_prompt_arena.release();
  prompt_arena.release();
  decode_arena.release();
}

void delete_model(Model* model) {
  delete model;
}

uint64_t Model::cell_bytes() const {
  // Config's per-layer figure times this card's attention layers, so n_attn_local must already be
  // counted. The qualified name is needed because this method hides the base one.
  uint64_t bytes = static_cast<uint64_t>(n_attn_local) * Config::cell_bytes(kv_format(settings));
  // The MTP head's cells add 4 bytes per head value for K and V together, whatever kv_format
  // picks: with 2 heads of width 256 that is 2048 bytes a position.
  if (settings.drafter == 1) bytes += 4 * static_cast<uint64_t>(head_dim) * static_cast<uint64_t>(n_head_kv);
  return bytes;
}

// Sizes the arena for r rows with a single reset, then carves the buffers in order. Here e counts
// row-expert pairs: 100 rows with 8 experts each give 800. The prompt-only terms g, l, h, m and o
// are 0 for the decode scratch, whose matching pointers stay null.
bool Model::carve_expert_scratch(DeviceArena& arena, ExpertScratch& s, int64_t r, bool prompt) {
  const int64_t e = r * n_expert_used, x = n_expert, E = n_embd, Fe = n_ff_exp;
  const int64_t g = prompt ? 2 * e * Fe : 0;
  const int64_t l =
      prompt ? static_cast<int64_t>(prefill::fp4::quantized_bytes(static_cast<uint64_t>(r), 2 * E)) : 0;
  const int64_t h = prompt ? prefill::fp4::token_tile_bytes(e, 2 * Fe, n_expert) : 0;
  const int64_t m = prompt ? prefill::fp4::padded_rows(e, n_expert) : 0;
  const int64_t o = prompt ? r : 0;
  // This sum has to match the carves below, so a new buffer must be added in both places. The 1414
  // contributes 4 * 1414 = 5656 bytes: 24 are the constant parts of the count, offset, cursor,
  // plan and done carves, and the other 5632 are spare room beyond the requested sizes.
  const int64_t bytes =
      h + l + 2 * (r * E + e * (Fe + 6) + 2 * (3 * x + e * (E + 1) + 4 * e + g + r * (x + 1) + m + 1414 + o));
  if (!arena.reset(static_cast<uint64_t>(bytes))) return false;
  auto carve = [&](int64_t n) { return arena.carve(static_cast<uint64_t>(n)); };
  s.route_logits = carve(4 * r * (x + 1));
  s.route_ids = carve(4 * e);
  s.route_weights = carve(4 * e);
  s.expert_rows = carve(4 * e * E);
  if (prompt) {
    s.gate_up = carve(8 * e * Fe);
    s.fp4_input = carve(l);
    s.fp4_tiles = carve(h);
    s.row_index = carve(4 * r);
    s.tile_rows = carve(4 * m);
  }
  s.expert_counts = carve(4 * (x + 1));
  s.expert_offsets = carve(4 * (x + 1));
  s.expert_cursor = carve(4 * (x + 1));
  s.sorted_rows = carve(4 * e);
  s.sorted_ids = carve(4 * e);
  s.sorted_weights = carve(4 * e);
  s.input16 = carve(2 * r * E);
  s.act16 = carve(2 * e * Fe);
  s.pairs = carve(8 * e);
  s.plan_words = carve(4 * e + 8);
  s.done_word = carve(4);
  // The last carve stands for the whole sequence, so a buffer added to the scratch belongs before
  // done_word.
  return s.done_word != nullptr;
}

// Makes the two product contexts and the prompt streams, then checks that a tile exists for the
// row count of each matrix the products will multiply, so an unsupported shape fails at creation
// and not in the middle of a prompt.
bool ready_products(Model& m, std::string& error) {
  ProductSetup& products = product_setup();
  if (m.mmq2) products.free_context(m.mmq2);
  if (m.mmq) products.free_context(m.mmq);
  m.mmq = products.make_context();
  m.mmq2 = products.make_context();
  int least = 0, greatest = 0;
  bool ok = cudaDeviceGetStreamPriorityRange(&least, &greatest) == cudaSuccess;
  // The && chain stops at the first failure; events after it are never created and keep their null
  // handles. Both prompt streams take the most urgent priority.
  ok = ok && make_stream(m.prompt_stream, greatest) && make_stream(m.prompt_stream2, greatest);
  for (cudaEvent_t& e : m.prompt_events) ok = ok && make_event(e);
  if (!ok) {
    cudaGetLastError();
    error = m.settings.name + ": creating the prompt stream failed";
    return false;
  }
  std::vector<const Linear*> matrices;
  auto collect = [&](const Linear& l) {
    // Layers differ in which matrices they carry; one without data is absent and needs no tile.
    if (l.data != nullptr) matrices.push_back(&l);
  };
  matrices.push_back(&m.weights.output);
  if (m.settings.drafter == 1) matrices.push_back(&m.weights.mtp_fc);
  if (m.settings.drafter == 2) {
    for (const Linear& l : m.weights.block_drafter.fc) matrices.push_back(&l);
    for (const BlockDrafterLayer& d : m.weights.block_drafter.layers)
      for (const Linear* l : {&d.attn_q, &d.attn_k, &d.attn_v, &d.attn_output, &d.ffn_gate, &d.ffn_up,
                              &d.ffn_down, &d.attn_conv, &d.ffn_conv})
        collect(*l);
  }
  auto collect_layer = [&](const Layer& y) {
    for (const Linear* l : {&y.attn_qkv, &y.attn_gate, &y.ssm_out, &y.attn_q, &y.attn_k, &y.attn_v,
                            &y.attn_output, &y.ffn_gate, &y.ffn_up, &y.ffn_down})
      collect(*l);
  };
  for (const Layer& y : m.weights.layers) collect_layer(y);
  if (m.settings.drafter == 1) collect_layer(m.weights.mtp_layer);
  for (const Linear* l : matrices) {
    // These two types have their own FP8 and FP4 products and need no MMQ tile. Q8 planes are
    // still checked: the window GEMM serves them in decode, but the prompt side treats them as an
    // MMQ type.
    if (l->type == kTypeF8E4M3 || l->type == kTypeNvfp4Planes) continue;
    if (!products.has_tile(l->type, l->rows)) {
      error =
          m.settings.name + ": the products have no tile for a " + std::to_string(l->rows) + "-row matrix";
      return false;
    }
    products.prepare_type(l->type, l->rows);
  }
  return true;
}

std::unique_ptr<Model> create_model(const Config& config, const Weights& weights,
                                    const ModelSettings& settings, std::string& error) {
  auto m = std::make_unique<Model>();
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    cudaGetLastError();
    device = 0;
  }
  m->device = m->home_device = device;
  // Assigns only the Config base of the model, leaving the members Model adds at their defaults.
  static_cast<Config&>(*m) = config;
  m->weights = weights;
  m->settings = settings;
  const std::string& name = m->settings.name;
  // Returns a plain nullptr, which converts to the empty unique_ptr; the model built so far is
  // destroyed on the way out.
  auto fail = [&](const std::string& text) {
    error = name + text;
    return nullptr;
  };

  const std::string geometry = m->check();
  if (!geometry.empty()) return fail(": " + geometry);
  // The head width is fixed at 256 here, which also keeps the later division of a head into groups
  // of 64 exact. With kv_resident excluded, this format never meets the streamed-cache setup
  // below.
  if (settings.kv_nvfp4 && (m->head_dim != 256 || !settings.kv_int8 || settings.kv_resident >= 1))
    return fail(
        ": --kv nvfp4 needs 256-wide heads, the int8 buffers (kv_int8) and every cell on the card (no "
        "--kv-resident)");
  if (settings.kv_k8v5 && (m->head_dim != 256 || settings.kv_resident >= 1))
    return fail(
        ": --kv k8v5 needs 256-wide heads (the Hadamard transform) and every cell on the card (no "
        "--kv-resident)");

  if (!make_event(m->ws_event)) return fail(": creating the workspace sync event failed");
  // All 256 slots are null before the first event is made, so if creation stops partway the
  // destructor finds only real handles or nulls.
  m->commit_events.assign(256, nullptr);
  for (cudaEvent_t& e : m->commit_events)
    if (!make_event(e)) return fail(": creating the commit events failed");

  m->first_layer = settings.first_layer;
  // An end below 1 means up to the last layer. The range is half-open: with 40 layers, first 20
  // and end 0, the card runs layers 20 to 39.
  m->end_layer = settings.end_layer < 1 ? m->n_layer : settings.end_layer;
  if (!(0 <= m->first_layer && m->first_layer < m->end_layer && m->end_layer <= m->n_layer))
    return fail(": layers " + std::to_string(m->first_layer) + "-" + std::to_string(m->end_layer - 1) +
                " of " + std::to_string(m->n_layer));
  // Maps a model layer to its slot among this card's layers of the same kind, with -1 for layers
  // of the other kind or of another card. If the card starts at layer 4 and layers 4 to 7 have
  // kinds 0, 0, 0, 1, gdn_index gives 0, 1, 2, -1 and kv_index gives -1, -1, -1, 0.
  m->gdn_index.assign(static_cast<size_t>(m->n_layer), -1);
  m->kv_index.assign(static_cast<size_t>(m->n_layer), -1);
  for (int32_t i = m->first_layer; i < m->end_layer; ++i) {
    if (m->layer_kinds[static_cast<size_t>(i)] == 1)
      m->kv_index[static_cast<size_t>(i)] = m->n_attn_local++;
    else
      m->gdn_index[static_cast<size_t>(i)] = m->n_gdn_local++;
  }

  // setup_vision fills in the error itself, so fail is bypassed here; it would overwrite the text.
  if (settings.vision && !m->setup_vision(error)) return nullptr;

  if (m->n_expert > 0) {
    if (!m->carve_expert_scratch(m->expert_prompt_arena, m->expert_prompt, kPromptExpertRows, true) ||
        !m->carve_expert_scratch(m->expert_decode_arena, m->expert_decode, kWindowRows, false))
      return fail(": out of device memory for the routed experts' scratch");
  }

  // An empty drafter lets the two sizing calls below take one argument whether or not a block
  // drafter is configured.
  BlockDrafterWeights none;
  const BlockDrafterWeights& D = settings.drafter == 2 ? m->weights.block_drafter : none;
  // decode_scratch_bytes must cover every carve that follows, so a buffer added or widened below
  // needs the same change there.
  if (!m->decode_arena.reset(m->decode_scratch_bytes(D, settings.max_context)))
    return fail(": out of device memory for the decode scratch");

  Model& M = *m;
  DeviceArena& a = M.decode_arena;
  DecodeBuffers& d = M.dec;
  const uint64_t E = static_cast<uint64_t>(M.n_embd), F = static_cast<uint64_t>(M.n_ff);
  const uint64_t H = static_cast<uint64_t>(M.n_head), Hk = static_cast<uint64_t>(M.n_head_kv);
  const uint64_t Dh = static_cast<uint64_t>(M.head_dim), V = static_cast<uint64_t>(M.n_vocab);
  const uint64_t S = static_cast<uint64_t>(M.ssm_d_state), Vh = static_cast<uint64_t>(M.ssm_dt_rank);
  // resid must stay the first carve: the clearing step further down starts at its address. The
  // factor 128 in these sizes is the largest number of rows in a decode window.
  d.resid = a.carve_f16(128 * E);
  d.normed = a.carve_f32(128 * E);
  d.out = a.carve_f32(128 * E);
  d.taps = a.carve_f32(128 * E);
  d.pack = a.carve(M.pack_window_bytes());
  d.pack2 = a.carve(M.pack_window_bytes());
  d.q8_1 = a.carve(M.q8_1_window_bytes());
  // Supplies the two counts that size the carves below; the floor of 1 keeps a model that needs no
  // workspace from asking for an empty buffer.
  M.window_gemm_workspace(M.wgemm_ws.partial_floats, M.wgemm_ws.counter_count, &D);
  M.wgemm_ws.partials = static_cast<float*>(
      a.carve_f32(static_cast<uint64_t>(std::max<int64_t>(M.wgemm_ws.partial_floats, 1))));
  M.wgemm_ws.counters = static_cast<int32_t*>(
      a.carve(4 * static_cast<uint64_t>(std::max<int64_t>(M.wgemm_ws.counter_count, 1))));
  d.gdn_core = a.carve_f32(128 * Vh * S);
  d.qg = a.carve_f32(256 * H * Dh);
  d.k = a.carve_f32(128 * Hk * Dh);
  d.v = a.carve_f32(128 * Hk * Dh);
  d.attn_out = a.carve_f32(128 * H * Dh);
  d.attn_tmp = a.carve_f32(128 * H * Dh);
  d.attn_gated = a.carve_f32(128 * H * Dh);
  d.gate = a.carve_f32(128 * F);
  d.up = a.carve_f32(128 * F);
  d.act = a.carve_f32(128 * F);
  if (M.attention_layers() > 0)
    d.attn_partials = a.carve_f32(
        static_cast<uint64_t>(kernels::gqa_window_attn_scratch(settings.max_context, 128, M.n_head, 256)));
  d.tokens = static_cast<int32_t*>(a.carve(4 * 128));
  // Three int32 position values for each of the 128 rows.
  d.positions = static_cast<int32_t*>(a.carve(4 * 384));
  d.mtp_in = a.carve_f32(256 * E);
  // The vocabulary is split into blocks of 2048 and a partial last block still gets full space:
  // 5000 entries take 3 blocks, or 50688 floats.
  d.logprob_blocks = a.carve_f32(static_cast<uint64_t>(ceil_div(M.n_vocab, 2048)) * 16896);
  d.picks = a.carve_f32(16640);
  if (settings.drafter == 2) {
    const BlockDrafterWeights& b = M.weights.block_drafter;
    const uint64_t Hd = static_cast<uint64_t>(b.n_head), Kd = static_cast<uint64_t>(b.n_head_kv),
                   Dd = static_cast<uint64_t>(b.head_dim);
    // The empty test guards the access to the first layer, whose row count alone sizes bd_conv for
    // the whole drafter.
    const uint64_t conv_rows = b.layers.empty() ? 0 : static_cast<uint64_t>(b.layers[0].attn_conv.rows);
    d.bd_q = a.carve_f32(128 * Hd * Dd);
    d.bd_k = a.carve_f32(128 * Kd * Dd);
    d.bd_v = a.carve_f32(128 * Kd * Dd);
    d.bd_a = a.carve_f32(128 * Hd * Dd);
    d.bd_b = a.carve_f32(128 * Hd * Dd);
    d.bd_conv = a.carve_f32(128 * conv_rows);
    d.bd_hidden = a.carve_f32(128 * E);
    d.bd_tail = a.carve_f32(16640);
    d.bd_selector = a.carve_f32(128 * static_cast<uint64_t>(b.selector_rank));
    d.bd_positions = a.carve_f32(384);
    d.bd_attn_partials = a.carve_f32(static_cast<uint64_t>(kernels::gqa_window_attn_scratch(
        static_cast<int64_t>(b.sliding_window) + 256, 128, b.n_head, b.head_dim)));
  }
  d.gdn_out = a.carve_f32(128 * Vh * S);
  d.logits = a.carve_f32(128 * V);
  d.row_ids = static_cast<int32_t*>(a.carve(4 * 128));
  d.window_rows = a.carve_f32(2);
  d.window_pos = a.carve_f32(2);
  if (M.gdn_layers() > 0) {
    const uint64_t C = static_cast<uint64_t>(M.conv_channels()), n = static_cast<uint64_t>(M.n_gdn_local);
    d.gdn_conv_rows = a.carve_f32(128 * C);
    d.gdn_conv_keep_a = a.carve_f32(n * 128 * C);
    d.gdn_conv_keep_b = a.carve_f32(n * 128 * C);
    d.gdn_gate_keep_a = a.carve_f32(n * 128 * Vh);
    d.gdn_gate_keep_b = a.carve_f32(n * 128 * Vh);
    d.gdn_gate_rows = a.carve_f32(256 * Vh);
    // This side stream gets the least urgent priority, so the device can favour the main window's
    // work when both are queued.
    if (!make_stream(M.gdn_stream, least_stream_priority()) || !make_event(M.gdn_events[0]) ||
        !make_event(M.gdn_events[1]))
      return fail(": creating the GDN gate stream failed");
  }
  // The shared expert runs here beside the routed experts and is joined before their rows are
  // combined, hence a separate stream and its events.
  if (M.n_expert > 0) {
    if (!make_stream(M.shexp_stream, least_stream_priority()) || !make_event(M.shexp_events[0]) ||
        !make_event(M.shexp_events[1]))
      return fail(": creating the shared expert stream failed");
  }
  d.seg_table = a.carve(10512);
  d.attn_segs = a.carve(static_cast<uint64_t>(std::max(M.n_attn_local, 1)) * 17408);
  // The tested pointers come from the end of the carve sequence; a buffer carved after them needs
  // its own test.
  if (!d.window_rows || !d.seg_table || !d.attn_segs)
    return fail(": the decode scratch does not fit its arena");

  // Counts from resid, not from the arena's base, so a gap before the first carve is not cleared
  // past the used end: with resid 256 bytes in and 10000 used, 9744 bytes are set.
  const uint64_t cleared =
      a.used - static_cast<uint64_t>(static_cast<char*>(d.resid) - static_cast<char*>(a.base));
  if (cudaMemset(d.resid, 0, cleared) != cudaSuccess) {
    cudaGetLastError();
    return fail(": clearing the decode scratch failed");
  }
  // Must follow the memset, which would otherwise zero the row ids again.
  product_setup().iota(d.row_ids, 128, nullptr);

  const int32_t format = kv_format(settings);
  // Streaming applies only when part of the context stays off the card. With a context of 32768
  // and 8192 resident positions, far is 24576. The block holds one attention layer's far cells,
  // since Config's figure is per layer, so layers take turns in it.
  if (M.attention_layers() > 0 && settings.kv_resident > 0 && settings.kv_resident < settings.max_context) {
    const uint64_t far = static_cast<uint64_t>(settings.max_context - settings.kv_resident);
    void* block = model_block(M, M.Config::cell_bytes(format) * far);
    bool ok = block != nullptr && make_stream(M.kv_stream_stream, 0) && make_event(M.kv_stream_events[0]) &&
              make_event(M.kv_stream_events[1]);
    if (!ok) {
      if (block) free_model_block(M, block);
      return fail(": out of device memory for the streamed K/V's prompt copy");
    }
    // Set only once the block, stream and events exist; until then INT64_MAX means that no
    // position is streamed.
    M.stream_from = settings.kv_resident;
    // U is the number of K values, and of V values. The int8 layout is K, V, then 2 bytes per 64
    // values for each: with U = 512000, V starts at 512000, ks at 1024000 and vs at 1040000. The
    // other layout stores 2 bytes a value, so V starts at 2 * U.
    const uint64_t U = Dh * Hk * far;
    char* base = static_cast<char*>(block);
    if (settings.kv_int8) {
      M.kv_stream_k8 = base;
      M.kv_stream_v8 = base + U;
      M.kv_stream_ks = base + 2 * U;
      M.kv_stream_vs = base + 2 * U + 2 * (U / 64);
    } else {
      M.kv_stream_k16 = base;
      M.kv_stream_v16 = base + 2 * U;
    }
  }
  if (settings.kv_nvfp4 && M.attention_layers() > 0) {
    const uint64_t ctx = static_cast<uint64_t>(settings.max_context);
    // Covers the whole context for one layer in the int8 layout used above. A 256-wide head takes
    // 256 + 2 * 4 = 264 bytes for K and as many for V, so 2 heads over 1000 positions need 1056000
    // bytes.
    void* block = model_block(M, 2 * Hk * (Dh + 2 * (Dh / 64)) * ctx);
    if (!block) return fail(": out of device memory for the NVFP4 cache's prompt copy");
    const uint64_t Vn = Hk * ctx * Dh;
    char* base = static_cast<char*>(block);
    M.nvfp4_prompt_k8 = base;
    M.nvfp4_prompt_v8 = base + Vn;
    M.nvfp4_prompt_ks = base + 2 * Vn;
    M.nvfp4_prompt_vs = base + 2 * Vn + 2 * (Vn / 64);
  }

  if (!decode_drafter(M, error) || !decode_planes(M, error)) return nullptr;

  const bool products = ready_products(M, error);
  // Runs even when ready_products failed, so work already queued is waited for before the model
  // and its buffers can be destroyed.
  const bool synced = cudaDeviceSynchronize() == cudaSuccess;
  if (!products || !synced) {
    cudaGetLastError();
    if (error.empty()) error = name + ": readying the products failed";
    return nullptr;
  }
  return m;
}

bool Model::prepare_prompt(std::string& error) {
  // Makes repeat calls free and keeps the pointers in pr stable; the flag is set only after the
  // last step has succeeded.
  if (prompt_ready) return true;
  int64_t N = 4096;
  for (;;) {
    // Tries 4096, 2048, 1024, then 512 rows. A larger size is kept only if 256 MiB remain free
    // afterwards: when 4096 fits but leaves 100 MiB, it is released and 2048 is tried. At 512
    // fitting is enough, and not fitting is the error.
    const bool may_shrink = N > 512;
    if (prompt_arena.reset(prompt_workspace_bytes(N))) {
      if (!may_shrink) break;
      size_t free = 0, total = 0;
      if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
        cudaGetLastError();
        // An unreadable figure counts as no free memory, so the chunk shrinks instead of risking
        // the rest of the card.
        free = 0;
      }
      if (free >= 268435456ull) break;
    } else if (!may_shrink) {
      error = settings.name + ": out of device memory for the prompt workspaces";
      return false;
    }
    prompt_arena.release();
    N /= 2;
  }
  if (N < 4096)
    platform::log_info(kDenseTag, "%s: prompt chunks of %d tokens (the device is short of memory for %d)",
                       settings.name.c_str(), static_cast<int>(N), 4096);
  prompt_chunk = static_cast<int32_t>(N);

  DeviceArena& a = prompt_arena;
  PromptBuffers& p = pr;
  const uint64_t n = static_cast<uint64_t>(N), E = static_cast<uint64_t>(n_embd),
                 F = static_cast<uint64_t>(n_ff);
  const uint64_t H = static_cast<uint64_t>(n_head), Hk = static_cast<uint64_t>(n_head_kv);
  const uint64_t Dh = static_cast<uint64_t>(head_dim), S = static_cast<uint64_t>(ssm_d_state);
  const uint64_t Vh = static_cast<uint64_t>(ssm_dt_rank), C = static_cast<uint64_t>(conv_channels());
  // The widest input row a chunk product can have; quant and fp4 are sized by it because they are
  // reused for products of different widths.
  const int64_t w =
      std::max<int64_t>({n_embd, n_ff, static_cast<int64_t>(S * Vh), static_cast<int64_t>(H * Dh)});
  p.resid = a.carve_f32(n * E);
  p.normed = a.carve_f32(n * E);
  p.out = a.carve_f32(n * E);
  // One buffer serves both the FP8 and the q8_1 coding, so it takes the larger size and holds only
  // the latest coding.
  p.quant = a.carve(std::max<uint64_t>(prefill::fp8::quantized_bytes(n, static_cast<uint64_t>(w)),
                                       prefill::mmq::q8_1_bytes(n, w)));
  p.token_ids = static_cast<int32_t*>(a.carve(4 * n));
  p.positions = static_cast<int32_t*>(a.carve(12 * n));
  p.row_ids = static_cast<int32_t*>(a.carve(4 * n));
  p.chunk_rows = a.carve(8);
  if (settings.drafter == 1) {
    p.mtp_rows = a.carve_f32(n * E);
    p.mtp_hidden = a.carve_f32((n + 1) * E);
  }
  if (settings.drafter == 2) p.taps = a.carve_f32(n * E);
  p.fp4 = a.carve(static_cast<uint64_t>(prefill::fp4_dense::quantized_bytes(N, w)));
  p.fp4_scales = a.carve_f32(n);
  p.fp4_amax = a.carve_f32(n);
  // The GDN, attention and feed-forward buffers all start at this offset and overlay one another.
  // Nothing in one group survives the use of another; rows that pass between them must sit in
  // buffers carved above, such as resid.
  const uint64_t shared = a.used;
  uint64_t end = shared;
  if (gdn_layers() > 0) {
    p.gdn_qkv = a.carve_f32(n * C);
    p.gdn_gate = a.carve_f32(n * S * Vh);
    p.gdn_b = a.carve_f32(n * S * Vh);
    p.gdn_c = a.carve_f32(n * S * Vh);
    p.gdn_gating_a = a.carve_f32(n * Vh);
    p.gdn_gating_b = a.carve_f32(n * Vh);
    p.gdn_pairs = a.carve_f32(2 * n * Vh);
    const uint64_t before = a.used;
    p.gdn_scratch = a.carve(static_cast<uint64_t>(kernels::gdn_prompt_scratch_bytes(N, ssm_dt_rank)));
    end = std::max(end, before);
    // Rewinds to the shared offset so that the next group reuses the same bytes.
    a.used = shared;
  }
  if (attention_layers() > 0) {
    p.qg = a.carve_f32(2 * n * H * Dh);
    p.k = a.carve_f32(n * Hk * Dh);
    p.v = a.carve_f32(n * Hk * Dh);
    p.attn_out = a.carve_f32(n * H * Dh);
    p.attn_tmp = a.carve_f32(n * H * Dh);
    p.attn_gated = a.carve_f32(n * H * Dh);
    const uint64_t before = a.used;
    p.attn_scratch = a.carve_f32(static_cast<uint64_t>(kernels::gqa_decode_attn_scratch(N, n_head, 3)));
    end = std::max(end, before);
    a.used = shared;
  }
  p.gate = a.carve_f32(n * F);
  p.up = a.carve_f32(n * F);
  p.act = a.carve_f32(n * F);
  a.used = std::max(a.used, end);
  if (!p.act || !p.resid) {
    error = settings.name + ": the prompt workspaces do not fit their arena";
    return false;
  }
  // The synchronize makes sure the row ids are written, and any device error has surfaced, before
  // prompt_ready is set.
  if (!product_setup().iota(p.row_ids, N, nullptr) || cudaDeviceSynchronize() != cudaSuccess) {
    cudaGetLastError();
    error = settings.name + ": preparing the prompt kernels failed";
    return false;
  }
  prompt_ready = true;
  return true;
}

// Reads the current device's memory, so callers make the model's device current first. A failed
// query leaves free at 0 and the result is 0.
uint64_t Model::kv_room(uint64_t extra) {
  uint64_t free = 0;
  size_t cuda_free = 0, cuda_total = 0;
  if (cudaMemGetInfo(&cuda_free, &cuda_total) != cudaSuccess) {
    cudaGetLastError();
  } else {
    free = cuda_free;
    uint64_t nvml_free = 0, nvml_total = 0;
    const bool nvml = core::nvml_memory_info(nvml_free, nvml_total);
    int integrated = 0;
    // An integrated GPU shares system memory. With NVML the smallest figure wins; without it, free
    // RAM may raise CUDA's figure up to the device total: 6 GiB from CUDA, 20 GiB of RAM and a
    // total of 16 GiB give 16 GiB.
    if (core::any_integrated_gpu() &&
        cudaDeviceGetAttribute(&integrated, cudaDevAttrIntegrated, device) == cudaSuccess && integrated) {
      if (nvml)
        free = std::min<uint64_t>({cuda_free, nvml_free, std::min<uint64_t>(cuda_total, nvml_total)});
      else
        free = std::min<uint64_t>(std::max<uint64_t>(cuda_free, core::ram_free()), cuda_total);
    } else if (nvml) {
      free = std::min<uint64_t>(nvml_free, cuda_total);
    }
  }
  // The reserve is 1 GiB, or 1.5 GiB with vision. Prompt workspaces count only while unmade, at
  // the full 4096-row size; once made they are already missing from the free figure.
  const uint64_t need = extra + (settings.vision ? 1610612736ull : 1073741824ull) +
                        (prompt_ready ? 0 : prompt_workspace_bytes(4096));
  // The comparison keeps the unsigned subtraction from wrapping to a huge room.
  return free > need ? free - need : 0;
}

// Applies the same minimum as size_kv_pool, one slot's own buffers plus a full context of cells,
// but changes nothing. slot_own_bytes must be set beforehand.
bool Model::pool_fits(uint64_t extra) {
  if (!settings.kv_pool) return true;
  core::DeviceScope scope(device);
  return kv_room(extra) >= cell_bytes() * static_cast<uint64_t>(settings.max_context) + slot_own_bytes;
}

bool Model::size_kv_pool(uint64_t extra, std::string& error) {
  if (!settings.kv_pool) return true;
  core::DeviceScope scope(device);
  // Comes before the measurement so that the workspaces' real size is counted, which may be
  // smaller than the 4096-row estimate if the chunk had to shrink.
  if (!prepare_prompt(error)) return false;
  const uint64_t room = kv_room(extra);
  const uint64_t cell = cell_bytes();
  const uint64_t need = slot_own_bytes + cell * static_cast<uint64_t>(settings.max_context);
  if (room < need) {
    error = settings.name + ": the KV pool's " + std::to_string(room / 1048576) +
            " MiB do not hold one conversation of the whole context (" + std::to_string(need / 1048576) +
            " MiB); lower --max-context or --max-running";
    return false;
  }
  // Publishes the budget that kv_pool_bytes reads; a failed call leaves the earlier limit in
  // place.
  kv_pool.limit.store(room);
  platform::log_info(
      kDenseTag,
      "KV pool: %.2f GiB for the running slots' own buffers (%.0f MiB each at least) and cells, %lld "
      "positions in all (%.1f KiB each)",
      static_cast<double>(room) / 1073741824.0, static_cast<double>(slot_own_bytes) / 1048576.0,
      static_cast<long long>(room / std::max<uint64_t>(cell, 1)), static_cast<double>(cell) / 1024.0);
  return true;
}

bool Model::run_conversions(std::string& error) {
  if (pending_conversions.empty()) return true;
  // One scratch block serves every in-place conversion; after the first failure the rest are
  // skipped, since later forms could read what the failed one left half written.
  void* scratch = nullptr;
  bool ok = true;
  // With no scratch needed the jobs receive null. A failed allocation clears ok, so the loop runs
  // none of them.
  if (conversion_scratch_bytes > 0 && cudaMalloc(&scratch, conversion_scratch_bytes) != cudaSuccess) {
    cudaGetLastError();
    scratch = nullptr;
    ok = false;
  }
  for (auto& job : pending_conversions) {
    if (!ok) break;
    ok = job(scratch);
  }
  if (scratch) cudaFree(scratch);
  // The queue is emptied after a failure too, and a later call would then return true at once, so
  // the caller has to act on the first false.
  pending_conversions.clear();
  // Waits for the device, so true means the converted weights are in place and no error is pending
  // from the work queued by the jobs.
  if (ok && cudaDeviceSynchronize() == cudaSuccess) return true;
  cudaGetLastError();
  error = settings.name + ": laying out the block drafter for decode windows failed";
  return false;
}

}  // namespace trevik::dense
