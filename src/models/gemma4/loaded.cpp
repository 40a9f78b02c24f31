/*
 * Fills a Gemma4Model from a pack: `plan` reads the header, reserves memory for the tensors,
 * checks their types and sizes, and queues file copies in a core::LoadPlan. The bytes arrive when
 * that plan is executed, so the weight pointers handed out here address unfilled memory until
 * then. Device memory taken through `device_alloc` belongs to the model and is freed in the
 * destructor, while the weight structs only borrow it. `plan_weights` has to run first, since the
 * drafter reuses its rotary tables and the vision step reads the MLP width and type flags it sets.
 * Later, the image encoder borrows the prompt path's buffers through a pair of callbacks.
 */
#include "models/gemma4/loaded.h"

#include <algorithm>
#include <cstdlib>

#include "kernels/experts/native_expert_layout.h"
#include "models/gemma4/glue.h"
#include "models/gemma4/prompt_bytes.h"
#include "models/gemma4/prompt_path.h"
#include "platform/file.h"
#include "platform/log.h"

namespace trevik::models::gemma4 {

namespace {

// NVFP4 goes by two ids here: 45 for projection tensors, compared with the tensor's own type, and
// 40 for expert blobs, compared with the types in the expert layout rows. The two are not
// interchangeable.
constexpr uint32_t kTypeF32 = 0, kTypeBF16 = 30, kTypeFP8 = 44, kTypeNVFP4Planes = 45;
constexpr int kTypeNVFP4 = 40, kTypeMXFP8 = 46;

// Adds the "gemma4: " prefix only where the text does not already start with it, so messages from
// the helpers, which mostly lack it, and messages that carry it come out alike.
model::Result failed(const std::string& text) {
  return model::Result::failed(text.rfind("gemma4: ", 0) == 0 ? text : "gemma4: " + text);
}

}  // namespace

// `pictures` goes first because its callbacks hold a raw pointer to this model. The loop over
// `device_blocks` frees every weight and table obtained from `device_alloc`, including those the
// drafter points to, so no weight struct may free its own pointers.
Gemma4Model::~Gemma4Model() {
  pictures.reset();
  offcard.reset();
  tier.reset();
  if (stream != nullptr) cudaStreamDestroy(stream);
  if (expert_rows != nullptr) cudaFreeHost(expert_rows);
  for (void* p : device_blocks) cudaFree(p);
  if (embedding_host != nullptr) cudaFreeHost(embedding_host);
  platform::file_close(pack_fd);
  drafter.reset();
}

// Returns null on failure and leaves the wording of the error to the caller. The caller must not
// free the result, as it is recorded for the destructor.
void* Gemma4Model::device_alloc(uint64_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, bytes) != cudaSuccess) {
    // Reading the error also resets it, so a failure reported here does not surface again at a
    // later, unrelated check of the last CUDA error.
    cudaGetLastError();
    return nullptr;
  }
  device_blocks.push_back(p);
  return p;
}

// Reserves device memory of the tensor's stored size and queues the copy from its offset in the
// pack. The bytes are taken as stored, with input and output lengths equal. `name` serves only the
// error text.
void* Gemma4Model::place_tensor(const pack::TensorInfo& t, const std::string& name, core::LoadPlan& plan,
                               int32_t file, std::string& error) {
  void* p = device_alloc(t.bytes);
  if (p == nullptr) {
    error = "out of device memory loading " + name;
    return nullptr;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = t.offset;
  item.length = t.bytes;
  item.output_bytes = t.bytes;
  item.device_destination = reinterpret_cast<uint64_t>(p);
  item.destination_device = device;
  plan.add_item(item);
  return p;
}

// Accepts only F32 of exactly 4 x `count` bytes: a norm of width 2,048 must be 8,192 bytes. The
// shape itself is not compared, so a matrix such as the router's passes through here too, counted
// as its total number of values.
float* Gemma4Model::load_vector(const std::string& name, uint64_t count, core::LoadPlan& plan, int32_t file,
                                std::string& error) {
  const pack::TensorInfo* t = pack.find_tensor(name);
  if (t == nullptr) {
    error = name + " is missing";
    return nullptr;
  }
  if (t->type != kTypeF32 || t->bytes != 4 * count) {
    error = name + " is not F32 of the expected size";
    return nullptr;
  }
  return static_cast<float*>(place_tensor(*t, name, plan, file, error));
}

// Loads `name`.weight and `name`.scale as one projection of `rows` outputs by `cols` inputs.
// `target` is partly filled when the scale fails, so it may be used only after a true result. A
// tensor of the wrong type or size is refused before any memory is taken for it.
bool Gemma4Model::load_projection(const std::string& name, uint64_t rows, uint64_t cols, core::LoadPlan& plan,
                                  int32_t file, ProjWeights& target, std::string& error, bool per_row_scale,
                                  bool nvfp4) {
  const std::string weight = name + ".weight";
  const pack::TensorInfo* t = pack.find_tensor(weight);
  if (t == nullptr) {
    error = weight + " is missing";
    return false;
  }
  // FP8 takes one byte a value. NVFP4 packs 64 values into 36 bytes, 32 of 4-bit values and 4 of
  // scales, one for each 16 values. A 256 x 256 matrix is thus 65,536 bytes in FP8 and 65,536 / 64
  // x 36 = 36,864 in NVFP4. The divisibility test on rows and columns below keeps that division
  // exact.
  const uint64_t want = nvfp4 ? cols * rows / 64 * 36 : cols * rows;
  bool ok = t->type == (nvfp4 ? kTypeNVFP4Planes : kTypeFP8) && t->bytes == want && t->shape.size() == 2 &&
            t->shape[0] == cols;
  if (nvfp4) ok = ok && rows > 0 && cols > 0 && rows % 128 == 0 && cols % 64 == 0;
  if (!ok) {
    error = weight + " is not " + (nvfp4 ? "NVFP4_PLANES" : "F8_E4M3") + " [" + std::to_string(rows) + "][" +
            std::to_string(cols) + "]";
    return false;
  }
  void* p = place_tensor(*t, name, plan, file, error);
  if (p == nullptr) return false;
  target.weight = p;
  target.rows = rows;
  target.cols = cols;
  target.nvfp4 = nvfp4;
  weight_bytes += t->bytes;
  // The scale is a single float for the whole matrix, or one float per output row when
  // `per_row_scale` is set. `weight_bytes` counts the matrix only, not this vector.
  target.scale = load_vector(name + ".scale", per_row_scale ? rows : 1, plan, file, error);
  return target.scale != nullptr;
}

// Builds one pair of tables for all layers of a kind, taking head size and rotary pairs from the
// first layer of that kind; layers of one kind are therefore expected to share them. With no such
// layer, `first` stays 0 and layer 0's geometry is used.
bool Gemma4Model::rotary_table(bool sliding_kind, int64_t positions, RopeTab& out, std::string& error) {
  const Gemma4Params& p = pack.params;
  int first = 0;
  for (int i = 0; i < p.n_layer; ++i)
    if (p.sliding[static_cast<size_t>(i)] == sliding_kind) {
      first = i;
      break;
    }
  const LayerGeometry g = p.layer(first);
  std::vector<float> fine, coarse;
  rope_tables(g.head_dim, g.rope_pairs, sliding_kind ? p.rope_base_swa : p.rope_base, positions, fine, coarse);
  void* f = device_alloc(fine.size() * sizeof(float));
  // The second allocation is skipped when the first fails, so a null `c` stands for either failure
  // in the test below. The copies run at once instead of joining the plan, because their host
  // vectors end with this function.
  void* c = f == nullptr ? nullptr : device_alloc(coarse.size() * sizeof(float));
  if (c == nullptr || cudaMemcpy(f, fine.data(), fine.size() * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess ||
      cudaMemcpy(c, coarse.data(), coarse.size() * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the rotary tables";
    return false;
  }
  out = {f, c};
  return true;
}

// Works through the embedding, the head, the shared tables and then each layer, and stops at the
// first failure with `error` set. Memory taken up to that point stays with the model until its
// destructor.
bool Gemma4Model::plan_weights(core::LoadPlan& plan, int32_t file, std::string& error) {
  const Gemma4Params& p = pack.params;
  const uint64_t E = static_cast<uint64_t>(p.n_embd), V = static_cast<uint64_t>(p.n_vocab);
  const pack::TensorInfo* embd = pack.find_tensor("token_embd.weight");
  if (embd == nullptr || embd->type != kTypeBF16 || embd->bytes != V * E * 2) {
    error = "token_embd.weight is not BF16 [n_embd][n_vocab]";
    return false;
  }
  // The embedding table lives in page-locked host memory and takes no device memory. Mapping it
  // gives `embedding_dev`, an address through which the card can read the same rows.
  if (cudaHostAlloc(&embedding_host, embd->bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    cudaGetLastError();
    embedding_host = nullptr;
    error = "cannot pin the token embedding's host memory";
    return false;
  }
  if (cudaHostGetDevicePointer(&embedding_dev, embedding_host, 0) != cudaSuccess) {
    cudaGetLastError();
    embedding_dev = nullptr;
    error = "cannot map the token embedding";
    return false;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = embd->offset;
  item.length = embd->bytes;
  item.output_bytes = embd->bytes;
  // A host destination together with device -1 sends this item to the pinned buffer, unlike the
  // items of `place_tensor`, which carry a device address and the card's index.
  item.host_destination = embedding_host;
  item.destination_device = -1;
  plan.add_item(item);

  // The head is the only projection here with a scale per row, which makes V scales; the layers'
  // projections carry one each.
  if (!load_projection("output", V, E, plan, file, head, error, true, false)) return false;
  const pack::TensorInfo* down0 = pack.find_tensor("blk.0.ffn_down.weight");
  // Layer 0's ffn_down decides the MLP format for the whole model. A layer stored in the other
  // format is then refused by `load_projection`. A null `down0` is tolerated here and reported
  // further down.
  mlp_nvfp4 = down0 != nullptr && down0->type == kTypeNVFP4Planes;
  output_norm = load_vector("output_norm.weight", E, plan, file, error);
  if (output_norm == nullptr) return false;
  const std::vector<float> one(E, 1.0f);
  ones = static_cast<float*>(device_alloc(E * sizeof(float)));
  if (ones == nullptr || cudaMemcpy(ones, one.data(), E * sizeof(float), cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    error = "out of device memory for the small tables";
    return false;
  }
  // Both tables span `max_context_` positions, so that member must be set before this function is
  // called.
  if (!rotary_table(true, max_context_, rope_sliding, error) || !rotary_table(false, max_context_, rope_global, error))
    return false;
  if (down0 == nullptr || down0->shape.size() != 2) {
    error = "blk.0.ffn_down.weight is missing";
    return false;
  }
  // shape[0] is the number of inputs, which for ffn_down is the MLP width as stored, padding
  // included. With n_ff = 4,100 a stored width of 4,224 (33 x 128) passes for FP8, but NVFP4 below
  // refuses it and takes 4,352 (17 x 256). A negative n_ff counts as 0, since the cast would
  // otherwise turn it into a huge number.
  mlp_width = down0->shape[0];
  if (mlp_width < static_cast<uint64_t>(p.n_ff < 0 ? 0 : p.n_ff) || mlp_width % 128 != 0) {
    error = "the MLP's padded width is not a multiple of 128 at least its width";
    return false;
  }
  if (mlp_nvfp4 && (mlp_width % 256 != 0 || E % 256 != 0)) {
    error = "an NVFP4 MLP whose widths are not multiples of 256";
    return false;
  }

  // Sized once before the loop, so the references taken to its elements stay valid while the
  // layers are filled.
  layers.assign(static_cast<size_t>(p.n_layer), LayerWeights{});
  for (int i = 0; i < p.n_layer; ++i) {
    LayerWeights& w = layers[static_cast<size_t>(i)];
    const std::string prefix = "blk." + std::to_string(i) + ".";
    const LayerGeometry g = p.layer(i);
    const uint64_t D = static_cast<uint64_t>(g.head_dim);
    const uint64_t H = static_cast<uint64_t>(g.heads), KV = static_cast<uint64_t>(g.kv_heads);
    w.geometry = g;
    w.rope = p.sliding[static_cast<size_t>(i)] ? rope_sliding : rope_global;
    const auto proj = [&](const char* name, uint64_t rows, uint64_t cols, bool nvfp4, ProjWeights& target) {
      return load_projection(prefix + name, rows, cols, plan, file, target, error, false, nvfp4);
    };
    // A layer with `shared_kv` has no attn_v tensor looked up, and its `attn_v` stays at the
    // default. `attn_shape` passes the same flag on as `keys_are_values`, so code that uses the
    // layer must test it before touching `attn_v`.
    if (!proj("attn_q", D * H, E, false, w.attn_q) || !proj("attn_k", D * KV, E, false, w.attn_k) ||
        (!g.shared_kv && !proj("attn_v", D * KV, E, false, w.attn_v)) ||
        !proj("attn_output", E, D * H, false, w.attn_output) ||
        !proj("ffn_gate", mlp_width, E, mlp_nvfp4, w.ffn_gate) || !proj("ffn_up", mlp_width, E, mlp_nvfp4, w.ffn_up) ||
        !proj("ffn_down", E, mlp_width, mlp_nvfp4, w.ffn_down))
      return false;
    LayerTensorLoader v{*this, prefix, plan, file, error};
    // The chain stops at the first null, so `error` keeps the message of the tensor that failed.
    // The query and key norms have the length of one head, not of the hidden size.
    if (!(w.attn_norm = v.load("attn_norm.weight", E)) || !(w.attn_q_norm = v.load("attn_q_norm.weight", D)) ||
        !(w.attn_k_norm = v.load("attn_k_norm.weight", D)) ||
        !(w.post_attention_norm = v.load("post_attention_norm.weight", E)) ||
        !(w.ffn_norm = v.load("ffn_norm.weight", E)) || !(w.post_ffw_norm = v.load("post_ffw_norm.weight", E)) ||
        !(w.layer_scalar = v.load("layer_scalar", 1)))
      return false;
    // Without experts the layer is complete here, and its expert norms, router and blob fields
    // keep their defaults.
    if (p.n_expert < 1) continue;
    if (!(w.post_ffw_norm_1 = v.load("post_ffw_norm_1.weight", E)) ||
        !(w.post_ffw_norm_2 = v.load("post_ffw_norm_2.weight", E)) ||
        !(w.pre_ffw_norm_2 = v.load("pre_ffw_norm_2.weight", E)) ||
        !(w.router = v.load("ffn_gate_inp.weight", E * static_cast<uint64_t>(p.n_expert))))
      return false;
    // The experts themselves are not queued for loading. This part only checks their layout row
    // and records blob size and types in the layer.
    const ExpertLayoutRow& row = pack.expert_layout[static_cast<size_t>(i)];
    if (row.gate_type != row.up_type || (row.gate_type != kTypeNVFP4 && row.gate_type != kTypeMXFP8)) {
      error = "experts of a type other than NVFP4 or MXFP8 at layer " + std::to_string(i);
      return false;
    }
    if (row.gate_type == kTypeMXFP8 && E % 128 != 0) {
      error = "MXFP8 experts need a hidden size that is a multiple of 128 (layer " + std::to_string(i) + ")";
      return false;
    }
    // A prompt piece's NVFP4 experts read two-term FP4 token rows of the hidden size and hidden
    // rows of the expert width.
    if (row.gate_type == kTypeNVFP4 && !prompt_takes_nvfp4_experts(p.n_embd, p.n_ff_expert)) {
      error = "NVFP4 experts of widths the prompt products do not take (hidden size " + std::to_string(E) +
              ", expert width " + std::to_string(p.n_ff_expert) + ", layer " + std::to_string(i) + ")";
      return false;
    }
    // The blob size is computed again from the type and the two widths and must equal the pack's
    // figure. Otherwise offsets worked out from the layout would not match the stored blobs.
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, row.gate_type, row.up_type, p.n_embd, p.n_ff_expert, 0.0f);
    if (layout.blob_bytes <= 0 || static_cast<uint64_t>(layout.blob_bytes) != row.blob_bytes) {
      error = "experts.layout: the blobs of layer " + std::to_string(i) + " are not the size of their type";
      return false;
    }
    w.expert_blob_bytes = row.blob_bytes;
    w.expert_gate_type = row.gate_type;
    w.expert_up_type = row.up_type;
    // One MXFP8 layer is enough to set the flag for the model; `plan_vision` passes it on when it
    // sizes the prompt path's buffers.
    if (row.gate_type == kTypeMXFP8) any_mxfp8 = true;
  }
  return true;
}

// Gathers the drafter in a local object and moves it into `drafter` only when every tensor was
// found, so a failed call leaves that member as it was. It relies on the rotary tables made by
// `plan_weights`.
bool Gemma4Model::plan_drafter(core::LoadPlan& plan, int32_t file, std::string& error) {
  const Gemma4Params& p = pack.params;
  const uint64_t E = static_cast<uint64_t>(p.n_embd), V = static_cast<uint64_t>(p.n_vocab);
  const uint64_t A = static_cast<uint64_t>(p.a_n_embd);
  auto d = std::make_unique<DrafterWeights>();
  const pack::TensorInfo* down0 = pack.find_tensor("assistant.blk.0.ffn_down.weight");
  if (down0 == nullptr || down0->shape.size() != 2) {
    error = "assistant.blk.0.ffn_down.weight is missing";
    return false;
  }
  d->width = p.a_n_embd;
  d->mlp_width = down0->shape[0];
  const uint64_t F = d->mlp_width;
  // pre_proj takes rows of twice the main hidden size down to the drafter's width A, and post_proj
  // brings A back up to the main hidden size, so that a step's output can feed the next step.
  if (!load_projection("assistant.pre_proj", A, 2 * E, plan, file, d->pre_proj, error, false, false) ||
      !load_projection("assistant.post_proj", E, A, plan, file, d->post_proj, error, false, false) ||
      !load_projection("assistant.head", V, A, plan, file, d->head, error, true, false) ||
      !(d->output_norm = load_vector("assistant.output_norm.weight", A, plan, file, error)))
    return false;
  int last_sliding = -1, last_global = -1;
  // Finds the last main layer of each kind. For the kinds sliding, sliding, global, sliding it
  // ends with last_sliding = 3 and last_global = 2; a kind that does not occur stays at -1 and is
  // refused if a drafter layer needs it.
  for (int i = 0; i < p.n_layer; ++i) (p.sliding[static_cast<size_t>(i)] ? last_sliding : last_global) = i;
  d->layers.assign(static_cast<size_t>(p.a_n_layer), DrafterLayer{});
  for (int j = 0; j < p.a_n_layer; ++j) {
    DrafterLayer& w = d->layers[static_cast<size_t>(j)];
    const std::string prefix = "assistant.blk." + std::to_string(j) + ".";
    const bool sliding = p.a_sliding[static_cast<size_t>(j)];
    w.main_layer = sliding ? last_sliding : last_global;
    if (w.main_layer < 0) {
      error = "the drafter reads a kind of layer the model does not have";
      return false;
    }
    // The drafter has no key or value projections of its own, so its queries must fit the main
    // layer it is tied to. Head size, rotary pairs and window come from that layer, and only the
    // number of query heads is the drafter's.
    w.geometry = p.layer(w.main_layer);
    w.geometry.heads = p.a_n_head;
    w.rope = sliding ? rope_sliding : rope_global;
    const uint64_t D = static_cast<uint64_t>(w.geometry.head_dim), H = static_cast<uint64_t>(p.a_n_head);
    const auto proj = [&](const char* name, uint64_t rows, uint64_t cols, ProjWeights& target) {
      return load_projection(prefix + name, rows, cols, plan, file, target, error, false, false);
    };
    if (!proj("attn_q", D * H, A, w.attn_q) || !proj("attn_output", A, D * H, w.attn_output) ||
        !proj("ffn_gate", F, A, w.ffn_gate) || !proj("ffn_up", F, A, w.ffn_up) || !proj("ffn_down", A, F, w.ffn_down))
      return false;
    LayerTensorLoader v{*this, prefix, plan, file, error};
    if (!(w.attn_norm = v.load("attn_norm.weight", A)) || !(w.attn_q_norm = v.load("attn_q_norm.weight", D)) ||
        !(w.post_attention_norm = v.load("post_attention_norm.weight", A)) ||
        !(w.ffn_norm = v.load("ffn_norm.weight", A)) || !(w.post_ffw_norm = v.load("post_ffw_norm.weight", A)) ||
        !(w.layer_scalar = v.load("layer_scalar", 1)))
      return false;
  }
  drafter = std::move(d);
  return true;
}

// Order matters here: `device` is stored in each device copy item, `max_context_` sizes the rotary
// tables, and `kv_fp8` enters the vision estimate, so all three are set before the steps that read
// them.
model::Result Gemma4Model::plan(const model::LoadRequest& req, core::LoadPlan& plan, model::SessionList& sessions) {
  (void)sessions;
  if (req.files.empty() || req.files[0].empty()) return failed("gemma4: no model path");
  std::string error;
  if (!pack.read(req.files[0], error)) return failed(error);
  request = req;
  cudaGetDevice(&device);
  kv_fp8 = req.kv == "fp8" ? 1 : 0;
  const Gemma4Params& p = pack.params;
  // The end of every feed-forward block keeps two rows of the width in shared memory.
  int optin = 0;
  cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device);
  // Two float rows take 8 bytes per unit of width, so a width of 3,072 needs 24,576 bytes.
  // Checking against the card's opt-in limit turns a launch that would fail later into a clear
  // refusal at load.
  if (ffn_end_smem(p.n_embd) > static_cast<uint64_t>(optin))
    return failed("gemma4: a width of " + std::to_string(p.n_embd) + " needs " +
                  std::to_string(ffn_end_smem(p.n_embd)) +
                  " bytes of shared memory a block at the end of a feed-forward block, the card allows " +
                  std::to_string(optin));
  facts = model::ModelFacts{};
  facts.arch = "gemma4";
  facts.layers = p.n_layer;
  facts.hidden = p.n_embd;
  facts.vocab = p.n_vocab;
  facts.experts = p.n_expert;
  facts.experts_per_token = p.n_expert_used;
  facts.context = p.context_length;

  pack_fd = platform::file_open_read(req.files[0]);
  if (pack_fd < 0) return failed("gemma4: cannot open " + req.files[0]);
  const int32_t file = plan.fd_index(pack_fd);

  // A request below 1 means the default of 8,192, while an explicit 512 is kept and refused by the
  // range check below. A context length of 0 in the pack switches off the upper bound only.
  const int64_t M = req.max_context < 1 ? 8192 : req.max_context;
  max_context_ = M;
  if (!plan_weights(plan, file, error)) return failed(error);
  // The drafter is loaded only for a `spec` of 2 or more and a pack that has one. Otherwise
  // `drafter` stays null, which is not an error.
  if (req.spec >= 2 && p.has_assistant && !plan_drafter(plan, file, error)) return failed(error);
  if (req.vision && !plan_vision(M, error)) return failed(error);
  if (M < 1024 || (p.context_length > 0 && p.context_length < M))
    return failed("gemma4: --max-context " + std::to_string(M) + " is outside 1,024 .. " +
                  std::to_string(p.context_length));
  return plan_budget(req, plan);
}

// Loads the image encoder and works out how much card memory pictures need beyond what the prompt
// path can lend. It reads `mlp_width`, `mlp_nvfp4` and `any_mxfp8`, hence its place after
// `plan_weights`.
bool Gemma4Model::plan_vision(int64_t positions, std::string& error) {
  const Gemma4Params& p = pack.params;
  size_t free_before = 0, free_after = 0, total = 0;
  cudaMemGetInfo(&free_before, &total);
  pictures = std::make_unique<PictureEncoder>();
  if (!vision_load(*pictures, pack.projector, p.n_embd, p.image_tokens, error)) {
    pictures.reset();
    error = "gemma4: vision: " + error;
    return false;
  }
  cudaMemGetInfo(&free_after, &total);
  // The drop in free memory across the load. The figure is for the whole card, so it may also rise
  // between the two readings; the test keeps the unsigned difference from wrapping.
  const uint64_t K = free_before > free_after ? free_before - free_after : 0;
  const uint64_t W = vision_work_bytes(*pictures);
  const uint64_t B = prompt_path_bytes(p, mlp_width, mlp_nvfp4, positions, kv_fp8, any_mxfp8);
  vision::ArenaCallbacks hooks;
  // Both callbacks capture this model by raw pointer, so it must stay at its address for as long
  // as `pictures` can call them.
  hooks.make_room = [this](uint64_t need, std::string& why) { return lend_for_encoder(need, why); };
  hooks.give_back = [this] { return_from_encoder(); };
  pictures->host.set_callbacks(std::move(hooks));
  constexpr double GiB = 1073741824.0, MiB = 1048576.0;
  platform::log_info("trevik gemma4",
                     "image encoder: %.2f GiB staged in page-locked RAM (its kernels' %.0f MiB inside the card's "
                     "spare), a request's pictures take %.2f GiB of the card while they are read, lent by the "
                     "prompt path's buffers (%.2f GiB)",
                     static_cast<double>(pictures->host.device_bytes()) / GiB,
                     static_cast<double>(std::min<uint64_t>(K, 256ull << 20)) / MiB, static_cast<double>(W) / GiB,
                     static_cast<double>(B) / GiB);
  // Only the excess counts, since the prompt path's buffers are lent while pictures are read. Work
  // of 3 GiB against buffers of 2 GiB leaves a share of 1 GiB; work of 2 GiB or less leaves 0.
  picture_share = W > B ? W - B : 0;
  return true;
}

// Lends the prompt path's buffers first and measures free memory afterwards, so the reading
// includes what they gave up. On success they stay lent until `return_from_encoder` runs; on
// failure they are taken back before returning.
bool Gemma4Model::lend_for_encoder(uint64_t need, std::string& error) {
  if (prompt_path != nullptr) {
    prompt_path->lend_buffers();
    buffers_lent = true;
  }
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  // The spare must remain on top of the encoder's need: 2,048 MiB wanted with a reserve of 512 MiB
  // passes only with at least 2,560 MiB free.
  if (free >= need + vram_reserve) return true;
  return_from_encoder();
  error = "no device memory for the image encoder (" + std::to_string(need >> 20) + " MiB beside the card's " +
          std::to_string(vram_reserve >> 20) + " MiB spare; " + std::to_string(free >> 20) +
          " MiB free with the prompt path's buffers lent)";
  return false;
}

// Does nothing unless buffers are out, so the failure path above and the encoder's own callback
// may both call it.
void Gemma4Model::return_from_encoder() {
  if (!buffers_lent) return;
  buffers_lent = false;
  std::string error;
  if (prompt_path != nullptr && !prompt_path->take_back_buffers(error)) {
    platform::log_error("trevik gemma4", "the prompt path's buffers lent to the image encoder cannot come back to the card: %s",
                        error.c_str());
    // This function has no way to report failure to its caller, and going on would leave the
    // prompt path without its buffers, so the process ends after logging the reason.
    std::abort();
  }
}

// Translates a layer's geometry into the form the attention code takes. It also suits a drafter
// layer, whose geometry is the main layer's with its own head count.
AttnShape attn_shape(const LayerGeometry& g, int kv_fp8) {
  AttnShape a;
  a.n_head = g.heads;
  a.n_head_kv = g.kv_heads;
  a.head_dim = g.head_dim;
  a.rope_pairs = g.rope_pairs;
  a.window = g.window;
  a.keys_are_values = g.shared_kv ? 1 : 0;
  a.kv_type = kv_fp8 ? 1 : 3;
  return a;
}

// Collects borrowed pointers without copying, so the rows, positions and the layer's weights must
// outlive the use of the result. `Q` and `K` are row strides, and values share `K` with the keys.
// Only queries and keys have a norm weight.
Prep attn_prep_of(const LayerWeights& w, const float* q, const float* k, const float* v, int64_t Q, int64_t K,
                  const int32_t* positions, float eps, const AttnShape& shape) {
  Prep prep;
  prep.q = q;
  prep.k = k;
  prep.v = v;
  prep.q_stride = Q;
  prep.k_stride = K;
  prep.v_stride = K;
  prep.positions = positions;
  prep.q_norm = w.attn_q_norm;
  prep.k_norm = w.attn_k_norm;
  prep.rope_fine = static_cast<const float2*>(w.rope.fine);
  prep.rope_coarse = static_cast<const float2*>(w.rope.coarse);
  prep.eps = eps;
  prep.shape = shape;
  return prep;
}

}  // namespace trevik::models::gemma4
