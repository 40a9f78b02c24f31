// The DFlash 2 drafter's model object: the layout and target checks, every tensor planned with
// its type and size (the selector tables in mapped host memory when a draft vocabulary lists the
// head's rows), the binding to the target at start and the load plan's estimates of a session's
// drafter memory.
#include <algorithm>
#include <cstring>
#include <exception>

#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/wgemm_operands.h"
#include "kernels/wgemm/window_gemm.h"
#include "models/inkling2/dflash2_model.h"
#include "models/inkling2/dflash2_state.h"
#include "models/inkling2/draft_vocab.h"
#include "models/inkling2/dspark_weights.h"
#include "models/inkling2/kernels/dflash2.h"
#include "platform/gpu/window_sync.h"
#include "platform/log.h"

namespace trevik::models::inkling2 {

namespace {

constexpr uint32_t kDf2F32 = 0;
constexpr uint32_t kDf2Q8 = 8;
constexpr uint32_t kDf2Bf16 = 30;
constexpr uint64_t kDf2FcBytes = 22560768;   // Q8_0 2304 x 9216
constexpr uint64_t kDf2QBytes = 10027008;    // Q8_0 4096 x 2304
constexpr uint64_t kDf2KvBytes = 2506752;    // Q8_0 1024 x 2304
constexpr uint64_t kDf2KvPlanes = 1327104;   // NVFP4 1024 x 2304
constexpr uint64_t kDf2ConvBytes = 1410048;  // Q8_0 576 x 2304
constexpr uint64_t kDf2RowBytes = 9216;      // 2304 floats

uint64_t df2_q8_bytes(int64_t rows, int64_t cols) {
  return static_cast<uint64_t>(rows * cols / 32 * 34);
}
uint64_t df2_planes_bytes(int64_t rows, int64_t cols) {
  return static_cast<uint64_t>(rows * cols / 64 * 36);
}
uint64_t df2_round_up(uint64_t n, uint64_t a) {
  return a == 0 ? n : (n + a - 1) / a * a;
}

std::string df2_cuda_text(cudaError_t e) {
  cudaGetLastError();
  return cudaGetErrorString(e);
}

}  // namespace

model::Result dflash2_error(const std::string& text) {
  return {2, "inkling2: dflash2 drafter: " + text};
}

model::Result dflash2_head_check(int64_t rows) {
  if (rows > static_cast<int64_t>(kDf2MaxParts) * kDf2Part)
    return dflash2_error("inkling2 dflash2 top16: vocabulary exceeds 64 * 4096");
  return {};
}

model::Result dflash2_check(const InklingGeometry& g) {
  const bool layout =
      g.dflash2_block_count >= 1 && g.dflash2_block_count <= 8 && g.dflash2_block_size == 8 &&
      g.dflash2_head_count == 32 && g.dflash2_head_count_kv == 8 && g.dflash2_key_length == 128 &&
      g.dflash2_conv_kernel == 2 && g.dflash2_conv_group == 16 && g.dflash2_selector_rank == 256 &&
      g.dflash2_selector_top_k == 16 && g.dflash2_ff > 0 && (g.dflash2_ff & 255) == 0 &&
      g.dflash2_sliding_window > 0 && g.dflash2_mask_token >= 0 && g.dflash2_mask_token < g.n_vocab &&
      g.dflash2_targets.size() == 4 && g.width == kDf2Width;
  if (!layout)
    return dflash2_error(
        "a DFlash 2 layout this engine does not run (width 2304, 1..8 layers of 32 query and 8 KV heads of "
        "128, "
        "block 8, 2-tap group-16 convs, rank-256 top-16 selector, 4 target features)");
  const int32_t V = static_cast<int32_t>(g.visits.size());
  const std::vector<int32_t>& t = g.dflash2_targets;
  for (int k = 0; k < 3; ++k)
    if (t[k] < 0 || t[k] >= V || (k > 0 && t[k] <= t[k - 1]))
      return dflash2_error("its target visits are not in order within the target's visits");
  if (t[3] != V) return dflash2_error("its last target is not the target's final normed state");
  return {};
}

uint64_t dflash2_cache_bytes(const InklingGeometry& g, int64_t positions, uint64_t align) {
  if (!g.has_dflash2) return 0;
  const int64_t rows =
      std::min<int64_t>(std::max<int64_t>(positions, 0) + 8, int64_t{g.dflash2_sliding_window} + 64);
  return 2 * static_cast<uint64_t>(g.dflash2_block_count) *
         df2_round_up(static_cast<uint64_t>(rows) * 2048, align);
}

uint64_t dflash2_fixed_bytes(const InklingGeometry& g) {
  return g.has_dflash2 ? 4096 : 0;
}

std::array<Df2Product, 5> Df2Model::products() const {
  return {{{4096, kDf2Width, 0},
           {kDf2Width, 4096, 3},
           {ff, kDf2Width, 4},
           {ff, kDf2Width, 5},
           {kDf2Width, ff, 6}}};
}

void* drafter_device_take(std::vector<void*>& list, uint64_t bytes) {
  void* p = nullptr;
  if (cudaMalloc(&p, std::max<uint64_t>(bytes, 16)) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  list.push_back(p);
  return p;
}

bool drafter_device_give_back(std::vector<void*>& list, void* p) {
  const auto it = std::find(list.begin(), list.end(), p);
  if (it == list.end()) return false;
  list.erase(it);
  cudaFree(p);
  return true;
}

void drafter_gemm_workspace(int32_t kind, std::initializer_list<int64_t> rows, int64_t k, int32_t mode,
                            int64_t* partials, int64_t* counters) {
  kernels::wgemm::WindowGemm g;
  g.kind = kind;
  g.k = k;
  g.mode = mode;
  g.count = 0;
  for (int64_t r : rows) {
    g.mats[g.count].rows = r;
    g.mats[g.count].ld = r;
    ++g.count;
  }
  int64_t p = 0, c = 0;
  g.workspace(&p, &c);
  *partials = std::max(*partials, p);
  *counters = std::max(*counters, c);
}

void* Df2Model::take(uint64_t bytes, uint64_t booked) {
  void* p = drafter_device_take(allocations, bytes);
  if (p == nullptr) return nullptr;
  device_bytes += booked;
  return p;
}

void Df2Model::give_back(void* p, uint64_t bytes) {
  if (!drafter_device_give_back(allocations, p)) return;
  cudaGetLastError();
  device_bytes -= std::min(device_bytes, bytes);
}

Df2Model::~Df2Model() {
  release();
}

void Df2Model::release() {
  for (void* p : allocations) cudaFree(p);
  for (void* p : host_allocations) cudaFreeHost(p);
  cudaGetLastError();
  allocations.clear();
  host_allocations.clear();
  layers.clear();
  listed_ids.clear();
  scratch.reset();
  device_bytes = 0;
}

void* Df2Model::load_tensor(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                            const std::string& name, uint32_t type, uint64_t bytes) {
  if (!error_.empty() || out_of_memory_) return nullptr;
  const pack::TensorInfo* t = find_tensor(pack, name);
  if (t == nullptr) {
    error_ = name + " is missing";
    return nullptr;
  }
  if (t->type != type || t->bytes != bytes) {
    error_ = name + " has another type or size";
    return nullptr;
  }
  void* device = take(bytes, bytes);
  if (device == nullptr) {
    error_ = "out of device memory for " + name;
    return nullptr;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = t->offset;
  item.length = t->bytes;
  item.device_destination = reinterpret_cast<uint64_t>(device);
  item.destination_device = card;
  item.conversion = static_cast<uint8_t>(core::LoadConversion::copy);
  item.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(item);
  return device;
}

void* Df2Model::load_host_table(const InklingPack& pack, core::LoadPlan& plan, int32_t file,
                                const std::string& name, void** device) {
  if (!error_.empty() || out_of_memory_) return nullptr;
  const uint64_t bytes = static_cast<uint64_t>(n_vocab) * 512;
  const pack::TensorInfo* t = find_tensor(pack, name);
  if (t == nullptr) {
    error_ = name + " is missing";
    return nullptr;
  }
  if (t->type != kDf2Bf16 || t->bytes != bytes) {
    error_ = name + " has another type or size";
    return nullptr;
  }
  void* host = nullptr;
  if (cudaHostAlloc(&host, std::max<uint64_t>(bytes, 16), cudaHostAllocPortable | cudaHostAllocMapped) !=
      cudaSuccess) {
    cudaGetLastError();
    error_ = "out of pinned host memory for " + name;
    return nullptr;
  }
  host_allocations.push_back(host);
  if (cudaHostGetDevicePointer(device, host, 0) != cudaSuccess) {
    cudaGetLastError();
    error_ = "cannot map " + name + " for the card";
    return nullptr;
  }
  core::CopyItem item;
  item.file = file;
  item.source_offset = t->offset;
  item.length = t->bytes;
  item.host_destination = host;
  item.conversion = static_cast<uint8_t>(core::LoadConversion::copy);
  item.output_bytes = core::kDeriveOutputBytes;
  plan.add_item(item);
  return host;
}

model::Result Df2Model::load(const InklingPack& pack, core::LoadPlan& plan, int32_t file, int32_t card,
                             std::unique_ptr<Df2Model>& holder) {
  const InklingGeometry& g = pack.geometry;
  holder.reset();
  if (!g.has_dflash2) return {};
  if (model::Result r = dflash2_check(g); r.code != 0) return r;

  auto m = std::make_unique<Df2Model>();
  m->block_count = g.dflash2_block_count;
  m->block_size = g.dflash2_block_size;
  m->mask_token = g.dflash2_mask_token;
  m->head_count = g.dflash2_head_count;
  m->head_count_kv = g.dflash2_head_count_kv;
  m->key_length = g.dflash2_key_length;
  m->ff = g.dflash2_ff;
  m->sliding_window = g.dflash2_sliding_window;
  m->conv_kernel = g.dflash2_conv_kernel;
  m->conv_group = g.dflash2_conv_group;
  m->selector_rank = g.dflash2_selector_rank;
  m->selector_top_k = g.dflash2_selector_top_k;
  m->logit_softcap = g.dflash2_logit_softcap;
  m->rope_base = g.dflash2_rope_base;
  m->eps = g.dflash2_rms_eps;
  m->target_layers = g.dflash2_targets;
  m->n_vocab = g.n_vocab;
  m->target_eps = g.rms_eps;

  Df2Model& w = *m;
  const auto tensor = [&](const std::string& name, uint32_t type, uint64_t bytes) {
    return w.load_tensor(pack, plan, file, card, name, type, bytes);
  };
  const auto buffer = [&](uint64_t bytes, uint64_t booked) -> void* {
    if (!w.error_.empty() || w.out_of_memory_) return nullptr;
    void* p = w.take(bytes, booked);
    if (p == nullptr) w.out_of_memory_ = true;
    return p;
  };
  const uint64_t F = static_cast<uint64_t>(w.ff);
  w.fc = tensor("dflash2.fc.weight", kDf2Q8, kDf2FcBytes);
  w.fc_planes = buffer(kDf2FcBytes, kDf2FcBytes);
  w.hidden_norm = static_cast<float*>(tensor("dflash2.hidden_norm.weight", kDf2F32, kDf2RowBytes));
  w.norm = static_cast<float*>(tensor("dflash2.norm.weight", kDf2F32, kDf2RowBytes));
  w.selector_hidden =
      static_cast<uint16_t*>(tensor("dflash2.selector.hidden.weight", kDf2Bf16, 256 * 2304 * 2));
  w.mask_row = static_cast<float*>(buffer(kDf2RowBytes, kDf2RowBytes));
  w.layers.resize(static_cast<size_t>(w.block_count));
  for (int32_t i = 0; i < w.block_count; ++i) {
    Df2Layer& L = w.layers[static_cast<size_t>(i)];
    const std::string b = "dflash2.blk." + std::to_string(i) + ".";
    L.q = tensor(b + "attn_q.weight", kDf2Q8, kDf2QBytes);
    L.k = tensor(b + "attn_k.weight", kDf2Q8, kDf2KvBytes);
    L.v = tensor(b + "attn_v.weight", kDf2Q8, kDf2KvBytes);
    L.k_planes = buffer(kDf2KvPlanes, kDf2KvPlanes);
    L.v_planes = buffer(kDf2KvPlanes, kDf2KvPlanes);
    L.o = tensor(b + "attn_output.weight", kDf2Q8, kDf2QBytes);
    L.gate = tensor(b + "ffn_gate.weight", kDf2Q8, F * kDf2RowQ8);
    L.up = tensor(b + "ffn_up.weight", kDf2Q8, F * kDf2RowQ8);
    L.down = tensor(b + "ffn_down.weight", kDf2Q8, F / 32 * 78336);
    L.attn_conv = tensor(b + "attn_conv.weight", kDf2Q8, kDf2ConvBytes);
    L.ffn_conv = tensor(b + "ffn_conv.weight", kDf2Q8, kDf2ConvBytes);
    L.attn_conv_base = static_cast<float*>(tensor(b + "attn_conv.base", kDf2F32, 4 * kDf2RowBytes));
    L.ffn_conv_base = static_cast<float*>(tensor(b + "ffn_conv.base", kDf2F32, 4 * kDf2RowBytes));
    L.attn_norm = static_cast<float*>(tensor(b + "attn_norm.weight", kDf2F32, kDf2RowBytes));
    L.post_attention_norm =
        static_cast<float*>(tensor(b + "post_attention_norm.weight", kDf2F32, kDf2RowBytes));
    L.q_norm = static_cast<float*>(tensor(b + "attn_q_norm.weight", kDf2F32, 512));
    L.k_norm = static_cast<float*>(tensor(b + "attn_k_norm.weight", kDf2F32, 512));
    L.scales = static_cast<float*>(buffer(28, 28));
  }

  // The draft vocabulary is read whatever went before: its failure is the one reported.
  if (model::Result r = load_draft_vocab(w.n_vocab, w.listed_ids); r.code != 0) return r;

  const bool listed = !w.listed_ids.empty();
  w.rows = listed ? static_cast<int32_t>(w.listed_ids.size()) : w.n_vocab;
  w.rows_padded = (int64_t{w.rows} + 127) / 128 * 128;
  const uint64_t head_bytes = static_cast<uint64_t>(w.rows_padded) * 2304 / 64 * 36;
  w.head_planes = buffer(head_bytes, head_bytes);
  w.head_scale = static_cast<float*>(buffer(16, 4));
  if (listed)
    w.listed_ids_dev =
        static_cast<int32_t*>(buffer(static_cast<uint64_t>(w.rows) * 4, static_cast<uint64_t>(w.rows) * 4));
  const uint64_t table = static_cast<uint64_t>(w.n_vocab) * 512;
  if (!listed) {
    w.selector_pred = static_cast<uint16_t*>(tensor("dflash2.selector.pred", kDf2Bf16, table));
    w.selector_succ = static_cast<uint16_t*>(tensor("dflash2.selector.succ", kDf2Bf16, table));
  } else {
    void* dev = nullptr;
    w.pred_host = w.load_host_table(pack, plan, file, "dflash2.selector.pred", &dev);
    w.pred_full = static_cast<uint16_t*>(dev);
    dev = nullptr;
    w.succ_host = w.load_host_table(pack, plan, file, "dflash2.selector.succ", &dev);
    w.succ_full = static_cast<uint16_t*>(dev);
    const uint64_t listed_table = static_cast<uint64_t>(w.rows) * 512;
    w.selector_pred = static_cast<uint16_t*>(buffer(listed_table, listed_table));
    w.selector_succ = static_cast<uint16_t*>(buffer(listed_table, listed_table));
    w.selector_map = static_cast<int32_t*>(
        buffer(static_cast<uint64_t>(w.n_vocab) * 4, static_cast<uint64_t>(w.n_vocab) * 4));
  }
  if (!w.error_.empty()) return dflash2_error(w.error_);
  if (w.out_of_memory_) return dflash2_error("out of device memory");
  platform::log_info(
      kDf2Tag,
      "drafter: DFlash 2, %d non-causal sliding-window layers (window %d) reading target visits %d, "
      "%d, %d, %.2f GiB on the GPU (NVFP4 block/head/KV planes, Q8 convs & fc, rank-%d selector)",
      w.block_count, w.sliding_window, w.target_layers[0], w.target_layers[1], w.target_layers[2],
      static_cast<double>(w.device_bytes) / 1073741824.0, w.selector_rank);
  holder = std::move(m);
  return {};
}

model::Result Df2Model::bind_target(const void* head, const void* embedding, const float* embedding_norm,
                                    float target_epsilon, cudaStream_t stream) {
  target_head = head;
  target_embedding = embedding;
  target_embedding_norm = embedding_norm;
  target_eps = target_epsilon;
  if (converted) return {};
  const auto failed = [](const std::string& step, cudaError_t e) {
    return dflash2_error(step + ": " + df2_cuda_text(e));
  };
  void* temp = nullptr;
  void* head_copy = nullptr;
  void* whole_head = nullptr;
  const auto drop = [&] {
    core::window_sync::host_sync(stream);
    if (temp) cudaFree(temp);
    if (head_copy) cudaFreeHost(head_copy);
    if (whole_head) cudaFreeHost(whole_head);
    temp = head_copy = whole_head = nullptr;
    cudaGetLastError();
  };
  try {
    make_mask(static_cast<const uint16_t*>(embedding), mask_token, embedding_norm, target_epsilon, mask_row,
              stream);
    const uint64_t temp_bytes = std::max({kDf2FcBytes, static_cast<uint64_t>(ff) * kDf2RowQ8, kDf2QBytes});
    if (cudaError_t e = cudaMalloc(&temp, temp_bytes); e != cudaSuccess) {
      temp = nullptr;
      return failed("out of device memory converting DFlash 2 planes", e);
    }
    // The feature projection: its window-GEMM planes, then the four per-feature matrices.
    kernels::wgemm::wgemm_q8_planes(fc, kDf2Width, 4 * kDf2Width, fc_planes, stream);
    if (cudaError_t e = cudaMemcpyAsync(temp, fc, kDf2FcBytes, cudaMemcpyDeviceToDevice, stream);
        e != cudaSuccess) {
      drop();
      return failed("converting DFlash 2 planes", e);
    }
    split_fc_q8(temp, fc, stream);

    // The head: a pinned copy of the rows it scores (the listed ones in list order, zero rows
    // up to the padded count), converted from there so that only its planes take the card.
    const uint64_t copy_bytes = static_cast<uint64_t>(rows_padded) * kDf2RowQ8;
    if (cudaError_t e = cudaHostAlloc(&head_copy, copy_bytes, cudaHostAllocPortable | cudaHostAllocMapped);
        e != cudaSuccess) {
      head_copy = nullptr;
      drop();
      return failed("pinning the DFlash 2 head copy", e);
    }
    auto* copy = static_cast<uint8_t*>(head_copy);
    std::memset(copy + static_cast<uint64_t>(rows) * kDf2RowQ8, 0,
                (static_cast<uint64_t>(rows_padded - rows)) * kDf2RowQ8);
    if (listed_ids.empty()) {
      if (cudaError_t e = cudaMemcpyAsync(copy, head, static_cast<uint64_t>(n_vocab) * kDf2RowQ8,
                                          cudaMemcpyDefault, stream);
          e != cudaSuccess) {
        drop();
        return failed("copying the DFlash 2 head", e);
      }
    } else {
      const uint64_t whole = static_cast<uint64_t>(n_vocab) * kDf2RowQ8;
      if (cudaError_t e = cudaHostAlloc(&whole_head, whole, cudaHostAllocPortable); e != cudaSuccess) {
        whole_head = nullptr;
        drop();
        return failed("pinning the DFlash 2 head for the shortlist", e);
      }
      cudaError_t e = cudaMemcpyAsync(whole_head, head, whole, cudaMemcpyDefault, stream);
      if (e == cudaSuccess) e = core::window_sync::host_sync(stream);
      if (e != cudaSuccess) {
        drop();
        return failed("copying the DFlash 2 head", e);
      }
      const auto* all = static_cast<const uint8_t*>(whole_head);
      for (int32_t i = 0; i < rows; ++i)
        std::memcpy(copy + static_cast<uint64_t>(i) * kDf2RowQ8,
                    all + static_cast<uint64_t>(listed_ids[static_cast<size_t>(i)]) * kDf2RowQ8, kDf2RowQ8);
      if ((e = cudaMemcpy(listed_ids_dev, listed_ids.data(), listed_ids.size() * 4,
                          cudaMemcpyHostToDevice)) != cudaSuccess) {
        drop();
        return failed("copying the DFlash 2 head map", e);
      }
      std::vector<uint8_t> rows_of(static_cast<size_t>(rows) * 512);
      const void* tables[2] = {pred_host, succ_host};
      uint16_t* listed_tables[2] = {selector_pred, selector_succ};
      for (int t = 0; t < 2; ++t) {
        const auto* src = static_cast<const uint8_t*>(tables[t]);
        for (int32_t i = 0; i < rows; ++i)
          std::memcpy(rows_of.data() + static_cast<size_t>(i) * 512,
                      src + static_cast<size_t>(listed_ids[static_cast<size_t>(i)]) * 512, 512);
        if ((e = cudaMemcpy(listed_tables[t], rows_of.data(), rows_of.size(), cudaMemcpyHostToDevice)) !=
            cudaSuccess) {
          drop();
          return failed("copying the DFlash 2 selector shortlist", e);
        }
      }
      std::vector<int32_t> map(static_cast<size_t>(n_vocab), -1);
      for (int32_t i = 0; i < rows; ++i) map[static_cast<size_t>(listed_ids[static_cast<size_t>(i)])] = i;
      if ((e = cudaMemcpy(selector_map, map.data(), map.size() * 4, cudaMemcpyHostToDevice)) != cudaSuccess) {
        drop();
        return failed("copying the DFlash 2 selector map", e);
      }
      core::window_sync::host_sync(stream);
      cudaFreeHost(whole_head);
      whole_head = nullptr;
    }
    void* mapped = nullptr;
    if (cudaError_t e = cudaHostGetDevicePointer(&mapped, head_copy, 0); e != cudaSuccess) {
      drop();
      return failed("mapping the DFlash 2 head copy", e);
    }
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(mapped), rows_padded, kDf2Width,
                             static_cast<uint8_t*>(head_planes), head_scale, stream);
    if (cudaError_t e = core::window_sync::host_sync(stream); e != cudaSuccess) {
      drop();
      return failed("converting the DFlash 2 head", e);
    }
    cudaFreeHost(head_copy);
    head_copy = nullptr;

    // The layers: k and v in planes beside their Q8_0 rows, the convolutions as Q8 planes in
    // place, the five other products as NVFP4 planes in place of their Q8_0 rows.
    for (Df2Layer& L : layers) {
      kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(L.k), 1024, kDf2Width,
                               static_cast<uint8_t*>(L.k_planes), L.scales + 1, stream);
      kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(L.v), 1024, kDf2Width,
                               static_cast<uint8_t*>(L.v_planes), L.scales + 2, stream);
      for (void* conv : {L.attn_conv, L.ffn_conv}) {
        if (cudaError_t e = cudaMemcpyAsync(temp, conv, kDf2ConvBytes, cudaMemcpyDeviceToDevice, stream);
            e != cudaSuccess) {
          drop();
          return failed("converting DFlash 2 planes", e);
        }
        kernels::wgemm::wgemm_q8_planes(temp, 576, kDf2Width, conv, stream);
      }
      void** slots[5] = {&L.q, &L.o, &L.gate, &L.up, &L.down};
      const std::array<Df2Product, 5> p = products();
      for (int i = 0; i < 5; ++i) {
        const uint64_t planes = df2_planes_bytes(p[i].rows, p[i].cols),
                       q8 = df2_q8_bytes(p[i].rows, p[i].cols);
        void* out = take(planes, planes);
        if (out == nullptr) {
          drop();
          return dflash2_error("out of device memory converting DFlash 2 planes");
        }
        if (cudaError_t e = cudaMemcpyAsync(temp, *slots[i], q8, cudaMemcpyDeviceToDevice, stream);
            e != cudaSuccess) {
          drop();
          return failed("converting DFlash 2 planes", e);
        }
        kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(temp), p[i].rows, p[i].cols,
                                 static_cast<uint8_t*>(out), L.scales + p[i].slot, stream);
        if (cudaError_t e = core::window_sync::host_sync(stream); e != cudaSuccess) {
          drop();
          return failed("converting DFlash 2 planes failed", e);
        }
        give_back(*slots[i], q8);
        *slots[i] = out;
        freed_bytes += q8 - planes;
      }
    }
  } catch (const std::exception& e) {
    drop();
    return dflash2_error(e.what());
  }
  if (cudaError_t e = core::window_sync::host_sync(stream); e != cudaSuccess) {
    drop();
    return failed("converting DFlash 2 planes failed", e);
  }
  platform::log_info(kDf2Tag, "drafter: DFlash 2 block products in NVFP4 planes, %.1f MiB freed",
                     static_cast<double>(freed_bytes) / 1048576.0);
  drop();
  converted = true;
  return {};
}

}  // namespace trevik::models::inkling2
