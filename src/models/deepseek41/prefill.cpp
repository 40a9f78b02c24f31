#include "models/deepseek41/prefill.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "models/deepseek41/layer_forward.h"
#include "models/deepseek41/layer_ops.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/prompt_experts.h"
#include "kernels/experts/native_expert_layout.h"
#include "models/deepseek41/kernels/ops.h"
#include "platform/file.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

namespace {

constexpr int32_t kPromptWidth = 5120;           // the width the layer kernels are built for
constexpr uint64_t kRingRoutedRows = 50000; // routed rows of a chunk from which its experts stream
constexpr uint64_t kRingBlobs = 192;        // expert blobs in the streaming ring

std::string prompt_cuda_text(const char* call) {
  return std::string(call) + ": " + cudaGetErrorString(cudaGetLastError());
}

class PrefillImpl final : public Prefill {
 public:
  PrefillImpl(DsModel& model, KernelOps* ops, cudaStream_t stream, int32_t chunk)
      : model_(model), ops_(ops), st_(stream), chunk_(chunk) {}
  ~PrefillImpl() override {
    core::DeviceScope scope(ops_->device());
    if (st_) cudaStreamSynchronize(st_);
    if (h_x_) cudaFreeHost(h_x_);
  }

  bool setup(std::string& error) {
    if (model_.pack.engram.present && !model_.pack.engram.engram_layers.empty()) {
      error = "deepseek41: Engram layers are not built yet";
      return false;
    }
    core::DeviceScope scope(ops_->device());
    if (ops_->tier(error) == nullptr) return false;
    rows_ = WindowRows::create(model_, ops_->device(), chunk_, error, chunk_, false);
    if (!rows_) return false;
    if (chunk_ >= model_.prompt_mmq_rows) {
      int64_t stride = 0;
      for (const LayerExperts& le : model_.pack.layer_experts)
        stride = std::max<int64_t>(stride, static_cast<int64_t>(expert_blob_stride(le)));
      experts_ = PromptExperts::create(ops_->device(), chunk_, std::max(rows_->used, 1), kPromptWidth,
                                       model_.pack.expert_ffn, std::max<int64_t>(stride, 1), error);
      if (!experts_) return false;
    }
    void* p = nullptr;
    if (cudaHostAlloc(&p, sizeof(float) * static_cast<size_t>(chunk_) * kHcMult * kPromptWidth, cudaHostAllocPortable) !=
        cudaSuccess) {
      cudaGetLastError();
      error = "out of pinned memory for the prompt rows";
      return false;
    }
    h_x_ = static_cast<float*>(p);
    return true;
  }

  bool read_tokens(const int32_t* ids, int32_t count, int64_t start, int64_t following, std::vector<int32_t>& history,
                   std::string& error, const int32_t* next_ids, int32_t next_count) override {
    (void)following;  // every row of every layer is computed: no tail is cut
    (void)next_ids;
    (void)next_count;
    if (count >= 1 && ids == nullptr) {
      error = "deepseek41: a prompt read without its ids";
      return false;
    }
    return read(ids, nullptr, count, start, history, error);
  }

  bool read_rows(const float* rows, int32_t count, int64_t start, std::vector<int32_t>& history,
                 std::string& error) override {
    drop_lookahead();
    if (count >= 1 && rows == nullptr) {
      error = "deepseek41: an embedding read without its rows";
      return false;
    }
    return read(nullptr, rows, count, start, history, error);
  }

  bool rows_left_short() const override { return short_; }
  void drop_lookahead() override {}
  int32_t chunk_rows() const override { return chunk_; }

 private:
  // The read loop over chunks of ids or of input rows.
  bool read(const int32_t* ids, const float* rows, int32_t count, int64_t start, std::vector<int32_t>& history,
            std::string& error) {
    short_ = false;
    core::DeviceScope scope(ops_->device());
    if (start == 0) {
      drop_lookahead();
      history.clear();
      ops_->clear_compress_state();
    }
    if (start < 0 || static_cast<int64_t>(history.size()) != start) {
      error = "positions must be consecutive from 0 (the session keeps one sequence)";
      return false;
    }
    if (count < 1) return true;
    for (int32_t done = 0; done < count;) {
      err_.clear();
      const int32_t n = std::min(chunk_, count - done);
      if (!read_chunk(ids ? ids + done : nullptr, rows ? rows + static_cast<size_t>(done) * kPromptWidth : nullptr, n,
                      start + done, history)) {
        cudaStreamSynchronize(st_);
        cudaGetLastError();
        error = err_.empty() ? "deepseek41: prefill failed" : err_;
        return false;
      }
      done += n;
      if (on_progress) on_progress(done);
      if (done < count && should_stop && should_stop()) break;
    }
    return true;
  }

  // One chunk of C rows through every layer.
  bool read_chunk(const int32_t* ids, const float* input, int32_t C, int64_t start, std::vector<int32_t>& history) {
    const size_t n = kPromptWidth;
    if (!ops_->ensure_positions(start + C, err_)) return false;
    for (int32_t r = 0; r < C; ++r) {
      const float* row = input ? input + static_cast<size_t>(r) * n : nullptr;
      if (ids) {
        if (!read_embedding_row(model_, ids[r], embedding_, err_)) return false;
        if (embedding_.size() < n) {
          err_ = "deepseek41: an embedding row of " + std::to_string(embedding_.size()) + " values";
          return false;
        }
        row = embedding_.data();
      }
      // The four residual streams start equal.
      for (size_t s = 0; s < kHcMult; ++s)
        std::memcpy(h_x_ + (static_cast<size_t>(r) * kHcMult + s) * n, row, n * sizeof(float));
    }
    WindowRows& w = *rows_;
    if (cudaMemcpyAsync(w.x, h_x_, sizeof(float) * n * kHcMult * static_cast<size_t>(C), cudaMemcpyHostToDevice,
                        st_) != cudaSuccess ||
        cudaStreamSynchronize(st_) != cudaSuccess) {
      err_ = prompt_cuda_text("cudaMemcpyAsync(x, h_x_, (size_t) C * kHcMult * n * sizeof(float), cudaMemcpyHostToDevice, st_)");
      return false;
    }
    const size_t before = history.size();
    if (ids)
      history.insert(history.end(), ids, ids + C);
    else
      history.insert(history.end(), static_cast<size_t>(C), -1);
    const auto fail = [&] {
      history.resize(before);
      return false;
    };
    const int32_t k = std::max(w.used, 1);
    const int32_t piece = std::min(kPromptChunkLimit, 512 / k);  // the expert staging's rows and ids
    const bool dumping = !model_.diag_dump.empty();
    for (int32_t l = 0; l < model_.pack.layers; ++l) {
      if (!attention_half_chunk(model_, *ops_, w, l, start, C, st_, err_)) return fail();
      dump_rows("attn_out", l, start, C, w.attn_out, n);
      if (!ffn_read(model_, *ops_, w, l, C, st_, err_, ids == nullptr)) return fail();
      if (experts_ && C >= model_.prompt_mmq_rows) {
        if (!mmq_experts(l, C)) return fail();
      } else {
        // The routed experts of every row, each distinct expert once per piece with all its
        // rows; the sums take the shared expert's rows (added apart when the rows are dumped,
        // which gives the same bits).
        for (int32_t r0 = 0; r0 < C; r0 += piece) {
          const int32_t p = std::min(piece, C - r0);
          const size_t row = static_cast<size_t>(r0) * n, pick = static_cast<size_t>(r0) * static_cast<size_t>(k);
          ops_->stage_hidden_rows(p, w.in_norm + row, st_);
          ops_->stage_expert_ids(p, w.route_ids + pick, st_);
          float* sum = dumping ? w.moe_out + row : w.ffn_out + row;
          if (!ops_->experts_window(l, p, w.route_w + pick, sum, dumping ? nullptr : w.shexp_out + row, st_, err_))
            return fail();
        }
        if (dumping) {
          try {
            add(w.moe_out, w.shexp_out, w.ffn_out, C * static_cast<int32_t>(n), st_);
          } catch (const std::exception& e) {
            err_ = std::string("deepseek41: ") + e.what();
            return fail();
          }
        }
      }
      dump_rows("ffn_moe_out", l, start, C, w.moe_out, n);
      dump_rows("ffn_shexp", l, start, C, w.shexp_out, n);
      if (!layer_tail(model_, w, l, C, st_, err_)) return fail();
      dump_rows("l_out", l, start, C, w.x, n * kHcMult);
    }
    ops_->land_all();
    if (cudaStreamSynchronize(st_) != cudaSuccess) {
      err_ = prompt_cuda_text("cudaStreamSynchronize(st_[0])");
      return fail();
    }
    return true;
  }

  // With --diag-dump: each of `rows` rows of `width` floats at positions start.. into
  // "<name>.<layer>.<position>.bin" of the dump directory (a file that cannot be opened is
  // skipped).
  void dump_rows(const char* name, int32_t layer, int64_t start, int32_t rows, const float* data, size_t width) {
    if (model_.diag_dump.empty()) return;
    if (cudaStreamSynchronize(st_) != cudaSuccess) {
      cudaGetLastError();
      return;
    }
    std::vector<float> host(static_cast<size_t>(rows) * width);
    if (cudaMemcpy(host.data(), data, host.size() * sizeof(float), cudaMemcpyDeviceToHost) != cudaSuccess) {
      cudaGetLastError();
      return;
    }
    for (int32_t i = 0; i < rows; ++i) {
      const std::string path = model_.diag_dump + "/" + name + "." + std::to_string(layer) + "." +
                               std::to_string(start + i) + ".bin";
      FILE* f = std::fopen(path.c_str(), "wb");
      if (f == nullptr) continue;
      std::fwrite(host.data() + static_cast<size_t>(i) * width, sizeof(float), width, f);
      std::fclose(f);
    }
  }

  // The routed experts of the chunk's C rows at layer l as MMQ launches, their sum with the
  // shared expert's rows into `ffn_out`.
  bool mmq_experts(int32_t l, int32_t C) {
    WindowRows& w = *rows_;
    core::ExpertTier* tier = ops_->tier(err_);
    if (tier == nullptr) return false;
    if (static_cast<size_t>(l) >= model_.pack.layer_experts.size()) {
      err_ = "deepseek41: layer " + std::to_string(l) + " has no routed experts on this card";
      return false;
    }
    const LayerExperts& le = model_.pack.layer_experts[static_cast<size_t>(l)];
    const auto& limits = model_.pack.swiglu_clamp_exp;
    PromptExpertLayer L;
    L.layer = l;
    L.gate_type = static_cast<int32_t>(le.gate_up_type);
    L.down_type = static_cast<int32_t>(le.down_type);
    L.limit = static_cast<size_t>(l) < limits.size() ? limits[static_cast<size_t>(l)] : 0.0f;
    kernels::NativeExpertLayout layout;
    kernels::native_expert_layout(layout, L.gate_type, L.down_type, kPromptWidth, model_.pack.expert_ffn, L.limit);
    if (layout.blob_bytes != le.blob_bytes) {
      err_ = "deepseek41: layer " + std::to_string(l) + " expert blob size does not match the layout";
      return false;
    }
    L.up_offset = layout.up_offset;
    L.down_offset = layout.down_offset;
    L.blob_bytes = le.blob_bytes;
    L.stride = static_cast<int64_t>(expert_blob_stride(le));
    L.experts = model_.pack.experts;
    const int32_t tl = l;  // one card: the tier's layers are the model's
    tier->land_all();
    const BlobLocator where = [&](int32_t e) {
      const int32_t slot = tier->vram_slot(tl, e);
      if (slot >= 0) return BlobPlace{tier->slot_address(slot), true};
      return BlobPlace{tier->source_bytes(tl, e), false};
    };
    const uint64_t base = model_.pack.experts_section.offset + le.offset;
    const BlobReader read = [&](int32_t e, void* dst) {
      return model_.pack_fd >= 0 &&
             platform::file_read_exact_at(model_.pack_fd, dst, static_cast<uint64_t>(le.blob_bytes),
                                          base + static_cast<uint64_t>(e) * static_cast<uint64_t>(le.blob_bytes));
    };
    if (!experts_->run(L, C, w.in_norm, w.route_ids, w.route_w, w.moe_out, where, read, st_, err_)) return false;
    try {
      add(w.moe_out, w.shexp_out, w.ffn_out, C * kPromptWidth, st_);
    } catch (const std::exception& e) {
      err_ = std::string("deepseek41: ") + e.what();
      return false;
    }
    return true;
  }

  DsModel& model_;
  KernelOps* ops_ = nullptr;
  cudaStream_t st_ = nullptr;
  int32_t chunk_ = 0;
  std::unique_ptr<WindowRows> rows_;
  std::unique_ptr<PromptExperts> experts_;
  float* h_x_ = nullptr;  // pinned: a chunk's rows in their four streams
  std::vector<float> embedding_;
  std::string err_;
  bool short_ = false;
};

}  // namespace

uint64_t prompt_ring_bytes(const DsGeometry& g, int32_t rows, int32_t cap) {
  const uint64_t d = static_cast<uint64_t>(std::max(std::min(rows, cap), 0));
  return d * g.experts_used >= kRingRoutedRows ? kRingBlobs * g.largest_blob : 0;
}

ChunkRows prefill_chunk_rows(const DsGeometry& g, uint64_t free, uint64_t reserve, int32_t cap, int32_t start,
                             int32_t floor) {
  const auto need = [&](int32_t d) {
    return g.workspace_bytes(static_cast<uint64_t>(d)) + prompt_ring_bytes(g, d, cap) + reserve;
  };
  for (int32_t d = start; d >= floor && d > 0; d /= 2) {
    const int32_t h = d / 2;
    if ((h < cap || h < floor) && need(d) <= free) return {d, ""};
  }
  ChunkRows none;
  none.message = "not enough free device memory to read this prompt: " + std::to_string(free >> 20) +
                 " MiB free, the prompt workspaces need " + std::to_string(need(std::max(floor, 1)) >> 20) +
                 " MiB at the smallest chunk (a smaller --max-context or a smaller expert tier leaves more)";
  return none;
}

bool rows_resumable(int64_t start, int64_t history_size, int64_t short_rows_below) {
  return !(start != 0 && start < history_size && start < short_rows_below);
}

std::unique_ptr<Prefill> make_prefill(DsModel& model, KernelOps* ops, cudaStream_t stream, int32_t chunk_rows,
                                      std::string& error) {
  if (ops == nullptr || chunk_rows < 1 || chunk_rows > kPromptChunkLimit) {
    error = "deepseek41: a prompt path of " + std::to_string(chunk_rows) + " rows a chunk (1 to " +
            std::to_string(kPromptChunkLimit) + ")";
    return nullptr;
  }
  auto p = std::make_unique<PrefillImpl>(model, ops, stream, chunk_rows);
  if (!p->setup(error)) return nullptr;
  return p;
}

}  // namespace trevik::models::deepseek41
