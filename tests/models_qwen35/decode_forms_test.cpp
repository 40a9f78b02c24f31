// The decode forms of the weights: which matrices get Q8 planes or NVFP4 planes, the converted
// bytes against CPU references of the plane layouts, the drafting head, the window GEMM's
// workspace, and the out-of-memory and conversion failures.
#include "dense/decode_forms.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dense/model.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "kernels/wgemm/window_gemm.h"
#include "tests/models_qwen35/qwen35_fixture.h"
#include "tests/support/plane_refs.h"

namespace trevik::dense {
namespace {

namespace ts = testing_support;
using hostcuda::FaultSite;

// The loaded weights of a test: device copies of host bytes, kept on the host for the references.
class Loaded {
 public:
  Loaded() = default;
  // A copy would hold the same pointers in host_, and both destructors would free them.
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  ~Loaded() {
    for (auto& [p, bytes] : host_) cudaFree(p);
  }

  void* put(const std::vector<uint8_t>& bytes) {
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, bytes.size()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, bytes.data(), bytes.size(), cudaMemcpyHostToDevice), cudaSuccess);
    // host_ keeps the bytes as they were loaded. After an in-place conversion has overwritten the
    // device copy, this is what the reference planes are computed from.
    host_[p] = bytes;
    return p;
  }
  // Takes the exact start address that put returned; at() throws for other pointers. The returned
  // reference stays valid across later puts, because a std::map does not move its entries.
  const std::vector<uint8_t>& host(const void* p) const { return host_.at(const_cast<void*>(p)); }

  // A Q8_0 matrix of random blocks (scales from 2^-12 to 2^-1).
  Linear q8(int64_t rows, int64_t cols) {
    // A block holds 32 values in 34 bytes: a two-byte half-precision scale, then 32 signed codes.
    // 128 x 256 values make 1024 blocks, or 34816 bytes. The division is exact only if rows * cols
    // is a multiple of 32.
    std::vector<uint8_t> b(static_cast<size_t>(rows * cols / 32 * 34));
    for (size_t i = 0; i < b.size(); i += 34) {
      const uint16_t h = static_cast<uint16_t>(0x1000 + gen_() % 0x2400);
      std::memcpy(&b[i], &h, 2);
      // The remainder 0 to 254 less 127 gives codes from -127 to 127, so -128 never occurs.
      for (int j = 0; j < 32; ++j) b[i + 2 + j] = static_cast<uint8_t>(static_cast<int>(gen_() % 255) - 127);
    }
    return {kTypeQ8_0, put(b), rows, cols, nullptr, nullptr};
  }
  // An E4M3 matrix without NaN codes; with `row_scales` also one float per row.
  Linear f8(int64_t rows, int64_t cols, bool row_scales = false) {
    std::vector<uint8_t> b(static_cast<size_t>(rows * cols));
    for (uint8_t& x : b) {
      x = static_cast<uint8_t>(gen_());
      // 0x7f and 0xff are the two NaN codes of E4M3. Both become 0x31, the finite value 0.5625, so
      // the values can be scaled and compared.
      if ((x & 0x7f) == 0x7f) x = 0x31;
    }
    Linear l{kTypeF8E4M3, put(b), rows, cols, nullptr, nullptr};
    if (row_scales) {
      std::vector<float> s(static_cast<size_t>(rows));
      // The scales repeat every 13 rows: row 0 gets 0.01, row 12 gets 0.13, row 13 gets 0.01
      // again. Neighbouring rows differ, so values multiplied by the next row's scale do not match
      // the reference.
      for (size_t r = 0; r < s.size(); ++r) s[r] = 0.01f * static_cast<float>(1 + r % 13);
      std::vector<uint8_t> raw(4 * s.size());
      std::memcpy(raw.data(), s.data(), raw.size());
      // Going through put also records the scales in host_, where the head's reference looks them
      // up by this pointer.
      l.row_scale = put(raw);
    }
    return l;
  }

 private:
  std::map<void*, std::vector<uint8_t>> host_;
  // The seed is fixed, so a matrix's bytes depend only on the q8 and f8 calls made before it in
  // the same test. Adding a matrix in the middle changes the bytes of those after it.
  std::mt19937 gen_{7};
};

// A failed copy is recorded as a test failure, but the vector is still returned, so the caller's
// comparison runs as well.
std::vector<uint8_t> read(const void* p, uint64_t bytes) {
  std::vector<uint8_t> v(bytes);
  EXPECT_EQ(cudaMemcpy(v.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

float read_float(const void* p) {
  float f = 0;
  EXPECT_EQ(cudaMemcpy(&f, p, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  return f;
}

// The NVFP4 planes a Q8_0 matrix should become, with its global scale.
std::vector<uint8_t> nvfp4_of_q8(const std::vector<uint8_t>& q8, int64_t rows, int64_t cols, float& gs) {
  // The blocks are decoded to floats first and then packed. nvfp4_planes_ref sets gs on the way,
  // so callers can compare the plane bytes and the scale, which the model keeps in a separate
  // block.
  return ts::nvfp4_planes_ref(ts::q8_0_values(q8, rows, cols), rows, cols, gs);
}

// A model with routed experts (no expert blobs) and the settings decode_planes reads.
void moe_model(Model& m, int32_t drafter) {
  m.settings.name = "qwen35";
  m.settings.drafter = drafter;
  // A nonzero expert count is what makes decode_planes convert; the decision table sets it to 0
  // and expects every matrix to stay as loaded.
  m.n_expert = 2;
  m.n_embd = 256;
  m.n_ff_exp = 512;
  // One row more than the 65536 that a drafting head keeps. With exactly 65536 the decision table
  // expects no head.
  m.n_vocab = 65537;
}

// Gives every test freshly configured emulated cards and empty device caches. The caches are reset
// after each change of cards, so that nothing cached for the earlier ones is used with the new
// ones.
class DecodeForms : public ::testing::Test {
 protected:
  void SetUp() override {
    hostcuda::configure_cards("sm120:4g");
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    // A fault that was injected but never reached would otherwise hit an allocation or copy of the
    // next test.
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  test::ProductScope products;
};

// Works in two stages. decode_planes sets types and pointers and queues the jobs, so the
// descriptors are checked first; run_conversions then writes the planes, and only after it are
// bytes compared.
TEST_F(DecodeForms, MainLayersAndTheMtpHeadGetQ8PlanesAndTheFp8HeadADraftingHead) {
  Loaded w;
  Model m;
  moe_model(m, 1);
  Layer attn, gdn;
  attn.kind = 1;
  attn.attn_q = w.q8(256, 256);
  attn.attn_k = w.q8(128, 256);
  attn.attn_v = w.q8(128, 256);
  attn.attn_output = w.q8(256, 512);
  attn.ffn_gate = w.q8(96, 512);
  attn.ffn_up = w.q8(96, 512);
  attn.ffn_down = w.q8(256, 128);  // not whole 256-value blocks
  gdn.attn_qkv = w.q8(384, 256);
  gdn.attn_gate = w.f8(256, 256);
  gdn.ssm_out = w.q8(256, 256);
  m.weights.layers = {attn, gdn};
  m.weights.has_mtp = 1;
  m.weights.mtp_fc = w.q8(256, 512);
  m.weights.mtp_layer.attn_q = w.q8(256, 256);
  m.weights.output = w.f8(65537, 64, true);
  // This copies descriptors, not device bytes. The data pointers stay the same, so the checks
  // below can tell a new buffer from the loaded one and show that m.weights was not changed.
  const Weights loaded = m.weights;

  std::string error;
  ASSERT_TRUE(decode_planes(m, error)) << error;
  const Layer &a = m.decode_weights.layers[0], &g = m.decode_weights.layers[1];
  struct Converted {
    const char* name;
    // References into the model and the saved descriptors, so the second loop reads the model's
    // current state. The layer vectors must not be resized while the table is in use.
    const Linear& now;
    const Linear& was;
  };
  const Converted converted[] = {
      {"attn_q", a.attn_q, loaded.layers[0].attn_q},       {"attn_k", a.attn_k, loaded.layers[0].attn_k},
      {"attn_v", a.attn_v, loaded.layers[0].attn_v},       {"attn_output", a.attn_output, loaded.layers[0].attn_output},
      {"ffn_gate", a.ffn_gate, loaded.layers[0].ffn_gate}, {"ffn_up", a.ffn_up, loaded.layers[0].ffn_up},
      {"attn_qkv", g.attn_qkv, loaded.layers[1].attn_qkv}, {"ssm_out", g.ssm_out, loaded.layers[1].ssm_out},
      {"mtp_fc", m.decode_weights.mtp_fc, loaded.mtp_fc},
      {"mtp attn_q", m.decode_weights.mtp_layer.attn_q, loaded.mtp_layer.attn_q},
  };
  for (const Converted& c : converted) {
    EXPECT_EQ(c.now.type, kTypeQ8Planes) << c.name;
    EXPECT_NE(c.now.data, c.was.data) << c.name << ": the prompt path keeps the loaded matrix";
    EXPECT_EQ(c.now.rows, c.was.rows) << c.name;
  }
  // Left as loaded: a width of 128, an FP8 matrix, and matrices the layers do not have.
  EXPECT_EQ(a.ffn_down.data, loaded.layers[0].ffn_down.data);
  EXPECT_EQ(a.ffn_down.type, kTypeQ8_0);
  EXPECT_EQ(g.attn_gate.data, loaded.layers[1].attn_gate.data);
  EXPECT_EQ(g.attn_gate.type, kTypeF8E4M3);
  EXPECT_EQ(a.attn_qkv.data, nullptr);
  // The loaded copies are untouched.
  EXPECT_EQ(m.weights.layers[0].attn_q.type, kTypeQ8_0);
  EXPECT_EQ(m.weights.layers[0].attn_q.data, loaded.layers[0].attn_q.data);

  const Linear& head = m.drafter_head;
  EXPECT_EQ(head.rows, 65536);
  EXPECT_EQ(head.cols, 64);
  EXPECT_EQ(head.type, kTypeNvfp4Planes);
  // The row scales are multiplied into the values before packing, which leaves a single scale for
  // the whole matrix.
  EXPECT_EQ(head.row_scale, nullptr);
  ASSERT_NE(head.scale, nullptr);
  EXPECT_NE(head.data, loaded.output.data);
  // The drafting head drops the last row only in its own copy; the full output matrix keeps all
  // 65537.
  EXPECT_EQ(m.weights.output.rows, 65537);

  ASSERT_TRUE(m.run_conversions(error)) << error;
  for (const Converted& c : converted) {
    const std::vector<uint8_t>& src = w.host(c.was.data);
    // Q8 planes take exactly as many bytes as the Q8_0 blocks they come from, so the source size
    // serves for both reads. The same equality lets other matrices convert in place.
    EXPECT_EQ(read(c.now.data, src.size()), ts::q8_planes_ref(src, c.was.rows, c.was.cols)) << c.name;
    EXPECT_EQ(read(c.was.data, src.size()), src) << c.name << ": the loaded bytes stay";
  }
  // The head: the first 65536 rows of values times their row scales.
  const std::vector<uint8_t>& f8 = w.host(loaded.output.data);
  const std::vector<uint8_t>& scales = w.host(loaded.output.row_scale);
  std::vector<float> values(65536 * 64);
  for (size_t i = 0; i < values.size(); ++i) {
    float s;
    // i / 64 is the row and each scale takes 4 bytes: value 130 lies in row 2, whose scale starts
    // at byte 8. The loop ends before row 65536, which the head leaves out.
    std::memcpy(&s, &scales[4 * (i / 64)], 4);
    values[i] = ts::e4m3_value(f8[i]) * s;
  }
  float gs = 0;
  const std::vector<uint8_t> want = ts::nvfp4_planes_ref(values, 65536, 64, gs);
  EXPECT_EQ(read(head.data, want.size()), want);
  EXPECT_EQ(read_float(head.scale), gs);
}

// Each later case changes one condition of the first. A drafting head needs routed experts,
// drafter 1, an FP8 output matrix with row scales and more than 65536 rows; if one of these fails,
// the head stays empty while the planes are decided separately.
TEST_F(DecodeForms, DraftingHeadAndPlanesDecisions) {
  Loaded w;
  const Linear big = w.f8(65537, 64, true);
  Linear unscaled = big;
  unscaled.row_scale = nullptr;
  const Linear q8_head = w.q8(65537, 256);
  const Linear projection = w.q8(128, 256);
  struct Case {
    const char* name;
    int32_t n_expert;
    int32_t drafter;
    int64_t n_vocab;
    Linear head;
    int64_t head_rows;  // 0: no drafting head
    bool planes;
  };
  Linear exact = big;
  // Only the descriptor is shortened. The data and row scales are still those of the 65537-row
  // matrix, which is enough because this test never runs the conversions.
  exact.rows = 65536;
  const Case cases[] = {
      {"FP8 head of 65537 rows", 2, 1, 65537, big, 65536, true},
      {"FP8 head of 65536 rows", 2, 1, 65536, exact, 0, true},
      {"FP8 head without row scales", 2, 1, 65537, unscaled, 0, true},
      {"Q8_0 head", 2, 1, 65537, q8_head, 0, true},
      {"block drafter", 2, 2, 65537, big, 0, true},
      {"no drafter", 2, 0, 65537, big, 0, true},
      {"dense FFN", 0, 1, 65537, big, 0, false},
  };
  for (const Case& c : cases) {
    Model m;
    moe_model(m, c.drafter);
    m.n_expert = c.n_expert;
    m.n_vocab = static_cast<int32_t>(c.n_vocab);
    m.weights.layers.resize(1);
    m.weights.layers[0].ffn_up = projection;
    m.weights.has_mtp = 1;
    m.weights.mtp_fc = projection;
    m.weights.output = c.head;
    std::string error;
    ASSERT_TRUE(decode_planes(m, error)) << c.name << ": " << error;
    EXPECT_EQ(m.drafter_head.rows, c.head_rows) << c.name;
    // -1 is the type of a matrix that is not there, so an unused drafter_head is left in its
    // default state.
    EXPECT_EQ(m.drafter_head.type, c.head_rows ? kTypeNvfp4Planes : -1) << c.name;
    EXPECT_EQ(m.decode_weights.layers[0].ffn_up.type, c.planes ? kTypeQ8Planes : kTypeQ8_0) << c.name;
    // has_mtp is set in every case, yet the MTP projection is converted only for drafter 1. With
    // the block drafter or none it stays Q8_0, although the main layer still gets planes.
    EXPECT_EQ(m.decode_weights.mtp_fc.type, c.planes && c.drafter == 1 ? kTypeQ8Planes : kTypeQ8_0) << c.name;
    // One job for each converted matrix: ffn_up, mtp_fc and the head. The first case has 1 + 1 + 1
    // = 3 jobs, the block drafter case 1, and the dense FFN case 0.
    const size_t jobs = (c.planes ? 1 : 0) + (c.planes && c.drafter == 1 ? 1 : 0) + (c.head_rows ? 1 : 0);
    EXPECT_EQ(m.pending_conversions.size(), jobs) << c.name;
    if (!c.planes) {
      // decode_weights is filled even when nothing is converted. It then points at the loaded
      // matrices and owns no device memory.
      EXPECT_EQ(m.decode_weights.output.data, m.weights.output.data) << c.name;
      EXPECT_TRUE(m.device_blocks.empty()) << c.name;
    }
  }
}

// A block drafter of one layer whose other matrices take every in-place form.
void drafter_model(Model& m, Loaded& w, Linear k, Linear v) {
  m.settings.name = "qwen35";
  m.settings.drafter = 2;
  m.n_embd = 256;
  BlockDrafterWeights& d = m.weights.block_drafter;
  d.present = 1;
  BlockDrafterLayer y;
  y.ffn_gate = w.q8(128, 256);     // NVFP4 planes in place
  y.ffn_up = w.q8(128, 256);       // NVFP4 planes in place
  y.ffn_down = w.q8(256, 128);     // 128 columns: left
  y.attn_q = w.q8(100, 256);       // Q8 planes in place (100 rows)
  y.attn_output = w.q8(256, 512);  // NVFP4 planes in place
  y.attn_conv = w.q8(64, 256);     // Q8 planes in place
  // Keys and values come from the caller because they are the pair that converts into new buffers,
  // in a form chosen for both together.
  y.attn_k = k;
  y.attn_v = v;
  d.layers = {y};
  // The Q8_0 projection gets a copy in Q8 planes; the FP8 one stays as loaded.
  d.fc = {w.q8(256, 512), w.f8(256, 256)};
}

TEST_F(DecodeForms, DrafterKeysAndValuesTable) {
  Loaded w;
  // The cases can share these matrices because keys and values convert into copies and leave their
  // source alone. The matrices that convert in place are made anew by drafter_model for each case;
  // sharing those would hand planes to the next case as Q8_0 blocks.
  const Linear k1024 = w.q8(1024, 2048), v1024 = w.q8(1024, 2048);
  const Linear k1000 = w.q8(1000, 2048), v1000 = w.q8(1000, 2048);
  const Linear f8k = w.f8(1024, 2048), f8v = w.f8(1024, 2048);
  // 2112 is 33 x 64 but 8.25 x 256, so this width passes a check for tiles and fails one for
  // blocks.
  const Linear narrow = w.q8(1024, 2112);  // whole 64-column tiles, not whole 256-value blocks
  struct Case {
    const char* name;
    Linear k, v;
    int32_t type;  // the form both get; -1: the layout fails
  };
  const Case cases[] = {
      {"1024 x 2048 Q8_0", k1024, v1024, kTypeNvfp4Planes},
      {"1000 x 2048 Q8_0", k1000, v1000, kTypeQ8Planes},
      {"1024 x 2048 FP8", f8k, f8v, -1},
      {"keys Q8_0, values FP8", k1024, f8v, -1},
      {"2112 columns", narrow, narrow, -1},
  };
  for (const Case& c : cases) {
    Model m;
    drafter_model(m, w, c.k, c.v);
    std::string error;
    const bool ok = decode_drafter(m, error);
    EXPECT_EQ(ok, c.type >= 0) << c.name;
    if (!ok) {
      EXPECT_EQ(error, "qwen35: laying out the block drafter for decode windows failed") << c.name;
      // The pair's blocks are freed; the three in-place NVFP4 forms' scale blocks stay listed.
      EXPECT_EQ(m.device_blocks.size(), 3u) << c.name;
      continue;
    }
    const BlockDrafterLayer& y = m.drafter.layers[0];
    for (const Linear* l : {&y.attn_k, &y.attn_v}) {
      EXPECT_EQ(l->type, c.type) << c.name;
      EXPECT_NE(l->data, c.k.data) << c.name;
      EXPECT_NE(l->data, c.v.data) << c.name;
      // Only the NVFP4 form has a scale block of its own; for Q8 planes the pointer must stay
      // null.
      EXPECT_EQ(l->scale != nullptr, c.type == kTypeNvfp4Planes) << c.name;
    }
    ASSERT_TRUE(m.run_conversions(error)) << c.name << ": " << error;
    const Linear* loaded[2] = {&c.k, &c.v};
    const Linear* made[2] = {&y.attn_k, &y.attn_v};
    for (int j = 0; j < 2; ++j) {
      const std::vector<uint8_t>& src = w.host(loaded[j]->data);
      if (c.type == kTypeQ8Planes) {
        // The sizes are written out because one case reaches each branch: 1000 rows here, 1024
        // rows below. A new case of another size needs its own rows and columns here.
        EXPECT_EQ(read(made[j]->data, src.size()), ts::q8_planes_ref(src, 1000, 2048)) << c.name;
      } else {
        float gs = 0;
        const std::vector<uint8_t> want = nvfp4_of_q8(src, 1024, 2048, gs);
        EXPECT_EQ(read(made[j]->data, want.size()), want) << c.name;
        EXPECT_EQ(read_float(made[j]->scale), gs) << c.name;
      }
      EXPECT_EQ(read(loaded[j]->data, src.size()), src) << c.name << ": the prompt path's copy stays";
    }
  }
}

TEST_F(DecodeForms, DrafterMatricesConvertInPlace) {
  Loaded w;
  Model m;
  drafter_model(m, w, w.q8(128, 256), w.q8(128, 256));
  const BlockDrafterWeights loaded = m.weights.block_drafter;
  std::string error;
  ASSERT_TRUE(decode_drafter(m, error)) << error;
  const BlockDrafterLayer &y = m.drafter.layers[0], &was = loaded.layers[0];
  // The in-place jobs share one scratch buffer as large as the largest of them, not their sum.
  // That is attn_output: 256 x 512 values in 4096 blocks of 34 bytes, 139264 bytes.
  EXPECT_EQ(m.conversion_scratch_bytes, q8_planes_bytes(256, 512));
  struct Form {
    const char* name;
    const Linear& now;
    const Linear& was;
    int32_t type;
  };
  const Form forms[] = {
      {"ffn_gate", y.ffn_gate, was.ffn_gate, kTypeNvfp4Planes},
      {"ffn_up", y.ffn_up, was.ffn_up, kTypeNvfp4Planes},
      {"ffn_down", y.ffn_down, was.ffn_down, kTypeQ8_0},
      {"attn_q", y.attn_q, was.attn_q, kTypeQ8Planes},
      {"attn_output", y.attn_output, was.attn_output, kTypeNvfp4Planes},
      {"attn_conv", y.attn_conv, was.attn_conv, kTypeQ8Planes},
      {"fc 0", m.drafter.fc[0], loaded.fc[0], kTypeQ8Planes},
      {"fc 1", m.drafter.fc[1], loaded.fc[1], kTypeF8E4M3},
  };
  for (const Form& f : forms) EXPECT_EQ(f.now.type, f.type) << f.name;
  EXPECT_EQ(y.ffn_conv.type, -1);
  ASSERT_TRUE(m.run_conversions(error)) << error;
  for (const Form& f : forms) {
    const std::vector<uint8_t>& src = w.host(f.was.data);
    // False only for names that begin with "fc". "ffn_gate" passes on its second letter and
    // "attn_q" on its first, while "fc 0" fails both tests, since its planes go to a copy.
    const bool in_place = f.name[0] != 'f' || f.name[1] != 'c';
    if (f.type == kTypeQ8_0 || f.type == kTypeF8E4M3) {
      EXPECT_EQ(f.now.data, f.was.data) << f.name;
      EXPECT_EQ(read(f.now.data, src.size()), src) << f.name;
    } else if (f.type == kTypeQ8Planes) {
      EXPECT_EQ(f.now.data == f.was.data, in_place) << f.name;
      EXPECT_EQ(read(f.now.data, src.size()), ts::q8_planes_ref(src, f.was.rows, f.was.cols)) << f.name;
    } else {
      EXPECT_EQ(f.now.data, f.was.data) << f.name;
      float gs = 0;
      const std::vector<uint8_t> want = nvfp4_of_q8(src, f.was.rows, f.was.cols, gs);
      // Only as many bytes as the NVFP4 planes take are compared; what follows them in the loaded
      // buffer is not checked.
      EXPECT_EQ(read(f.now.data, want.size()), want) << f.name;
      EXPECT_EQ(read_float(f.now.scale), gs) << f.name;
    }
  }
  // The fc copy leaves the loaded matrix, which the prompt path multiplies.
  EXPECT_EQ(read(loaded.fc[0].data, w.host(loaded.fc[0].data).size()), w.host(loaded.fc[0].data));
}

TEST_F(DecodeForms, AFailedConversionSkipsTheRest) {
  Loaded w;
  Model m;
  drafter_model(m, w, w.q8(128, 256), w.q8(128, 256));
  std::string error;
  ASSERT_TRUE(decode_drafter(m, error)) << error;
  const BlockDrafterLayer& y = m.drafter.layers[0];
  // Jobs in queue order: ffn_gate, ffn_up (in place), ...; the second one's copy to the scratch fails.
  const std::vector<uint8_t>& up = w.host(y.ffn_up.data);
  // Taken after decode_drafter has made its lasting allocations, so a difference later can only
  // come from what run_conversions allocates itself.
  const size_t before = test::device_free();
  hostcuda::inject_fault(FaultSite::async_copy, 2);
  EXPECT_FALSE(m.run_conversions(error));
  EXPECT_EQ(error, "qwen35: laying out the block drafter for decode windows failed");
  // The queue is emptied on failure too. Running it again would read the planes already written to
  // ffn_gate as if they were Q8_0 blocks.
  EXPECT_TRUE(m.pending_conversions.empty());
  EXPECT_EQ(test::device_free(), before) << "the scratch is freed";
  float gs = 0;
  const std::vector<uint8_t> gate_planes = nvfp4_of_q8(w.host(y.ffn_gate.data), 128, 256, gs);
  EXPECT_EQ(read(y.ffn_gate.data, gate_planes.size()), gate_planes) << "the first job ran";
  // A job copies its matrix to the scratch before it writes over it, so a failure in that copy
  // leaves the loaded bytes whole.
  EXPECT_EQ(read(y.ffn_up.data, up.size()), up) << "the failed job left its matrix";
  const std::vector<uint8_t>& fc = w.host(m.weights.block_drafter.fc[0].data);
  EXPECT_NE(read(m.drafter.fc[0].data, fc.size()), ts::q8_planes_ref(fc, 256, 512)) << "later jobs skipped";
}

TEST_F(DecodeForms, OutOfDeviceMemory) {
  Loaded w;
  const Linear q8 = w.q8(128, 256), head = w.f8(65537, 64, true);
  // With partials to hold, each workspace needs two allocations, partials and counters. The cases
  // for the fifth and sixth, and the ninth and tenth, allocation depend on it.
  products->partials_per_row = 2;
  struct Case {
    const char* name;
    bool drafter;  // decode_drafter, else decode_planes
    int nth;       // the failing allocation
    std::string want;
    size_t blocks_left;
  };
  // decode_planes allocates two Q8-planes buffers, the head's planes and scale block, then the
  // workspace's partials and counters; decode_drafter the in-place forms' three scale blocks, the
  // K/V copies' planes and blocks, the fc copy, then its workspace.
  const std::string planes = "qwen35: out of device memory for the decode windows' Q8 planes";
  const std::string head_text = "qwen35: out of device memory for the drafter's head";
  const std::string ws = "qwen35: out of device memory for the decode windows' workspace";
  const std::string layout = "qwen35: laying out the block drafter for decode windows failed";
  const std::string drafter_ws = "qwen35: out of device memory for the drafter's workspace";
  // blocks_left follows from the allocation order. Failing the values' planes (6) also frees the
  // keys' planes and scale block, which leaves the 3 in-place scale blocks; failing the fc copy
  // (8) leaves 3 + 4 = 7. A failed first Q8-planes buffer does not stop the later allocations: 6
  // less 1 leaves 5.
  const Case cases[] = {
      {"first Q8 planes", false, 1, planes, 5},
      {"head planes", false, 3, head_text, 2},
      {"head scale block", false, 4, head_text, 2},
      {"workspace partials", false, 5, ws, 4},
      {"workspace counters", false, 6, ws, 4},
      {"in-place scale block", true, 2, layout, 1},
      {"values copy", true, 6, layout, 3},
      {"fc copy", true, 8, layout, 7},
      {"drafter workspace", true, 9, drafter_ws, 8},
      {"drafter workspace counters", true, 10, drafter_ws, 8},
  };
  for (const Case& c : cases) {
    size_t before = 0;
    {
      Model m;
      std::string error;
      bool ok = false;
      if (c.drafter) {
        drafter_model(m, w, q8, q8);
        before = test::device_free();
        // Injected after drafter_model has allocated its own matrices, so that nth counts from
        // decode_drafter's first allocation.
        hostcuda::inject_fault(FaultSite::device_alloc, c.nth);
        ok = decode_drafter(m, error);
      } else {
        moe_model(m, 1);
        m.weights.layers.resize(1);
        m.weights.layers[0].ffn_gate = q8;
        m.weights.has_mtp = 1;
        m.weights.mtp_fc = q8;
        m.weights.output = head;
        before = test::device_free();
        hostcuda::inject_fault(FaultSite::device_alloc, c.nth);
        ok = decode_planes(m, error);
      }
      hostcuda::clear_faults();
      EXPECT_FALSE(ok) << c.name;
      EXPECT_EQ(error, c.want) << c.name;
      EXPECT_EQ(m.device_blocks.size(), c.blocks_left) << c.name << ": freed blocks leave the list";
    }
    // The model is gone by now, so this shows that its destructor gave back the blocks that were
    // still listed after the failure.
    EXPECT_EQ(test::device_free(), before) << c.name;
  }
}

// Answers the workspace query with the window GEMM's own plan.
class RealWorkspace final : public ProductSetup {
 public:
  // The other calls do nothing or just report success, which is enough because the test lays out
  // the forms and never runs a conversion or a product.
  void* make_context() override { return nullptr; }
  void free_context(void*) override {}
  bool has_tile(int32_t, int64_t) override { return true; }
  void prepare_type(int32_t, int64_t) override {}
  bool iota(int32_t*, int64_t, cudaStream_t) override { return true; }
  int64_t window_gemm_workspace(const WindowGemmShape& s, int64_t& counters) override {
    kernels::wgemm::WindowGemm g = gemm(s.kind, s.k, {s.rows[0], s.rows[1], s.rows[2]}, s.epilogue == 3);
    // gemm has counted the rows above zero; the shape's own matrix count replaces that number
    // before the plan is asked for its sizes.
    g.count = s.matrices;
    int64_t partials = 0;
    g.workspace(&partials, &counters);
    return partials;
  }

  // Rows of 0 are skipped, so {512, 0, 0} gives one matrix and {512, 128, 128} three. The
  // workspace query and the expected products are both built here, so they describe a product in
  // the same way.
  static kernels::wgemm::WindowGemm gemm(int32_t kind, int64_t k, std::vector<int64_t> rows, bool pair) {
    kernels::wgemm::WindowGemm g;
    g.kind = kind;
    g.k = k;
    g.count = 0;
    for (int64_t r : rows)
      if (r > 0) g.mats[g.count++].rows = r;
    g.mode = pair ? kernels::wgemm::kSwiglu : kernels::wgemm::kStore;
    return g;
  }
};

// Every product a window of 128 rows (two 64-row windows) runs finds room in the workspace.
void expect_room(const WindowGemmWorkspace& ws, const std::vector<kernels::wgemm::WindowGemm>& products) {
  int splitting = 0;
  for (const kernels::wgemm::WindowGemm& g : products) {
    const kernels::wgemm::WindowGemmPlan p = g.plan(2);
    // A product that does not split K is not held to a workspace size, so it is passed over.
    if (p.splits < 2) continue;
    ++splitting;
    // Each split needs a float for every row and column of both windows: 2 splits of a 512-row
    // product take 2 x 2 x 512 x 64 = 131072 floats.
    EXPECT_GE(ws.partial_floats, int64_t{p.splits} * 2 * g.total_rows() * 64) << g.k << " " << g.total_rows();
    EXPECT_GE(ws.counter_count, int64_t{2} * p.row_blocks) << g.k << " " << g.total_rows();
  }
  // Guards against a change in the plans that would make the loop skip every product and let the
  // test pass without a check.
  EXPECT_GT(splitting, 0) << "no product splits K: the check sees nothing";
}

TEST_F(DecodeForms, WorkspaceHoldsTheDecodeProductsOfTwoWindows) {
  RealWorkspace real;
  ProductSetup* previous = set_product_setup(&real);
  Loaded w;
  {
    Model m;
    moe_model(m, 1);
    Layer y;
    y.attn_q = w.q8(512, 2048);
    y.attn_k = w.q8(128, 2048);
    y.attn_v = w.q8(128, 2048);
    y.ffn_gate = w.q8(256, 4096);
    y.ffn_up = w.q8(256, 4096);
    m.weights.layers = {y};
    m.weights.output = w.f8(65537, 256, true);
    std::string error;
    ASSERT_TRUE(decode_planes(m, error)) << error;
    using RW = RealWorkspace;
    // Kind 3 goes with the matrices in Q8 planes and kind 1 with those in NVFP4 planes. The rows
    // cover each projection alone and joined: 512 + 128 + 128 is attn_q, attn_k and attn_v in one
    // product, and 65536 is the drafting head.
    expect_room(m.wgemm_ws, {RW::gemm(3, 2048, {512}, false), RW::gemm(3, 2048, {128}, false),
                             RW::gemm(3, 2048, {512, 128, 128}, false), RW::gemm(3, 4096, {256}, false),
                             RW::gemm(3, 4096, {256, 256}, false), RW::gemm(1, 256, {65536}, false)});
    // The workspace was allocated for them; the decode arena's carve is not enough.
    EXPECT_FALSE(m.device_blocks.empty());
  }
  {
    Model m;
    drafter_model(m, w, w.q8(1024, 2048), w.q8(1024, 2048));
    m.weights.block_drafter.fc = {w.q8(256, 4096)};
    std::string error;
    ASSERT_TRUE(decode_drafter(m, error)) << error;
    using RW = RealWorkspace;
    // The pairs are the keys with the values and ffn_gate with ffn_up, run as one gated product
    // each; the single matrices are the projection fc and attn_output.
    expect_room(m.wgemm_ws, {RW::gemm(1, 2048, {1024}, false), RW::gemm(1, 2048, {1024, 1024}, true),
                             RW::gemm(3, 4096, {256}, false), RW::gemm(1, 256, {128, 128}, true),
                             RW::gemm(1, 512, {256}, false)});
  }
  set_product_setup(previous);
}

}  // namespace
}  // namespace trevik::dense
