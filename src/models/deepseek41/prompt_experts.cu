#include "models/deepseek41/prompt_experts.h"

#include <algorithm>
#include <cstring>

#include "platform/gpu/device_scope.h"
#include "trevik/kernels/launch.h"

namespace trevik::models::deepseek41 {

namespace {

__global__ void __launch_bounds__(256) k_wsum_tokens(const float* rows, const int32_t* row_of, const float* weights,
                                                     int32_t top_k, int32_t width, float* out) {
  const int64_t c = static_cast<int64_t>(blockIdx.x) * 256 + threadIdx.x;
  if (c >= width) return;
  const int64_t t = blockIdx.y;
  float s = 0.0f;
  for (int32_t k = 0; k < top_k; ++k) {
    const int64_t r = t * top_k + k;
    s = fmaf(weights[r], rows[static_cast<int64_t>(row_of[r]) * width + c], s);
  }
  out[t * width + c] = s;
}

std::string cuda_failure(const char* what, cudaError_t e) {
  cudaGetLastError();
  return std::string("deepseek41: ") + what + ": " + cudaGetErrorString(e);
}

}  // namespace

void wsum_tokens(const float* rows, const int32_t* row_of, const float* weights, int32_t tokens, int32_t top_k,
                 int32_t width, float* out, cudaStream_t stream) {
  if (tokens <= 0 || width <= 0) return;
  kernels::LaunchShape s;
  s.grid = dim3(static_cast<unsigned>((width + 255) / 256), static_cast<unsigned>(tokens));
  s.block = dim3(256);
  s.stream = stream;
  kernels::launch(s, k_wsum_tokens, rows, row_of, weights, top_k, width, out);
}

std::unique_ptr<PromptExperts> PromptExperts::create(int32_t device, int32_t tokens, int32_t top_k, int64_t width,
                                                     int64_t ffn, int64_t stride, std::string& error) {
  namespace mmq = prefill::mmq;
  std::unique_ptr<PromptExperts> p(new PromptExperts());
  p->device_ = device;
  p->tokens_ = tokens;
  p->top_k_ = top_k;
  p->width_ = width;
  p->ffn_ = ffn;
  p->stride_ = stride;
  core::DeviceScope scope(device);
  const uint64_t routed = static_cast<uint64_t>(tokens) * static_cast<uint64_t>(top_k);
  bool ok = tokens > 0 && top_k > 0 && width > 0 && ffn > 0 && stride > 0;
  const auto get = [&](auto*& ptr, uint64_t bytes) {
    void* v = nullptr;
    if (!ok || cudaMalloc(&v, bytes) != cudaSuccess) {
      ok = false;
      return;
    }
    p->owned_.push_back(v);
    ptr = static_cast<std::remove_reference_t<decltype(ptr)>>(v);
  };
  get(p->q8_chunk_, mmq::q8_1_bytes(static_cast<uint64_t>(tokens), width));
  get(p->q8_rows_, mmq::q8_1_bytes(routed, width));
  get(p->gate_up_, routed * static_cast<uint64_t>(2 * ffn) * 4);
  get(p->q8_mid_, mmq::q8_1_bytes(routed, ffn));
  get(p->expert_out_, routed * static_cast<uint64_t>(width) * 4);
  get(p->blobs_, static_cast<uint64_t>(kLaunchExperts) * static_cast<uint64_t>(stride));
  get(p->iota_, routed * 4);
  get(p->tokens_dev_, routed * 4);
  get(p->bounds_dev_, (kLaunchExperts + 1) * 4);
  get(p->row_map_dev_, routed * 4);
  void* pinned = nullptr;
  void* words = nullptr;
  if (ok && (cudaHostAlloc(&pinned, static_cast<uint64_t>(kLaunchExperts) * static_cast<uint64_t>(stride),
                           cudaHostAllocPortable) != cudaSuccess ||
             cudaHostAlloc(&words, (3 * routed + kLaunchExperts + 1) * 4, cudaHostAllocPortable) != cudaSuccess))
    ok = false;
  p->staging_ = static_cast<uint8_t*>(pinned);
  p->host_words_ = static_cast<int32_t*>(words);
  if (!ok) {
    cudaGetLastError();
    error = "out of device memory for the prompt experts";
    return nullptr;
  }
  p->mmq_ = mmq::make_context();
  mmq::iota(p->iota_, static_cast<int64_t>(routed), nullptr);
  if (cudaDeviceSynchronize() != cudaSuccess) {
    error = cuda_failure("the prompt experts' row ids", cudaGetLastError());
    return nullptr;
  }
  return p;
}

PromptExperts::~PromptExperts() {
  core::DeviceScope scope(device_);
  for (void* v : owned_) cudaFree(v);
  if (staging_) cudaFreeHost(staging_);
  if (host_words_) cudaFreeHost(host_words_);
}

bool PromptExperts::run(const PromptExpertLayer& L, int32_t rows, const float* act, const int32_t* ids_dev,
                        const float* weights_dev, float* out, const BlobLocator& where, const BlobReader& read,
                        cudaStream_t stream, std::string& error) {
  namespace mmq = prefill::mmq;
  if (rows < 1 || rows > tokens_ || L.stride > stride_ || L.stride < L.blob_bytes || L.experts < 1) {
    error = "deepseek41: prompt experts of " + std::to_string(rows) + " rows (at most " + std::to_string(tokens_) +
            ")";
    return false;
  }
  if (!mmq::covers(L.gate_type) || !mmq::covers(L.down_type) || !mmq::has_tile(L.gate_type, ffn_) ||
      !mmq::has_tile(L.down_type, width_)) {
    error = "deepseek41: the prompt MMQ path does not cover the expert format of layer " + std::to_string(L.layer);
    return false;
  }
  core::DeviceScope scope(device_);
  const int32_t k = top_k_;
  const int32_t routed = rows * k;
  int32_t* host_ids = host_words_;
  int32_t* host_tokens = host_words_ + routed;
  int32_t* host_map = host_words_ + 2 * routed;
  int32_t* host_bounds = host_words_ + 3 * routed;
  cudaError_t e = cudaMemcpyAsync(host_ids, ids_dev, static_cast<size_t>(routed) * 4, cudaMemcpyDeviceToHost, stream);
  if (e == cudaSuccess) e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaMemcpyAsync(host_ids_, ids, (size_t) rows * top_k * 4, cudaMemcpyDeviceToHost, stream)", e);
    return false;
  }
  std::vector<std::vector<int32_t>> rows_of(static_cast<size_t>(L.experts));
  std::vector<int32_t> used;
  for (int32_t r = 0; r < routed; ++r) {
    const int32_t id = host_ids[r];
    if (id < 0 || id >= L.experts) {
      error = "deepseek41: router returned a bad expert id";
      return false;
    }
    if (rows_of[static_cast<size_t>(id)].empty()) used.push_back(id);
    rows_of[static_cast<size_t>(id)].push_back(r);
  }
  std::sort(used.begin(), used.end());
  for (const auto& pt : {std::pair<int32_t, int64_t>{L.gate_type, ffn_}, std::pair<int32_t, int64_t>{L.down_type, width_}})
    if (std::find(prepared_.begin(), prepared_.end(), pt) == prepared_.end()) {
      mmq::prepare_type(pt.first, pt.second);
      prepared_.push_back(pt);
    }
  mmq::quantize(act, nullptr, q8_chunk_, L.gate_type, width_, width_, rows, stream);
  int32_t done = 0;
  for (size_t p = 0; p < used.size();) {
    const int32_t count = static_cast<int32_t>(std::min<size_t>(kLaunchExperts, used.size() - p));
    // The launch's blobs into the staging block: earlier launches' products read it on the same
    // stream, so the copies queue behind them; pack reads wait for the host staging to be free.
    bool synced = false;
    for (int32_t j = 0; j < count; ++j) {
      const int32_t ex = used[p + static_cast<size_t>(j)];
      uint8_t* dst = blobs_ + static_cast<int64_t>(j) * L.stride;
      const BlobPlace at = where ? where(ex) : BlobPlace{};
      if (at.ptr != nullptr) {
        e = cudaMemcpyAsync(dst, at.ptr, static_cast<size_t>(L.blob_bytes),
                            at.device ? cudaMemcpyDeviceToDevice : cudaMemcpyHostToDevice, stream);
      } else {
        if (!synced) {
          e = cudaStreamSynchronize(stream);
          synced = true;
          if (e != cudaSuccess) break;
        }
        uint8_t* host = staging_ + static_cast<int64_t>(j) * L.stride;
        if (!read || !read(ex, host)) {
          error = "deepseek41: short read of an expert blob";
          return false;
        }
        e = cudaMemcpyAsync(dst, host, static_cast<size_t>(L.blob_bytes), cudaMemcpyHostToDevice, stream);
      }
      if (e != cudaSuccess) break;
    }
    if (e != cudaSuccess) {
      error = cuda_failure("the launch's expert blobs", e);
      return false;
    }
    // The launch's columns: each expert's routed rows in order; the row map sends each routed
    // row to its output row.
    int32_t cols = 0, widest = 0;
    host_bounds[0] = 0;
    for (int32_t j = 0; j < count; ++j) {
      const auto& list = rows_of[static_cast<size_t>(used[p + static_cast<size_t>(j)])];
      for (int32_t r : list) {
        host_map[r] = done + cols;
        host_tokens[cols++] = r / k;
      }
      widest = std::max(widest, static_cast<int32_t>(list.size()));
      host_bounds[j + 1] = cols;
    }
    e = cudaMemcpyAsync(tokens_dev_, host_tokens, static_cast<size_t>(cols) * 4, cudaMemcpyHostToDevice, stream);
    if (e == cudaSuccess)
      e = cudaMemcpyAsync(bounds_dev_, host_bounds, static_cast<size_t>(count + 1) * 4, cudaMemcpyHostToDevice, stream);
    if (e != cudaSuccess) {
      error = cuda_failure("the launch's rows", e);
      return false;
    }
    mmq::gather_q8(q8_chunk_, rows, tokens_dev_, q8_rows_, cols, width_, stream);
    mmq::MmqProduct q;
    q.x = blobs_;
    q.type = L.gate_type;
    q.rows = ffn_;
    q.k = width_;
    q.expert_stride = L.stride;
    q.experts = count;
    q.y = q8_rows_;
    q.bounds = bounds_dev_;
    q.ids_dst = iota_;
    q.columns = cols;
    q.max_columns = widest;
    q.dst = gate_up_;
    q.dst_stride = 2 * ffn_;
    mmq::mul_mat_q(mmq_, q, stream);
    q.x = blobs_ + L.up_offset;
    q.dst = gate_up_ + ffn_;
    mmq::mul_mat_q(mmq_, q, stream);
    mmq::swiglu_clamped_quantize(gate_up_, nullptr, q8_mid_, L.down_type, cols, ffn_, L.limit, stream, nullptr, true);
    mmq::MmqProduct d;
    d.x = blobs_ + L.down_offset;
    d.type = L.down_type;
    d.rows = width_;
    d.k = ffn_;
    d.expert_stride = L.stride;
    d.experts = count;
    d.y = q8_mid_;
    d.bounds = bounds_dev_;
    d.ids_dst = iota_ + done;
    d.columns = cols;
    d.max_columns = widest;
    d.dst = expert_out_;
    d.dst_stride = width_;
    mmq::mul_mat_q(mmq_, d, stream);
    // The host lists are rewritten by the next launch.
    e = cudaStreamSynchronize(stream);
    if (e != cudaSuccess) {
      error = cuda_failure("cudaStreamSynchronize(stream)", e);
      return false;
    }
    done += cols;
    p += static_cast<size_t>(count);
  }
  e = cudaMemcpyAsync(row_map_dev_, host_map, static_cast<size_t>(routed) * 4, cudaMemcpyHostToDevice, stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaMemcpyAsync(row_map_, host_row_map_, top_k * rows * 4, cudaMemcpyHostToDevice, stream)", e);
    return false;
  }
  wsum_tokens(expert_out_, row_map_dev_, weights_dev, rows, k, static_cast<int32_t>(width_), out, stream);
  // The row map stays in use until the sum ran.
  e = cudaStreamSynchronize(stream);
  if (e != cudaSuccess) {
    error = cuda_failure("cudaStreamSynchronize(stream)", e);
    return false;
  }
  return true;
}

}  // namespace trevik::models::deepseek41
