// The native engine's one-row operations against plain CPU models: S-form plane checks and
// projections, the head, one-token embedding, the router step and the combine, the doorbell
// block, the identity ring tables, the scratch block sizes and the window projection dispatch.
#include "models/qwen4exp/state/native_ops.h"

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <vector>

#include "../support/device_vector.h"
#include "../support/emulated_cards.h"
#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "kernels/mmvq/native_mmvq.h"
#include "kernels/native/dense_tc.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/geometry.h"
#include "models/qwen4exp/serve/native_embedding.h"
#include "models/qwen4exp/state/scratch_blocks.h"
#include "models/qwen4exp/state/window_dispatch.h"

namespace trevik::test {
namespace {

namespace q4 = models::qwen4exp;
using testing_support::bf16_rn;
using testing_support::bf16_value;
using testing_support::DeviceVector;
using testing_support::half_value;

uint64_t addr(const void* p) {
  return reinterpret_cast<uint64_t>(p);
}

// An S-form tensor of rows x width on the card, planes back to back, and its host copy.
struct SForm {
  // Bias is added to a stored code before scaling, and group is how many consecutive values of a
  // row share one scale and, if there are any, one offset. The arithmetic below takes width as a
  // multiple of group and a whole number of bytes of codes per row.
  int bits = 4, bias = -8, group = 32;
  bool offsets = false;
  int64_t width = 0, rows = 0;
  std::vector<uint8_t> codes;
  std::vector<float> scales, offs;
  std::vector<uint8_t> bytes;
  DeviceVector<uint8_t>* dev = nullptr;
  pack::DenseTensor entry;

  // Fills the planes from a generator with a fixed seed, so each run sees the same tensor. For 4
  // rows of 256 values at 4 bits in groups of 32 this makes 512 code bytes and 32 scales (128
  // bytes), plus another 128 bytes when there are offsets.
  SForm(int b, int bi, int gr, bool off, int64_t w, int64_t r, uint32_t seed)
      : bits(b), bias(bi), group(gr), offsets(off), width(w), rows(r) {
    std::mt19937 g(seed);
    codes.resize(static_cast<size_t>(rows * width * bits / 8));
    for (auto& c : codes) c = static_cast<uint8_t>(g());
    scales.resize(static_cast<size_t>(rows * width / group));
    // Scales lie between 0.002 and 0.12 and are never zero, so a wrong code in the product shows
    // up in the result.
    for (auto& s : scales) s = 0.002f * static_cast<float>(1 + g() % 60);
    if (offsets) {
      offs.resize(scales.size());
      for (auto& o : offs) o = 0.01f * static_cast<float>(static_cast<int>(g() % 21) - 10);
    }
    // The planes are joined with no padding in the order codes, scales, offsets. The entry holds
    // one base address, so a reader has to find the later planes by adding up the recorded plane
    // sizes.
    bytes = codes;
    const auto put = [&](const std::vector<float>& v) {
      const size_t at = bytes.size();
      bytes.resize(at + v.size() * 4);
      std::memcpy(bytes.data() + at, v.data(), v.size() * 4);
    };
    put(scales);
    // Without offsets the vector is empty: nothing is appended and offset_plane_bytes below
    // becomes 0, which agrees with has_offset being false.
    put(offs);
    dev = new DeviceVector<uint8_t>(bytes);
    // The entry only points into dev, so a copy of it in a DenseTensors map is valid no longer
    // than this SForm lives.
    entry.address = addr(dev->p);
    entry.bytes = bytes.size();
    entry.ne0 = width;
    entry.ne1 = rows;
    entry.code_bits = bits;
    entry.bias = bias;
    entry.group = group;
    entry.has_offset = offsets;
    entry.code_plane_bytes = codes.size();
    entry.scale_plane_bytes = scales.size() * 4;
    entry.offset_plane_bytes = offs.size() * 4;
  }
  ~SForm() { delete dev; }
  // The destructor deletes dev, so a copied SForm would free the same device memory twice.
  SForm(const SForm&) = delete;
  // Unpacks one code, lowest bits first within a byte. At 4 bits, value 5 of row 0 is k = 5 with
  // two codes per byte: byte 2, shifted right by 4, so the high half. At 2 bits the same k is byte
  // 1 shifted by 2.
  int code(int64_t r, int64_t i) const {
    const int64_t per = 8 / bits, k = r * width + i;
    return (codes[static_cast<size_t>(k / per)] >> (bits * (k % per))) & ((1 << bits) - 1);
  }
  // The reference decoding: scale times (code + bias), plus the group's offset. With bias -8 a
  // 4-bit code of 15 stands for 7 scales. With width 256 and group 32, value 40 of row 1 uses
  // group 1 x 8 + 1 = 9.
  double value(int64_t r, int64_t i) const {
    const size_t gi = static_cast<size_t>(r * (width / group) + i / group);
    return static_cast<double>(scales[gi]) * (code(r, i) + bias) + (offsets ? offs[gi] : 0.0);
  }
};

// Q8_0 (34-byte) or Q8_K (292-byte) activation blocks of n values and their values.
std::vector<uint8_t> q8_acts(int64_t n, bool q8k, std::vector<double>& xv, uint32_t seed) {
  // Both forms are written by hand: Q8_0 is an fp16 scale followed by 32 codes, Q8_K an fp32
  // scale, 256 codes and 16 int16 sums (4 + 256 + 32 = 292). n has to be a multiple of the block
  // size, since a partial block would be left out by the division.
  std::mt19937 g(seed);
  const int bs = q8k ? 256 : 32, bb = q8k ? 292 : 34;
  std::vector<uint8_t> b(static_cast<size_t>(n / bs * bb), 0);
  xv.assign(static_cast<size_t>(n), 0);
  for (int64_t blk = 0; blk < n / bs; ++blk) {
    uint8_t* p = &b[static_cast<size_t>(blk * bb)];
    float d = 0.01f + 0.001f * static_cast<float>(g() % 50);
    if (q8k) {
      std::memcpy(p, &d, 4);
    } else {
      // 0x2000 is 2^-7 = 0.0078125 in fp16, and the added 0 to 511 touches only mantissa bits, so
      // the scale stays below 0.0118. The value is read back from the half so that xv uses exactly
      // the scale the kernel will see.
      const uint16_t h = 0x2000 + static_cast<uint16_t>(g() % 512);  // a normal fp16 near 0.01
      std::memcpy(p, &h, 2);
      d = half_value(h);
    }
    int sums[16] = {};
    for (int i = 0; i < bs; ++i) {
      // Codes run from -127 to 127; -128 is never produced.
      const auto q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
      p[(q8k ? 4 : 2) + i] = static_cast<uint8_t>(q);
      // One sum covers 16 codes, so its magnitude is at most 16 x 127 = 2032 and the narrowing to
      // int16 below loses nothing.
      if (q8k) sums[i / 16] += q;
      xv[static_cast<size_t>(blk * bs + i)] = static_cast<double>(d) * q;
    }
    if (q8k)
      for (int k = 0; k < 16; ++k) {
        const auto s = static_cast<int16_t>(sums[k]);
        // The sums begin at byte 260, right after the 4-byte scale and the 256 codes.
        std::memcpy(p + 260 + 2 * k, &s, 2);
      }
  }
  return b;
}

// The engine's Q8_K quantizer on the CPU: iscale = -127 / (the value of largest magnitude),
// codes rounded to nearest even and capped at 127, d = 1 / iscale.
std::vector<double> q8k_model(const std::vector<float>& x) {
  // Only whole blocks of 256 are modelled; values past the last whole block would stay 0 in the
  // result.
  std::vector<double> out(x.size(), 0.0);
  for (size_t b = 0; b < x.size() / 256; ++b) {
    float m = 0, am = 0;
    for (int j = 0; j < 256; ++j)
      if (std::fabs(x[b * 256 + j]) > am) {
        am = std::fabs(x[b * 256 + j]);
        m = x[b * 256 + j];
      }
    // A block of zeros has no scale. It is skipped before the division by m, and its outputs keep
    // the zeros they were created with.
    if (am == 0) continue;
    // The volatile floats force each step to be rounded to fp32, so the model follows float
    // arithmetic rather than a wider or fused form. With m = 2, iscale is -63.5: the value 2
    // becomes code -127, and times d = -1/63.5 it comes back as 2.
    const volatile float iscale = -127.0f / m;
    const volatile float d = 1.0f / iscale;
    for (int j = 0; j < 256; ++j) {
      const volatile float t = iscale * x[b * 256 + j];
      const float q = std::min(std::nearbyint(static_cast<float>(t)), 127.0f);
      out[b * 256 + j] = static_cast<double>(d) * q;
    }
  }
  return out;
}

// Products are float accumulations of exact int8 x code sums times float scales; 1e-5 of the
// sum of magnitudes covers their rounding (the check of the whole result stays within 1e-4).
void expect_rows(const std::vector<float>& got, const SForm& w, const std::vector<double>& x,
                 const char* what) {
  for (int64_t r = 0; r < w.rows; ++r) {
    // The tolerance grows with the sum of magnitudes and not with the result, because terms of
    // opposite sign can cancel to a small s while the rounding errors of the large terms remain.
    // The extra 1e-6 keeps the bound above zero when every term is zero.
    double s = 0, mag = 0;
    for (int64_t i = 0; i < w.width; ++i) {
      s += w.value(r, i) * x[static_cast<size_t>(i)];
      mag += std::fabs(w.value(r, i) * x[static_cast<size_t>(i)]);
    }
    EXPECT_NEAR(got[static_cast<size_t>(r)], s, 1e-5 * mag + 1e-6) << what << " row " << r;
  }
}

// Gives each test its own stream and puts process-wide state back afterwards, so that no test
// depends on which ones ran before it.
class NativeOpsTest : public testing::Test {
 protected:
  // Runs even after a failed assertion has left the test body early. An injected fault that was
  // not consumed, or a registered embedding table that lived on the test's stack, would otherwise
  // reach the next test.
  void TearDown() override {
    hostcuda::clear_faults();
    q4::set_native_embedding(nullptr);
  }
  cudaStream_t stream_ = nullptr;
  void SetUp() override { ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess); }
  ~NativeOpsTest() override { cudaStreamDestroy(stream_); }
};

TEST_F(NativeOpsTest, PlaneChecksQuoteWhatTheLoaderRecorded) {
  // Four rows of 256 at 4 bits with offsets give planes of 512, 128 and 128 bytes, 768 in all. The
  // literal numbers in the address checks and the messages below come from these sizes.
  SForm w(4, -8, 32, true, 256, 4, 1);
  std::string error;
  q4::SFormPlanes planes;
  ASSERT_TRUE(q4::sform_planes(w.entry, "blk.0.attn_q.weight", planes, error)) << error;
  EXPECT_EQ(addr(planes.codes), w.entry.address);
  EXPECT_EQ(addr(planes.scales), w.entry.address + 512);
  EXPECT_EQ(addr(planes.offsets), w.entry.address + 512 + 128);

  // Each case spoils one recorded fact and quotes the whole message. The lambdas capture nothing,
  // which is what lets them convert to the plain function pointer held here.
  struct Case {
    void (*edit)(pack::DenseTensor&);
    const char* text;
  };
  // The third case lowers the total together with the scale plane, so the sum still agrees (640
  // and 640) and the refusal has to come from the scale plane being empty. The last case keeps all
  // sizes and only contradicts the offset flag.
  const Case cases[] = {
      {[](pack::DenseTensor& t) { t.code_bits = 3; }, "t: code_bits 3 is not an S2/S4/S8 form"},
      {[](pack::DenseTensor& t) { t.bytes += 1; },
       "t: the planes add up to 768 B but the tensor is 769 B (codes 512, scales 128, offsets 128) - what "
       "the loader "
       "recorded is not the layout that was loaded"},
      {[](pack::DenseTensor& t) { t.scale_plane_bytes = 0, t.bytes -= 128; },
       "t: the planes add up to 640 B but the tensor is 640 B (codes 512, scales 0, offsets 128) - what the "
       "loader "
       "recorded is not the layout that was loaded"},
      {[](pack::DenseTensor& t) { t.has_offset = false; },
       "t: has_offset is 0 but the offset plane is 128 B"},
  };
  for (const auto& c : cases) {
    // The edit goes to a fresh copy, so the cases do not add up and w.entry stays valid for the
    // contract checks after the loop.
    pack::DenseTensor t = w.entry;
    c.edit(t);
    EXPECT_FALSE(q4::sform_planes(t, "t", planes, error));
    EXPECT_EQ(error, c.text);
  }
  q4::SFormContract contract;
  pack::DenseTensor plain = w.entry;
  // Zero code bits mark a tensor with no quantized planes, and the contract refuses it by name.
  // This differs from the 3-bit case above, which is quantized but in an unknown width.
  plain.code_bits = 0;
  EXPECT_FALSE(q4::sform_contract(plain, "output_norm.weight", contract, error));
  EXPECT_EQ(error, "output_norm.weight is not a quantized tensor, so it has no S-form");
  // These two fields have no effect on the planes. They are set to non-default values to show that
  // both are carried into the contract, as iq4nl and act_contract.
  w.entry.nonlinear_codes = true;
  w.entry.activation_form = 1;
  ASSERT_TRUE(q4::sform_contract(w.entry, "t", contract, error));
  EXPECT_EQ(contract.code_bits, 4u);
  EXPECT_EQ(contract.bias, -8);
  EXPECT_EQ(contract.group, 32);
  EXPECT_EQ(contract.iq4nl, 1u);
  EXPECT_EQ(contract.has_offset, 1);
  EXPECT_EQ(contract.act_contract, 1u);
}

TEST_F(NativeOpsTest, ProjectionsTakeTheCanonicalActivationOfTheirForm) {
  struct Case {
    int bits, bias, group;
    bool offsets;
    int act;  // 1: Q8_K
  };
  const Case cases[] = {{4, -8, 32, false, 0},
                        {4, 0, 64, true, 1},
                        {8, -128, 32, true, 0},
                        {8, -128, 256, false, 1},
                        {2, -1, 64, false, 1}};  // S2 reads Q8_0 whatever the contract says
  // 512 is a multiple of both block sizes, so the same row width can be given as 16 Q8_0 blocks or
  // 2 Q8_K blocks.
  const int64_t n_in = 512, n_out = 6;
  std::vector<double> x0, xk;
  // The two activations come from different seeds and hold different values, so a projection that
  // read the wrong one would miss the expected rows.
  const auto a0 = q8_acts(n_in, false, x0, 5), ak = q8_acts(n_in, true, xk, 6);
  DeviceVector<uint8_t> d0(a0), dk(ak);
  for (const auto& c : cases) {
    SForm w(c.bits, c.bias, c.group, c.offsets, n_in, n_out, 10 + c.bits);
    w.entry.activation_form = c.act;
    std::string error;
    q4::SFormContract contract;
    q4::SFormPlanes planes;
    ASSERT_TRUE(q4::sform_contract(w.entry, "w", contract, error) &&
                q4::sform_planes(w.entry, "w", planes, error));
    DeviceVector<float> y(n_out);
    ASSERT_TRUE(
        q4::native_projection(w.entry, planes, contract, d0.p, dk.p, y.p, n_in, n_out, "w", stream_, error))
        << error;
    // This is the selection rule under test: Q8_K is used only when the contract asks for it and
    // the form is not S2. The last case has act 1 with 2 bits and is therefore compared with x0.
    const bool q8k = c.bits != 2 && c.act == 1;
    expect_rows(y.get(), w, q8k ? xk : x0, "S-form");
    // The other activation is never read: without the canonical one the call refuses.
    EXPECT_FALSE(q4::native_projection(w.entry, planes, contract, q8k ? d0.p : nullptr, q8k ? nullptr : dk.p,
                                       y.p, n_in, n_out, "w", stream_, error));
    EXPECT_EQ(error, "w: missing canonical quantized activation");
  }
}

TEST_F(NativeOpsTest, ProjectionRefusals) {
  // Group 32 is on purpose: the contract and the planes are accepted for such an S2 tensor, and
  // only the projection refuses it.
  SForm w(2, -1, 32, false, 256, 2, 3);
  std::vector<double> x;
  DeviceVector<uint8_t> a(q8_acts(256, false, x, 2));
  DeviceVector<float> y(2);
  std::string error;
  q4::SFormContract c;
  q4::SFormPlanes planes;
  ASSERT_TRUE(q4::sform_contract(w.entry, "s2", c, error) && q4::sform_planes(w.entry, "s2", planes, error));
  EXPECT_FALSE(q4::native_projection(w.entry, planes, c, a.p, a.p, y.p, 256, 2, "s2", stream_, error));
  EXPECT_EQ(error, "s2: an S2 form must be group 64 with bias -1, this one is group 32 with bias -1");
  // The contract is corrected by hand so that the group check passes and the next one is reached.
  // Any non-null offsets pointer will do there, as the call is refused because of the pointer.
  c.group = 64;
  planes.offsets = planes.scales;
  EXPECT_FALSE(q4::native_projection(w.entry, planes, c, a.p, a.p, y.p, 256, 2, "s2", stream_, error));
  EXPECT_EQ(error, "s2: an S2 form must have no offset plane");
  // The native matrix form needs the fp32 row, its scratch and a stream, at the tensor's shape.
  pack::DenseTensor native = w.entry;
  DeviceVector<uint8_t> scratch(1024);
  DeviceVector<float> in(256);
  // Filling the alt fields switches the tensor to the native matrix form although its S-form
  // fields are still set. alt_address holds the matrix, alt_form its type and alt_value the
  // scratch for the quantized row.
  native.alt_address = w.entry.address;
  native.alt_form = 8;
  native.alt_value = addr(scratch.p);
  // Passes valid S-form activations in every call, which shows that they are no substitute for the
  // fp32 row. The calls below each break one requirement: no row, a width of 128 against ne0 256,
  // no stream, and no scratch address.
  const auto refused = [&](const pack::DenseTensor& t, int64_t n_in, cudaStream_t s, const float* input) {
    const bool ok = q4::native_projection(t, planes, c, a.p, a.p, y.p, n_in, 2, "n", s, error, input);
    return !ok && error == "n: native projection requires matching FP32 input and session scratch";
  };
  EXPECT_TRUE(refused(native, 256, stream_, nullptr));
  EXPECT_TRUE(refused(native, 128, stream_, in.p));
  EXPECT_TRUE(refused(native, 256, nullptr, in.p));
  pack::DenseTensor no_scratch = native;
  no_scratch.alt_value = 0;
  EXPECT_TRUE(refused(no_scratch, 256, stream_, in.p));
}

TEST_F(NativeOpsTest, NativeMatrixFormQuantizesTheRowAndMatchesTheModel) {
  // Q8_0 rows (type 8): 34-byte blocks of an fp16 scale and 32 int8 values.
  const int64_t n_in = 256, n_out = 5;
  std::mt19937 g(9);
  // 5 rows of 256 make 40 blocks of 34 bytes, 1360 bytes in all. wv keeps the decoded value of
  // each weight in the same row order for the model further down.
  std::vector<uint8_t> wq(static_cast<size_t>(n_out * n_in / 32 * 34));
  std::vector<double> wv(static_cast<size_t>(n_out * n_in));
  for (int64_t b = 0; b < n_out * n_in / 32; ++b) {
    const uint16_t h = 0x2000 + static_cast<uint16_t>(g() % 300);
    std::memcpy(&wq[static_cast<size_t>(b * 34)], &h, 2);
    for (int i = 0; i < 32; ++i) {
      const auto q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
      wq[static_cast<size_t>(b * 34 + 2 + i)] = static_cast<uint8_t>(q);
      wv[static_cast<size_t>(b * 32 + i)] = half_value(h) * q;
    }
  }
  std::vector<float> x(n_in);
  // Row values lie in -1 to 1 in steps of 0.001.
  for (auto& v : x) v = static_cast<float>(static_cast<int>(g() % 2001) - 1000) / 1000.0f;
  DeviceVector<uint8_t> wd(wq), scratch(4096);
  DeviceVector<float> xd(x), y(n_out);
  pack::DenseTensor t;
  t.ne0 = n_in;
  t.ne1 = n_out;
  t.alt_address = addr(wd.p);
  t.alt_form = 8;
  t.alt_value = addr(scratch.p);
  std::string error;
  // The planes and contract are empty and both quantized activations are null: the native form
  // needs none of them, only the fp32 row passed last and the scratch named in the tensor.
  ASSERT_TRUE(q4::native_projection(t, {}, {}, nullptr, nullptr, y.p, n_in, n_out, "m", stream_, error, xd.p))
      << error;
  const auto got = y.get();
  // The row goes through q8_1 (d = amax / 127): the model takes the exact row, so the bound is
  // half a quantum of each value against the weight magnitudes.
  float amax = 0;
  for (float v : x) amax = std::max(amax, std::fabs(v));
  for (int64_t r = 0; r < n_out; ++r) {
    double s = 0, mag = 0;
    for (int64_t i = 0; i < n_in; ++i) {
      s += wv[static_cast<size_t>(r * n_in + i)] * x[static_cast<size_t>(i)];
      // Only the weight magnitudes are added up here, because the error of each row value is
      // bounded by the same amount. With amax = 1 the quantum is 1/127, so a value is off by at
      // most about 0.0039, and that is multiplied by this sum.
      mag += std::fabs(wv[static_cast<size_t>(r * n_in + i)]);
    }
    EXPECT_NEAR(got[static_cast<size_t>(r)], s, mag * amax / 127 * 0.5 + 1e-4) << r;
  }
  // Skipping the quantize reads what the scratch already holds: zeroed scratch gives zero rows.
  cudaMemset(scratch.p, 0, 4096);
  // The final true asks for the quantize to be skipped. The fp32 row is still passed and is not
  // zero, so zero results can only come from the cleared scratch.
  ASSERT_TRUE(
      q4::native_projection(t, {}, {}, nullptr, nullptr, y.p, n_in, n_out, "m", stream_, error, xd.p, true));
  for (float v : y.get()) EXPECT_EQ(v, 0.0f);
}

// A small hyper-connection head: hidden 256, two streams, rank 16, and an S8 head of 24 rows
// that reads Q8_K activations.
struct HeadFixture {
  // The dense map holds addresses only; owned, block and head own the device memory behind it and
  // are freed in the destructor. The fixture has to outlive any work queued on its tensors.
  q4::StateGeometry g;
  pack::DenseTensors dense;
  std::vector<DeviceVector<uint8_t>*> owned;
  DeviceVector<uint8_t>* block = nullptr;
  q4::HcScratch hc;
  std::vector<float> residual;

  // The arguments choose the code width of the head and the activation it claims to read. The
  // defaults are the accepted combination; the refusal test passes the others.
  explicit HeadFixture(int head_bits = 8, int act = 1) {
    g.hidden = 256;
    g.hc_count = 2;
    g.hc_rank = 16;
    std::mt19937 r(4);
    // One value per stream and hidden unit: 256 x 2 = 512. The norm has this many weights, and the
    // down and up matrices have 512 x 16 = 8192 each.
    const int64_t he = g.hidden * g.hc_count;
    std::vector<float> norm(static_cast<size_t>(he));
    for (auto& v : norm) v = 0.5f + 0.001f * static_cast<float>(r() % 500);
    std::vector<uint16_t> down(static_cast<size_t>(he * g.hc_rank)), up(down.size());
    for (auto& v : down) v = bf16_rn(0.02f * (static_cast<float>(r() % 101) - 50.0f) / 50.0f);
    for (auto& v : up) v = bf16_rn(0.02f * (static_cast<float>(r() % 101) - 50.0f) / 50.0f);
    // The last argument is the engine form recorded for the tensor: 2 goes with the fp32 norm, 1
    // with the two bf16 matrices. The refusal test alters exactly these numbers.
    add("output_hc_norm.weight", bytes_of(norm), 2);
    add("output_hc_down.weight", bytes_of(down), 1);
    add("output_hc_up.weight", bytes_of(up), 1);
    // A 2-bit head gets bias -1 and group 64, the only S2 shape the projection accepts, so that
    // its refusal is about the activation and not about the shape. The 8-bit head has 24 x 256 =
    // 6144 code bytes and 192 scales, 6912 bytes in all.
    head = new SForm(head_bits, head_bits == 2 ? -1 : -128, head_bits == 2 ? 64 : 32, false, g.hidden, 24, 8);
    head->entry.activation_form = act;
    dense.entries["output.weight"] = head->entry;
    // The block is sized by hc_scratch_bytes and then divided by the carve, which sets the
    // pointers in hc. The carve has to come before the residual upload below, because
    // hc.residual() points into this block.
    block = new DeviceVector<uint8_t>(q4::hc_scratch_bytes(g));
    q4::hc_scratch_carve(g, block->p, hc);
    residual.resize(static_cast<size_t>(he));
    for (auto& v : residual) v = static_cast<float>(static_cast<int>(r() % 2001) - 1000) / 500.0f;
    cudaMemcpy(hc.residual(), residual.data(), residual.size() * 4, cudaMemcpyHostToDevice);
  }
  ~HeadFixture() {
    for (auto* p : owned) delete p;
    delete block;
    delete head;
  }
  template <class T>
  static std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
  }
  // Uploads the bytes and records only address, size and form. Adding a name a second time
  // replaces the map entry, while the earlier upload stays in owned until the fixture ends.
  void add(const std::string& name, const std::vector<uint8_t>& bytes, int form) {
    owned.push_back(new DeviceVector<uint8_t>(bytes));
    pack::DenseTensor t;
    t.address = addr(owned.back()->p);
    t.bytes = bytes.size();
    t.form = form;
    dense.entries[name] = t;
  }
  SForm* head = nullptr;
};

TEST_F(NativeOpsTest, HeadProjectionScoresTheHeadReadRow) {
  HeadFixture f;
  DeviceVector<float> logits(24);
  std::string error;
  ASSERT_TRUE(q4::head_projection(f.dense, f.g, f.hc, logits.p, stream_, error)) << error;
  // The projection is queued on the stream, so both the logits and the scratch row are complete
  // only after this wait.
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // The head read's own arithmetic is checked with the read; here the row it formed is taken
  // as given and the Q8_K quantize and the S8 product are modelled from it.
  std::vector<float> row(256);
  // 1024 bytes are the 256 fp32 values of the hidden row that the head quantizes.
  cudaMemcpy(row.data(), f.hc.input_row(), 1024, cudaMemcpyDeviceToHost);
  float amax = 0;
  for (float v : row) amax = std::max(amax, std::fabs(v));
  // A row of zeros would make the model and the product both zero, and the comparison would pass
  // without testing anything.
  ASSERT_GT(amax, 0.0f);
  expect_rows(logits.get(), *f.head, q8k_model(row), "head");
}

TEST_F(NativeOpsTest, HeadRefusals) {
  std::string error;
  DeviceVector<float> logits(24);
  {
    // An S2 head, and an S8 head reading Q8_0 blocks: the head makes only a Q8_K row.
    for (auto [bits, act] : {std::pair{2, 1}, std::pair{8, 0}}) {
      // Built anew for each pair, since the code width is fixed when the head is made.
      HeadFixture f(bits, act);
      EXPECT_FALSE(q4::head_projection(f.dense, f.g, f.hc, logits.p, stream_, error));
      EXPECT_EQ(error,
                "lm_head: output.weight reads Q8_0 activations, which the fallback head does not make");
    }
  }
  struct Case {
    void (*edit)(HeadFixture&);
    const char* text;
  };
  const Case cases[] = {
      {[](HeadFixture& f) { f.dense.entries.erase("output.weight"); }, "output.weight is missing"},
      {[](HeadFixture& f) { f.dense.entries.erase("output_hc_up.weight"); },
       "lm_head: an output_hc_* weight is missing"},
      {[](HeadFixture& f) { f.dense.entries["output_hc_norm.weight"].form = 1; },
       "lm_head: the output_hc_* weights have the wrong engine forms"},
      {[](HeadFixture& f) { f.dense.entries["output_hc_down.weight"].form = 2; },
       "lm_head: the output_hc_* weights have the wrong engine forms"},
      {[](HeadFixture& f) { f.g.hidden = 288; }, "lm_head: n_embd is not a multiple of 256"},
      {[](HeadFixture& f) { f.dense.entries["output.weight"].bytes -= 1; },
       "output.weight: the planes add up to 6912 B but the tensor is 6911 B (codes 6144, scales 768, offsets "
       "0) - "
       "what the loader recorded is not the layout that was loaded"},
  };
  // The edits change the fixture itself, so each case starts from a new one; the upload is
  // repeated but no case sees an earlier edit.
  for (const auto& c : cases) {
    HeadFixture f;
    c.edit(f);
    EXPECT_FALSE(q4::head_projection(f.dense, f.g, f.hc, logits.p, stream_, error));
    EXPECT_EQ(error, c.text);
  }
  // A down matrix that is not 16-bit passes only with an FP8 copy.
  HeadFixture f;
  f.dense.entries["output_hc_down.weight"].form = 3;
  EXPECT_FALSE(q4::lm_head(f.dense, f.g, f.hc, stream_, error));
  EXPECT_EQ(error, "lm_head: the output_hc_* weights have the wrong engine forms");
  // The address is simply that of the existing bf16 matrix. It makes the second copy present,
  // which is what the form check asks for; the values it gives are not compared, only acceptance
  // and the completion of the queued work.
  f.dense.entries["output_hc_down.weight"].second_address = f.dense.entries["output_hc_down.weight"].address;
  EXPECT_TRUE(q4::lm_head(f.dense, f.g, f.hc, stream_, error)) << error;
  EXPECT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
}

TEST_F(NativeOpsTest, EmbedRowGathersTheTokensRowBitExact) {
  q4::StateGeometry g;
  g.hidden = 128;
  for (auto [bits, bias, group, offsets] :
       {std::tuple{2, -1, 64, false}, std::tuple{4, -8, 32, true}, std::tuple{8, -128, 16, false}}) {
    SForm w(bits, bias, group, offsets, 128, 7, 20 + bits);
    pack::DenseTensors dense;
    dense.entries["token_embd.weight"] = w.entry;
    DeviceVector<float> out(128);
    std::string error;
    // The first, a middle and the last of the 7 rows, so both ends of the valid range are read.
    for (int64_t token : {0, 3, 6}) {
      ASSERT_TRUE(q4::embed_row(dense, g, token, out.p, stream_, error)) << error;
      const auto got = out.get();
      for (int64_t i = 0; i < 128; ++i) {
        // Finds the group in the whole plane. For token 3, value 70 and group 32 there are 4
        // groups per row, so it is 3 x 4 + 2 = 14.
        const size_t gi = static_cast<size_t>(token * (128 / group) + i / group);
        // The gather rounds the product, then adds the offset: two float operations.
        const volatile float scaled = static_cast<float>(w.code(token, i) + bias) * w.scales[gi];
        // The result is compared for equality, so the order and number of roundings matter: a
        // fused multiply and add would round once and could differ in the last bit.
        const float want = offsets ? scaled + w.offs[gi] : static_cast<float>(scaled);
        ASSERT_EQ(got[static_cast<size_t>(i)], want) << bits << " token " << token << " value " << i;
      }
    }
  }
}

TEST_F(NativeOpsTest, EmbedRowRefusals) {
  q4::StateGeometry g;
  g.hidden = 128;
  SForm w(4, -8, 32, true, 128, 7, 1);
  DeviceVector<float> out(128);
  struct Case {
    void (*edit)(pack::DenseTensor&, q4::StateGeometry&, int64_t&);
    const char* text;
  };
  // The valid tensor has 128 x 7 values in groups of 32, so 28 offsets or 112 bytes. The last case
  // shortens the offset plane and the total alike; the sizes still add up, and only a comparison
  // with the tensor's shape finds it. A group of 48 fails because 128 is not a multiple of it.
  const Case cases[] = {
      {[](pack::DenseTensor&, q4::StateGeometry&, int64_t& tok) { tok = 7; },
       "embed_row: token 7 is outside 0..6"},
      {[](pack::DenseTensor&, q4::StateGeometry&, int64_t& tok) { tok = -1; },
       "embed_row: token -1 is outside 0..6"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.code_bits = 3; },
       "embed_row: token_embd.weight is not an S2/S4/S8 tensor"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.nonlinear_codes = true; },
       "embed_row: an IQ4NL embedding is not supported"},
      {[](pack::DenseTensor&, q4::StateGeometry& g, int64_t&) { g.hidden = 256; },
       "embed_row: invalid embedding pointers, dimensions or group size"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.group = 48; },
       "embed_row: invalid embedding pointers, dimensions or group size"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.has_offset = false; },
       "embed_row: embedding planes do not match the loaded tensor shape"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.ne1 = 6; },
       "embed_row: embedding planes do not match the loaded tensor shape"},
      {[](pack::DenseTensor& t, q4::StateGeometry&, int64_t&) { t.offset_plane_bytes -= 4, t.bytes -= 4; },
       "embed_row: embedding planes do not match the loaded tensor shape"},
  };
  for (const auto& c : cases) {
    pack::DenseTensors dense;
    pack::DenseTensor t = w.entry;
    q4::StateGeometry gc = g;
    // Token 2 is valid, so a case that leaves it alone is refused for its tensor or geometry edit.
    // It is passed to the edit by reference so the first two cases can move it out of range.
    int64_t token = 2;
    c.edit(t, gc, token);
    dense.entries["token_embd.weight"] = t;
    std::string error;
    EXPECT_FALSE(q4::embed_row(dense, gc, token, out.p, stream_, error));
    EXPECT_EQ(error, c.text);
  }
  std::string error;
  EXPECT_FALSE(q4::embed_row(pack::DenseTensors{}, g, 0, out.p, stream_, error));
  EXPECT_EQ(error, "token_embd.weight is missing");
  // With the process's native table, tokens are checked against its rows.
  q4::NativeEmbedding table;
  table.rows = 10;
  table.n_embd = 128;
  q4::set_native_embedding(&table);
  // With the table registered, an empty DenseTensors no longer leads to the missing tensor
  // message. A negative token now shares its message with a null output, while a token equal to
  // the row count gets the message with the range.
  EXPECT_FALSE(q4::embed_row(pack::DenseTensors{}, g, -1, out.p, stream_, error));
  EXPECT_EQ(error, "embed_row: invalid token or output");
  EXPECT_FALSE(q4::embed_row(pack::DenseTensors{}, g, 10, out.p, stream_, error));
  EXPECT_EQ(error, "embed_row: token 10 is outside 0..9");
  EXPECT_FALSE(q4::embed_row(pack::DenseTensors{}, g, 1, nullptr, stream_, error));
  EXPECT_EQ(error, "embed_row: invalid token or output");
}

// The router's picks on the CPU: softmax over every expert (double), the k largest, weights
// renormalised over the picks when asked.
void route_model(const std::vector<double>& logits, int k, bool norm, std::vector<int>& ids,
                 std::vector<double>& w) {
  // Sorts expert numbers instead of the logits, so the ids survive the sort. k must not be larger
  // than the number of logits, since the partial sort ends at begin + k.
  std::vector<int> order(logits.size());
  std::iota(order.begin(), order.end(), 0);
  std::partial_sort(order.begin(), order.begin() + k, order.end(), [&](int a, int b) {
    return logits[static_cast<size_t>(a)] > logits[static_cast<size_t>(b)];
  });
  // Subtracting the largest logit makes each exponent zero or negative, so exp cannot overflow;
  // the common factor cancels in the division.
  const double top = logits[static_cast<size_t>(order[0])];
  double all = 0, picked = 0;
  for (double l : logits) all += std::exp(l - top);
  ids.assign(order.begin(), order.begin() + k);
  w.clear();
  for (int id : ids) {
    // The divisor covers all experts, not only the picks. For logits 2, 1, 0 and k = 2 the sum is
    // 1.503, the weights are 0.665 and 0.245, and renormalising by 0.910 turns them into 0.731 and
    // 0.269.
    w.push_back(std::exp(logits[static_cast<size_t>(id)] - top) / all);
    picked += w.back();
  }
  if (norm)
    for (double& v : w) v /= picked;
}

// Holds one router matrix, one input row and a carved scratch block, together with the logits
// worked out in double on the CPU. The device objects are owned here and freed in the destructor.
struct RouterFixture {
  q4::StateGeometry g;
  pack::DenseTensors dense;
  DeviceVector<uint16_t>* w = nullptr;
  DeviceVector<float>* x = nullptr;
  DeviceVector<uint8_t>* block = nullptr;
  q4::FfnScratch ffn;
  std::vector<double> logits;
  std::vector<float> input;

  RouterFixture(int64_t experts, int64_t k) {
    g.hidden = 256;
    g.experts = experts;
    g.expert_ffn = 128;
    std::mt19937 r(static_cast<uint32_t>(experts));
    std::vector<uint16_t> wb(static_cast<size_t>(experts * 256));
    // Weights between -0.5 and 0.5 are rounded to bf16 before use. The logits below are computed
    // from the rounded values, so this rounding does not appear as an error of the router.
    for (auto& v : wb) v = bf16_rn((static_cast<float>(r() % 20001) - 10000.0f) / 20000.0f);
    input.resize(256);
    for (auto& v : input) v = (static_cast<float>(r() % 2001) - 1000.0f) / 300.0f;
    logits.assign(static_cast<size_t>(experts), 0.0);
    for (int64_t e = 0; e < experts; ++e)
      for (int64_t i = 0; i < 256; ++i)
        logits[static_cast<size_t>(e)] +=
            static_cast<double>(bf16_value(wb[static_cast<size_t>(e * 256 + i)])) *
            input[static_cast<size_t>(i)];
    w = new DeviceVector<uint16_t>(wb);
    x = new DeviceVector<float>(input);
    pack::DenseTensor t;
    t.address = addr(w->p);
    // The name carries the layer number, which is why the tests route layer 3 and why layer 4 is
    // reported as missing.
    dense.entries["blk.3.ffn_gate_inp.weight"] = t;
    // The size depends on k, because the block holds the picked ids and weights. A test has to
    // route with the k the fixture was built for.
    block = new DeviceVector<uint8_t>(q4::ffn_scratch_bytes(g, k));
    q4::ffn_scratch_carve(g, k, block->p, ffn);
  }
  ~RouterFixture() {
    delete w;
    delete x;
    delete block;
  }
};

TEST_F(NativeOpsTest, RouterPicksMatchTheModel) {
  // 256 experts with 8 picks take the native router when the weights are renormalised, the
  // general one otherwise; 64 experts with 5 picks always take the general one.
  for (auto [experts, k, norm] : {std::tuple{256, 8, 1}, std::tuple{256, 8, 0}, std::tuple{64, 5, 1}}) {
    RouterFixture f(experts, k);
    f.g.expert_weights_norm = static_cast<uint8_t>(norm);
    std::string error;
    ASSERT_TRUE(q4::moe_route(f.dense, f.g, 3, k, f.ffn, f.x->p, stream_, error, nullptr)) << error;
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    std::vector<int32_t> ids(static_cast<size_t>(k));
    std::vector<float> w(static_cast<size_t>(k));
    cudaMemcpy(ids.data(), f.ffn.ids(), k * 4, cudaMemcpyDeviceToHost);
    cudaMemcpy(w.data(), f.ffn.weights(), k * 4, cudaMemcpyDeviceToHost);
    std::vector<int> want;
    std::vector<double> ww;
    route_model(f.logits, k, norm != 0, want, ww);
    // The picks as a set with their weights (the order among the picks is the router's own);
    // fp32 logits against double ones differ by far less than 1e-4 in the probabilities.
    for (int i = 0; i < k; ++i) {
      // The position found in the model's picks also selects the weight to compare with, so each
      // id is checked against its own weight whatever the order. An id outside the model's picks
      // ends the test before that position is used.
      const auto at = std::find(want.begin(), want.end(), ids[static_cast<size_t>(i)]);
      ASSERT_NE(at, want.end()) << experts << " pick " << ids[static_cast<size_t>(i)];
      EXPECT_NEAR(w[static_cast<size_t>(i)], ww[static_cast<size_t>(at - want.begin())], 1e-4) << experts;
    }
  }
}

TEST_F(NativeOpsTest, RouterPublishesThroughTheDoorbell) {
  RouterFixture f(256, 8);
  q4::NativeBuffers bell{};
  // The size is the row of 256 floats (1024), 8 ids and 8 weights of 4 bytes each (64), and 8
  // bytes for seq and flag.
  ASSERT_EQ(q4::NativeBuffers::init(f.g, 8, bell), 256u * 4 + 64 + 8);
  std::string error;
  ASSERT_TRUE(q4::moe_route(f.dense, f.g, 3, 8, f.ffn, f.x->p, stream_, error, &bell)) << error;
  // The doorbell block is read directly by the host, so the stream must have finished writing it
  // before the checks below.
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  // One routed row raises the sequence from 0 to 1.
  EXPECT_EQ(*bell.seq, 1u);
  EXPECT_EQ(std::memcmp(bell.x_f, f.input.data(), 1024), 0);
  std::vector<int32_t> ids(8);
  std::vector<float> w(8);
  cudaMemcpy(ids.data(), f.ffn.ids(), 32, cudaMemcpyDeviceToHost);
  cudaMemcpy(w.data(), f.ffn.weights(), 32, cudaMemcpyDeviceToHost);
  // The published picks must be byte for byte those left in the scratch, in the same order,
  // because ids and weights are matched by position.
  EXPECT_EQ(std::memcmp(bell.ids, ids.data(), 32), 0);
  EXPECT_EQ(std::memcmp(bell.weights, w.data(), 32), 0);
  *bell.flag = 5;
  bell.clear_flags();
  EXPECT_EQ(*bell.seq, 0u);
  EXPECT_EQ(*bell.flag, 0u);
  // The release also resets the pointers and the width, so the block reads as empty afterwards.
  bell.release_pinned();
  EXPECT_EQ(bell.x_f, nullptr);
  EXPECT_EQ(bell.width, 0);
}

TEST_F(NativeOpsTest, RouterAndCombineRefusals) {
  RouterFixture f(64, 5);
  // A marker text: if the call below wrote any message, the comparison would show it.
  std::string error = "untouched";
  q4::StateGeometry dense_model = f.g;
  // A model with no experts has nothing to route, and the call succeeds before it looks at
  // anything else. The missing tensor and k = 99 would each be refused otherwise.
  dense_model.experts = 0;
  EXPECT_TRUE(
      q4::moe_route(pack::DenseTensors{}, dense_model, 3, 99, f.ffn, f.x->p, stream_, error, nullptr));
  EXPECT_EQ(error, "untouched");
  EXPECT_FALSE(q4::moe_route(f.dense, f.g, 4, 5, f.ffn, f.x->p, stream_, error, nullptr));
  EXPECT_EQ(error, "blk.4.ffn_gate_inp.weight is missing");
  // The two values just outside the range for 64 experts. Route and finish each check k themselves
  // and put their own name in the message.
  for (int64_t k : {0, 65}) {
    EXPECT_FALSE(q4::moe_route(f.dense, f.g, 3, k, f.ffn, f.x->p, stream_, error, nullptr));
    EXPECT_EQ(error, "moe_route: k must be 1..64");
    EXPECT_FALSE(q4::moe_finish(f.g, 3, k, f.ffn, f.x->p, f.x->p, stream_, error));
    EXPECT_EQ(error, "moe_finish: k must be 1..64");
  }
  // The combine takes at most 15 rows: k 16 passes the range check and fails in the combine.
  EXPECT_FALSE(q4::moe_finish(f.g, 3, 16, f.ffn, f.x->p, f.x->p, stream_, error));
  // Searching backwards from position 0 can match only at the start, so this tests that the
  // message begins with the layer and step. The next check requires a reason after that prefix.
  EXPECT_EQ(error.rfind("blk.3.moe_combine: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("blk.3.moe_combine: ").size());
}

TEST_F(NativeOpsTest, CombineAddsTheWeightedRowsAndTheExtraRow) {
  RouterFixture f(64, 5);
  const int k = 5;
  std::mt19937 r(2);
  std::vector<float> rows(static_cast<size_t>(k * 256)), w(k), extra(256);
  for (auto& v : rows) v = (static_cast<float>(r() % 2001) - 1000.0f) / 100.0f;
  for (auto& v : w) v = static_cast<float>(r() % 1000) / 1000.0f;
  for (auto& v : extra) v = (static_cast<float>(r() % 2001) - 1000.0f) / 100.0f;
  DeviceVector<float> rd(rows), out(256);
  // The weights and the extra row are written straight into the scratch, in the place of a router
  // run. The weights are random and do not add up to 1, so the expected sum also shows that the
  // combine does not renormalise them.
  cudaMemcpy(f.ffn.weights(), w.data(), k * 4, cudaMemcpyHostToDevice);
  cudaMemcpy(f.ffn.extra_row(), extra.data(), 1024, cudaMemcpyHostToDevice);
  std::string error;
  ASSERT_TRUE(q4::moe_finish(f.g, 3, k, f.ffn, rd.p, out.p, stream_, error)) << error;
  const auto got = out.get();
  for (int i = 0; i < 256; ++i) {
    // The extra row enters with weight 1, which is why it starts the sum, and its magnitude counts
    // towards the tolerance.
    double s = extra[static_cast<size_t>(i)], mag = std::fabs(s);
    for (int j = 0; j < k; ++j) {
      s += static_cast<double>(rows[static_cast<size_t>(j * 256 + i)]) * w[static_cast<size_t>(j)];
      mag +=
          std::fabs(static_cast<double>(rows[static_cast<size_t>(j * 256 + i)]) * w[static_cast<size_t>(j)]);
    }
    // Six float additions: a few ulps of the magnitudes.
    EXPECT_NEAR(got[static_cast<size_t>(i)], s, 1e-6 * mag + 1e-6) << i;
  }
}

TEST_F(NativeOpsTest, DoorbellBlockSizesAndAFailedAllocation) {
  q4::StateGeometry g;  // hidden 2560
  q4::NativeBuffers bell{};
  // 10240 bytes for the row, 80 for 10 ids and 10 weights, and 8 for seq and flag: 10328 in all.
  EXPECT_EQ(q4::NativeBuffers::init(g, 10, bell), 2560u * 4 + 80 + 8);
  EXPECT_NE(bell.flag_dev, nullptr);
  // The last value of the row is checked, so the zero fill has to reach the end of the buffer.
  EXPECT_EQ(bell.x_f[2559], 0.0f);
  bell.release_pinned();
  // The third allocation (the weights) fails: the first two stay for the release.
  hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 3);
  testing::internal::CaptureStderr();
  // A result of 0 bytes reports the failure. The block is then half built, and the release has to
  // cope with the null weights pointer.
  EXPECT_EQ(q4::NativeBuffers::init(g, 10, bell), 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("doorbell_init: cudaHostAlloc(weights) failed"), std::string::npos) << log;
  EXPECT_NE(bell.x_f, nullptr);
  EXPECT_NE(bell.ids, nullptr);
  EXPECT_EQ(bell.weights, nullptr);
  bell.release_pinned();
  EXPECT_EQ(bell.ids, nullptr);
}

TEST_F(NativeOpsTest, IdentityRingTablesAreMadeOnceAndNeverKeptBroken) {
  const int32_t* a = q4::identity_ring_table(3, 9);
  ASSERT_NE(a, nullptr);
  // The same arguments return the same pointer, not just equal contents; a different first
  // argument gives a table of its own.
  EXPECT_EQ(q4::identity_ring_table(3, 9), a);
  EXPECT_NE(q4::identity_ring_table(4, 9), a);
  std::vector<int32_t> v(9);
  // 36 bytes are the 9 int32 entries; entry i holds i times the first argument, so 0, 3, 6 up to
  // 24.
  cudaMemcpy(v.data(), a, 36, cudaMemcpyDeviceToHost);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v[static_cast<size_t>(i)], 3 * i);
  // A refused allocation and a refused upload both give null and remember nothing.
  hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1);
  EXPECT_EQ(q4::identity_ring_table(5, 17), nullptr);
  // Reaching the upload at all shows that the failed allocation was not remembered. The call after
  // it, with both faults used up, must build a complete table for the same pair.
  hostcuda::inject_fault(hostcuda::FaultSite::async_copy, 1);
  EXPECT_EQ(q4::identity_ring_table(5, 17), nullptr);
  // The refused calls must not leave an error behind, or an unrelated later check of the last
  // error would report it.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  const int32_t* b = q4::identity_ring_table(5, 17);
  ASSERT_NE(b, nullptr);
  std::vector<int32_t> w(17);
  cudaMemcpy(w.data(), b, 68, cudaMemcpyDeviceToHost);
  for (int i = 0; i < 17; ++i) EXPECT_EQ(w[static_cast<size_t>(i)], 5 * i);
}

TEST_F(NativeOpsTest, ScratchBlocksMatchTheHandCountedSizes) {
  // flash (2560 wide) and the a3b shape (2048 wide, 32 value heads, hc rank 256; 256 experts
  // of 512 here).
  q4::StateGeometry flash;
  q4::StateGeometry a3b;
  a3b.hidden = 2048;
  a3b.heads = 16;
  a3b.ssm_heads = 32;
  a3b.conv_channels = 8192;
  a3b.value_width = 4096;
  a3b.experts = 256;
  a3b.expert_ffn = 512;
  a3b.hc_rank = 256;
  // Counted by hand from the buffer lists, every buffer rounded up to 16 (flash): gdn 2928 +
  // 2720 + 5120 + 3 x 40960 + 3 x 192 + 24576 + 2 x 24576 + 7008 + 6528 + 3145728 + 122880;
  // ffn 2 x 5120 + 2048 + 2 x 4k (rounded) + 10240 + shared (1168 + 688 + 2 x 2576) + 2720 +
  // 2928 + 2 x 2560 + 2880 (q8_1 of 2560); hc (workspace 2 x 40960 + 1280 + (4 x 2563 + 730 +
  // 5120) x 4 + 47) rounded down to 16, plus 256; its carve 40960 + 2 x 10240 + 3 x 16 + 2928
  // + the workspace.
  struct Row {
    // The scratch for 10 and for 8 picks differs by 32 bytes: ids and weights take 40 bytes each
    // for 10, rounded up to 48, against 32 each for 8. The hc carve ends 288 bytes before the end
    // of its block in both shapes.
    const q4::StateGeometry* g;
    uint64_t gdn, ffn10, ffn8, hc, hc_carve;
  };
  const Row rows[] = {{&flash, 3490096, 42704, 42672, 147904, 147616},
                      {&a3b, 2360928, 33680, 33648, 118384, 118096}};
  for (const auto& r : rows) {
    EXPECT_EQ(q4::gdn_scratch_bytes(*r.g), r.gdn) << r.g->hidden;
    EXPECT_EQ(q4::ffn_scratch_bytes(*r.g, 10), r.ffn10) << r.g->hidden;
    EXPECT_EQ(q4::ffn_scratch_bytes(*r.g, 8), r.ffn8) << r.g->hidden;
    EXPECT_EQ(q4::hc_scratch_bytes(*r.g), r.hc) << r.g->hidden;
    // Carves are address arithmetic only: a base far from any allocation is fine.
    auto* base = reinterpret_cast<void*>(uintptr_t{1} << 20);
    q4::GdnScratch gdn;
    q4::FfnScratch ffn;
    q4::HcScratch hc;
    // For gdn and ffn the carve must use exactly the size reported for the block; a difference
    // would mean the two walk different buffer lists.
    EXPECT_EQ(q4::gdn_scratch_carve(*r.g, base, gdn), r.gdn);
    EXPECT_EQ(q4::ffn_scratch_carve(*r.g, 10, base, ffn), r.ffn10);
    EXPECT_EQ(q4::hc_scratch_carve(*r.g, base, hc), r.hc_carve);
    // The base is 2^20, itself a multiple of 16, so this tests the offsets chosen by the carve.
    for (void* p : gdn.buffers) EXPECT_EQ(addr(p) % 16, 0u);
    for (void* p : ffn.buffers) EXPECT_EQ(addr(p) % 16, 0u);
    EXPECT_EQ(addr(ffn.buffers[2]) - addr(base), static_cast<uint64_t>(r.g->hidden) * 4);  // logits
    EXPECT_EQ(addr(hc.buffers[1]) - addr(base), static_cast<uint64_t>(r.g->hidden) * 16);  // head row
    // The workspace is the last part of the carve, so its start is the carved total less its own
    // size.
    EXPECT_EQ(addr(hc.workspace.normed) - addr(base), r.hc_carve - hc.workspace.bytes);
  }
  EXPECT_EQ(q4::ple_work_bytes(), 258992u);  // (2720 + 215056 + 256) + 16 x 2560
  models::qwen4exp::ModelGeometry shape;
  shape.hidden = 2048;
  shape.heads = 16;
  shape.gdn_value_heads = 32;
  shape.expert_width = 512;
  shape.hc_rank = 256;
  // ple_work_bytes takes no geometry and follows the one set for the process. The default is put
  // back at the end, since the change would otherwise carry over into later tests.
  ASSERT_EQ(q4::set_native_geometry(shape), 2);
  EXPECT_EQ(q4::ple_work_bytes(), 207248u);  // (2176 + 172048 + 256) + 16 x 2048
  ASSERT_EQ(q4::set_native_geometry(models::qwen4exp::ModelGeometry{}), 0);
}

// Zero Q4_0 weights (18 bytes a block of 32): the tensor-core kernels do not take the type.
struct Projection {
  DeviceVector<uint8_t> w;
  DeviceVector<uint8_t> x;
  DeviceVector<float> y;
  int n_in, n_out;
  Projection(int in, int out, int type_bytes)
      : w(static_cast<size_t>(in / 32 * out * type_bytes)),
        x(static_cast<size_t>(in / 32 * 36)),
        y(static_cast<size_t>(out)),
        n_in(in),
        n_out(out) {}
  const kernels::Q81Block* act() const { return reinterpret_cast<const kernels::Q81Block*>(x.p); }
};

TEST_F(NativeOpsTest, WindowProjectionKindsAndFallbackNotes) {
  Projection p2048(2048, 8, 18), p4096(4096, 8, 18);
  struct Case {
    int kind;
    bool wide;  // n_in 4096
    bool tries;
  };
  // tries says whether the tensor-core path is attempted at that width. Since the weight type is
  // not taken there, an attempt shows up as a fallback note, while kinds 2 and 32 at width 4096 go
  // to the general product without one.
  const Case cases[] = {{2, true, false}, {32, true, false}, {2, false, true}, {32, false, true},
                        {1, true, true},  {4, true, true},   {8, true, true},  {16, true, true}};
  for (const auto& c : cases) {
    Projection& p = c.wide ? p4096 : p2048;
    // Captured separately for each case, so a note can be tied to its kind. The loop relies on
    // none of these pairs having been noted before in the process: an earlier test that fell back
    // with kind 1 and type 2 would make it fail.
    testing::internal::CaptureStderr();
    q4::window_projection(c.kind, 2, p.w.p, p.act(), p.y.p, p.n_in, p.n_out, 1, stream_);
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string note =
        "fallback: dense_tc projection on native_mmvq (types " + std::to_string(c.kind) + " / 2)";
    // Each (kind, type) is noted at most once in the process, so a second run says nothing.
    EXPECT_EQ(log.find(note) != std::string::npos, c.tries) << c.kind << " " << c.wide << ": " << log;
    // The kinds are single bits and the function returns a mask of those attempted at a width. At
    // 4096 bits 1, 4, 8 and 16 are set and bits 2 and 32 are not.
    EXPECT_EQ(q4::window_projection_kinds(c.wide ? 4096 : 2048) & c.kind, c.tries ? c.kind : 0);
  }
  testing::internal::CaptureStderr();
  // Kind 1 with type 2 was noted in the loop at width 4096. Running it at 2048 stays silent, so
  // the width is not part of what is remembered.
  q4::window_projection(1, 2, p2048.w.p, p2048.act(), p2048.y.p, 2048, 8, 1, stream_);
  q4::report_fallback("dense_tc projection on native_mmvq", 1, 3);  // another type: noted again
  q4::report_fallback("dense_tc projection on native_mmvq", 1, 3);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("(types 1 / 2)"), std::string::npos) << log;
  EXPECT_NE(log.find("fallback: dense_tc projection on native_mmvq (types 1 / 3)"), std::string::npos) << log;
  // The first and the last position are the same only if the text occurs once, although the note
  // was reported twice.
  EXPECT_EQ(log.find("(types 1 / 3)"), log.rfind("(types 1 / 3)"));
  EXPECT_NE(log.find("trevik verify"), std::string::npos) << log;
}

TEST_F(NativeOpsTest, WindowProjectionRunsTheTensorCoreKernelsWhereTheyFit) {
  // Q8_0 rows (type 8, 34 bytes a block) of random codes: the tensor-core result must equal the
  // general product's (both sum exact int8 products in fp32; 1e-4 relative covers the orders).
  const int n_in = 2048, n_out = 32;
  std::mt19937 g(1);
  // The weights take 64 blocks x 32 rows x 34 bytes, the activation 64 blocks x 36 bytes. In an
  // activation block the scale is at byte 0, the sum half at 2 and the codes at 4.
  std::vector<uint8_t> w(static_cast<size_t>(n_in / 32 * n_out * 34)), x(static_cast<size_t>(n_in / 32 * 36));
  for (size_t b = 0; b < w.size() / 34; ++b) {
    const uint16_t h = 0x2000 + static_cast<uint16_t>(g() % 300);
    std::memcpy(&w[b * 34], &h, 2);
    // Weight codes use the full int8 range including -128, while the activation codes below stay
    // within -127 to 127.
    for (int i = 0; i < 32; ++i) w[b * 34 + 2 + i] = static_cast<uint8_t>(g());
  }
  for (size_t b = 0; b < x.size() / 36; ++b) {
    const uint16_t d = 0x2000 + static_cast<uint16_t>(g() % 300);
    std::memcpy(&x[b * 36], &d, 2);
    int s = 0;
    for (int i = 0; i < 32; ++i) {
      const auto q = static_cast<int8_t>(static_cast<int>(g() % 255) - 127);
      x[b * 36 + 4 + i] = static_cast<uint8_t>(q);
      s += q;
    }
    const uint16_t sh = bf16_rn(0.0f);  // the sum half is not read by Q8_0 products
    (void)s;
    std::memcpy(&x[b * 36 + 2], &sh, 2);
  }
  DeviceVector<uint8_t> wd(w), xd(x);
  DeviceVector<float> tc(n_out), mmvq(n_out);
  const auto* act = reinterpret_cast<const kernels::Q81Block*>(xd.p);
  // Makes sure that the shape, type and address qualify. Without this the call below could fall
  // back to the general product, and the comparison would set that product against itself.
  ASSERT_TRUE(kernels::native::dense_tc_supported(8, n_in, n_out, wd.p));
  const auto before = kernels::native::dense_tc_last_launch();
  testing::internal::CaptureStderr();
  // Both calls read the same weights and activation and write to separate outputs, so they can be
  // queued together and waited for once.
  q4::window_projection(q4::kProjAttnQkv, 8, wd.p, act, tc.p, n_in, n_out, 1, stream_);
  kernels::native_mmvq(8, wd.p, act, mmvq.p, n_in, n_out, 1, stream_);
  ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("fallback"), std::string::npos);
  // A nonzero plan together with the absence of a fallback note shows that the tensor-core kernels
  // did the work.
  EXPECT_NE(kernels::native::dense_tc_last_launch().plan, 0);
  (void)before;
  const auto a = tc.get(), b = mmvq.get();
  for (int r = 0; r < n_out; ++r)
    EXPECT_NEAR(a[static_cast<size_t>(r)], b[static_cast<size_t>(r)],
                1e-4 * (std::fabs(b[static_cast<size_t>(r)]) + 1))
        << r;
}

TEST_F(NativeOpsTest, BandwidthFromTheMemoryClockAndBusWidth) {
  TempTree tree;
  const std::string path = tree.path() + "/cards.json";
  // The stream is a temporary that is closed at the end of this statement, so the file is complete
  // before ScopedCards is given its path.
  std::ofstream(path) << R"([{"model": "5090", "bus_width": 512, "mem_clock_mhz": 1750}])";
  testing_support::ScopedCards cards(path);
  // 1,750,000 kHz x 2 x 1000 x 512 / 8 bytes per second.
  EXPECT_DOUBLE_EQ(q4::device_memory_bandwidth(0), 1750000.0 * 2 * 1000 * 64);
  // The file describes a single card, so ordinal 5 does not exist. The bandwidth is then 0, and
  // the failed lookup must not leave an error set.
  EXPECT_EQ(q4::device_memory_bandwidth(5), 0.0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

}  // namespace
}  // namespace trevik::test
