// The inkling2 load plan: the pack read, every dense weight planned onto the card in the form the
// kernels read (the projection stacks as Q8_0, the head converted, the token table in mapped host
// memory), the context check, the card plan, the summary lines and the sessions.
#include <cuda_runtime.h>

#include <algorithm>
#include <numeric>

#include "kernels/cpu/block_format.h"
#include "kernels/experts/native_expert_layout.h"
#include "kernels/sampler/sampler.h"
#include "models/inkling2/model.h"
#include "models/inkling2/vision.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/gpu_cards.h"
#include "platform/log.h"
#include "prefill/lowp/q8_gemm.h"

namespace trevik::models::inkling2 {

namespace {

// Turns a model pack into a list of copy items: each tensor is looked up by name, checked for type
// and exact byte count, given a destination and queued in the LoadPlan. The pack's geometry drives
// the sizes, so it is read first, and the card split is settled before the layers are walked
// because it decides where each one goes. During that walk the current CUDA device and load_device
// follow the layer, and both return to the main card afterwards. The drafter, the image encoder,
// the card plan and the sampler then take their memory in that order, and the sessions are made
// last.
constexpr const char* kTag = "trevik inkling2";
// Type codes as TensorInfo::type carries them. The checks below pair them with a byte count, so a
// tensor of the right type but the wrong shape is refused too.
constexpr uint32_t kF32 = 0;
constexpr uint32_t kQ8_0 = 8;
constexpr uint32_t kBf16 = 30;

model::Result fail(const std::string& m) { return {2, "inkling2: " + m}; }

// Q8_0 stores 32 values in 34 bytes, a two-byte scale and 32 signed bytes, so 3072 values take 96
// * 34 = 3264 bytes. The division comes first, so the count must be a multiple of 32 or its tail
// is dropped.
uint64_t q8_row(uint64_t values) { return values / 32 * 34; }

// One tensor's place in a layer's projection stack. first and rows count rows of n_embd values,
// not bytes, so the same entry addresses both the Q8_0 stack and the BF16 trunk. full_only marks
// tensors that window layers do not load.
struct StackRow {
  const char* name;
  int64_t first;
  int64_t rows;
  bool full_only;
};

// The entries leave no gaps: each first is the previous first plus its rows, for example 6528 + 24
// = 6552, and the last entry ends at row 8664. Changing one row count moves every later entry and
// must agree with kStackRows and the group bounds.
constexpr StackRow kStack[] = {
    {"attn_q.weight", 0, 3072, false},           {"attn_rel.weight", 3072, 384, false},
    {"attn_gate.weight", 3456, 3072, false},     {"attn_sink.weight", 6528, 24, false},
    {"attn_k.weight", 6552, 1024, false},        {"attn_k_conv_proj.weight", 7576, 32, true},
    {"attn_v.weight", 7608, 1024, false},        {"attn_v_conv_proj.weight", 8632, 32, true},
};

// Builds the item for a whole tensor. The destination is kept as an integer address, and the
// caller names the card it belongs to because nothing here derives it from the pointer.
core::CopyItem item_of(const pack::TensorInfo& t, int32_t file, void* destination, int32_t device,
                       core::LoadConversion conversion = core::LoadConversion::copy) {
  core::CopyItem item;
  item.file = file;
  item.source_offset = t.offset;
  item.length = t.bytes;
  item.device_destination = reinterpret_cast<uint64_t>(destination);
  item.destination_device = device;
  item.conversion = static_cast<uint8_t>(conversion);
  // length is the size in the pack, which differs from what a conversion writes: a BF16 row of
  // 3072 values is 6144 bytes read and 3264 bytes of Q8_0 written.
  item.output_bytes = core::kDeriveOutputBytes;
  return item;
}

// A zero operand yields the other one instead of zero, so it cannot wipe out an alignment unit.
// Dividing before multiplying keeps the intermediate small: lcm(16, 34) is 16 / 2 * 34 = 272.
uint64_t lcm(uint64_t a, uint64_t b) { return a == 0 || b == 0 ? std::max(a, b) : a / std::gcd(a, b) * b; }

}  // namespace

// Queues one unconverted tensor and returns where it will land, or null with the reason in error.
// A null destination asks for a new allocation; otherwise the caller's memory is used and must
// hold values * element bytes on the current device.
void* InklingModel::plan_typed(const std::string& name, uint64_t values, uint32_t type, uint64_t element,
                               const char* type_name, core::LoadPlan& plan, int32_t file, std::string& error,
                               void* destination) {
  const auto it = pack.geometry.tensors.find(name);
  if (it == pack.geometry.tensors.end()) {
    error = name + " is missing";
    return nullptr;
  }
  const pack::TensorInfo& t = it->second;
  // The size has to match exactly, for example 12288 bytes for 3072 F32 values. Checking before
  // the allocation means a wrong tensor takes no card memory.
  if (t.type != type || t.bytes != values * element) {
    error = name + " is not " + type_name + " of the expected size";
    return nullptr;
  }
  if (destination == nullptr) destination = device_alloc(t.bytes);
  if (destination == nullptr) {
    error = "out of device memory loading " + name;
    return nullptr;
  }
  // The item is tagged with the thread's current CUDA device, so callers switch to the owning card
  // before they call.
  int device = 0;
  cudaGetDevice(&device);
  plan.add_item(item_of(t, file, destination, device));
  return destination;
}

void* InklingModel::plan_f32(const std::string& name, uint64_t values, core::LoadPlan& plan, int32_t file,
                             std::string& error, void* destination) {
  return plan_typed(name, values, kF32, 4, "F32", plan, file, error, destination);
}

void* InklingModel::plan_bf16(const std::string& name, uint64_t values, core::LoadPlan& plan, int32_t file,
                              std::string& error, void* destination) {
  return plan_typed(name, values, kBf16, 2, "BF16", plan, file, error, destination);
}

model::Result InklingModel::plan(const model::LoadRequest& req, core::LoadPlan& plan, model::SessionList& sessions) {
  if (req.files.empty()) return fail("no model path");
  const std::string& path = req.files[0];
  std::string error;
  if (!InklingPack::read(path, pack, error)) return {2, error};
  const InklingGeometry& g = pack.geometry;
  request = req;
  // The automatic reserve is 128 + 320 = 448 MiB for one slot and 128 + 704 = 832 MiB for two or
  // more. It is worked out even when the request names its own reserve, which goes to vram_reserve
  // instead.
  const auto auto_reserve = [](int32_t slots) { return 128 * kMiB + (slots >= 2 ? 704 : 320) * kMiB; };
  vram_reserve_auto = auto_reserve(std::max(req.slots, 1));
  // Zero or a negative value means no explicit reserve and leaves vram_reserve alone; 1 to 255 MiB
  // is refused.
  if (req.vram_reserve_mib > 0) {
    if (req.vram_reserve_mib < 256)
      return fail("--vram-reserve-mib " + std::to_string(req.vram_reserve_mib) + " is below 256 MiB");
    vram_reserve = static_cast<uint64_t>(req.vram_reserve_mib) * kMiB;
  }
  // Whatever card is current on entry becomes the main one, and the code below returns to it after
  // visiting another card.
  cudaGetDevice(&main_device);
  load_device = main_device;
  // At most one of these flags is set; any other kv string leaves all three false.
  kv_fp8 = req.kv == "fp8";
  kv_int8 = req.kv == "int8";
  kv_nvfp4 = req.kv == "nvfp4";
  const uint64_t n_embd = static_cast<uint64_t>(g.width);
  const uint64_t n_vocab = static_cast<uint64_t>(g.n_vocab);
  const int32_t L = g.block_count;
  facts = model::ModelFacts{};
  facts.arch = "inkling2";
  facts.layers = L;
  facts.hidden = g.width;
  facts.vocab = g.n_vocab;
  facts.experts = g.expert_count;
  facts.experts_per_token = g.expert_used;
  facts.context = g.context_length;

  // The descriptor stays open in pack_fd because the queued items refer to the file through its
  // index in the plan.
  pack_fd = platform::file_open_read(path);
  if (pack_fd < 0) return fail("cannot open " + path);
  const int32_t file = plan.fd_index(pack_fd);

  // The token table stays in mapped host memory; the head becomes Q8_0 rows on the card.
  const auto& tensors = g.tensors;
  const auto embd = tensors.find("token_embd.weight");
  if (embd == tensors.end() || embd->second.type != kBf16 || embd->second.bytes != n_embd * n_vocab * 2)
    return fail("token_embd.weight is not BF16 [n_embd][n_vocab]");
  // Portable pinning makes the block usable from every CUDA context, not just the current card's,
  // and the mapped flag is what lets the next call obtain an address that kernels can read.
  if (cudaHostAlloc(&embd_host, embd->second.bytes, cudaHostAllocPortable | cudaHostAllocMapped) != cudaSuccess) {
    // Reading the error also resets it, so a later check does not pick up this failure.
    cudaGetLastError();
    embd_host = nullptr;
    return fail("cannot pin the token embedding's host memory");
  }
  if (cudaHostGetDevicePointer(&embd_host_dev, embd_host, 0) != cudaSuccess) {
    cudaGetLastError();
    return fail("cannot map the token embedding");
  }
  {
    // A host item: no device address, device -1 and embd_host as the target. The default copy
    // conversion keeps the table in BF16.
    core::CopyItem item = item_of(embd->second, file, nullptr, -1);
    item.device_destination = 0;
    item.host_destination = embd_host;
    plan.add_item(item);
  }
  const auto head = tensors.find("output.weight");
  if (head == tensors.end() || head->second.type != kBf16 || head->second.bytes != n_embd * n_vocab * 2)
    return fail("output.weight is not BF16 [n_embd][n_vocab]");
  // Sized for the converted form, since the pack's BF16 head is nearly twice as large: 2 bytes a
  // value against 34/32.
  lm_head_q8 = device_alloc(n_vocab * q8_row(n_embd));
  if (lm_head_q8 == nullptr) return fail("out of device memory loading the head");
  plan.add_item(item_of(head->second, file, lm_head_q8, main_device, core::LoadConversion::bf16_to_q8_0));
  // The chain stops at the first tensor that fails, so error still describes that one when it is
  // returned.
  if (!(embd_norm = plan_f32("token_embd_norm.weight", n_embd, plan, file, error)) ||
      !(output_norm = plan_f32("output_norm.weight", n_embd, plan, file, error)) ||
      !(output_res_query = plan_f32("output_res_query.weight", n_embd, plan, file, error)))
    return fail(error);
  // A running total for the summary line. It takes in the head, the stacks, the attention outputs,
  // the scale planes and the BF16 trunk, but not the tensors planned through plan_f32 and
  // plan_bf16.
  uint64_t dense = n_vocab * q8_row(n_embd);
  layers.assign(static_cast<size_t>(L), InklingLayer{});

  // This has to precede the loops below, which ask split_layer, on_second_card() and device_of()
  // where to allocate.
  if (req.gpus.mode == core::kGpuModeSplit) {
    if (!plan_split(req.gpus, error)) return {2, error};
  }
  // Four vectors of n_embd floats per loop layer. With eight loop layers and a width of 3072 that
  // is 98304 floats, or 393216 bytes on each card that needs them.
  const uint64_t loop_floats = static_cast<uint64_t>(g.loop_end - g.loop_start) * 4 * n_embd;
  for (int card = 0; card < (split_layer > 0 ? 2 : 1); ++card) {
    bool holds_loop = false;
    // A card gets a buffer only if at least one loop layer runs on it. With an empty loop range
    // neither card does, and the layer walk later tests for a null entry before it uses the other
    // card's buffer.
    for (int32_t N = g.loop_start; N < g.loop_end; ++N) holds_loop |= (on_second_card(N) ? 1 : 0) == card;
    if (!holds_loop) continue;
    cudaSetDevice(device_of(card == 1));
    loop_queries[card] = device_alloc(loop_floats * 4);
    if (loop_queries[card] == nullptr) {
      // The current device is thread state that outlives this call, so the error path restores it
      // as well.
      cudaSetDevice(main_device);
      return fail("out of device memory loading the loop's message queries");
    }
  }
  cudaSetDevice(main_device);
  trunk_bf16 = trunk_is_bf16();
  if (trunk_bf16) platform::log_info(kTag, "trunk: BF16 in the pack, decode reads it as BF16");

  const uint64_t stack_bytes = static_cast<uint64_t>(kStackRows) * q8_row(n_embd);
  const uint64_t trunk_bytes = static_cast<uint64_t>(kStackRows) * n_embd * 2;
  const uint64_t out_bytes = n_embd * q8_row(kAttnOutCols);
  // The first three planes split the stack's rows at kStackGroup1 and kStackGroup2 and together
  // cover kStackRows; the fourth belongs to the attention output, which has n_embd rows of
  // kAttnOutCols.
  const int64_t plane_rows[4] = {kStackGroup1, kStackGroup2 - kStackGroup1, kStackRows - kStackGroup2,
                                 static_cast<int64_t>(n_embd)};
  const int64_t plane_cols[4] = {static_cast<int64_t>(n_embd), static_cast<int64_t>(n_embd),
                                 static_cast<int64_t>(n_embd), kAttnOutCols};
  for (int32_t N = 0; N < L; ++N) {
    InklingLayer& layer = layers[static_cast<size_t>(N)];
    const std::string blk = "blk." + std::to_string(N) + ".";
    const std::string num = std::to_string(N);
    const int32_t device = device_of(on_second_card(N));
    // Both notions of the target card move together before anything is allocated for the layer,
    // since plan_typed() tags its items with the current device.
    cudaSetDevice(device);
    load_device = device;
    const bool window = g.window_pattern[static_cast<size_t>(N)];
    if (!(layer.qkv = device_alloc(stack_bytes))) return fail("out of device memory loading layer " + num);
    // Window layers skip the two convolution projections, so 64 rows of their stack are never
    // loaded. Clearing makes those rows zero instead of leftover memory.
    cudaMemset(layer.qkv, 0, stack_bytes);
    if (trunk_bf16) {
      if (!(layer.qkv_bf16 = device_alloc(trunk_bytes)))
        return fail("out of device memory loading the BF16 trunk of layer " + num);
      cudaMemset(layer.qkv_bf16, 0, trunk_bytes);
    }
    for (const StackRow& row : kStack) {
      if (row.full_only && window) continue;
      const std::string t = blk + row.name;
      const auto it = tensors.find(t);
      if (it == tensors.end()) return fail(t + " is missing");
      const uint64_t rows = static_cast<uint64_t>(row.rows);
      // Byte address of the tensor's first row. With 3072 values a row, attn_k starts at 6552 *
      // 3264 = 21385728.
      uint8_t* at = static_cast<uint8_t*>(layer.qkv) + static_cast<uint64_t>(row.first) * q8_row(n_embd);
      if (it->second.type == kBf16 && it->second.bytes == rows * n_embd * 2) {
        plan.add_item(item_of(it->second, file, at, device, core::LoadConversion::bf16_to_q8_0));
        // The same source bytes are queued a second time without conversion. Rows here are n_embd
        // * 2 bytes, so the offset differs from the one in the Q8_0 stack although row.first is
        // the same.
        if (trunk_bf16)
          plan.add_item(item_of(it->second, file,
                                static_cast<uint8_t*>(layer.qkv_bf16) + static_cast<uint64_t>(row.first) * n_embd * 2,
                                device));
      } else if (it->second.type == kQ8_0 && it->second.bytes == rows * q8_row(n_embd)) {
        // These rows already have the stack's form and are copied unchanged. They add nothing to
        // qkv_bf16, whose matching rows stay zero if it was allocated.
        plan.add_item(item_of(it->second, file, at, device));
      } else {
        return fail(t + " is not Q8_0 or BF16 of the expected rows");
      }
    }
    const auto out = tensors.find(blk + "attn_output.weight");
    // Either form is accepted because both end up as the same out_bytes of Q8_0; the flag only
    // picks the conversion when the item is queued.
    const bool out_bf16 = out != tensors.end() && out->second.type == kBf16 &&
                          out->second.bytes == n_embd * kAttnOutCols * 2;
    const bool out_q8 = out != tensors.end() && out->second.type == kQ8_0 && out->second.bytes == out_bytes;
    if (!out_bf16 && !out_q8) return fail(blk + "attn_output.weight is not Q8_0 or BF16 [3072][n_embd]");
    if (!(layer.attn_out = device_alloc(out_bytes))) return fail("out of device memory loading layer " + num);
    plan.add_item(item_of(out->second, file, layer.attn_out, device,
                          out_bf16 ? core::LoadConversion::bf16_to_q8_0 : core::LoadConversion::copy));
    uint64_t planes = 0;
    for (int p = 0; p < 4; ++p) {
      // Room for the planes is only reserved here: no copy item fills them, as they have no tensor
      // in the pack.
      const uint64_t bytes = static_cast<uint64_t>(prefill::q8::scale_bytes(plane_rows[p], plane_cols[p]));
      if (!(layer.scales[p] = device_alloc(bytes)))
        return fail("out of device memory loading layer " + num + " scale planes");
      planes += bytes;
    }
    dense += stack_bytes + out_bytes + planes + (trunk_bf16 ? trunk_bytes : 0);

    // Ties a layer field to its tensor so one loop can load them all. values counts floats, and
    // field points into layers, which already has its final size, so the pointer stays valid while
    // the list is used.
    struct Vec {
      void** field;
      const char* name;
      uint64_t values;
    };
    std::vector<Vec> vecs;
    // A window layer has one norm for its attention input, while the others have separate norms
    // for query, key and value. The fields that do not apply are left as they were.
    if (window) {
      vecs.push_back({&layer.attn_norm, "attn_norm.weight", n_embd});
    } else {
      vecs.push_back({&layer.q_norm, "attn_q_inp_norm.weight", n_embd});
      vecs.push_back({&layer.k_norm, "attn_k_inp_norm.weight", n_embd});
      vecs.push_back({&layer.v_norm, "attn_v_inp_norm.weight", n_embd});
    }
    const uint64_t E = static_cast<uint64_t>(g.expert_count);
    vecs.insert(vecs.end(), {{&layer.q_clip, "attn_q_clip.weight", 3072},
                             {&layer.rel_clip, "attn_rel_clip.weight", 384},
                             {&layer.rel_bias, "attn_rel_bias.weight", 16384},
                             {&layer.k_conv, "attn_k_conv.weight", 4096},
                             {&layer.v_conv, "attn_v_conv.weight", 4096},
                             {&layer.attn_post_conv, "attn_post_conv.weight", 4 * n_embd},
                             {&layer.ffn_post_conv, "ffn_post_conv.weight", 4 * n_embd},
                             {&layer.ffn_res_query, "ffn_res_query.weight", n_embd},
                             {&layer.ffn_norm, "ffn_norm.weight", n_embd},
                             {&layer.router, "ffn_gate_inp.weight", n_embd * E},
                             {&layer.router_bias, "exp_probs_b.bias", E}});
    // The first layer has no such tensor. Elsewhere a window layer holds one vector and a full
    // layer three, so at width 3072 the expected count is 3072 or 9216 floats.
    if (N > 0) vecs.push_back({&layer.attn_res_query, "attn_res_query.weight", (window ? 1 : 3) * n_embd});
    for (const Vec& v : vecs)
      if (!(*v.field = plan_f32(blk + v.name, v.values, plan, file, error))) return fail(error);

    if (g.in_loop(N)) {
      // Every card that runs a loop layer keeps all of the loop's message queries.
      const uint64_t at = static_cast<uint64_t>(N - g.loop_start) * 4 * n_embd * 4;
      const int own = on_second_card(N) ? 1 : 0;
      for (int card = 0; card < 2; ++card) {
        // Only the other card's copy is made here, and only if that card has a buffer; the layer's
        // own copy follows below.
        if (card == own || loop_queries[card] == nullptr) continue;
        cudaSetDevice(device_of(card == 1));
        const bool ok =
            plan_f32(blk + "loop_msg_query.weight", 4 * n_embd, plan, file, error,
                     static_cast<uint8_t*>(loop_queries[card]) + at) != nullptr;
        // Going back before the result is tested leaves the layer's card current on both paths,
        // and the tensors planned next depend on that.
        cudaSetDevice(device);
        if (!ok) return fail(error);
      }
      uint8_t* q = static_cast<uint8_t*>(loop_queries[own]) + at;
      if (!plan_f32(blk + "loop_msg_query.weight", 4 * n_embd, plan, file, error, q)) return fail(error);
      // This points into the shared loop_queries buffer, so it is not an allocation of the layer's
      // own.
      layer.msg_query = q;
      const uint64_t r = static_cast<uint64_t>(g.loop_gate_rank) * n_embd;
      const char* parts[4] = {"q", "k", "v", "ffn"};
      for (int x = 0; x < 4; ++x) {
        const std::string ctrl = blk + "loop_" + parts[x] + "_ctrl_";
        if (!(layer.ctrl_down[x] = plan_bf16(ctrl + "down.weight", 2 * r, plan, file, error))) return fail(error);
        // One block holds two BF16 matrices of r values, gain first and forget 2 * r bytes later.
        // With rank 64 and width 3072, r is 196608, the block is 786432 bytes and forget starts at
        // 393216.
        if (!(layer.ctrl_gain_forget[x] = device_alloc(4 * r))) return fail("out of device memory loading layer " + num);
        if (!plan_bf16(ctrl + "gain.weight", r, plan, file, error, layer.ctrl_gain_forget[x]) ||
            !plan_bf16(ctrl + "forget.weight", r, plan, file, error,
                       static_cast<uint8_t*>(layer.ctrl_gain_forget[x]) + 2 * r))
          return fail(error);
      }
    }

    const ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(N)];
    // Refusing an unsupported pair of types here stops the load with the layer's number, before
    // any expert of that layer is placed.
    if (!kernels::native_expert_types_ok(row.gate_up_type, row.down_type, g.width, g.expert_ff))
      return fail("layer " + num + ": no grouped expert kernels for gate/up type " + std::to_string(row.gate_up_type) +
                  ", down type " + std::to_string(row.down_type));
    layer.gate_up_type = row.gate_up_type;
    layer.down_type = row.down_type;
    layer.blob_bytes = row.blob_bytes;
    // The stride is a multiple of 16 and of both block sizes, so each expert in a slab starts on a
    // whole block of either type. With blocks of 18 and 34 bytes the unit is 2448, and a
    // 10000-byte blob gets a stride of 12240.
    const uint64_t unit = lcm(lcm(16, kernels::cpu::block_bytes(row.gate_up_type)),
                              kernels::cpu::block_bytes(row.down_type));
    layer.expert_stride = (row.blob_bytes + unit - 1) / unit * unit;
  }
  cudaSetDevice(main_device);
  load_device = main_device;

  if (req.spec > 1) {
    if (model::Result r = DsparkWeights::load(pack, plan, file, main_device, drafter_weights); r.code != 0) return r;
    // The load can succeed without producing weights, so drafting depends on the pointer and not
    // on the request alone.
    drafter = drafter_weights != nullptr;
  }
  if (req.vision) {
    size_t free_before = 0, free_after = 0, total = 0;
    if (core::cuda_mem_get_info(free_before, total) != 0) free_before = 0;
    vision = std::make_unique<vision::ArenaVisionHost>();
    if (!vision_load(*vision, g.mmproj_section, static_cast<int32_t>(g.width), error)) {
      vision.reset();
      return fail("vision: " + error);
    }
    if (core::cuda_mem_get_info(free_after, total) != 0) free_after = free_before;
    cudaGetLastError();
    // Used in the log line only. A failed reading before or after yields zero, the comparison
    // keeps the unsigned difference from wrapping if memory was freed meanwhile, and the cap is
    // 256 MiB.
    const uint64_t kernels = std::min<uint64_t>(free_before > free_after ? free_before - free_after : 0, 256 * kMiB);
    // The callbacks capture this model, which also owns the vision host, and let the encoder
    // borrow expert memory and have it refilled.
    vision->set_callbacks({[this](uint64_t bytes, std::string& e) { return lend_to_image_encoder(bytes, e); },
                           [this] { image_encoder_refill(); }});
    platform::log_info(kTag,
                       "image encoder: %.2f GiB staged in page-locked RAM, 0 GiB of the card kept for it (its "
                       "kernels' %.0f MiB inside the card's spare; a request's pictures borrow up to %.2f GiB of "
                       "expert memory and give it back)",
                       static_cast<double>(vision->device_bytes()) / static_cast<double>(kGiB),
                       static_cast<double>(kernels) / static_cast<double>(kMiB),
                       static_cast<double>(vision_region_bytes(*vision)) / static_cast<double>(kGiB));
  }
  // Zero or less selects 8192 positions. Fewer than 1024 is refused, and the upper bound applies
  // only when the pack states a context length.
  const int64_t ctx = req.max_context > 0 ? req.max_context : 8192;
  if (ctx < 1024 || (g.context_length > 0 && g.context_length < ctx))
    return fail("--max-context " + std::to_string(ctx) + " is outside 1,024 .. " + std::to_string(g.context_length));

  uint64_t on_gpu = 0;
  // Runs once the dense weights, the drafter and the image encoder have their memory and the
  // context is known. on_gpu brings back the expert bytes for the summary line.
  if (model::Result r = card_plan(plan, file, ctx, on_gpu); r.code != 0) return r;
  context_limit = ctx;
  // Reserving the sampler's memory now turns a shortage into a load error instead of a failure
  // during a request.
  if (!kernels::sampler_reserve(g.n_vocab, nullptr)) {
    cudaGetLastError();
    return fail("out of device memory for the sampler's list (" +
                std::to_string(kernels::sampler_sort_scratch_bytes(g.n_vocab) >> 20) + " MiB)");
  }
  const int32_t S = std::max(request.slots, 1);
  const char* plural = S == 1 ? "" : "s";
  for (int card = 0; card < (split_layer > 0 ? 2 : 1); ++card) {
    const std::string where = split_layer > 0 ? " on CUDA" + std::to_string(device_of(card == 1)) : "";
    if (req.kv_pool != 0) {
      // The share of one slot when all S are in use; asking for a single slot below gives the most
      // one can reach alone.
      const int64_t each = pool_positions(card, S);
      platform::log_info(kTag,
                         "KV pool%s: %.0f MiB, %lld positions across the %d slot%s (%lld a slot when all are full; "
                         "one slot can reach %lld)",
                         where.c_str(), static_cast<double>(kv_pools[card].bytes) / static_cast<double>(kMiB),
                         static_cast<long long>(each * S), S, plural, static_cast<long long>(each),
                         static_cast<long long>(pool_positions(card, 1)));
    } else {
      platform::log_info(kTag, "KV%s: each of the %d slot%s holds its own %lld positions (--kv-pool off)", where.c_str(),
                         S, plural, static_cast<long long>(ctx));
    }
  }
  platform::log_info(kTag, "weights on the GPU: dense %.2f GiB, experts %.2f GiB; the embedding in host memory (%.2f GiB)",
                     static_cast<double>(dense) / static_cast<double>(kGiB),
                     static_cast<double>(on_gpu) / static_cast<double>(kGiB),
                     static_cast<double>(n_vocab * n_embd * 2) / static_cast<double>(kGiB));
  for (int32_t i = 0; i < S; ++i) {
    std::unique_ptr<model::ModelSession> s = session_factory()(*this, error);
    // rfind at position 0 tests for the prefix, so an error that already begins with it does not
    // get it twice.
    if (!s) return {2, error.rfind("inkling2: ", 0) == 0 ? error : "inkling2: " + error};
    sessions.push_back(std::move(s));
  }
  return {};
}

}  // namespace trevik::models::inkling2
