/*
 * Loads a model pack onto one card or a pair of cards and owns what the sessions share: dense
 * tensors, expert tiers, drafter, image encoder, Engram reader and pack descriptor. plan() runs
 * place_weights(), which allocates device memory and queues file copies in the load plan, then
 * builds the sessions and divides the remaining memory into pool budgets. finish_load() follows
 * with the expert tiers, the drafter's head screen and the locking of a table held in RAM.
 * tier_spec() reads state that place_weights() leaves behind, so it has to come after it. State
 * kept per card is indexed by part: 0 is the main card, 1 the second card of a split.
 */
#include "models/hy4flash/model.h"

#include <cuda_runtime.h>

#include <chrono>
#include <cstring>

#include "core/expert_pool_workers.h"
#include "models/hy4flash/context.h"
#include "models/hy4flash/experts.h"
#include "models/hy4flash/session.h"
#include "models/hy4flash/tensor_check.h"
#include "ngram/ple_rows.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";
constexpr uint64_t kMiB = 1048576ull;

model::Result failed(const std::string& message) { return {model::Result::kFailed, "hy4flash: " + message}; }

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The index stays 0 when the query fails, so callers that restore the device afterwards always
// have a value to set.
int current_device() {
  int d = 0;
  cudaGetDevice(&d);
  return d;
}

}  // namespace

// Teardown follows the borrowing. The drafter goes first because its lm_head points into the
// output.weight allocation freed further down. In each part the hooks go before the tier. The pack
// descriptor, which tier_spec() hands to the tiers, is closed after they are gone. The caller's
// current device is put back at the end.
Hy4Model::~Hy4Model() {
  const int previous = current_device();
  if (dfly) {
    cudaSetDevice(dfly->card);
    dfly.reset();
  }
  cudaSetDevice(main_card);
  vision.release_work();
  for (int part = 0; part < 2; ++part) {
    // Both parts are visited even without a split; a negative second_card then falls back to the
    // main card, so an empty part 1 never selects an invalid device.
    cudaSetDevice(part == 0 || split.second_card < 0 ? main_card : split.second_card);
    scratch[part].reset();
    tiers[part].hooks.reset();
    tiers[part].tier.reset();
    if (tiers[part].in_rows != nullptr) cudaFreeHost(tiers[part].in_rows);
    if (tiers[part].out_rows != nullptr) cudaFreeHost(tiers[part].out_rows);
    tiers[part].in_rows = tiers[part].out_rows = nullptr;
  }
  for (auto& [name, t] : dense) {
    cudaSetDevice(t.card);
    cudaFree(t.data);
  }
  // Drops an error left by the frees above, so that the next CUDA check in the process does not
  // report it as its own.
  cudaGetLastError();
  if (pack_fd >= 0) platform::file_close(pack_fd);
  cudaSetDevice(previous);
}

// The pointer refers to the map's own entry and is null for an unknown name; callers borrow it and
// must not free its data.
const Hy4Tensor* Hy4Model::tensor(const std::string& name) const {
  auto it = dense.find(name);
  return it == dense.end() ? nullptr : &it->second;
}

const Hy4Tensor* Hy4Model::layer_tensor(int layer, const char* name) const {
  return tensor("blk." + std::to_string(layer) + "." + name);
}

// Decodes one token's row from the host copy filled by the load plan, so no device access is
// needed. It returns false for a token outside the vocabulary, a row past the end of the buffer or
// a type other than 30 (BF16) and 8 (Q8_0); these checks come before the first write to `out`.
bool Hy4Model::embedding_row(int32_t token, float* out) const {
  const Hy4Params& hp = pack.hp;
  if (token < 0 || token >= hp.n_vocab || hp.n_embd <= 0) return false;
  const uint64_t E = static_cast<uint64_t>(hp.n_embd);
  if (embd_type == 30) {
    const uint64_t at = static_cast<uint64_t>(token) * E * 2;
    if (at + E * 2 > embd_rows.size()) return false;
    for (uint64_t i = 0; i < E; ++i) {
      uint16_t h;
      std::memcpy(&h, embd_rows.data() + at + 2 * i, 2);
      // A BF16 value is the upper half of a float, so shifting it up by 16 bits widens it exactly:
      // 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy calls avoid assuming any alignment of
      // the byte buffer.
      const uint32_t bits = static_cast<uint32_t>(h) << 16;
      std::memcpy(out + i, &bits, 4);
    }
    return true;
  }
  if (embd_type == 8 && E >= 32) {
    // A Q8_0 block packs 32 values into 34 bytes, a 2-byte scale and 32 signed bytes. A width of
    // 3072 thus gives 96 blocks and rows of 3264 bytes.
    const uint64_t row = E / 32 * 34;
    const uint64_t at = static_cast<uint64_t>(token) * row;
    if (at + row > embd_rows.size()) return false;
    for (uint64_t b = 0; b < E / 32; ++b) ngram::q8_0_block_to_f32(embd_rows.data() + at + b * 34, out + b * 32);
    return true;
  }
  return false;
}

uint64_t Hy4Model::expert_blob_stride() const { return hy4flash::expert_blob_stride(pack.hp.expert_layout); }

// Describes the expert tier of part k, covering the routed layers that the split gives to that
// part. It reads the pack, the split, the saved request, pack_path, pack_fd and cards, the last of
// which are set only at the end of place_weights().
core::ExpertTierSpec Hy4Model::tier_spec(int k) {
  const Hy4Params& hp = pack.hp;
  core::ExpertTierSpec s;
  s.tag = kTag;
  s.name = "hy4flash";
  const int32_t first = split.moe_first[k], count = split.moe_count[k];
  s.layers = count;
  // `l` is the layer number in the whole model, which indexes expert_layout and swiglu_clamp; the
  // entries appended here count from 0 within the part.
  for (int32_t l = first; l < first + count; ++l) {
    const Hy4ExpertLayer& e = hp.expert_layout[static_cast<size_t>(l)];
    core::ExpertLayerEntry entry;
    entry.gate_type = e.gate_type;
    entry.down_type = e.down_type;
    entry.offset = e.offset;
    entry.blob_bytes = e.blob_bytes;
    entry.swiglu_limit = hp.swiglu_clamp[static_cast<size_t>(l)];
    s.layer_entries.push_back(entry);
  }
  s.experts = hp.expert_count;
  s.top_k = hp.expert_used;
  s.hidden = hp.expert_latent;
  s.intermediate = hp.expert_ffn_length;
  s.experts_path = pack_path;
  s.experts_fd = pack_fd;
  s.experts_section = hp.experts_section;
  // In a split, each tier is given a list holding just its own card, so neither tier plans for the
  // other's memory. Without a split, one tier gets the full card list.
  if (is_split()) {
    s.gpus = core::GpuCards{};
    s.gpus.mode = 0;
    core::GpuCardEntry entry;
    entry.cuda = k == 0 ? main_card : split.second_card;
    s.gpus.cards.push_back(entry);
  } else {
    s.gpus = cards;
  }
  s.diag_tier_ram = request.diag_tier_ram;
  s.diag_tier_vram = request.diag_tier_vram;
  s.diag_tier_frozen = request.diag_tier_frozen ? 1 : 0;
  // A negative request counts as 0. An explicitly set reserve is taken as given, otherwise it is
  // raised to a floor: on an unsplit model 800 MiB becomes 1536 when not set explicitly, and stays
  // 800 when it is.
  const int32_t asked = request.vram_reserve_mib < 0 ? 0 : request.vram_reserve_mib;
  s.vram_reserve_mib = request.vram_reserve_set ? asked : std::max(asked, is_split() ? 512 : 1536);
  s.peer_reserve_mib = request.peer_reserve_mib;
  s.expert_cache = request.expert_cache;
  s.resident_budget = request.resident_budget;
  s.pool_workers = request.pool_workers;
  s.pool_affinity = request.pool_affinity;
  s.pool_affinity_set = request.pool_affinity_set ? 1 : 0;
  if (is_split()) {
    // The first call creates the CPU pool and the call for the other part reuses it, so the two
    // tiers share one set of worker threads instead of competing with two.
    if (!cpu_pool) {
      const int32_t mode = request.pool_affinity_set ? request.pool_affinity : 2;
      cpu_pool = std::make_shared<kernels::cpu::ExpertPool>(
          core::expert_pool_workers(request.pool_workers, request.pool_affinity_set, mode), mode);
    }
    s.pool = cpu_pool;
    // Both numbers count routed layers only, leaving out the leading dense ones, so a tier can
    // place its layers within the whole model.
    s.model_layers = hp.layers - hp.leading_dense;
    s.first_layer = first - hp.leading_dense;
  }
  s.expert_profile = request.expert_profile;
  s.miss_threshold = 2;
  s.promotions_per_token = 128;
  s.use_margin = 2;
  s.use_halving_tokens = 256;
  const int32_t routed = hp.layers - hp.leading_dense;
  // The weight table has one entry per routed layer of the full model. A part holding them all
  // takes the whole table; a smaller part takes its slice. With 1 leading dense layer and a part
  // starting at layer 21, the slice starts at entry 20. Any other shape leaves the weights unset.
  if (hp.expert_count == kWeightedExperts) {
    if (count == kWeightedRoutedLayers) {
      s.layer_weights.assign(kExpertLayerWeights, kExpertLayerWeights + kWeightedRoutedLayers);
    } else if (routed == kWeightedRoutedLayers && count >= 1 && count < kWeightedRoutedLayers) {
      const int32_t at = first - hp.leading_dense;
      s.layer_weights.assign(kExpertLayerWeights + at, kExpertLayerWeights + at + count);
    }
  }
  s.vram_segment_bytes = 268435456ull;
  ngram::PleReader* reader = engram.get();
  // The callback captures the reader's raw pointer and asks for its size at each call, while
  // host_bytes below is a snapshot. The Engram reader therefore has to be opened before this spec
  // is built, and has to outlive the use of the callback.
  s.held_host_bytes = [reader]() -> uint64_t { return reader != nullptr ? reader->ram_bytes() : 0; };
  s.host_bytes = reader != nullptr ? reader->ram_bytes() : 0;
  s.largest_blob = expert_blob_stride();
  s.peer_chunk_tokens = 32768;
  s.route_tail_skip = request.route_tail_skip;
  s.route_prior = request.route_prior;
  return s;
}

std::string Hy4Model::card_text(int32_t card) {
  if (card < 0) return "";
  if (is_split()) return SplitHooks::card_text(static_cast<size_t>(card));
  if (!tiers[0].hooks) return "";
  return tiers[0].hooks->card_text(static_cast<uint64_t>(card));
}

model::PeerHooks* Hy4Model::peer_hooks() {
  if (is_split()) return nullptr;
  return tiers[0].hooks.get();
}

// A drafter whose size cannot be determined does not fail here: drafter_bytes keeps its default
// and the error text is dropped. The callback measures free memory on the card it is asked about,
// and a failed query counts as 0 bytes free.
model::SplitSpec Hy4Model::split_spec(const core::GpuCards& gpus) {
  SplitRequest q;
  const model::LoadRequest& r = active_request_ != nullptr ? *active_request_ : request;
  q.max_context = r.max_context;
  q.kv = r.kv;
  q.drafter = r.use_drafter;
  q.diag_cut = gpus.diag_cut > 0;
  if (q.drafter) {
    std::string error;
    uint64_t bytes = 0;
    if (dfly_drafter_bytes(pack, bytes, error)) q.drafter_bytes = bytes;
  }
  return split.spec(pack.hp, gpus, q, [](int32_t cuda) -> uint64_t {
    core::DeviceScope scope(cuda);
    size_t free = 0, total = 0;
    return core::cuda_mem_get_info(free, total) == 0 ? free : 0;
  });
}

// With a drafter, the two target layer lists are joined into one before being passed on; without
// one, a null pointer is passed. A failure to read the lists ends the placement with its error.
bool Hy4Model::place_split(const std::vector<int32_t>& starts, const std::vector<int32_t>& devices,
                           std::string& error) {
  const model::LoadRequest& r = active_request_ != nullptr ? *active_request_ : request;
  std::vector<int32_t> kv, ix;
  if (r.use_drafter) {
    if (!dfly_target_layers(pack, kv, ix, error)) return false;
    kv.insert(kv.end(), ix.begin(), ix.end());
  }
  return split.place(pack.hp, starts, devices, split_plan.needs, r.use_drafter ? &kv : nullptr, main_card, error);
}

// Validates the request and the pack, settles the split, then allocates the dense tensors and
// queues their copies. Device memory taken so far is what the later context sizing must see, so
// that step follows the tensors and the drafter. An early failure may leave a partly filled model,
// whose recorded allocations and open descriptor are released by the destructor.
model::Result Hy4Model::place_weights(const model::LoadRequest& q, model::LoadPlan& P) {
  if (q.files.empty()) return failed("no model path");
  const std::string& path = q.files.front();
  if (!q.ple_io.empty() && q.ple_io != "direct" && q.ple_io != "ram")
    return failed("--ple-io " + q.ple_io + ": direct or ram");
  std::string error;
  if (!read_hy4_pack(path, pack, error)) return failed(error);
  const Hy4Params& hp = pack.hp;
  if (!check_block_tensors(hp, error)) return failed(error);
  // The device current at load time becomes the main card; later steps select it explicitly.
  main_card = current_device();
  split.whole(hp);

  facts.arch = "hy4flash";
  facts.vocab = hp.n_vocab;
  facts.layers = hp.layers;
  facts.hidden = hp.n_embd;
  facts.experts = hp.expert_count;
  facts.experts_per_token = hp.expert_used;
  facts.context = hp.context_length;

  diag_dir = q.diag_dump;
  if (!diag_dir.empty()) platform::log_info(kTag, "--diag-dump: each layer's streams to %s", diag_dir.c_str());
  pack_fd = platform::file_open_read(path);
  if (pack_fd < 0) return failed("cannot open " + path);
  const int32_t file = P.file_index(path);
  kv_fp8 = q.kv == "fp8";
  kv_f32 = q.kv == "f32";
  chunk_setting = std::max(q.diag_rows, 0);

  // The request is copied because tier_spec() and size_pools() read it later. active_request_ is
  // set only while the split is being planned, and is cleared on both the failing and the
  // successful path.
  request = q;
  active_request_ = &request;
  if (q.gpus.mode == core::kGpuModeSplit && q.gpus.cards.size() > 1 && q.expert_cache > 0) {
    active_request_ = nullptr;
    return failed("gpu-mode split does not run --expert-cache (both cards would cap their tiers)");
  }
  if (!plan_split(q.gpus, error)) {
    active_request_ = nullptr;
    return failed(error);
  }
  active_request_ = nullptr;

  // The dense tensors, each on the card of its layer.
  const bool split_model = is_split();
  for (const auto& [name, t] : hp.tensors) {
    if (name == "per_layer_token_embd.weight") continue;
    if (name == "token_embd.weight") {
      const uint64_t E = static_cast<uint64_t>(hp.n_embd), V = static_cast<uint64_t>(hp.n_vocab);
      const uint64_t row = t.type == 30 ? E * 2 : t.type == 8 ? E / 32 * 34 : 0;
      // More rows than the vocabulary are accepted, fewer are not, and the byte count must cover
      // every token's row. A type other than BF16 or Q8_0 gives row 0 and is refused here.
      if (row == 0 || t.shape.size() != 2 || t.shape[0] != E || t.shape[1] < V || t.bytes < row * V)
        return failed("token_embd.weight is not Q8_0 or BF16 [n_embd][vocab]");
      // The buffer gets its final size before its address goes into the copy item. Resizing it
      // before the plan's copies have run would leave that item pointing at freed memory.
      embd_rows.assign(static_cast<size_t>(t.bytes), 0);
      embd_type = static_cast<int32_t>(t.type);
      core::CopyItem item;
      item.file = file;
      item.source_offset = t.offset;
      item.length = t.bytes;
      item.host_destination = embd_rows.data();
      item.output_bytes = t.bytes;
      P.add_item(item);
      continue;
    }
    int32_t type = static_cast<int32_t>(t.type);
    uint64_t bytes = t.bytes;
    core::LoadConversion conversion = core::LoadConversion::copy;
    if (name == "output.weight") {
      if (t.type != 30 || t.shape.size() != 2 || t.shape[0] % 32 != 0)
        return failed("output.weight is not BF16 rows of whole Q8_0 blocks");
      // From here `bytes` is the size on the device, while t.bytes remains the size in the file.
      // For 3072 values a row shrinks from 6144 bytes of BF16 to 96 x 34 = 3264 bytes of Q8_0.
      type = 8;
      bytes = t.shape[1] * (t.shape[0] / 32) * 34;
      conversion = core::LoadConversion::bf16_to_q8_0;
    } else if (t.type == 0 && name.size() >= 20 && ends_with(name, "ffn_gate_inp.weight")) {
      type = 30;
      bytes = t.bytes / 2;
      conversion = core::LoadConversion::f32_to_bf16;
    }
    const int layer = pack::layer_of_tensor_name(name);
    // Tensors with a negative layer number go to the second card in a split, next to the final
    // layers. With split_layer 20, layer 19 stays on the main card and layer 20 goes to the
    // second.
    const int32_t card = split_model && (layer < 0 || layer >= split.split_layer) ? split.second_card : main_card;
    // For the types the mmq kernels cover, the allocation is extended by a row pad. The pad is
    // zeroed here because the queued copy writes only `bytes`; neither the tensor record nor
    // device_bytes counts it.
    const uint64_t pad =
        !t.shape.empty() && prefill::mmq::covers(type)
            ? static_cast<uint64_t>(prefill::mmq::row_pad_bytes(type, static_cast<int64_t>(t.shape[0])))
            : 0;
    void* data = nullptr;
    {
      core::DeviceScope scope(card);
      if (cudaMalloc(&data, bytes + pad) != cudaSuccess) {
        cudaGetLastError();
        return failed("out of device memory loading " + name);
      }
      if (pad != 0 && cudaMemset(static_cast<uint8_t*>(data) + bytes, 0, pad) != cudaSuccess) {
        cudaGetLastError();
        // The pointer is not yet in `dense`, so the destructor would not find it and it has to be
        // freed here.
        cudaFree(data);
        return failed("cannot clear the tail of " + name);
      }
    }
    core::CopyItem item;
    item.file = file;
    item.source_offset = t.offset;
    // `length` counts bytes read from the file and output_bytes those written to the card; they
    // differ when a conversion changes the type.
    item.length = t.bytes;
    item.device_destination = reinterpret_cast<uint64_t>(data);
    item.destination_device = card;
    item.conversion = static_cast<uint8_t>(conversion);
    item.output_bytes = bytes;
    P.add_item(item);
    Hy4Tensor record{data, type, bytes, card, {}};
    for (uint64_t d : t.shape) record.shape.push_back(static_cast<int64_t>(d));
    // From this point the map owns the allocation, and records the card it has to be freed on.
    dense[name] = std::move(record);
    device_bytes += bytes;
  }

  draft_length = q.spec;
  if (q.use_drafter) {
    model::Result r = load_dfly_drafter(pack, P, file, last_card(), dfly);
    if (r.code != 0) return r;
    if (dfly) {
      const Hy4Tensor* head = tensor("output.weight");
      if (head == nullptr) return failed("pack has no output.weight tensor");
      // The drafter borrows the model's output head rather than holding its own copy. The lookup
      // has to follow the tensor loop, which creates the entry.
      dfly->lm_head = head->data;
    }
  }
  if (q.vision) {
    std::string why;
    if (!vision.load(hp.mmproj_section, static_cast<int>(hp.n_embd), why)) return failed("vision: " + why);
    platform::log_info(kTag,
                       "image encoder staged: %.0f MiB of weights in pinned memory, an image borrows the expert "
                       "tier's slots while it is read",
                       static_cast<double>(vision.device_bytes()) / kMiB);
  }

  // The context every session may hold.
  const int64_t wanted = q.max_context < 1 ? 8192 : q.max_context;
  // When both parts of a split sit on the same card, sizing them separately would count the same
  // free memory twice, so that case is sized as one card with all the indexed layers.
  if (!split_model || q.gpus.diag_same) {
    size_t free = 0, total = 0;
    core::cuda_mem_get_info(free, total);
    const ContextSize c = size_context(wanted, hp.context_length, free, indexed_layer_count(hp), kv_fp8);
    if (!c.message.empty()) return failed(c.message);
    max_context_ = c.context;
  } else {
    int64_t smallest = 0;
    for (int part = 0; part < 2; ++part) {
      core::DeviceScope scope(part == 0 ? main_card : split.second_card);
      size_t free = 0, total = 0;
      core::cuda_mem_get_info(free, total);
      const int32_t first = part == 0 ? 0 : split.split_layer;
      const int32_t count = part == 0 ? split.split_layer : hp.layers - split.split_layer;
      const ContextSize c = size_context(wanted, hp.context_length, free, indexed_layer_count(hp, first, count), kv_fp8);
      if (!c.message.empty()) return {model::Result::kFailed, "hy4flash: card " + std::to_string(part) + ": " + c.message};
      // A session spans both cards, so the card with less room decides: contexts of 32768 and
      // 16384 give 16384.
      smallest = part == 0 ? c.context : std::min(smallest, c.context);
    }
    max_context_ = smallest;
  }
  platform::log_info(kTag, "%zu dense tensors, %.2f GiB on the GPU", dense.size(),
                     static_cast<double>(device_bytes) / 1073741824.0);

  // The Engram table.
  if (hp.has_engram) {
    engram = std::make_unique<ngram::PleReader>();
    const uint64_t offset = static_cast<uint64_t>(hp.engram_offset);
    const bool ok = q.ple_io == "ram"
                        ? engram->open_ram(path, offset, hp.engram_rows, error, hp.engram_row_bytes, false)
                        : engram->open_direct(path, offset, hp.engram_rows, 256, 1048576, error, hp.engram_row_bytes);
    if (!ok) return failed(error);
  }
  pack_path = path;
  cards = q.gpus;
  return {};
}

// Sets each part's pool budget to the free memory less the reserve and a further 1536 MiB, or to 0
// when less than that is free. With 24000 MiB free on an unsplit model and no reserve requested,
// 1536 + 1536 is kept and 20928 MiB remain. The reserve follows the same rule as in tier_spec(),
// and the two should change together.
model::Result Hy4Model::size_pools() {
  const int parts = is_split() ? 2 : 1;
  for (int part = 0; part < parts; ++part) {
    core::DeviceScope scope(part == 0 ? main_card : split.second_card);
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) return failed("cannot query the free device memory");
    const int64_t asked = request.vram_reserve_mib < 0 ? 0 : request.vram_reserve_mib;
    const int64_t reserve = request.vram_reserve_set ? asked : std::max<int64_t>(asked, is_split() ? 512 : 1536);
    const uint64_t kept = static_cast<uint64_t>(reserve + 1536) * kMiB;
    pool_budget[part] = free > kept ? free - kept : 0;
  }
  return {};
}

// The first session is built and settled before the others, so that the memory taken by the
// additional ones can be measured and charged to the pools. At least one session is made, even
// when q.slots is below 1.
model::Result Hy4Model::plan(const model::LoadRequest& q, model::LoadPlan& P, model::SessionList& sessions) {
  model::Result r = place_weights(q, P);
  if (r.code != 0) return r;
  plan_active = &P;
  // plan_active points at the caller's plan, which may not outlive this call. The guard nulls it
  // on every return path, including the early failures below.
  struct ClearPlan {
    model::LoadPlan*& p;
    ~ClearPlan() { p = nullptr; }
  } clear{plan_active};
  std::string error;
  std::unique_ptr<model::ModelSession> first = make_session(*this, error);
  if (!first) return failed(error);
  sessions.push_back(std::move(first));
  r = size_pools();
  if (r.code != 0) return r;
  const int parts = is_split() ? 2 : 1;
  // The limits are in place before settle() runs on the first session.
  for (int part = 0; part < parts; ++part) kv_pools[part].limit.store(pool_budget[part]);
  r = sessions.front()->settle();
  uint64_t before[2] = {0, 0};
  for (int part = 0; part < parts && r.code == 0; ++part) {
    core::DeviceScope scope(part == 0 ? main_card : split.second_card);
    size_t free = 0, total = 0;
    if (core::cuda_mem_get_info(free, total) != 0) return failed("cannot query the free device memory");
    // Taken after the first session has settled, so the later difference covers only what happens
    // while the further sessions are made.
    before[part] = free;
  }
  const size_t wanted = static_cast<size_t>(q.slots < 1 ? 1 : q.slots);
  while (r.code == 0 && sessions.size() < wanted) {
    std::unique_ptr<model::ModelSession> s = make_session(*this, error);
    if (!s) return failed(error);
    sessions.push_back(std::move(s));
  }
  if (r.code == 0 && sessions.size() >= 2) {
    for (int part = 0; part < parts; ++part) {
      core::DeviceScope scope(part == 0 ? main_card : split.second_card);
      size_t free = 0, total = 0;
      if (core::cuda_mem_get_info(free, total) != 0) return failed("cannot query the free device memory");
      // If free memory grew in the meantime, the difference is taken as 0 instead of wrapping
      // around as an unsigned value. A budget of 20928 MiB with 1500 MiB taken becomes 19428, and
      // the lowered limit replaces the one stored earlier.
      const uint64_t taken = before[part] > free ? before[part] - free : 0;
      pool_budget[part] = pool_budget[part] > taken ? pool_budget[part] - taken : 0;
      kv_pools[part].limit.store(pool_budget[part]);
    }
  }
  return r;
}

// Runs the steps that need a particular card current, and restores the caller's device before
// looking at each result, so a failure does not leave another card selected. A part without a tier
// is skipped.
model::Result Hy4Model::finish_load(const model::LoadRequest& q, model::SessionList& sessions) {
  (void)q;
  (void)sessions;
  const int previous = current_device();
  for (int part = 0; part < 2; ++part) {
    if (!tiers[part].tier) continue;
    cudaSetDevice(part == 0 || split.second_card < 0 ? main_card : split.second_card);
    std::string error;
    const bool ok = tiers[part].tier->load_experts(error);
    cudaSetDevice(previous);
    if (!ok) return failed(error);
  }
  if (dfly) {
    std::string error;
    cudaSetDevice(last_card());
    const bool ok = dfly->pack_head_screen(nullptr, error);
    cudaSetDevice(previous);
    if (!ok) return failed(error);
  }
  // Failing to lock the table in RAM does not fail the load; the log line just says that it is
  // loaded but not locked.
  if (engram && engram->ram_bytes() > 0) {
    const auto start = std::chrono::steady_clock::now();
    engram->lock_ram();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    platform::log_info(kTag, "Engram table %.2f GiB %s (--ple-io ram) in %.1f s",
                       static_cast<double>(engram->ram_bytes()) / 1073741824.0,
                       engram->locked() ? "locked in RAM" : "loaded (not locked)", seconds);
  }
  return {};
}

}  // namespace trevik::models::hy4flash
