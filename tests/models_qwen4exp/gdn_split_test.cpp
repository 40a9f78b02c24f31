// The GDN mixers split by key head over two emulated cards: the set-up cuts every GDN layer's
// weights into the peer's and the main card's shares (checked byte by byte against the heads
// they belong to), a session's GDN state slice moves to the peer and back bit for bit, and every
// set-up failure leaves the mixer whole with its warning.
#include <gtest/gtest.h>
#include <unistd.h>
#include <hostcuda/testing.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kernels/decode_moe/mix_rec.h"
#include "kernels/gdn/gdn_commit.h"
#include "models/qwen4exp/state/card_split.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/gdn_split.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "pack/dense_index.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace gdn_split_cases {
namespace {

namespace q4 = models::qwen4exp;

// a = 4 key heads of S = 128 (head unit 2), b = 8 value heads (e = 2), K = 4, width 256, two GDN
// layers: with equal cards the main card keeps key heads 0 and 1, the peer takes 2 and 3 with
// value heads 2, 3, 6 and 7.
constexpr int64_t kA = 4, kB = 8, kS = 128, kK = 4, kE = 256, kC = kS * (kB + 2 * kA), kI = kB * kS;
constexpr int64_t kLayers = 2;
constexpr int32_t kQ4K = 12, kQ3K = 11;
constexpr uint64_t kQ4KBlock = 144;  // bytes of 256 values
const int64_t kPeerHeads[2] = {2, 3};
const int64_t kPeerValues[4] = {2, 3, 6, 7};

struct Blob {
  void* p = nullptr;
  std::vector<uint8_t> bytes;
  Blob(size_t n, std::mt19937& g) : bytes(n) {
    for (auto& b : bytes) b = static_cast<uint8_t>(g());
    cudaMalloc(&p, n);
    cudaMemcpy(p, bytes.data(), n, cudaMemcpyHostToDevice);
  }
  ~Blob() { cudaFree(p); }
};

std::vector<uint8_t> read_device(const void* p, size_t n, int card) {
  std::vector<uint8_t> out(n);
  cudaSetDevice(card);
  EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaSetDevice(0);
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& from, uint64_t first, uint64_t count) {
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(first),
             from.begin() + static_cast<std::ptrdiff_t>(first + count));
}

struct Rig {
  std::string cards_path;
  std::unique_ptr<testing_support::ScopedCards> cards;
  std::mt19937 g{71};
  std::vector<std::unique_ptr<Blob>> blobs;
  pack::DenseTensors dense;
  q4::NativeState session;
  void* states = nullptr;
  std::vector<float> state_values;
  std::unique_ptr<q4::VerifyEngine> engine;
  static constexpr int64_t kStateFloats = kB * kS * kS + (kK - 1) * kC;

  explicit Rig(int32_t qkv_type = kQ4K) {
    // One file a process: CTest runs this suite's cases side by side, and each rig writes and
    // removes its own.
    cards_path = ::testing::TempDir() + "/gdn_split_cards_" + std::to_string(::getpid()) + ".json";
    std::FILE* f = std::fopen(cards_path.c_str(), "w");
    std::fputs("[{\"model\": \"5090\", \"bus_width\": 256, \"mem_clock_mhz\": 1000},"
               " {\"model\": \"5090\", \"bus_width\": 256, \"mem_clock_mhz\": 1000}]",
               f);
    std::fclose(f);
    cards = std::make_unique<testing_support::ScopedCards>(cards_path);
    for (int64_t l = 0; l < kLayers; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      matrix(b + "attn_qkv.weight", qkv_type, kC * kQ4KBlock);
      matrix(b + "attn_gate.weight", kQ4K, kI * kQ4KBlock);
      matrix(b + "ssm_out.weight", kQ4K, kE * (kI / 256) * kQ4KBlock);
      plain(b + "ssm_conv1d.weight", kK * kC * 4);
      plain(b + "ssm_alpha.weight", kB * kE * 2);
      plain(b + "ssm_beta.weight", kB * kE * 2);
      plain(b + "ssm_dt.bias", kB * 4);
      plain(b + "ssm_a", kB * 4);
      plain(b + "ssm_norm.weight", kS * 4);
    }
    state_values.resize(static_cast<size_t>(kLayers * kStateFloats));
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (auto& v : state_values) v = u(g);
    cudaMalloc(&states, state_values.size() * 4);
    cudaMemcpy(states, state_values.data(), state_values.size() * 4, cudaMemcpyHostToDevice);
    session.gdn_states = states;
    session.gdn_first = 0;
    session.gdn_count = kLayers;
    engine = std::make_unique<q4::VerifyEngine>();
    q4::VerifyEngine& e = *engine;
    e.geometry.hidden = kE;
    e.geometry.layers = kLayers;
    e.geometry.attn_interval = 4;
    e.geometry.ssm_state = kS;
    e.geometry.ssm_groups = kA;
    e.geometry.ssm_heads = kB;
    e.geometry.conv_kernel = kK;
    e.geometry.conv_channels = kC;
    e.geometry.value_width = kI;
    e.dense = &dense;
    e.state = &session;
    e.capacity = 4;
    e.first_layer = 0;
    e.end_layer = kLayers;
  }
  ~Rig() {
    engine.reset();
    blobs.clear();
    cudaFree(states);
    cards.reset();
    std::remove(cards_path.c_str());
  }
  Blob& blob(size_t n) {
    blobs.push_back(std::make_unique<Blob>(n, g));
    return *blobs.back();
  }
  void matrix(const std::string& name, int32_t type, uint64_t bytes) {
    pack::DenseTensor& t = dense.entries[name];
    t.alt_address = reinterpret_cast<uint64_t>(blob(bytes).p);
    t.alt_form = type;
    t.bytes = bytes;
  }
  void plain(const std::string& name, uint64_t bytes) {
    pack::DenseTensor& t = dense.entries[name];
    t.address = reinterpret_cast<uint64_t>(blob(bytes).p);
    t.bytes = bytes;
  }
  const std::vector<uint8_t>& host_of(const std::string& name) const {
    const pack::DenseTensor& t = dense.entries.at(name);
    const uint64_t at = t.alt_address != 0 ? t.alt_address : t.address;
    for (const auto& b : blobs)
      if (reinterpret_cast<uint64_t>(b->p) == at) return b->bytes;
    ADD_FAILURE() << name;
    return blobs.front()->bytes;
  }
  void tail_with_peer() {
    std::string error;
    q4::TailPeerView view;
    view.device = 1;
    ASSERT_TRUE(engine->create_tail_tables(8, kLayers, &view, {}, error)) << error;
  }
  // Sets the split up; answers what it logged.
  std::string set_up() {
    ::testing::internal::CaptureStderr();
    engine->setup_gdn_split();
    return ::testing::internal::GetCapturedStderr();
  }
  q4::GdnSplit& split() { return *static_cast<q4::GdnSplit*>(engine->gdn_split); }
  // Floats of the peer's slice of the stage's GDN state.
  static uint64_t split_slice_floats() { return static_cast<uint64_t>(kLayers * kS * ((kK - 1) * 4 * 2 + 4 * kS)); }
};

// Floats of one GDN layer's region of the peer's rows: raw and convolved rows, then the two
// gate rows, for F rows.
int64_t c_region(int64_t F, int64_t H, int64_t eV) { return 2 * F * (H + eV); }

// The channels of the peer's share in its order: q rows of its key heads, k rows, then the v rows
// of its value heads (j x a + k for j = 0, 1).
std::vector<int64_t> peer_channels() {
  std::vector<int64_t> c;
  for (int64_t part = 0; part < 2; ++part)
    for (int64_t k : kPeerHeads)
      for (int64_t s = 0; s < kS; ++s) c.push_back((part * kA + k) * kS + s);
  for (int64_t v : kPeerValues)
    for (int64_t s = 0; s < kS; ++s) c.push_back(2 * kA * kS + v * kS + s);
  return c;
}

TEST(GdnSplit, SetUpCutsEachLayersWeightsByTheHeadsTheyBelongTo) {
  Rig rig;
  rig.tail_with_peer();
  const std::string text = rig.set_up();
  EXPECT_NE(text.find("trevik verify: the GDN mixer is split by key head: CUDA0 2 of 4 key heads ("),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" MiB), the peer 2 ("), std::string::npos) << text;
  q4::VerifyEngine& e = *rig.engine;
  ASSERT_EQ(e.gdn_kept_heads, 2);
  ASSERT_EQ(e.gdn_peer, 1);
  ASSERT_EQ(rig.split().slices.size(), 2u);
  const std::vector<int64_t> channels = peer_channels();
  const uint64_t out_row = (kI / 256) * kQ4KBlock;
  for (int64_t l = 0; l < kLayers; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const std::string b = "blk." + std::to_string(l) + ".";
    const q4::GdnSlices& s = rig.split().slices[static_cast<size_t>(l)];
    EXPECT_EQ(s.qkv_type, kQ4K);
    std::vector<uint8_t> want;
    for (int64_t c : channels) append(want, rig.host_of(b + "attn_qkv.weight"), static_cast<uint64_t>(c) * kQ4KBlock, kQ4KBlock);
    EXPECT_EQ(read_device(s.peer_qkv, want.size(), 1), want) << "attn_qkv";
    // The kept rows: q and k of heads 0 and 1, v of value heads 0, 1, 4, 5.
    want.clear();
    for (int64_t part = 0; part < 2; ++part)
      append(want, rig.host_of(b + "attn_qkv.weight"), static_cast<uint64_t>(part * kA * kS) * kQ4KBlock,
             2 * kS * kQ4KBlock);
    for (int64_t v : {0, 4}) append(want, rig.host_of(b + "attn_qkv.weight"),
                                   static_cast<uint64_t>(2 * kA * kS + v * kS) * kQ4KBlock, 2 * kS * kQ4KBlock);
    EXPECT_EQ(read_device(s.kept_qkv, want.size(), 0), want) << "kept attn_qkv";
    want.clear();
    for (int64_t v : kPeerValues)
      append(want, rig.host_of(b + "attn_gate.weight"), static_cast<uint64_t>(v * kS) * kQ4KBlock, kS * kQ4KBlock);
    EXPECT_EQ(read_device(s.peer_gate, want.size(), 1), want) << "attn_gate";
    // ssm_out: of every output row the 256-value blocks 1 and 3 (value heads 2-3 and 6-7) go
    // to the peer, blocks 0 and 2 stay.
    std::vector<uint8_t> peer_out, kept_out;
    for (int64_t r = 0; r < kE; ++r)
      for (uint64_t blk = 0; blk < 4; ++blk)
        append(blk % 2 == 1 ? peer_out : kept_out, rig.host_of(b + "ssm_out.weight"), r * out_row + blk * kQ4KBlock,
               kQ4KBlock);
    EXPECT_EQ(read_device(s.peer_out, peer_out.size(), 1), peer_out) << "ssm_out";
    EXPECT_EQ(read_device(s.kept_out, kept_out.size(), 0), kept_out) << "kept ssm_out";
    want.clear();
    for (int64_t c : channels) append(want, rig.host_of(b + "ssm_conv1d.weight"), static_cast<uint64_t>(c) * kK * 4, kK * 4);
    EXPECT_EQ(read_device(s.peer_conv, want.size(), 1), want) << "ssm_conv1d";
    for (const char* name : {"ssm_alpha.weight", "ssm_beta.weight"}) {
      want.clear();
      for (int64_t v : kPeerValues) append(want, rig.host_of(b + name), static_cast<uint64_t>(v) * kE * 2, kE * 2);
      EXPECT_EQ(read_device(std::string(name) == "ssm_alpha.weight" ? s.peer_alpha : s.peer_beta, want.size(), 1), want)
          << name;
    }
    want.clear();
    for (int64_t v : kPeerValues) append(want, rig.host_of(b + "ssm_a"), static_cast<uint64_t>(v) * 4, 4);
    EXPECT_EQ(read_device(s.peer_a, want.size(), 1), want) << "ssm_a";
    EXPECT_EQ(read_device(s.peer_norm, kS * 4, 1), rig.host_of(b + "ssm_norm.weight")) << "ssm_norm";
  }
  // The peer's layer records: its heads, channels and its part of the state block.
  std::vector<uint8_t> records = read_device(rig.split().peer_layers, 2 * sizeof(q4::GdnPeerLayer), 1);
  q4::GdnPeerLayer r[2];
  std::memcpy(r, records.data(), sizeof r);
  const int64_t slice_layer = kS * kS * 4 + (kK - 1) * 4 * 2 * kS;
  for (int l = 0; l < 2; ++l) {
    EXPECT_EQ(r[l].kind, 0);
    EXPECT_EQ(r[l].key_heads, 2);
    EXPECT_EQ(r[l].value_heads, 4);
    EXPECT_EQ(r[l].channels, 4 * 2 * kS);
    EXPECT_EQ(r[l].width, kE);
    EXPECT_EQ(r[l].state, reinterpret_cast<uint64_t>(static_cast<float*>(rig.split().peer_state) + l * slice_layer));
    EXPECT_EQ(r[l].qkv, reinterpret_cast<uint64_t>(rig.split().slices[static_cast<size_t>(l)].peer_qkv));
  }
  EXPECT_EQ(rig.split().args.key_heads, 2);
  EXPECT_EQ(rig.split().args.value_heads, 4);
  EXPECT_EQ(rig.split().args.layers, 2);
  EXPECT_EQ(rig.split().args.state_stride, slice_layer);
  // The tail's tear-down takes the split with it.
  e.drop_tail();
  EXPECT_EQ(e.gdn_split, nullptr);
  EXPECT_EQ(e.gdn_kept_heads, 0);
  EXPECT_EQ(e.gdn_peer, -1);
}

TEST(GdnSplit, TheStateSliceMovesToThePeerAndBackBitForBit) {
  Rig rig;
  rig.tail_with_peer();
  rig.set_up();
  q4::VerifyEngine& e = *rig.engine;
  ASSERT_EQ(e.gdn_kept_heads, 2);
  std::string error;
  // The peer's slice of a layer: its value heads' columns of each of the S state rows, then the
  // convolution history (K - 1 values) of each of its channels.
  const std::vector<int64_t> channels = peer_channels();
  std::vector<size_t> peer_index;  // where each slice float comes from in the whole state
  for (int64_t l = 0; l < kLayers; ++l) {
    const size_t base = static_cast<size_t>(l * Rig::kStateFloats);
    for (int64_t r = 0; r < kS; ++r)
      for (int64_t v : kPeerValues)
        for (int64_t j = 0; j < kS; ++j) peer_index.push_back(base + static_cast<size_t>((r * kB + v) * kS + j));
    for (int64_t c : channels)
      for (int64_t t = 0; t < kK - 1; ++t)
        peer_index.push_back(base + static_cast<size_t>(kB * kS * kS + c * (kK - 1) + t));
  }
  ASSERT_EQ(peer_index.size(), rig.split().slice_floats);
  ASSERT_TRUE(e.move_gdn_slice(true, error)) << error;
  EXPECT_TRUE(e.state_on_peer);
  EXPECT_EQ(e.moved_state, &rig.session);
  std::vector<float> slice(peer_index.size());
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(slice.data(), rig.split().peer_state, slice.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaSetDevice(0);
  size_t wrong = 0;
  for (size_t i = 0; i < slice.size(); ++i)
    wrong += std::memcmp(&slice[i], &rig.state_values[peer_index[i]], 4) != 0;
  EXPECT_EQ(wrong, 0u) << "slice floats not taken from their place in the state";
  // The peer advances its slice and the main card its own part; the move back brings the
  // peer's part in and keeps the main card's.
  std::vector<float> advanced = slice;
  for (auto& v : advanced) v = v * 0.5f + 3.0f;
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(rig.split().peer_state, advanced.data(), advanced.size() * 4, cudaMemcpyHostToDevice),
            cudaSuccess);
  cudaSetDevice(0);
  std::vector<float> main = rig.state_values;
  for (auto& v : main) v = -v;
  ASSERT_EQ(cudaMemcpy(rig.states, main.data(), main.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  std::vector<float> want = main;
  for (size_t i = 0; i < peer_index.size(); ++i) want[peer_index[i]] = advanced[i];
  e.state = nullptr;  // the move back works on the moved session
  ASSERT_TRUE(e.move_gdn_slice(false, error)) << error;
  EXPECT_FALSE(e.state_on_peer);
  std::vector<float> got(want.size());
  ASSERT_EQ(cudaMemcpy(got.data(), rig.states, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
  // There and back again without a step: the state keeps every bit.
  e.state = &rig.session;
  ASSERT_TRUE(e.move_gdn_slice(true, error)) << error;
  ASSERT_TRUE(e.move_gdn_slice(false, error)) << error;
  ASSERT_EQ(cudaMemcpy(got.data(), rig.states, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
  // A copy that fails is reported with its text and the state is not touched.
  hostcuda::inject_fault(hostcuda::FaultSite::wait, 1);
  e.stream = nullptr;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  e.commit_stream = s;
  error.clear();
  EXPECT_FALSE(e.move_gdn_slice(true, error));
  hostcuda::clear_faults();
  EXPECT_EQ(error.rfind("verify: the GDN state slice did not move: ", 0), 0u) << error;
  e.commit_stream = nullptr;
  cudaStreamDestroy(s);
  ASSERT_EQ(cudaMemcpy(got.data(), rig.states, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * 4), 0);
  // Without a split nothing moves.
  e.drop_gdn_split();
  error.clear();
  EXPECT_FALSE(e.move_gdn_slice(true, error));
  EXPECT_EQ(error, "verify: the GDN state slice did not move: the GDN mixer is not split");
}

// The peer's share of every GDN layer as its persistent kernel reads it: the flag byte, the cut
// matrices and their forms, and the plain recurrence over its compact slice whose raw, convolved
// and gate rows are the ones its commit reads.
TEST(GdnSplit, ThePeersKernelReadsEachLayersShareOverItsOwnSliceAndRows) {
  Rig rig;
  rig.tail_with_peer();
  rig.set_up();
  ASSERT_EQ(rig.engine->gdn_kept_heads, 2);
  q4::GdnSplit& sp = rig.split();
  ASSERT_NE(sp.peer_mix, nullptr);
  ASSERT_NE(sp.peer_q8, nullptr);
  EXPECT_EQ(read_device(sp.peer_flags, kLayers, 1), std::vector<uint8_t>(kLayers, 1));
  std::vector<uint8_t> raw = read_device(sp.peer_mix, kLayers * sizeof(kernels::DmMixRec), 1);
  std::vector<kernels::DmMixRec> mix(kLayers);
  std::memcpy(mix.data(), raw.data(), raw.size());
  const kernels::GdnCommitLayers& c = sp.args;
  const int64_t H = 4 * 2 * kS, eV = 4;
  for (int64_t l = 0; l < kLayers; ++l) {
    SCOPED_TRACE("layer " + std::to_string(l));
    const kernels::DmMixRec& m = mix[static_cast<size_t>(l)];
    const q4::GdnSlices& s = sp.slices[static_cast<size_t>(l)];
    EXPECT_EQ(m.qkv_w, reinterpret_cast<uint64_t>(s.peer_qkv));
    EXPECT_EQ(m.gate_w, reinterpret_cast<uint64_t>(s.peer_gate));
    EXPECT_EQ(m.out_w, reinterpret_cast<uint64_t>(s.peer_out));
    EXPECT_EQ(m.qkv_form, kQ4K);
    EXPECT_EQ(m.out_form, kQ4K);
    const kernels::DecRecArgs& r = m.rec;
    EXPECT_EQ(r.k_heads, 2);
    EXPECT_EQ(r.v_heads, eV);
    EXPECT_EQ(r.qkv_cols, H);
    EXPECT_EQ(r.split_heads, 0) << "the compact slice runs the plain recurrence";
    EXPECT_EQ(r.width, kE);
    EXPECT_EQ(r.state, c.state + l * c.state_stride);
    // What the window writes is what the commit reads.
    EXPECT_EQ(r.qkv, c.raw_rows + l * c.row_stride);
    EXPECT_EQ(r.conv_out, c.conv_rows + l * c.row_stride);
    EXPECT_EQ(r.g_out, c.g_rows + l * c.gate_stride);
    EXPECT_EQ(r.beta_out, c.beta_rows + l * c.gate_stride);
    EXPECT_EQ(r.conv_w, s.peer_conv);
    EXPECT_EQ(static_cast<const void*>(r.w_alpha), s.peer_alpha);
    EXPECT_EQ(r.dt_bias, s.peer_dt);
    EXPECT_EQ(r.ssm_a, s.peer_a);
  }
  // Every layer reads the same input rows and writes the same scratch rows, and none of the
  // scratch rows overlaps another or the layers' own rows.
  EXPECT_EQ(mix[0].rec.x, mix[1].rec.x);
  const float* rows_end = sp.peer_rows + sp.peer_rows_bytes / 4;
  const float* x = mix[0].rec.x;
  EXPECT_GE(x, c.raw_rows + kLayers * c.row_stride);
  EXPECT_EQ(mix[0].rec.z, x + 4 * kE);
  EXPECT_EQ(mix[0].rec.pre_norm, mix[0].rec.z + 4 * eV * kS);
  EXPECT_EQ(reinterpret_cast<const float*>(mix[0].rec.out_q8), mix[0].rec.pre_norm + 4 * eV * kS);
  EXPECT_EQ(reinterpret_cast<const float*>(mix[0].rec.out_q8) + eV * kS * 4 / 32 * 9, rows_end);
}

// The commit of a split window: the peer advances its slice from the rows its share wrote, and
// the state that comes back is the whole mixer's commit bit for bit (each state item and each
// channel's history is advanced from its own head's rows alone, in the same order on both cards).
TEST(GdnSplit, ThePeersCommitAdvancesItsSliceAsTheWholeCommitWould) {
  Rig rig;
  rig.tail_with_peer();
  rig.set_up();
  q4::VerifyEngine& e = *rig.engine;
  ASSERT_EQ(e.gdn_kept_heads, 2);
  q4::GdnSplit& sp = rig.split();
  const int64_t F = 4, n = 2, H = 4 * 2 * kS, eV = 4;
  // A window's rows of both layers in the whole layout: raw and convolved channels, log-decays
  // (negative) and write strengths (0..1).
  std::uniform_real_distribution<float> u(-1.0f, 1.0f), g01(0.0f, 1.0f);
  std::vector<float> raw(kLayers * F * kC), conv(raw.size()), gl(kLayers * F * kB), beta(gl.size());
  for (auto& v : raw) v = u(rig.g);
  for (auto& v : conv) v = 0.1f * u(rig.g);
  for (auto& v : gl) v = -g01(rig.g);
  for (auto& v : beta) v = g01(rig.g);
  // The whole mixer's commit of n rows on the main card.
  auto upload = [](const std::vector<float>& v) {
    float* p = nullptr;
    cudaMalloc(&p, v.size() * 4);
    cudaMemcpy(p, v.data(), v.size() * 4, cudaMemcpyHostToDevice);
    return p;
  };
  int32_t* accepted = nullptr;
  ASSERT_EQ(cudaHostAlloc(reinterpret_cast<void**>(&accepted), 64, cudaHostAllocMapped | cudaHostAllocPortable),
            cudaSuccess);
  accepted[0] = static_cast<int32_t>(n);
  float *d_raw = upload(raw), *d_conv = upload(conv), *d_g = upload(gl), *d_beta = upload(beta);
  float* whole = upload(rig.state_values);
  kernels::GdnCommitLayers w{};
  w.state = whole;
  w.conv_rows = d_conv;
  w.raw_rows = d_raw;
  w.g_rows = d_g;
  w.beta_rows = d_beta;
  w.state_stride = Rig::kStateFloats;
  w.row_stride = F * kC;
  w.gate_stride = F * kB;
  w.channels = static_cast<int32_t>(kC);
  w.key_heads = static_cast<int32_t>(kA);
  w.value_heads = static_cast<int32_t>(kB);
  w.layers = static_cast<int32_t>(kLayers);
  w.accepted = accepted;
  kernels::gdn_commit_layers(w, nullptr, 32, 8);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<float> want(rig.state_values.size());
  ASSERT_EQ(cudaMemcpy(want.data(), whole, want.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_NE(std::memcmp(want.data(), rig.state_values.data(), want.size() * 4), 0);

  // The split: the session's slice goes to the peer for a single-session window, whose share
  // wrote its rows in the compact layout (its channels, its value heads).
  std::string error;
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  ASSERT_TRUE(e.split_window && e.state_on_peer);
  const std::vector<int64_t> channels = peer_channels();
  ASSERT_EQ(static_cast<int64_t>(channels.size()), H);
  std::vector<float> region(static_cast<size_t>(kLayers * c_region(F, H, eV)));
  for (int64_t l = 0; l < kLayers; ++l) {
    float* A = region.data() + l * c_region(F, H, eV);
    float *B = A + H * F, *C = B + H * F, *D = C + eV * F;
    for (int64_t t = 0; t < F; ++t) {
      for (int64_t ch = 0; ch < H; ++ch) {
        A[t * H + ch] = raw[static_cast<size_t>((l * F + t) * kC + channels[static_cast<size_t>(ch)])];
        B[t * H + ch] = conv[static_cast<size_t>((l * F + t) * kC + channels[static_cast<size_t>(ch)])];
      }
      for (int64_t v = 0; v < eV; ++v) {
        C[t * eV + v] = gl[static_cast<size_t>((l * F + t) * kB + kPeerValues[v])];
        D[t * eV + v] = beta[static_cast<size_t>((l * F + t) * kB + kPeerValues[v])];
      }
    }
  }
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(sp.peer_rows, region.data(), region.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaSetDevice(0);
  // The main card commits its own part (here: the whole layout, as its commit graph does).
  w.state = static_cast<float*>(rig.states);
  kernels::gdn_commit_layers(w, nullptr, 32, 8);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  e.gdn_map.host = e.gdn_map.dev = accepted;
  ASSERT_TRUE(e.commit_peer_slice(error)) << error;
  // A batch window takes the mixer whole: the slice comes back.
  ASSERT_TRUE(e.gdn_split_for_window(false, error)) << error;
  EXPECT_FALSE(e.split_window || e.state_on_peer);
  std::vector<float> got(want.size());
  ASSERT_EQ(cudaMemcpy(got.data(), rig.states, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  size_t wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) wrong += std::memcmp(&got[i], &want[i], 4) != 0;
  EXPECT_EQ(wrong, 0u) << "state floats that differ from the whole mixer's commit";
  // A window that did not run the split commits nothing on the peer.
  std::vector<float> before = got;
  ASSERT_TRUE(e.commit_peer_slice(error)) << error;
  ASSERT_EQ(cudaMemcpy(got.data(), rig.states, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(std::memcmp(got.data(), before.data(), got.size() * 4), 0);
  e.gdn_map = {};
  for (float* p : {d_raw, d_conv, d_g, d_beta, whole}) cudaFree(p);
  cudaFreeHost(accepted);
}

// When the slice moves: once for consecutive single-session windows of one session, home first
// when another session's window comes, and home for a batch window.
TEST(GdnSplit, TheSliceStaysOnThePeerAcrossOneSessionsWindowsAndComesHomeForOthers) {
  Rig rig;
  rig.tail_with_peer();
  rig.set_up();
  q4::VerifyEngine& e = *rig.engine;
  ASSERT_EQ(e.gdn_kept_heads, 2);
  q4::GdnSplit& sp = rig.split();
  std::string error;
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  EXPECT_TRUE(e.state_on_peer && e.split_window);
  // The peer advances its slice; a second window of the session must not move the stale
  // main-card copy over it.
  std::vector<float> marked(sp.slice_floats, 5.0f);
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(sp.peer_state, marked.data(), marked.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaSetDevice(0);
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  std::vector<float> got(marked.size());
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(got.data(), sp.peer_state, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaSetDevice(0);
  EXPECT_EQ(got, marked);
  // Another session's window: the first session's slice comes home, then the new one leaves.
  std::vector<float> other_values(rig.state_values.size(), -2.0f);
  void* other_states = nullptr;
  cudaMalloc(&other_states, other_values.size() * 4);
  cudaMemcpy(other_states, other_values.data(), other_values.size() * 4, cudaMemcpyHostToDevice);
  q4::NativeState other;
  other.gdn_states = other_states;
  other.gdn_first = 0;
  other.gdn_count = kLayers;
  e.state = &other;
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  EXPECT_EQ(e.moved_state, &other);
  std::vector<float> first(rig.state_values.size());
  ASSERT_EQ(cudaMemcpy(first.data(), rig.states, first.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  size_t fives = 0;
  for (float v : first) fives += v == 5.0f;
  EXPECT_EQ(fives, sp.slice_floats) << "the first session's advanced slice came home";
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(got.data(), sp.peer_state, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaSetDevice(0);
  EXPECT_EQ(got, std::vector<float>(got.size(), -2.0f)) << "the second session's slice is on the peer";
  // A batch window: home, the split off for the window.
  ASSERT_TRUE(e.gdn_split_for_window(false, error)) << error;
  EXPECT_FALSE(e.state_on_peer || e.split_window);
  // The tail's tear-down with a slice on the peer brings it home before the peer's blocks go.
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  std::vector<float> sevens(sp.slice_floats, 7.0f);
  cudaSetDevice(1);
  ASSERT_EQ(cudaMemcpy(sp.peer_state, sevens.data(), sevens.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
  cudaSetDevice(0);
  e.drop_tail();
  EXPECT_EQ(e.gdn_split, nullptr);
  std::vector<float> home(other_values.size());
  ASSERT_EQ(cudaMemcpy(home.data(), other_states, home.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  size_t home_sevens = 0;
  for (float v : home) home_sevens += v == 7.0f;
  EXPECT_EQ(home_sevens, rig.split_slice_floats()) << "the slice came home with the tear-down";
  rig.tail_with_peer();
  rig.set_up();
  ASSERT_EQ(e.gdn_kept_heads, 2);
  // Without a split every window runs whole and nothing moves.
  e.drop_gdn_split();
  ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
  EXPECT_FALSE(e.split_window || e.state_on_peer);
  e.state = &rig.session;
  cudaFree(other_states);
}

TEST(GdnSplit, SetUpFailuresLeaveTheMixerWholeWithTheirWarnings) {
  struct Case {
    const char* what;
    std::function<void(Rig&)> spoil;
    const char* warning;  // empty: no line at all
  };
  const std::string not_covered =
      "trevik verify: warning: the GDN mixer stays whole on CUDA0: a layer the split does not cover";
  const std::string no_room = "trevik verify: warning: the GDN mixer stays whole on CUDA0: no room for the peer's share";
  const Case cases[] = {
      {"a missing ssm_a", [](Rig& r) { r.dense.entries.erase("blk.1.ssm_a"); }, not_covered.c_str()},
      {"an F16 attn_qkv", [](Rig& r) { r.dense.entries["blk.0.attn_qkv.weight"].alt_form = 1; }, not_covered.c_str()},
      {"an attn_gate without device data", [](Rig& r) { r.dense.entries["blk.1.attn_gate.weight"].alt_address = 0; },
       not_covered.c_str()},
      {"an ssm_conv1d of the wrong size", [](Rig& r) { r.dense.entries["blk.0.ssm_conv1d.weight"].bytes -= 4; },
       not_covered.c_str()},
      {"a Q3_K attn_qkv", [](Rig& r) { r.dense.entries["blk.1.attn_qkv.weight"].alt_form = kQ3K; }, no_room.c_str()},
      {"the first peer block refused", [](Rig&) { hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 1); },
       no_room.c_str()},
      {"a later block refused", [](Rig&) { hostcuda::inject_fault(hostcuda::FaultSite::device_alloc, 20); },
       no_room.c_str()},
      {"a refused staging", [](Rig&) { hostcuda::inject_fault(hostcuda::FaultSite::host_alloc, 4); }, no_room.c_str()},
      {"a planner that declined the split", [](Rig&) { q4::set_gdn_split_declined(true); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.tail_with_peer();
    c.spoil(rig);
    const std::string text = rig.set_up();
    hostcuda::clear_faults();
    q4::set_gdn_split_declined(false);
    if (*c.warning != '\0')
      EXPECT_NE(text.find(c.warning), std::string::npos) << text;
    else
      EXPECT_EQ(text, "");
    EXPECT_EQ(text.find("is split"), std::string::npos) << text;
    EXPECT_EQ(rig.engine->gdn_split, nullptr);
    EXPECT_EQ(rig.engine->gdn_kept_heads, 0);
    EXPECT_EQ(rig.engine->gdn_peer, -1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  // Without a peer card there is nothing to split.
  Rig rig;
  EXPECT_EQ(rig.set_up(), "");
  EXPECT_EQ(rig.engine->gdn_kept_heads, 0);
}

}  // namespace
}  // namespace gdn_split_cases
}  // namespace trevik::test
