#include "dense/decode_forms.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "dense/model.h"
#include "dense/product_setup.h"
#include "kernels/moe/moe_bytes.h"
#include "kernels/quantize/quantize.h"
#include "kernels/wgemm/wgemm_operands.h"

namespace trevik::dense {

namespace {

using Job = std::function<bool(void*)>;

// The window GEMM's kinds of the two decode forms.
constexpr int32_t kKindNvfp4 = 1;
constexpr int32_t kKindQ8 = 3;

// The drafting head keeps at most this many rows of a larger LM head.
constexpr int64_t kDraftHeadRows = 65536;

// Waits for the default stream's work; false (error cleared) when the device reports one.
bool device_finished() {
  if (cudaDeviceSynchronize() == cudaSuccess) return true;
  cudaGetLastError();
  return false;
}

// Copies `bytes` at `address` into the scratch on the default stream.
bool copy_to_scratch(void* scratch, const void* address, uint64_t bytes) {
  if (scratch != nullptr && cudaMemcpyAsync(scratch, address, bytes, cudaMemcpyDeviceToDevice, nullptr) == cudaSuccess)
    return true;
  cudaGetLastError();
  return false;
}

// The five kinds of conversion job. Each runs on the default stream; the in-place ones go
// through the shared scratch and check their own copy and the device, the others leave launch
// errors to the device-wide wait of run_conversions.
Job q8_planes_job(const void* source, int64_t rows, int64_t cols, void* destination) {
  return [=](void*) {
    kernels::wgemm::wgemm_q8_planes(source, rows, cols, destination, nullptr);
    return true;
  };
}

Job q8_planes_in_place_job(void* address, uint64_t bytes, int64_t rows, int64_t cols) {
  return [=](void* scratch) {
    if (!copy_to_scratch(scratch, address, bytes)) return false;
    kernels::wgemm::wgemm_q8_planes(scratch, rows, cols, address, nullptr);
    return device_finished();
  };
}

Job nvfp4_in_place_job(void* address, uint64_t bytes, int64_t rows, int64_t cols, void* scale_block) {
  return [=](void* scratch) {
    if (!copy_to_scratch(scratch, address, bytes)) return false;
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(scratch), rows, cols, static_cast<uint8_t*>(address),
                             static_cast<float*>(scale_block), nullptr);
    return device_finished();
  };
}

Job nvfp4_copy_job(const void* source, int64_t rows, int64_t cols, void* destination, void* scale_block) {
  return [=](void*) {
    kernels::nvfp4p::from_q8(static_cast<const uint8_t*>(source), rows, cols, static_cast<uint8_t*>(destination),
                             static_cast<float*>(scale_block), nullptr);
    return true;
  };
}

Job head_nvfp4_job(const void* source, const void* row_scales, int64_t rows, int64_t cols, void* destination,
                   void* scale_block) {
  return [=](void*) {
    kernels::nvfp4p::from_f8(static_cast<const uint8_t*>(source), static_cast<const float*>(row_scales), rows,
                             cols, static_cast<uint8_t*>(destination), static_cast<float*>(scale_block), nullptr);
    return true;
  };
}

// The device table of a layer's expert blob addresses: base + i x stride.
bool expert_table(Model& m, Layer& y, uint64_t stride) {
  std::vector<uint64_t> table(static_cast<size_t>(m.n_expert));
  for (size_t i = 0; i < table.size(); ++i)
    table[i] = reinterpret_cast<uint64_t>(y.experts_base) + i * stride;
  void* block = model_block(m, table.size() * 8);
  if (!block) return false;
  if (cudaMemcpy(block, table.data(), table.size() * 8, cudaMemcpyHostToDevice) != cudaSuccess) {
    cudaGetLastError();
    free_model_block(m, block);
    return false;
  }
  y.expert_table = block;
  return true;
}

// Converts a matrix in place: its bytes go through the scratch, which grows to hold them.
void convert_in_place(Model& m, Linear& l, Job job) {
  m.pending_conversions.push_back(std::move(job));
  m.conversion_scratch_bytes = std::max(m.conversion_scratch_bytes, q8_planes_bytes(l.rows, l.cols));
}

void in_place_q8_planes(Model& m, Linear& l) {
  convert_in_place(m, l, q8_planes_in_place_job(l.data, q8_planes_bytes(l.rows, l.cols), l.rows, l.cols));
  l.type = kTypeQ8Planes;
}

// A new Q8-planes copy of a Q8_0 matrix; false when its buffer could not be allocated.
bool copy_to_q8_planes(Model& m, Linear& l) {
  void* buffer = model_block(m, q8_planes_bytes(l.rows, l.cols));
  if (!buffer) return false;
  m.pending_conversions.push_back(q8_planes_job(l.data, l.rows, l.cols, buffer));
  l.data = buffer;
  l.type = kTypeQ8Planes;
  return true;
}

// The block drafter's keys and values. Both in NVFP4 planes when their shapes allow it (then
// both must be Q8_0 with whole 256-value blocks), else each in Q8 planes when it takes them.
bool drafter_kv(Model& m, Linear& k, Linear& v) {
  auto tiles = [](const Linear& l) { return l.rows > 0 && l.rows % 128 == 0 && l.cols > 0 && l.cols % 64 == 0; };
  if (!tiles(k) || !tiles(v)) {
    for (Linear* l : {&k, &v})
      if (takes_q8_planes(*l) && !copy_to_q8_planes(m, *l)) return false;
    return true;
  }
  // The pair changes only when both copies have their blocks.
  std::vector<void*> made;
  auto undo = [&] {
    for (void* p : made) free_model_block(m, p);
    return false;
  };
  for (const Linear* l : {&k, &v}) {
    if (l->type != kTypeQ8_0 || l->cols % 256 != 0) return undo();
    for (uint64_t bytes : {nvfp4_planes_bytes(l->rows, l->cols), uint64_t{16}}) {
      void* p = model_block(m, bytes);
      if (!p) return undo();
      made.push_back(p);
    }
  }
  Linear* pair[2] = {&k, &v};
  for (int j = 0; j < 2; ++j) {
    Linear& l = *pair[j];
    m.pending_conversions.push_back(nvfp4_copy_job(l.data, l.rows, l.cols, made[2 * j], made[2 * j + 1]));
    l.data = made[2 * j];
    l.scale = made[2 * j + 1];
    l.type = kTypeNvfp4Planes;
  }
  return true;
}

// The window GEMM's kind for a matrix in a decode form, -1 for any other.
int32_t decode_kind(const Linear& l) {
  if (l.data == nullptr) return -1;
  return l.type == kTypeQ8Planes ? kKindQ8 : l.type == kTypeNvfp4Planes ? kKindNvfp4 : -1;
}

// The largest workspace the decode products ask for. A window of up to 128 rows runs as two
// 64-row windows, each with its own share of the workspace, so every answer counts twice.
class WorkspaceNeed {
 public:
  WorkspaceNeed(int64_t partials, int64_t counters) : partials_(partials), counters_(counters) {}

  // One product of one to three matrices sharing K (kind and K of the last one).
  void product(std::initializer_list<const Linear*> group, int32_t epilogue = 0) {
    WindowGemmShape shape;
    int32_t n = 0;
    for (const Linear* l : group) {
      if (decode_kind(*l) < 0) return;
      shape.kind = decode_kind(*l);
      shape.k = l->cols;
      shape.rows[n++] = l->rows;
    }
    shape.matrices = n;
    shape.epilogue = epilogue;
    int64_t counters = 0;
    const int64_t partials = product_setup().window_gemm_workspace(shape, counters);
    partials_ = std::max(partials_, 2 * partials);
    counters_ = std::max(counters_, 2 * counters);
  }

  // Whether the model's workspace already holds this much.
  bool met_by(const WindowGemmWorkspace& ws) const {
    return ws.partial_floats >= partials_ && ws.counter_count >= counters_;
  }

  // A new workspace of this size with cleared counters; false (nothing kept) on failure.
  bool allocate(Model& m) const {
    const int64_t floats = std::max<int64_t>(partials_, 1), words = std::max<int64_t>(counters_, 1);
    void* partials = model_block(m, 4 * static_cast<uint64_t>(floats));
    void* counters = partials ? model_block(m, 4 * static_cast<uint64_t>(words)) : nullptr;
    if (!counters || cudaMemset(counters, 0, 4 * static_cast<uint64_t>(words)) != cudaSuccess) {
      cudaGetLastError();
      free_model_block(m, counters);
      free_model_block(m, partials);
      return false;
    }
    m.wgemm_ws.partials = static_cast<float*>(partials);
    m.wgemm_ws.counters = static_cast<int32_t*>(counters);
    m.wgemm_ws.partial_floats = partials_;
    m.wgemm_ws.counter_count = counters_;
    return true;
  }

 private:
  int64_t partials_;
  int64_t counters_;
};

// The ten matrices of a main layer.
std::array<Linear*, 10> layer_matrices(Layer& y) {
  return {&y.attn_qkv, &y.attn_gate, &y.ssm_out,  &y.attn_q, &y.attn_k,
          &y.attn_v,   &y.attn_output, &y.ffn_gate, &y.ffn_up, &y.ffn_down};
}

void layer_workspace(WorkspaceNeed& need, Layer& y) {
  for (const Linear* l : layer_matrices(y)) need.product({l});
  need.product({&y.attn_qkv, &y.attn_gate});
  need.product({&y.attn_q, &y.attn_k, &y.attn_v});
  need.product({&y.ffn_gate, &y.ffn_up});
}

}  // namespace

bool takes_q8_planes(const Linear& l) {
  return l.type == kTypeQ8_0 && l.rows > 0 && l.cols > 0 && l.cols % 256 == 0;
}

bool takes_nvfp4_planes(const Linear& l) {
  return takes_q8_planes(l) && l.rows % 128 == 0 && l.cols % 64 == 0;
}

uint64_t q8_planes_bytes(int64_t rows, int64_t cols) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) / 32 * 34;
}

uint64_t nvfp4_planes_bytes(int64_t rows, int64_t cols) {
  return static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols) / 64 * 36;
}

bool decode_drafter(Model& m, std::string& error) {
  m.drafter = m.weights.block_drafter;
  BlockDrafterWeights& d = m.drafter;
  if (!d.present || m.settings.drafter != 2) return true;
  bool ok = true;
  for (BlockDrafterLayer& y : d.layers) {
    if (!ok) break;
    for (Linear* l : {&y.ffn_gate, &y.ffn_up, &y.ffn_down, &y.attn_q, &y.attn_output}) {
      if (takes_nvfp4_planes(*l)) {
        void* block = model_block(m, 16);
        if (!block) {
          ok = false;
          break;
        }
        convert_in_place(m, *l, nvfp4_in_place_job(l->data, q8_planes_bytes(l->rows, l->cols), l->rows, l->cols, block));
        l->scale = block;
        l->type = kTypeNvfp4Planes;
      } else if (takes_q8_planes(*l)) {
        in_place_q8_planes(m, *l);
      }
    }
    if (!ok) break;
    for (Linear* l : {&y.attn_conv, &y.ffn_conv})
      if (takes_q8_planes(*l)) in_place_q8_planes(m, *l);
    ok = drafter_kv(m, y.attn_k, y.attn_v);
  }
  for (Linear& l : d.fc)
    if (ok && takes_q8_planes(l)) ok = copy_to_q8_planes(m, l);
  if (!ok) {
    error = m.settings.name + ": laying out the block drafter for decode windows failed";
    return false;
  }
  WorkspaceNeed need(m.wgemm_ws.partial_floats, m.wgemm_ws.counter_count);
  for (BlockDrafterLayer& y : d.layers) {
    for (const Linear* l : {&y.attn_q, &y.attn_k, &y.attn_v, &y.attn_output, &y.ffn_gate, &y.ffn_up, &y.ffn_down,
                            &y.attn_conv, &y.ffn_conv})
      need.product({l});
    need.product({&y.attn_q, &y.attn_k, &y.attn_v});
    const int32_t pair = decode_kind(y.attn_v) == kKindNvfp4 ? 3 : 0;
    need.product({&y.attn_k, &y.attn_v}, pair);
    need.product({&y.ffn_gate, &y.ffn_up}, decode_kind(y.ffn_up) == kKindNvfp4 ? 3 : 0);
  }
  for (const Linear& l : d.fc) need.product({&l});
  if (need.met_by(m.wgemm_ws)) return true;
  if (!need.allocate(m)) {
    error = m.settings.name + ": out of device memory for the drafter's workspace";
    return false;
  }
  return true;
}

bool decode_planes(Model& m, std::string& error) {
  if (m.n_expert >= 1) {
    // Each blob is followed by its 16-byte tail of tensor scales inside the stride.
    const uint64_t stride = static_cast<uint64_t>(kernels::moe_expert_stride(m.n_embd, m.n_ff_exp));
    bool ok = true;
    for (Layer& y : m.weights.layers)
      if (ok && y.experts_base) ok = expert_table(m, y, stride);
    if (ok && m.weights.has_mtp && m.weights.mtp_layer.experts_base)
      ok = expert_table(m, m.weights.mtp_layer, stride);
    if (!ok) {
      error = m.settings.name + ": out of device memory for the experts' tables";
      return false;
    }
  }
  m.decode_weights = m.weights;
  // A model without routed experts keeps its loaded matrices for decode windows.
  if (m.n_expert < 1) return true;

  Weights& w = m.decode_weights;
  const bool mtp = m.settings.drafter == 1;
  // A failed Q8-planes buffer does not stop the pass; it is reported after the workspace.
  bool planes = true;
  auto to_planes = [&](Linear& l) {
    if (l.data != nullptr && takes_q8_planes(l) && !copy_to_q8_planes(m, l)) planes = false;
  };
  for (Layer& y : w.layers)
    for (Linear* l : layer_matrices(y)) to_planes(*l);
  if (mtp) {
    to_planes(w.mtp_fc);
    for (Linear* l : layer_matrices(w.mtp_layer)) to_planes(*l);
    // The drafting head: the first rows of an FP8 LM head with row scales, in NVFP4 planes.
    const Linear& head = m.weights.output;
    const int64_t c = head.rows > kDraftHeadRows ? kDraftHeadRows : m.n_vocab;
    if (head.type == kTypeF8E4M3 && head.row_scale != nullptr && c > 0 && c < m.n_vocab && head.cols > 0 &&
        c % 128 == 0 && head.cols % 64 == 0) {
      void* data = model_block(m, nvfp4_planes_bytes(c, head.cols));
      void* block = data ? model_block(m, 16) : nullptr;
      if (!block) {
        free_model_block(m, data);
        error = m.settings.name + ": out of device memory for the drafter's head";
        return false;
      }
      m.pending_conversions.push_back(head_nvfp4_job(head.data, head.row_scale, c, head.cols, data, block));
      m.drafter_head = head;
      m.drafter_head.data = data;
      m.drafter_head.rows = c;
      m.drafter_head.type = kTypeNvfp4Planes;
      m.drafter_head.scale = block;
      m.drafter_head.row_scale = nullptr;
    }
  }

  WorkspaceNeed need(m.wgemm_ws.partial_floats, m.wgemm_ws.counter_count);
  for (Layer& y : w.layers) layer_workspace(need, y);
  if (mtp) {
    need.product({&w.mtp_fc});
    layer_workspace(need, w.mtp_layer);
  }
  if (m.drafter_head.data != nullptr) need.product({&m.drafter_head});
  if (!need.met_by(m.wgemm_ws) && !need.allocate(m)) {
    error = m.settings.name + ": out of device memory for the decode windows' workspace";
    return false;
  }
  if (!planes) {
    error = m.settings.name + ": out of device memory for the decode windows' Q8 planes";
    return false;
  }
  return true;
}

}  // namespace trevik::dense
