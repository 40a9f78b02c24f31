/*
 * Turns the drafter's description in the pack into checked dimensions, device buffers and copy
 * items for the load plan. One table of tensor specs, built from the config, drives the shape
 * check, the allocation, the copy items and the byte estimate, so these agree on names, shapes and
 * storage forms. Loading reads the metadata, derives the dimensions, compares them with the target
 * model, allocates and only then queues the copies. The tensors hold no data until the plan has
 * run, and the head screen is packed separately once the target's head pointer is set. A pack
 * without a dfly2 object counts as having no drafter, not as an error.
 */
#include "models/hy4flash/dfly_weights.h"

#include "kernels/native/q80_screen.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";

// An empty shape counts as one value and a zero dimension gives 0.
uint64_t values_of(const std::vector<uint64_t>& shape) {
  uint64_t n = 1;
  for (uint64_t d : shape) n *= d;
  return n;
}

// The source is always BF16, so this choice depends on the device form alone; BF16 tensors are
// copied as they are.
core::LoadConversion conversion_of(DflyForm form) {
  switch (form) {
    case DflyForm::f32:
      return core::LoadConversion::bf16_to_f32;
    case DflyForm::q8_0:
      return core::LoadConversion::bf16_to_q8_0;
    case DflyForm::q4_0:
      return core::LoadConversion::bf16_to_q4_0;
    default:
      return core::LoadConversion::copy;
  }
}

// The quantized forms pack 32 neighbouring values of a row into one block, so a row must divide
// evenly: 4096 values make 128 blocks, while 4100 would leave 4 over. Tensors in the other forms
// pass whatever their shape.
bool whole_blocks(const DflyTensorSpec& s, std::string& error) {
  if (s.form != DflyForm::q8_0 && s.form != DflyForm::q4_0) return true;
  if (s.shape.size() == 2 && s.shape[1] % 32 == 0) return true;
  error = "the drafter's " + s.name + " rows are not whole blocks of 32";
  return false;
}

// A missing member and one that isn't an object both give null, which callers treat as a pack
// without a drafter.
const pack::JsonValue* dfly2_of(const Hy4Pack& pack) {
  const pack::JsonValue* d = pack.file.meta().member("dfly2");
  return d != nullptr && d->is_object() ? d : nullptr;
}

}  // namespace

// A block of 32 values takes 18 bytes in Q4_0 (a 2-byte scale and 16 bytes of 4-bit values) and 34
// in Q8_0 (a 2-byte scale and 32 bytes). So 64 values need 36 bytes in Q4_0, 68 in Q8_0, 256 in
// F32 and 128 in BF16. The division is exact only for shapes that whole_blocks accepts.
uint64_t dfly_device_bytes(const DflyTensorSpec& s) {
  const uint64_t n = values_of(s.shape);
  switch (s.form) {
    case DflyForm::q4_0:
      return n / 32 * 18;
    case DflyForm::q8_0:
      return n / 32 * 34;
    case DflyForm::f32:
      return n * 4;
    default:
      return n * 2;
  }
}

// Fills in the widths, rank and head count from tensor shapes, using layer 0 for the per-layer
// figures, then checks every expected tensor against them. The layer count isn't derived here:
// c.layers must be set before the call, as it decides how many layers are checked.
bool dfly_read_config(const std::map<std::string, Dfly2Tensor>& tensors, DflyConfig& c, std::string& error) {
  // Gives null both for a missing tensor and for one with the wrong number of dimensions, so the
  // shape indexing below stays in range.
  const auto rank = [&](const char* name, size_t want) -> const Dfly2Tensor* {
    auto it = tensors.find(name);
    return it != tensors.end() && it->second.shape.size() == want ? &it->second : nullptr;
  };
  const Dfly2Tensor* norm = rank("final_norm.weight", 1);
  const Dfly2Tensor* gate = rank("0.mlp.gate_proj.weight", 2);
  const Dfly2Tensor* q_a = rank("0.self_attn.q_a_proj.weight", 2);
  const Dfly2Tensor* linear = rank("0.self_attn.linear_gate.weight", 2);
  const Dfly2Tensor* correction = rank("hidden_correction.gate_proj.weight", 2);
  if (!norm || !gate || !q_a || !linear || !correction) {
    error =
        "dfly: tensors final_norm, 0.mlp.gate_proj, 0.self_attn.q_a_proj, 0.self_attn.linear_gate or "
        "hidden_correction.gate_proj are missing";
    return false;
  }
  // A dimension too large for int32 becomes 0 and is then caught by the zero check below.
  const auto i32 = [](uint64_t v) { return v > 0x7FFFFFFFull ? 0 : static_cast<int32_t>(v); };
  c.width = i32(norm->shape[0]);
  c.ffn_width = i32(gate->shape[0]);
  c.q_rank = i32(q_a->shape[0]);
  // The linear gate has 256 rows per head, so 2048 rows mean 8 heads; a count that isn't a
  // multiple of 256 is refused below.
  c.heads = i32(linear->shape[0] / 256);
  c.correction_width = i32(correction->shape[0]);
  if (c.width == 0 || c.ffn_width == 0 || c.q_rank == 0 || c.heads == 0 || c.correction_width == 0 ||
      linear->shape[0] % 256 != 0 || linear->shape[0] / 256 > 0x7FFFFFFFull) {
    error = "dfly: one or more drafter dimensions are zero or not aligned";
    return false;
  }
  // This pass also catches a later layer whose shape differs from layer 0. The stored size must be
  // two bytes per value, and the bound on n keeps 2 * n from wrapping.
  for (const DflyTensorSpec& s : dfly_tensor_specs(c)) {
    auto it = tensors.find(s.name);
    if (it == tensors.end()) {
      error = "dfly: no tensor " + s.name;
      return false;
    }
    const uint64_t n = values_of(s.shape);
    if (it->second.shape != s.shape || n > ~uint64_t{0} / 2 || it->second.bytes != 2 * n) {
      error = "dfly: tensor " + s.name + " has another shape than the drafter's";
      return false;
    }
  }
  return true;
}

// Shapes are given as rows, then columns, with the output size first for the projections. A tensor
// added here is at once required in the pack, allocated, loaded and counted; the code that uses it
// still needs a pointer set in allocate. Changing a form changes both the device size and the load
// conversion.
std::vector<DflyTensorSpec> dfly_tensor_specs(const DflyConfig& c) {
  const uint64_t W = static_cast<uint64_t>(c.width), H = static_cast<uint64_t>(c.heads),
                 Q = static_cast<uint64_t>(c.q_rank), F = static_cast<uint64_t>(c.ffn_width),
                 C = static_cast<uint64_t>(c.correction_width);
  using F_ = DflyForm;
  std::vector<DflyTensorSpec> out;
  for (int32_t i = 0; i < c.layers; ++i) {
    const std::string p = std::to_string(i) + ".";
    out.push_back({p + "input_layernorm.weight", {W}, F_::f32});
    out.push_back({p + "post_attention_layernorm.weight", {W}, F_::f32});
    out.push_back({p + "mlp.gate_proj.weight", {F, W}, F_::q4_0});
    out.push_back({p + "mlp.up_proj.weight", {F, W}, F_::q4_0});
    out.push_back({p + "mlp.down_proj.weight", {W, F}, F_::q4_0});
    out.push_back({p + "self_attn.q_a_proj.weight", {Q, W}, F_::q8_0});
    out.push_back({p + "self_attn.q_a_layernorm.weight", {Q}, F_::f32});
    out.push_back({p + "self_attn.q_b_proj.weight", {H * 256, Q}, F_::q8_0});
    // Each latent row has 576 values, the row length the hook uses for its cache dumps; the norm
    // on the next entry covers 512 of them.
    out.push_back({p + "self_attn.kv_a_proj_with_mqa.weight", {576, W}, F_::q8_0});
    out.push_back({p + "self_attn.kv_a_layernorm.weight", {512}, F_::f32});
    out.push_back({p + "self_attn.kv_b_proj.weight", {H * 448, 512}, F_::bf16});
    out.push_back({p + "self_attn.linear_gate.weight", {H * 256, W}, F_::q4_0});
    out.push_back({p + "self_attn.o_proj.weight", {W, H * 256}, F_::q4_0});
    out.push_back({p + "self_attn.post_proj_norm.weight", {W}, F_::f32});
    out.push_back({p + "self_attn.learnable_sink_param", {H}, F_::f32});
  }
  out.push_back({"final_norm.weight", {W}, F_::f32});
  // The fusion and the two correction inputs are 2 * W wide, as they take two rows of the
  // drafter's width joined together.
  out.push_back({"mtp_fusion.eh_proj.weight", {W, 2 * W}, F_::q8_0});
  out.push_back({"mtp_fusion.enorm.weight", {W}, F_::f32});
  out.push_back({"mtp_fusion.hnorm.weight", {W}, F_::f32});
  out.push_back({"mtp_fusion.gate", {W}, F_::f32});
  out.push_back({"hidden_correction.gate_proj.weight", {C, 2 * W}, F_::q8_0});
  out.push_back({"hidden_correction.up_proj.weight", {C, 2 * W}, F_::q8_0});
  out.push_back({"hidden_correction.down_proj.weight", {W, C}, F_::q8_0});
  out.push_back({"hidden_correction.hidden_norm.weight", {W}, F_::f32});
  out.push_back({"hidden_correction.embed_norm.weight", {W}, F_::f32});
  // A single output row over W, kept in F32 and so free of the block rule.
  out.push_back({"confidence_head.proj.weight", {1, W}, F_::f32});
  out.push_back({"confidence_head.proj.bias", {1}, F_::f32});
  return out;
}

// A negative card means that allocate never ran and there is nothing to free. Buffers from an
// allocation that stopped halfway are in the map and are freed too. The lm_head pointer is not
// freed here: this object only borrows it.
DflyWeights::~DflyWeights() {
  if (card < 0) return;
  core::DeviceScope scope(card);
  for (auto& [name, p] : buffers) cudaFree(p);
  if (head_screen != nullptr) cudaFree(head_screen);
}

// Allocates on the current device, so the caller must select the card first. On failure it returns
// with the buffers made so far still recorded, and the destructor releases them.
bool DflyWeights::allocate(const DflyConfig& c, const std::vector<int32_t>& kv_layers,
                           const std::vector<int32_t>& index_layers, std::string& error) {
  int device = 0;
  cudaGetDevice(&device);
  // Set before the first allocation, because the destructor frees nothing while card is negative.
  card = device;
  config = c;
  target_kv_layers = kv_layers;
  target_index_layers = index_layers;
  if (!kernels::q80_screen_width_ok(c.width)) {
    error = "no draft head screen for a width of " + std::to_string(c.width);
    return false;
  }
  head_screen_bytes = kernels::q8_planes_bytes(c.width, c.head_rows);
  if (cudaMalloc(&head_screen, head_screen_bytes) != cudaSuccess) {
    cudaGetLastError();
    // Keeps the destructor from freeing a pointer that was never allocated.
    head_screen = nullptr;
    error = "out of device memory for the drafter's head screen";
    return false;
  }
  total_bytes += head_screen_bytes;
  for (const DflyTensorSpec& s : dfly_tensor_specs(c)) {
    if (!whole_blocks(s, error)) return false;
    void* p = nullptr;
    const uint64_t bytes = dfly_device_bytes(s);
    if (cudaMalloc(&p, bytes) != cudaSuccess) {
      cudaGetLastError();
      error = "out of device memory for the drafter's " + s.name;
      return false;
    }
    // The map owns the buffer from here on; the typed pointers set below are views into it and
    // must not be freed on their own.
    buffers[s.name] = p;
    total_bytes += bytes;
  }
  // These names must match the spec table letter for letter: buffer returns null for an unknown
  // name, and nothing here would report it.
  layer_weights.clear();
  for (int32_t i = 0; i < c.layers; ++i) {
    const std::string p = std::to_string(i) + ".";
    DflyLayerWeights w;
    w.q_a = buffer(p + "self_attn.q_a_proj.weight");
    w.q_b = buffer(p + "self_attn.q_b_proj.weight");
    w.kv_a = buffer(p + "self_attn.kv_a_proj_with_mqa.weight");
    w.linear_gate = buffer(p + "self_attn.linear_gate.weight");
    w.o_proj = buffer(p + "self_attn.o_proj.weight");
    w.gate = buffer(p + "mlp.gate_proj.weight");
    w.up = buffer(p + "mlp.up_proj.weight");
    w.down = buffer(p + "mlp.down_proj.weight");
    w.kv_b = buffer(p + "self_attn.kv_b_proj.weight");
    w.input_norm = buffer(p + "input_layernorm.weight");
    w.q_a_norm = buffer(p + "self_attn.q_a_layernorm.weight");
    w.kv_a_norm = buffer(p + "self_attn.kv_a_layernorm.weight");
    w.post_proj_norm = buffer(p + "self_attn.post_proj_norm.weight");
    w.post_attn_norm = buffer(p + "post_attention_layernorm.weight");
    w.sink = buffer(p + "self_attn.learnable_sink_param");
    layer_weights.push_back(w);
  }
  eh_proj = buffer("mtp_fusion.eh_proj.weight");
  correction_gate = buffer("hidden_correction.gate_proj.weight");
  correction_up = buffer("hidden_correction.up_proj.weight");
  correction_down = buffer("hidden_correction.down_proj.weight");
  enorm = buffer("mtp_fusion.enorm.weight");
  hnorm = buffer("mtp_fusion.hnorm.weight");
  fusion_gate = buffer("mtp_fusion.gate");
  correction_hidden_norm = buffer("hidden_correction.hidden_norm.weight");
  correction_embed_norm = buffer("hidden_correction.embed_norm.weight");
  final_norm = buffer("final_norm.weight");
  confidence_weight = buffer("confidence_head.proj.weight");
  confidence_bias = buffer("confidence_head.proj.bias");
  return true;
}

void* DflyWeights::buffer(const std::string& name) const {
  auto it = buffers.find(name);
  return it == buffers.end() ? nullptr : it->second;
}

// Needs allocate to have run, lm_head to be set and the head's data to be on the card. It waits
// for the packing to finish, so the screen is ready when this returns true. All paths reach the
// end, where the caller's device is restored.
bool DflyWeights::pack_head_screen(cudaStream_t stream, std::string& error) {
  int current = 0;
  cudaGetDevice(&current);
  const bool other = card >= 0 && card != current;
  if (other) cudaSetDevice(card);
  bool ok = true;
  if (lm_head == nullptr || head_screen == nullptr) {
    error = "the drafter has no head to screen";
    ok = false;
  } else {
    kernels::q80_screen_pack(lm_head, config.width, config.head_rows, head_screen, stream, false);
    cudaError_t e = cudaStreamSynchronize(stream);
    // The synchronize reports failures of the queued work; the last-error query also picks up a
    // launch that failed before reaching the stream.
    if (e == cudaSuccess) e = cudaGetLastError();
    if (e != cudaSuccess) {
      error = std::string("packing the drafter's head screen: ") + cudaGetErrorString(e);
      ok = false;
    }
  }
  if (other) cudaSetDevice(current);
  return ok;
}

// Success with out left null means that the pack has no drafter. All checks and the allocation
// come before the first plan item, so a failure adds nothing to the plan.
model::Result load_dfly_drafter(const Hy4Pack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                                std::unique_ptr<DflyWeights>& out) {
  out.reset();
  const auto fail = [](const std::string& m) { return model::Result(model::Result::kFailed, "hy4flash: " + m); };
  const pack::JsonValue* dfly2 = dfly2_of(pack);
  if (dfly2 == nullptr) return {};
  const pack::PackSectionEntry* section = pack.file.find_entry("dfly");
  if (section == nullptr) return fail("meta.dfly2 names no dfly section");
  Dfly2Meta meta;
  std::string error;
  if (!read_dfly2_meta(*dfly2, section->offset, meta, error)) return fail(error);
  DflyConfig c = meta.config;
  if (!dfly_read_config(meta.tensors, c, error)) return fail(error);
  const Hy4Params& hp = pack.hp;
  // These figures come from the target model and replace whatever the drafter's metadata gave, as
  // the drafter is screened against a head of the target's vocabulary size.
  c.head_rows = hp.n_vocab;
  c.rms_eps = hp.rms_eps;
  c.rope_theta = hp.rope_base;
  // The drafter reads the target's hidden rows and its recorded selections, so the width and the
  // selection width must be equal to the target's, not merely fit. The mask token has to be a row
  // of the vocabulary.
  if (c.width != hp.n_embd || c.mask_token >= hp.n_vocab || c.selection_width != hp.indexer_top_k)
    return fail("the drafter's width, mask token or selection width are not the target's");
  for (int32_t i = 0; i < c.layers; ++i) {
    const int32_t kv = meta.target_kv_layers[static_cast<size_t>(i)];
    const int32_t ix = meta.target_index_layers[static_cast<size_t>(i)];
    // A layer may take KV rows only from a target layer that isn't a window layer, and selections
    // only from an indexed one. The range tests come first, as they guard the lookups.
    const bool kv_ok = kv >= 0 && kv < hp.layers && !hp.window_layers[static_cast<size_t>(kv)];
    const bool ix_ok = ix >= 0 && ix < hp.layers && hp.indexed_layers[static_cast<size_t>(ix)];
    if (!kv_ok || !ix_ok)
      return fail("draft layer " + std::to_string(i) + " names a target layer that is not a sparse one");
    if (hp.head_counts[static_cast<size_t>(kv)] != c.heads)
      return fail("draft layer " + std::to_string(i) + "'s head count does not match target layer " +
                  std::to_string(kv));
  }
  auto weights = std::make_unique<DflyWeights>();
  {
    // The scope makes the given card current for allocate, which records the current device as its
    // own, and ends before the plan is filled.
    core::DeviceScope scope(card);
    if (!weights->allocate(c, meta.target_kv_layers, meta.target_index_layers, error)) return fail(error);
  }
  for (const DflyTensorSpec& s : dfly_tensor_specs(c)) {
    // The lookup can't miss: dfly_read_config has already found every name in this same table.
    const Dfly2Tensor& t = meta.tensors.at(s.name);
    core::CopyItem item;
    item.file = file;
    item.source_offset = t.offset;
    // The length counts bytes read from the file and output_bytes those written after conversion:
    // 64 values going to Q4_0 read 128 bytes and write 36.
    item.length = t.bytes;
    // The plan keeps a raw device address, so the weights object must stay alive until the plan
    // has run.
    item.device_destination = reinterpret_cast<uint64_t>(weights->buffer(s.name));
    item.destination_device = card;
    item.conversion = static_cast<uint8_t>(conversion_of(s.form));
    item.output_bytes = dfly_device_bytes(s);
    plan.add_item(item);
  }
  platform::log_info(kTag, "drafter: %d layers reading target layers %d..%d, %.2f GiB on the GPU (Q8_0 and Q4_0 projections)",
                     c.layers, meta.target_kv_layers.front(), meta.target_kv_layers.back(),
                     static_cast<double>(weights->total_bytes) / 1073741824.0);
  out = std::move(weights);
  return {};
}

// Computes what allocate would take, head screen included, without touching the device, so the two
// must be changed together. It gives 0 bytes both on failure and for a pack without a drafter.
// Success doesn't mean that the load will accept the drafter: the comparison with the target's
// layers and the screen's width check are not made here.
bool dfly_drafter_bytes(const Hy4Pack& pack, uint64_t& bytes, std::string& error) {
  bytes = 0;
  const pack::JsonValue* dfly2 = dfly2_of(pack);
  if (dfly2 == nullptr) return true;
  const pack::PackSectionEntry* section = pack.file.find_entry("dfly");
  if (section == nullptr) {
    error = "meta.dfly2 names no dfly section";
    return false;
  }
  Dfly2Meta meta;
  if (!read_dfly2_meta(*dfly2, section->offset, meta, error)) return false;
  DflyConfig c = meta.config;
  if (!dfly_read_config(meta.tensors, c, error)) return false;
  c.head_rows = pack.hp.n_vocab;
  uint64_t total = kernels::q8_planes_bytes(c.width, pack.hp.n_vocab);
  for (const DflyTensorSpec& s : dfly_tensor_specs(c)) {
    if (!whole_blocks(s, error)) return false;
    total += dfly_device_bytes(s);
  }
  bytes = total;
  return true;
}

// Reads just the two layer arrays, without checking tensors or whether the layers exist in the
// target. A pack without a drafter gives true and two empty lists.
bool dfly_target_layers(const Hy4Pack& pack, std::vector<int32_t>& kv_layers, std::vector<int32_t>& index_layers,
                        std::string& error) {
  kv_layers.clear();
  index_layers.clear();
  const pack::JsonValue* dfly2 = dfly2_of(pack);
  if (dfly2 == nullptr) return true;
  const pack::JsonValue* kv = dfly2->member("target_kv_layers");
  const pack::JsonValue* ix = dfly2->member("target_index_layers");
  if (kv == nullptr || ix == nullptr || !kv->is_array() || !ix->is_array() || kv->elements.empty() ||
      ix->elements.empty()) {
    error = "meta.dfly2 names no target_kv_layers and target_index_layers arrays";
    return false;
  }
  const auto take = [](const pack::JsonValue& a, std::vector<int32_t>& out) {
    for (const pack::JsonValue& e : a.elements)
      if (e.is_number()) {
        const double d = e.as_double();
        // Converting an out-of-range double to int32 is undefined, so such a number becomes
        // INT32_MIN, which no layer index can equal. A fraction is cut off: 3.7 gives 3.
        out.push_back(d >= -2147483648.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : INT32_MIN);
      }
  };
  take(*kv, kv_layers);
  take(*ix, index_layers);
  // Elements that aren't numbers are skipped above, so an array that had entries can still end up
  // empty here.
  if (kv_layers.empty() || index_layers.empty()) {
    error = "meta.dfly2's target_kv_layers and target_index_layers are empty";
    return false;
  }
  return true;
}

}  // namespace trevik::models::hy4flash
