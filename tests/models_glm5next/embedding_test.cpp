// The token embedding's host path over every table format it reads (fp32, Q8_0, Q4_K, Q5_K and
// Q6_K rows in a file, held to block decoders written out here from the GGML block layouts) and
// its refusals: another type, a width the block does not divide, another width, a short table, ids
// outside the vocabulary and a failed read.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "hostcuda/fp_bits.h"
#include "models/glm5next/forward.h"
#include "pack/tensor_info.h"

namespace trevik::test {
namespace {

using models::glm5next::glm_embed_rows;

float embd_half(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return hostcuda::half_to_float(h);
}

// One value of a row: a * b - c (c is 0 for the formats without a minimum), each term kept apart
// so that the tolerance can name the larger one.
struct Term {
  double scaled = 0;
  double minimum = 0;
};

// The 6-bit scale and minimum of sub-block j of a Q4_K / Q5_K block's 12 scale bytes.
void embd_scale_min(const uint8_t* q, int j, int& sc, int& m) {
  if (j < 4) {
    sc = q[j] & 63;
    m = q[j + 4] & 63;
  } else {
    sc = (q[j + 4] & 0x0F) | ((q[j - 4] >> 6) << 4);
    m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
  }
}

// The values of one row of `width` in `type` (GGML ids: 0 fp32, 8 Q8_0, 12 Q4_K, 13 Q5_K, 14 Q6_K).
std::vector<Term> embd_decode(int type, const uint8_t* row, int width) {
  std::vector<Term> out(static_cast<size_t>(width));
  if (type == 0) {
    for (int i = 0; i < width; ++i) {
      float f;
      std::memcpy(&f, row + 4 * i, 4);
      out[static_cast<size_t>(i)].scaled = f;
    }
    return out;
  }
  if (type == 8) {
    for (int b = 0; b < width / 32; ++b) {
      const uint8_t* blk = row + 34 * b;
      for (int i = 0; i < 32; ++i)
        out[static_cast<size_t>(32 * b + i)].scaled = embd_half(blk) * static_cast<int8_t>(blk[2 + i]);
    }
    return out;
  }
  for (int b = 0; b < width / 256; ++b) {
    Term* y = out.data() + 256 * b;
    if (type == 12 || type == 13) {
      const uint8_t* blk = row + (type == 12 ? 144 : 176) * b;
      const double d = embd_half(blk), dmin = embd_half(blk + 2);
      const uint8_t* scales = blk + 4;
      const uint8_t* qh = blk + 16;                        // Q5_K: the fifth bits
      const uint8_t* qs = blk + (type == 12 ? 16 : 48);   // the low four bits, two values a byte
      for (int c = 0; c < 4; ++c) {                        // 64 values a chunk, two sub-blocks
        int sc0, m0, sc1, m1;
        embd_scale_min(scales, 2 * c, sc0, m0);
        embd_scale_min(scales, 2 * c + 1, sc1, m1);
        for (int l = 0; l < 32; ++l) {
          int lo = qs[32 * c + l] & 0x0F, hi = qs[32 * c + l] >> 4;
          if (type == 13) {
            lo += (qh[l] >> (2 * c)) & 1 ? 16 : 0;
            hi += (qh[l] >> (2 * c + 1)) & 1 ? 16 : 0;
          }
          y[64 * c + l] = {d * sc0 * lo, dmin * m0};
          y[64 * c + 32 + l] = {d * sc1 * hi, dmin * m1};
        }
      }
      continue;
    }
    // Q6_K: 128 bytes of low nibbles, 64 of high bit pairs, 16 int8 scales, fp16 d.
    const uint8_t* blk = row + 210 * b;
    const double d = embd_half(blk + 208);
    for (int half = 0; half < 2; ++half) {
      const uint8_t* ql = blk + 64 * half;
      const uint8_t* qh = blk + 128 + 32 * half;
      const auto* sc = reinterpret_cast<const int8_t*>(blk + 192 + 8 * half);
      Term* z = y + 128 * half;
      for (int l = 0; l < 32; ++l) {
        const int is = l / 16;
        const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
        const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
        const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
        const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
        z[l].scaled = d * sc[is] * q1;
        z[l + 32].scaled = d * sc[is + 2] * q2;
        z[l + 64].scaled = d * sc[is + 4] * q3;
        z[l + 96].scaled = d * sc[is + 6] * q4;
      }
    }
  }
  return out;
}

uint64_t embd_row_bytes(int type, int width) {
  switch (type) {
    case 0: return 4u * width;
    case 8: return width / 32 * 34u;
    case 12: return width / 256 * 144u;
    case 13: return width / 256 * 176u;
    default: return width / 256 * 210u;
  }
}

// `rows` random rows; every fp16 scale set to a small finite value (d and dmin differ, so that a
// swap shows) and fp32 rows to random small floats.
std::vector<uint8_t> embd_table(int type, int width, int rows, std::mt19937& g) {
  const uint64_t row = embd_row_bytes(type, width);
  std::vector<uint8_t> bytes(row * rows);
  for (auto& b : bytes) b = static_cast<uint8_t>(g());
  const auto set = [&](uint64_t at, uint16_t h) { std::memcpy(&bytes[at], &h, 2); };
  if (type == 0) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (uint64_t i = 0; i < bytes.size(); i += 4) {
      const float f = u(g);
      std::memcpy(&bytes[i], &f, 4);
    }
  } else if (type == 8) {
    for (uint64_t at = 0; at < bytes.size(); at += 34) set(at, 0x1c00);  // 2^-8
  } else if (type == 14) {
    for (uint64_t at = 0; at < bytes.size(); at += 210) set(at + 208, 0x1c00);
  } else {
    const uint64_t blk = type == 12 ? 144 : 176;
    for (uint64_t at = 0; at < bytes.size(); at += blk) {
      set(at, 0x1c00);      // d = 2^-8
      set(at + 2, 0x1a00);  // dmin = 1.5 x 2^-9
    }
  }
  return bytes;
}

struct EmbdFile {
  std::string path;
  int fd = -1;
  pack::TensorInfo table;
  ~EmbdFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The table behind 100 leading bytes of something else, so that the offset counts.
void embd_write(EmbdFile& f, const std::string& path, int type, int width, int rows, const std::vector<uint8_t>& t) {
  f.path = path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::vector<char> lead(100, 7);
  out.write(lead.data(), 100);
  out.write(reinterpret_cast<const char*>(t.data()), static_cast<std::streamsize>(t.size()));
  out.close();
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  f.table.name = "token_embd.weight";
  f.table.type = static_cast<uint32_t>(type);
  f.table.shape = {static_cast<uint64_t>(width), static_cast<uint64_t>(rows)};
  f.table.offset = 100;
  f.table.bytes = t.size();
}

TEST(GlmEmbedding, EveryTableFormatReadsItsRows) {
  TempTree tree;
  std::mt19937 g(11);
  constexpr int kWidth = 512, kRows = 6;
  const int32_t ids[4] = {5, 0, 3, 5};
  for (int type : {0, 8, 12, 13, 14}) {
    const std::vector<uint8_t> t = embd_table(type, kWidth, kRows, g);
    EmbdFile f;
    embd_write(f, tree.path("t" + std::to_string(type)), type, kWidth, kRows, t);
    ASSERT_GE(f.fd, 0);
    std::vector<float> out(4 * kWidth, -1.0f);
    std::string error;
    ASSERT_TRUE(glm_embed_rows(f.fd, &f.table, kWidth, kRows, ids, 4, out.data(), error)) << type << " " << error;
    const uint64_t row = embd_row_bytes(type, kWidth);
    for (int r = 0; r < 4; ++r) {
      const std::vector<Term> want = embd_decode(type, t.data() + row * ids[r], kWidth);
      for (int i = 0; i < kWidth; ++i) {
        const Term& w = want[static_cast<size_t>(i)];
        // Both terms are exact float products of an fp16 scale and small integers; their
        // difference is rounded once, so within one float rounding of the larger term.
        const double tol = std::ldexp(std::max(std::fabs(w.scaled), std::fabs(w.minimum)), -23);
        ASSERT_NEAR(out[static_cast<size_t>(r * kWidth + i)], w.scaled - w.minimum, tol)
            << "type " << type << " row " << r << " value " << i;
      }
    }
  }
}

TEST(GlmEmbedding, TablesAndIdsItRefuses) {
  TempTree tree;
  std::mt19937 g(12);
  const std::string formats = "; it reads fp32, q8_0, q4_k, q5_k and q6_k on the host";
  struct Case {
    const char* name;
    int type;
    int width;        // the table's rows
    int geometry;     // the width the geometry asks for
    int64_t trim;     // bytes the table lacks
    uint64_t offset;  // 0: the written one
    int32_t id;
    std::string text;
  };
  const Case cases[] = {
      {"f16", 1, 256, 256, 0, 0, 0,
       "glm5next forward: token_embd.weight is F16, which this pass cannot turn into a row of 256 floats" + formats},
      {"q6_k of 384", 14, 384, 384, 0, 0, 0,
       "glm5next forward: token_embd.weight is Q6_K, which this pass cannot turn into a row of 384 floats" + formats},
      {"other width", 8, 256, 512, 0, 0, 0, "glm5next forward: token_embd.weight is not the geometry's width"},
      {"short", 12, 256, 256, 1, 0, 0,
       "glm5next forward: token_embd.weight holds 5 rows of 144 bytes, fewer than the 6 its shape claims"},
      {"id past the vocab", 8, 256, 256, 0, 0, 6, "glm5next forward: token id 6 is outside the pack's vocab"},
      {"negative id", 8, 256, 256, 0, 0, -1, "glm5next forward: token id -1 is outside the pack's vocab"},
      {"past the file", 14, 256, 256, 0, 1 << 20, 2, "glm5next forward: cannot read the embedding of token 2"},
  };
  int k = 0;
  for (const Case& c : cases) {
    const int stored = c.type == 1 ? 14 : c.type;  // F16 rows are never decoded; any bytes do
    const std::vector<uint8_t> t = embd_table(stored, c.width % 256 == 0 ? c.width : 256, 6, g);
    EmbdFile f;
    embd_write(f, tree.path("r" + std::to_string(k++)), c.type, c.width, 6, t);
    ASSERT_GE(f.fd, 0);
    f.table.bytes -= static_cast<uint64_t>(c.trim);
    if (c.offset != 0) f.table.offset = c.offset;
    std::vector<float> out(static_cast<size_t>(c.geometry), 0.0f);
    std::string error;
    EXPECT_FALSE(glm_embed_rows(f.fd, &f.table, c.geometry, 6, &c.id, 1, out.data(), error)) << c.name;
    EXPECT_EQ(error, c.text) << c.name;
  }
}

}  // namespace
}  // namespace trevik::test
