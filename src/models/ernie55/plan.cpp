// The ernie55 load plan: the pack read, every dense weight placed on its card in the form the
// kernels read, the layer split, the context settled, and the sessions created.
#include <cuda_runtime.h>

#include <algorithm>

#include "models/ernie55/model.h"
#include "models/ernie55/session.h"
#include "pack/tensor_bytes.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::ernie55 {

namespace {

constexpr const char* kTag = "trevik ernie55";
// The embedding mapping starts at the tensor's offset rounded down to a multiple of this; the
// remainder is added back when embd_rows is set.
constexpr uint64_t kMapAlign = 65536;

// The length test keeps name.size() - tail.size() from wrapping: the tail is 19 characters, so a
// shorter name is turned down before the subtraction. Type 0 is F32, the one form the narrowing to
// BF16 below starts from.
bool is_router(const std::string& name, const PackTensor& t) {
  const std::string tail = "ffn_gate_inp.weight";
  return t.type == 0 && name.size() > 19 && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// The order of steps matters: read_pack fills cfg, plan_split settles split_cut and second_device,
// which weight placement reads, and free memory is measured after the dense weights are allocated,
// so the context is sized from what remains. Weight contents are queued in the load plan as copy
// items rather than copied here. Failures found here return code 2 with a message.
model::Result ErnieModel::plan(const model::LoadRequest& req, core::LoadPlan& plan, model::SessionList& sessions) {
  if (req.files.empty()) return {2, "ernie55: no model path"};
  const std::string& path = req.files[0];
  std::string error;
  if (!read_pack(path, cfg, error)) return {2, "ernie55: " + error};
  // The device current on the calling thread becomes the main card.
  cudaGetDevice(&main_device);

  facts = model::ModelFacts{};
  facts.arch = "ernie55";
  facts.layers = cfg.block_count;
  facts.hidden = cfg.n_embd;
  facts.vocab = cfg.n_vocab;
  facts.experts = cfg.n_expert;
  facts.experts_per_token = cfg.n_expert_used;
  facts.context = cfg.n_ctx_train;

  if (req.kv.empty() || req.kv == "fp8") {
    kv_fp16 = false;
  } else if (req.kv == "fp16") {
    kv_fp16 = true;
  } else {
    return {2, "ernie55: unsupported --kv '" + req.kv + "' (use fp8 or fp16)"};
  }
  pack_fd = platform::file_open_read(path);
  if (pack_fd < 0) return {2, "ernie55: cannot open " + path};
  const int32_t file = plan.fd_index(pack_fd);
  // At least one session, even for zero or negative slots; the division in free_on and
  // sessions.front() at the end depend on it.
  session_count = std::max(req.slots, 1);

  // plan_split may look at the request through this pointer. It is cleared before the result is
  // tested, so an error return leaves no pointer to the caller's request behind.
  planning_request = &req;
  const bool split_ok = plan_split(req.gpus, error);
  planning_request = nullptr;
  if (!split_ok) return {2, "ernie55: " + error};

  // Dense weights, in name order.
  uint64_t placed = 0;
  for (const auto& [name, t] : cfg.tensors) {
    // A table entry whose bytes are not its type and shape would be read as other weights.
    const uint64_t want = pack::tensor_bytes(t.type, t.shape);
    if (want != t.bytes)
      return {2, "ernie55: " + name + ": " + std::to_string(t.bytes) + " bytes where its type and shape make " +
                     std::to_string(want)};
    // The embedding table stays on the host: it is mapped from the file, and the continue below
    // keeps it out of tensors, the copy items and the placed total.
    if (name == "token_embd.weight") {
      if (t.type != 30 || t.shape.size() != 2 || t.shape[0] != static_cast<uint64_t>(cfg.n_embd))
        return {2, "ernie55: token_embd.weight is not BF16 [n_embd][vocab]"};
      // embedding_row reads any token of the vocabulary from this table.
      if (t.shape[1] < static_cast<uint64_t>(cfg.n_vocab))
        return {2, "ernie55: token_embd.weight holds " + std::to_string(t.shape[1]) + " rows, fewer than the " +
                       std::to_string(cfg.n_vocab) + " tokens of the vocabulary"};
      // With an offset of 200000 the mapping starts at 196608, the rows begin 3392 bytes into it,
      // and its length grows by those 3392 bytes.
      const uint64_t start = t.offset / kMapAlign * kMapAlign;
      std::string map_error;
      embd_map = platform::map_file_range(path, &map_error, {start, t.offset + t.bytes - start});
      if (!embd_map) return {2, "ernie55: cannot map token_embd.weight: " + map_error};
      // This points into embd_map, so it is valid only as long as that mapping is held.
      embd_rows = reinterpret_cast<const uint16_t*>(embd_map->data + (t.offset - start));
      continue;
    }
    const int layer = pack::layer_of_tensor_name(name);
    // With split_cut 30, layer 29 stays on the main card while layer 30 goes to the second, as
    // does a tensor whose layer number is negative.
    const bool second = split_cut > 0 && second_device >= 0 && (layer < 0 || layer >= split_cut);
    const int device = second ? second_device : main_device;
    int32_t type = static_cast<int32_t>(t.type);
    uint64_t card_bytes_of = t.bytes;
    uint8_t conversion = static_cast<uint8_t>(core::LoadConversion::copy);
    // Q8_0 packs 32 values into 34 bytes, hence the multiple of 32. A 2560 x 1000 output weight
    // shrinks from 5120000 bytes as BF16 to 2720000. One that fails these tests is copied in its
    // file form.
    if (name == "output.weight" && t.type == 30 && t.shape.size() == 2 && t.shape[0] % 32 == 0) {
      type = 8;
      card_bytes_of = t.shape[0] * t.shape[1] / 32 * 34;
      conversion = static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0);
    } else if (is_router(name, t)) {
      // A router is halved to BF16 only if read_f_tensor reports it exact; otherwise it stays F32
      // and is copied unchanged.
      bool exact = false;
      if (!read_f_tensor(pack_fd, t.offset, t.bytes, exact, error)) return {2, "ernie55: " + name + ": " + error};
      if (exact) {
        type = 30;
        card_bytes_of = t.bytes / 2;
        conversion = static_cast<uint8_t>(core::LoadConversion::f32_to_bf16);
      }
    }
    // The padding follows the type on the card, not the one in the file, so a converted output
    // weight gets the tail its Q8_0 form needs.
    uint64_t tail = 0;
    if (!t.shape.empty() && prefill::mmq::covers(type))
      tail = static_cast<uint64_t>(prefill::mmq::row_pad_bytes(type, static_cast<int64_t>(t.shape[0])));
    // cudaMalloc and cudaMemset act on the current device, so the scope has to cover both.
    core::DeviceScope scope(device);
    void* data = nullptr;
    if (cudaMalloc(&data, card_bytes_of + tail) != cudaSuccess) {
      // Reading the error also resets it, so a later check does not pick up this failure.
      cudaGetLastError();
      return {2, "ernie55: out of device memory loading " + name};
    }
    DeviceTensor& entry = tensors[name];
    entry.data = data;
    entry.type = type;
    entry.bytes = static_cast<int64_t>(card_bytes_of);
    entry.shape.assign(t.shape.begin(), t.shape.end());
    entry.card = device;
    // The copy item writes card_bytes_of bytes and never reaches the tail, so the tail is zeroed
    // here. entry.bytes leaves it out as well.
    if (tail != 0 && cudaMemset(static_cast<uint8_t*>(data) + card_bytes_of, 0, tail) != cudaSuccess) {
      cudaGetLastError();
      return {2, "ernie55: failed to zero read-past tail of " + name};
    }
    core::CopyItem item;
    item.file = file;
    item.source_offset = t.offset;
    // Length counts bytes in the file and output_bytes those on the card; they differ when a
    // conversion applies.
    item.length = t.bytes;
    item.device_destination = reinterpret_cast<uint64_t>(data);
    item.destination_device = device;
    item.conversion = conversion;
    item.output_bytes = card_bytes_of;
    plan.add_item(item);
    placed += card_bytes_of;
  }

  // The drafter.
  if (wants_drafter(req)) {
    // A negative count asks for an automatic choice; others are capped at 128, and 0 stays 0.
    const int32_t experts = req.draft_experts < 0 ? auto_drafter_experts(*this, req) : std::min(req.draft_experts, 128);
    dspark = Dspark::load(*this, file, plan, session_count, experts, error);
    if (!dspark) return {2, error};
    dspark_loaded = true;
    platform::log_info(kTag,
                       "dspark drafter: %d stages, block=%d, gpu-cache=%d/stage, %.2f GiB GPU %d + %.2f GiB RAM, "
                       "windows <= %d (--spec 0: off)",
                       dspark->stage_count(), dspark->block_size(), experts,
                       static_cast<double>(dspark->device_bytes()) / 1073741824.0, dspark->device(),
                       static_cast<double>(dspark->host_bytes()) / 1073741824.0,
                       std::min(dspark->block_size() + 1, req.spec));
  }

  // The context, checked on every card against its share of free memory.
  const int ratio = first_ratio(cfg);
  const int64_t want = req.max_context < 1 ? 8192 : req.max_context;
  const auto check_layers = [&](int first, int end, uint64_t free_per_session) {
    int hca = 0, mla = 0;
    // The conditional picks which counter to increment, so each layer in [first, end) is counted
    // exactly once.
    for (int l = first; l < end; ++l) (is_mla_layer(cfg, l) ? mla : hca) += 1;
    return check_context(want, cfg.n_ctx_train, free_per_session, hca, mla, ratio, cfg.key_length,
                         cfg.mla_kv_lora_rank, cfg.mla_qk_rope_dim, cfg.indexer_key_length, kv_fp16, session_count);
  };
  // Gives one session's share: 24 GiB free with 4 sessions is 6 GiB. A failed query counts as no
  // free memory.
  const auto free_on = [&](int device) -> uint64_t {
    core::DeviceScope scope(device);
    size_t free = 0, total = 0;
    if (cudaMemGetInfo(&free, &total) != cudaSuccess) {
      cudaGetLastError();
      free = 0;
    }
    return free / static_cast<uint64_t>(session_count);
  };
  // Without a split, or with diag_same set, the whole layer range is checked against the main
  // card.
  if (split_cut < 1 || req.gpus.diag_same) {
    const ContextCheck c = check_layers(0, cfg.block_count, free_on(main_device));
    if (!c.error.empty()) return {2, "ernie55: " + c.error};
    context_limit = c.context;
  } else {
    // Both cards must hold the same context for their own layers, so the smaller limit wins: 32768
    // and 16384 give 16384.
    int64_t context = 0;
    for (int card = 0; card < 2; ++card) {
      const int device = card == 1 && second_device >= 0 ? second_device : main_device;
      const ContextCheck c = card == 0 ? check_layers(0, split_cut, free_on(device))
                                       : check_layers(split_cut, cfg.block_count, free_on(device));
      if (!c.error.empty()) return {2, "ernie55: card " + std::to_string(card) + ": " + c.error};
      context = card == 0 ? c.context : std::min(context, c.context);
    }
    context_limit = context;
  }
  const int mla = count_mla_layers(cfg.compress_ratios);
  platform::log_info(kTag, "%zu dense tensors (%.2f GiB on GPU %d), ctx=%lld, kv=%s, %d HCA + %d MLA-DSA",
                     tensors.size(), static_cast<double>(placed) / 1073741824.0, main_device,
                     static_cast<long long>(context_limit), kv_fp16 ? "fp16" : "fp8", cfg.block_count - mla, mla);

  // These members are set before make_session, which receives this model. loading_plan points at
  // the caller's object, so it is reset on both ways out.
  request = req;
  model_path = path;
  gpus = req.gpus;
  loading_plan = &plan;
  for (int i = 0; i < session_count; ++i) {
    std::unique_ptr<model::ModelSession> s = make_session(*this, error);
    if (!s) {
      loading_plan = nullptr;
      // Searching from position 0 tests for the prefix, so a message that already carries it does
      // not get it twice.
      return {2, error.rfind("ernie55: ", 0) == 0 ? error : "ernie55: " + error};
    }
    sessions.push_back(std::move(s));
  }
  // Only the first session is settled, while loading_plan is still set, and its result becomes the
  // result of the whole plan.
  model::Result settled = sessions.front()->settle();
  loading_plan = nullptr;
  return settled;
}

}  // namespace trevik::models::ernie55
