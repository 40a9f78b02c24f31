// The prompt attention layer in each K/V format and buffer form, on a one-layer model of the
// 2048-wide shape (16 query heads, 2 key/value heads of 256, an indexer of 4 heads of 256) read
// in a chunk of 8 tokens and one of 4: the cells the chunk appends against the CPU encoders of
// the pool formats (which the decode appends are held to) over the rows the layer appended; those
// rows and the queries against the same read over 16-bit cells or a double model of their norm,
// rotary and rotation; the gated attention output against a double model of the attention over
// the stored cells; the kernel each form ends on, and the next one when a kernel is made to
// decline; a layer kept in host memory; and the refusal of a host-kept hybrid layer.
#include <cuda_bf16.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "../kernels_qsa/pool_model.h"
#include "../support/device_vector.h"
#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/chunk_attention.h"
#include "models/qwen4exp/prefill/prefill.h"
#include "models/qwen4exp/state/native_state.h"
#include "pack/dense_index.h"
#include "prefill/kernels/prefill_kernels.h"
#include "tests/models_qwen4exp/prompt_attention_model.h"

namespace qwen4exp_prompt_attention_forms_test {

namespace q = trevik::models::qwen4exp;
namespace kt = trevik::kernels::testing;
using K = q::PromptAttnKernel;
template <class T>
using DevV = trevik::testing_support::DeviceVector<T>;

using namespace trevik::test::prompt_attention_model;
constexpr int kTokens = 12, kChunk = 8, kLast = kTokens - kChunk;  // the last chunk: 4 tokens from 8

float bf_value(uint16_t b) { return trevik::testing_support::bf16_value(b); }

// The layer at both forms: a hyper-connection norm spread of 0.2.
Model model(bool int8_pack) { return Model(int8_pack, 11, 0.2f); }

struct Case {
  const char* kv;        // the --kv format of the session
  bool staged = false;   // the layer keeps its blocks in pinned host memory (block 0 also on the card)
  int64_t top_k = 2048;  // the indexer's cells a query (past 2049 the union kernel refuses)
};

// One read of kTokens tokens, a chunk of kChunk and the rest, and what the layer step left of its
// last chunk.
struct Read {
  bool ok = false;
  std::string error;
  bool fused = false;
  int32_t kernel = -1;
  bool rotated = false, hybrid = false, nvfp4 = false;
  // The last chunk's rows as the layer appended them (rotated where the format is), its query
  // and gate rows, normalised queries and gated output, as floats.
  std::vector<float> k, v, qg, q, out, index_q;
  // Each plane of the format: its bytes per cell row and all its rows (the card's copy, or the
  // host copy of a layer kept there), the card copy of a host-kept layer too.
  std::vector<q::KvPlane> planes;
  std::vector<std::vector<uint8_t>> rows, card_rows;
  std::vector<int32_t> table;  // the layer's block table (host-kept: the card's slots)
};

template <class T>
std::vector<T> fetch(const void* p, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaSuccess, cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost));
  return v;
}
std::vector<float> widen(const std::vector<uint16_t>& b) {
  std::vector<float> f(b.size());
  for (size_t i = 0; i < b.size(); ++i) f[i] = bf_value(b[i]);
  return f;
}

Read read(const Model& m, const Case& c) {
  Read out;
  q::set_kv_format(c.kv);
  const q::ModelGeometry g = geometry_of(c.top_k);
  const q::StateGeometry rows_geometry = q::state_geometry_from(g, kRows);
  q::NativeState session;
  DevV<uint8_t> block(static_cast<size_t>(q::native_session_bytes(rows_geometry, kCells, 4, 0, 1)));
  EXPECT_GT(q::NativeState::carve(rows_geometry, kCells, 4, block.p, session, 0, 1), 0u);
  q::set_kv_format("f16");
  EXPECT_EQ(1u, session.qsa_layers.size());
  q::QsaLayerState& layer = session.qsa_layers.front();
  layer.reset_ring(rows_geometry, nullptr);
  out.planes = q::kv_planes(layer, rows_geometry);
  out.rotated = layer.rotated != 0;
  out.hybrid = layer.is_k8v4 != 0;
  out.nvfp4 = layer.is_nvfp4 != 0;
  std::vector<void*> host;
  if (c.staged) {
    // Every block in pinned host memory; on the card only block 0, in slot 0.
    layer.mode = q::kKvStreamed;
    for (const q::KvPlane& p : out.planes) {
      void* h = nullptr;
      EXPECT_EQ(cudaSuccess, cudaMallocHost(&h, p.block_bytes * static_cast<uint64_t>(layer.blocks)));
      std::memset(h, 0, p.block_bytes * static_cast<uint64_t>(layer.blocks));
      host.push_back(h);
      layer.host_planes.*p.host = h;
    }
    std::vector<int32_t> table(static_cast<size_t>(layer.blocks), -1);
    table[0] = 0;
    EXPECT_EQ(cudaSuccess, cudaMemcpy(layer.ring_table, table.data(), table.size() * 4, cudaMemcpyHostToDevice));
  }
  cudaStream_t stream = nullptr;
  EXPECT_EQ(cudaSuccess, cudaStreamCreate(&stream));
  std::vector<int64_t> ids(kTokens);
  for (int i = 0; i < kTokens; ++i) ids[static_cast<size_t>(i)] = (3 * i + 1) % kRows;
  // The two chunks through two readers, as two requests read them: the second reader finds the
  // first chunk's cells only in the session.
  for (const int64_t first : {0, kChunk}) {
    q::Prefill p;
    // The attention rows as the layer leaves them (the next phase reuses their bytes).
    if (first != 0)
      p.attention_hook = [&](const q::AttnRegions& A, int64_t) {
        EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
        out.fused = A.fused;
        const size_t kv = static_cast<size_t>(kLast) * HK * DH, qn = static_cast<size_t>(kLast) * HQ * DH;
        if (A.fused) {
          out.k = widen(fetch<uint16_t>(A.k16, kv));
          out.v = widen(fetch<uint16_t>(A.v16, kv));
          out.qg = widen(fetch<uint16_t>(A.qg16, 2 * qn));
          out.q = widen(fetch<uint16_t>(A.q16, qn));
        } else {
          out.k = fetch<float>(A.k, kv);
          out.v = fetch<float>(A.v, kv);
          out.qg = fetch<float>(A.qg, 2 * qn);
          out.q = fetch<float>(A.q, qn);
        }
        out.index_q = fetch<float>(A.index_q, static_cast<size_t>(kLast) * HI * DI);
        out.out.clear();
        const std::vector<uint16_t> o = fetch<uint16_t>(A.out, qn);
        for (const uint16_t h : o) out.out.push_back(trevik::testing_support::half_value(h));
      };
    out.ok = p.setup(&m.w.dense, &g, &session, nullptr, nullptr, kChunk, stream, out.error) &&
             p.run(ids.data() + first, first == 0 ? kChunk : kLast, first, out.error);
    EXPECT_EQ(cudaSuccess, cudaDeviceSynchronize());
    if (first == 0) {
      p.stop();
      if (!out.ok) break;
      continue;
    }
    const q::AttnRegions& A = p.state().attn;
    out.fused = A.fused;
    out.kernel = A.last_kernel;
    if (!out.ok) {
      out.k.clear();
      out.v.clear();
      out.qg.clear();
      out.q.clear();
      out.index_q.clear();
      out.out.clear();
    }
    p.stop();
  }
  cudaStreamDestroy(stream);
  out.table = fetch<int32_t>(layer.ring_table, static_cast<size_t>(layer.blocks));
  for (size_t i = 0; i < out.planes.size(); ++i) {
    const q::KvPlane& pl = out.planes[i];
    const size_t n = pl.block_bytes * static_cast<size_t>(layer.blocks);
    std::vector<uint8_t> card = fetch<uint8_t>(layer.*pl.device, n);
    if (c.staged) {
      const auto* h = static_cast<const uint8_t*>(host[i]);
      out.rows.emplace_back(h, h + n);
      out.card_rows.push_back(std::move(card));
    } else {
      out.rows.push_back(std::move(card));
    }
  }
  for (void* h : host) cudaFreeHost(h);
  return out;
}

// The byte row of cell p, head h in a plane's rows: the card's through the block table, a
// host-kept layer's by logical block.
size_t cell_row(const Read& r, bool by_block, int64_t p, int h) {
  const int64_t block = by_block ? p / 4 : r.table[static_cast<size_t>(p / 4)];
  return static_cast<size_t>((block * HK + h) * 4 + p % 4);
}

bool is_value_plane(const q::KvPlane& p) {
  using L = q::QsaLayerState;
  return p.device == &L::v_half || p.device == &L::v_int8 || p.device == &L::v_int8_scales ||
         p.device == &L::v_4bit || p.device == &L::k8v5_v;
}

// The bytes the CPU encoder of a plane gives one row of 256 values.
std::vector<uint8_t> encode(const Read& r, const q::KvPlane& p, const float* x) {
  using L = q::QsaLayerState;
  if (p.device == &L::k_half || p.device == &L::v_half) return kt::half_row(x);
  if (p.device == &L::k_int8 || p.device == &L::v_int8) return kt::int8_codes_row(x);
  if (p.device == &L::k_int8_scales || p.device == &L::v_int8_scales) return kt::int8_scale_row(x);
  if (p.device == &L::k_4bit || p.device == &L::v_4bit)
    return kt::groups_of(8, 18, r.nvfp4 ? kt::ref_nvfp4_q4 : kt::ref_q4_0)(x);
  if (p.device == &L::k8v5_k) return kt::groups_of(8, 34, kt::ref_q8_0)(x);
  return kt::groups_of(8, 24, kt::ref_q5_1)(x);
}

// The 256 values of cell p, head h of the key (or value) planes.
std::vector<double> decode(const Read& r, bool value, bool by_block, int64_t p, int h) {
  using L = q::QsaLayerState;
  std::vector<double> x(DH, 0.0);
  const uint8_t *codes = nullptr, *scales = nullptr;
  const q::KvPlane* code_plane = nullptr;
  for (size_t i = 0; i < r.planes.size(); ++i) {
    const q::KvPlane& pl = r.planes[i];
    if (is_value_plane(pl) != value) continue;
    const size_t row_bytes = pl.block_bytes / (4 * HK);
    const uint8_t* at = r.rows[i].data() + cell_row(r, by_block, p, h) * row_bytes;
    if (pl.device == &L::k_int8_scales || pl.device == &L::v_int8_scales)
      scales = at;
    else
      codes = at, code_plane = &pl;
  }
  for (int d = 0; d < DH; ++d) {
    const int g = d / 32, j = d % 32;
    uint16_t s16;
    if (code_plane->device == &L::k_half || code_plane->device == &L::v_half) {
      std::memcpy(&s16, codes + 2 * d, 2);
      x[static_cast<size_t>(d)] = kt::h2f(s16);
    } else if (code_plane->device == &L::k_int8 || code_plane->device == &L::v_int8) {
      std::memcpy(&s16, scales + 2 * (d / 64), 2);
      x[static_cast<size_t>(d)] = static_cast<int8_t>(codes[d]) * static_cast<double>(kt::h2f(s16));
    } else if (code_plane->device == &L::k_4bit || code_plane->device == &L::v_4bit) {
      const uint8_t* b = codes + 18 * g;
      const unsigned nib = j < 16 ? b[2 + j] & 15u : b[2 + j - 16] >> 4;
      if (r.nvfp4) {
        x[static_cast<size_t>(d)] = kt::ref_e2m1_value(nib) * static_cast<double>(kt::e4m3f(b[j / 16]));
      } else {
        std::memcpy(&s16, b, 2);
        x[static_cast<size_t>(d)] = (static_cast<int>(nib) - 8) * static_cast<double>(kt::h2f(s16));
      }
    } else if (code_plane->device == &L::k8v5_k) {
      std::memcpy(&s16, codes + 34 * g, 2);
      x[static_cast<size_t>(d)] = kt::h2f(s16) * static_cast<double>(static_cast<int8_t>(codes[34 * g + 2 + j]));
    } else {
      const std::vector<float> v = kt::ref_decode_v(trevik::kernels::KvFormat::k8v5, codes + 24 * g, nullptr, 32);
      x[static_cast<size_t>(d)] = v[static_cast<size_t>(j)];
    }
  }
  return x;
}

// out = H x / 16, the Walsh-Hadamard matrix in natural order (its own inverse).
std::vector<double> rotate(const std::vector<double>& x) {
  std::vector<double> y(x.size());
  for (size_t k = 0; k < x.size(); ++k) {
    double s = 0;
    for (size_t i = 0; i < x.size(); ++i) s += (__builtin_popcountll(k & i) & 1 ? -1.0 : 1.0) * x[i];
    y[k] = s / 16.0;
  }
  return y;
}

// RMS norm of a head with weights w, then the rotary turn of its first 64 values as 32 pairs
// (i, i + 32) at position p, angle p 1e7^(-i / 32).
std::vector<double> norm_rope(const float* head, const std::vector<float>& w, int64_t p) {
  std::vector<double> x(head, head + DH);
  double sq = 0;
  for (const double a : x) sq += a * a;
  const double r = 1.0 / std::sqrt(1e-6 + sq / DH);
  for (int i = 0; i < DH; ++i) x[static_cast<size_t>(i)] *= r * w[static_cast<size_t>(i)];
  for (int i = 0; i < 32; ++i) {
    const double theta = static_cast<double>(p) * std::pow(1e7, -i / 32.0), c = std::cos(theta), sn = std::sin(theta);
    const double a = x[static_cast<size_t>(i)], b = x[static_cast<size_t>(i) + 32];
    x[static_cast<size_t>(i)] = c * a - sn * b;
    x[static_cast<size_t>(i) + 32] = sn * a + c * b;
  }
  return x;
}

double largest(const std::vector<double>& x) {
  double m = 0;
  for (const double a : x) m = std::max(m, std::fabs(a));
  return m;
}

// The checks of one read (`base`: the same model's read over 16-bit cells).
void expect_read_holds(const Model& m, const Read& r, const Read& base, const Case& c) {
  ASSERT_TRUE(r.ok) << r.error;
  // The appended cells: each plane's bytes of the last chunk's rows are the CPU encoder's of the
  // rows the layer appended, bit for bit, in the card's planes or the host copy (a host-kept
  // layer's card slot of block 0 holds none of the last chunk's cells, 8 .. 11).
  for (size_t i = 0; i < r.planes.size(); ++i) {
    const q::KvPlane& pl = r.planes[i];
    const size_t row_bytes = pl.block_bytes / (4 * HK);
    int wrong = 0;
    for (int t = 0; t < kLast; ++t)
      for (int h = 0; h < HK; ++h) {
        const std::vector<float>& src = is_value_plane(pl) ? r.v : r.k;
        const std::vector<uint8_t> want = encode(r, pl, src.data() + (static_cast<size_t>(t) * HK + h) * DH);
        const uint8_t* got = r.rows[i].data() + cell_row(r, c.staged, kChunk + t, h) * row_bytes;
        wrong += std::memcmp(got, want.data(), row_bytes) != 0;
      }
    EXPECT_EQ(0, wrong) << "cell rows of plane " << i << " unlike the encoder's";
  }
  if (c.staged) {
    // The card slot of block 0 holds the first four cells as the host copy does; no other slot
    // was written.
    for (size_t i = 0; i < r.planes.size(); ++i) {
      const size_t bytes = r.planes[i].block_bytes;
      EXPECT_EQ(0, std::memcmp(r.card_rows[i].data(), r.rows[i].data(), bytes)) << "plane " << i << ", slot 0";
      EXPECT_TRUE(std::all_of(r.card_rows[i].begin() + static_cast<std::ptrdiff_t>(bytes), r.card_rows[i].end(),
                              [](uint8_t b) { return b == 0; }))
          << "plane " << i << ", the slots of blocks that were not on the card";
    }
  }
  // The appended rows, rotated back where the format rotates them, are the 16-bit read's (bf16
  // rows there, f32 here: within 2^-6 of each head's largest value; a missing or extra rotation
  // moves them by about the head's size).
  if (&r != &base) {
    for (const bool value : {false, true}) {
      const bool rotated = value ? r.rotated || r.hybrid : r.rotated;
      double worst = 0;
      for (int row = 0; row < kLast * HK; ++row) {
        const std::vector<float>& got = value ? r.v : r.k;
        const std::vector<float>& want = value ? base.v : base.k;
        std::vector<double> x(got.begin() + row * DH, got.begin() + (row + 1) * DH);
        if (rotated) x = rotate(x);
        const std::vector<double> y(want.begin() + row * DH, want.begin() + (row + 1) * DH);
        for (int d = 0; d < DH; ++d) worst = std::max(worst, std::fabs(x[static_cast<size_t>(d)] - y[static_cast<size_t>(d)]) / largest(y));
      }
      EXPECT_LT(worst, 0x1p-6) << (value ? "values" : "keys") << " against the 16-bit read's";
    }
  }
  // The queries: the query half of each head normalised and turned (and rotated where the keys
  // are) in double from the layer's own query rows: f32 within 1e-5 of the head's largest, bf16
  // within one step of 2^-8 of it.
  std::vector<std::vector<double>> queries;
  double qerr = 0;
  for (int t = 0; t < kLast; ++t)
    for (int h = 0; h < HQ; ++h) {
      std::vector<double> want =
          norm_rope(r.qg.data() + (static_cast<size_t>(t) * HQ + h) * 2 * DH, m.q_norm, kChunk + t);
      if (r.rotated) want = rotate(want);
      const float* got = r.q.data() + (static_cast<size_t>(t) * HQ + h) * DH;
      for (int d = 0; d < DH; ++d) qerr = std::max(qerr, std::fabs(got[d] - want[static_cast<size_t>(d)]) / largest(want));
      queries.emplace_back(got, got + DH);
    }
  EXPECT_LT(qerr, r.fused ? 0x1p-8 : 1e-5) << "the normalised queries";
  // The gated output: softmax(q.k / 16) v over every stored cell up to the query's position (the
  // prompt holds fewer cells than the indexer keeps), rotated back where the values are, times
  // the gate's sigmoid, in double over the stored cells and the layer's queries and gates.
  double worst = 0;
  for (int t = 0; t < kLast; ++t) {
    const int64_t p = kChunk + t;
    for (int h = 0; h < HQ; ++h) {
      const int g = h / (HQ / HK);
      const std::vector<double>& qh = queries[static_cast<size_t>(t) * HQ + h];
      std::vector<double> score(static_cast<size_t>(p) + 1), acc(DH, 0.0);
      double top = -1e300, sum = 0;
      for (int64_t j = 0; j <= p; ++j) {
        const std::vector<double> key = decode(r, false, c.staged, j, g);
        double dot = 0;
        for (int d = 0; d < DH; ++d) dot += qh[static_cast<size_t>(d)] * key[static_cast<size_t>(d)];
        top = std::max(top, score[static_cast<size_t>(j)] = dot / 16.0);
      }
      for (int64_t j = 0; j <= p; ++j) {
        const double e = std::exp(score[static_cast<size_t>(j)] - top);
        sum += e;
        const std::vector<double> val = decode(r, true, c.staged, j, g);
        for (int d = 0; d < DH; ++d) acc[static_cast<size_t>(d)] += e * val[static_cast<size_t>(d)];
      }
      for (double& a : acc) a /= sum;
      if (r.rotated || r.hybrid) acc = rotate(acc);
      std::vector<double> want(DH);
      for (int d = 0; d < DH; ++d) {
        const double gate = r.qg[(static_cast<size_t>(t) * HQ + h) * 2 * DH + DH + static_cast<size_t>(d)];
        want[static_cast<size_t>(d)] = acc[static_cast<size_t>(d)] / (1.0 + std::exp(-gate));
      }
      const double head = largest(want);
      for (int d = 0; d < DH; ++d) {
        const double got = r.out[(static_cast<size_t>(t) * HQ + h) * DH + static_cast<size_t>(d)];
        worst = std::max(worst, std::fabs(got - want[static_cast<size_t>(d)]) / head);
      }
    }
  }
  // Within 2^-10 of each head's largest value: the f16 output's rounding (up to 2^-11 of that
  // value) and the kernels' scores and weights carried as pairs of halves (up to about as much
  // again; 7.2e-4 seen). A missing rotation, gate or cell moves it by about the head's size.
  EXPECT_LT(worst, 0x1p-10) << "the gated attention output";
}

struct FormsScope {
  FormsScope() { trevik::kernels::set_native_geometry(1); }
  ~FormsScope() {
    q::set_kv_format("f16");
    trevik::kernels::set_native_geometry(0);
  }
};

struct Row {
  Case c;
  bool fused;
  K kernel;
};

// Each row's read (the base read is the first row, 16-bit cells at the default top-k) against
// its checks; the reads in the order of the rows.
std::vector<Read> expect_rows_hold(const Model& m, const std::vector<Row>& rows) {
  std::vector<Read> reads;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.c.kv) + (row.c.staged ? ", kept in host memory" : "") + ", top-k " +
                 std::to_string(row.c.top_k));
    reads.push_back(read(m, row.c));
    const Read& got = reads.back();
    EXPECT_EQ(row.fused, got.fused);
    EXPECT_EQ(static_cast<int32_t>(row.kernel), got.kernel);
    expect_read_holds(m, got, reads.front(), row.c);
  }
  return reads;
}

// Each K/V format on a pack multiplied natively: the 16-bit and 8-bit cells take the fused form
// and the union kernel on bf16 rows; the rotated and 4-bit formats and the hybrid record the
// split form, ending on the batch kernel (the union and warp kernels read none of them); with
// more cells a query than the union kernel takes, 16-bit cells the split form's warp kernel.
// Layers kept in host memory stage their old blocks for the second chunk and append into the
// host copy and the card slots of the blocks on the card.
TEST(PromptAttentionForms, EachKvFormatAppendsItsCellsAndAttendsOverThem) {
  FormsScope scope;
  const Model m = model(false);
  expect_rows_hold(m, {{{"f16"}, true, K::kUnionBf16},
                       {{"int8"}, true, K::kUnionBf16},
                       {{"q4_0"}, false, K::kBatch},
                       {{"nvfp4"}, false, K::kBatch},
                       {{"k8v5"}, false, K::kBatch},
                       {{"k8v4"}, false, K::kBatch},
                       {{"f16", false, 4096}, false, K::kWarp},
                       {{"f16", true}, true, K::kUnionBf16},
                       {{"k8v5", true}, false, K::kBatch}});
}

// A pack of int8 copies: the output goes to the int8 plane where the kernel writes it (the fused
// form's union kernel; the split form's f32 union kernel refuses more cells a query than it
// takes, and the warp kernel writes the 16-bit output), and the indexer's two projections are
// one int8 product: over the plane of the query, key and value product in the fused form, two
// more outputs of that product in the split form, the same rows either way.
TEST(PromptAttentionForms, AnInt8PackTakesTheIndexerInOneProduct) {
  FormsScope scope;
  const Model m = model(true);
  const std::vector<Read> reads = expect_rows_hold(m, {{{"f16"}, true, K::kUnionBf16},
                                                       {{"q4_0"}, false, K::kBatch},
                                                       {{"f16", false, 4096}, false, K::kWarp}});
  ASSERT_EQ(3u, reads.size());
  EXPECT_EQ(reads[0].index_q, reads[1].index_q) << "the fused and the split form's indexer queries";
}

// The split form's kernels from the fastest down, each tried when the one before did not run.
TEST(PromptAttentionForms, TheSplitFormFallsBackFromTheFastestKernel) {
  struct Chain {
    bool fused, rotated, to_plane;
    std::vector<K> kernels;
  };
  const Chain table[] = {
      {true, false, false, {K::kUnionBf16}},
      {true, false, true, {K::kUnionBf16}},
      {false, false, true, {K::kUnionF32Plane, K::kUnionF32, K::kWarp, K::kBatch, K::kDecode}},
      {false, false, false, {K::kUnionF32, K::kWarp, K::kBatch, K::kDecode}},
      {false, true, true, {K::kBatch, K::kDecode}},
      {false, true, false, {K::kBatch, K::kDecode}},
  };
  for (const Chain& c : table)
    EXPECT_EQ(c.kernels, q::prompt_attn_chain(c.fused, c.rotated, c.to_plane))
        << "fused " << c.fused << ", rotated " << c.rotated << ", to the plane " << c.to_plane;
}

// Kernels made to decline: the next in the chain serves the layer (the decode attention over
// groups of queries behind the batch kernel, the batch kernel and the gate step behind the warp
// kernel), and the fused form, whose union kernel is its only one, refuses the layer.
TEST(PromptAttentionForms, TheNextKernelServesALayerWhenOneDeclines) {
  FormsScope scope;
  const Model m = model(false);
  struct Declines {
    uint32_t mask;
    Row row;
  };
  const auto bit = [](K k) { return 1u << static_cast<int>(k); };
  const Read base = read(m, Case{"f16"});
  const Declines table[] = {{bit(K::kBatch), {{"q4_0"}, false, K::kDecode}},
                            {bit(K::kBatch), {{"k8v4"}, false, K::kDecode}},
                            {bit(K::kWarp), {{"f16", false, 4096}, false, K::kBatch}}};
  for (const Declines& d : table) {
    SCOPED_TRACE(std::string(d.row.c.kv) + ", declining " + std::to_string(d.mask));
    q::set_prompt_attn_declines(d.mask);
    const Read r = read(m, d.row.c);
    q::set_prompt_attn_declines(0);
    EXPECT_EQ(static_cast<int32_t>(d.row.kernel), r.kernel);
    expect_read_holds(m, r, base, d.row.c);
  }
  q::set_prompt_attn_declines(bit(K::kUnionBf16));
  const Read r = read(m, Case{"f16"});
  q::set_prompt_attn_declines(0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ("prefill: blk.0.attn_output.weight: the union attention did not run on the BF16 rows", r.error);
}

// A hybrid 8-bit-K/4-bit-V layer kept in host memory reaches no block mover: the read ends the
// process with status 1 and says why.
TEST(PromptAttentionFormsDeathTest, AHostKeptHybridLayerEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FormsScope scope;
        const Model m = model(false);
        (void)read(m, Case{"k8v4", true});
      },
      testing::ExitedWithCode(1), "qsa_kv_format: a hybrid K8V4 state must never reach the block movers");
}

}  // namespace qwen4exp_prompt_attention_forms_test
