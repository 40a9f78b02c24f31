// The tensor dumps of a decode window: with a dump folder a window runs one row through each
// layer by direct launches, waiting for the card after each tensor it writes out, so every file
// holds exactly the rows the next step reads.
#include <cstdio>
#include <exception>
#include <vector>

#include "models/deepseek41/kernels/ops.h"
#include "models/deepseek41/model.h"
#include "models/deepseek41/session.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::deepseek41 {

void Session::dump_tensor(const char* name, int32_t layer, int64_t pos, const void* data, size_t bytes,
                          int32_t card) {
  if (dump_dir_.empty() || data == nullptr || bytes == 0) return;
  core::DeviceScope scope(ops_of(card).device());
  std::vector<unsigned char> host(bytes);
  if (cudaStreamSynchronize(stream_of(card)) != cudaSuccess ||
      cudaMemcpy(host.data(), data, bytes, cudaMemcpyDefault) != cudaSuccess) {
    cudaGetLastError();
    return;
  }
  const std::string path =
      dump_dir_ + "/" + name + "." + std::to_string(layer) + "." + std::to_string(pos) + ".bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(host.data(), 1, host.size(), f);
  std::fclose(f);
}

bool Session::dump_layer(int32_t j, int64_t pos, int32_t card) {
  KernelOps& o = ops_of(card);
  WindowRows& w = rows_of(card);
  cudaStream_t st = stream_of(card);
  constexpr int32_t width = 5120;
  constexpr size_t row = sizeof(float) * width;
  if (!attention_half(model_, o, w, j, pos, 1, st, error_)) return false;
  dump_tensor("hc_attn_pre", j, pos, w.in, row, card);
  dump_tensor("attn_out", j, pos, w.attn_out, row, card);
  dump_tensor("hc_attn_post", j, pos, w.hc_mid, row * kHcMult, card);
  if (!ffn_read(model_, o, w, j, 1, st, error_, false, o.lossy_routing())) return false;
  dump_tensor("hc_ffn_pre", j, pos, w.in, row, card);
  dump_tensor("ffn_moe_logits", j, pos, w.router_logits, sizeof(float) * static_cast<size_t>(w.experts), card);
  dump_tensor("ffn_moe_topk", j, pos, w.route_ids, sizeof(int32_t) * static_cast<size_t>(w.used), card);
  dump_tensor("ffn_moe_weights_scaled", j, pos, w.route_w, sizeof(float) * static_cast<size_t>(w.used), card);
  // The routed sum alone (dumped as it is), then the shared expert's row added apart.
  o.stage_hidden_rows(1, w.in_norm, st);
  o.stage_expert_ids(1, w.route_ids, st);
  if (!o.experts_token_mapped(j, w.route_w, w.moe_out, nullptr, st, error_)) return false;
  dump_tensor("ffn_moe_out", j, pos, w.moe_out, row, card);
  dump_tensor("ffn_shexp", j, pos, w.shexp_out, row, card);
  try {
    add(w.moe_out, w.shexp_out, w.ffn_out, width, st);
  } catch (const std::exception& e) {
    error_ = std::string("deepseek41: ") + e.what();
    return false;
  }
  if (!layer_tail(model_, w, j, 1, st, error_)) return false;
  dump_tensor("l_out", j, pos, w.x, row * kHcMult, card);
  return true;
}

}  // namespace trevik::models::deepseek41
