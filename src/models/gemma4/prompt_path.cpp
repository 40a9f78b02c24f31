/*
 * Runs a prompt through the model in pieces of up to 2048 rows. init makes the streams, events and
 * arena; run_tokens and run_embeddings upload the ids and positions, fill b_.x and call layers,
 * which carries b_.x through every layer in place. Where an expert tier is in use, stage_off_card
 * comes before the runs and release_staging after them. Experts off the card pass through two
 * staging halves, one for even and one for odd layers, with events between copy_ and the caller's
 * stream that stop a half from being overwritten while it is read. lend_buffers frees the arena,
 * and runs throw until take_back_buffers has restored it.
 */
#include "models/gemma4/prompt_path.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "kernels/dense/row_norm.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/moe/moe.h"
#include "model/beside_credit.h"
#include "models/gemma4/glue.h"
#include "models/gemma4/loaded.h"
#include "prefill/lowp/fp4_dense.h"
#include "prefill/lowp/fp8_gemm.h"
#include "prefill/lowp/moe_fp4.h"
#include "prefill/lowp/moe_mxfp8.h"

namespace trevik::models::gemma4 {

namespace {

const uint8_t* bytes_of(const void* p) { return static_cast<const uint8_t*>(p); }

// A CUDA failure of the prompt's own set-up, as the session reports it.
void check(cudaError_t e, const char* what) {
  // Reading the last error clears it, so a later, unrelated call does not report this failure. The
  // runs report by exception, while the set-up methods return false with a message.
  if (e == cudaSuccess) return;
  cudaGetLastError();
  throw std::runtime_error(std::string(what) + ": " + cudaGetErrorString(e));
}

}  // namespace

bool prompt_takes_nvfp4_experts(int64_t n_embd, int64_t n_ff_expert) {
  return prefill::fp4::takes_token_columns(n_embd, true) && prefill::fp4::takes_grouped_columns(n_ff_expert, true);
}

// release_staging goes first because it waits on copy_, which is destroyed below. The null tests
// cover an init that stopped halfway.
PromptPath::~PromptPath() {
  release_staging();
  for (cudaEvent_t e : {upload_, staged_[0], staged_[1], slot_free_[0], slot_free_[1], group_[0], group_[1]})
    if (e != nullptr) cudaEventDestroy(e);
  if (copy_ != nullptr) cudaStreamDestroy(copy_);
  if (priority_ != nullptr) cudaStreamDestroy(priority_);
  if (host_ids_ != nullptr) cudaFreeHost(host_ids_);
  if (arena_ != nullptr) cudaFree(arena_);
  cudaGetLastError();
}

// Stops at the first failure and leaves what was already made to the destructor. An arena that is
// already there is kept.
bool PromptPath::init(Gemma4Model& model, std::string& error) {
  model_ = &model;
  void* host = nullptr;
  bool ok = cudaMallocHost(&host, 16384) == cudaSuccess;
  host_ids_ = static_cast<int32_t*>(host);
  ok = ok && cudaEventCreateWithFlags(&upload_, cudaEventDisableTiming) == cudaSuccess &&
       cudaStreamCreateWithFlags(&copy_, cudaStreamNonBlocking) == cudaSuccess;
  for (int i = 0; i < 2 && ok; ++i)
    ok = cudaEventCreateWithFlags(&staged_[i], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&slot_free_[i], cudaEventDisableTiming) == cudaSuccess &&
         cudaEventCreateWithFlags(&group_[i], cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    error = "out of memory for the prompt path's staging";
    return false;
  }
  int least = 0, greatest = 0;
  // CUDA gives greater priorities lower numbers, so `greatest` is the smaller value of the range.
  cudaDeviceGetStreamPriorityRange(&least, &greatest);
  if (cudaStreamCreateWithPriority(&priority_, cudaStreamNonBlocking, greatest) != cudaSuccess) {
    cudaGetLastError();
    priority_ = nullptr;
    error = "cannot create the prompt path's stream";
    return false;
  }
  return arena_ != nullptr || lay_out(error);
}

// Lays out twice with the same arguments: once without a base for the size, once over the
// allocation for the pointers.
bool PromptPath::lay_out(std::string& error) {
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  const auto layout = [&](uintptr_t base, PromptBuffers* out) {
    return prompt_layout(p, m.mlp_width, m.mlp_nvfp4, m.max_context_, m.kv_fp8, m.any_mxfp8, base, out);
  };
  const uint64_t total = layout(0, nullptr);
  if (cudaMalloc(&arena_, total) != cudaSuccess) {
    cudaGetLastError();
    arena_ = nullptr;
    error = "out of memory for the prompt path's buffers";
    return false;
  }
  layout(reinterpret_cast<uintptr_t>(arena_), &b_);
  // The expert products write the first n_ff_expert columns of each 128-padded row, and the down
  // step reads the padded width. With a width of 700, columns 700 to 767 have to be zero, and this
  // is where they become so.
  if (b_.hidden16 != nullptr && cudaMemset(b_.hidden16, 0, b_.hidden16_bytes) != cudaSuccess) {
    cudaGetLastError();
    // Frees the arena and nulls the pointers, so that a non-null arena_ means a complete layout.
    lend_buffers();
    error = "out of memory for the prompt path's buffers";
    return false;
  }
  return true;
}

// The expert table lives in the arena and is lost with it, so stage_off_card has to write it again
// after the buffers come back.
void PromptPath::lend_buffers() {
  if (arena_ != nullptr) cudaFree(arena_);
  arena_ = nullptr;
  b_ = PromptBuffers{};
}

bool PromptPath::take_back_buffers(std::string& error) { return arena_ != nullptr || lay_out(error); }

// Finds the layer with the most experts off the card, allocates two halves of that many blobs, and
// writes a table with one card address for each layer and expert: its place on the card or its
// staging slot. The addresses and host pointers are read once here, so the experts have to stay
// where they are until release_staging.
bool PromptPath::stage_off_card(cudaStream_t stream, std::string& error) {
  Gemma4Model& m = *model_;
  core::ExpertTier* tier = m.tier.get();
  if (tier == nullptr) return true;
  if (m.offcard && !m.offcard->refresh_for_prompt(stream, error)) return false;
  const int32_t d = m.offcard_per_layer;
  // The side slots are dropped and the tier settled before the first locate, as both the count and
  // the table rest on what locate returns.
  if (d > 0) tier->drop_side_slots();
  tier->settle();
  const Gemma4Params& p = m.pack.params;
  const int32_t L = p.n_layer, X = p.n_expert;
  lists_.assign(static_cast<size_t>(L), {});
  int32_t c = 0;
  // The halves are sized for the worst layer: layers with 3, 5 and 4 experts off the card give c =
  // 5.
  for (int32_t i = 0; i < L; ++i) {
    int32_t off = 0;
    for (int32_t j = 0; j < X; ++j) off += tier->locate(i, j).vram == nullptr ? 1 : 0;
    c = std::max(c, off);
  }
  // staging_ is not set yet, so release_staging would return at once; the side slots are therefore
  // given back here.
  const auto refuse = [&](const std::string& text) {
    if (d > 0) tier->add_side_slots();
    error = text;
    return false;
  };
  if (c > d)
    return refuse("the prompt's staging holds " + std::to_string(d) + " experts a layer, a layer has " +
                  std::to_string(c) + " off the card");
  const uint64_t B = m.largest_blob;
  if (c >= 1) {
    // Twice c blobs, one half for even layers and one for odd, so that a layer's copies can run
    // while the layer before it computes. Slots are as big as the largest blob, whatever the
    // layer.
    const uint64_t bytes = static_cast<uint64_t>(c) * B * 2 + 4096;
    if (cudaMalloc(&staging_mem_, bytes) != cudaSuccess || cudaMemset(staging_mem_, 0, bytes) != cudaSuccess) {
      cudaGetLastError();
      if (staging_mem_ != nullptr) cudaFree(staging_mem_);
      staging_mem_ = nullptr;
      return refuse("no device memory for the prompt's staging of the experts off the card (" +
                    std::to_string(bytes >> 20) + " MiB)");
    }
  }
  // Set before the table is written, so that release_staging undoes everything if that write
  // fails.
  staging_ = true;
  c_ = c;
  std::vector<uint64_t> table(static_cast<size_t>(L) * static_cast<size_t>(X));
  for (int32_t i = 0; i < L; ++i) {
    int32_t staged = 0;
    for (int32_t j = 0; j < X; ++j) {
      void* card = tier->locate(i, j).vram;
      if (card == nullptr) {
        // stage_layer computes the same address from c_ and the stored index, and the two must
        // agree. With c = 5, the second expert off the card in layer 3 gets slot 1 * 5 + 1 = 6.
        card = static_cast<uint8_t*>(staging_mem_) + (static_cast<uint64_t>(i % 2) * c + staged) * B;
        lists_[static_cast<size_t>(i)].push_back(
            {staged, tier->host_blob(i, j), m.layers[static_cast<size_t>(i)].expert_blob_bytes});
        ++staged;
      }
      table[static_cast<size_t>(i) * X + j] = reinterpret_cast<uint64_t>(card);
    }
  }
  // The source is a local vector, so the copy has to be over before the function returns.
  if (cudaMemcpyAsync(b_.expert_table, table.data(), table.size() * 8, cudaMemcpyHostToDevice, stream) != cudaSuccess ||
      cudaStreamSynchronize(stream) != cudaSuccess) {
    cudaGetLastError();
    error = "cannot write the prompt's expert tables";
    return false;
  }
  return true;
}

// Does nothing unless staging is active, so it can be called twice and from the destructor.
void PromptPath::release_staging() {
  if (!staging_) return;
  staging_ = false;
  // Copies still queued on copy_ write into the staging memory, so they finish before it is freed.
  if (copy_ != nullptr) cudaStreamSynchronize(copy_);
  if (staging_mem_ != nullptr) cudaFree(staging_mem_);
  staging_mem_ = nullptr;
  c_ = 0;
  if (model_ != nullptr && model_->tier && model_->offcard_per_layer > 0) model_->tier->add_side_slots();
  cudaGetLastError();
}

// Queues the copies of one layer's off-card experts into its half. The wait is on the card, for
// the last layer that used this half. An event that was never recorded counts as done, so the
// first piece starts at once, while a later piece waits for the previous piece's last layers.
void PromptPath::stage_layer(int32_t layer) {
  const int32_t parity = layer % 2;
  check(cudaStreamWaitEvent(copy_, slot_free_[parity], 0), "the prompt's staging");
  const uint64_t B = model_->largest_blob;
  for (const Staged& s : lists_[static_cast<size_t>(layer)]) {
    void* to = static_cast<uint8_t*>(staging_mem_) + (static_cast<uint64_t>(parity) * c_ + s.index) * B;
    check(cudaMemcpyAsync(to, s.host, s.bytes, cudaMemcpyHostToDevice, copy_), "the prompt's staging");
  }
  // Recorded even when the layer's list is empty, because experts waits on this event for each
  // layer while staging memory exists.
  check(cudaEventRecord(staged_[parity], copy_), "the prompt's staging");
}

// Puts the ids in the first 2048 places and the positions in the next 2048: with first 4096 and
// three rows, the positions are 4096, 4097 and 4098.
void PromptPath::upload_ids(const int32_t* ids, int32_t count, int64_t first, cudaStream_t stream) {
  if (count < 1 || count > kPromptRows) throw std::invalid_argument("a prompt piece of " + std::to_string(count) + " rows");
  // The one host buffer is reused for each piece, so the host waits until the previous copy has
  // read it.
  check(cudaEventSynchronize(upload_), "the prompt's upload");
  for (int32_t i = 0; i < count; ++i) {
    // Without ids the first half keeps old values; run_embeddings never reads them, as it fills
    // b_.x itself.
    if (ids != nullptr) host_ids_[i] = ids[i];
    host_ids_[kPromptRows + i] = static_cast<int32_t>(first + i);
  }
  check(cudaMemcpyAsync(b_.ids, host_ids_, 16384, cudaMemcpyHostToDevice, stream), "the prompt's upload");
  check(cudaEventRecord(upload_, stream), "the prompt's upload");
}

void PromptPath::run_tokens(const int32_t* ids, int32_t count, int64_t first, const std::vector<SegKv>& kv,
                            cudaStream_t stream, bool beside) {
  if (arena_ == nullptr) throw std::runtime_error("the prompt path's buffers are lent to the image encoder");
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  upload_ids(ids, count, first, stream);
  embed_rows(static_cast<const uint16_t*>(m.embedding_dev), b_.ids, count, p.n_embd, p.embed_scale, b_.x, stream);
  layers(count, first, kv, stream, false, beside);
}

// The rows go into b_.x as they are, without the embedding scale that run_tokens applies. Their
// copy is asynchronous, so `rows` has to stay unchanged until the stream has passed it.
void PromptPath::run_embeddings(const float* rows, int32_t count, int64_t first, const std::vector<SegKv>& kv,
                                cudaStream_t stream) {
  if (arena_ == nullptr) throw std::runtime_error("the prompt path's buffers are lent to the image encoder");
  const Gemma4Params& p = model_->pack.params;
  upload_ids(nullptr, count, first, stream);
  check(cudaMemcpyAsync(b_.x, rows, static_cast<size_t>(count) * static_cast<size_t>(p.n_embd) * 4,
                        cudaMemcpyHostToDevice, stream),
        "the picture's rows");
  layers(count, first, kv, stream, true, false);
}

// Routes the rows, runs the picked experts and leaves one output row a pick in b_.pick_rows, with
// the weights in b_.pick_weights, for ffn_end to combine. It reads b_.x after the attention has
// been added.
void PromptPath::experts(int32_t l, int32_t rows, cudaStream_t stream) {
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  const LayerWeights& w = m.layers[static_cast<size_t>(l)];
  const int32_t E = p.n_embd, k = p.n_expert_used;
  // The router reads the rows RMS-normed without a weight; the experts read those times the
  // layer's expert input norm, as float rows, the picks sorted by expert.
  route_rows(b_.x, w.pre_ffw_norm_2, w.router, p.rms_eps, rows, E, p.n_expert, k, b_.moe_in,
             static_cast<kernels::Q81Fm*>(b_.expert_input), b_.router_logits, b_.pick_ids, b_.pick_weights, stream);
  kernels::row_rms_norm(b_.x, w.pre_ffw_norm_2, rows, E, p.rms_eps, b_.moe_in, stream);
  // Groups the picks so that each expert handles its rows as one run. With four experts and picks
  // 3, 1, 1, 0 the offsets are 0, 1, 3, 3, 4; expert 2 has no picks and so two equal offsets.
  kernels::moe_sort(b_.pick_ids, rows, k, p.n_expert, b_.sort_scratch, b_.sort_offsets, b_.sorted_rows,
                    b_.sorted_picks, b_.sorted_experts, stream);
  // The card waits here for the layer's blobs to arrive; the host goes on queueing.
  if (staging_mem_ != nullptr) check(cudaStreamWaitEvent(stream, staged_[l % 2], 0), "the prompt's staging");
  if (w.expert_gate_type == 46) {
    mxfp8_experts(l, rows, stream);
  } else {
    nvfp4_experts(l, rows, stream);
  }
  if (staging_mem_ != nullptr) {
    // The half is free once this layer's products are done. The event has to be recorded before
    // stage_layer, which waits on it: layer 3 frees the odd half and layer 5 is copied into it.
    check(cudaEventRecord(slot_free_[l % 2], stream), "the prompt's staging");
    if (l + 2 < p.n_layer) stage_layer(l + 2);
  }
}

// Runs two grouped products: gate and up together into fp16 hidden rows, then down into
// b_.pick_rows. Each token is quantized once, however many experts picked it, and token_rows leads
// each sorted pick to its token's row.
void PromptPath::mxfp8_experts(int32_t l, int32_t rows, cudaStream_t stream) {
  namespace mx = prefill::mxfp8;
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  const LayerWeights& w = m.layers[static_cast<size_t>(l)];
  const int32_t E = p.n_embd, k = p.n_expert_used, X = p.n_expert;
  const int64_t pairs = static_cast<int64_t>(rows) * k, Fe = p.n_ff_expert, F128 = (Fe + 127) / 128 * 128;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, w.expert_gate_type, w.expert_up_type, E, Fe, 0.0f);
  mx::plan_blocks(b_.sort_offsets, X, b_.mx_plan, stream);
  mx::quantize_tokens(b_.moe_in, rows, E, E, b_.mx_tokens, stream);
  mx::GemmDesc gate;
  gate.expert_table = reinterpret_cast<const uint8_t* const*>(b_.expert_table + static_cast<int64_t>(l) * X);
  // Twice the expert width, because the gate and up rows are computed in one product, joined by
  // the GELU gate.
  gate.n = 2 * Fe;
  gate.k = E;
  gate.experts = X;
  gate.a = b_.mx_tokens;
  gate.a_rows = rows;
  gate.row_offsets = b_.sort_offsets;
  gate.blk_off = b_.mx_plan;
  // An upper bound on the 128-row blocks, since each expert can end in one partly filled block:
  // 16384 picks and 128 experts give 128 + 128 = 256.
  gate.blocks = (pairs + 127) / 128 + X;
  gate.token_rows = b_.sorted_rows;
  gate.out_f16 = reinterpret_cast<__half*>(b_.hidden16);
  gate.ldo = F128;
  gate.gate = 1;
  gate.gelu = 1;
  mx::run(gate, stream);
  mx::quantize_f16(reinterpret_cast<const __half*>(b_.hidden16), pairs, F128, F128, b_.mx_hidden, stream);
  // Starts as a copy, so the table, offsets and block plan carry over; each field that differs has
  // to be set again below.
  mx::GemmDesc down = gate;
  down.matrix_offset = layout.down_offset;
  down.n = E;
  down.k = F128;
  down.a = b_.mx_hidden;
  down.a_rows = pairs;
  // The hidden rows already stand one a sorted pick, so no token lookup is needed; dst_rows puts
  // each result back at its pick's unsorted place.
  down.token_rows = nullptr;
  down.dst_rows = b_.sorted_picks;
  down.out_f16 = nullptr;
  down.out = b_.pick_rows;
  down.ldo = E;
  down.gate = 0;
  down.gelu = 0;
  mx::run(down, stream);
}

// Takes the same two steps as mxfp8_experts, but with float hidden rows at the plain expert width
// and a scale for each quantized row. Both products use the two-term form, which `down` inherits
// from `gate`.
void PromptPath::nvfp4_experts(int32_t l, int32_t rows, cudaStream_t stream) {
  namespace fp4 = prefill::fp4;
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  const LayerWeights& w = m.layers[static_cast<size_t>(l)];
  const int32_t E = p.n_embd, k = p.n_expert_used, X = p.n_expert;
  const int64_t pairs = static_cast<int64_t>(rows) * k, Fe = p.n_ff_expert;
  kernels::NativeExpertLayout layout;
  kernels::native_expert_layout(layout, w.expert_gate_type, w.expert_up_type, E, Fe, 0.0f);
  // Gives each expert whole groups of 64 rows and whole blocks of 128: with 70 and 10 picks the
  // padded offsets are 0, 128, 192 and the block offsets 0, 1, 2.
  fp4::plan_blocks(b_.sort_offsets, X, b_.fp4_padded, b_.fp4_blocks, stream);
  fp4::quantize_tokens(b_.moe_in, rows, E, E, b_.fp4_tokens, b_.fp4_token_scales, stream, true);
  // Gate and up together with the GELU gate applied inside: one float hidden row a sorted pick.
  fp4::GemmDesc gate;
  gate.expert_table = reinterpret_cast<const void* const*>(b_.expert_table + static_cast<int64_t>(l) * X);
  gate.n = 2 * Fe;
  gate.k = E;
  gate.experts = X;
  gate.a = b_.fp4_tokens;
  gate.a_row_scales = b_.fp4_token_scales;
  gate.a_rows = rows;
  gate.row_offsets = b_.sort_offsets;
  gate.blk_off = b_.fp4_blocks;
  gate.blocks = (pairs + 127) / 128 + X;
  gate.token_rows = b_.sorted_rows;
  gate.tail_offset = layout.blob_bytes - 16;  // the blob's tensor scales: gate, up, down
  gate.out = b_.hidden;
  gate.ldo = Fe;
  gate.gate = true;
  gate.gelu = true;
  gate.two_terms = true;
  fp4::gemm(gate, stream);
  // Moves each expert's rows from its sorted offset to its padded one while quantizing; the down
  // product has to read them with the same fp4_padded.
  fp4::quantize(b_.hidden, nullptr, b_.sort_offsets, b_.fp4_padded, X, b_.fp4_hidden, b_.fp4_hidden_scales, Fe, Fe,
                pairs, stream, true);
  // Down into one row a pick, at the pick's place.
  fp4::GemmDesc down = gate;
  down.matrix_offset = layout.down_offset;
  down.n = E;
  down.k = Fe;
  down.a = b_.fp4_hidden;
  down.a_row_scales = b_.fp4_hidden_scales;
  down.a_rows = 0;
  down.padded_offsets = b_.fp4_padded;
  down.token_rows = nullptr;
  down.dst_rows = b_.sorted_picks;
  down.out = b_.pick_rows;
  down.ldo = E;
  down.gate = false;
  down.gelu = false;
  fp4::gemm(down, stream);
}

// Takes b_.x through attention, the dense block and the experts of each layer, each result going
// back into b_.x. `kv` needs an entry for every layer. The work is queued on `stream`, and the
// host blocks in this loop just for the `beside` pacing.
void PromptPath::layers(int32_t rows, int64_t first, const std::vector<SegKv>& kv, cudaStream_t stream,
                        bool noncausal, bool beside) {
  namespace fp8 = prefill::fp8;
  namespace fp4d = prefill::fp4_dense;
  const Gemma4Model& m = *model_;
  const Gemma4Params& p = m.pack.params;
  const int32_t L = p.n_layer;
  const int64_t E = p.n_embd, F = static_cast<int64_t>(m.mlp_width);
  const float eps = p.rms_eps;
  const int32_t* positions = b_.ids + kPromptRows;
  // Fills both halves before the first layer; from then on experts stages layer l + 2 as soon as
  // layer l is queued.
  if (staging_mem_ != nullptr)
    for (int32_t i = 0; i < std::min(L, 2); ++i) stage_layer(i);
  for (int32_t l = 0; l < L; ++l) {
    const LayerWeights& w = m.layers[static_cast<size_t>(l)];
    const LayerGeometry& g = w.geometry;
    const int64_t Q = static_cast<int64_t>(g.heads) * g.head_dim, K = static_cast<int64_t>(g.kv_heads) * g.head_dim;
    if (beside && l % 4 == 0) {
      // At most two groups of four layers ahead of the card, and a share of the read-beside
      // budget for each group (polled every 50 us: a group of layers is a short step).
      if (l >= 8) check(cudaEventSynchronize(group_[(l / 4) % 2]), "the prompt");
      // The group's share of the piece's rows, rounded up so that a short piece still asks for at
      // least 1: 2048 rows over 30 layers give 274 for a full group and 137 for the last two
      // layers.
      const int64_t h = (static_cast<int64_t>(rows) * std::min(4, L - l) + L - 1) / L;
      model::take_beside_credit(h, std::chrono::microseconds(50));
    }
    // Attention: FP8 rows of the normed input, one product over the Q, K (and V) weights.
    fp8::quantize_norm(b_.x, w.attn_norm, eps, rows, E, b_.fp8_act, static_cast<float*>(nullptr), stream);
    fp8::Segment seg[3];
    const auto segment = [](const ProjWeights& pw, float* out) {
      return fp8::Segment{bytes_of(pw.weight), static_cast<int64_t>(pw.rows), pw.scale, out,
                          static_cast<int64_t>(pw.rows)};
    };
    seg[0] = segment(w.attn_q, b_.q);
    seg[1] = segment(w.attn_k, b_.k);
    if (!g.shared_kv) seg[2] = segment(w.attn_v, b_.v);
    // When the keys serve as values there are two segments, and b_.v is not written for this
    // layer.
    fp8::gemm(seg, g.shared_kv ? 2 : 3, E, b_.fp8_act, rows, 0, stream);
    const AttnShape shape = attn_shape(g, m.kv_fp8);
    {
      Prep prep = attn_prep_of(w, b_.q, b_.k, b_.v, Q, K, positions, eps, shape);
      // The prepared queries get a buffer of their own, because the attention below reads them
      // while it writes its result into b_.q.
      prep.q_out = b_.q_prep;
      prep.seg[0] = kv[static_cast<size_t>(l)];
      prep.attn_prep(rows, stream);
    }
    {
      PromptAttnArgs a;
      a.q = b_.q_prep;
      a.first_position = first;
      // A picture's rows see each other in both directions in the sliding layers; the global ones,
      // with window 0, stay causal.
      a.noncausal = noncausal && g.window > 0;
      a.k_norm = w.attn_k_norm;
      a.rope = w.rope;
      a.shape = shape;
      a.seg = kv[static_cast<size_t>(l)];
      a.out = b_.q;
      a.attn_prompt(rows, stream);
    }
    // b_.q now holds the attention's result, as wide as the queries, and fp8_act is free again
    // after the first product.
    fp8::quantize(b_.q, rows, Q, Q, b_.fp8_act, stream);
    fp8::gemm_one(bytes_of(w.attn_output.weight), static_cast<int64_t>(w.attn_output.rows), Q, w.attn_output.scale,
                  b_.fp8_act, rows, b_.attn_out, E, 0, stream);
    add_norm(b_.x, b_.attn_out, w.post_attention_norm, eps, rows, static_cast<int32_t>(E), stream);
    // The dense feed-forward block.
    if (m.mlp_nvfp4) {
      fp4d::rms_norm_quantize(b_.x, w.ffn_norm, eps, rows, E, b_.fp4_act, b_.fp4_scales, static_cast<float*>(nullptr),
                              stream);
      fp4d::product(bytes_of(w.ffn_gate.weight), w.ffn_gate.scale, F, E, b_.fp4_act, b_.fp4_scales, rows, b_.gate, F,
                    false, stream);
      fp4d::product(bytes_of(w.ffn_up.weight), w.ffn_up.scale, F, E, b_.fp4_act, b_.fp4_scales, rows, b_.up, F, false,
                    stream);
      gelu_mul(b_.gate, b_.up, rows, p.n_ff, F, F, b_.gate, stream);
      fp4d::quantize(b_.gate, rows, F, F, b_.fp4_act, b_.fp4_scales, stream);
      fp4d::product(bytes_of(w.ffn_down.weight), w.ffn_down.scale, E, F, b_.fp4_act, b_.fp4_scales, rows,
                    b_.dense_out, E, false, stream);
    } else {
      fp8::quantize_norm(b_.x, w.ffn_norm, eps, rows, E, b_.fp8_act, static_cast<float*>(nullptr), stream);
      fp8::Segment mlp[2] = {segment(w.ffn_gate, b_.gate), segment(w.ffn_up, b_.up)};
      fp8::gemm(mlp, 2, E, b_.fp8_act, rows, 0, stream);
      gelu_mul(b_.gate, b_.up, rows, p.n_ff, F, F, b_.gate, stream);
      fp8::quantize(b_.gate, rows, F, F, b_.fp8_act, stream);
      fp8::gemm_one(bytes_of(w.ffn_down.weight), E, F, w.ffn_down.scale, b_.fp8_act, rows, b_.dense_out, E, 0,
                    stream);
    }
    FfnEnd end;
    end.x = b_.x;
    end.dense = b_.dense_out;
    if (p.n_expert > 0) {
      // The experts read the same b_.x as the dense block, so they have to run before ffn_end adds
      // to it.
      experts(l, rows, stream);
      end.expert_rows = b_.pick_rows;
      end.pick_weights = b_.pick_weights;
      end.k = p.n_expert_used;
      end.dense_norm = w.post_ffw_norm_1;
      end.expert_norm = w.post_ffw_norm_2;
    }
    end.post_norm = w.post_ffw_norm;
    end.layer_scale = w.layer_scalar;
    end.eps = eps;
    // Joins the dense rows and the weighted expert rows into b_.x, which the next layer reads.
    ffn_end(end, rows, static_cast<int32_t>(E), stream);
    // Marks the end of a group for the wait two groups later. The last layer records too, so a
    // short last group, such as layers 28 and 29 of 30, also gets its event.
    if (beside && (l % 4 == 3 || l + 1 == L)) check(cudaEventRecord(group_[(l / 4) % 2], stream), "the prompt");
  }
}

}  // namespace trevik::models::gemma4
