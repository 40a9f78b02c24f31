// What a hy4flash session does with the logits of its last window besides the draw: the slot's
// logit bias, a row drawn again with a caller's bias, a row's logits on the host, and the
// log-probabilities of given ids with their likeliest alternatives.
#include <cuda_runtime.h>

#include <algorithm>

#include "kernels/sampler/sampler.h"
#include "kernels/sampler/token_logprobs.h"
#include "model/session_args.h"
#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kLastWindowOnly = "hy4flash: the session keeps the last window's logits only";

}  // namespace

// The device slot is allocated on first use and kept, so a later bias costs only a copy. It is
// recorded in device_allocs, which the session's destructor frees, so callers must not free it
// themselves. The upload is queued on live.stream and so runs ahead of a draw queued there
// afterwards.
bool Session::upload_bias(void** slot, const float* host, std::string& err) {
  if (*slot == nullptr) {
    if (cudaMalloc(slot, static_cast<size_t>(hp.n_vocab) * 4) != cudaSuccess) {
      cudaGetLastError();
      *slot = nullptr;
      err = "out of device memory for a logit bias";
      return false;
    }
    device_allocs.push_back(*slot);
  }
  if (cudaMemcpyAsync(*slot, host, static_cast<size_t>(hp.n_vocab) * 4, cudaMemcpyHostToDevice, live.stream) !=
      cudaSuccess) {
    err = "the logit bias upload failed";
    return false;
  }
  return true;
}

// Greedy draws and temperatures of zero or less need no candidates and give 0. A top_k below 1 or
// at least n_vocab means the whole vocabulary: top_k 40 gives 40, top_k 0 gives n_vocab.
int32_t sampler_candidates(const kernels::SamplerParams& block, int32_t n_vocab) {
  if (block.greedy || block.temperature <= 0.0f) return 0;
  return block.top_k < 1 || block.top_k >= n_vocab ? n_vocab : block.top_k;
}

// Up to 64 candidates need no reservation, so top_k 40 returns true at once, while top_k 100
// reserves for the full vocabulary.
bool Session::reserve_sampler(const kernels::SamplerParams& block) {
  return sampler_candidates(block, hp.n_vocab) <= 64 || kernels::sampler_reserve(hp.n_vocab, live.stream);
}

// A null bias only switches the bias off; the device buffer stays for the next call. The last part
// is made live first because the logits, and so the draw, are on its card.
model::Result Session::set_logit_bias(const float* bias) {
  core::DeviceScope scope(model.main_card);
  const int before = cur_part;
  PartRestore restore(*this, before);
  use_part(last_part());
  bias_on = bias != nullptr;
  std::string err;
  if (bias != nullptr && !upload_bias(&bias_buf, bias, err)) return {model::Result::kFailed, "hy4flash: " + err};
  return {};
}

model::Result Session::resample_row(int32_t row, const float* added, int32_t* out) {
  core::DeviceScope scope(model.main_card);
  const int before = cur_part;
  PartRestore restore(*this, before);
  use_part(last_part());
  if (row < 0 || row >= last_rows) return {model::Result::kFailed, "hy4flash: the row is not in the last window"};
  std::string err;
  if (!upload_bias(&mask_buf, added, err)) return {model::Result::kFailed, "hy4flash: " + err};
  kernels::SamplerParams block = sampler;
  // The block is a copy, so the session's own sampler keeps its seed and bias. Adding the row
  // number gives rows of one window different seeds.
  block.seed += static_cast<uint64_t>(row);
  block.logit_bias = static_cast<const float*>(mask_buf);
  if (!reserve_sampler(block)) return {model::Result::kFailed, "hy4flash: out of device memory for the sampler"};
  // A history length of zero or less passes a null history; otherwise each row owns hist
  // consecutive ids in history_buf.
  const int hist = history_len > 0 ? history_len : 0;
  // The drawn id takes bytes 96 to 99 of the 128-byte draw_out, behind the ids that row_logprobs
  // puts at byte 64.
  int32_t* dst = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(live.draw_out) + 96);
  kernels::sample_tokens(static_cast<const float*>(live.logits) + static_cast<int64_t>(row) * hp.n_vocab, 1, hp.n_vocab,
                         hist > 0 ? static_cast<const int32_t*>(history_buf) + static_cast<int64_t>(row) * hist : nullptr,
                         hist, &block, dst, live.stream);
  int32_t id = -1;
  if (cudaMemcpyAsync(&id, dst, 4, cudaMemcpyDeviceToHost, live.stream) != cudaSuccess ||
      cudaStreamSynchronize(live.stream) != cudaSuccess)
    return {model::Result::kFailed, "hy4flash: the masked draw failed"};
  *out = id;
  return {};
}

model::Result Session::copy_logits(int32_t row, float* destination) {
  core::DeviceScope scope(model.main_card);
  const int before = cur_part;
  PartRestore restore(*this, before);
  use_part(last_part());
  if (row < 0 || row >= last_rows) return {model::Result::kFailed, kLastWindowOnly};
  // The copy below is not queued on live.stream, so the stream has to finish first or the row
  // could be read before the forward pass has written it.
  cudaStreamSynchronize(live.stream);
  if (cudaMemcpy(destination, static_cast<const float*>(live.logits) + static_cast<int64_t>(row) * hp.n_vocab,
                 static_cast<size_t>(hp.n_vocab) * 4, cudaMemcpyDeviceToHost) != cudaSuccess)
    return {model::Result::kFailed, kLastWindowOnly};
  return {};
}

model::Result Session::row_logprobs(int32_t first, int32_t n, const int32_t* ids, int32_t top_n,
                                    model::TokenLogprob* out) {
  core::DeviceScope scope(model.main_card);
  const int before = cur_part;
  PartRestore restore(*this, before);
  use_part(last_part());
  if (first < 0 || n <= 0 || first + n > last_rows) return {model::Result::kFailed, kLastWindowOnly};
  // The ids start at byte 64, which leaves room for eight before the slot of resample_row at byte
  // 96. Eight is also the number of float rows the logits buffer holds.
  int32_t* ids_dev = reinterpret_cast<int32_t*>(static_cast<uint8_t*>(live.draw_out) + 64);
  cudaMemcpyAsync(ids_dev, ids, static_cast<size_t>(n) * 4, cudaMemcpyHostToDevice, live.stream);
  // Rounds up, so a short last chunk of the vocabulary still gets its own entry.
  const int64_t chunks = (hp.n_vocab + kernels::kLogprobChunk - 1) / kernels::kLogprobChunk;
  auto* base = static_cast<uint8_t*>(live.logprob_scratch);
  // The scratch holds the chunk entries of all n rows first, then one record per row.
  auto* records = reinterpret_cast<kernels::LogprobRecord*>(base + n * chunks * kernels::kLogprobChunkBytes);
  kernels::token_logprobs(static_cast<const float*>(live.logits) + static_cast<int64_t>(first) * hp.n_vocab, n,
                          hp.n_vocab, ids_dev, top_n, records, reinterpret_cast<kernels::LogprobChunk*>(base),
                          live.stream);
  std::vector<kernels::LogprobRecord> host(static_cast<size_t>(n));
  if (cudaMemcpyAsync(host.data(), records, host.size() * sizeof(kernels::LogprobRecord), cudaMemcpyDeviceToHost,
                      live.stream) != cudaSuccess ||
      cudaStreamSynchronize(live.stream) != cudaSuccess)
    return {model::Result::kFailed, "hy4flash: logprobs failed"};
  // Each row as its id with its log-probability, then the alternatives.
  for (int32_t r = 0; r < n; ++r) {
    // Each row takes kLogprobPairs entries of out whatever top_n is, so the caller must provide n
    // times that many.
    model::TokenLogprob* row = out + static_cast<int64_t>(r) * model::kLogprobPairs;
    row[0].id = ids[r];
    row[0].logprob = host[static_cast<size_t>(r)].logprob;
    for (int j = 0; j < model::kLogprobPairs - 1; ++j) {
      row[1 + j].id = host[static_cast<size_t>(r)].top[j].id;
      row[1 + j].logprob = host[static_cast<size_t>(r)].top[j].logprob;
    }
  }
  return {};
}

}  // namespace trevik::models::hy4flash
