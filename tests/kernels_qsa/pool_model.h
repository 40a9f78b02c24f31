// A CPU model of a layer's KV planes (VRAM through a fixed block table, two host copies) that the
// append and post-processing tests compare the device planes with byte for byte.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "qsa_test_util.h"

namespace trevik::kernels::testing {

inline constexpr int kFill = 0x5a;  // every plane starts as this byte, so untouched bytes show
inline const std::vector<int32_t> kTable = {2, -1, 0, 1};  // logical block -> VRAM slot (block 1 absent)
inline constexpr int64_t kSlots = 3;

using RowEncoder = std::function<std::vector<uint8_t>(const float*)>;

// One plane: its VRAM copy, two host copies, and the CPU model of each.
struct Plane {
  Plane(int64_t row_bytes_, bool is_v_, RowEncoder enc_, const QsaShapes& s)
      : row_bytes(row_bytes_),
        is_v(is_v_),
        enc(std::move(enc_)),
        vram(static_cast<size_t>(kSlots * s.n_head_kv * s.kv_block * row_bytes)),
        host_a(kTable.size() * s.n_head_kv * s.kv_block * row_bytes),
        host_b(kTable.size() * s.n_head_kv * s.kv_block * row_bytes),
        want_vram(vram.size(), kFill),
        want_a(host_a.size(), kFill),
        want_b(host_b.size(), kFill) {
    vram.fill_bytes(kFill);
    host_a.fill_bytes(kFill);
    host_b.fill_bytes(kFill);
  }
  int64_t row_bytes;
  bool is_v;
  RowEncoder enc;
  Dev<uint8_t> vram, host_a, host_b;
  std::vector<uint8_t> want_vram, want_a, want_b;
};

class Pools {
 public:
  explicit Pools(QsaShapes s) : s_(s), table_(kTable) {}
  Plane& add(int64_t row_bytes, bool is_v, RowEncoder enc) {
    planes_.push_back(std::make_unique<Plane>(row_bytes, is_v, std::move(enc), s_));
    return *planes_.back();
  }
  const int32_t* table() const { return table_.get(); }
  // The model of appending rows at positions pos0.. (sources [rows][n_kv][hd]); host copies a/b.
  void model(int64_t pos0, int64_t rows, const std::vector<float>& k, const std::vector<float>& v, bool a,
             bool b) {
    for (auto& pl : planes_)
      for (int64_t t = 0; t < rows; ++t)
        for (int64_t h = 0; h < s_.n_head_kv; ++h) {
          const float* x = (pl->is_v ? v : k).data() + (t * s_.n_head_kv + h) * s_.head_dim;
          const std::vector<uint8_t> bytes = pl->enc(x);
          EXPECT_EQ(static_cast<size_t>(pl->row_bytes), bytes.size());
          const int64_t p = pos0 + t;
          const int64_t vr = vram_row(kTable, p, h, s_);
          if (vr >= 0) std::copy(bytes.begin(), bytes.end(), pl->want_vram.begin() + vr * pl->row_bytes);
          const int64_t hr = host_row(p, h, s_) * pl->row_bytes;
          if (a) std::copy(bytes.begin(), bytes.end(), pl->want_a.begin() + hr);
          if (b) std::copy(bytes.begin(), bytes.end(), pl->want_b.begin() + hr);
        }
  }
  void expect_equal() const {
    for (size_t i = 0; i < planes_.size(); ++i) {
      EXPECT_EQ(planes_[i]->want_vram, planes_[i]->vram.download()) << "plane " << i << " VRAM";
      EXPECT_EQ(planes_[i]->want_a, planes_[i]->host_a.download()) << "plane " << i << " host a";
      EXPECT_EQ(planes_[i]->want_b, planes_[i]->host_b.download()) << "plane " << i << " host b";
    }
  }
  Plane& operator[](size_t i) { return *planes_[i]; }

 private:
  QsaShapes s_;
  Dev<int32_t> table_;
  std::vector<std::unique_ptr<Plane>> planes_;
};

// Sources with the groups that matter: an all-zero group, a negative extreme, equal values,
// exact nvfp4 thresholds, a negative zero.
inline std::vector<float> sources(int64_t rows, const QsaShapes& s, uint32_t seed) {
  std::vector<float> x =
      random_floats(static_cast<size_t>(rows * s.n_head_kv * s.head_dim), seed, -3.0f, 3.0f);
  for (int64_t r = 0; r < rows * s.n_head_kv; ++r) {
    float* row = x.data() + r * s.head_dim;
    for (int i = 0; i < 32; ++i) row[i] = 0.0f;   // group 0: zeros
    row[40] = -7.5f;                              // group 1: negative extreme
    for (int i = 64; i < 96; ++i) row[i] = 0.7f;  // group 2: equal values
    const float edge[16] = {3.0f,   0.125f, 0.375f, 0.625f, 1.25f, 2.5f,  -0.0f, -0.125f,
                            0.875f, 2.0f,   1.0f,   -3.0f,  0.0f,  0.25f, 1.75f, -2.75f};
    for (int i = 0; i < 16; ++i) row[96 + i] = edge[i];  // half group of group 3 with scale 0.5
    row[130] = 3.0f;                                     // group 4: extremes of equal magnitude
    row[131] = -3.0f;
  }
  return x;
}

inline RowEncoder groups_of(int n_groups, int group_bytes, void (*enc)(const float*, uint8_t*)) {
  return [=](const float* x) {
    std::vector<uint8_t> row(static_cast<size_t>(n_groups * group_bytes));
    for (int g = 0; g < n_groups; ++g) enc(x + 32 * g, row.data() + g * group_bytes);
    return row;
  };
}

inline std::vector<uint8_t> int8_codes_row(const float* x) {
  std::vector<uint8_t> row(256);
  uint16_t scale;
  for (int g = 0; g < 4; ++g)
    ref_int8_group(x + 64 * g, reinterpret_cast<int8_t*>(row.data()) + 64 * g, &scale);
  return row;
}
inline std::vector<uint8_t> int8_scale_row(const float* x) {
  std::vector<uint8_t> row(8);
  int8_t codes[64];
  for (int g = 0; g < 4; ++g) {
    uint16_t scale;
    ref_int8_group(x + 64 * g, codes, &scale);
    std::memcpy(row.data() + 2 * g, &scale, 2);
  }
  return row;
}

inline std::vector<uint8_t> half_row(const float* x) {
  std::vector<uint8_t> row(512);
  for (int i = 0; i < 256; ++i) {
    const uint16_t h = f2h(x[i]);
    std::memcpy(row.data() + 2 * i, &h, 2);
  }
  return row;
}

}  // namespace trevik::kernels::testing
