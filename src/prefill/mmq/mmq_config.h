// The tile configuration of the MMQ products and the pure rules of a launch: which (type, width,
// boundary family) instances exist, their shared memory, the column-tile width for a card's
// shared-memory limit, the grid for a card's multiprocessor count, and fast-division triples.
#pragma once

#include <cstdint>

namespace trevik::prefill::mmq {

inline constexpr int kNoEntryType = 47;
inline constexpr int kTileRows = 128;
inline constexpr int kThreads = 256;

struct MmqTileConfig {
  int32_t type = kNoEntryType;
  int32_t nthreads = 0;
  int32_t tile_rows = 0;
  int32_t J = 0;
  int32_t x_tile_kind = 0;
  bool stream_k = false;
};

// The x-tile kind of an MMQ weight type; -1 for a type MMQ does not cover.
constexpr int x_tile_kind_of(int type) {
  switch (type) {
    case 6:
    case 8:
    case 16:
    case 18:
    case 19:
    case 20:
    case 21:
    case 23:
    case 39:
    case 42:
      return 0;
    case 7:
    case 12:
    case 13:
      return 1;
    case 10:
      return 2;
    case 11:
    case 14:
    case 17:
    case 22:
    case 29:
    case 40:
      return 3;
    default:
      return -1;
  }
}

// Int32 of one weight row of the x tile.
constexpr int x_row_width(int kind) {
  return kind == 2 ? 100 : kind == 3 ? 84 : 76;
}

// Whether the family offers width J: 8..40 by 8 and 48..128 by 16, or the powers of two from 8
// for rows that are not a multiple of 128.
constexpr bool width_offered(int J, bool fallback) {
  if (J < 8 || J > 128 || J % 8 != 0) return false;
  if (fallback) return J == 8 || J == 16 || J == 32 || J == 64 || J == 128;
  return J < 48 || J % 16 == 0;
}

constexpr MmqTileConfig tile_config(int type, int J, bool fallback) {
  MmqTileConfig c;
  const int kind = x_tile_kind_of(type);
  if (kind < 0 || !width_offered(J, fallback)) return c;
  c.type = type;
  c.nthreads = kThreads;
  c.tile_rows = kTileRows;
  c.J = J;
  c.x_tile_kind = kind;
  c.stream_k = true;
  return c;
}

constexpr uint32_t nbytes_shared(const MmqTileConfig& c) {
  const uint32_t j = static_cast<uint32_t>(c.J), unit = 4u * static_cast<uint32_t>(c.nthreads);
  return 4u * j + (144u * j + unit - 1) / unit * unit +
         4u * static_cast<uint32_t>(c.tile_rows) * static_cast<uint32_t>(x_row_width(c.x_tile_kind));
}

// The column-tile width for `columns_plan` columns under a shared-memory limit: the fewest
// column tiles, the smallest width among equals; 0 when no width fits.
constexpr int j_best(int type, bool fallback, int64_t columns_plan, uint64_t limit) {
  int best = 0x7fffffff, jb = 0;
  for (int J = 8; J <= 128 && best > 1; J += 8) {
    const MmqTileConfig c = tile_config(type, J, fallback);
    if (c.type == kNoEntryType) continue;
    if (static_cast<uint64_t>(nbytes_shared(c)) > limit) continue;
    const int n = static_cast<int>((columns_plan + J - 1) / J);
    if (n < best) {
      best = n;
      jb = J;
    }
  }
  return jb;
}

// One block per tile when whole waves of `nsm` blocks are at least 90% busy, else one block per
// multiprocessor (stream-k). A fix-up follows when the blocks do not end on tile boundaries.
struct GridChoice {
  int32_t blocks = 0;
  bool fixup = false;
};
constexpr GridChoice grid_rule(int64_t ntiles, int32_t nsm) {
  const int64_t waves = (ntiles + nsm - 1) / nsm * nsm;
  GridChoice g;
  g.blocks = static_cast<int32_t>(ntiles * 100 / waves < 90 ? nsm : ntiles);
  g.fixup = ntiles % g.blocks != 0;
  return g;
}

struct FastDiv {
  uint32_t mp = 0;
  uint32_t L = 0;
  uint32_t d = 0;
};
// {multiplier, shift, divisor} with n / d = (umulhi(n, mp) + n) >> L for n below 2^31; asserts a
// divisor in 1..2^32-1.
FastDiv make_fastdiv(uint64_t d_64);

}  // namespace trevik::prefill::mmq
