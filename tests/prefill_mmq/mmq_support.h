// Test helpers: random quantized weight matrices, the card shapes of a test, and the CPU model
// of the tile products.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/cpu/block_format.h"
#include "platform/device_caches.h"
#include "prefill/mmq/mmq.h"

#if !defined(__CUDACC__)
#include "hostcuda/testing.h"
#endif

namespace mmq_test {

using trevik::testing_support::half_value;

inline uint16_t half_bits(float f) {
  return __half_as_ushort(__float2half_rn(f));
}

// Replaces the emulated cards for the life of the object (host flavour only).
struct Cards {
  explicit Cards(const std::string& list) {
#if !defined(__CUDACC__)
    trevik::hostcuda::configure_cards(list);
    trevik::platform::reset_device_caches();
#else
    (void)list;
#endif
  }
  ~Cards() {
#if !defined(__CUDACC__)
    trevik::hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
#endif
  }
};

// `rows` rows of k values of a weight type, random blocks with finite scales.
inline std::vector<uint8_t> random_matrix(int type, int64_t rows, int64_t k, std::mt19937& g) {
  const int64_t qk = static_cast<int64_t>(trevik::kernels::cpu::block_size(type));
  const int64_t bb = static_cast<int64_t>(trevik::kernels::cpu::block_bytes(type));
  std::vector<uint8_t> m(static_cast<size_t>(rows * (k / qk) * bb));
  std::uniform_real_distribution<float> sd(0.001f, 0.02f);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t off = 0; off < m.size(); off += static_cast<size_t>(bb)) {
    int64_t first = 2;
    if (type == 39) {
      m[off] = static_cast<uint8_t>(120 + byte(g) % 8);  // E8M0 scales 2^-8 .. 2^-1
      first = 1;
    } else if (type == 40) {
      for (int q = 0; q < 4; ++q) m[off + static_cast<size_t>(q)] = static_cast<uint8_t>(0x20 + byte(g) % 24);
      first = 4;
    } else {
      const uint16_t d = half_bits(sd(g));
      std::memcpy(&m[off], &d, 2);
      if (type == 7) {  // a finite offset after the scale
        const uint16_t mn = half_bits(-8.0f * sd(g));
        std::memcpy(&m[off + 2], &mn, 2);
        first = 4;
      }
    }
    for (int64_t b = first; b < bb; ++b) {
      int v = byte(g);
      if (type == 8 && v == 128) v = 127;  // keep the codes in -127..127
      m[off + static_cast<size_t>(b)] = static_cast<uint8_t>(v);
    }
  }
  return m;
}

// The int8 weight value v (0..qk-1) of a block and its scale, as the tile kernel sees them.
inline int weight_int(int type, const uint8_t* blk, int v) {
  static const int8_t iq4nl[16] = {-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113};
  static const int8_t fp4[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};
  switch (type) {
    case 8:
      return static_cast<int8_t>(blk[2 + v]);
    case 7: {
      uint32_t qh;
      std::memcpy(&qh, blk + 4, 4);
      const int nib = v < 16 ? (blk[8 + v] & 15) : (blk[8 + v - 16] >> 4);
      return nib | static_cast<int>(((qh >> v) & 1u) << 4);
    }
    case 6: {
      uint32_t qh;
      std::memcpy(&qh, blk + 2, 4);
      const int nib = v < 16 ? (blk[6 + v] & 15) : (blk[6 + v - 16] >> 4);
      return (nib | static_cast<int>(((qh >> v) & 1u) << 4)) - 16;
    }
    case 20:
      return iq4nl[v < 16 ? (blk[2 + v] & 15) : (blk[2 + v - 16] >> 4)];
    case 23: {
      const uint8_t* qs = blk + 8 + 16 * (v / 32);
      const int j = v % 32;
      return iq4nl[j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4)];
    }
    case 39:
      return fp4[v < 16 ? (blk[1 + v] & 15) : (blk[1 + v - 16] >> 4)];
    case 40: {
      const int g = v / 16, i = v % 16;
      const uint8_t c = blk[4 + 8 * g + i % 8];
      return fp4[i < 8 ? (c & 15) : (c >> 4)];
    }
    default:  // q2_0
      return static_cast<int>((blk[2 + v / 4] >> (2 * (v % 4))) & 3) - 1;
  }
}
inline float weight_scale(int type, const uint8_t* blk, int v) {
  if (type == 39) return std::ldexp(1.0f, static_cast<int>(blk[0]) - 128);
  if (type == 40) {  // half the E4M3 group scale of value v (normal codes only in the tests)
    const int b = blk[v / 16];
    return std::ldexp(1.0f + static_cast<float>(b & 7) / 8.0f, ((b >> 3) & 15) - 8);
  }
  uint16_t h;
  std::memcpy(&h, blk, 2);
  if (type == 23) {
    const int part = v / 32, hi = blk[2] | blk[3] << 8;
    const int ls = ((blk[4 + part / 2] >> (4 * (part & 1))) & 15) | (((hi >> (2 * part)) & 3) << 4);
    return half_value(h) * static_cast<float>(ls - 32);
  }
  return half_value(h);
}

struct Product {
  int type = 8;
  int64_t rows = 0, k = 0;
  std::vector<std::vector<uint8_t>> experts;  // one matrix per expert
  std::vector<int32_t> bounds;
  std::vector<int32_t> ids_dst;
  int64_t dst_stride = 0;
  int64_t columns() const { return bounds.back(); }
  int64_t max_columns() const {
    int64_t m = 0;
    for (size_t e = 0; e + 1 < bounds.size(); ++e) m = std::max<int64_t>(m, bounds[e + 1] - bounds[e]);
    return m;
  }
};

// One output element of one K range [lo, hi) of blocks, in the tile kernel's order.
inline float segment(const Product& p, const std::vector<uint8_t>& y, int e, int64_t i, int64_t c, int64_t lo,
                     int64_t hi) {
  const int qk = static_cast<int>(trevik::kernels::cpu::block_size(p.type));
  const int bb = static_cast<int>(trevik::kernels::cpu::block_bytes(p.type));
  const int64_t bpn = p.k / qk, iter = 256 / qk;
  float acc = 0.0f;
  for (int64_t kb0 = lo; kb0 < hi; kb0 += iter) {
    for (int h = 0; h < 2; ++h) {
      const int64_t slice = kb0 * qk / 128 + h;
      const uint8_t* yb = y.data() + 144 * (slice * p.columns() + c);
      for (int s = 0; s < 4; ++s) {
        const int64_t unit = kb0 * qk / 32 + 4 * h + s;  // 32-value unit of the row
        const int64_t kb = unit * 32 / qk;
        const bool offset = p.type == 7;  // header layout 1: {half d, half partial sum}
        float dy, sy = 0.0f;
        if (offset) {
          uint16_t hd, hs;
          std::memcpy(&hd, yb + 4 * s, 2);
          std::memcpy(&hs, yb + 4 * s + 2, 2);
          dy = half_value(hd);
          sy = half_value(hs);
        } else {
          std::memcpy(&dy, yb + 4 * s, 4);
        }
        int C = 0;
        float dA = 0.0f, mA = 0.0f;
        if (kb < bpn && p.type == 40) {  // two 16-value halves, each with its own scale
          const uint8_t* blk = p.experts[static_cast<size_t>(e)].data() + (i * bpn + kb) * bb;
          const int v0 = static_cast<int>(unit * 32 % qk);
          for (int half = 0; half < 2; ++half) {
            int c16 = 0;
            for (int v = 16 * half; v < 16 * half + 16; ++v)
              c16 += weight_int(p.type, blk, v0 + v) * static_cast<int8_t>(yb[16 + 32 * s + v]);
            acc = std::fmaf(static_cast<float>(c16) * weight_scale(p.type, blk, v0 + 16 * half), dy, acc);
          }
          continue;
        }
        if (kb < bpn) {
          const uint8_t* blk = p.experts[static_cast<size_t>(e)].data() + (i * bpn + kb) * bb;
          const int v0 = static_cast<int>(unit * 32 % qk);
          for (int v = 0; v < 32; ++v)
            C += weight_int(p.type, blk, v0 + v) * static_cast<int8_t>(yb[16 + 32 * s + v]);
          dA = weight_scale(p.type, blk, v0);
          if (offset) {
            uint16_t hm;
            std::memcpy(&hm, blk + 2, 2);
            mA = half_value(hm);
          }
        }
        acc = std::fmaf(static_cast<float>(C) * dA, dy, acc);
        if (offset) acc = std::fmaf(mA, sy, acc);
      }
    }
  }
  return acc;
}

// The product as the tile kernel computes it with column width J on a grid of G blocks: each
// tile's K ranges as the blocks split them, the earlier parts summed nearest first, then added
// to the finishing block's part.
inline std::vector<float> model(const Product& p, const std::vector<uint8_t>& y, int J, int64_t G,
                                float fill) {
  const int qk = static_cast<int>(trevik::kernels::cpu::block_size(p.type));
  const int64_t bpn = p.k / qk, iter = 256 / qk;
  const int64_t nty = (p.rows + 127) / 128, nch = static_cast<int64_t>(p.experts.size());
  const int64_t ntx = (p.max_columns() + J - 1) / J;
  const int64_t W = nty * nch * ntx * bpn;
  auto start = [&](int64_t b) {
    const int64_t v = b * W / G;
    return v - (v % bpn) % iter;
  };
  // Segments per tile, in block order.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> segs(static_cast<size_t>(W / bpn));
  for (int64_t b = 0; b < G; ++b) {
    int64_t lo = start(b);
    const int64_t stop = start(b + 1);
    while (lo < stop) {
      const int64_t tile = lo / bpn;
      const int64_t end = std::min(stop, (tile + 1) * bpn);
      segs[static_cast<size_t>(tile)].push_back({lo - tile * bpn, end - tile * bpn});
      lo = end;
    }
  }
  std::vector<float> out(
      static_cast<size_t>((*std::max_element(p.ids_dst.begin(), p.ids_dst.end()) + 1) * p.dst_stride), fill);
  for (int64_t tile = 0; tile < W / bpn; ++tile) {
    const int64_t jt = tile % ntx, zt = (tile / ntx) % nch, it = tile / ntx / nch;
    const int64_t lo_c = p.bounds[static_cast<size_t>(zt)];
    const int64_t ncol = p.bounds[static_cast<size_t>(zt) + 1] - lo_c;
    const auto& sg = segs[static_cast<size_t>(tile)];
    for (int64_t j = 0; j < J && jt * J + j < ncol; ++j) {
      const int64_t c = lo_c + jt * J + j;
      for (int64_t i = it * 128; i < std::min(p.rows, it * 128 + 128); ++i) {
        const int e = static_cast<int>(zt);
        const float own = segment(p, y, e, i, c, sg.back().first, sg.back().second);
        float sum = 0.0f;
        for (size_t n = sg.size() - 1; n-- > 0;) sum += segment(p, y, e, i, c, sg[n].first, sg[n].second);
        out[static_cast<size_t>(p.ids_dst[static_cast<size_t>(c)] * p.dst_stride + i)] =
            sg.size() > 1 ? sum + own : own;
      }
    }
  }
  return out;
}

}  // namespace mmq_test
