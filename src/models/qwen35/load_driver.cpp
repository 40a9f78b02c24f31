// The qwen35 load: plan reads the pack into weight blocks and creates the dense model;
// finish_load creates the sessions and sizes the shared KV pool once the weights are in place.
#include <cuda_runtime.h>

#include <algorithm>
#include <exception>

#include "dense/prompt_split.h"
#include "dense/session.h"
#include "dense/split.h"
#include "model/rope_options.h"
#include "models/qwen35/adapter.h"
#include "models/qwen35/config_reader.h"
#include "models/qwen35/loaded.h"
#include "pack/pack_file.h"
#include "pack/tensor_bytes.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen35 {

namespace {

constexpr const char* kTag = "trevik qwen35";
// The value is a double, so the byte counts divided by it for the log keep their fractions.
constexpr double kGiB = 1073741824.0;

// Carries the request's rope fields over as given. Nothing is checked or defaulted here, since
// resolve_rope weighs them against the pack's own keys in plan_load.
model::RopeOptions rope_of(const model::LoadRequest& r) {
  model::RopeOptions o;
  o.rope_scaling = r.rope_scaling;
  o.rope_scale = r.rope_scale;
  o.rope_freq_base = r.rope_freq_base;
  o.rope_freq_scale = r.rope_freq_scale;
  o.yarn_orig_ctx = r.yarn_orig_ctx;
  o.yarn_ext_factor = r.yarn_ext_factor;
  o.yarn_attn_factor = r.yarn_attn_factor;
  o.yarn_beta_fast = r.yarn_beta_fast;
  o.yarn_beta_slow = r.yarn_beta_slow;
  return o;
}

}  // namespace

// Covers what follows directly from the request and the pack's tensor names. plan_load later fills
// in kv_pool, the byte figures, end_layer and the vision section, so the result is not complete on
// return.
dense::ModelSettings load_settings(const pack::GgufFile& gguf, int64_t max_context, int32_t sessions,
                                   int32_t spec, bool draft_wanted, bool vision, const std::string& kv,
                                   int64_t resident) {
  dense::ModelSettings s;
  const bool has_mtp = gguf.find_tensor("mtp.fc.weight") != nullptr;
  const bool has_block = gguf.find_tensor("dflash.fc.0.weight") != nullptr;
  // The dflash drafter wins when a pack carries both kinds, and a pack with neither gives 0 even
  // if a drafter was requested. With both tensors present and draft_wanted true the value is 2;
  // with draft_wanted false it is 0.
  s.drafter = !draft_wanted ? 0 : has_block ? 2 : has_mtp ? 1 : 0;
  s.max_context = max_context;
  s.sessions = sessions;
  s.spec = spec;
  s.draft_wanted = draft_wanted;
  s.vision = vision;
  s.kv_resident = resident;
  // "nvfp4" raises two flags, kv_int8 and kv_nvfp4, while "int8" raises the first alone. Code that
  // tests kv_int8 therefore sees both formats and must look at kv_nvfp4 to tell them apart.
  s.kv_int8 = kv == "int8" || kv == "nvfp4";
  s.kv_nvfp4 = kv == "nvfp4";
  s.kv_k8v5 = kv == "k8v5";
  s.name = is_qwen35moe(gguf) ? "qwen35moe" : "qwen35";
  return s;
}

void Loaded::read_tensor_table(const pack::GgufFile& gguf) {
  for (const pack::GgufTensor& t : gguf.tensors) {
    pack::TensorInfo info;
    info.name = t.name;
    info.type = t.type;
    info.shape = t.dims;
    // The offset stays relative to the tensor data. The start of that data within the file is
    // added only when a copy is queued.
    info.offset = t.offset;
    info.bytes = pack::tensor_bytes(t.type, t.dims);
    tensors[t.name] = std::move(info);
  }
}

// Leaves the session list untouched, because sessions need the weights in place and are made by
// finish_load.
model::Result Loaded::plan(const model::LoadRequest& request, core::LoadPlan& plan,
                           model::SessionList& sessions) {
  (void)sessions;
  if (request.files.empty()) return model::Result::failed("qwen35: no model path");
  std::string error;
  if (!plan_load(request, plan, error)) return model::Result::failed(error);
  return {};
}

// Works on members of Loaded and hands the queued copies to the caller's plan only at the very
// end, so a failed load appends nothing. Memory reserved before a failure stays recorded in the
// members, and the destructor frees it. The caller must have checked that the request names at
// least one file.
bool Loaded::plan_load(const model::LoadRequest& request, core::LoadPlan& plan, std::string& error) {
  const std::string& path = request.files.front();
  pack::GgufFile gguf(path);
  gguf.open();
  facts = Adapter(0).model_info(gguf);
  dense::Config config = read_config(gguf, error);
  // read_config reports failure through the error text, so the text has to be tested before the
  // config is used.
  if (!error.empty()) return false;
  config_seen = &config;
  request_seen = &request;
  // The hooks reach the config and request through raw pointers to objects that end with this
  // call. The destructor clears those pointers on every return path, including the early error
  // returns, so no hook can follow one afterwards.
  struct Forget {
    Loaded& self;
    ~Forget() {
      self.config_seen = nullptr;
      self.request_seen = nullptr;
      self.plan_refs = {};
    }
  } forget{*this};

  if (request.spec > 16 && config.n_embd != 5120) {
    error = "qwen35: verification windows past 16 rows require embedding width 5120";
    return false;
  }
  // Every decode window over gated-delta-net layers holds at most 16 rows, so a longer draft
  // would load and then refuse each window it runs.
  if (request.spec > 16 && config.gdn_layers() > 0) {
    error = "qwen35: verification windows past 16 rows need a model without gated-delta-net layers";
    return false;
  }
  const std::string arch = is_qwen35moe(gguf) ? "qwen35moe" : "qwen35";
  // These are starting values that resolve_rope may replace, so they must be set before the call.
  // A pack without a training context length starts from 262144 positions.
  config.rope_scaling.freq_base = config.rope_freq_base;
  config.rope_scaling.orig_ctx = config.n_ctx_train > 0 ? static_cast<double>(config.n_ctx_train) : 262144.0;
  std::string rope_error;
  if (!model::resolve_rope(rope_of(request), model::read_rope_keys(gguf, arch), request.max_context, kTag,
                           config.rope_scaling, rope_error)) {
    error = "qwen35: " + rope_error;
    return false;
  }
  // Copies the resolved base back, so that the plain field and the scaling record agree from here
  // on.
  config.rope_freq_base = static_cast<float>(config.rope_scaling.freq_base);
  const bool scaled = config.rope_scaling.type != dense::RopeScaling::kNone;
  int64_t limit = config.n_ctx_train;
  if (scaled) {
    // A positive freq_scale takes precedence over factor. With orig_ctx 262144 and factor 4, s is
    // 0.25 and the limit becomes 1048576 positions.
    const double s = config.rope_scaling.freq_scale > 0 ? config.rope_scaling.freq_scale
                                                        : 1.0 / config.rope_scaling.factor;
    limit = static_cast<int64_t>(config.rope_scaling.orig_ctx / s);
  }
  // A limit of zero means the pack states no training length, and the check is skipped. A context
  // equal to the limit is accepted.
  if (limit > 0 && limit < request.max_context) {
    error = "qwen35: --max-context " + std::to_string(request.max_context) + " is beyond the model's " +
            std::to_string(limit) +
            (scaled ? " with this rope scaling" : " (--rope-scaling yarn --rope-scale F extends it)");
    return false;
  }

  read_tensor_table(gguf);
  moe = is_qwen35moe(gguf);
  dense::ModelSettings settings =
      load_settings(gguf, request.max_context, request.slots, request.spec, request.use_drafter,
                    request.vision, request.kv, request.kv_resident);
  // The shared pool is used only when it is requested, the mode is not a layer split and
  // kv_resident is zero. The memory estimate further down depends on this choice, because without
  // a pool each session is counted with its own cells.
  settings.kv_pool =
      request.kv_pool != 0 && request.gpus.mode != core::kGpuModeSplit && settings.kv_resident == 0;
  const int32_t format = dense::kv_format(settings);
  const size_t cards = request.gpus.cards.size();
  if (moe) {
    // Rejecting several cards here means the experts block and all layers of such a model share
    // one device, which place_experts relies on.
    if (cards > 1 || settings.drafter == 2) {
      error = "qwen35moe: one card and the pack's MTP drafter only";
      return false;
    }
    if (!place_experts(path, config, settings.drafter == 1, error)) return false;
  }
  // This record holds geometry only and serves the checks made before any weights are placed. The
  // drafter's real weights go into weights.block_drafter later, which is why the window is capped
  // to the context in both places.
  dense::BlockDrafterWeights shape;
  if (settings.drafter == 2) {
    if (!read_block_drafter_shape(gguf, shape, config.n_embd, config.n_layer, error)) return false;
    shape.sliding_window = static_cast<int32_t>(std::min<int64_t>(shape.sliding_window, request.max_context));
  }
  // Has to run before the bounds are chosen, because the split they describe is planned inside
  // this call.
  if (cards > 1 && !check_gpu_mode(gguf, config, settings, shape, request, error)) return false;
  // The parts of a layer split: part j runs [bounds[j], bounds[j + 1]) on cards[j].
  std::vector<int32_t> bounds = {0, config.n_layer};
  // Three or more bounds describe at least two parts and take precedence over split_at. With 40
  // layers and split_at 24 the bounds are {0, 24, 40}, giving two parts: layers 0-23 and 24-39.
  if (part_bounds.size() > 2)
    bounds = part_bounds;
  else if (split_at > 0)
    bounds = {0, split_at, config.n_layer};
  const size_t parts = bounds.size() - 1;
  auto part_device = [&](size_t j) { return request.gpus.cards[j].cuda; };
  // queue_copy stamps these indexes on its items, so both must be set before the first tensor is
  // placed.
  main_plan_file = main_plan.file_index(path);
  side_plan_file = side_plan.file_index(path);

  // Part 0 is reserved on whichever device is current, without a scope of its own. The other parts
  // switch to their card first, because reserve_block files each block under the current device.
  if (!reserve_block(gguf, settings, 0, bounds[1], error)) return false;
  for (size_t j = 1; j < parts; ++j) {
    core::DeviceScope on(part_device(j));
    if (!reserve_block(gguf, settings, bounds[j], bounds[j + 1], error)) return false;
  }
  // Without a layer split, a second card receives copies of the later layers instead. Success sets
  // prompt_split.device, which switches on the prompt steps below.
  if (split_at == 0 && cards > 1 && !place_prompt_layers(gguf, config, request.gpus, error)) return false;

  const uint64_t E = static_cast<uint64_t>(config.n_embd);
  dense::Weights weights;
  const pack::TensorInfo* embd =
      find_tensor("token_embd.weight", dense::kTypeBF16, E * static_cast<uint64_t>(config.n_vocab), error);
  if (!embd) return false;
  // The embedding stays in host memory. tensor_in_part matches no token_embd name, so the weight
  // blocks hold no space for it and it must not go through place_tensor.
  embedding_bytes = pack::tensor_bytes(embd->type, embd->shape);
  // Portable makes the memory count as page-locked for every CUDA context, and mapped gives it an
  // address that kernels can read. On failure the pointer is set back to null so the destructor
  // does not try to free it.
  if (cudaHostAlloc(&embedding_host, embedding_bytes, cudaHostAllocPortable | cudaHostAllocMapped) !=
      cudaSuccess) {
    // Reading the last error also resets it, so a failure already reported here does not surface
    // in a later CUDA check.
    cudaGetLastError();
    embedding_host = nullptr;
    error = "out of page-locked memory for the token embedding";
    return false;
  }
  core::CopyItem item;
  item.file = main_plan_file;
  // The position in the file is the sum of three offsets. For example, 4096 + 1024 + 256 reads
  // from byte 5376.
  item.source_offset = gguf.range_offset + gguf.data_offset + embd->offset;
  item.length = embedding_bytes;
  item.output_bytes = embedding_bytes;
  item.host_destination = embedding_host;
  // No device receives this item: -1 goes with the host destination set above.
  item.destination_device = -1;
  main_plan.add_item(item);
  void* alias = nullptr;
  if (cudaHostGetDevicePointer(&alias, embedding_host, 0) != cudaSuccess) {
    cudaGetLastError();
    error = "cannot map page-locked memory for the token embedding";
    return false;
  }
  // The model gets the device address, while embedding_host keeps the host address that
  // cudaFreeHost needs.
  weights.token_embd = alias;

  const pack::TensorInfo* norm = find_tensor("output_norm.weight", dense::kTypeF32, E, error);
  if (!norm) return false;
  weights.output_norm = place_tensor(gguf, *norm, error);
  if (!weights.output_norm) return false;
  if (!load_linear(gguf, "output", config.n_vocab, config.n_embd, weights.output, error)) return false;

  // Every table holds n_layer records: those of its part read, placeholders elsewhere.
  weights.layers.resize(static_cast<size_t>(config.n_layer));
  std::vector<dense::Weights> part_tables(parts);
  for (dense::Weights& table : part_tables) table.layers.resize(static_cast<size_t>(config.n_layer));
  // Every table gets the kind of every layer, so a placeholder still tells which kind of layer
  // another part holds.
  for (int32_t i = 0; i < config.n_layer; ++i) {
    weights.layers[static_cast<size_t>(i)].kind = config.layer_kinds[static_cast<size_t>(i)];
    for (dense::Weights& table : part_tables)
      table.layers[static_cast<size_t>(i)].kind = config.layer_kinds[static_cast<size_t>(i)];
  }
  for (int32_t i = 0; i < config.n_layer; ++i) {
    // Finds the last part whose first layer is not past i. With bounds {0, 24, 40}, layer 23 stays
    // in part 0 and layer 24 moves to part 1.
    size_t p = 0;
    while (p + 1 < parts && bounds[p + 1] <= i) ++p;
    if (p == 0) {
      if (!read_layer(gguf, config, i, weights.layers[static_cast<size_t>(i)], error)) return false;
      continue;
    }
    core::DeviceScope on(part_device(p));
    // read_layer adds to queued_bytes whatever the device, so the growth is moved to split_bytes
    // and the counter is put back. If it goes from 10 to 12 GiB, split_bytes gains 2 and
    // queued_bytes returns to 10, leaving it a figure for the first card alone.
    const uint64_t saved = queued_bytes;
    if (!read_layer(gguf, config, i, part_tables[p].layers[static_cast<size_t>(i)], error)) return false;
    split_bytes += queued_bytes - saved;
    queued_bytes = saved;
  }

  // The prompt card's copy of the layers from its first layer, counted only in its own bytes.
  dense::Weights prompt_table;
  if (prompt_split.device >= 0) {
    prompt_table.layers.resize(static_cast<size_t>(config.n_layer));
    core::DeviceScope on(prompt_split.device);
    const uint64_t saved = queued_bytes;
    // Sends every queue_copy of this loop to the side plan. A failed read ends the loop through
    // the flag rather than a return, so that active_plan and queued_bytes are restored first.
    active_plan = &side_plan;
    bool read = true;
    for (int32_t i = 0; i < config.n_layer && read; ++i) {
      dense::Layer& y = prompt_table.layers[static_cast<size_t>(i)];
      y.kind = config.layer_kinds[static_cast<size_t>(i)];
      // Layers before the first one held by the peer keep only their kind, and no memory or copy
      // is spent on them.
      if (i >= prompt_split.first_layer) read = read_layer(gguf, config, i, y, error);
    }
    active_plan = &main_plan;
    queued_bytes = saved;
    if (!read) return false;
  }

  if (settings.drafter == 2) {
    if (!read_block_drafter(gguf, weights.block_drafter, config.n_embd, config.n_layer, error)) return false;
    weights.block_drafter.sliding_window =
        static_cast<int32_t>(std::min<int64_t>(weights.block_drafter.sliding_window, request.max_context));
  }
  if (settings.drafter == 1) {
    dense::Layer& y = weights.mtp_layer;
    y.kind = 1;
    const uint64_t hd = static_cast<uint64_t>(config.head_dim);
    weights.mtp_embed_norm = load_vector(gguf, "mtp.pre_fc_norm_embedding.weight", E, error);
    weights.mtp_hidden_norm = load_vector(gguf, "mtp.pre_fc_norm_hidden.weight", E, error);
    weights.mtp_output_norm = load_vector(gguf, "mtp.norm.weight", E, error);
    y.attn_norm = load_vector(gguf, "mtp.attn_norm.weight", E, error);
    y.post_attention_norm = load_vector(gguf, "mtp.post_attention_norm.weight", E, error);
    y.attn_q_norm = load_vector(gguf, "mtp.attn_q_norm.weight", hd, error);
    y.attn_k_norm = load_vector(gguf, "mtp.attn_k_norm.weight", hd, error);
    // All seven vectors are tried before this test, and a single null fails the load.
    if (!weights.mtp_embed_norm || !weights.mtp_hidden_norm || !weights.mtp_output_norm || !y.attn_norm ||
        !y.post_attention_norm || !y.attn_q_norm || !y.attn_k_norm)
      return false;
    // attn_q has twice q_width rows, while attn_output takes q_width columns. With 32 heads of
    // 128, that is 8192 rows against 4096 columns.
    const int64_t q_width = static_cast<int64_t>(config.n_head) * config.head_dim;
    const int64_t kv_width = static_cast<int64_t>(config.n_head_kv) * config.head_dim;
    if (!load_linear(gguf, "mtp.fc", config.n_embd, 2 * static_cast<int64_t>(config.n_embd), weights.mtp_fc,
                     error) ||
        !load_linear(gguf, "mtp.attn_q", 2 * q_width, config.n_embd, y.attn_q, error) ||
        !load_linear(gguf, "mtp.attn_k", kv_width, config.n_embd, y.attn_k, error) ||
        !load_linear(gguf, "mtp.attn_v", kv_width, config.n_embd, y.attn_v, error) ||
        !load_linear(gguf, "mtp.attn_output", config.n_embd, q_width, y.attn_output, error))
      return false;
    if (moe) {
      // Passing n_layer as the layer number matches place_experts, which puts the drafter's
      // experts directly after those of layers 0 to n_layer - 1.
      if (!read_moe_ffn(gguf, config, "mtp.", config.n_layer, y, error)) return false;
    } else if (!load_linear(gguf, "mtp.ffn_gate", config.n_ff, config.n_embd, y.ffn_gate, error) ||
               !load_linear(gguf, "mtp.ffn_up", config.n_ff, config.n_embd, y.ffn_up, error) ||
               !load_linear(gguf, "mtp.ffn_down", config.n_embd, config.n_ff, y.ffn_down, error)) {
      return false;
    }
    weights.has_mtp = 1;
  }

  // Measured after the weight blocks are allocated, so the need computed below must not count the
  // weights again. If the query fails, free_now is 0 and the load is refused, since the margin is
  // at least 512 MiB.
  size_t free_now = 0, total_now = 0;
  if (core::cuda_mem_get_info(free_now, total_now) != 0) {
    cudaGetLastError();
    free_now = 0;
  }
  platform::log_info(
      kTag, "%zu tensors, %.2f GiB on the GPU, %.2f GiB of embedding in page-locked RAM; %.2f GiB free",
      static_cast<size_t>(block_allocs), static_cast<double>(queued_bytes) / kGiB,
      static_cast<double>(embedding_bytes) / kGiB, static_cast<double>(free_now) / kGiB);

  if (split_at > 0 && part_bounds.empty())
    platform::log_info(kTag, "layer split: %.2f GiB of layers %d-%d on CUDA%d",
                       static_cast<double>(split_bytes) / kGiB, split_at, config.n_layer - 1, part_device(1));

  settings.host_bytes = embedding_bytes;
  // queued_bytes had the other parts' layers taken out, so split_bytes is added back to cover all
  // cards of a layer split.
  settings.device_bytes = split_bytes + queued_bytes;
  settings.end_layer = split_at;
  if (settings.vision) {
    pack::PackFile pack;
    if (!pack.open(path, error)) return false;
    settings.vision_section = pack.section("vision/mmproj");
  }

  // This is the size for one session. A shared pool must hold at least that much, whereas private
  // cells are multiplied: 2 GiB per session and 4 sessions need 8 GiB.
  uint64_t cells = config.session_bytes(request.max_context, settings.drafter == 1, format,
                                        settings.kv_resident, 0, split_at);
  if (!settings.kv_pool) cells *= static_cast<uint64_t>(std::max(settings.sessions, 1));
  const uint64_t fixed = config.fixed_bytes(request.max_context, format, settings.kv_resident);
  const uint64_t streamed = config.streamed_kv_bytes(request.max_context, format, settings.kv_resident);
  // Streamed cells lie in page-locked RAM, so they are logged but left out of the device memory
  // need.
  if (streamed != 0)
    platform::log_info(
        kTag,
        "K/V streaming: %lld of %lld cells per attention layer in VRAM, %.2f GiB in page-locked "
        "RAM per slot",
        static_cast<long long>(dense::resident_cells(request.max_context, settings.kv_resident)),
        static_cast<long long>(request.max_context), static_cast<double>(streamed) / kGiB);
  // One card adds nothing. Several cards add the buffers of either the layer split or the prompt
  // split, as split_at decides.
  const uint64_t split = cards < 2       ? 0
                         : split_at > 0 ? config.layer_split_bytes(&weights.block_drafter)
                                        : config.prompt_split_bytes(&weights.block_drafter, request.max_context);
  const uint64_t need = cells + split + fixed;
  // A negative reserve counts as zero, and the shift turns MiB into bytes. A reserve of 1024 gives
  // 1536 MiB, or 1610612736 bytes.
  const uint64_t margin = (static_cast<uint64_t>(std::max(request.vram_reserve_mib, 0)) + 512) << 20;
  if (need + margin > free_now) {
    error = "qwen35: " + std::to_string(settings.sessions) + " session(s) of " +
            std::to_string(request.max_context) + " cells need " + std::to_string(need >> 20) + " MiB, " +
            std::to_string(free_now >> 20) + " MiB are free; lower --max-context or --max-running";
    return false;
  }

  std::unique_ptr<dense::Model> made = dense::create_model(config, weights, settings, error);
  if (!made) return false;
  model = std::move(made);
  // The chain takes the first layer of each part, so the closing bound is dropped: {0, 24, 40}
  // becomes {0, 24}. Part 0's table carries only layer kinds, because its weights went to the
  // model in create_model.
  if (parts > 1) {
    std::vector<int32_t> devices;
    std::vector<const dense::Weights*> tables;
    for (size_t j = 0; j < parts; ++j) {
      devices.push_back(part_device(j));
      tables.push_back(&part_tables[j]);
    }
    if (!dense::attach_split_chain(*model, devices, std::vector<int32_t>(bounds.begin(), bounds.end() - 1), tables,
                                   error))
      return false;
  }
  if (prompt_split.device >= 0 &&
      !model->enable_prompt_split(prompt_split.device, prompt_split.first_layer, prompt_table, error)) {
    error = "gpu-mode peer: " + error;
    return false;
  }
  // Comes after the last step that can fail, so the caller never receives copies from a load that
  // was refused.
  plan.append(main_plan);
  if (prompt_split.device >= 0) plan.append(side_plan);
  return true;
}

// Expects the planned copies to have finished, since the conversions work on the loaded weights.
// The order is conversions on every part, then the prompt split, then sessions, then the KV pool.
model::Result Loaded::finish_load(const model::LoadRequest& request, model::SessionList& sessions) {
  if (!model) return model::Result::failed("qwen35: the model was not planned");
  core::DeviceScope scope(model->device);
  std::string error;
  if (!model->run_conversions(error)) return model::Result::failed(error);
  // Each further part converts its own weights with its own card current. The first part was
  // handled above under the outer scope.
  for (dense::Model* far = model->next_part; far != nullptr; far = far->next_part) {
    core::DeviceScope on(far->device);
    if (!far->run_conversions(error)) return model::Result::failed(error);
  }
  if (prompt_split.device >= 0) {
    if (!model->warm_prompt_split(error)) return model::Result::failed(error);
    core::print_prompt_split(kTag, {{prompt_split.device, prompt_split.first_layer, prompt_split.end_layer,
                                         prompt_split.host_memory != 0, prompt_split.bytes}});
  }
  const uint64_t reserve = static_cast<uint64_t>(std::max(request.vram_reserve_mib, 0)) << 20;
  // A slot count of zero or less still yields one session.
  const int32_t wanted = std::max(request.slots, 1);
  int32_t made = 0;
  // The first session is made without asking pool_fits, so a successful load has at least one.
  // Later ones stop quietly when the pool would get too small: with 4 slots and a refusal after 2,
  // the load succeeds with 2. A failure in make_session, however, fails the whole load.
  do {
    if (made > 0 && !model->pool_fits(reserve)) {
      platform::log_info(
          kTag,
          "%d slots of %d: the next would leave the KV pool short of one conversation of the whole "
          "context",
          made, request.slots);
      break;
    }
    std::unique_ptr<model::BatchSession> session = dense::make_session(*model, error);
    if (!session) return model::Result::failed(error);
    sessions.push_back(std::move(session));
    ++made;
  } while (made < wanted);
  // Runs once the loop has settled how many sessions share the pool, with the same reserve that
  // pool_fits was given.
  if (!model->size_kv_pool(reserve, error)) return model::Result::failed(error);
  return {};
}

}  // namespace trevik::models::qwen35
