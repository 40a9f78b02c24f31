#include "models/deepseek41/model.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>

#include "kernels/cpu/block_format.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/engram_rows.h"
#include "models/deepseek41/kernels/attn_index.h"
#include "pack/model_identity.h"
#include "platform/file.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"
#include "prefill/mmq/mmq_bytes.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr const char* kTag = "trevik deepseek41";
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr int32_t kCacheLayers[] = {2, 8, 14, 20};
constexpr uint64_t kPositionBytes = 72;

bool is_router(const std::string& name) { return name.find("ffn_gate_inp.weight") != std::string::npos; }

bool is_embedding_table(const std::string& name) {
  return name == "token_embd.weight" || name == "per_layer_token_embd.weight";
}


}  // namespace

uint64_t session_fixed_bytes(bool fp16) {
  namespace mmq = prefill::mmq;
  const uint64_t q8 = std::max({mmq::q8_1_bytes(1024, 5120), mmq::q8_1_bytes(1024, 1280),
                                mmq::q8_1_bytes(8192, 4096), mmq::q8_1_bytes(1024, 8192), uint64_t{65536}});
  const uint64_t stage = fp16 ? 1152 * 1024 : 1152 * 528;
  return q8 + 2 * kMiB + 5 * kMiB + 128 * kMiB + 128 * kMiB + 32 * kMiB + 4096 + stage + 256 +
         static_cast<uint64_t>(compress_batch_scratch_bytes(1024)) + 160 * kMiB + 2 * 32832;
}

int64_t gpu_tensor_bytes(const std::string& name, const pack::TensorInfo& info) {
  if (is_embedding_table(name)) return 0;
  if (info.type == 30 && is_router(name)) return 2 * static_cast<int64_t>(info.bytes);
  return static_cast<int64_t>(info.bytes);
}

const DeviceTensor* tensor(const DsModel& model, const std::string& name) {
  const auto it = model.device_tensors.find(name);
  return it == model.device_tensors.end() ? nullptr : &it->second;
}

const DeviceTensor* layer_tensor(const DsModel& model, int32_t layer, const char* suffix) {
  return tensor(model, "blk." + std::to_string(layer) + "." + suffix);
}

uint64_t DsGeometry::workspace_bytes(uint64_t n) const {
  const uint64_t used = experts_used;
  uint64_t b = n * used;
  if (b < used * 1024) b = used * 1024;
  if (b > 16384) b = 16384;
  const uint64_t per_row = 36 * width / 32 + 64 +
                           4 * ((width + 2) * used + (c24 + 1) * c8 + 3 * c24 + 11 * width + engram_values + experts) +
                           row_bytes + engram_row_bytes;
  return n * per_row + 8 * (b * (expert_ffn + 1) + 8 * largest_blob) + 36 * b * expert_ffn / 32 + 36 * b * width / 32 +
         session_fixed;
}

DsGeometry geometry(const DsModel& m) {
  const DsPack& p = m.pack;
  DsGeometry g;
  g.width = static_cast<uint64_t>(p.width);
  g.experts_used = static_cast<uint64_t>(p.experts_used);
  g.experts = static_cast<uint64_t>(p.experts);
  g.expert_ffn = static_cast<uint64_t>(p.expert_ffn);
  const uint64_t heads = static_cast<uint64_t>(p.engram.ngram_size - 1) * static_cast<uint64_t>(p.engram.heads_per_ngram);
  g.engram_values = heads * 256;
  g.engram_row_bytes = heads * p.engram.row_bytes;
  for (const LayerExperts& e : p.layer_experts)
    g.largest_blob = std::max<uint64_t>(g.largest_blob, static_cast<uint64_t>(e.blob_bytes));
  g.session_fixed = session_fixed_bytes(m.kv_fp16);
  return g;
}

bool read_embedding_row(const DsModel& m, int32_t id, std::vector<float>& out, std::string& error) {
  const pack::TensorInfo* t = m.pack.find_tensor("token_embd.weight");
  if (t == nullptr || (t->type != 8 && t->type != 13 && t->type != 14) || t->shape.size() != 2) {
    error = "token_embd.weight is missing or not Q5_K, Q6_K or Q8_0";
    return false;
  }
  if (id < 0 || static_cast<uint64_t>(id) >= t->shape[1]) {
    error = "token id out of range";
    return false;
  }
  const uint64_t width = t->shape[0];
  const uint64_t row = t->type == 8 ? width / 32 * 34 : width / 256 * (t->type == 13 ? 176 : 210);
  std::vector<uint8_t> bytes(row);
  if (!platform::file_read_exact_at(m.pack_fd, bytes.data(), row, t->offset + static_cast<uint64_t>(id) * row)) {
    error = "cannot read the embedding row";
    return false;
  }
  out.assign(width, 0.0f);
  const kernels::cpu::BlockFormat* f = kernels::cpu::block_format(t->type);
  const uint64_t block = f->values_per_block;
  if (t->type == 8 || width >= 256)
    for (uint64_t k = 0; k < width / block; ++k)
      f->to_float(bytes.data() + k * f->bytes_per_block, out.data() + k * block, static_cast<int64_t>(block));
  return true;
}

DsModel::DsModel() = default;

DsModel::~DsModel() {
  for (auto& [name, t] : device_tensors) {
    core::DeviceScope scope(t.device);
    cudaFree(t.ptr);
  }
  if (pack_fd >= 0) platform::file_close(pack_fd);
  if (pack_fd2 >= 0) platform::file_close(pack_fd2);
  engram_reader.reset();
  encoder_handle.reset();
}

int32_t DsModel::card_device(int32_t card) const {
  if (card == 1) return second_device >= 0 ? second_device : main_device;
  return main_device;
}

std::string DsModel::card_text(int32_t card) {
  if (card < 0 || cut <= 0 || card > 1) return "";
  const int32_t first = card == 0 ? 0 : cut;
  const int32_t last = card == 0 ? cut - 1 : pack.layers - 1;
  const std::string part = part_text(static_cast<uint64_t>(card));
  return "layers " + std::to_string(first) + "-" + std::to_string(last) + (part.empty() ? "" : ", " + part);
}

// ---- context and caches ----

std::vector<int32_t> DsModel::cache_layer_ratios(int32_t layers, const std::vector<int32_t>& ratios) {
  std::vector<int32_t> out;
  for (int32_t l : kCacheLayers)
    if (l < layers && static_cast<size_t>(l) < ratios.size() && ratios[static_cast<size_t>(l)] != 0)
      out.push_back(ratios[static_cast<size_t>(l)]);
  return out;
}

std::vector<int32_t> DsModel::card_ratios(int32_t card) const {
  std::vector<int32_t> out;
  if (cut <= 0) return card == 0 ? cache_layer_ratios(pack.layers, pack.compress_ratios) : out;
  for (int32_t l : kCacheLayers) {
    const bool mine = card == 0 ? l < cut : l >= cut;
    if (mine && l < pack.layers && pack.compress_ratios[static_cast<size_t>(l)] != 0)
      out.push_back(pack.compress_ratios[static_cast<size_t>(l)]);
  }
  return out;
}

uint64_t DsModel::card_cache_bytes(int32_t card) const {
  return cache_bytes(context > 0 ? context : 8192, card_ratios(card), kv_fp16);
}

int64_t DsModel::initial_positions(int64_t positions, int32_t card) const {
  constexpr int64_t kFirst = 32768;
  if (positions <= kFirst) return positions;
  const uint64_t row = kv_fp16 ? 1280 : 368;
  uint64_t all = 0, first = 0;
  for (int32_t r : card_ratios(card)) {
    if (r < 1) continue;
    all += (static_cast<uint64_t>(positions) / static_cast<uint64_t>(r) + 1) * row;
    first += (static_cast<uint64_t>(kFirst) / static_cast<uint64_t>(r) + 1) * row;
  }
  return all - first >= (uint64_t{1} << 28) ? kFirst : positions;
}

bool DsModel::settle_context(int64_t requested, std::string& error) {
  const std::vector<int32_t> all = cache_layer_ratios(pack.layers, pack.compress_ratios);
  std::string warning;
  if (cut <= 0 || cards.diag_same) {
    uint64_t free = 0, total = 0;
    std::string e;
    if (!core::device_memory(main_device, free, total, e)) {
      error = "deepseek41: cannot query the free device memory: " + e;
      return false;
    }
    const ContextChoice c = context_check(requested, pack.context_length, free, all, kv_fp16);
    if (!c.error.empty()) {
      error = "deepseek41: " + c.error;
      return false;
    }
    context = c.context;
    warning = c.warning;
  } else {
    int64_t least = 0;
    for (int32_t card = 0; card < 2; ++card) {
      uint64_t free = 0, total = 0;
      std::string e;
      if (!core::device_memory(card_device(card), free, total, e)) {
        error = "deepseek41: cannot query the free device memory: " + e;
        return false;
      }
      const ContextChoice c = context_check(requested, pack.context_length, free, card_ratios(card), kv_fp16);
      if (!c.error.empty()) {
        error = "deepseek41: card " + std::to_string(card) + ": " + c.error;
        return false;
      }
      if (!c.warning.empty()) platform::log_warning(kTag, "card %d: %s", card, c.warning.c_str());
      least = card == 0 ? c.context : std::min(least, c.context);
    }
    context = least;
  }
  const uint64_t full = cache_bytes(context, all, kv_fp16);
  const uint64_t empty = cache_bytes(0, all, kv_fp16);
  platform::log_info("trevik load", "kv %s%s%s %llu %lld %llu", "", "", "cuda0", static_cast<unsigned long long>(empty),
                     static_cast<long long>(context), static_cast<unsigned long long>(std::max(empty, full)));
  platform::log_info(kTag, "context %lld tokens (caches of a full context: %.2f GiB, --kv %s)%s%s%s",
                     static_cast<long long>(context), static_cast<double>(full) / static_cast<double>(kGiB),
                     kv_fp16 ? "fp16" : "fp8", cut >= 1 ? " (per card where they stand)" : "",
                     warning.empty() ? "" : "; ", warning.c_str());
  return true;
}

// ---- dense weights ----

bool DsModel::load_dense(model::LoadPlan& plan, bool ram, std::string& error) {
  const int32_t file = plan.fd_index(pack_fd);
  uint64_t counted = 0;
  for (const auto& [name, t] : pack.tensors) {
    if (is_embedding_table(name)) continue;
    const int layer = pack::layer_of_tensor_name(name);
    const bool second = cut > 0 && (layer < 0 || layer >= cut);
    const int32_t device = second ? card_device(1) : main_device;
    const bool widen = t.type == 30 && is_router(name);
    const uint64_t bytes = static_cast<uint64_t>(gpu_tensor_bytes(name, t));
    core::DeviceScope scope(device);
    void* ptr = nullptr;
    if (cudaMalloc(&ptr, bytes == 0 ? 1 : bytes) != cudaSuccess) {
      cudaGetLastError();
      error = "out of device memory loading " + name;
      return false;
    }
    core::CopyItem item;
    item.file = file;
    item.source_offset = t.offset;
    item.length = t.bytes;
    item.device_destination = reinterpret_cast<uint64_t>(ptr);
    item.destination_device = device;
    item.conversion = static_cast<uint8_t>(widen ? core::LoadConversion::bf16_to_f32 : core::LoadConversion::copy);
    item.output_bytes = bytes;
    plan.add_item(item);
    counted += bytes;
    DeviceTensor d;
    d.ptr = ptr;
    d.type = widen ? 0 : t.type;
    d.bytes = static_cast<int64_t>(bytes);
    d.device = device;
    d.shape = t.shape;
    if (!device_tensors.emplace(name, std::move(d)).second) cudaFree(ptr);
  }
  platform::log_info(kTag, "%zu dense tensors, %.2f GiB on the GPU", device_tensors.size(),
                     static_cast<double>(counted) / static_cast<double>(kGiB));
  if (!pack.engram.present) return true;
  engram_reader = std::make_unique<ngram::PleReader>();
  const EngramSpec& e = pack.engram;
  if (ram) return engram_reader->open_ram(pack_path, e.offset, e.rows, error, e.row_bytes, false);
  return engram_reader->open_direct(pack_path, e.offset, e.rows, 256, 1048576, error, e.row_bytes);
}

bool DsModel::check_vision(vision::ProjectorFile& projector, std::string& error) const {
  const pack::PackSection& s = pack.vision_section;
  if (s.empty() || s.recorded_size == 0) {
    error = "this pack carries no vision projector (convert with --mmproj)";
    return false;
  }
  if (!projector.open(s, error, "deepseek41v")) return false;
  // The encoder's rows enter the model as rows of its width: a projector of another width would
  // have them read short or past their end.
  if (projector.projection_dim != pack.width) {
    projector.close();
    error = "unexpected projector hyper-parameters";
    return false;
  }
  return true;
}

bool DsModel::card_free(int32_t card, uint64_t& free, model::Result& result) const {
  uint64_t total = 0;
  std::string e;
  if (!core::device_memory(card_device(card), free, total, e)) {
    result = {model::Result::kFailed, "deepseek41: cannot query the free device memory: " + e};
    return false;
  }
  return true;
}

// ---- the load ----

model::Result DsModel::plan(const model::LoadRequest& r, model::LoadPlan& plan, model::SessionList& sessions) {
  const auto failed = [](const std::string& text) { return model::Result{model::Result::kFailed, text}; };
  if (r.files.empty() || r.files.front().empty()) return failed("deepseek41: no model path");
  if (!r.ple_io.empty() && r.ple_io != "direct" && r.ple_io != "ram")
    return failed("deepseek41: --ple-io " + r.ple_io + ": direct or ram");
  const std::string& path = r.files.front();
  std::string error;
  if (!DsPack::read(path, pack, error)) return failed("deepseek41: " + error);
  pack_path = path;
  engram = engram_params(pack.engram);
  cudaGetDevice(&main_device);
  facts = model::ModelFacts{};
  facts.arch = "deepseek41";
  facts.layers = pack.layers;
  facts.hidden = pack.width;
  facts.vocab = pack.vocab;
  facts.experts = pack.experts;
  facts.experts_per_token = pack.experts_used;
  facts.context = pack.context_length;
  gate_up_types.clear();
  down_types.clear();
  for (int32_t l = 0; l < pack.layers; ++l) {
    const LayerExperts& e = pack.layer_experts[static_cast<size_t>(l)];
    const int32_t gate = static_cast<int32_t>(e.gate_up_type), down = static_cast<int32_t>(e.down_type);
    gate_up_types.push_back(gate);
    down_types.push_back(down);
    if (!kernels::native_expert_types_ok(gate, down, pack.width, pack.expert_ffn))
      return failed("deepseek41: layer " + std::to_string(l) + ": no grouped expert kernels for gate/up " +
                    pack::tensor_type_name(e.gate_up_type) + " (" + std::to_string(gate) + "), down " +
                    pack::tensor_type_name(e.down_type) + " (" + std::to_string(down) + ")");
  }
  const std::string misfit = kernel_fit_error(pack);
  if (!misfit.empty()) return failed("deepseek41: " + misfit);
  pack_fd = platform::file_open_read(path);
  pack_fd2 = platform::file_open_read(path);
  if (pack_fd < 0 || pack_fd2 < 0) return failed("deepseek41: cannot open " + path);
  if (!r.kv.empty() && r.kv != "fp8" && r.kv != "fp16") return failed("deepseek41: --kv " + r.kv + ": fp8 or fp16");
  kv_fp16 = r.kv == "fp16";
  diag_dump = r.diag_dump;
  diag_tier_ram = r.diag_tier_ram;
  diag_tier_vram = r.diag_tier_vram;
  request = r;
  cards = r.gpus;
  drafter_bytes = drafter_head_bytes = 0;
  part_bytes.clear();
  card_free_bytes.clear();
  layer_ranges[0] = 0;
  layer_ranges[1] = 0;
  layer_ranges[2] = pack.layers;
  layer_ranges[3] = pack.layers;
  split = model::SplitSpec{};
  request_in_split = &r;
  const bool placed = plan_split(r.gpus, error);
  request_in_split = nullptr;
  if (!placed) return failed("deepseek41: " + error);

  if (!load_dense(plan, r.ple_io == "ram", error)) return failed("deepseek41: " + error);
  if (!settle_context(r.max_context, error)) return failed(error);

  loading_plan = &plan;
  struct ClearPlan {
    model::LoadPlan*& p;
    ~ClearPlan() { p = nullptr; }
  } clear{loading_plan};
  std::unique_ptr<model::ModelSession> first;
  if (!make_session(first, *this, error)) return failed(error);
  sessions.push_back(std::move(first));
  const int32_t card_count = cut > 0 ? 2 : 1;
  const uint64_t reserve = geometry(*this).workspace_bytes(4096) + kGiB +
                           static_cast<uint64_t>(r.vram_reserve_mib > 0 ? r.vram_reserve_mib : 0) * kMiB;
  model::Result result;
  for (int32_t card = 0; card < card_count; ++card) {
    uint64_t free = 0;
    if (!card_free(card, free, result)) return result;
    kv_pools[card].bytes = free > reserve ? free - reserve : 0;
  }
  result = sessions.front()->settle();
  if (result.code != 0) return result;
  uint64_t before[2] = {0, 0};
  for (int32_t card = 0; card < card_count; ++card)
    if (!card_free(card, before[card], result)) return result;
  const size_t slots = static_cast<size_t>(r.slots < 1 ? 1 : r.slots);
  while (sessions.size() < slots) {
    std::unique_ptr<model::ModelSession> s;
    if (!make_session(s, *this, error)) return failed(error);
    sessions.push_back(std::move(s));
  }
  if (sessions.size() >= 2) {
    model::Result ignored;
    for (int32_t card = 0; card < card_count; ++card) {
      uint64_t now = 0;
      if (!card_free(card, now, ignored)) break;
      const uint64_t taken = before[card] > now ? before[card] - now : 0;
      kv_pools[card].bytes = kv_pools[card].bytes > taken ? kv_pools[card].bytes - taken : 0;
    }
  }
  return result;
}

model::Result DsModel::finish_load(const model::LoadRequest&, model::SessionList&) {
  if (engram_reader && engram_reader->ram_bytes() != 0) {
    const auto start = std::chrono::steady_clock::now();
    engram_reader->lock_ram();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    platform::log_info(kTag, "Engram table %.2f GiB %s (--ple-io ram) in %.1f s",
                       static_cast<double>(engram_reader->ram_bytes()) / static_cast<double>(kGiB),
                       engram_reader->locked() ? "locked in RAM" : "loaded (not locked)", seconds);
  }
  return {};
}


}  // namespace trevik::models::deepseek41
