#include "models/qwen4exp/state/card_split.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "kernels/heads/kquant_heads.h"
#include "kernels/heads/q80_vhead.h"
#include "kernels/mmvq/native_mmvq.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp {

namespace {

std::atomic<bool> g_gdn_declined{false};

constexpr int32_t kTypeQ8_0 = 8;
constexpr int32_t kTypeQ5_K = 13;
constexpr int32_t kTypeQ6_K = 14;
constexpr int64_t kScreenedPeerFloor = 4096;
constexpr int64_t kRowUnit = 256;

// The native type of a layer's projection, -1 when it is absent or not served natively.
int32_t projection_type(const pack::DenseTensors& dense, int64_t layer, const char* suffix) {
  const pack::DenseTensor* t = dense.find("blk." + std::to_string(layer) + "." + suffix);
  return t == nullptr ? -1 : t->alt_form;
}

struct GdnTypes {
  int32_t qkv = -1, gate = -1, out = -1;
};

// The three projection types of every GDN layer; false when one is missing (or there are none).
bool gdn_types(const pack::DenseTensors& dense, const ModelGeometry& g, std::vector<GdnTypes>& out) {
  out.clear();
  for (int64_t l = 0; l < g.layers; ++l) {
    if (!is_gdn_layer(g, l)) continue;
    GdnTypes t{projection_type(dense, l, "attn_qkv.weight"), projection_type(dense, l, "attn_gate.weight"),
               projection_type(dense, l, "ssm_out.weight")};
    if (t.qkv < 0 || t.gate < 0 || t.out < 0) return false;
    out.push_back(t);
  }
  return !out.empty();
}

int64_t bytes(int32_t type, int64_t n_in, int64_t n_out) {
  return static_cast<int64_t>(
      kernels::native_weight_bytes(type, static_cast<int32_t>(n_in), static_cast<int32_t>(n_out)));
}

bool split_pair(int card, int peer) {
  return peer >= 0 && peer != card;
}

}  // namespace

double device_memory_bandwidth(int device) {
  int clock_khz = 0, bus_bits = 0;
  if (cudaDeviceGetAttribute(&clock_khz, cudaDevAttrMemoryClockRate, device) != cudaSuccess ||
      cudaDeviceGetAttribute(&bus_bits, cudaDevAttrGlobalMemoryBusWidth, device) != cudaSuccess) {
    (void)cudaGetLastError();
    return 0.0;
  }
  return static_cast<double>(clock_khz) * 2.0 * 1000.0 * static_cast<double>(bus_bits) / 8.0;
}

bool is_gdn_layer(const ModelGeometry& g, int64_t layer) {
  return g.attn_interval <= 0 || (layer % g.attn_interval) + 1 != g.attn_interval;
}

int32_t kept_key_heads_for(const ModelGeometry& g, double card_bandwidth, double peer_bandwidth) {
  const int64_t a = g.gdn_groups, b = g.gdn_value_heads, S = g.gdn_state;
  if (a <= 0 || S <= 0) return 0;
  int64_t unit = 0;
  for (int64_t i = 1; i <= a; ++i)
    if ((i * S) % 256 == 0) {
      unit = i;
      break;
    }
  if (unit == 0) return 0;
  if (b % a != 0 || a % unit != 0 || g.hidden % 256 != 0 || g.conv_kernel < 2 ||
      g.conv_channels != S * (b + 2 * a) || g.gdn_value_width != b * S)
    return 0;
  if (!(card_bandwidth > 0) || !(peer_bandwidth > 0)) return 0;
  const int64_t m = a / unit;
  const auto u = static_cast<int64_t>(std::floor(static_cast<double>(m) * peer_bandwidth /
                                                 (peer_bandwidth + card_bandwidth)));
  const int64_t d = std::min(u, m - 1);
  if (d * 4 < m) return 0;
  return static_cast<int32_t>(a - d * unit);
}

int32_t kept_key_heads(const ModelGeometry& g, int card, int peer) {
  if (!split_pair(card, peer)) return 0;
  return kept_key_heads_for(g, device_memory_bandwidth(card), device_memory_bandwidth(peer));
}

int64_t gdn_kept_bytes_for(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept) {
  const int64_t a = g.gdn_groups;
  if (kept <= 0 || kept >= a) return 0;
  std::vector<GdnTypes> types;
  if (!gdn_types(dense, g, types)) return 0;
  const int64_t I = g.gdn_value_width * kept / a, C = g.conv_channels * kept / a;
  int64_t total = 0;
  try {
    for (const GdnTypes& t : types)
      total += bytes(t.out, I, g.hidden) + bytes(t.gate, g.hidden, I) + bytes(t.qkv, g.hidden, C);
  } catch (const std::exception&) {
    return 0;  // a form the native products do not take: the split does not cover the layer
  }
  return total;
}

int64_t gdn_split_bytes_for(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept) {
  const int64_t a = g.gdn_groups;
  if (kept <= 0 || kept >= a) return 0;
  std::vector<GdnTypes> types;
  if (!gdn_types(dense, g, types)) return 0;
  const int64_t S = g.gdn_state, K = g.conv_kernel, n = g.hidden;
  const int64_t e = g.gdn_value_heads / a, V = a - kept, eV = e * V, H = (e + 2) * V * S, W = eV * S;
  const int64_t small = 4 * (H * K + S * S * eV + (K - 1) * H + S + (n + 2) * eV) + (int64_t{2} << 20);
  int64_t total = 0;
  try {
    for (const GdnTypes& t : types) total += bytes(t.out, W, n) + bytes(t.gate, n, W) + bytes(t.qkv, n, H) + small;
  } catch (const std::exception&) {
    return 0;
  }
  return total;
}

int64_t gdn_kept_bytes(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer) {
  if (gdn_split_declined() || !split_pair(card, peer)) return 0;
  return gdn_kept_bytes_for(dense, g, kept_key_heads(g, card, peer));
}

int64_t gdn_split_bytes(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer) {
  if (gdn_split_declined() || !split_pair(card, peer)) return 0;
  return gdn_split_bytes_for(dense, g, kept_key_heads(g, card, peer));
}

GdnSplitGain gdn_split_gain(const pack::DenseTensors& dense, const ModelGeometry& g, int32_t kept,
                            double card_bandwidth, double peer_bandwidth, double window, int64_t expert_bytes) {
  GdnSplitGain r;
  const int64_t a = g.gdn_groups;
  if (kept <= 0 || kept >= a || !(card_bandwidth > 0) || !(peer_bandwidth > 0)) return r;
  std::vector<GdnTypes> types;
  if (!gdn_types(dense, g, types)) return r;
  const int64_t V = a - kept, I = g.gdn_value_width * V / a, C = g.conv_channels * V / a;
  double slices = 0;
  try {
    for (const GdnTypes& t : types)
      slices += static_cast<double>(bytes(t.gate, g.hidden, I) + bytes(t.qkv, g.hidden, C) +
                                    bytes(t.out, I, g.hidden));
  } catch (const std::exception&) {
    return r;
  }
  const double layers = static_cast<double>(types.size());
  const double P = slices / layers;
  r.tokens = std::max((window + 2.0) / 3.0, 1.0);
  r.saved_ms =
      (P / (0.71 * card_bandwidth) - (r.tokens - 1.0) * 0.71 * P / peer_bandwidth) * layers * 1000.0;
  r.cost_ms = 0.263 * static_cast<double>(expert_bytes) / 1e9;
  r.valid = true;
  return r;
}

bool gdn_split_worth(const pack::DenseTensors& dense, const ModelGeometry& g, int card, int peer, double window,
                     int64_t expert_bytes) {
  set_gdn_split_declined(false);
  if (!split_pair(card, peer)) return false;
  const double b0 = device_memory_bandwidth(card), bp = device_memory_bandwidth(peer);
  const GdnSplitGain gain =
      gdn_split_gain(dense, g, kept_key_heads_for(g, b0, bp), b0, bp, window, expert_bytes);
  if (!gain.valid) return false;
  const bool worth = gain.saved_ms - gain.cost_ms > 0;
  platform::log_info("trevik verify",
                     "GDN mixer split by key head: saves %.2f ms per %.1f-token window, costs %.2f (%.2f GB of "
                     "experts off the peer, read as decode misses) -> %s",
                     gain.saved_ms, gain.tokens, gain.cost_ms, static_cast<double>(expert_bytes) / 1e9,
                     worth ? "split" : "whole on CUDA0");
  if (!worth) set_gdn_split_declined(true);
  return worth;
}

bool gdn_split_declined() {
  return g_gdn_declined.load();
}

void set_gdn_split_declined(bool declined) {
  g_gdn_declined.store(declined);
}

int32_t screened_split_rows_for(int64_t rows, double card_bandwidth, double peer_bandwidth) {
  if (!(card_bandwidth > 0) || !(peer_bandwidth > 0) || !(card_bandwidth > peer_bandwidth)) return 0;
  const double f0 = 2080.0 / card_bandwidth, fp = 2080.0 / peer_bandwidth;
  const double v = static_cast<double>(rows);
  const double exact = v - (v * f0 - 2e-5) / (fp + f0);
  const auto units = static_cast<int64_t>(std::trunc(exact / static_cast<double>(kRowUnit)));
  const int64_t r = units * kRowUnit;
  if (r <= 0 || rows - r < kScreenedPeerFloor) return 0;
  return static_cast<int32_t>(r);
}

int32_t screened_split_rows(int64_t rows, int card, int peer) {
  if (!split_pair(card, peer)) return 0;
  return screened_split_rows_for(rows, device_memory_bandwidth(card), device_memory_bandwidth(peer));
}

bool screened_split_ok_for(int32_t type, int64_t rows, int32_t n_embd, int32_t columns, double card_bandwidth,
                           double peer_bandwidth) {
  return type == kTypeQ8_0 && kernels::q80p_supported(n_embd, std::min(8, columns)) &&
         screened_split_rows_for(rows, card_bandwidth, peer_bandwidth) > 0;
}

bool screened_split_ok(int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card, int peer) {
  if (!split_pair(card, peer)) return false;
  return screened_split_ok_for(type, rows, n_embd, columns, device_memory_bandwidth(card),
                               device_memory_bandwidth(peer));
}

int32_t plain_split_rows_for(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns,
                             double card_bandwidth, double peer_bandwidth) {
  if (type == kTypeQ6_K) return 0;
  if (type == kTypeQ5_K && !kernels::q5k_head_supported(n_embd, columns)) return 0;
  if (!(card_bandwidth > 0) || !(peer_bandwidth > 0) || row_bytes <= 0) return 0;
  const double R = static_cast<double>(row_bytes);
  const double tp = R / peer_bandwidth + 9.6e-10, t0 = R / card_bandwidth;
  const double x = tp / (t0 + tp);
  if (x > 0.75) return 0;
  const auto whole = static_cast<int64_t>(static_cast<double>(rows) * x);
  const int64_t r = whole / kRowUnit * kRowUnit;
  if (r < kRowUnit || r >= rows) return 0;
  return static_cast<int32_t>(r);
}

int32_t plain_split_rows(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card,
                         int peer) {
  if (!split_pair(card, peer)) return 0;
  return plain_split_rows_for(row_bytes, type, rows, n_embd, columns, device_memory_bandwidth(card),
                              device_memory_bandwidth(peer));
}

int64_t head_split_bytes_for(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns,
                             double card_bandwidth, double peer_bandwidth) {
  const int64_t h = row_bytes + 4 * static_cast<int64_t>(columns);
  const int32_t narrow = std::min(8, columns);
  if (screened_split_ok_for(type, rows, n_embd, narrow, card_bandwidth, peer_bandwidth))
    return static_cast<int64_t>(kernels::q80p_rows_bytes(n_embd, columns)) + static_cast<int64_t>(kernels::vscratch_bytes()) +
           (rows - screened_split_rows_for(rows, card_bandwidth, peer_bandwidth)) * h;
  const int32_t r = plain_split_rows_for(row_bytes, type, rows, n_embd, narrow, card_bandwidth, peer_bandwidth);
  if (r == 0) return 0;
  return static_cast<int64_t>(kernels::native_q8_1_bytes(n_embd, columns)) + h * (rows - r);
}

int64_t head_split_bytes(int64_t row_bytes, int32_t type, int64_t rows, int32_t n_embd, int32_t columns, int card,
                         int peer) {
  if (!split_pair(card, peer)) return 0;
  return head_split_bytes_for(row_bytes, type, rows, n_embd, columns, device_memory_bandwidth(card),
                              device_memory_bandwidth(peer));
}

}  // namespace trevik::models::qwen4exp
