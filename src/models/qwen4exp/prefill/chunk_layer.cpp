// The chunk layer step: each half of a layer reads the four hyper-connection streams into the
// sublayer's input rows, runs the sublayer (the gated-delta-net mixer or the dense feed-forward
// here) and writes its output back, fused with the next half's read where nothing lies between.
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <vector>

#include "kernels/dense/cvec.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/dense/rope.h"
#include "kernels/gdn/gdn_prompt.h"
#include "kernels/gemm8/fp8_gemm.h"
#include "kernels/gemm8/i8_gemm.h"
#include "models/qwen4exp/prefill/prefill_run.h"
#include "models/qwen4exp/prefill/prompt_capture.h"
#include "models/qwen4exp/state/qsa_layer.h"
#include "pack/expert_layout.h"
#include "platform/progress_record.h"
#include "prefill/gemm/gemm_convert.h"
#include "prefill/kernels/prefill_kernels.h"

namespace trevik::models::qwen4exp {

namespace {

// Pack tensors carry their addresses as plain integers. Nothing is checked here: a zero address
// becomes a null pointer, so callers test the address first where a tensor may lack that copy.
template <class T>
const T* layer_at(uint64_t address) {
  return reinterpret_cast<const T*>(address);
}

// The scales are located from the plane's address together with its rows and columns, so whoever
// writes a plane and whoever reads it must pass the same shape. The plane is reused with other
// widths within one half: the hyper-connection read fills it 4 x width wide, the SiLU of the
// low-rank rows then fills it rank wide.
float* chunk_plane_scales(void* plane, int64_t rows, int64_t cols) {
  return const_cast<float*>(static_cast<const float*>(prefill::i8::i8_plane_scales(plane, rows, cols)));
}

// False too when no control vectors are loaded. The layer step asks twice for a layer, once to
// keep the feed-forward write apart from the next read and once to apply the vector after that
// write, so the answer must not change in between.
bool chunk_steered(int64_t layer) {
  const kernels::CvecState* c = kernels::cvec_global();
  return c != nullptr && c->cvec_has_layer(layer);
}

// The store belongs to whoever set it and must outlive the layer steps that run while it is set.
// Those steps append to it without a lock, so one reader at a time may capture.
std::atomic<std::vector<PromptCapture>*> g_prompt_capture{nullptr};
// The sublayer this thread's layer step is capturing (null: none).
thread_local PromptCapture* t_capture = nullptr;

// `count` values at p once the stream has got there (empty where a copy fails).
template <class T>
std::vector<T> captured_rows(const T* p, int64_t count, cudaStream_t stream) {
  // A negative count is taken as zero, since the cast to size_t would otherwise ask for an
  // enormous vector.
  std::vector<T> v(static_cast<size_t>(std::max<int64_t>(count, 0)));
  // The null and empty tests come first so that nothing is waited for when there is nothing to
  // copy. The wait itself is needed because the kernels that write these rows are only queued at
  // this point. A failure clears the pending CUDA error and leaves an empty vector; it does not
  // fail the prompt read.
  if (p == nullptr || v.empty() || cudaStreamSynchronize(stream) != cudaSuccess ||
      cudaMemcpy(v.data(), p, v.size() * sizeof(T), cudaMemcpyDeviceToHost) != cudaSuccess) {
    (void)cudaGetLastError();
    v.clear();
  }
  return v;
}

}  // namespace

// Null turns capturing off. The release store pairs with the acquire load in the layer step, so a
// step that sees the pointer also sees the vector as it was built before the call.
void prompt_capture(std::vector<PromptCapture>* store) {
  g_prompt_capture.store(store, std::memory_order_release);
}

// ---------------------------------------------------------------- set-up

namespace {

// The routed experts' widths of the model, and the largest blob its expert ring holds: the
// expert layout's, else the built shape's planar blob.
MoeDims moe_dims_of(const ModelGeometry& g) {
  // The expert width is given twice, for the routed experts and for the shared one. moe_ffn later
  // refuses to run unless the shared width equals the feed-forward width, which the layout takes
  // from the same field.
  return MoeDims{g.hidden, g.expert_width, g.expert_width, g.experts_used, g.experts};
}

// Both the set-up and the sizing in chunk_bytes ask here, so the ring they lay out is based on the
// same blob size.
uint64_t ring_blob_bytes() {
  const pack::ExpertLayout& layout = pack::expert_layout();
  return layout.present && layout.largest_blob > 0 ? layout.largest_blob
                                                   : static_cast<uint64_t>(prefill::blob_bytes(prefill::current_geometry()));
}

}  // namespace

// Binds the scratch to the caller's block and takes the GEMM's two workspaces as its first
// regions, before the layout runs. relayout repeats these two takes in the same order, and
// chunk_bytes calls this function in a measuring scratch; a change in order or size here has to be
// made in relayout as well.
bool Prefill::take_gemm_scratch(void* block, uint64_t bytes, DeviceScratch& scratch, std::string& error) {
  PrefillState& s = *state_;
  scratch.base = static_cast<uint8_t*>(block);
  scratch.capacity = block ? bytes : 0;
  scratch.allocations = &s.allocations;
  bool ok = true;
  s.gemm_half = static_cast<uint16_t*>(scratch.take_bytes(kGemmHalfBytes, ok));
  // The second take is skipped once the first has failed. When measuring, only the count of bytes
  // matters, so the result is success whatever the pointers are.
  s.gemm_cublas = ok ? scratch.take_bytes(kGemmCublasBytes, ok) : nullptr;
  if (ok || scratch.measuring) return true;
  s.gemm_half = nullptr;
  s.gemm_cublas = nullptr;
  error = "prefill: GEMM scratch does not fit";
  return false;
}

// The order is fixed by what each step reads: the model and session are bound before anything is
// sized, the experts are started before the layout that carves their regions, and the GEMM starts
// last because it takes its workspaces from the finished layout. A failure returns at once with
// laid_bytes still 0 and does not undo the earlier steps.
bool Prefill::setup(const pack::DenseTensors* dense, const ModelGeometry* geometry, NativeState* session,
                    core::ExpertSource* source, core::ExpertCache* cache, int64_t tokens, cudaStream_t stream,
                    std::string& error, void* block, uint64_t bytes) {
  if (!geometry || tokens < 1) {
    error = "prefill: the prompt reader is not set up";
    return false;
  }
  // The derived geometry is kept in a member because bind_model is handed its address, which has
  // to stay valid for as long as the reader is bound.
  derived_rows_ = state_geometry_from(*geometry, vocab_rows());
  bind_model(geometry, dense, &derived_rows_);
  bind_state(session);
  PrefillState& s = *state_;
  // Remembered for relayout, which moves only a reader whose chunk buffers lie in a block lent by
  // the caller.
  s.borrowed = block != nullptr;
  DeviceScratch scratch;
  s.laid_bytes = 0;
  if (!take_gemm_scratch(block, bytes, scratch, error) ||
      !start_experts(source, cache, moe_dims_of(*geometry), tokens, ring_blob_bytes(), stream, error) ||
      (next_ && !ensure_handoff(tokens, error)) || !check_prompt_kernels(error))
    return false;
  // The native products need the f32 rows that the layout takes only under the matching flag. The
  // opposite case, the flag set and no native products, merely reserves rows that go unused, so it
  // is let through.
  if (s.native_products && !layout_flags.native_products) {
    error = "prefill: the pack's dense matrices are multiplied natively; the chunk's layout was sized without them";
    return false;
  }
  if (!layout(tokens, scratch)) {
    error = "prefill: device buffers for a chunk of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  finish_experts(tokens);
  if (!start_gemm(error)) return false;
  s.laid_bytes = scratch.used;
  return true;
}

// Moves the chunk's regions into another borrowed block, with a chunk size up to the reader's
// capacity, while keeping the GEMM object and the expert machinery from the set-up. The GEMM must
// therefore exist already; it is rebound to the new addresses instead of being created again.
bool Prefill::relayout(int64_t tokens, void* block, uint64_t bytes, std::string& error) {
  PrefillState& s = *state_;
  if (!s.borrowed || !block || tokens < 1 || tokens > s.capacity_tokens || !s.gemm || !geometry_) {
    error = "prefill: relayout needs borrowed buffers and a chunk of at most " + std::to_string(s.capacity_tokens);
    return false;
  }
  // Nothing queued may still read or write the old block.
  s.ple_ahead.halt();
  // The caller's current device is noted so that it can be put back. There is no guard object:
  // each exit from here on restores it by hand, and so must any return added later.
  int previous = -1;
  const bool known = cudaGetDevice(&previous) == cudaSuccess;
  if (s.device >= 0) (void)cudaSetDevice(s.device);
  // The loop goes on after a failed wait, so the remaining streams are still drained before the
  // error is reported.
  bool waited = true;
  for (cudaStream_t stream : {s.main_stream, s.copy_stream, s.experts_host.stream})
    if (stream && cudaStreamSynchronize(stream) != cudaSuccess) waited = false;
  if (!waited) {
    (void)cudaGetLastError();
    if (known) (void)cudaSetDevice(previous);
    error = "prefill: relayout: the stream failed";
    return false;
  }
  // The chunk's regions of the new block; nothing is allocated apart from it.
  DeviceScratch scratch;
  scratch.base = static_cast<uint8_t*>(block);
  scratch.capacity = bytes;
  scratch.allocations = &s.allocations;
  bool ok = true;
  // Held in locals until the whole layout has fitted, so the state does not take up the new GEMM
  // workspaces on a failed attempt. They are taken ahead of the layout, as in the set-up, which
  // keeps the total equal to what chunk_bytes counts.
  uint16_t* half = static_cast<uint16_t*>(scratch.take_bytes(kGemmHalfBytes, ok));
  void* cublas = scratch.take_bytes(kGemmCublasBytes, ok);
  // PLE rows laid out in the old block are set up again over the new one by the next read.
  PrefillState::PleRegions& ple = s.ple;
  // A device_tokens above 0 marks rows that the layout placed in the block. Zeroing their token
  // count lets the layout below claim them anew, since it does so only at a count of 0; rows that
  // were set up elsewhere keep their count and stay where they are.
  if (ple.device_tokens > 0) ple.tokens = 0;
  ok = ok && layout(tokens, scratch);
  if (!ok) {
    // The old layout's regions are gone with the old block; the reader reads nothing until a
    // relayout that fits.
    s.layers = LayerRegions{};
    // Clearing the regions matters because their pointers would otherwise still lead into a block
    // that the caller may already have given away. With the token count gone from the layer
    // regions, the layer step refuses to run.
    s.attn = AttnRegions{};
    s.moe = MoeRegions{};
    s.mmq = PrefillState::MmqRegions{};
    s.ring.slots.clear();
    s.ring.used.clear();
    s.ring.order.clear();
    s.ring_slots = 0;
    s.residual = s.rows_out = nullptr;
    s.layer_scratch = nullptr;
    s.layer_scratch_bytes = 0;
    ple.rows = ple.work = nullptr;
    ple.device_tokens = ple.tokens = ple.layout_pass = 0;
    s.laid_bytes = 0;
    if (known) (void)cudaSetDevice(previous);
    error = "prefill: device buffers for a chunk of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  s.gemm_half = half;
  s.gemm_cublas = cublas;
  // Two kinds of buffers are rebound: the GEMM's own workspaces here, then the product rows and
  // activation plane that the new layout has just placed.
  s.gemm->rebind(half, kGemmHalfElements, cublas, kGemmCublasBytes);
  LayerRegions& L = s.layers;
  s.gemm->bind_buffers(L.dense_scratch, L.dense_scratch_floats, L.act_plane, L.act_bytes);
  s.chunk_tokens = tokens;
  s.prefetch.reset_markers();
  // The pairs now lie over memory with unknown contents. The value -1 says that a pair holds
  // nothing, so what it held in the old block is not taken as present.
  for (DequantPair& pair : s.pairs) pair.holds = -1;
  // The row map is a plain ascending sequence that was written once into the old block, so it has
  // to be filled again. It has one entry for each routed row: 512 tokens with 8 experts each need
  // 4096 entries.
  if (s.mmq.row_map) {
    const int64_t P = tokens * s.dims.top_k;
    if (P > 0) prefill::mmq::iota(s.mmq.row_map, P, s.main_stream);
  }
  s.laid_bytes = scratch.used;
  if (known) (void)cudaSetDevice(previous);
  return true;
}

// Finds the size by running the takes of the set-up in a scratch that only adds them up, so there
// is no second formula to keep in step. The answer fits a later set-up only if the flags and the
// session's formats are the same there. Fewer than one token gives 0.
uint64_t Prefill::chunk_bytes(const ModelGeometry& geometry, const NativeState& session, int64_t tokens,
                              LayoutFlags flags) {
  if (tokens < 1) return 0;
  // A reader that is only laid out: the same takes as `setup`, in a scratch that counts them.
  Prefill p;
  p.layout_flags = flags;
  p.derived_rows_ = state_geometry_from(geometry, vocab_rows());
  p.bind_model(&geometry, nullptr, &p.derived_rows_);
  // The const is cast away just to fit the member's type; the layout reads the session to see
  // which regions it needs.
  p.session_ = const_cast<NativeState*>(&session);
  PrefillState& s = *p.state_;
  // The layout reads the expert dimensions and the blob size from the state. They are filled in by
  // hand because start_experts, which setup runs ahead of the layout, is not called here.
  s.dims = moe_dims_of(geometry);
  s.largest_blob = ring_blob_bytes();
  s.sizing = true;
  DeviceScratch sizing;
  sizing.measuring = true;
  std::string unused;
  (void)p.take_gemm_scratch(nullptr, 0, sizing, unused);
  (void)p.layout(tokens, sizing);
  // The caller's session is let go before the temporary reader is destroyed, so its destructor
  // finds none.
  p.session_ = nullptr;
  return sizing.used;
}

// Records the traits of the session that a layout was carved for; the layout keeps the result in
// carved_for. The attention formats are read from the first attention layer alone, so that layer
// has to speak for the others.
SessionCarve SessionCarve::of(const NativeState* session) {
  SessionCarve c;
  if (session == nullptr) return c;
  c.ple = session->ple_table != nullptr;
  c.attention = !session->qsa_layers.empty();
  // Leaving here also keeps front() from being called on an empty list.
  if (!c.attention) return c;
  const QsaLayerState& l = session->qsa_layers.front();
  c.cells = l.cells;
  c.blocks = l.blocks;
  c.mode = l.mode;
  c.int8 = l.is_int8;
  c.q4 = l.is_q4;
  c.nvfp4 = l.is_nvfp4;
  c.k8v4 = l.is_k8v4;
  c.k8v5 = l.is_k8v5;
  c.rotated = l.rotated;
  return c;
}

// Sizes the chunk with the default layout flags. A reader that is set up with other flags has to
// be sized through Prefill::chunk_bytes with those same flags.
uint64_t prefill_chunk_bytes(const ModelGeometry& geometry, const NativeState& session, int64_t tokens) {
  return Prefill::chunk_bytes(geometry, session, tokens);
}

// The hyper-connection kernels are called without a width or rank argument, so a model of another
// shape would be read with the wrong strides. Checking here turns that into an error before any
// chunk is read.
bool Prefill::check_prompt_kernels(std::string& error) const {
  if (!geometry_) {
    error = "prefill: the prompt reader is not set up";
    return false;
  }
  const ModelGeometry& g = *geometry_;
  const prefill::Geometry built = prefill::current_geometry();
  if (g.hidden != built.width || g.hc_rank != built.rank || g.hc_count != 4) {
    error = "prefill: the model is " + std::to_string(g.hidden) + " wide with a rank " + std::to_string(g.hc_rank) +
            " hyper-connection read; the prompt kernels are built for " + std::to_string(built.width) + " and " +
            std::to_string(built.rank);
    return false;
  }
  return true;
}

// Must follow a successful layout, whose regions supply the workspaces. When the start fails the
// object is dropped again, so that the layer step sees a null GEMM and refuses to run.
bool Prefill::start_gemm(std::string& error) {
  PrefillState& s = *state_;
  LayerRegions& L = s.layers;
  s.gemm = std::make_unique<prefill::Gemm>();
  if (!s.gemm->init(s.main_stream, L.half_ws, L.half_elements, L.cublas_ws, L.cublas_bytes, error)) {
    s.gemm.reset();
    return false;
  }
  // These are the buffers behind later calls with a null input: such a product reads its
  // activations from the bound plane, which the step before it has filled.
  s.gemm->bind_buffers(L.dense_scratch, L.dense_scratch_floats, L.act_plane, L.act_bytes);
  return true;
}

// Sets up the layer step alone, in a scratch owned by the caller: no experts are started and no
// model is bound. The geometry must have been bound before, and no GEMM workspaces are taken from
// the scratch.
bool Prefill::setup_layers(int64_t tokens, DeviceScratch& scratch, std::string& error) {
  if (!geometry_ || tokens < 1) {
    error = "prefill: the prompt reader is not set up";
    return false;
  }
  if (!check_prompt_kernels(error)) return false;
  if (!layout(tokens, scratch)) {
    error = "prefill: device buffers for a chunk of " + std::to_string(tokens) + " tokens do not fit";
    return false;
  }
  return start_gemm(error);
}

// The int8 and FP8 up mixes go from the low-rank rows to the sublayer rows in one kernel, so those
// rows are all they need. The BF16 form also keeps the SiLU rows and, for its two-step fallback,
// the up product's 4 x width floats a token.
void Prefill::take_hc_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const {
  const ModelGeometry& g = *geometry_;
  const uint64_t N = static_cast<uint64_t>(tokens), W = static_cast<uint64_t>(g.hidden);
  const uint64_t R = static_cast<uint64_t>(g.hc_rank);
  L.hc_down_out = static_cast<float*>(scratch.take_f32(N * R, ok));
  if (!layout_flags.bf16_hc) return;
  L.hc_up_out = static_cast<float*>(scratch.take_f32(N * 4 * W, ok));
  L.hc_silu = static_cast<uint16_t*>(scratch.take_f16(N * R, ok));
}

// Runs once on a throwaway struct to be measured and once on the real one, so the takes may depend
// only on the arguments and the geometry. A gate row is twice the value heads long because alpha
// and beta lie side by side in it: with 32 heads, alpha fills columns 0 to 31 and beta 32 to 63.
void Prefill::take_gdn_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const {
  const ModelGeometry& g = *geometry_;
  const uint64_t N = static_cast<uint64_t>(tokens), V = static_cast<uint64_t>(g.gdn_value_heads);
  const uint64_t mix = static_cast<uint64_t>(g.conv_channels), value = static_cast<uint64_t>(g.gdn_value_width);
  L.gdn_proj = static_cast<uint16_t*>(scratch.take_f16(N * mix, ok));
  L.gdn_value = static_cast<uint16_t*>(scratch.take_f16(N * value, ok));
  L.gdn_gate_rows = static_cast<float*>(scratch.take_f32(N * 2 * V, ok));
  L.gdn_a = static_cast<float*>(scratch.take_f32(N * V, ok));
  L.gdn_b = static_cast<float*>(scratch.take_f32(N * V, ok));
  L.gdn_scratch = scratch.take_bytes(
      static_cast<uint64_t>(kernels::gdn_prompt_scratch_bytes(tokens, static_cast<int>(g.gdn_value_heads))), ok);
  L.gdn_out = static_cast<uint16_t*>(scratch.take_f16(N * value, ok));
  // The recurrence writes its gated output here in both product forms.
  L.gdn_gate_out = static_cast<uint16_t*>(scratch.take_f16(N * value, ok));
}

void Prefill::take_ffn_regions(LayerRegions& L, int64_t tokens, DeviceScratch& scratch, bool& ok) const {
  const ModelGeometry& g = *geometry_;
  const uint64_t N = static_cast<uint64_t>(tokens);
  // At least one column, so that a geometry without a feed-forward width does not ask for a region
  // of size zero.
  const uint64_t F = static_cast<uint64_t>(std::max<int64_t>(g.expert_width, 1));
  L.ffn_gate = static_cast<uint16_t*>(scratch.take_f16(N * F, ok));
  L.ffn_up = static_cast<uint16_t*>(scratch.take_f16(N * F, ok));
}

// Picks how many queries the attention handles at once. The attention shares its memory with the
// other phases, so a larger chunk costs nothing until it needs more than they do; the size is
// doubled from 256 up to that point. The result is a power of two from 256 to 4096, and 256 is
// returned even where it already exceeds the others.
int64_t attention_query_chunk(int64_t tokens, uint64_t others, const std::function<uint64_t(int64_t)>& attention_bytes) {
  // The limit is the token count rounded up to a multiple of 256. For 1500 tokens it is 1536, so
  // the size can grow to 1024 but not to 2048; for 300 tokens it is 512, and a chunk of 512
  // queries may be chosen although fewer exist.
  const int64_t most = std::min<int64_t>((std::max<int64_t>(tokens, 1) + 255) / 256 * 256, 4096);
  int64_t q = 256;
  if (most < 512) return q;
  for (;;) {
    if (attention_bytes(2 * q) > others) break;
    q *= 2;
    if (2 * q > most) break;
  }
  return q;
}

namespace {

// The bytes a set of takes reserves, counted in a scratch that only measures.
template <class Take>
uint64_t measured(Take take) {
  DeviceScratch sizing;
  sizing.measuring = true;
  bool ok = true;
  take(sizing, ok);
  return sizing.used;
}

}  // namespace

// Measures each phase with the same take functions that later carve the real memory, so the
// measured and the laid sizes cannot drift apart. The region structs filled here are thrown away.
LayerScratchSizes Prefill::layer_scratch_sizes(int64_t tokens, int64_t q_chunk) const {
  LayerScratchSizes z;
  LayerRegions L;
  const uint64_t N = static_cast<uint64_t>(tokens), W = static_cast<uint64_t>(geometry_->hidden);
  // One f32 row of the model's width for each token, matching the rows_out take: 512 tokens at
  // width 2048 are 4 MiB before rounding.
  z.rows = DeviceScratch::step(4 * N * W);
  z.gdn = measured([&](DeviceScratch& d, bool& ok) { take_gdn_regions(L, tokens, d, ok); });
  MoeRegions M;
  z.moe = measured([&](DeviceScratch& d, bool& ok) {
    ok = take_moe_regions(d, tokens, state_->dims, M, moe_parts(tokens));
  });
  z.hc = measured([&](DeviceScratch& d, bool& ok) { take_hc_regions(L, tokens, d, ok); });
  // The BF16 products' input rows sit behind the MoE overlay.
  if (layout_flags.bf16_hc) z.hc = std::max(z.hc, z.moe + DeviceScratch::step(2 * N * 4 * W));
  if (geometry_->experts <= 0)
    z.ffn = measured([&](DeviceScratch& d, bool& ok) { take_ffn_regions(L, tokens, d, ok); });
  if (has_attention()) {
    AttnRegions A;
    z.attention = measured([&](DeviceScratch& d, bool& ok) { take_attention_rows(A, tokens, q_chunk, d, ok); });
  }
  return z;
}

// The query count enters only the attention's own size, so the sizes of the other phases are
// already right when measured with 256. Without attention layers the value has no effect on the
// layout.
int64_t Prefill::choose_attention_query_chunk(int64_t tokens) const {
  if (!has_attention()) return 256;
  const LayerScratchSizes z = layer_scratch_sizes(tokens, 256);
  return attention_query_chunk(tokens, z.others(), [&](int64_t q) {
    AttnRegions A;
    return measured([&](DeviceScratch& d, bool& ok) { take_attention_rows(A, tokens, q, d, ok); });
  });
}

// Takes one block as large as the measured total and lays the phases over one another in it. Data
// that must outlive its phase cannot stay here: the sublayer output, the input rows and the
// coefficients have regions of their own in the layout.
void Prefill::take_layer_scratch(int64_t tokens, DeviceScratch& scratch, bool& ok) {
  PrefillState& s = *state_;
  LayerRegions& L = s.layers;
  AttnRegions& A = s.attn;
  const int64_t q_chunk = choose_attention_query_chunk(tokens);
  const LayerScratchSizes z = layer_scratch_sizes(tokens, q_chunk);
  const uint64_t S = z.total();
  s.layer_scratch_bytes = S;
  s.layer_scratch = static_cast<uint8_t*>(scratch.take_bytes(S, ok));
  // A failed take must not go on to carve regions from a null base. A measuring scratch has no
  // base either, but there the overlays still have to be walked.
  if (!scratch.measuring && !s.layer_scratch) return;
  // Every phase lays its overlay from the scratch's start; each lives only through its own step.
  const auto overlay = [&](uint64_t offset) {
    DeviceScratch o;
    o.measuring = scratch.measuring;
    o.base = s.layer_scratch ? s.layer_scratch + offset : nullptr;
    // An offset beyond the end leaves a capacity of 0 instead of wrapping the unsigned difference
    // round to a huge one.
    o.capacity = S - std::min(offset, S);
    return o;
  };
  const uint64_t N = static_cast<uint64_t>(tokens), W = static_cast<uint64_t>(geometry_->hidden);
  DeviceScratch rows = overlay(0);
  s.rows_out = static_cast<float*>(rows.take_f32(N * W, ok));
  DeviceScratch gdn = overlay(0);
  take_gdn_regions(L, tokens, gdn, ok);
  if (has_attention()) {
    DeviceScratch attention = overlay(0);
    take_attention_rows(A, tokens, q_chunk, attention, ok);
  }
  DeviceScratch moe = overlay(0);
  // The call stands before the test of ok so that the regions are taken even after an earlier
  // failure, while that failure is still kept.
  ok = take_moe_regions(moe, tokens, s.dims, s.moe, moe_parts(tokens)) && ok;
  DeviceScratch hc = overlay(0);
  take_hc_regions(L, tokens, hc, ok);
  if (layout_flags.bf16_hc) {
    // Written by the read that follows a MoE layer, while the layer's rows are still read.
    DeviceScratch behind = overlay(z.moe);
    // The pointer doubles as a sign that the layout has the BF16 form: hc_half tests it before it
    // accepts BF16 tensors.
    L.hc_in_bf16 = static_cast<uint16_t*>(behind.take_f16(N * 4 * W, ok));
  }
  if (geometry_->experts <= 0) {
    DeviceScratch ffn = overlay(0);
    take_ffn_regions(L, tokens, ffn, ok);
  }
}

// Carves the whole chunk from the scratch. The set-ups, relayout and the sizing all come through
// here, so a take must depend on nothing that differs between measuring and laying, or the block
// will be too small. Old regions are cleared first, so nothing from an earlier layout survives.
bool Prefill::layout(int64_t tokens, DeviceScratch& scratch) {
  PrefillState& s = *state_;
  s.carved_for = SessionCarve::of(session_);
  const ModelGeometry& g = *geometry_;
  scratch.allocations = &s.allocations;
  LayerRegions& L = s.layers;
  L = LayerRegions{};
  AttnRegions& A = s.attn;
  A = AttnRegions{};
  s.moe = MoeRegions{};
  const uint64_t N = static_cast<uint64_t>(tokens), W = static_cast<uint64_t>(g.hidden);
  const uint64_t mix = static_cast<uint64_t>(g.conv_channels), value = static_cast<uint64_t>(g.gdn_value_width);
  const uint64_t F = static_cast<uint64_t>(std::max<int64_t>(g.expert_width, 1));
  bool ok = true;
  // The residual streams, the coefficients and the sublayer rows.
  s.residual = static_cast<float*>(scratch.take_f32(N * 4 * W, ok));
  // Four coefficients a token, one for each stream, in two sets that pass through the read. The
  // write of the sublayer's output uses the first and the up mix uses the second. The first must
  // last until the sublayer has finished, which is why neither set lies in the shared layer
  // scratch.
  L.hc_coef_a = static_cast<float*>(scratch.take_f32(N * 4, ok));
  L.hc_coef_b = static_cast<float*>(scratch.take_f32(N * 4, ok));
  L.rows_f32 = static_cast<float*>(scratch.take_f32(N * W, ok));
  L.rows_bf16 = static_cast<uint16_t*>(scratch.take_f16(N * W, ok));
  L.rows_f16 = static_cast<uint16_t*>(scratch.take_f16(N * W, ok));
  L.sublayer_out = static_cast<uint16_t*>(scratch.take_f16(N * W, ok));
  take_step_records(tokens, scratch, ok);
  take_token_ids(tokens, scratch, ok);
  // The int8 plane holds a row of any dense product's input.
  const uint64_t plane_cols = std::max({4 * W, mix, value, F});
  // The byte count covers the row scales as well as the codes, since chunk_plane_scales finds them
  // within the plane. One plane serves the products of a layer in turn, so its width is the
  // largest of their inputs: at least 8192 columns for a width of 2048.
  L.act_bytes = static_cast<uint64_t>(prefill::i8::i8_plane_bytes(tokens, static_cast<int64_t>(plane_cols)));
  L.act_plane = scratch.take_bytes(L.act_bytes, ok);
  // The Gemm's workspaces, taken at the front of the layout.
  L.half_ws = s.gemm_half;
  L.half_elements = kGemmHalfElements;
  L.cublas_ws = s.gemm_cublas;
  L.cublas_bytes = kGemmCublasBytes;
  // The native products' f32 rows of 1024 tokens of the widest output.
  if (layout_flags.native_products) {
    const uint64_t shared = static_cast<uint64_t>(std::max<int64_t>(s.dims.shared_width, 0));
    L.dense_scratch_floats = static_cast<int64_t>(1024 * std::max({mix, 2 * value, W, shared}));
    L.dense_scratch = static_cast<float*>(scratch.take_f32(static_cast<uint64_t>(L.dense_scratch_floats), ok));
  }
  take_layer_scratch(tokens, scratch, ok);
  // The MoE layer's shared rows and output: its overlay's shared rows, the chunk's sublayer rows.
  L.shared_out = s.moe.shared_out;
  // The MoE output goes to the chunk's own rows and not into its overlay, so it is still there
  // when the next half's read picks it up.
  s.moe.sublayer_out = L.sublayer_out;
  take_dequant_pairs(scratch, ok);
  take_mmq_areas(tokens, scratch, ok);
  take_ring(tokens, false, scratch, ok);
  // A stage that adds the session's per-layer-embedding rows at layer 1: their rows; the products
  // work in the layer scratch, in passes of as many tokens as it holds (at most 64).
  PrefillState::PleRegions& ple = s.ple;
  ple.device_tokens = 0;
  ple.layout_pass = 0;
  // Layer 1 must fall within this stage; a negative end means that the stage is open at the top.
  // The rows are taken whenever the stage qualifies, even if they are not put to use below, so
  // that measuring and laying count the same bytes.
  if (session_ && session_->ple_table && layer_begin_ <= 1 && (layer_end_ < 0 || layer_end_ > 1)) {
    float* rows = static_cast<float*>(scratch.take_f32(N * W, ok));
    int64_t pass = std::min<int64_t>(tokens, 64);
    while (pass > 0 && static_cast<uint64_t>(ple_work_floats(pass, g.hidden)) * 4 > s.layer_scratch_bytes) --pass;
    // Rows that were already set up elsewhere are left alone. If the work of even one token does
    // not fit the layer scratch, the pass has shrunk to 0 and nothing is set, which leaves
    // device_tokens at 0.
    if (ok && !scratch.measuring && ple.tokens == 0 && pass > 0) {
      ple.rows = rows;
      ple.work = reinterpret_cast<float*>(s.layer_scratch);
      ple.layout_pass = pass;
      ple.device_tokens = tokens;
    }
  }
  L.width_scratch = static_cast<float*>(scratch.take_f32(4 * W, ok));
  if (has_attention()) take_kv_staging(scratch, ok);
  // A partial layout is dropped as a whole, so no region points into memory that was only partly
  // carved. The token count that the layer step checks is filled in on success alone, just below.
  if (!ok) {
    L = LayerRegions{};
    A = AttnRegions{};
    s.moe = MoeRegions{};
    s.mmq = PrefillState::MmqRegions{};
    s.fp4 = ExpertRows::Fp4{};
    s.fp4_groups = Fp4GroupBuffers{};
    s.fused_groups = FusedGroupBuffers{};
    s.layer_scratch = nullptr;
    return false;
  }
  s.chunk_tokens = tokens;
  L.tokens = tokens;
  L.width = g.hidden;
  L.rank = g.hc_rank;
  L.mix_width = g.conv_channels;
  L.value_width = g.gdn_value_width;
  L.value_heads = g.gdn_value_heads;
  L.ffn_width = g.expert_width;
  return true;
}

// ---------------------------------------------------------------- the halves

bool Prefill::Run::Chunk::hc_half(const LayerTensors& t, bool ffn, HcHalf& h) {
  std::string& error = *r_.error_;
  const std::string prefix = ffn ? "hc_ffn_" : "hc_attn_";
  if (!(h.norm = need_layer_tensor(t, prefix + "norm.weight", error)) ||
      !(h.down = need_layer_tensor(t, prefix + "down.weight", error)) ||
      !(h.up = need_layer_tensor(t, prefix + "up.weight", error)) ||
      !(h.inject = need_layer_tensor(t, prefix + "inject.weight", error)))
    return false;
  if (!check_hc_inject(h.norm, h.inject, t.full_name(prefix + "inject.weight"), 4 * width(), error)) return false;
  h.down_name = t.full_name(prefix + "down.weight");
  h.up_name = t.full_name(prefix + "up.weight");
  // A second address holds the row scales of FP8 rows and so marks that form; an int8 address
  // marks an int8 copy. FP8 is decided first, and int8 copies are not looked at when both tensors
  // have it.
  const bool down_fp8 = h.down->second_address != 0, up_fp8 = h.up->second_address != 0;
  const bool both_i8 = h.down->i8_address != 0 && h.up->i8_address != 0;
  const bool no_i8 = h.down->i8_address == 0 && h.up->i8_address == 0;
  // Down and up must share a form because one read prepares the input for both. If only down has
  // an int8 copy, both_i8 and no_i8 are false and the layer is refused.
  if (down_fp8 != up_fp8 || (!down_fp8 && !(both_i8 || no_i8)))
    return fail("prefill: " + h.down_name + " and " + h.up_name +
                " are not both FP8 rows (hc_fp8), both int8 copies (dense_i8) or both BF16");
  h.fp8 = down_fp8;
  h.int8 = !h.fp8 && both_i8;
  if (!h.fp8 && !h.int8 && !s_.layers.hc_in_bf16)
    return fail("prefill: " + h.down_name + " and " + h.up_name +
                " are BF16 products, for which the chunk's layout holds no rows");
  return !h.fp8 || hc_fp8_half(h);
}

bool Prefill::Run::Chunk::hc_fp8_half(const HcHalf& h) {
  // The FP8 read, SiLU and up-mix kernels exist in the 2048-wide copy of rank 256 only.
  const LayerRegions& L = s_.layers;
  const int64_t hc = 4 * width(), R = L.rank;
  if (width() != prefill::kA3b.width || R != prefill::kA3b.rank)
    return fail("prefill: " + h.down_name + " and " + h.up_name + " are FP8 rows, which the prompt path reads at " +
                "width " + std::to_string(prefill::kA3b.width) + " and rank " + std::to_string(prefill::kA3b.rank) +
                " only; the model is " + std::to_string(width()) + " wide with rank " + std::to_string(R));
  // Codes and row scales 16-byte aligned: the tensor maps and the up mix read them 16 bytes at a time.
  const auto fp8_rows = [](const pack::DenseTensor* t, int64_t rows, int64_t cols) {
    // Here ne1 counts rows and ne0 columns, so the down matrix is 256 rows of 8192 and the up
    // matrix 8192 rows of 256. The codes' address needs its own test against zero, since 0 also
    // passes the alignment test; the scales' address is known to be set from hc_half.
    return t->ne1 == rows && t->ne0 == cols && t->address != 0 && t->address % 16 == 0 && t->second_address % 16 == 0;
  };
  if (!fp8_rows(h.down, R, hc))
    return fail("prefill: " + h.down_name + " is not FP8 rows of the hc shape (" + std::to_string(R) + " rows of " +
                std::to_string(hc) + ", 16-byte aligned)");
  if (!fp8_rows(h.up, hc, R))
    return fail("prefill: " + h.up_name + " is not FP8 rows of the hc shape (" + std::to_string(hc) + " rows of " +
                std::to_string(R) + ", 16-byte aligned)");
  return true;
}

// With a null layer_out this is a plain read of the streams. Otherwise the previous sublayer's
// output is first written into them with the coefficients of its own read, which saves a separate
// pass over the residual. The rows go to the activation plane or to hc_in_bf16, depending on the
// half's form, and hc_down_up has to follow for the same half.
void Prefill::Run::Chunk::hc_read(const HcHalf& h, const uint16_t* layer_out) {
  LayerRegions& L = s_.layers;
  auto* streams = reinterpret_cast<uint16_t*>(s_.residual);
  const int64_t hc = 4 * width();
  const float* norm_w = layer_at<float>(h.norm->address);
  const uint16_t* inject_w = layer_at<uint16_t>(h.inject->address);
  if (h.fp8) {
    prefill::hc_read_fp8(streams, layer_out, L.hc_coef_a, norm_w, inject_w, 1e-6f, L.hc_coef_b,
                         static_cast<uint8_t*>(L.act_plane), chunk_plane_scales(L.act_plane, n_, hc), n_,
                         s_.main_stream, nullptr);
    return;
  }
  // Exactly one destination is passed: the BF16 rows, or the int8 plane with its scales.
  prefill::hc_read(streams, layer_out, L.hc_coef_a, norm_w, inject_w, 1e-6f, L.hc_coef_b,
                   h.int8 ? nullptr : L.hc_in_bf16, h.int8 ? static_cast<int8_t*>(L.act_plane) : nullptr,
                   h.int8 ? chunk_plane_scales(L.act_plane, n_, hc) : nullptr, n_, s_.main_stream, nullptr);
}

// Finishes the read that hc_read began: down to the low rank, SiLU, up to 4 x width, then the mix
// of the streams. The sublayer's input is left in three formats, f32, BF16 and f16, because the
// later products and captures each pick the one they need.
bool Prefill::Run::Chunk::hc_down_up(const HcHalf& h) {
  LayerRegions& L = s_.layers;
  prefill::Gemm& gemm = *s_.gemm;
  const int64_t W = width(), hc = 4 * W, R = L.rank;
  auto* streams = reinterpret_cast<uint16_t*>(s_.residual);
  const float* norm_w = layer_at<float>(h.norm->address);
  if (h.fp8) {
    // The down product over the E4M3 plane of the read. The FP8 GEMM takes f32 row scales: the
    // down rows' BF16 scales are widened into the width scratch (R <= 4W values).
    float* down_scales = L.width_scratch;
    kernels::to_f32(layer_at<uint16_t>(h.down->second_address), down_scales, R, s_.main_stream);
    kernels::fp8_tma::Fp8A8Operands ops;
    ops.act = static_cast<const uint8_t*>(L.act_plane);
    ops.act_scale = chunk_plane_scales(L.act_plane, n_, hc);
    ops.weight = layer_at<uint8_t>(h.down->address);
    ops.weight_scale = down_scales;
    ops.rows = static_cast<int32_t>(R);
    ops.k = static_cast<int32_t>(hc);
    ops.tokens = static_cast<int32_t>(n_);
    // The up mix below overwrites the plane that this product reads, now rank wide. Both are
    // queued on the main stream, so the product is done with the plane by then.
    kernels::fp8_tma::fp8_gemm(ops, L.hc_down_out, s_.main_stream);
    // SiLU of the low-rank rows into an E4M3 plane, the up product with the up rows and the mix.
    prefill::gr_up_mix_q_fp8(L.hc_down_out, static_cast<uint8_t*>(L.act_plane), chunk_plane_scales(L.act_plane, n_, R),
                             layer_at<uint8_t>(h.up->address), layer_at<uint16_t>(h.up->second_address), streams,
                             L.hc_coef_b, norm_w, L.rows_f32, L.rows_bf16, L.rows_f16, n_, s_.main_stream);
    return true;
  }
  if (h.int8) {
    if (h.down->ne0 != hc || h.down->ne1 != R || h.up->ne0 != R || h.up->ne1 != hc)
      return fail("prefill: " + h.up_name + " is not an int8 copy of the hc shape");
    // The null input means the bound activation plane, which hc_read has just filled. As in the
    // FP8 form, the same plane then receives the SiLU rows for the up product.
    gemm.i8_product(nullptr, 1, layer_at<int8_t>(h.down->i8_address), nullptr, L.hc_down_out, n_, R, hc, R, 0.0f);
    const int8_t* up = layer_at<int8_t>(h.up->i8_address);
    prefill::gr_up_mix_q(L.hc_down_out, static_cast<int8_t*>(L.act_plane), chunk_plane_scales(L.act_plane, n_, R), up,
                         static_cast<const float*>(prefill::i8::i8_plane_scales(up, hc, R)), streams, L.hc_coef_b,
                         norm_w, L.rows_f32, L.rows_bf16, L.rows_f16, n_, s_.main_stream);
    return true;
  }
  if (!dense_product(gemm, h.down, nullptr, L.hc_in_bf16, L.hc_down_out, n_, h.down_name, *r_.error_, R)) return false;
  prefill::gr_silu(L.hc_down_out, L.hc_silu, n_, s_.main_stream);
  if (h.up->form != 1 || h.up->address == 0 || h.up->ne1 != hc || h.up->ne0 != R)
    return fail("prefill: " + h.up_name + " is not a resident BF16 tensor of the hc shape");
  // Chunks of up to 32 tokens skip the fused up mix, and so does a chunk for which no prepared
  // weight is returned. The fused kernel may also decline; in these cases the product and the mix
  // below run as two steps and fill the same three sets of rows.
  const uint16_t* up = n_ > 32 ? gemm.weight_bf16(layer_at<uint16_t>(h.up->address), hc, R) : nullptr;
  if (up && prefill::gr_up_mix(L.hc_silu, up, streams, L.hc_coef_b, norm_w, L.rows_f32, L.rows_bf16, n_,
                               s_.main_stream, L.rows_f16))
    return true;
  gemm.bf16_weights(L.hc_silu, layer_at<uint16_t>(h.up->address), L.hc_up_out, n_, hc, R, hc);
  prefill::gr_mix_r(streams, L.hc_coef_b, norm_w, L.hc_up_out, L.rows_f32, L.rows_bf16, n_, s_.main_stream,
                    L.rows_f16);
  return true;
}

// ---------------------------------------------------------------- the layer

bool Prefill::Run::Chunk::layer(int64_t l) {
  platform::progress_step();
  const ModelGeometry& g = *p_.geometry_;
  // Reported only by a reader that starts at layer 0 and hands on to no further stage.
  if (p_.layer_hook && p_.layer_begin_ == 0 && !p_.next_) p_.layer_hook(l, g.layers, n_, pos_);
  platform::watchdog_stage("reading the prompt (batched): layer", l, pos_);
  auto attention_layer = [&g](int64_t layer) {
    // The attention layer is the last of each interval: with an interval of 4, layers 3, 7 and 11
    // attend. An interval of 0 or less means that no layer does.
    return g.attn_interval > 0 && layer % g.attn_interval == g.attn_interval - 1;
  };
  if (!s_.gemm || s_.layers.tokens < n_) return fail("prefill: the layer step's buffers are not set up");
  const LayerTensors t{p_.dense_, l};
  // Runs at the stage's first layer that is not layer 0: layer 1 for a stage that begins at 0 or
  // 1, layer 20 for one that begins at 20.
  if (l == std::max<int64_t>(p_.layer_begin_, 1) && (!ple_land(false) || !ple_wait())) return false;
  // Layer 1's prefetch waits for the PLE block (layer 0's experts leave it out), beside which
  // its copies run.
  if (l == 1 && p_.layer_begin_ == 0 && r_.ple_on_) prefetch_experts(1);
  if (!ple_apply(l)) return false;
  // The mixer or attention half comes first, then the feed-forward half. Two things carry over
  // from one half or layer to the next, residual_read_ and gdn_before_, so the layers have to be
  // run in ascending order.
  for (const bool ffn_half : {false, true}) {
    HcHalf h;
    if (!hc_half(t, ffn_half, h)) return false;
    // The previous half may already have done this read together with its own write. Reading again
    // would be wasted work, and the flag is cleared at once because it stands for one read only.
    if (!residual_read_) hc_read(h, nullptr);
    residual_read_ = false;
    if (!hc_down_up(h)) return false;
    // Before the mixer runs, the input rows show the hidden state that the previous layer left
    // behind, and this is what the drafter wants.
    if (!ffn_half && !tap_rows(l)) return false;
    // Cleared first because a half that failed returned with the pointer still set. It must not
    // outlive its half anyway, since the next append may move the records within the vector.
    t_capture = nullptr;
    if (std::vector<PromptCapture>* store = g_prompt_capture.load(std::memory_order_acquire)) {
      PromptCapture& c = store->emplace_back();
      c.layer = l;
      c.ffn = ffn_half;
      c.tokens = n_;
      c.streams =
          captured_rows(reinterpret_cast<const uint16_t*>(s_.residual), n_ * 4 * width(), s_.main_stream);
      c.input = captured_rows(s_.layers.rows_f32, n_ * width(), s_.main_stream);
      t_capture = &c;
    }
    moe_out_ = false;
    if (!(ffn_half ? ffn(l, t) : attention_layer(l) ? attention(t) : gdn_mixer(t))) return false;
    if (!ffn_half && attention_layer(l) && p_.attention_hook) p_.attention_hook(s_.attn, n_);

    // The output is taken from wherever the sublayer that ran has put it; moe_ffn sets the flag
    // after its experts have succeeded.
    const uint16_t* out = moe_out_ ? s_.moe.sublayer_out : s_.layers.sublayer_out;
    if (t_capture != nullptr && !ffn_half && attention_layer(l))
      t_capture->attended = captured_rows(s_.attn.out, n_ * g.heads * g.head_width, s_.main_stream);
    if (t_capture != nullptr) t_capture->output = captured_rows(out, n_ * width(), s_.main_stream);
    t_capture = nullptr;
    // The next half belongs to the same layer after the mixer and to the following one after the
    // feed-forward. For a stage that ends at 48, the feed-forward of layer 47 finds 48 out of
    // range and writes on its own, so the residual is complete when the stage ends.
    const int64_t next = ffn_half ? l + 1 : l;
    // The feed-forward write before layer 1's PLE rows, or before a control vector, stands alone.
    const bool fused = next < p_.layer_end_ && (!ffn_half || (!chunk_steered(l) && !(next == 1 && r_.ple_on_)));
    if (fused) {
      HcHalf n;
      // The next half is checked before its read is queued, because the read needs its norm,
      // injection weights and form. Its tensors come from layer l + 1 only when the feed-forward
      // half has just run.
      if (!hc_half(ffn_half ? LayerTensors{p_.dense_, l + 1} : t, !ffn_half, n)) return false;
      hc_read(n, out);
      residual_read_ = true;
    } else {
      prefill::gr_write(reinterpret_cast<uint16_t*>(s_.residual), out, s_.layers.hc_coef_a, n_, s_.main_stream);
    }
    if (ffn_half && chunk_steered(l)) {
      const int64_t values = n_ * 4 * width();
      // The streams are held as 16-bit values, but the control vector works on f32. The residual
      // was laid out with four bytes a value, which is what allows widening it in place and
      // narrowing it back.
      prefill::r_widen(s_.residual, values, s_.main_stream);
      // cvec_apply reports trouble by throwing, while the layer step reports it by returning false
      // with a text, so the exception is converted here.
      try {
        kernels::cvec_apply(s_.residual, l, n_, 4 * width(), nullptr, 0, nullptr, 0, false, s_.main_stream);
      } catch (const std::exception& e) {
        return fail("prefill: layer " + std::to_string(l) + ": " + e.what());
      }
      prefill::r_narrow(s_.residual, values, s_.main_stream);
    }
  }
  return true;
}

// Copies the hidden rows that the drafter asked for, one block for each tapped layer, placed side
// by side in a row of the drafter's buffer. Three taps at width 2048 therefore need a stride of at
// least 6144 floats. Without a buffer or without taps there is nothing to do and that counts as
// success.
bool Prefill::Run::Chunk::tap_rows(int64_t l) {
  const DrafterTaps& taps = p_.drafter_taps;
  if (taps.hidden == nullptr || taps.layers.empty()) return true;
  const int64_t W = width(), blocks = static_cast<int64_t>(taps.layers.size());
  if (taps.stride < blocks * W || taps.row_limit < 1)
    return fail("prefill: the drafter's tap rows hold fewer than " + std::to_string(blocks) + " hidden rows");
  // The chunk's last rows: the ones the drafter's rings keep.
  const int64_t kept = std::min(n_, taps.row_limit);
  const size_t row = static_cast<size_t>(W) * sizeof(float);
  for (int64_t j = 0; j < blocks; ++j) {
    // A tap names the layer whose output is wanted, and that output is the input read by the layer
    // after it: tap 5 is copied while layer 6 runs.
    if (taps.layers[static_cast<size_t>(j)] + 1 != l) continue;
    // With 1000 tokens and a row limit of 256, rows 744 to 999 of the chunk go to rows 0 to 255 of
    // the buffer. The copy is only queued, behind the mix that writes the source rows.
    if (cudaMemcpy2DAsync(taps.hidden + j * W, static_cast<size_t>(taps.stride) * sizeof(float),
                          s_.layers.rows_f32 + (n_ - kept) * W, row, row, static_cast<size_t>(kept),
                          cudaMemcpyDeviceToDevice, s_.main_stream) != cudaSuccess) {
      (void)cudaGetLastError();
      return fail("prefill: layer " + std::to_string(l) + ": the drafter's tap copy failed");
    }
    ++taps_written_;
  }
  return true;
}

// Projects the input, turns the alpha and beta products into the two gates, runs the recurrence
// over the chunk and projects its result back to the model's width. The session's state is
// advanced in place, so chunks must be read in order and a chunk cannot simply be run twice.
bool Prefill::Run::Chunk::gdn_mixer(const LayerTensors& t) {
  std::string& error = *r_.error_;
  const pack::DenseTensor *qkv = nullptr, *gate = nullptr, *out = nullptr, *alpha = nullptr, *beta = nullptr,
                         *conv = nullptr, *norm = nullptr, *dt = nullptr, *a = nullptr;
  if (!(qkv = need_layer_tensor(t, "attn_qkv.weight", error)) || !(gate = need_layer_tensor(t, "attn_gate.weight", error)) ||
      !(out = need_layer_tensor(t, "ssm_out.weight", error)) || !(alpha = need_layer_tensor(t, "ssm_alpha.weight", error)) ||
      !(beta = need_layer_tensor(t, "ssm_beta.weight", error)) ||
      !(conv = need_layer_tensor(t, "ssm_conv1d.weight", error)) ||
      !(norm = need_layer_tensor(t, "ssm_norm.weight", error)) || !(dt = need_layer_tensor(t, "ssm_dt.bias", error)) ||
      !(a = need_layer_tensor(t, "ssm_a", error)))
    return false;
  const ModelGeometry& g = *p_.geometry_;
  LayerRegions& L = s_.layers;
  NativeState* session = p_.session_;
  // States are numbered by gated-delta-net layers and not by model layers. The session may hold
  // just a range of them, so with gdn_first at 3, ordinal 5 is the third state in its buffer.
  const int64_t ordinal = gdn_before_;
  if (!session || !session->gdn_states || ordinal < session->gdn_first ||
      ordinal >= session->gdn_first + session->gdn_count)
    return fail("prefill: layer " + std::to_string(t.layer) + ": the session holds no gated-delta-net state of the layer");
  if (!kernels::gdn_prompt_geometry_ok(g.gdn_state, g.gdn_groups, g.gdn_value_heads, g.conv_kernel) ||
      L.value_heads != g.gdn_value_heads)
    return fail("prefill: layer " + std::to_string(t.layer) + ": the gated-delta-net shape is not the prompt pass's");
  // A layer's record is the recurrent state followed by the convolution's last inputs. With a
  // state of 128, 32 heads, a kernel of 4 and 8192 channels that is 524288 + 24576 floats, and the
  // history starts at float 524288.
  const int64_t state_floats = (g.conv_kernel - 1) * g.conv_channels + g.gdn_state * g.gdn_value_heads * g.gdn_state;
  float* state = static_cast<float*>(session->gdn_states) + (ordinal - session->gdn_first) * state_floats;
  float* history = state + g.gdn_state * g.gdn_value_heads * g.gdn_state;
  prefill::Gemm& gemm = *s_.gemm;
  const bool native = s_.native_products;
  const int64_t V = g.gdn_value_heads;
  const LayerProduct in[2] = {{"attn_qkv.weight", qkv, L.gdn_proj, 0}, {"attn_gate.weight", gate, L.gdn_value, 0}};
  if (!layer_products(gemm, native, t, L.rows_f16, n_, in, 2, error, kProduct16)) return false;
  // When both tensors are resident BF16 without an int8 copy, one thin product serves the two.
  // Either way the results land in the joint gate rows, beta starting V floats in, with a stride
  // of 2V so that neither overwrites the other.
  if (alpha->form == 1 && alpha->address && beta->form == 1 && beta->address && !alpha->i8_address &&
      !beta->i8_address) {
    const prefill::ThinSegment segs[2] = {{layer_at<uint16_t>(alpha->address), L.gdn_gate_rows, alpha->ne1, 2 * V},
                                          {layer_at<uint16_t>(beta->address), L.gdn_gate_rows + V, beta->ne1, 2 * V}};
    gemm.thin_products(L.rows_bf16, segs, 2, n_, alpha->ne0);
  } else if (!dense_product(gemm, alpha, L.rows_f16, L.rows_bf16, L.gdn_gate_rows, n_, t.full_name("ssm_alpha.weight"),
                            error, 2 * V) ||
             !dense_product(gemm, beta, L.rows_f16, L.rows_bf16, L.gdn_gate_rows + V, n_,
                            t.full_name("ssm_beta.weight"), error, 2 * V)) {
    return false;
  }
  kernels::gdn_gates(L.gdn_gate_rows, layer_at<float>(dt->address), layer_at<float>(a->address), L.gdn_a, L.gdn_b, n_,
                     s_.main_stream, static_cast<int>(V));
  const int32_t gate_kind = g.gate_silu ? 1 : 0;
  auto* o = reinterpret_cast<__nv_bfloat16*>(L.gdn_gate_out);
  // The two forms differ in where the rows for the output product go. The native form writes them
  // to gdn_out; the other quantises them straight into the activation plane, which the output
  // product then reads.
  if (native) {
    kernels::gdn_recurrence_bf16(state, history, reinterpret_cast<const __nv_bfloat16*>(L.gdn_proj),
                                 layer_at<float>(conv->address), L.gdn_a, L.gdn_b,
                                 reinterpret_cast<const __nv_bfloat16*>(L.gdn_value), layer_at<float>(norm->address), 1e-6f,
                                 L.gdn_scratch, o, n_, s_.main_stream, gate_kind, nullptr, nullptr,
                                 reinterpret_cast<__nv_bfloat16*>(L.gdn_out), nullptr, static_cast<int>(V), nullptr,
                                 nullptr);
    // Converting in place works because both formats take two bytes a value.
    prefill::bf16_to_f16(L.gdn_out, L.gdn_out, n_ * L.value_width, s_.main_stream);
  } else {
    kernels::gdn_recurrence_bf16(state, history, reinterpret_cast<const __nv_bfloat16*>(L.gdn_proj),
                                 layer_at<float>(conv->address), L.gdn_a, L.gdn_b,
                                 reinterpret_cast<const __nv_bfloat16*>(L.gdn_value), layer_at<float>(norm->address), 1e-6f,
                                 L.gdn_scratch, o, n_, s_.main_stream, gate_kind, nullptr, nullptr, nullptr, nullptr,
                                 static_cast<int>(V), static_cast<uint8_t*>(L.act_plane),
                                 chunk_plane_scales(L.act_plane, n_, L.value_width));
  }
  if (t_capture != nullptr) {
    t_capture->qkv = captured_rows(L.gdn_proj, n_ * g.conv_channels, s_.main_stream);
    t_capture->z = captured_rows(L.gdn_value, n_ * L.value_width, s_.main_stream);
    t_capture->o = captured_rows(L.gdn_gate_out, n_ * L.value_width, s_.main_stream);
    if (native) t_capture->normed = captured_rows(L.gdn_out, n_ * L.value_width, s_.main_stream);
    // The scratch keeps these rows in whole groups of 16 tokens, so the count is rounded up: 100
    // tokens take 7 groups, that is 112 rows. The tail beyond the chunk's tokens is copied along.
    t_capture->queries_keys =
        captured_rows(static_cast<const uint16_t*>(L.gdn_scratch),
                      (n_ + 15) / 16 * g.gdn_groups * 2 * 16 * g.gdn_state, s_.main_stream);
    t_capture->state = captured_rows(state, g.gdn_state * V * g.gdn_state, s_.main_stream);
  }
  const LayerProduct o_proj{"ssm_out.weight", out, L.sublayer_out, 0};
  if (!layer_products(gemm, native, t, native ? L.gdn_out : nullptr, n_, &o_proj, 1, error, kProduct16)) return false;
  // Counted only after success; the next gated-delta-net layer finds its state through this
  // number.
  ++gdn_before_;
  return true;
}

// Runs the dense feed-forward, or passes on to moe_ffn when the model has experts. The dense
// buffers exist only for models without experts, so the two paths must be chosen by the same test
// as in the layout.
bool Prefill::Run::Chunk::ffn(int64_t l, const LayerTensors& t) {
  std::string& error = *r_.error_;
  const ModelGeometry& g = *p_.geometry_;
  if (g.experts > 0) return moe_ffn(l, t);
  const pack::DenseTensor *gate = nullptr, *up = nullptr, *down = nullptr;
  if (!(gate = need_layer_tensor(t, "ffn_gate.weight", error)) || !(up = need_layer_tensor(t, "ffn_up.weight", error)) ||
      !(down = need_layer_tensor(t, "ffn_down.weight", error)))
    return false;
  LayerRegions& L = s_.layers;
  // The activation rows were laid out for this width; a wider tensor would write past them.
  if (gate->ne1 != L.ffn_width || up->ne1 != L.ffn_width)
    return fail("prefill: " + t.full_name("ffn_gate.weight") + " is not " + std::to_string(L.ffn_width) + " wide");
  prefill::Gemm& gemm = *s_.gemm;
  const bool native = s_.native_products;
  const LayerProduct in[2] = {{"ffn_gate.weight", gate, L.ffn_gate, 0}, {"ffn_up.weight", up, L.ffn_up, 0}};
  if (!layer_products(gemm, native, t, L.rows_f16, n_, in, 2, error, kProduct16)) return false;
  const LayerProduct o{"ffn_down.weight", down, L.sublayer_out, 0};
  if (native) {
    // The product of gate and up replaces the gate rows, which are not needed again, so the native
    // form takes no further buffer. The other form puts it into the activation plane, and the null
    // input of the down product stands for that plane.
    prefill::swiglu_pair_f16(L.ffn_gate, L.ffn_up, L.ffn_gate, n_, L.ffn_width, s_.main_stream);
    return layer_products(gemm, native, t, L.ffn_gate, n_, &o, 1, error, kProduct16);
  }
  prefill::swiglu_pair_i8(L.ffn_gate, L.ffn_up, static_cast<int8_t*>(L.act_plane), n_, s_.main_stream, L.ffn_width);
  return layer_products(gemm, native, t, nullptr, n_, &o, 1, error, kProduct16);
}

// Routes the tokens, runs the shared expert and then the routed experts, which add the gated
// shared rows into the layer's output. Routing comes first so that the chosen experts are known
// early, and their loading can get under way while the shared expert computes.
bool Prefill::Run::Chunk::moe_ffn(int64_t l, const LayerTensors& t) {
  std::string& error = *r_.error_;
  const ModelGeometry& g = *p_.geometry_;
  const pack::DenseTensor *router = nullptr, *shared_gate = nullptr, *gate = nullptr, *up = nullptr, *down = nullptr;
  if (!(router = need_layer_tensor(t, "ffn_gate_inp.weight", error)) ||
      !(shared_gate = need_layer_tensor(t, "ffn_gate_inp_shexp.weight", error)) ||
      !(gate = need_layer_tensor(t, "ffn_gate_shexp.weight", error)) ||
      !(up = need_layer_tensor(t, "ffn_up_shexp.weight", error)) ||
      !(down = need_layer_tensor(t, "ffn_down_shexp.weight", error)))
    return false;
  LayerRegions& L = s_.layers;
  MoeRegions& M = s_.moe;
  const int64_t E = s_.dims.experts, k = s_.dims.top_k, S = s_.dims.shared_width;
  // The pointers are null after a failed layout, and the counts must match the model because the
  // route and count buffers are indexed by them.
  if (!M.ids || !M.route_logits || !M.shared_out || E != g.experts || k != g.experts_used || S != L.ffn_width)
    return fail("prefill: layer " + std::to_string(l) + ": the MoE buffers are not set up for the model's experts");
  if (router->ne1 != E)
    return fail("prefill: " + t.full_name("ffn_gate_inp.weight") + " has " + std::to_string(router->ne1) +
                " rows, the model " + std::to_string(E) + " experts");
  prefill::Gemm& gemm = *s_.gemm;
  const bool native = s_.native_products;
  // The router's logits, with the shared expert's gate in the same thin product when both are BF16.
  bool gate_done = false;
  // One thin product takes a single input width for its segments, hence the test that both tensors
  // have the same ne0. An int8 copy of the router sends it through dense_product, and the shared
  // gate is then computed on its own further down.
  if (router->i8_address == 0 && router->form == 1 && router->address && shared_gate->form == 1 &&
      shared_gate->address && router->ne0 == shared_gate->ne0) {
    const prefill::ThinSegment segs[2] = {{layer_at<uint16_t>(router->address), M.route_logits, router->ne1, 0},
                                          {layer_at<uint16_t>(shared_gate->address), M.shared_gate, 1, 0}};
    gemm.thin_products(L.rows_bf16, segs, 2, n_, router->ne0);
    gate_done = true;
  } else if (!dense_product(gemm, router, L.rows_f16, L.rows_bf16, M.route_logits, n_,
                            t.full_name("ffn_gate_inp.weight"), error)) {
    return false;
  }
  prefill::route(M.route_logits, M.ids, M.weights, n_, E, k, s_.main_stream, g.expert_weights_norm);
  // Layer l counts into its own row of the table: with 128 experts, layer 3 starts at entry 384.
  // Every token adds k choices.
  if (s_.counting && s_.route_counts)
    prefill::route_count(M.ids, n_ * k, reinterpret_cast<uint32_t*>(s_.route_counts + l * E),
                         static_cast<int32_t>(E), s_.main_stream);
  // A chunk that holds host copies of the counts hands this layer's to its copy thread, which
  // then skips the layer's experts without rows.
  if (counts_.held() && !counts_.publish(static_cast<int32_t>(l), s_.route_counts + l * E, s_.main_stream, error))
    return false;
  route_ahead(l);
  // The shared expert.
  const LayerProduct in[2] = {{"ffn_gate_shexp.weight", gate, M.shared_gate_up, 0},
                              {"ffn_up_shexp.weight", up, M.shared_up, 0}};
  if (!layer_products(gemm, native, t, L.rows_f16, n_, in, 2, error, kProduct16)) return false;
  const LayerProduct o{"ffn_down_shexp.weight", down, M.shared_out, 0};
  // Same two forms as the dense feed-forward, in the MoE overlay's buffers: in place over the gate
  // rows when native, through the activation plane otherwise.
  if (native) {
    prefill::swiglu_pair_f16(M.shared_gate_up, M.shared_up, M.shared_gate_up, n_, S, s_.main_stream);
    if (!layer_products(gemm, native, t, M.shared_gate_up, n_, &o, 1, error, kProduct16)) return false;
  } else {
    prefill::swiglu_pair_i8(M.shared_gate_up, M.shared_up, static_cast<int8_t*>(L.act_plane), n_, s_.main_stream, 0);
    if (!layer_products(gemm, native, t, nullptr, n_, &o, 1, error, kProduct16)) return false;
  }
  if (t_capture != nullptr) t_capture->shared = captured_rows(M.shared_out, n_ * width(), s_.main_stream);
  // Reached when the router could not share its product. The gate has to be ready before the
  // experts run, since they combine the shared rows with it.
  if (!gate_done) {
    if (shared_gate->form != 1 || !shared_gate->address) return fail("prefill: shared gate is not BF16");
    const prefill::ThinSegment seg{layer_at<uint16_t>(shared_gate->address), M.shared_gate, 1, 0};
    gemm.thin_products(L.rows_bf16, &seg, 1, n_, shared_gate->ne0);
  }
  // The routed experts, combined with the gated shared rows into the MoE overlay's output rows.
  const pack::ExpertLayout& layout = pack::expert_layout();
  // A layer beyond the layout's list, or a pack without a layout, gets a null row and not a read
  // past the end.
  const bool listed = layout.present && static_cast<size_t>(l) < layout.rows.size();
  const kernels::cpu::ActivationFormat* row = listed ? &layout.rows[static_cast<size_t>(l)] : nullptr;
  const uint64_t blob_bytes = expert_blob_bytes(l);
  float* f32 = L.rows_f32;
  // The f32 rows are offered through a function, so they are looked up only if a path asks for
  // them. It captures the pointer itself, and the rows must stay as hc_down_up left them until the
  // run returns.
  ExpertsChunk c = p_.experts_chunk(static_cast<int32_t>(l), n_, L.rows_f16,
                                    [f32] { return static_cast<const float*>(f32); }, M.shared_out, row, blob_bytes,
                                    &gemm, streaming_ ? &stream_ : nullptr);
  c.first_token = pos_;
  c.counters = &p_.stats_.experts;
  bind_lookahead(c, l);
  Experts experts(c);
  if (!experts.run(error)) return false;
  // Set after success only; it tells the layer step which output rows to write back.
  moe_out_ = true;
  return true;
}

}  // namespace trevik::models::qwen4exp
