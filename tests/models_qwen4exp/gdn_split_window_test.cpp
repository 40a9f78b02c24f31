// Windows of GDN layers whose key heads are split over the main card and the tail's peer card:
// the peer card's persistent kernel computes its heads beside the window, the main card its kept
// heads, the front adds the peer's share in; over windows with commits the layers' output rows
// and, once the slice is home, the GDN states equal the whole mixer's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../kernels_experts/support.h"
#include "../kernels_gdn/gdn_reference.h"
#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/peer.h"
#include "kernels/gdn/gdn_commit.h"
#include "models/qwen4exp/state/native_state.h"
#include "models/qwen4exp/verify/dm_tail.h"
#include "models/qwen4exp/verify/gdn_split.h"
#include "models/qwen4exp/verify/verify_engine.h"
#include "models/qwen4exp/verify/window_builder.h"
#include "tests/support/emulated_cards.h"

namespace trevik::test {
namespace gdn_split_window_cases {
namespace {

namespace q4 = models::qwen4exp;
namespace tk = kernels;

// Width 2048, a = 4 key heads of 128 (b = 8 value heads), two GDN layers, Q4_K projections,
// capacity 4: with two equal cards the main card keeps key heads 0 and 1, the peer 2 and 3.
constexpr int kE = 2048, kA = 4, kB = 8, kS = 128, kK = 4, kC = kS * (kB + 2 * kA), kI = kB * kS, kF = 4;
constexpr int kL = 2, kQ4K = 12;
constexpr int64_t kStateFloats = int64_t{kB} * kS * kS + (kK - 1) * kC;

template <class T>
T* device(size_t n, const T* from = nullptr, int card = 0) {
  cudaSetDevice(card);
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, std::max<size_t>(n, 1) * sizeof(T)), cudaSuccess);
  if (from != nullptr)
    cudaMemcpy(p, from, n * sizeof(T), cudaMemcpyHostToDevice);
  else
    cudaMemset(p, 0, n * sizeof(T));
  cudaSetDevice(0);
  return static_cast<T*>(p);
}

template <class T>
std::vector<T> host(const T* p, size_t n) {
  std::vector<T> v(n);
  EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return v;
}

void* mapped(size_t bytes, void*& dev) {
  void* h = nullptr;
  EXPECT_EQ(cudaHostAlloc(&h, bytes, cudaHostAllocMapped | cudaHostAllocPortable), cudaSuccess);
  std::memset(h, 0, bytes);
  cudaHostGetDevicePointer(&dev, h, 0);
  return h;
}

uint32_t load(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }

struct Rig {
  std::string cards_path;
  std::unique_ptr<testing_support::ScopedCards> cards;
  std::vector<void*> owned;  // device blocks on the main card
  pack::DenseTensors dense;
  std::vector<std::unique_ptr<gdn_test::Layer>> layers;
  q4::NativeState whole, split;  // the same start state, run whole and split
  float *whole_states = nullptr, *split_states = nullptr;
  q4::VerifyEngine e;
  cudaStream_t stream = nullptr, peer_stream = nullptr;
  // The peer kernel's own blocks on the peer card.
  uint8_t* scratch = nullptr;
  uint32_t* ctrl = nullptr;
  float* peer_out = nullptr;
  int32_t* accepted = nullptr;
  void* accepted_dev = nullptr;

  template <class T>
  T* own(size_t n, const T* from = nullptr) {
    T* p = device<T>(n, from);
    owned.push_back(p);
    return p;
  }
  void put(const std::string& name, const void* p, uint64_t bytes, int32_t form) {
    pack::DenseTensor& t = dense.entries[name];
    t.address = reinterpret_cast<uint64_t>(p);
    t.bytes = bytes;
    if (form >= 0) {
      t.alt_form = form;
      t.alt_address = t.address;
    }
  }
  template <class T>
  void plain(const std::string& name, const std::vector<T>& v) {
    put(name, own<T>(v.size(), v.data()), v.size() * sizeof(T), -1);
  }
  void matrix(const std::string& name, int rows, int n_in, std::mt19937& g) {
    const std::vector<uint8_t> w = tk::test::weights(kQ4K, static_cast<size_t>(rows) * n_in / 256, g);
    put(name, own<uint8_t>(w.size(), w.data()), w.size(), kQ4K);
  }

  Rig() {
    cards_path = ::testing::TempDir() + "/gdn_split_window_cards.json";
    std::FILE* f = std::fopen(cards_path.c_str(), "w");
    std::fputs("[{\"model\": \"5090\", \"bus_width\": 256, \"mem_clock_mhz\": 1000},"
               " {\"model\": \"5090\", \"bus_width\": 256, \"mem_clock_mhz\": 1000}]",
               f);
    std::fclose(f);
    cards = std::make_unique<testing_support::ScopedCards>(cards_path);
    std::mt19937 g(7101);
    std::vector<float> start(static_cast<size_t>(kL * kStateFloats));
    for (int l = 0; l < kL; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      layers.push_back(std::make_unique<gdn_test::Layer>(kA, kB, kE, 300 + l));
      const gdn_test::Layer& G = *layers.back();
      plain(b + "ssm_alpha.weight", G.w_alpha);
      plain(b + "ssm_beta.weight", G.w_beta);
      plain(b + "ssm_conv1d.weight", G.conv_w);
      plain(b + "ssm_norm.weight", G.norm_w);
      plain(b + "ssm_dt.bias", G.dt_bias);
      plain(b + "ssm_a", G.ssm_a);
      matrix(b + "attn_qkv.weight", kC, kE, g);
      matrix(b + "attn_gate.weight", kI, kE, g);
      matrix(b + "ssm_out.weight", kE, kI, g);
      std::copy(G.state.begin(), G.state.end(), start.begin() + l * kStateFloats);
    }
    whole_states = own<float>(start.size(), start.data());
    split_states = own<float>(start.size(), start.data());
    for (q4::NativeState* s : {&whole, &split}) {
      s->gdn_first = 0;
      s->gdn_count = kL;
    }
    whole.gdn_states = whole_states;
    split.gdn_states = split_states;
    q4::StateGeometry& m = e.geometry;
    m.hidden = kE;
    m.layers = kL;
    m.attn_interval = 4;
    m.ssm_state = kS;
    m.ssm_groups = kA;
    m.ssm_heads = kB;
    m.conv_kernel = kK;
    m.conv_channels = kC;
    m.value_width = kI;
    m.experts = 8;  // the tail serves windows of a model with routed experts
    e.dense = &dense;
    e.state = &whole;
    e.capacity = kF;
    e.first_layer = 0;
    e.end_layer = kL;
    auto& p = e.pieces;
    p.mix_rows = own<float>(kF * kE);
    p.ffn_rows = own<float>(kF * kE);
    p.conv_in = own<float>(kL * kF * kC);
    p.conv_in_b = own<float>(kL * kF * kC);
    p.gdn_dt = own<float>(kL * kF * kB);
    p.gdn_dt_b = own<float>(kL * kF * kB);
    p.gdn_out = own<float>(kF * kI);
    p.gdn_out_b = own<float>(kF * kI);
    p.gdn_gates = own<float>(2 * kF * kB);
    p.act_q8 = own<uint8_t>(kF * kE / 32 * 36);
    EXPECT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    e.stream = stream;
  }

  // The tail with the peer card on CUDA1, its hand-off words and rows, then the split.
  std::string tail_and_split() {
    std::string error;
    q4::TailPeerView view;
    view.device = 1;
    if (!e.create_tail_tables(8, kL, &view, {}, error)) return error;
    auto* t = static_cast<q4::DmTail*>(e.tail);
    e.tail_tokens = kF;
    t->tokens = kF;
    t->rows_per_layer = int64_t{kE} * kF;
    t->q8_per_layer = int64_t{kF} * kE / 32 * 36;
    t->words_host = mapped(256, t->words_dev);
    t->q8_host = mapped(static_cast<size_t>(kL * t->q8_per_layer), t->q8_dev);
    t->plans_host = mapped(kL * sizeof(tk::DmHostPlan), t->plans_dev);
    cudaSetDevice(1);
    EXPECT_EQ(cudaStreamCreate(&peer_stream), cudaSuccess);
    cudaSetDevice(0);
    t->peer.stream = peer_stream;
    scratch = device<uint8_t>(static_cast<size_t>(tk::dm_peer_scratch_bytes(kE, 64)), nullptr, 1);
    ctrl = device<uint32_t>(16, nullptr, 1);
    peer_out = device<float>(kF * 2 * kE, nullptr, 1);
    accepted = static_cast<int32_t*>(mapped(64, accepted_dev));
    ::testing::internal::CaptureStderr();
    e.setup_gdn_split();
    const std::string text = ::testing::internal::GetCapturedStderr();
    return e.gdn_kept_heads == 2 ? std::string() : "no split: " + text;
  }

  // Waits (up to 20 s) for the peer's mixer share of layer l, then rings the layer's MoE step
  // of T rows, which has no entries.
  ::testing::AssertionResult answer_layer(int l, int T) {
    auto* words = static_cast<uint32_t*>(static_cast<q4::DmTail*>(e.tail)->words_host);
    const auto start = std::chrono::steady_clock::now();
    while (load(words + q4::kTailMixDoneWord) < static_cast<uint32_t>(l + 1)) {
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20))
        return ::testing::AssertionFailure() << "the peer never answered layer " << l;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    __atomic_store_n(words + q4::kTailBellWord, static_cast<uint32_t>(l + 1) | (static_cast<uint32_t>(T) << 16),
                     __ATOMIC_RELEASE);
    return ::testing::AssertionSuccess();
  }

  // Launches the peer card's kernel for one window: the stage's two ring slots, each a mixer
  // share and then a MoE step without entries.
  bool launch_peer() {
    auto* t = static_cast<q4::DmTail*>(e.tail);
    auto* words = static_cast<uint32_t*>(t->words_host);
    std::memset(words, 0, 256);
    tk::DmPeerArgs a{};
    a.host_plans = static_cast<const tk::DmHostPlan*>(t->plans_host);
    a.rows = static_cast<const uint8_t*>(t->q8_host);
    a.row_stride = t->q8_per_layer;
    a.doorbell = words + q4::kTailBellWord;
    a.done = words + q4::kTailDoneWord;
    a.out = peer_out;
    a.n_expert = 8;
    a.picks = 2;
    a.hidden = kE;
    a.width = 64;
    a.n_slots = kL;
    a.scratch = scratch;
    a.ctrl = ctrl;
    a.abort = reinterpret_cast<tk::DmAbortRecord*>(words + q4::kTailAbortWord);
    std::string error;
    if (!e.gdn_share_current(error)) return false;
    e.gdn_share_args(a);
    if (a.mix_rec == nullptr) return false;
    cudaSetDevice(1);
    const bool ok = tk::dec_moe_zero_words(ctrl, 16, peer_stream) && a.dec_moe_peer_launch(3, peer_stream, false);
    cudaSetDevice(0);
    return ok;
  }

  // Mixer input rows of window w, layer l (the same for the whole and the split run).
  static std::vector<float> rows_of(int w, int l, int T) {
    std::mt19937 r(static_cast<uint32_t>(900 + 10 * w + l));
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(T) * kE);
    for (auto& v : x) v = nd(r);
    return x;
  }

  // The commit of n rows of the window just run to the GDN states `states` on the main card.
  void commit_main(float* states, int n) {
    accepted[0] = n;
    tk::GdnCommitLayers c{};
    c.state = states;
    c.conv_rows = static_cast<const float*>(e.pieces.conv_in_b);
    c.raw_rows = static_cast<const float*>(e.pieces.conv_in);
    c.g_rows = static_cast<const float*>(e.pieces.gdn_dt);
    c.beta_rows = static_cast<const float*>(e.pieces.gdn_dt_b);
    c.state_stride = kStateFloats;
    c.row_stride = int64_t{kF} * kC;
    c.gate_stride = int64_t{kF} * kB;
    c.channels = kC;
    c.key_heads = kA;
    c.value_heads = kB;
    c.layers = kL;
    c.accepted = static_cast<const int32_t*>(accepted_dev);
    tk::gdn_commit_layers(c, stream, 32, 8);
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  }

  ~Rig() {
    cudaDeviceSynchronize();
    e.gdn_map = {};
    e.drop_tail();
    e.stream = nullptr;
    e.state = nullptr;
    e.dense = nullptr;
    e.pieces = {};
    cudaStreamDestroy(stream);
    cudaSetDevice(1);
    for (void* p : {static_cast<void*>(scratch), static_cast<void*>(ctrl), static_cast<void*>(peer_out)}) cudaFree(p);
    cudaSetDevice(0);
    for (void* p : owned) cudaFree(p);
    if (accepted != nullptr) cudaFreeHost(accepted);
    cards.reset();
    std::remove(cards_path.c_str());
  }
};

// Largest |a - b| over the largest |b|.
double rel_diff(const std::vector<float>& a, const std::vector<float>& b) {
  double d = 0, m = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    d = std::max(d, std::fabs(static_cast<double>(a[i]) - b[i]));
    m = std::max(m, std::fabs(static_cast<double>(b[i])));
  }
  return m > 0 ? d / m : d;
}

TEST(GdnSplitWindow, TheSplitMixerGivesTheWholeMixersRowsAndStatesOverWindowsWithCommits) {
  Rig rig;
  ASSERT_EQ(rig.tail_and_split(), "");
  q4::VerifyEngine& e = rig.e;
  // The owner sets the output gate after the set-up: the peer's share follows it.
  e.gate_silu = true;
  auto* words = static_cast<uint32_t*>(static_cast<q4::DmTail*>(e.tail)->words_host);
  std::string error;
  const int windows[2][2] = {{3, 2}, {2, 1}};  // rows of each window, rows it keeps
  for (int w = 0; w < 2; ++w) {
    SCOPED_TRACE("window " + std::to_string(w));
    const int T = windows[w][0], kept = windows[w][1];
    std::vector<std::vector<float>> whole_out(kL), split_out(kL);
    // The whole mixer on the main card.
    e.state = &rig.whole;
    {
      q4::WindowBuilder b(e, T, rig.stream, error);
      for (int l = 0; l < kL; ++l) {
        const std::vector<float> x = Rig::rows_of(w, l, T);
        cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
        ASSERT_TRUE(b.gdn_layer(l, false, false)) << error;
        ASSERT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
        whole_out[l] = host(static_cast<const float*>(e.pieces.ffn_rows), static_cast<size_t>(T) * kE);
      }
    }
    rig.commit_main(rig.whole_states, kept);
    // The split: the session's slice on the peer for the window, the peer's kernel beside it.
    e.state = &rig.split;
    ASSERT_TRUE(e.gdn_split_for_window(true, error)) << error;
    ASSERT_TRUE(e.split_window && e.state_on_peer);
    ASSERT_TRUE(rig.launch_peer());
    {
      q4::WindowBuilder b(e, T, rig.stream, error);
      ASSERT_TRUE(b.tail_on);
      for (int l = 0; l < kL; ++l) {
        const std::vector<float> x = Rig::rows_of(w, l, T);
        cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
        b.peer_mix_publish(l, true);
        ASSERT_TRUE(b.gdn_layer(l, true, true)) << error;
        b.peer_mix_join(l, true);
        // The peer answers the layer's mixer share, then the layer's (empty) MoE step.
        ASSERT_TRUE(rig.answer_layer(l, T));
        ASSERT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
        split_out[l] = host(static_cast<const float*>(e.pieces.ffn_rows), static_cast<size_t>(T) * kE);
      }
    }
    cudaSetDevice(1);
    ASSERT_EQ(cudaStreamSynchronize(rig.peer_stream), cudaSuccess);
    cudaSetDevice(0);
    EXPECT_EQ(words[q4::kTailAbortWord], 0u) << "the peer kernel aborted";
    // The output rows: the kept heads take the same projection and recurrence kernels as the
    // whole mixer, the peer's heads its own projection loops (the same int8 block products,
    // float sums in another order), and the output projection sums the two halves of each row
    // apart before adding them: a few float roundings of a row's size, about 1.5e-7 of the
    // rows' largest value here; 1e-6 leaves a margin of about seven and no more.
    for (int l = 0; l < kL; ++l) {
      SCOPED_TRACE("layer " + std::to_string(l));
      EXPECT_LT(rel_diff(split_out[l], whole_out[l]), 1e-6);
    }
    // The commit: the main card's kept heads, the peer's slice beside them.
    rig.commit_main(rig.split_states, kept);
    e.gdn_map.host = rig.accepted;
    e.gdn_map.dev = rig.accepted_dev;
    ASSERT_TRUE(e.commit_peer_slice(error)) << error;
  }
  // Home again: the split session's states are the whole session's.
  ASSERT_TRUE(e.gdn_split_for_window(false, error)) << error;
  EXPECT_FALSE(e.split_window);
  const std::vector<float> a = host(rig.split_states, static_cast<size_t>(kL * kStateFloats));
  const std::vector<float> b = host(rig.whole_states, static_cast<size_t>(kL * kStateFloats));
  // The states advance from those rows (the same roundings, about 1.5e-7): within 1e-6.
  EXPECT_LT(rel_diff(a, b), 1e-6);

  // A window that runs the mixers whole with the split set up (a batch window's way): the peer
  // gets the q8_1 rows without the float rows and only answers, nothing is added in, and the
  // rows are bit for bit those of the plain whole mixer over the same state.
  const int T = 2;
  std::vector<std::vector<float>> plain(kL), beside(kL);
  {
    q4::WindowBuilder b(e, T, rig.stream, error);
    for (int l = 0; l < kL; ++l) {
      const std::vector<float> x = Rig::rows_of(5, l, T);
      cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
      ASSERT_TRUE(b.gdn_layer(l, false, false)) << error;
      ASSERT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
      plain[l] = host(static_cast<const float*>(e.pieces.ffn_rows), static_cast<size_t>(T) * kE);
    }
  }
  auto* returned = static_cast<float*>(static_cast<q4::GdnSplit*>(e.gdn_split)->exchange_c_host);
  std::fill_n(returned, static_cast<size_t>(kF) * kE, 1e30f);
  ASSERT_TRUE(rig.launch_peer());
  {
    q4::WindowBuilder b(e, T, rig.stream, error);
    for (int l = 0; l < kL; ++l) {
      const std::vector<float> x = Rig::rows_of(5, l, T);
      cudaMemcpy(e.pieces.mix_rows, x.data(), x.size() * 4, cudaMemcpyHostToDevice);
      b.peer_mix_publish(l, false);
      ASSERT_TRUE(b.gdn_layer(l, true, false)) << error;
      b.peer_mix_join(l, false);
      ASSERT_TRUE(rig.answer_layer(l, T));
      ASSERT_EQ(cudaStreamSynchronize(rig.stream), cudaSuccess);
      beside[l] = host(static_cast<const float*>(e.pieces.ffn_rows), static_cast<size_t>(T) * kE);
    }
  }
  cudaSetDevice(1);
  ASSERT_EQ(cudaStreamSynchronize(rig.peer_stream), cudaSuccess);
  cudaSetDevice(0);
  for (int l = 0; l < kL; ++l)
    EXPECT_EQ(std::memcmp(beside[l].data(), plain[l].data(), plain[l].size() * 4), 0) << "layer " << l;
  size_t written = 0;
  for (int i = 0; i < kF * kE; ++i) written += returned[i] != 1e30f;
  EXPECT_EQ(written, 0u) << "the peer computed a share nobody asked for";
}

}  // namespace
}  // namespace gdn_split_window_cases
}  // namespace trevik::test
