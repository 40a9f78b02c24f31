/*
 * Runs windows of tokens through the layer stack on the GPU and, if the pack allows it, drafts one
 * more token with the next-n block. Construction checks geometry and weights, allocates the fixed
 * buffers and sets usable last; run_window then sizes the window's buffers, embeds the ids on the
 * host, passes four residual streams through attention and FFN, and leaves logits. The layer
 * methods hand rows to one another through slots_, so a slot's content lasts only until the next
 * step that writes it. The KDA state belongs to one position, which state_end and the snapshot
 * track. Drafting reads what the last window saved.
 */
#include "models/glm5next/forward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "kernels/cpu/block_format.h"
#include "core/expert_tier.h"
#include "core/peer_experts.h"
#include "kernels/dense/dense_ops.h"
#include "kernels/dense/mhc.h"
#include "kernels/dense/row_norm.h"
#include "kernels/moe/moe.h"
#include "kernels/signal_kernels.h"
#include "kernels/gdn/rows_dot.h"
#include "models/glm5next/kernels.h"
#include "models/glm5next/model.h"
#include "models/glm5next/session.h"
#include "pack/model_identity.h"
#include "platform/file.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::glm5next {

namespace {

constexpr const char* kPrefix = "glm5next forward: ";
constexpr uint64_t kBigWeight = 4194303;  // elements; above it a weight shares the one big slot
constexpr int32_t kF32 = 0;

// A type without a known name is shown by its number, so the error messages built from this still
// identify it.
std::string type_name(int32_t type) {
  const char* n = pack::tensor_type_name(static_cast<uint32_t>(type));
  return n != nullptr ? n : std::to_string(type);
}

// An empty shape counts as one element. A negative dimension counts as 0 instead of wrapping to a
// huge unsigned number, so the byte comparisons built on this do not overflow because of it.
uint64_t elements_of(const std::vector<int64_t>& shape) {
  uint64_t n = 1;
  for (int64_t d : shape) n *= static_cast<uint64_t>(d < 0 ? 0 : d);
  return n;
}

// The block formats that embeddings and fp32 copies are read from (fp32 excluded).
const kernels::cpu::BlockFormat* host_format(int32_t type) {
  // These are the ggml numbers of q8_0, q4_k, q5_k and q6_k, the same list that glm_embed_rows
  // names in its error. The null result is how callers learn that a type cannot be expanded on the
  // host.
  if (type != 8 && type != 12 && type != 13 && type != 14) return nullptr;
  return kernels::cpu::block_format(static_cast<kernels::cpu::ggml_type>(type));
}

std::string refuse(const std::string& what) {
  return std::string(kPrefix) + "a geometry the kernels refuse - " + what;
}

}  // namespace

// Indexed by slot number, in the order of the slot enum; size_window puts the label into its
// out-of-memory message. A new slot needs its label at the same index, or the messages for the
// slots after it name the wrong buffer.
const char* const kWindowSlotLabels[kWindowSlots] = {
    "streams", "streams", "collapsed streams", "normed streams", "mHC coefficients", "mHC coefficients",
    "mHC workspace", "the head collapse", "head collapse", "KDA q|k|v", "KDA gate projections",
    "KDA gate projections", "KDA decay", "KDA out gate", "KDA beta", "KDA recurrence inputs", "KDA read",
    "KDA normed read", "KDA conv rows", "KDA fronts", "MLA query latent", "MLA normed query latent",
    "MLA normed latent", "MLA query", "MLA latent", "indexer keys and gates", "indexer keys and gates",
    "indexer keys and gates", "indexer query", "indexer query weights", "MLA absorbed query", "MLA attention",
    "MLA head-major rows", "MLA per-head product rows", "scratch rows", "pool staging", "pool staging",
    "MLA workspace", "attention output", "FFN output", "drafter embeddings", "drafter merge rows", "MLP gate",
    "MLP up", "MLP activation", "shared expert gate", "shared expert up", "shared expert activation",
    "router logits", "router weights", "expert ids", "indexer scores", "chosen pools", "attended cells",
    "chosen pool counts", "positions", "cache lengths", "pool members", "tail cells",
};

// Widest row of attended cells that indexer_cells can produce: the members of the chosen pools
// plus a tail of P - 1 cells. With P = 4, top_k = 2048 and a capacity of 100000, pmax is 25000,
// psel is 512 and the result is 4 * 513 - 1 = 2051.
int64_t glm_attended_cells(const GlmGeometry& g, uint64_t capacity) {
  const int64_t P = std::max(g.indexer_kpool, 1);
  const int64_t pmax = static_cast<int64_t>(capacity / static_cast<uint64_t>(P));
  int64_t psel = std::min<int64_t>(g.indexer_top_k / P, pmax);
  // One pool is the floor, even where the capacity is shorter than a pool, so the width does not
  // drop below 2 * P - 1.
  if (psel < 2) psel = 1;
  return P * (psel + 1) - 1;
}

// Sizes each slot for a window of the given rows, in units of four bytes; slots that hold int32
// ids, cells or positions are counted the same way. A slot left at 0 gets no buffer. The kernels
// are not told these sizes, so a changed layout in a layer method must be changed here too.
std::vector<uint64_t> glm_window_slot_floats(const GlmGeometry& g, uint64_t capacity, int64_t rows,
                                             bool drafter_ready) {
  const uint64_t a = static_cast<uint64_t>(std::max<int64_t>(rows, 0));
  const uint64_t E = static_cast<uint64_t>(g.embedding_length), H = static_cast<uint64_t>(g.head_count);
  const uint64_t dk = static_cast<uint64_t>(g.kda_head_dim), K = static_cast<uint64_t>(g.conv_kernel);
  const uint64_t HD = H * dk, R = static_cast<uint64_t>(g.kv_lora_rank), Qr = static_cast<uint64_t>(g.q_lora_rank);
  const uint64_t kl = static_cast<uint64_t>(g.key_length), vl = static_cast<uint64_t>(g.value_length);
  const uint64_t iH = static_cast<uint64_t>(g.indexer_head_count), iK = static_cast<uint64_t>(g.indexer_key_length);
  const uint64_t P = static_cast<uint64_t>(std::max(g.indexer_kpool, 1));
  const uint64_t pmax = capacity / P;
  // The same selection as in glm_attended_cells, kept apart here because the chosen-pool slot
  // needs the pool count and not the cell count.
  uint64_t psel = std::min<uint64_t>(static_cast<uint64_t>(std::max(g.indexer_top_k, 0)) / P, pmax);
  if (psel < 2) psel = 1;
  const uint64_t C = static_cast<uint64_t>(glm_attended_cells(g, capacity));
  // kda_layer handles at most 256 rows at a time, so its conv and front buffers stop growing
  // there. F takes the wider of the dense and the expert FFN.
  const uint64_t chunk = std::min<uint64_t>(a, 256), F = static_cast<uint64_t>(std::max(g.ff, g.expert_ff));
  // The shared experts act as one FFN of their joined width. Without a width of their own they use
  // the routed one: expert_ff 1536 and 2 shared experts give 3072. shared_experts repeats this
  // formula and the two must agree.
  const uint64_t S = static_cast<uint64_t>(g.expert_shared_ff >= 1 ? g.expert_shared_ff : g.expert_ff) *
                     static_cast<uint64_t>(std::max(g.expert_shared_count, 0));
  const uint64_t X = static_cast<uint64_t>(g.expert_count), U = static_cast<uint64_t>(g.expert_used_count);
  std::vector<uint64_t> f(kWindowSlots, 0);
  // A row carries four streams of E floats side by side, hence the factor 4.
  f[kStreamsA] = f[kStreamsB] = a * E * 4;
  f[kCollapsed] = f[kNormed] = a * E;
  f[kHcAttn] = f[kHcFfn] = a * 24;
  f[kHcWork] = a * 200;
  f[kHeadWeights] = a * 4;
  f[kHeadCollapse] = a * E;
  f[kKdaQkv] = 3 * a * HD;
  // Both gate projections live in this one allocation; size_window points kKdaGateB at its second
  // half. The slot of kKdaGateB itself stays 0 so that no separate buffer is made.
  f[kKdaGates] = 2 * a * dk;
  f[kKdaDecay] = f[kKdaOutGate] = a * HD;
  f[kKdaBeta] = a * H;
  // Inputs of the single-row KDA step: four rows of HD floats, then H values, in the order
  // kda_layer cuts them.
  f[kKdaInputs] = 4 * HD + H;
  f[kKdaRead] = f[kKdaNormed] = a * HD;
  // Only the multi-row path of kda_layer uses these two. The conv rows carry K - 1 rows of history
  // ahead of the chunk: with K = 4 and 300 rows, 256 + 3 = 259 rows.
  if (a > 1) {
    f[kKdaConvRows] = (chunk + K - 1) * 3 * HD;
    f[kKdaFronts] = 2 * chunk * (2 * HD + H);
  }
  f[kQueryLatent] = f[kNormedQueryLatent] = a * Qr;
  f[kNormedLatent] = f[kLatent] = a * R;
  f[kQuery] = a * H * kl;
  // Three parts in one allocation: the projected keys, their normed copy and the compressor gates.
  f[kIndexKeys] = 3 * a * iK;
  f[kIndexQuery] = a * iH * iK;
  f[kIndexWeights] = a * iH;
  f[kAbsorbed] = f[kAttention] = a * R * H;
  f[kHeadMajor] = a * std::max(kl, R) * H;
  f[kPerHeadRows] = a * std::max(R, vl);
  f[kScratch] = a * std::max(R, H * vl);
  // Room for the rows left pending from earlier windows plus the new ones. With P = 4 and 10 rows,
  // up to 3 + 10 = 13 rows must fit, and (10 / 4 + 2) * 4 = 16 are held.
  f[kPoolKeys] = f[kPoolGates] = (a / P + 2) * iK * P;
  // mla_attend runs at most 64 rows per launch and reuses this workspace, so it stops growing at
  // 64 rows. The formula is that of mla_partial_floats.
  f[kMlaWork] = (C + 63) / 64 * std::min<uint64_t>(a, 64) * H * 514;
  f[kAttnOut] = f[kFfnOut] = a * E;
  if (drafter_ready) {
    f[kDraftEmbed] = a * E;
    f[kDraftMerge] = 2 * a * E;
  }
  f[kMlpGate] = f[kMlpUp] = f[kMlpAct] = a * F;
  f[kShGate] = f[kShUp] = f[kShAct] = a * S;
  f[kRouterLogits] = a * X;
  f[kRouterWeights] = f[kExpertIds] = a * U;
  // Sized for the pools of the full context and not of the present prefix, so the buffers need no
  // resizing as the session grows.
  f[kIndexScores] = a * pmax;
  f[kChosenPools] = a * psel;
  f[kCells] = a * C;
  f[kChosenCounts] = f[kPositions] = f[kLengths] = a;
  f[kPoolMembers] = P * pmax;
  // With P = 1 there is no tail, but one column is kept so that the slot has an address to pass
  // on.
  f[kTailCells] = a * std::max<uint64_t>(P - 1, 1);
  return f;
}

// A negative layer means a tensor of the whole model: (3, "attn_q.weight") gives
// "blk.3.attn_q.weight", while (-1, "output_norm.weight") stays as it is.
std::string glm_tensor_name(int32_t layer, const std::string& name) {
  return layer < 0 ? name : "blk." + std::to_string(layer) + "." + name;
}

std::string float_text(float value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(value));
  return buf;
}

// Reading the last error also resets it. Without that, a later cudaGetLastError() test after
// kernel launches would report this failure again under another label.
bool GlmForward::check(cudaError_t status, const std::string& label, std::string& error) {
  if (status == cudaSuccess) return true;
  cudaGetLastError();
  error = std::string(kPrefix) + label + ": " + cudaGetErrorString(status);
  return false;
}

GlmForward::GlmForward(GlmSession& session, std::string& error)
    : session_(session), model_(session.model()), geometry_(session.model().pack.geometry) {
  error.clear();
  // The geometry comes first because the later sizes are computed from it. check_dense also finds
  // widest_input, which decides below whether quantized buffers are needed.
  if (!check_geometry(error) || !check_dense(error)) return;
  if (widest_input > 0) {
    // Eight rows is the widest window that the narrow quantized product takes in one call. If all
    // dense weights are fp32, widest_input stays 0, and neither this buffer nor the wide-window
    // context is made.
    const size_t bytes = glm_q8_1_bytes(widest_input, 8) + 65536;
    if (!check(cudaMalloc(&proj_acts_, bytes), "quantized projection activations", error)) return;
    if (!check(cudaMemset(proj_acts_, 0, bytes), "quantized projection activations", error)) return;
    fixed_bytes += bytes;
    mmq_ = prefill::mmq::make_context();
    if (!mmq_) {
      error = std::string(kPrefix) + "out of memory for the wide-window product";
      return;
    }
  }
  if (model_.tier) {
    const GlmGeometry& g = geometry_;
    // ffn_layer feeds the routed experts in groups of at most 8 rows, so their activations are
    // sized for 8 whatever the window's length.
    const uint64_t acts = glm_q8_1_bytes(g.embedding_length, 8);
    const uint64_t scratch = glm_expert_scratch_bytes(64, g.expert_ff);
    // E * 256 bytes are 64 fp32 rows of width E. ffn_layer places an expert's output at row r * U
    // + k of its group: with U = 8, row 7 and k = 7 use the last one, 63.
    const uint64_t rows = static_cast<uint64_t>(g.embedding_length) * 256;
    if (!check(cudaMalloc(&expert_acts_, acts), "expert activations", error) ||
        !check(cudaMalloc(&expert_scratch_, scratch), "expert scratch", error) ||
        !check(cudaMalloc(reinterpret_cast<void**>(&expert_rows_), rows), "expert rows", error) ||
        !check(cudaMalloc(reinterpret_cast<void**>(&expert_plan_), kPlanBytes), "expert plan", error))
      return;
    fixed_bytes += acts + scratch + rows + kPlanBytes;
    // The word the card waits on while the host computes a group's experts off the card.
    void* word = nullptr;
    // Pinned and mapped, because the host writes this word while the card polls it in the middle
    // of its stream. It is zeroed before use, as the waits compare it with a growing count.
    if (!check(cudaHostAlloc(&word, 64, cudaHostAllocPortable | cudaHostAllocMapped), "join word", error)) return;
    join_word = static_cast<uint32_t*>(word);
    std::memset(word, 0, 64);
    void* mapped = nullptr;
    if (!check(cudaHostGetDevicePointer(&mapped, word, 0), "join word mapping", error)) return;
    join_word_device = static_cast<uint32_t*>(mapped);
    // The grouped prompt path works on windows of more than 8 rows, so it is opened only where the
    // wide-window product exists as well.
    if (model_.pack.has_prompt_moe() && mmq_) {
      prompt_moe_ = std::make_unique<PromptMoe>(model_, session_.stream());
      if (!prompt_moe_->open(error)) {
        prompt_moe_.reset();
        return;
      }
      fixed_bytes += model_.pack.prompt_moe_bytes();
    }
  }
  // If one of the three fails, what the earlier ones allocated is freed here together and the
  // drafter is switched off, so that no partly built feature stays behind.
  if (!pack_taps(error) || !make_snapshot(error) || !make_drafter(error)) {
    for (float** p : {&kda_taps, &snapshot, &drafter_hidden, &drafter_logits, reinterpret_cast<float**>(&drafter_cells)})
      if (*p != nullptr) {
        cudaFree(*p);
        *p = nullptr;
      }
    drafter_ready = false;
    return;
  }
  if (drafter_ready)
    platform::log_info("trevik glm5next",
                       "blk.%d runs as a drafter: the block reads the model's indexer cells and its own latents, "
                       "and drafts one token per step",
                       geometry_.main_layers());
  // Set only after all steps above have succeeded; run_window refuses to work without it.
  usable = true;
}

// The groups go from general to specific, and later ones lean on earlier ones: P is known to be at
// least 1 before T / P is computed. Only the first broken rule is reported.
bool GlmForward::check_geometry(std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length, H = g.head_count, dk = g.kda_head_dim, K = g.conv_kernel;
  const int64_t P = g.indexer_kpool, T = g.indexer_top_k;
  if (E < 1 || H * dk < 1 || g.vocab_size < 1 || P < 1 || T < 1 || K < 2 || dk > 1024) {
    error = std::string(kPrefix) + "the pack's geometry is not usable";
    return false;
  }
  if (g.kv_lora_rank != 512 || H % 8 != 0) {
    error = std::string(kPrefix) + "the sparse-MLA kernels want kv_lora_rank == 512 and head_count % 8 == 0";
    return false;
  }
  // T / P is the number of pools a row may select: top_k 2048 at kpool 4 gives 512, well under the
  // limit of 2048.
  if (dk > 256 || dk % 4 != 0 || g.indexer_key_length % 4 != 0 || g.value_length % 4 != 0 || T / P > 2048) {
    error = std::string(kPrefix) +
            "a geometry the kernels refuse - kda head_dim at most 256 and a multiple of 4, "
            "index_head_dim/value_length_mla/index_kpool-selected-pools all within the kernels' rows "
            "(top_k / kpool at most 2048)";
    return false;
  }
  // The bound is built into the kernel, so the pack's value must equal it exactly; a NaN is
  // refused as well.
  if (!(g.kda_gate_lower_bound == -5.0f)) {
    error = std::string(kPrefix) + "the pack's kda.gate_lower_bound is " + float_text(g.kda_gate_lower_bound) +
            ", but the KDA kernel is built for " + float_text(-5.0f);
    return false;
  }
  // H * dk is the input width of the KDA output projection. product() tests the multiple of 16
  // again for each fp32 weight, but here the pack is refused before anything is allocated.
  if (E % 128 != 0 || g.expert_count % 32 != 0 || (H * dk) % 16 != 0) {
    error = std::string(kPrefix) +
            "a geometry the kernels refuse - the router wants n_embd % 128 and n_expert % 32, the fp32 "
            "product wants every input width a multiple of 16";
    return false;
  }
  // What the kernels take beyond the checks above: a fixed four-tap conv, a scan for a few head
  // widths, pools the compressor writes, four residual streams and the shared launchers' widths.
  const std::string n = std::to_string(K);
  if (K != 4) {
    error = refuse("ssm.conv_kernel is " + n + ", and the KDA front convolves with 4 taps");
  } else if (dk != 16 && dk != 32 && dk != 64 && dk != 128) {
    error = refuse("kda.head_dim is " + std::to_string(dk) + ", and the KDA scan runs heads of 16, 32, 64 or 128");
  } else if (P > 8) {
    error = refuse("attention.indexer.kpool is " + std::to_string(P) + ", and the key compressor pools 1 to 8");
  } else if (g.indexer_head_count < 1) {
    error = refuse("the indexer has no heads");
  } else if (g.hc_count != 4) {
    error = refuse("hyper_connection.count is " + std::to_string(g.hc_count) + ", and the mixes run 4 streams");
  } else if (E > 8192 || E % 4 != 0) {
    error = refuse("embedding_length is " + std::to_string(E) + ", and the row norms take multiples of 4 up to 8192");
  } else if (g.q_lora_rank > 8192 || g.q_lora_rank % 4 != 0) {
    error = refuse("attention.q_lora_rank is " + std::to_string(g.q_lora_rank) +
                   ", and the row norms take multiples of 4 up to 8192");
  } else if (g.indexer_key_length > 4096) {
    error = refuse("attention.indexer.key_length is " + std::to_string(g.indexer_key_length) +
                   ", and the key norm takes at most 4096");
  } else if (g.expert_count > 512) {
    error = refuse("expert_count is " + std::to_string(g.expert_count) + ", and the router takes at most 512");
  } else if (g.sinkhorn_iterations < 1) {
    error = refuse("hyper_connection.sinkhorn_iterations is " + std::to_string(g.sinkhorn_iterations) +
                   ", and the mixes need at least one Sinkhorn pass");
  }
  // The chain above reports only through the text, so error has to be empty on entry; the
  // constructor clears it.
  return error.empty();
}

// Compares the stored byte count of each dense weight with what the kernels will read from its
// shape, and notes the widest quantized input on the way.
bool GlmForward::check_dense(std::string& error) {
  for (const auto& [name, t] : model_.dense) {
    if (t.type == kF32) {
      // The kernels read fp32 weights by their shape: a short one would be read past its end.
      const uint64_t want = 4 * elements_of(t.shape);
      if (t.bytes != want) {
        error = std::string(kPrefix) + "dense tensor '" + name + "' holds " + std::to_string(t.bytes) +
                " bytes, not the " + std::to_string(want) + " of its F32 shape";
        return false;
      }
      continue;
    }
    if (!glm_mmvq_supports(t.type)) {
      error = std::string(kPrefix) + "dense tensor '" + name + "' is " + type_name(t.type) +
              ", which this engine has no product kernel for";
      return false;
    }
    if (t.shape.empty()) {
      error = std::string(kPrefix) + "dense tensor '" + name + "' carries no shape";
      return false;
    }
    // Dimension 0 is the input width and the remaining ones multiply to output rows: a shape of
    // 256x512x64 is checked as 32768 rows over 256 inputs.
    const int64_t ne0 = t.shape[0];
    int64_t rows = 1;
    for (size_t i = 1; i < t.shape.size(); ++i) rows *= t.shape[i];
    const uint64_t want = glm_weight_bytes(t.type, static_cast<int32_t>(ne0), static_cast<int32_t>(rows));
    if (t.bytes != want) {
      error = std::string(kPrefix) + "dense tensor '" + name + "' is " + type_name(t.type) + " " +
              std::to_string(ne0) + "x" + std::to_string(rows) + " in " + std::to_string(t.bytes) +
              " bytes, the product kernel wants " + std::to_string(want);
      return false;
    }
    // Reached by quantized weights only, since fp32 inputs are not quantized. The result sizes
    // proj_acts_ for narrow windows and the activations of wide ones.
    widest_input = std::max(widest_input, static_cast<int32_t>(ne0));
  }
  return true;
}

// Reorders the conv weights of all KDA layers into one device array, once at start. The pack
// stores the K taps of a channel together, while the fronts take one tap for all channels
// together.
bool GlmForward::pack_taps(std::string& error) {
  const GlmGeometry& g = geometry_;
  const int32_t L = g.main_layers();
  int32_t kda = 0;
  for (int32_t i = 0; i < L; ++i) kda += g.is_mla(i) ? 0 : 1;
  // Without KDA layers nothing is packed and kda_taps stays null; kda_layer, which reads it, is
  // then not called.
  if (L < 1 || kda == 0) return true;
  const int64_t K = g.conv_kernel, HD = static_cast<int64_t>(g.head_count) * g.kda_head_dim;
  const uint64_t floats = static_cast<uint64_t>(3 * K * HD * kda);
  if (!check(cudaMalloc(reinterpret_cast<void**>(&kda_taps), floats * 4), "packed KDA conv", error)) return false;
  std::vector<float> host(static_cast<size_t>(K * HD)), packed(host.size());
  int32_t j = 0;
  for (int32_t i = 0; i < L; ++i) {
    if (g.is_mla(i)) continue;
    for (int32_t p = 0; p < 3; ++p) {
      // Indexing the literal picks the letter, so p = 1 reads ssm_conv1d_k.weight. The order q, k,
      // v is also that of the projections in kKdaQkv.
      const DenseTensor* t = model_.dense_tensor(glm_tensor_name(i, std::string("ssm_conv1d_") + "qkv"[p] + ".weight"));
      if (t == nullptr || t->device == nullptr || t->shape.size() < 3 || t->shape[0] != K || t->shape[2] != HD) {
        error = std::string(kPrefix) + "layer " + std::to_string(i) +
                " does not carry the KDA conv taps the geometry describes";
        return false;
      }
      if (t->type != kF32) {
        error = std::string(kPrefix) + "layer " + std::to_string(i) + " carries a KDA conv tap of type " +
                type_name(t->type) + ", and this front packs the taps out of fp32 rows";
        return false;
      }
      if (!check(cudaMemcpy(host.data(), t->device, host.size() * 4, cudaMemcpyDeviceToHost), "KDA conv tap", error))
        return false;
      // With K = 4 and HD = 512, tap 2 of channel 5 moves from 5 * 4 + 2 = 22 to 2 * 512 + 5 =
      // 1029.
      for (int64_t c = 0; c < HD; ++c)
        for (int64_t k = 0; k < K; ++k) packed[static_cast<size_t>(k * HD + c)] = host[static_cast<size_t>(c * K + k)];
      // j numbers the KDA layers alone, not the blocks of the stack: if blocks 0 and 2 are KDA and
      // block 1 is MLA, block 2 lands at j = 1. kda_layer computes the same offset.
      float* at = kda_taps + (3 * j + p) * K * HD;
      if (!check(cudaMemcpy(at, packed.data(), packed.size() * 4, cudaMemcpyHostToDevice), "packed KDA conv", error))
        return false;
    }
    ++j;
  }
  fixed_bytes += floats * 4;
  return true;
}

int32_t GlmForward::kda_layers() const {
  int32_t n = 0;
  for (int32_t i = 0; i < geometry_.main_layers(); ++i) n += geometry_.is_mla(i) ? 0 : 1;
  return n;
}

// Floats of one layer's snapshot: the state matrices, HD * dk, then the conv window, 3 * HD * (K -
// 1). With 8 heads of 64 and K = 4 that is 512 * (64 + 9) = 37376.
int64_t GlmForward::snapshot_block() const {
  const int64_t HD = static_cast<int64_t>(geometry_.head_count) * geometry_.kda_head_dim;
  return HD * (geometry_.kda_head_dim + 3 * std::max(geometry_.conv_kernel - 1, 0));
}

bool GlmForward::make_snapshot(std::string& error) {
  const int32_t kda = kda_layers();
  // The snapshot pays off only when several tokens are tried at once. Without it the state has no
  // way back, and align_state accepts just the position where the state stands.
  if (model_.request.spec <= 1 || kda == 0 || geometry_.main_layers() < 1) return true;
  const uint64_t bytes = static_cast<uint64_t>(snapshot_block()) * static_cast<uint64_t>(kda) * 4;
  if (!check(cudaMalloc(reinterpret_cast<void**>(&snapshot), bytes), "drafted window's KDA state", error)) return false;
  fixed_bytes += bytes;
  return true;
}

// Leaving drafter_ready unset and returning true is a normal outcome: the model then runs without
// drafts. Only a failed allocation counts as an error.
bool GlmForward::make_drafter(std::string& error) {
  const GlmGeometry& g = geometry_;
  if (g.nextn_predict_layers <= 0) return true;
  // The drafter's attention is handed the cells that the model's own indexer chose, so a block
  // with an indexer of its own cannot run here. It needs its own expert tier and card layout too.
  if (!g.index_share_mtp || !layout_set(model_.drafter_layout) || !model_.drafter_tier) {
    if (model_.request.use_drafter)
      platform::log_warning("trevik glm5next",
                            "blk.%d is a next-n drafter the pass cannot run (its indexer is %s, its experts %s): "
                            "every token is a full forward",
                            g.main_layers(),
                            g.index_share_mtp ? "shared with the model" : "its own, which this pass does not run",
                            layout_set(model_.drafter_layout) ? "have no tier" : "have no grouped kernel for the card");
    return true;
  }
  const uint64_t E = static_cast<uint64_t>(g.embedding_length), V = static_cast<uint64_t>(g.vocab_size);
  // E * 8 bytes are two fp32 rows, the most that keep_drafter_rows saves from one window.
  if (!check(cudaMalloc(reinterpret_cast<void**>(&drafter_hidden), E * 8), "drafter hidden", error) ||
      !check(cudaMalloc(reinterpret_cast<void**>(&drafter_logits), V * 4), "drafter logits", error))
    return false;
  fixed_bytes += E * 8 + V * 4;
  drafter_logits_host.assign(static_cast<size_t>(V), 0.0f);
  drafter_ready = true;
  return true;
}

// The snapshot has one block per KDA layer, with the state matrices first and the conv window
// right behind them, as snapshot_conv adds.
float* GlmForward::snapshot_state(int32_t j) const {
  return snapshot == nullptr ? nullptr : snapshot + j * snapshot_block();
}

float* GlmForward::snapshot_conv(int32_t j) const {
  const int64_t dk = geometry_.kda_head_dim;
  return snapshot == nullptr ? nullptr : snapshot_state(j) + dk * dk * geometry_.head_count;
}

// Puts the state and conv window of each KDA layer back to where they stood after the last short
// window's first row. The copies are only queued, so the stream's next kernels see the restored
// state, but the host has not waited for it.
bool GlmForward::restore_snapshot(std::string& error) {
  const int64_t dk = geometry_.kda_head_dim, H = geometry_.head_count;
  const int64_t conv = 3 * H * dk * std::max(geometry_.conv_kernel - 1, 0);
  GlmCaches& caches = session_.caches();
  for (int32_t j = 0; j < kda_layers(); ++j) {
    if (!check(cudaMemcpyAsync(caches.kda_state(0, j), snapshot_state(j), static_cast<size_t>(dk * dk * H) * 4,
                               cudaMemcpyDeviceToDevice, session_.stream()),
               "KDA state back", error))
      return false;
    if (conv > 0 && !check(cudaMemcpyAsync(caches.kda_conv(0, j), snapshot_conv(j), static_cast<size_t>(conv) * 4,
                                           cudaMemcpyDeviceToDevice, session_.stream()),
                           "KDA conv back", error))
      return false;
  }
  return true;
}

// i is the block index that names the weights; j is the layer's rank among the KDA layers and
// selects its cache, taps and snapshot. The rows are projected, convolved and gated by the front
// kernel, run through the recurrence, normed and projected back to width E.
bool GlmForward::kda_layer(int32_t i, int32_t j, const float* x, int32_t n, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length, H = g.head_count, dk = g.kda_head_dim, K = g.conv_kernel;
  const int64_t HD = H * dk;
  const cudaStream_t st = session_.stream();
  if (rows_sized < n) {
    error = std::string(kPrefix) + "a window of " + std::to_string(n) + " rows before its buffers were sized";
    return false;
  }
  // Each lookup runs only if the one before it succeeded, so error keeps the name of the first
  // missing tensor and a single null test covers all three.
  const float* a_log = f32_tensor(i, "ssm_a", error, H);
  const float* dt_bias = a_log != nullptr ? f32_tensor(i, "ssm_dt.bias", error, HD) : nullptr;
  const float* norm = dt_bias != nullptr ? f32_tensor(i, "ssm_norm.weight", error, dk) : nullptr;
  if (norm == nullptr) return false;
  const bool narrow = n <= 8;
  // In a narrow window x is quantized once, and the projections marked narrow read it from
  // proj_acts_. The two `_b` projections take other inputs and overwrite proj_acts_, so they have
  // to stay last.
  if (narrow && proj_acts_ != nullptr) glm_quantize_q8_1(x, proj_acts_, static_cast<int32_t>(E), n, st);
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  float* qkv = slots_[kKdaQkv];
  // The three results lie one after another, all q rows, then all k rows, then all v rows, each
  // part n * HD floats long.
  if (!project(w("attn_q.weight"), x, qkv, n, HD, E, error, narrow) ||
      !project(w("attn_k.weight"), x, qkv + n * HD, n, HD, E, error, narrow) ||
      !project(w("attn_v.weight"), x, qkv + 2 * n * HD, n, HD, E, error, narrow) ||
      !project(w("ssm_f_a.weight"), x, slots_[kKdaGates], n, dk, E, error, narrow) ||
      !project(w("ssm_g_a.weight"), x, slots_[kKdaGateB], n, dk, E, error, narrow) ||
      !project(w("ssm_beta.weight"), x, slots_[kKdaBeta], n, H, E, error, narrow) ||
      !project(w("ssm_f_b.weight"), slots_[kKdaGates], slots_[kKdaDecay], n, HD, dk, error) ||
      !project(w("ssm_g_b.weight"), slots_[kKdaGateB], slots_[kKdaOutGate], n, HD, dk, error))
    return false;
  GlmCaches& caches = session_.caches();
  float* state = caches.kda_state(0, j);
  float* conv = caches.kda_conv(0, j);
  const float* taps = kda_taps + 3 * K * HD * j;
  // run_window uses the same condition to set snapshot_position. If the two differed, the position
  // would claim a snapshot that was not taken.
  const bool snap = snapshot != nullptr && n >= 2 && n <= 8;
  const size_t row = static_cast<size_t>(3 * HD) * 4;
  const size_t window = static_cast<size_t>(K - 1) * row;
  if (n > 1) {
    float* rows = slots_[kKdaConvRows];
    // 300 rows run as chunks of 256 and 44. The scan updates state in place and conv is rewritten
    // after each chunk, so the second chunk carries on where the first ended.
    for (int32_t o = 0; o < n; o += 256) {
      const int32_t c = std::min(n - o, 256);
      if (!check(cudaMemcpyAsync(rows, conv, window, cudaMemcpyDeviceToDevice, st), "conv window", error))
        return false;
      // Turns the separate q, k and v parts into rows of q|k|v behind the K - 1 history rows. The
      // k part of row r goes to rows + (K - 1 + r) * 3 * HD + HD.
      for (int64_t p = 0; p < 3; ++p)
        if (!check(cudaMemcpy2DAsync(rows + (K - 1) * 3 * HD + p * HD, row, qkv + p * n * HD + o * HD,
                                     static_cast<size_t>(HD) * 4, static_cast<size_t>(HD) * 4, static_cast<size_t>(c),
                                     cudaMemcpyDeviceToDevice, st),
                   "conv rows", error))
          return false;
      launch_kda_front_rows(rows, taps, slots_[kKdaDecay] + o * HD, dt_bias, a_log, slots_[kKdaBeta] + o * H,
                            slots_[kKdaFronts], c, static_cast<int32_t>(H), static_cast<int32_t>(dk), st);
      // Starting one row later gives the window as it stands after the first row: with K = 4, rows
      // 1 to 3 are the two newest history rows and the first new one. The scan below stores the
      // matching state.
      const bool first = o == 0 && snap;
      if (first && !check(cudaMemcpyAsync(snapshot_conv(j), rows + 3 * HD, window, cudaMemcpyDeviceToDevice, st),
                          "first row's conv window", error))
        return false;
      if (!launch_kda_scan(state, slots_[kKdaFronts], slots_[kKdaRead] + o * HD, c, static_cast<int32_t>(H),
                           static_cast<int32_t>(dk), static_cast<int32_t>(dk), st,
                           first ? snapshot_state(j) : nullptr)) {
        error = std::string(kPrefix) + "the KDA scan has no kernel for this head width";
        return false;
      }
      // The last K - 1 of the K - 1 + c rows become the history. Starting at row c keeps this
      // right for a short chunk as well: with K = 4 and c = 1, two old rows and the new one
      // remain.
      if (!check(cudaMemcpyAsync(conv, rows + c * 3 * HD, window, cudaMemcpyDeviceToDevice, st), "conv window",
                 error))
        return false;
    }
  } else {
    float* in = slots_[kKdaInputs];
    // The front reads conv as it was before this row, so it must be queued ahead of the shift and
    // append below.
    launch_kda_front(qkv, HD, conv, taps, slots_[kKdaDecay], dt_bias, a_log, slots_[kKdaBeta], in, in + HD,
                     in + 2 * HD, in + 3 * HD, in + 4 * HD, static_cast<int32_t>(H), static_cast<int32_t>(dk), st);
    launch_kda_step(state, in, in + HD, in + 2 * HD, in + 3 * HD, in + 4 * HD, slots_[kKdaRead],
                    static_cast<int32_t>(H), static_cast<int32_t>(dk), static_cast<int32_t>(dk), st);
    // Moves the history up by one row, oldest first, so that no row is overwritten before it was
    // copied. With K = 4, row 1 goes to 0 and row 2 to 1, and the append then fills row 2.
    for (int64_t r = 1; r <= K - 2; ++r)
      if (!check(cudaMemcpyAsync(conv + (r - 1) * 3 * HD, conv + r * 3 * HD, row, cudaMemcpyDeviceToDevice, st),
                 "conv shift", error))
        return false;
    // The three lines of this copy are q, k and v of the single row, which end up side by side in
    // the window's last row.
    if (!check(cudaMemcpy2DAsync(conv + (K - 2) * 3 * HD, static_cast<size_t>(HD) * 4, qkv,
                                 static_cast<size_t>(n * HD) * 4, static_cast<size_t>(HD) * 4, 3,
                                 cudaMemcpyDeviceToDevice, st),
               "conv append", error))
      return false;
  }
  // The norm works per head, so the n rows are passed as n * H rows of dk floats.
  launch_kda_norm(slots_[kKdaRead], slots_[kKdaOutGate], norm, slots_[kKdaNormed], static_cast<int32_t>(n * H),
                  static_cast<int32_t>(dk), g.rms_epsilon, st);
  // The launches above return no status of their own; a failed one shows up here.
  if (!check(cudaGetLastError(), "the KDA layer", error)) return false;
  return project(w("attn_output.weight"), slots_[kKdaNormed], slots_[kAttnOut], n, E, HD, error);
}

// Row r stands at position p + r and may see p + r + 1 cached positions, itself included: p = 10
// and n = 3 give positions 10, 11, 12 and lengths 11, 12, 13. The wait at the end frees the host
// vectors for the next window.
bool GlmForward::set_window_positions(int64_t p, int32_t n, std::string& error) {
  positions_host_.resize(static_cast<size_t>(n));
  lengths_host_.resize(static_cast<size_t>(n));
  for (int32_t r = 0; r < n; ++r) {
    positions_host_[static_cast<size_t>(r)] = static_cast<int32_t>(p + r);
    lengths_host_[static_cast<size_t>(r)] = static_cast<int32_t>(p + r + 1);
  }
  const cudaStream_t st = session_.stream();
  return check(cudaMemcpyAsync(slots_[kPositions], positions_host_.data(), static_cast<size_t>(n) * 4,
                               cudaMemcpyHostToDevice, st),
               "positions", error) &&
         check(cudaMemcpyAsync(slots_[kLengths], lengths_host_.data(), static_cast<size_t>(n) * 4,
                               cudaMemcpyHostToDevice, st),
               "cache lengths", error) &&
         check(core::window_sync::host_sync(st), "positions", error);
}

// Makes the query and the latent rows of a window and appends the latents to the given cache.
// mla_layer and the drafter share it, each with its own cache. It leaves the normed query latent
// in its slot, from which mla_layer also derives the indexer query.
bool GlmForward::mla_project(int32_t i, const float* x, int32_t n, int64_t p, float* latent, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length, Qr = g.q_lora_rank, R = g.kv_lora_rank;
  const int64_t HK = static_cast<int64_t>(g.head_count) * g.key_length;
  const cudaStream_t st = session_.stream();
  const bool narrow = n <= 8;
  if (narrow && proj_acts_ != nullptr) glm_quantize_q8_1(x, proj_acts_, static_cast<int32_t>(E), n, st);
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  // Both projections read the one quantized copy of x. attn_q_b comes later and quantizes a
  // different input into the same buffer, so these two must run first.
  if (!project(w("attn_q_a.weight"), x, slots_[kQueryLatent], n, Qr, E, error, narrow) ||
      !project(w("attn_kv_a_mqa.weight"), x, slots_[kLatent], n, R, E, error, narrow))
    return false;
  const float* qn = f32_tensor(i, "attn_q_a_norm.weight", error, Qr);
  if (qn == nullptr) return false;
  kernels::row_rms_norm(slots_[kQueryLatent], qn, n, static_cast<int>(Qr), g.rms_epsilon, slots_[kNormedQueryLatent], st);
  if (!project(w("attn_q_b.weight"), slots_[kNormedQueryLatent], slots_[kQuery], n, HK, Qr, error)) return false;
  const float* kn = f32_tensor(i, "attn_kv_a_norm.weight", error, R);
  if (kn == nullptr) return false;
  kernels::row_rms_norm(slots_[kLatent], kn, n, static_cast<int>(R), g.rms_epsilon, slots_[kNormedLatent], st);
  // The rows reach the cache before the attention runs, so the rows of a window can attend to
  // themselves and to earlier rows of the same window.
  return check(cudaMemcpyAsync(latent + p * R, slots_[kNormedLatent], static_cast<size_t>(n * R) * 4,
                               cudaMemcpyDeviceToDevice, st),
               "latent cache", error);
}

// Builds the list of cached positions each row attends to: the members of the best-scoring pools
// plus the row's own recent positions. New keys and gates are staged with those left pending, the
// pools completed by this window are compressed, and then pools are scored and selected.
bool GlmForward::indexer_cells(int32_t i, int32_t j, int32_t n, int64_t p, int32_t& cells, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int32_t P = g.indexer_kpool, iK = g.indexer_key_length, iH = g.indexer_head_count;
  const cudaStream_t st = session_.stream();
  GlmCaches& caches = session_.caches();
  float* pooled = caches.pooled_keys(0, j);
  launch_kpool_stage_pend(slots_[kIndexKeys], slots_[kIndexGates], caches.pending_rows(0, j), P - 1,
                          slots_[kPoolKeys], slots_[kPoolGates], p, n, P, iK, st);
  // Pools complete before and after this window. With P = 4, p = 6 and n = 5 these are 1 and 11 /
  // 4 = 2, so exactly the pool of positions 4 to 7 is compressed, into pooled row 1. A window that
  // completes no pool skips the step.
  const int64_t before = p / P, avail = (p + n) / P;
  if (avail > before) {
    const float* ape = f32_tensor(i, "indexer_compressor_ape.weight", error, static_cast<int64_t>(iK) * P);
    if (ape == nullptr) return false;
    launch_kpool_compress(slots_[kPoolKeys], slots_[kPoolGates], ape, pooled + before * iK, avail - before, P, iK, st);
  }
  auto* tail = reinterpret_cast<int32_t*>(slots_[kTailCells]);
  // The tail depends only on p and n, which are the same for all MLA layers of a window, so it is
  // uploaded by the first one. release_window resets the remembered pair, because the uploaded
  // table goes with the slot.
  if (P > 1 && (tail_position_ != p || tail_rows_ != n)) {
    std::vector<int32_t> t(static_cast<size_t>(n) * static_cast<size_t>(P - 1));
    for (int32_t r = 0; r < n; ++r) {
      // The tail walks back from the row's position q but stops at the start of its pool. With P =
      // 4, q = 5 gives 5, 4 and an empty cell, and q = 6 gives 6, 5, 4. The table is stored by k
      // first, then by row.
      const int64_t q = p + r, start = q - q % P;
      for (int32_t k = 0; k < P - 1; ++k)
        t[static_cast<size_t>(k) * static_cast<size_t>(n) + static_cast<size_t>(r)] =
            q - k >= start ? static_cast<int32_t>(q - k) : kEmptyCell;
    }
    if (!check(cudaMemcpyAsync(tail, t.data(), t.size() * 4, cudaMemcpyHostToDevice, st), "tail cells", error) ||
        !check(core::window_sync::host_sync(st), "tail cells", error))
      return false;
    tail_position_ = p;
    tail_rows_ = n;
  }
  int32_t m = 0;
  auto* chosen = reinterpret_cast<int32_t*>(slots_[kChosenPools]);
  auto* members = reinterpret_cast<int32_t*>(slots_[kPoolMembers]);
  if (avail >= 1) {
    // With top_k 2048 and P = 4 up to 512 pools may be chosen, but if only 3 exist, m is 3. Once a
    // pool is complete at least one is taken, even where top_k / P is 0.
    m = static_cast<int32_t>(std::min<int64_t>(g.indexer_top_k / P, avail));
    if (m < 2) m = 1;
    launch_idx_score(slots_[kIndexQuery], slots_[kIndexWeights], pooled,
                     reinterpret_cast<const int32_t*>(slots_[kPositions]), slots_[kIndexScores], n,
                     static_cast<int32_t>(avail), iH, iK, P,
                     1.0f / std::sqrt(static_cast<float>(iH) * static_cast<float>(iK)), st);
    launch_idx_select(slots_[kIndexScores], chosen, reinterpret_cast<int32_t*>(slots_[kChosenCounts]), n,
                      static_cast<int32_t>(avail), m, st);
    // The member table follows from the pool count alone, so it is rebuilt only when a pool has
    // been completed. With P = 4, pool 2 lists positions 8 to 11, one in each of the four rows of
    // the table.
    if (pools_key_ != avail) {
      std::vector<int32_t> t(static_cast<size_t>(P) * static_cast<size_t>(avail));
      for (int64_t b = 0; b < avail; ++b)
        for (int32_t k = 0; k < P; ++k) t[static_cast<size_t>(k * avail + b)] = static_cast<int32_t>(b * P + k);
      if (!check(cudaMemcpyAsync(members, t.data(), t.size() * 4, cudaMemcpyHostToDevice, st), "pool members",
                 error) ||
          !check(core::window_sync::host_sync(st), "pool members", error))
        return false;
      pools_key_ = static_cast<int32_t>(avail);
    }
  }
  // Runs even when no pool is complete yet: m is then 0 and the rows hold only their tail cells.
  launch_cell_expand(chosen, members, tail, kEmptyCell, reinterpret_cast<int32_t*>(slots_[kCells]), n,
                     static_cast<int32_t>(avail), P, m, true, st);
  // The actual row width, which is also the stride of kCells: m = 3 and P = 4 give 15. It stays
  // within glm_attended_cells, because avail cannot exceed the pools of the full context.
  cells = P * m + P - 1;
  return check(cudaGetLastError(), "the indexer", error);
}

// The query is carried through attn_k_b into the latent space, so the cached latents serve as keys
// directly and no keys are cached per head. The result is still latent; attn_v_b turns it into
// values per head and attn_output joins the heads.
bool GlmForward::mla_attend(int32_t i, int32_t n, const float* latent, const int32_t* cells, int32_t per_row,
                            std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t H = g.head_count, R = g.kv_lora_rank, kl = g.key_length, vl = g.value_length;
  const int64_t E = g.embedding_length;
  const cudaStream_t st = session_.stream();
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  if (!per_head_product(w("attn_k_b.weight"), slots_[kQuery], slots_[kAbsorbed], n, kl, R, H, error)) return false;
  const auto* lengths = reinterpret_cast<const int32_t*>(slots_[kLengths]);
  // Slices of 64 rows match the size of kMlaWork: 100 rows run as 64 and 36. All slices may use
  // the same workspace, since they run one after another on the stream.
  for (int32_t o = 0; o < n; o += 64) {
    const int32_t c = std::min(n - o, 64);
    launch_mla_sparse(slots_[kAbsorbed] + o * R * H, latent, cells + static_cast<int64_t>(o) * per_row, lengths + o,
                      slots_[kAttention] + o * R * H, 1.0f / std::sqrt(static_cast<float>(kl)), c,
                      static_cast<int32_t>(H), per_row, slots_[kMlaWork], st);
  }
  if (!check(cudaGetLastError(), "mla_sparse", error)) return false;
  if (!per_head_product(w("attn_v_b.weight"), slots_[kAttention], slots_[kScratch], n, R, vl, H, error)) return false;
  return project(w("attn_output.weight"), slots_[kScratch], slots_[kAttnOut], n, E, H * vl, error);
}

// j is the layer's rank among the MLA layers and selects its latents, pooled keys and pending
// rows. run_window counts it up in stack order, and it has to stay the same from window to window.
bool GlmForward::mla_layer(int32_t i, int32_t j, const float* x, int32_t n, int64_t p, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length, Qr = g.q_lora_rank, iK = g.indexer_key_length, iH = g.indexer_head_count;
  const cudaStream_t st = session_.stream();
  if (rows_sized < n) {
    error = std::string(kPrefix) + "a window of " + std::to_string(n) + " rows before its buffers were sized";
    return false;
  }
  float* latent = session_.caches().mla_latent(0, j);
  if (!mla_project(i, x, n, p, latent, error)) return false;
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  // Takes the normed query latent that mla_project has just left in its slot, so it must follow
  // that call.
  if (!project(w("indexer.attn_q_b.weight"), slots_[kNormedQueryLatent], slots_[kIndexQuery], n, iH * iK, Qr, error))
    return false;
  const bool narrow = n <= 8;
  // x has to be quantized again: the projections since the first time have put other activations
  // into proj_acts_.
  if (narrow && proj_acts_ != nullptr) glm_quantize_q8_1(x, proj_acts_, static_cast<int32_t>(E), n, st);
  if (!project(w("indexer.attn_k.weight"), x, slots_[kIndexKeys], n, iK, E, error, narrow) ||
      !project(w("indexer_compressor_gate.weight"), x, slots_[kIndexGates], n, iK, E, error, narrow))
    return false;
  const float* kw = f32_tensor(i, "indexer.k_norm.weight", error, iK);
  const float* kb = kw != nullptr ? f32_tensor(i, "indexer.k_norm.bias", error, iK) : nullptr;
  if (kb == nullptr) return false;
  // The norm writes to a separate part of the allocation, and the copy below brings the result
  // back, because the staging in indexer_cells reads the keys from kIndexKeys.
  kernels::layernorm(slots_[kIndexKeys], kw, kb, n, static_cast<int>(iK), g.norm_epsilon, slots_[kIndexNormed], st);
  if (!check(cudaGetLastError(), "indexer key norm", error) ||
      !check(cudaMemcpyAsync(slots_[kIndexKeys], slots_[kIndexNormed], static_cast<size_t>(n * iK) * 4,
                             cudaMemcpyDeviceToDevice, st),
             "indexer key", error))
    return false;
  if (!project(w("indexer.proj.weight"), x, slots_[kIndexWeights], n, iH, E, error)) return false;
  int32_t cells = 0;
  if (!indexer_cells(i, j, n, p, cells, error)) return false;
  // Remembered for keep_drafter_rows, which needs the stride of kCells after the stack has
  // finished. The last MLA layer of the window sets the final value.
  last_cells = cells;
  return mla_attend(i, n, latent, reinterpret_cast<const int32_t*>(slots_[kCells]), cells, error);
}

// A limit above 0 selects the clamped form; 0 or less means no clamp. The plain form goes through
// the scaled kernel without scales.
bool GlmForward::swiglu(const float* gate, const float* up, float* out, int32_t n, int64_t width, float limit,
                        std::string& error) {
  if (limit > 0.0f)
    kernels::swiglu_clamped(gate, up, limit, out, n, width, width, session_.stream());
  else
    kernels::swiglu_scaled(gate, up, nullptr, nullptr, out, n, width, width, session_.stream());
  return check(cudaGetLastError(), "SwiGLU", error);
}

// The result goes into kMlpGate, not into an output slot of its own, and the caller adds it to
// kFfnOut. Nothing may write kMlpGate between the two.
bool GlmForward::shared_experts(int32_t i, const float* x, int32_t n, float limit, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length;
  const int64_t S = static_cast<int64_t>(g.expert_shared_ff >= 1 ? g.expert_shared_ff : g.expert_ff) *
                    std::max(g.expert_shared_count, 0);
  // Without shared experts nothing is written and kMlpGate keeps old content, which is why the
  // callers test expert_shared_count before they add it.
  if (S < 1) return true;
  const bool narrow = n <= 8;
  if (narrow && proj_acts_ != nullptr) glm_quantize_q8_1(x, proj_acts_, static_cast<int32_t>(E), n, session_.stream());
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  return project(w("ffn_gate_shexp.weight"), x, slots_[kShGate], n, S, E, error, narrow) &&
         project(w("ffn_up_shexp.weight"), x, slots_[kShUp], n, S, E, error, narrow) &&
         swiglu(slots_[kShGate], slots_[kShUp], slots_[kShAct], n, S, limit, error) &&
         project(w("ffn_down_shexp.weight"), slots_[kShAct], slots_[kMlpGate], n, E, S, error);
}

// Writes the block's FFN result to kFfnOut. Leading blocks run one dense MLP; the others route
// each row to experts, either all at once through the prompt path or in groups of 8 rows whose
// experts may be computed on this card, on a second one or on the CPU.
bool GlmForward::ffn_layer(int32_t i, const float* x, int32_t n, std::string& error, bool drafter) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length;
  const cudaStream_t st = session_.stream();
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(i, name)); };
  const float limit = g.clamp_exp(i);
  if (i < g.leading_dense_block_count && !drafter) {
    const int64_t F = g.ff;
    const bool narrow = n <= 8;
    if (narrow && proj_acts_ != nullptr) glm_quantize_q8_1(x, proj_acts_, static_cast<int32_t>(E), n, st);
    return project(w("ffn_gate.weight"), x, slots_[kMlpGate], n, F, E, error, narrow) &&
           project(w("ffn_up.weight"), x, slots_[kMlpUp], n, F, E, error, narrow) &&
           swiglu(slots_[kMlpGate], slots_[kMlpUp], slots_[kMlpAct], n, F, limit, error) &&
           project(w("ffn_down.weight"), slots_[kMlpAct], slots_[kFfnOut], n, E, F, error);
  }
  core::ExpertTier* tier = drafter ? model_.drafter_tier.get() : model_.tier.get();
  // The drafter's tier holds just its own block, as layer 0, while the weights are still looked up
  // under block i.
  const int32_t tier_layer = drafter ? 0 : i;
  const bool has_layout = drafter ? layout_set(model_.drafter_layout)
                                  : static_cast<size_t>(i) < model_.card_layouts.size() &&
                                        layout_set(model_.card_layouts[static_cast<size_t>(i)]);
  if (tier == nullptr || !has_layout || expert_plan_ == nullptr) {
    error = std::string(kPrefix) + "layer " + std::to_string(i) +
            " routes to experts and the model opened no expert tier for them";
    return false;
  }
  const int32_t X = g.expert_count, U = g.expert_used_count;
  const float* router = f32_tensor(i, "ffn_gate_inp.weight", error, static_cast<int64_t>(E) * X);
  const float* bias = router != nullptr ? f32_tensor(i, "exp_probs_b.bias", error, X) : nullptr;
  if (bias == nullptr) return false;
  kernels::RouterGeom geom;
  geom.n_expert = X;
  geom.hidden = static_cast<int32_t>(E);
  geom.top_k = U;
  geom.scale = g.expert_weights_scale;
  geom.score_mode = 1;
  auto* ids_device = reinterpret_cast<int32_t*>(slots_[kExpertIds]);
  // Leaves U expert ids and U weights per row. The ids are needed on the host to find the experts;
  // the weights stay on the card for the sum at the end.
  kernels::router_route(x, router, bias, n, &geom, slots_[kRouterLogits], ids_device, slots_[kRouterWeights], st);
  // Windows beyond the capacity of the grouped path, and those of 8 rows or fewer, fall through to
  // the groups below.
  if (prompt_moe_ && !drafter && n > 8 && n <= prompt_moe_->capacity()) {
    // The grouped products: the ids travel to the host while the shared experts compute.
    PromptMoe& moe = *prompt_moe_;
    const float shared_limit = g.swiglu_clamp_shexp.size() > static_cast<size_t>(i)
                                   ? g.swiglu_clamp_shexp[static_cast<size_t>(i)]
                                   : 0.0f;
    // The order keeps the card busy: the copy of the ids is queued first, then the shared experts,
    // and only then does the host wait for the ids that run_layer needs.
    if (!moe.copy_router_ids(ids_device, moe.host_ids(), n, error) || !shared_experts(i, x, n, shared_limit, error) ||
        !moe.wait_router_ids(error) ||
        !moe.run_layer(i, n, x, moe.host_ids(), slots_[kRouterWeights], limit, slots_[kFfnOut], error))
      return false;
    if (g.expert_shared_count >= 1)
      kernels::add_scaled(slots_[kFfnOut], slots_[kMlpGate], nullptr, static_cast<int64_t>(n) * E, st);
    return check(cudaGetLastError(), "the FFN", error);
  }
  // The window's expert ids and input rows reach the host in one wait.
  std::vector<int32_t> ids(static_cast<size_t>(n) * static_cast<size_t>(U));
  std::vector<float> acts(static_cast<size_t>(n) * static_cast<size_t>(E));
  // The input rows travel along with the ids because experts computed by the CPU or the second
  // card read them from host memory. Which experts those are is known only after the lookup.
  if (!check(cudaMemcpyAsync(ids.data(), ids_device, ids.size() * 4, cudaMemcpyDeviceToHost, st), "expert ids",
             error) ||
      !check(cudaMemcpyAsync(acts.data(), x, acts.size() * 4, cudaMemcpyDeviceToHost, st), "expert activation",
             error) ||
      !check(core::window_sync::host_sync(st), "expert ids", error))
    return false;
  const kernels::NativeExpertLayout& layout =
      drafter ? model_.drafter_layout : model_.card_layouts[static_cast<size_t>(i)];
  auto* host_rows = static_cast<float*>(model_.expert_rows);
  auto* host_rows_device = static_cast<float*>(model_.expert_rows_device);
  // The second card of this layer (peer mode) computes the experts it holds.
  core::PeerExperts* peer = drafter ? nullptr : tier->layer_second_card(tier_layer);
  if (peer != nullptr && !peer->is_open()) peer = nullptr;
  bool unsynced = false;  // a group's launches were queued since the stream was last waited for
  // A window of 20 rows runs as groups of 8, 8 and 4, which fits expert_acts_ and the pinned
  // result rows.
  for (int32_t r0 = 0; r0 < n; r0 += 8) {
    const int32_t G = std::min(n - r0, 8);
    // A bus copy may take a slot of this layer that the last group's launches still read.
    if (unsynced && peer == nullptr && !check(core::window_sync::host_sync(st), "the routed experts", error)) return false;
    unsynced = false;
    // Promotions of this layer that have landed take their slots before the lookup.
    tier->land(tier_layer, G + 2);
    // The group's unique experts in order of first appearance, each with its (row, pair) entries.
    std::vector<int32_t> unique;
    std::vector<kernels::cpu::RoutingRecord> routes;
    for (int32_t r = 0; r < G; ++r)
      for (int32_t k = 0; k < U; ++k) {
        const int32_t e = ids[static_cast<size_t>((r0 + r) * U + k)];
        // An id outside the expert range gets no route and is not looked up; the pointer of its
        // pair stays null.
        if (e < 0 || e >= X) continue;
        size_t u = 0;
        while (u < unique.size() && unique[u] != e) ++u;
        // With U = 2, row 0 choosing 5 and 9 and row 1 choosing 9 and 3 give the unique list 5, 9,
        // 3. Expert 9 then has two entries: row 0 with pair 1, and row 1 with pair 2. One call per
        // expert serves all its rows.
        if (u == unique.size()) {
          unique.push_back(e);
          routes.push_back({});
          routes.back().count = 0;
        }
        kernels::cpu::RoutingRecord& route = routes[u];
        route.token[route.count] = r;
        route.output_row[route.count++] = r * U + k;
      }
    kernels::cpu::StepPlan found;
    if (!tier->lookup(tier_layer, unique.data(), static_cast<int32_t>(unique.size()), found, error)) return false;
    // Misses the tier copies onto the card during the step (not with a second card, which takes
    // its own share of the layer).
    if (peer == nullptr) tier->plan_layer_bus(tier_layer, found, routes.data());
    // Two launch plans: the experts already on the card, then those the bus brings.
    PutWords plans[2] = {};
    // Both counters are per plan: card counts the experts, total their (row, pair) entries.
    int32_t card[2] = {0, 0}, total[2] = {0, 0};
    std::vector<int32_t> codes(static_cast<size_t>(G) * static_cast<size_t>(U), 0);  // 2: on the second card
    RowPtrs ptrs{};
    bool on_host = false, reads = false, on_peer = false;
    for (size_t u = 0; u < unique.size(); ++u) {
      const kernels::cpu::RoutingRecord& route = routes[u];
      if (found.vram_ptr[u] != nullptr) {
        // Experts that come over the bus go into plan 1, so that those already on the card can run
        // first without waiting for a copy.
        const int p = found.bus[u] != 0 ? 1 : 0;
        // The plan is one block of 32-bit words: kPlanExperts 64-bit weight addresses, then the
        // start offsets with two extra words, then the pair indices, then the row numbers.
        auto* blobs = reinterpret_cast<uint64_t*>(plans[p].words);
        int32_t* starts = plans[p].words + 2 * kPlanExperts;
        int32_t* pairs = starts + kPlanExperts + 2;
        int32_t* rows = pairs + kPlanExperts;
        blobs[card[p]] = reinterpret_cast<uint64_t>(found.vram_ptr[u]);
        // Starts are running totals. Experts with 1 and 2 entries give 0 and 1, and the closing
        // value 3 is added before the launch, so entry ranges are read as start[i] to start[i +
        // 1].
        starts[card[p]++] = total[p];
        for (int32_t k = 0; k < route.count; ++k) {
          const int32_t pair = route.output_row[k];
          pairs[total[p]] = pair;
          rows[total[p]++] = route.token[k];
          // The sum at the end finds each pair's result through this pointer, wherever it was
          // computed; here that is a row in device memory.
          ptrs.rows[pair] = expert_rows_ + static_cast<int64_t>(pair) * E;
        }
        continue;
      }
      if (peer != nullptr && found.peer_ptr[u] != nullptr && peer->slot_for(tier_layer, unique[u]) >= 0 &&
          host_rows_device != nullptr) {
        // The second card writes the pair's result into its pinned row, which the card reads.
        on_peer = true;
        for (int32_t k = 0; k < route.count; ++k) {
          const int32_t pair = route.output_row[k];
          codes[static_cast<size_t>(pair)] = 2;
          ptrs.rows[pair] = host_rows_device + static_cast<int64_t>(pair) * E;
        }
        continue;
      }
      // An expert must be in RAM or on its way there from the pack. With neither, or without
      // pinned rows for the result, the layer cannot be completed and fails before this group's
      // launches.
      if ((found.host_ptr[u] == 0 && found.read[u] == 0) || host_rows == nullptr) {
        error = std::string(kPrefix) + "expert " + std::to_string(unique[u]) + " of layer " + std::to_string(i) +
                " is neither on the card nor in RAM";
        return false;
      }
      // The CPU pool computes it into the pair's pinned row, which the card reads through its
      // view; an expert the tier reads from the pack this step waits for its bytes (pass 1).
      (found.read[u] != 0 ? reads : on_host) = true;
      for (int32_t k = 0; k < route.count; ++k) {
        const int32_t pair = route.output_row[k];
        ptrs.rows[pair] = host_rows_device + static_cast<int64_t>(pair) * E;
      }
    }
    // The same rows as x + r0 * E, but in host memory.
    const float* group_acts = acts.data() + static_cast<size_t>(r0) * static_cast<size_t>(E);
    // The CPU pool starts on the experts in RAM while the card runs its own.
    if (on_host && !tier->cpu_experts_batch(tier_layer, group_acts, found, routes.data(), host_rows, 0, &error)) {
      // The pool's workers may still be using the local vectors of this call and the pinned rows,
      // so they have to finish before the return destroys them.
      tier->cpu_share->wait();
      return false;
    }
    for (int p = 0; p < 2; ++p) {
      if (card[p] == 0) continue;
      int32_t* starts = plans[p].words + 2 * kPlanExperts;
      // Closes the running totals; the word after the table's last offset tells how many experts
      // the plan has.
      starts[card[p]] = total[p];
      starts[kPlanExperts + 1] = card[p];
      // The bus copies land on the tier's own stream: the card waits for them first.
      if (p == 1) tier->wait_promotions(st);
      // expert_plan_ is filled again for the second plan. That does not disturb the first, because
      // writing and reading happen in order on one stream.
      launch_put_words(plans[p].words, expert_plan_, kPutWords, st);
      glm_expert_group(layout, limit, expert_plan_, card[p], total[p], x + r0 * E, G, static_cast<int32_t>(E),
                       expert_acts_, expert_scratch_, expert_rows_, st);
    }
    // Host or second-card work: the card waits at the weighted sum, after every card-side launch
    // of the group, until the host publishes the group's join count. Otherwise it never waits.
    const bool join = on_host || reads || on_peer;
    // The count grows with each join and the wait asks for at least that value, so the number left
    // in the word by an earlier group cannot release it.
    if (join) kernels::wait_flag_ge(join_word_device, ++join_count, st);
    // Weights the U result rows of each input row and adds them into kFfnOut. When there was a
    // join, the pinned rows it reads are complete by the time it runs.
    launch_weighted_sum_block(ptrs, slots_[kRouterWeights] + r0 * U, G, U, static_cast<int32_t>(E),
                              slots_[kFfnOut] + r0 * E, st);
    bool ok = true;
    if (on_peer)
      ok = peer->compute_share(tier_layer, layout, group_acts, ids.data() + static_cast<size_t>(r0 * U), G, U,
                               codes.data(), error, host_rows_device);
    if (on_host) tier->adapt_bus_share();  // waits for the CPU pool first
    // Experts still being read from the pack are computed in a second pass, after their bytes have
    // arrived. An earlier failure skips it, and the release below is still reached.
    if (ok && reads) {
      ok = tier->finish_reads(error) &&
           tier->cpu_experts_batch(tier_layer, group_acts, found, routes.data(), host_rows, 1, &error);
      tier->adapt_bus_share();
    }
    if (on_peer && ok) ok = peer->collect(nullptr, error);
    // Released also on failure, so that the stream never waits for the host forever.
    if (join) std::atomic_ref<uint32_t>(*join_word).store(join_count, std::memory_order_release);
    if (!ok) return false;
    // Experts missed often enough move onto the card; the copies wait for this group's launches.
    if (on_host || reads) tier->promote_misses(tier_layer, found);
    tier->record_pending(st);
    // The next group's host results go into the same pinned rows.
    if (join && r0 + 8 < n && !check(core::window_sync::host_sync(st), "the routed experts", error)) return false;
    // After a join the stream was already waited for if another group follows. Without one, the
    // next group has to wait before bus copies reuse slots.
    unsynced = !join;
  }
  // A clamp list that does not reach this block means no clamp. This comes after the groups, and
  // the sum is added to the finished kFfnOut.
  if (!shared_experts(i, x, n, g.swiglu_clamp_shexp.size() > static_cast<size_t>(i)
                                   ? g.swiglu_clamp_shexp[static_cast<size_t>(i)]
                                   : 0.0f,
                      error))
    return false;
  if (g.expert_shared_count >= 1)
    kernels::add_scaled(slots_[kFfnOut], slots_[kMlpGate], nullptr, static_cast<int64_t>(n) * E, st);
  return check(cudaGetLastError(), "the FFN", error);
}

// Frees all that the object has allocated and may be called again, since the pointers are nulled
// and the lists cleared. release_wide has to come before prompt_moe_ is destroyed, because it
// still frees that object's buffers.
void GlmForward::release() {
  release_window();
  if (snapshot != nullptr) cudaFree(snapshot);
  snapshot = nullptr;
  if (row_logits != nullptr) cudaFree(row_logits);
  row_logits = nullptr;
  row_logits_bytes = 0;
  for (void** p : {&expert_acts_, &expert_scratch_, reinterpret_cast<void**>(&expert_rows_),
                   reinterpret_cast<void**>(&expert_plan_)})
    if (*p != nullptr) {
      cudaFree(*p);
      *p = nullptr;
    }
  for (void** p : {&proj_acts_, &per_head_acts_})
    if (*p != nullptr) {
      cudaFree(*p);
      *p = nullptr;
    }
  per_head_acts_bytes_ = 0;
  if (join_word != nullptr) cudaFreeHost(join_word);
  join_word = nullptr;
  join_word_device = nullptr;
  release_wide();
  prompt_moe_.reset();
  // The first member is the model's own weight, used only as a key; just the copy belongs to this
  // object.
  for (auto& [source, copy] : mmq_copies_) {
    (void)source;
    cudaFree(copy);
  }
  mmq_copies_.clear();
  mmq_prepared_.clear();
  mmq_.reset();
  for (auto& [source, copy] : f32_copies_) {
    (void)source;
    cudaFree(copy);
  }
  f32_copies_.clear();
  if (big_copy_ != nullptr) cudaFree(big_copy_);
  big_copy_ = nullptr;
  big_source_ = nullptr;
  big_capacity_ = 0;
  if (kda_taps != nullptr) cudaFree(kda_taps);
  kda_taps = nullptr;
  for (float** p : {&drafter_hidden, &drafter_logits, reinterpret_cast<float**>(&drafter_cells)})
    if (*p != nullptr) {
      cudaFree(*p);
      *p = nullptr;
    }
  cells_capacity = 0;
  forget_drafter_rows();
  usable = false;
}

void GlmForward::release_window() {
  // owned_ lists one pointer per allocation. Slots such as kIndexGates point into the middle of
  // another slot's buffer and must not be freed through slots_.
  for (void* p : owned_) cudaFree(p);
  owned_.clear();
  for (float*& p : slots_) p = nullptr;
  buffer_floats = 0;
  moe_counted_ = false;
  rows_sized = 0;
  // The pool and tail tables lived in the freed slots, so the keys are reset and the next window
  // uploads them again.
  pools_key_ = -1;
  tail_position_ = -1;
  tail_rows_ = -1;
}

void GlmForward::trim() {
  // Buffers for up to 8 rows are kept, since one-token and drafted windows need them on the next
  // step. Only the memory of a long prompt window is given back.
  if (rows_sized <= 8 && wide_rows_ == 0) return;
  // Queued kernels may still use the buffers, so the stream is drained first. A failed wait only
  // has its error cleared, and the release goes ahead.
  if (core::window_sync::host_sync(session_.stream()) != cudaSuccess) cudaGetLastError();
  if (rows_sized > 8) release_window();
  release_wide();
}

// Replaces the whole slot table by one for the given rows. It is all or nothing: a failure on the
// way releases what was made, and rows_sized, set last, stays 0.
bool GlmForward::size_window(int32_t rows, std::string& error) {
  release_window();
  const GlmGeometry& g = geometry_;
  // The widest output per head that kPerHeadRows is sized for; per_head_product checks against it.
  per_head_width_ = std::max(g.kv_lora_rank, g.value_length);
  const std::vector<uint64_t> floats = glm_window_slot_floats(g, session_.context(), rows, drafter_ready);
  for (int32_t s = 0; s < kWindowSlots; ++s) {
    if (floats[static_cast<size_t>(s)] == 0) continue;
    void* p = nullptr;
    if (!check(cudaMalloc(&p, floats[static_cast<size_t>(s)] * 4), kWindowSlotLabels[s], error)) {
      release_window();
      return false;
    }
    owned_.push_back(p);
    slots_[s] = static_cast<float*>(p);
    buffer_floats += floats[static_cast<size_t>(s)];
  }
  // The gate projections and the indexer's rows share one allocation each.
  slots_[kKdaGateB] = slots_[kKdaGates] + static_cast<int64_t>(rows) * g.kda_head_dim;
  // Offsets use the sized row count, not that of a later window, so shorter windows fit the same
  // layout. With 8 rows and a key length of 128, the normed keys start at float 1024 and the gates
  // at 2048.
  slots_[kIndexNormed] = slots_[kIndexKeys] + static_cast<int64_t>(rows) * g.indexer_key_length;
  slots_[kIndexGates] = slots_[kIndexKeys] + 2 * static_cast<int64_t>(rows) * g.indexer_key_length;
  if (drafter_ready) {
    const int32_t C = static_cast<int32_t>(glm_attended_cells(g, session_.context()));
    // These cells belong to the last pass and must survive a resize of the window, so they are
    // kept outside the slots and remade only when the row width changes. The saved rows are then
    // forgotten, as their cells are gone.
    if (C != cells_capacity || drafter_cells == nullptr) {
      if (drafter_cells != nullptr) cudaFree(drafter_cells);
      drafter_cells = nullptr;
      cells_capacity = 0;
      forget_drafter_rows();
      // C * 8 bytes are two rows of int32 cells, matching the two hidden rows of the drafter.
      if (!check(cudaMalloc(reinterpret_cast<void**>(&drafter_cells), static_cast<size_t>(C) * 8), "drafter cells",
                 error)) {
        drafter_cells = nullptr;
        release_window();
        return false;
      }
      cells_capacity = C;
    }
  }
  // Four weights of 0.25 per row: the collapse before the output head is the plain mean of the
  // four streams. The values are constant, so they are written once here and not per window.
  const std::vector<float> quarter(static_cast<size_t>(rows) * 4, 0.25f);
  if (!check(cudaMemcpy(slots_[kHeadWeights], quarter.data(), quarter.size() * 4, cudaMemcpyHostToDevice),
             kWindowSlotLabels[kHeadWeights], error)) {
    release_window();
    return false;
  }
  if (!size_wide(rows, error)) {
    release_window();
    return false;
  }
  rows_sized = rows;
  return true;
}

// Computes n rows of N outputs from n rows of K inputs, after checking that the weight has that
// shape. Dimensions after the first are multiplied together, so a 3-D weight passes if their
// product is N.
bool GlmForward::project(const DenseTensor* w, const float* input, float* out, int32_t n, int64_t N, int64_t K,
                         std::string& error, bool quantized) {
  if (w == nullptr || w->device == nullptr) {
    error = std::string(kPrefix) + "the pack is missing a projection the geometry describes";
    return false;
  }
  const int64_t ne0 = w->shape.empty() ? 0 : w->shape[0];
  int64_t rest = 1;
  for (size_t i = 1; i < w->shape.size(); ++i) rest *= w->shape[i];
  if (ne0 != K || rest != N) {
    error = std::string(kPrefix) + "'" + w->name + "' is " + std::to_string(ne0) + "x" + std::to_string(rest) +
            " (" + std::to_string(w->shape.size()) + "-D), the geometry wants " + std::to_string(N) +
            " rows over " + std::to_string(K) + " inputs";
    return false;
  }
  return product(*w, w->device, input, out, n, N, K, error, quantized);
}

// Picks the kernel: fp32 weights take any row count, quantized ones the narrow product up to 8
// rows and the wide one above that. data is separate from the record so that one head's matrix can
// be passed with the record of its tensor.
bool GlmForward::product(const DenseTensor& w, const void* data, const float* input, float* out, int32_t n,
                         int64_t N, int64_t K, std::string& error, bool quantized) {
  if (w.type == kF32) {
    if (K % 16 != 0) {
      error = std::string(kPrefix) + "'" + w.name + "' has an input width of " + std::to_string(K) +
              ", which the fp32 product does not take";
      return false;
    }
    kernels::f32_rows_dot(input, static_cast<const float*>(data), out, n, N, K, session_.stream());
    return true;
  }
  if (proj_acts_ == nullptr) {
    error = std::string(kPrefix) + "'" + w.name + "' is " + type_name(w.type) +
            " but no q8_1 block was allocated to quantize its activations into";
    return false;
  }
  if (n > 8) {
    if (mmq_) return wide_product(w, data, input, out, n, N, K, error);
    error = std::string(kPrefix) + "'" + w.name + "' is " + type_name(w.type) + " and the window carries " +
            std::to_string(n) + " tokens; this build has no wide-window product for a packed weight, and the " +
            "narrow one runs one to " + "8" + " at a time";
    return false;
  }
  // quantized = true promises that proj_acts_ holds exactly these input rows. The flag matters
  // only on this narrow path; the fp32 and wide products read input themselves.
  if (!quantized) glm_quantize_q8_1(input, proj_acts_, static_cast<int32_t>(K), n, session_.stream());
  glm_mmvq(w.type, data, proj_acts_, out, static_cast<int32_t>(K), static_cast<int32_t>(N), n,
                       session_.stream());
  return true;
}

// Product of a quantized weight with more than 8 rows. The library's grouped product is used with
// a single group that holds all the rows.
bool GlmForward::wide_product(const DenseTensor& w, const void* data, const float* input, float* out, int32_t n,
                              int64_t N, int64_t K, std::string& error) {
  namespace mmq = prefill::mmq;
  if (!mmq::covers(w.type) || !mmq::has_tile(w.type, N)) {
    error = std::string(kPrefix) + "'" + w.name + "' is " + type_name(w.type) + " and the window carries " +
            std::to_string(n) + " tokens; MMQ has no product for that type at " + std::to_string(N) + " rows";
    return false;
  }
  if (wide_acts_ == nullptr || wide_rows_ < n) {
    error = std::string(kPrefix) + "'" + w.name + "' wants the wide-window product and its buffers were never sized";
    return false;
  }
  // wide_acts_ was sized from widest_input, so a wider input would be quantized past its end.
  if (K > widest_input) {
    error = std::string(kPrefix) + "'" + w.name + "' has an input width of " + std::to_string(K) +
            ", wider than the " + std::to_string(widest_input) + " the wide-window activations take";
    return false;
  }
  const void* weights = padded_weight(w, data, K, error);
  if (weights == nullptr) return false;
  const cudaStream_t st = session_.stream();
  // The type fills the upper 32 bits and the row count the lower ones, so each pair of type and
  // rows has its own key and is prepared once.
  const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(w.type)) << 32 | static_cast<uint32_t>(N);
  if (std::find(mmq_prepared_.begin(), mmq_prepared_.end(), key) == mmq_prepared_.end()) {
    mmq::prepare_type(w.type, N);
    mmq_prepared_.push_back(key);
  }
  // Output row r belongs to input row r, so the map is just 0 to n - 1 and changes only with n.
  // release_wide sets the remembered count to 0 because it frees the map.
  if (n != row_map_rows_) {
    mmq::iota(wide_row_map_, n, st);
    row_map_rows_ = n;
  }
  // Unlike on the narrow path, the activations are quantized for each product, even if the
  // previous one had the same input.
  mmq::quantize(input, nullptr, wide_acts_, w.type, K, K, n, st);
  // The bounds 0 and n say that the single group owns all n columns.
  if (n != bounds_rows_) {
    bounds_host_[0] = 0;
    bounds_host_[1] = n;
    if (!check(cudaMemcpyAsync(wide_bounds_, bounds_host_, sizeof bounds_host_, cudaMemcpyHostToDevice, st),
               "wide-window bounds", error))
      return false;
    bounds_rows_ = n;
  }
  mmq::MmqProduct p;
  p.x = weights;
  p.type = w.type;
  p.rows = N;
  p.k = K;
  p.expert_stride = mmq::matrix_bytes(w.type, N, K);
  p.experts = 1;
  p.y = wide_acts_;
  p.bounds = wide_bounds_;
  p.ids_dst = wide_row_map_;
  p.columns = n;
  p.max_columns = n;
  p.dst = out;
  // The output rows are packed without gaps, N floats apart, as the other products leave them.
  p.dst_stride = N;
  mmq::mul_mat_q(mmq_, p, st);
  return true;
}

// Returns the weight itself if its type and width need no padding, else a copy with zeroed bytes
// at the end. The copy is kept under the source address, so it is made once and the weight must
// stay where it is.
const void* GlmForward::padded_weight(const DenseTensor& w, const void* data, int64_t K, std::string& error) {
  const int64_t pad = prefill::mmq::row_pad_bytes(w.type, K);
  if (pad <= 0) return data;
  for (const auto& [source, copy] : mmq_copies_)
    if (source == data) return copy;
  // A per-head matrix comes as its own record (its share of the tensor's bytes).
  const uint64_t bytes = w.bytes;
  void* copy = nullptr;
  if (!check(cudaMalloc(&copy, bytes + static_cast<uint64_t>(pad)), w.name, error)) return nullptr;
  // Copy and fill are queued on the session's stream, ahead of the product that reads the copy.
  if (!check(cudaMemcpyAsync(copy, data, bytes, cudaMemcpyDeviceToDevice, session_.stream()), w.name, error) ||
      !check(cudaMemsetAsync(static_cast<uint8_t*>(copy) + bytes, 0, static_cast<size_t>(pad), session_.stream()),
             w.name, error)) {
    cudaFree(copy);
    return nullptr;
  }
  mmq_copies_.emplace_back(data, copy);
  copy_bytes += bytes + static_cast<uint64_t>(pad);
  return copy;
}

// Makes the buffers of the wide product. Narrow windows and packs without quantized weights need
// none, and buffers that are already large enough are kept.
bool GlmForward::size_wide(int32_t rows, std::string& error) {
  if (!mmq_ || rows <= 8) return true;
  if (wide_rows_ < rows) {
    release_wide();
    const uint64_t acts = prefill::mmq::q8_1_bytes(static_cast<uint64_t>(rows), widest_input);
    if (!check(cudaMalloc(&wide_acts_, acts), "wide-window activations", error) ||
        !check(cudaMalloc(reinterpret_cast<void**>(&wide_row_map_), static_cast<size_t>(rows) * 4),
               "wide-window row map", error) ||
        !check(cudaMalloc(reinterpret_cast<void**>(&wide_bounds_), 8), "wide-window bounds", error) ||
        (prompt_moe_ && !prompt_moe_->size_buffers(rows, error))) {
      release_wide();
      return false;
    }
    wide_rows_ = rows;
  }
  // The window table was counted afresh: the prompt experts' buffers join it.
  if (prompt_moe_ && !moe_counted_) {
    // buffer_floats starts from 0 with each new slot table, while these buffers may outlive it.
    // The flag makes sure they are added once per table.
    buffer_floats += prompt_moe_->buffer_floats();
    moe_counted_ = true;
  }
  return true;
}

void GlmForward::release_wide() {
  for (void** p : {&wide_acts_, reinterpret_cast<void**>(&wide_row_map_), reinterpret_cast<void**>(&wide_bounds_)})
    if (*p != nullptr) {
      cudaFree(*p);
      *p = nullptr;
    }
  if (prompt_moe_) {
    if (moe_counted_) {
      // Takes out only what was added before, and stops at 0 so that the unsigned total cannot
      // wrap around.
      const uint64_t held = prompt_moe_->buffer_floats();
      buffer_floats = buffer_floats > held ? buffer_floats - held : 0;
    }
    prompt_moe_->free_buffers();
  }
  moe_counted_ = false;
  // Forgetting the row counts forces the next wide product to write its row map and bounds into
  // the new buffers.
  wide_rows_ = row_map_rows_ = bounds_rows_ = 0;
}

// Applies h separate K-to-N matrices, one per head. Input and output are ordered by row, then
// head: head j of row r reads input at (r * h + j) * K and writes out at (r * h + j) * N.
bool GlmForward::per_head_product(const DenseTensor* w, const float* input, float* out, int32_t n, int64_t K,
                                  int64_t N, int64_t h, std::string& error) {
  if (w == nullptr || w->device == nullptr) {
    error = std::string(kPrefix) + "the pack is missing a projection the geometry describes";
    return false;
  }
  const std::vector<int64_t>& s = w->shape;
  // The pack may give the heads a dimension of their own or fold them into the rows; in memory
  // both are h matrices one after another.
  const bool three = s.size() == 3 && s[0] == K && s[1] == N && s[2] == h;
  const bool two = s.size() == 2 && s[0] == K && s[1] == N * h;
  if (!three && !two) {
    std::string dims;
    for (size_t i = 0; i < s.size(); ++i) dims += (i ? "x" : "") + std::to_string(s[i]);
    error = std::string(kPrefix) + "'" + w->name + "' is " + (s.empty() ? std::string("scalar") : dims) +
            ", the geometry wants " + std::to_string(K) + "x" + std::to_string(N) + "x" + std::to_string(h) +
            " for its per-head product";
    return false;
  }
  if (K % 4 != 0 || N % 4 != 0) {
    error = std::string(kPrefix) + "'" + w->name + "' has a " + std::to_string(K) + "-by-" + std::to_string(N) +
            " per-head matrix, whose widths the per-head product does not take";
    return false;
  }
  // Several rows pass through kPerHeadRows, which has this width. A single row is written straight
  // to out, so the limit does not apply to it.
  if (n >= 2 && N > per_head_width_) {
    error = std::string(kPrefix) + "a per-head product of '" + w->name + "' wants " + std::to_string(N) +
            " outputs a head, wider than the " + std::to_string(per_head_width_) + " the scratch stages for one";
    return false;
  }
  if (w->bytes % static_cast<uint64_t>(h) != 0) {
    error = std::string(kPrefix) + "'" + w->name + "' is " + std::to_string(w->bytes) +
            " bytes, which does not divide into per-head matrices";
    return false;
  }
  const uint64_t per = w->bytes / static_cast<uint64_t>(h);
  // A copy of the record, cut down to one head. The byte count matters as well: padded_weight
  // copies that many bytes for a head.
  DenseTensor head = *w;
  head.shape = {K, N};
  head.bytes = per;
  const auto at = [&](int64_t j) { return static_cast<const uint8_t*>(w->device) + static_cast<uint64_t>(j) * per; };
  if (n == 1) {
    // For q8_0 and a single row all heads run in one launch. The heads' inputs are quantized as h
    // rows, which can be more than the 8 that proj_acts_ holds, hence the separate buffer that
    // grows on demand.
    if (w->type == 8 && h < 65536 &&
        per == glm_weight_bytes(8, static_cast<int32_t>(K), static_cast<int32_t>(N))) {
      const uint64_t bytes = glm_q8_1_bytes(static_cast<int32_t>(K), static_cast<int32_t>(h));
      if (per_head_acts_bytes_ < bytes) {
        if (per_head_acts_ != nullptr) cudaFree(per_head_acts_);
        per_head_acts_ = nullptr;
        per_head_acts_bytes_ = 0;
        if (!check(cudaMalloc(&per_head_acts_, bytes), "per-head activations", error)) return false;
        per_head_acts_bytes_ = bytes;
      }
      glm_quantize_q8_1(input, per_head_acts_, static_cast<int32_t>(K), static_cast<int32_t>(h), session_.stream());
      glm_q80_heads(w->device, per_head_acts_, out, static_cast<int32_t>(K), static_cast<int32_t>(N),
                                      static_cast<int32_t>(h), session_.stream());
      return true;
    }
    // Other types go head by head; each call quantizes its own K inputs into proj_acts_ again.
    for (int64_t j = 0; j < h; ++j)
      if (!product(head, at(j), input + j * K, out + j * N, 1, N, K, error, false)) return false;
    return true;
  }
  if (slots_[kHeadMajor] == nullptr || rows_sized < n) {
    error = std::string(kPrefix) + "a per-head product of '" + w->name + "' over " + std::to_string(n) +
            " rows before the window's buffers were sized";
    return false;
  }
  // Reorders the input by head, then row, so that each head's n rows are contiguous, as product()
  // expects. With n = 2 and K = 256, head 3 starts at 3 * 2 * 256 = 1536.
  launch_head_major(input, slots_[kHeadMajor], n, static_cast<int32_t>(h), static_cast<int32_t>(K), session_.stream());
  if (!check(cudaGetLastError(), "head-major activations", error)) return false;
  for (int64_t j = 0; j < h; ++j) {
    if (!product(head, at(j), slots_[kHeadMajor] + j * n * K, slots_[kPerHeadRows], n, N, K, error, false))
      return false;
    // Spreads the head's rows to their places in out. It has to be queued before the next product,
    // which reuses kPerHeadRows.
    launch_head_store(slots_[kPerHeadRows], out, n, static_cast<int32_t>(h), static_cast<int32_t>(j),
                      static_cast<int32_t>(N), session_.stream());
  }
  return true;
}

// Runs n tokens that stand at positions p to p + n - 1. b asks for the logits of the last b rows.
// On success the caches, state_end and the drafter's saved rows all describe the window's end, and
// the stream has been waited for.
bool GlmForward::run_window(const int32_t* ids, int32_t n, int64_t p, std::string& error, int32_t b) {
  // Reset first, so that copy_row_logits refuses after a window that failed.
  rows_kept = 1;
  if (!usable) {
    error = std::string(kPrefix) + "this pack is not usable";
    return false;
  }
  if (n <= 0) {
    error = std::string(kPrefix) + "an empty window";
    return false;
  }
  const uint64_t capacity = session_.context();
  // With a context of 4096, p = 4090 and n = 8 would end at 4098 and are refused.
  if (p < 0 || static_cast<uint64_t>(p) + static_cast<uint64_t>(n) > capacity) {
    error = std::string(kPrefix) + "the window reaches position " + std::to_string(p + n) + ", past the " +
            std::to_string(capacity) + "-token cache";
    return false;
  }
  // A window that starts anywhere but where the recurrent state stands (or at the snapshot of
  // the last drafted window's first row, or at 0, where the caches start afresh) would run on
  // another position's state.
  const bool at_snapshot = snapshot != nullptr && p > 0 && p == snapshot_position;
  if (p != 0 && p != state_end && !at_snapshot && !(state_end < 0 && p == 0)) {
    error = "glm5next: the recurrent state stands at position " + std::to_string(state_end) + ", not " +
            std::to_string(p);
    return false;
  }
  // Slots only grow here, so a short window after a long one runs in the larger buffers. size_wide
  // is asked separately for the case where the slots suffice.
  if ((n > rows_sized && !size_window(n, error)) || !size_wide(n, error)) return false;
  if (model_.tier) {
    // The step's promotion budget and counters; a prompt window's experts are staged from a
    // settled tier (no promotion or read under way moves a RAM place while it copies them).
    model_.tier->advance(n);
    if (n > 8 && prompt_moe_) model_.tier->settle();
  }
  if (n > 8 && prompt_moe_) prompt_moe_->start_window(n);
  // No restore is needed if the state already stands at p, even when a snapshot for p exists too.
  if (at_snapshot && p != state_end && !restore_snapshot(error)) return false;
  // kda_layer takes the snapshot after the first row, hence p + 1. A window of 4 at position 100
  // leaves the state at 104 and the snapshot at 101, so the next window can start at either. Other
  // window sizes invalidate the old snapshot.
  snapshot_position = snapshot != nullptr && n >= 2 && n <= 8 ? p + 1 : -1;
  state_end = p + n;
  if (!set_window_positions(p, n, error)) return false;
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length;
  const cudaStream_t st = session_.stream();
  // kNormed is only a staging place here: the embeddings are copied into the four streams at once,
  // and the first layer then overwrites it.
  if (!embed(ids, n, slots_[kNormed], error)) return false;
  // All four streams start as the same embedding. Stream s of row r lies at (4 * r + s) * E, which
  // the doubled pitch of this copy produces.
  for (int64_t s = 0; s < 4; ++s)
    if (!check(cudaMemcpy2DAsync(slots_[kStreamsA] + s * E, static_cast<size_t>(4 * E) * 4, slots_[kNormed],
                                 static_cast<size_t>(E) * 4, static_cast<size_t>(E) * 4, static_cast<size_t>(n),
                                 cudaMemcpyDeviceToDevice, st),
               "streams", error))
      return false;
  kernels::HcGeometry hc;
  hc.n = static_cast<int32_t>(E);
  hc.eps = g.rms_epsilon;
  hc.sinkhorn_eps = g.hc_epsilon;
  hc.iterations = g.sinkhorn_iterations;
  // Attention reads the first set and writes the second, the FFN goes back the other way. Each
  // block therefore ends with its result in s_set, which the collapse after the loop reads.
  float* s_set = slots_[kStreamsA];
  float* t_set = slots_[kStreamsB];
  // Ranks of the KDA and MLA layers within the stack. They index the caches and the packed taps,
  // and only the one of the branch taken moves on.
  int32_t kda = 0, mla = 0;
  for (int32_t i = 0; i < g.main_layers(); ++i) {
    for (int side = 0; side < 2; ++side) {
      const std::string pre = side == 0 ? "hc_attn_" : "hc_ffn_";
      const float* fn = f32_tensor(i, pre + "fn.weight", error, 24 * 4 * E);
      const float* scale = fn != nullptr ? f32_tensor(i, pre + "scale.weight", error, 3) : nullptr;
      const float* base = scale != nullptr ? f32_tensor(i, pre + "base.weight", error, 24) : nullptr;
      const float* norm =
          base != nullptr ? f32_tensor(i, side == 0 ? "attn_norm.weight" : "ffn_norm.weight", error, E) : nullptr;
      if (norm == nullptr) return false;
      float* from = side == 0 ? s_set : t_set;
      float* into = side == 0 ? t_set : s_set;
      float* coeff = slots_[side == 0 ? kHcAttn : kHcFfn];
      // First the mixing coefficients are computed from the streams, then the streams are
      // collapsed into one normed row. hc_post later uses the same coefficients to spread the
      // layer's output over the streams again, so coeff has to stay untouched until then.
      kernels::hc_mixes(from, fn, scale, base, n, &hc, slots_[kHcWork], coeff, st);
      kernels::hc_pre_rms_norm(from, coeff, 24, norm, n, static_cast<int>(E), g.rms_epsilon, slots_[kCollapsed],
                               slots_[kNormed], st);
      float* out = slots_[side == 0 ? kAttnOut : kFfnOut];
      bool ok = true;
      if (side == 0)
        ok = g.is_mla(i) ? mla_layer(i, mla++, slots_[kNormed], n, p, error)
                         : kda_layer(i, kda++, slots_[kNormed], n, error);
      else
        ok = ffn_layer(i, slots_[kNormed], n, error);
      if (!ok) return false;
      kernels::hc_post(out, from, coeff, 24, n, static_cast<int>(E), into, st);
      if (!check(cudaGetLastError(), "the layer stack", error)) return false;
    }
  }
  // The collapsed row before the output norm is also the hidden row that the drafter takes, which
  // is why it has a slot of its own and is not overwritten.
  kernels::hc_pre(s_set, slots_[kHeadWeights], 4, n, static_cast<int>(E), slots_[kHeadCollapse], st);
  const float* out_norm = f32_tensor(-1, "output_norm.weight", error, E);
  if (out_norm == nullptr) return false;
  kernels::row_rms_norm(slots_[kHeadCollapse], out_norm, n, static_cast<int>(E), g.rms_epsilon, slots_[kNormed], st);
  // At least one row and at most the window: b = 0 gives 1, and b = 9 with n = 5 gives 5.
  const int32_t keep = std::min(std::max(b, 1), n);
  const DenseTensor* head = model_.dense_tensor("output.weight");
  const int64_t V = g.vocab_size;
  float* logits = session_.logits();
  // One row of logits goes into the session's own buffer. Several rows need a larger one, which is
  // made on demand, kept, and replaced only when too small.
  if (keep > 1) {
    const uint64_t bytes = static_cast<uint64_t>(V) * static_cast<uint64_t>(keep) * 4;
    if (row_logits_bytes < bytes) {
      if (row_logits != nullptr) cudaFree(row_logits);
      row_logits = nullptr;
      row_logits_bytes = 0;
      if (cudaMalloc(reinterpret_cast<void**>(&row_logits), bytes) != cudaSuccess) {
        cudaGetLastError();
        error = std::string(kPrefix) + "the row logits of a " + std::to_string(keep) + "-row window: out of memory";
        return false;
      }
      row_logits_bytes = bytes;
    }
    logits = row_logits;
  }
  // Only the kept rows pass through the output head: with n = 5 and keep = 2 the product starts at
  // row 3.
  if (!project(head, slots_[kNormed] + (n - keep) * E, logits, keep, V, E, error)) return false;
  rows_kept = keep;
  // Has to follow the output head, because the drafter overwrites kNormed. It still needs this
  // window's kHeadCollapse and kCells.
  if (drafter_ready && !keep_drafter_rows(ids, n, p, error)) return false;
  // On return the logits are finished, and a failure of queued work is reported by this call and
  // not by a later one.
  return check(core::window_sync::host_sync(st), "the forward pass", error);
}

// Valid only after a window that kept more than one row; for a single row the logits are fetched
// with copy_logits. The rows come oldest first, vocab_size floats each.
bool GlmForward::copy_row_logits(float* host, std::string& error) {
  if (rows_kept <= 1 || row_logits == nullptr) {
    error = std::string(kPrefix) + "this window kept no row logits";
    return false;
  }
  return check(cudaMemcpy(host, row_logits, static_cast<size_t>(rows_kept) * geometry_.vocab_size * 4,
                          cudaMemcpyDeviceToHost),
               "row logits", error);
}

// Declares where the recurrent state stands without running a window. The snapshot and the
// drafter's saved rows describe the former sequence of tokens, so both are dropped.
void GlmForward::set_state_position(int64_t p) {
  state_end = p;
  snapshot_position = -1;
  forget_drafter_rows();
}

// Makes the state stand at p if that is possible without recomputing: it is there already, nothing
// has run and p is 0, or the snapshot was taken at p. Restoring uses the snapshot up, so a second
// step back is refused.
bool GlmForward::align_state(int64_t p, std::string& error) {
  if (state_end == p || (p == 0 && state_end < 0)) return true;
  if (snapshot != nullptr && p >= 1 && p == snapshot_position) {
    if (!restore_snapshot(error)) return false;
    state_end = p;
    snapshot_position = -1;
    return true;
  }
  error = "glm5next: the recurrent state stands at position " + std::to_string(state_end) + ", not " +
          std::to_string(p);
  return false;
}

// Reads the embedding rows of the given ids from the pack file, one read per token, and expands
// them to fp32 on the host. The table therefore takes no device memory.
bool glm_embed_rows(int fd, const pack::TensorInfo* table, int32_t width, int32_t vocab, const int32_t* ids,
                    int32_t n, float* out, std::string& error) {
  const int64_t E = width;
  if (table == nullptr || table->shape.empty() || table->shape[0] != static_cast<uint64_t>(E)) {
    error = std::string(kPrefix) + "token_embd.weight is not the geometry's width";
    return false;
  }
  const pack::TensorInfo& t = *table;
  const int32_t type = static_cast<int32_t>(t.type);
  const kernels::cpu::BlockFormat* f = type == kF32 ? nullptr : host_format(type);
  const uint64_t per = f != nullptr ? f->values_per_block : 1;
  // A row can be read on its own only if it consists of whole blocks, so the width must be a
  // multiple of the block's value count; fp32 counts as blocks of one.
  if ((type != kF32 && f == nullptr) || E % static_cast<int64_t>(per) != 0) {
    error = std::string(kPrefix) + "token_embd.weight is " + type_name(type) +
            ", which this pass cannot turn into a row of " + std::to_string(E) +
            " floats; it reads fp32, q8_0, q4_k, q5_k and q6_k on the host";
    return false;
  }
  // For q8_0, with 32 values in 34 bytes, a width of 4096 takes 128 blocks and 4352 bytes.
  const uint64_t row_bytes = f != nullptr ? static_cast<uint64_t>(E) / per * f->bytes_per_block : 4 * E;
  const uint64_t ne1 = t.shape.size() > 1 ? t.shape[1] : 1;
  if (t.bytes < row_bytes * ne1) {
    error = std::string(kPrefix) + "token_embd.weight holds " + std::to_string(t.bytes / row_bytes) + " rows of " +
            std::to_string(row_bytes) + " bytes, fewer than the " + std::to_string(ne1) + " its shape claims";
    return false;
  }
  std::fill(out, out + static_cast<size_t>(n) * static_cast<size_t>(E), 0.0f);
  // Quantized rows need a staging place before they are expanded; fp32 rows are read straight into
  // out.
  std::vector<uint8_t> staging(f != nullptr ? row_bytes : 0);
  for (int32_t r = 0; r < n; ++r) {
    const int32_t id = ids[r];
    if (id < 0 || id >= vocab) {
      error = std::string(kPrefix) + "token id " + std::to_string(id) + " is outside the pack's vocab";
      return false;
    }
    // A table shorter than the vocabulary would read the pack's next bytes as a row.
    if (static_cast<uint64_t>(id) >= ne1) {
      error = std::string(kPrefix) + "token id " + std::to_string(id) + " is past the " + std::to_string(ne1) +
              " rows of token_embd.weight";
      return false;
    }
    float* row = out + static_cast<size_t>(r) * static_cast<size_t>(E);
    void* into = f != nullptr ? static_cast<void*>(staging.data()) : static_cast<void*>(row);
    // The offset is computed in 64 bits, since a large table can pass 4 GiB. A short read counts
    // as a failure.
    if (!platform::file_read_exact_at(fd, into, row_bytes, t.offset + row_bytes * static_cast<uint64_t>(id))) {
      error = std::string(kPrefix) + "cannot read the embedding of token " + std::to_string(id);
      return false;
    }
    if (f != nullptr) f->to_float(staging.data(), row, E);
  }
  return true;
}

bool GlmForward::embed(const int32_t* ids, int32_t n, float* destination, std::string& error) {
  const auto it = model_.pack.tensors.find("token_embd.weight");
  std::vector<float> out(static_cast<size_t>(n) * static_cast<size_t>(geometry_.embedding_length));
  if (!glm_embed_rows(model_.pack_fd, it == model_.pack.tensors.end() ? nullptr : &it->second,
                      geometry_.embedding_length, geometry_.vocab_size, ids, n, out.data(), error))
    return false;
  // The source is a local vector, so the copy must be finished before this returns; the wait sees
  // to that.
  return check(cudaMemcpyAsync(destination, out.data(), out.size() * 4, cudaMemcpyHostToDevice, session_.stream()),
               "embedding", error) &&
         check(core::window_sync::host_sync(session_.stream()), "embedding", error);
}

// Expands a quantized weight to fp32 by way of the host and caches the result on the card. Small
// weights each keep their copy. Those above kBigWeight share one slot, so such a pointer is good
// only until the next big weight is brought up.
const float* GlmForward::bring_up(const DenseTensor& t, std::string& error) {
  const kernels::cpu::BlockFormat* f = host_format(t.type);
  const uint64_t n = elements_of(t.shape);
  if (f == nullptr || n % f->values_per_block != 0 || t.bytes != n / f->values_per_block * f->bytes_per_block) {
    error = std::string(kPrefix) + "'" + t.name + "' is " + type_name(t.type) +
            ", which this pass cannot bring up as fp32 rows";
    return nullptr;
  }
  std::vector<uint8_t> blocks(t.bytes);
  if (!check(cudaMemcpy(blocks.data(), t.device, t.bytes, cudaMemcpyDeviceToHost), t.name, error)) return nullptr;
  std::vector<float> values(n);
  f->to_float(blocks.data(), values.data(), static_cast<int64_t>(n));
  float* into = nullptr;
  // For example, 8192 * 512 = 4194304 values are one more than the limit and go to the shared
  // slot.
  const bool big = n > kBigWeight;
  if (big && big_copy_ != nullptr && big_capacity_ >= n) {
    // Kernels queued on the session's stream may still read the slot's present weight, and the
    // copy below does not wait for that stream.
    if (!check(core::window_sync::host_sync(session_.stream()), t.name, error)) return nullptr;
    into = big_copy_;
  } else {
    if (!check(cudaMalloc(reinterpret_cast<void**>(&into), n * 4), t.name, error)) return nullptr;
    copy_bytes += n * 4;
  }
  if (!check(cudaMemcpy(into, values.data(), n * 4, cudaMemcpyHostToDevice), t.name, error)) {
    if (into != big_copy_) cudaFree(into);
    return nullptr;
  }
  // A slot that was too small is exchanged for the new, larger buffer; otherwise the weight
  // already went into the existing one. big_source_ then tells f32_tensor which weight the slot
  // holds.
  if (big) {
    if (into != big_copy_) {
      if (big_copy_ != nullptr) cudaFree(big_copy_);
      big_copy_ = into;
      big_capacity_ = n;
    }
    big_source_ = t.device;
  } else {
    f32_copies_.emplace_back(t.device, into);
  }
  return into;
}

// Finds a weight as fp32 on the card: the weight itself if it is stored that way, else its cached
// copy, else a new one from bring_up. floats is the count the caller's kernel will read, and 0
// skips that test.
const float* GlmForward::f32_tensor(int32_t layer, const std::string& name, std::string& error, int64_t floats) {
  const std::string full = glm_tensor_name(layer, name);
  const DenseTensor* t = model_.dense_tensor(full);
  if (t == nullptr || t->device == nullptr) {
    error = layer >= 0 ? std::string(kPrefix) + "layer " + std::to_string(layer) + " is missing '" + name +
                             "' that the geometry describes"
                       : std::string(kPrefix) + "the pack is missing '" + name + "'";
    return nullptr;
  }
  // A kernel reads `floats` values: a shorter weight would be read past its end.
  if (floats > 0 && elements_of(t->shape) < static_cast<uint64_t>(floats)) {
    error = std::string(kPrefix) + "'" + full + "' holds " + std::to_string(elements_of(t->shape)) +
            " values, fewer than the " + std::to_string(floats) + " its use reads";
    return nullptr;
  }
  if (t->type == kF32) return static_cast<const float*>(t->device);
  for (const auto& [source, copy] : f32_copies_)
    if (source == t->device) return copy;
  // The slot counts as a hit only for the weight it holds now; alternating between two big weights
  // expands them anew each time.
  if (big_source_ == t->device && big_copy_ != nullptr) return big_copy_;
  return bring_up(*t, error);
}

// Reads the session's logits buffer, which run_window fills only when it keeps a single row. The
// call waits, so host is complete on return.
bool GlmForward::copy_logits(float* host, std::string& error) {
  return check(cudaMemcpyAsync(host, session_.logits(), static_cast<size_t>(geometry_.vocab_size) * 4,
                               cudaMemcpyDeviceToHost, session_.stream()),
               "logits", error) &&
         check(core::window_sync::host_sync(session_.stream()), "logits", error);
}

// Runs the next-n block over n rows, where row r joins the token at position q + r with the hidden
// row of the position before it. It uses the model's weights under block index L and cells given
// by the caller, and leaves its result in kCollapsed. Residuals are plain additions here, without
// the four streams.
bool GlmForward::drafter_block(const float* hidden, const float* embedded, int32_t n, int64_t q, const int32_t* cells,
                               int32_t per_row, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int32_t L = g.main_layers();
  const int64_t E = g.embedding_length;
  const cudaStream_t st = session_.stream();
  if (n < 1 || n > rows_sized) {
    error = std::string(kPrefix) + "the drafter's block over " + std::to_string(n) + " rows, outside the window's " +
            std::to_string(rows_sized);
    return false;
  }
  // Replaces the lengths that run_window uploaded, because the drafter's rows start at q: with q =
  // 11 and two rows, the lengths are 12 and 13.
  drafter_lengths.resize(static_cast<size_t>(n));
  for (int32_t r = 0; r < n; ++r) drafter_lengths[static_cast<size_t>(r)] = static_cast<int32_t>(q + r + 1);
  // The host lengths are rewritten by the next pass: the copy is done before this one returns.
  if (!check(cudaMemcpyAsync(slots_[kLengths], drafter_lengths.data(), static_cast<size_t>(n) * 4,
                             cudaMemcpyHostToDevice, st),
             "cache lengths", error) ||
      !check(core::window_sync::host_sync(st), "cache lengths", error))
    return false;
  const float* en = f32_tensor(L, "nextn.enorm.weight", error, E);
  const float* hn = en != nullptr ? f32_tensor(L, "nextn.hnorm.weight", error, E) : nullptr;
  if (hn == nullptr) return false;
  // kAttnOut and kFfnOut serve as scratch for the two normed inputs; their content is copied out
  // before the attention and the FFN write their results there.
  kernels::row_rms_norm(embedded, en, n, static_cast<int>(E), g.rms_epsilon, slots_[kAttnOut], st);
  kernels::row_rms_norm(hidden, hn, n, static_cast<int>(E), g.rms_epsilon, slots_[kFfnOut], st);
  const size_t row = static_cast<size_t>(E) * 4;
  // Builds rows of 2 * E floats, the embedding first and the hidden row second, which
  // nextn.eh_proj reduces to E again.
  if (!check(cudaMemcpy2DAsync(slots_[kDraftMerge], 2 * row, slots_[kAttnOut], row, row, static_cast<size_t>(n),
                               cudaMemcpyDeviceToDevice, st),
             "drafter merge", error) ||
      !check(cudaMemcpy2DAsync(slots_[kDraftMerge] + E, 2 * row, slots_[kFfnOut], row, row, static_cast<size_t>(n),
                               cudaMemcpyDeviceToDevice, st),
             "drafter merge", error))
    return false;
  const auto w = [&](const char* name) { return model_.dense_tensor(glm_tensor_name(L, name)); };
  // The running residual of the block. It may use this slot because the main stack has finished
  // with it.
  float* h = slots_[kCollapsed];
  if (!project(w("nextn.eh_proj.weight"), slots_[kDraftMerge], h, n, E, 2 * E, error)) return false;
  const float* an = f32_tensor(L, "attn_norm.weight", error, E);
  if (an == nullptr) return false;
  kernels::row_rms_norm(h, an, n, static_cast<int>(E), g.rms_epsilon, slots_[kNormed], st);
  float* latent = session_.caches().drafter_latent(0, 0);
  // The latents go to the drafter's own cache, at the same positions as the model's. That is why
  // the model's cells can be used unchanged.
  if (!mla_project(L, slots_[kNormed], n, q, latent, error) ||
      !mla_attend(L, n, latent, cells, per_row, error))
    return false;
  kernels::add_scaled(h, slots_[kAttnOut], nullptr, static_cast<int64_t>(n) * E, st);
  const float* fn = f32_tensor(L, "ffn_norm.weight", error, E);
  if (fn == nullptr) return false;
  kernels::row_rms_norm(h, fn, n, static_cast<int>(E), g.rms_epsilon, slots_[kNormed], st);
  // The drafter's experts have a tier of their own, which run_window does not advance.
  model_.drafter_tier->advance(n);
  if (!ffn_layer(L, slots_[kNormed], n, error, true)) return false;
  kernels::add_scaled(h, slots_[kFfnOut], nullptr, static_cast<int64_t>(n) * E, st);
  return check(cudaGetLastError(), "the drafter's block", error);
}

// Maps a position to its index among the saved rows, or to -1. With two rows saved up to position
// 11, position 10 gives 0, 11 gives 1, and 9 and 12 give -1.
int32_t GlmForward::saved_row(int64_t position) const {
  if (position < 0 || saved_rows < 1 || position > saved_last_position ||
      position < saved_last_position - saved_rows + 1)
    return -1;
  return static_cast<int32_t>(position - (saved_last_position - saved_rows + 1));
}

// Keeps the drafter in step with the model: it writes the drafter's latents for this window's
// positions, then saves the last hidden rows and their cells for the next draft. Each token is
// paired with the hidden row one position earlier.
bool GlmForward::keep_drafter_rows(const int32_t* ids, int32_t n, int64_t p, std::string& error) {
  const int64_t E = geometry_.embedding_length;
  const cudaStream_t st = session_.stream();
  if (!embed(ids, n, slots_[kDraftEmbed], error)) return false;
  // The first token's partner belongs to the previous window, so it comes from the saved rows. At
  // position 0, or if those rows were forgotten, there is none and that position's latent is left
  // as it is.
  const int32_t k = p >= 1 ? saved_row(p - 1) : -1;
  if (k >= 0 && !drafter_block(drafter_hidden + k * E, slots_[kDraftEmbed], 1, p,
                               drafter_cells + static_cast<int64_t>(k) * cells_capacity, saved_cells[k], error))
    return false;
  const auto* cells = reinterpret_cast<const int32_t*>(slots_[kCells]);
  // The remaining tokens find their partners in this window. With p = 10 and n = 3, the tokens at
  // 11 and 12 go with the hidden rows and cells of 10 and 11.
  if (n >= 2 && !drafter_block(slots_[kHeadCollapse], slots_[kDraftEmbed] + E, n - 1, p + 1, cells, last_cells, error))
    return false;
  // Two rows are kept so that the next window may also start one position back. After a window of
  // 2 at position 10, the rows of 10 and 11 serve a start at 11 or at 12.
  const int32_t d = std::min(n, 2);
  // Checked ahead of the copy, because a row wider than cells_capacity would run into the next
  // one.
  if (last_cells > cells_capacity) {
    error = std::string(kPrefix) + "the last attention read " + std::to_string(last_cells) +
            " cells a row, more than the drafter keeps (" + std::to_string(cells_capacity) + ")";
    return false;
  }
  if (!check(cudaMemcpyAsync(drafter_hidden, slots_[kHeadCollapse] + (n - d) * E, static_cast<size_t>(d * E) * 4,
                             cudaMemcpyDeviceToDevice, st),
             "drafter hidden", error) ||
      !check(cudaMemcpy2DAsync(drafter_cells, static_cast<size_t>(cells_capacity) * 4,
                               cells + static_cast<int64_t>(n - d) * last_cells, static_cast<size_t>(last_cells) * 4,
                               static_cast<size_t>(last_cells) * 4, static_cast<size_t>(d), cudaMemcpyDeviceToDevice,
                               st),
             "drafter cells", error))
    return false;
  saved_cells[0] = n >= 1 ? last_cells : 0;
  saved_cells[1] = n >= 2 ? last_cells : 0;
  saved_rows = d;
  saved_last_position = p + n - 1;
  return true;
}

// t is the token at position q, which the model has not run yet. Together with the saved hidden
// row of q - 1 it gives a guess for position q + 1 and the probability the drafter assigns to it.
bool GlmForward::draft(int32_t t, int64_t q, int32_t& token, float& probability, std::string& error) {
  const GlmGeometry& g = geometry_;
  const int64_t E = g.embedding_length, V = g.vocab_size;
  if (!drafter_ready) {
    error = std::string(kPrefix) + "this pack carries no drafter this build can run";
    return false;
  }
  if (rows_sized < 1) {
    error = std::string(kPrefix) + "a draft needs a window before it";
    return false;
  }
  if (q <= 0 || static_cast<uint64_t>(q) >= session_.context()) {
    error = std::string(kPrefix) + "the draft anchor sits at position " + std::to_string(q) + ", outside the cache";
    return false;
  }
  // Works only right behind the last window or one position before its end, since no more rows are
  // saved.
  const int32_t k = saved_row(q - 1);
  if (k < 0) {
    error = std::string(kPrefix) + "the draft needs the hidden of position " + std::to_string(q - 1) +
            ", and the last pass left its tail at position " + std::to_string(saved_last_position);
    return false;
  }
  const cudaStream_t st = session_.stream();
  if (!embed(&t, 1, slots_[kDraftEmbed], error) ||
      !drafter_block(drafter_hidden + k * E, slots_[kDraftEmbed], 1, q,
                     drafter_cells + static_cast<int64_t>(k) * cells_capacity, saved_cells[k], error))
    return false;
  // The drafter has a norm of its own but shares the model's output head. Its logits go to a
  // separate buffer, so those of the last window stay readable.
  const float* sn = f32_tensor(g.main_layers(), "nextn.shared_head_norm.weight", error, E);
  if (sn == nullptr) return false;
  kernels::row_rms_norm(slots_[kCollapsed], sn, 1, static_cast<int>(E), g.rms_epsilon, slots_[kNormed], st);
  if (!project(model_.dense_tensor("output.weight"), slots_[kNormed], drafter_logits, 1, V, E, error)) return false;
  if (!check(cudaMemcpyAsync(drafter_logits_host.data(), drafter_logits, static_cast<size_t>(V) * 4,
                             cudaMemcpyDeviceToHost, st),
             "drafter logits", error) ||
      !check(core::window_sync::host_sync(st), "the drafter", error))
    return false;
  token = 0;
  probability = 0.0f;
  if (V < 1) return true;
  const float* l = drafter_logits_host.data();
  // The strict comparison keeps the lowest id among equal logits.
  int64_t best = 0;
  for (int64_t v = 1; v < V; ++v)
    if (l[v] > l[best]) best = v;
  double sum = 0;
  // The softmax of the best token alone: each term is taken relative to the best logit, so no
  // exponent exceeds 0 and none overflows. Logits 2, 1 and 0 sum to 1 + 0.368 + 0.135 = 1.503,
  // which gives a probability of about 0.665.
  for (int64_t v = 0; v < V; ++v) sum += std::exp(static_cast<double>(l[v]) - static_cast<double>(l[best]));
  token = static_cast<int32_t>(best);
  probability = sum > 0 ? static_cast<float>(1.0 / sum) : 0.0f;
  return check(cudaGetLastError(), "the drafter", error);
}

}  // namespace trevik::models::glm5next
