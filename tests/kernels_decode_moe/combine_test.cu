// The expert combine kernels against a CPU model of their arithmetic, and the waiting forms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "../support/device_vector.h"
#include "kernels/decode_moe/combine.h"
#include "platform/mapped_word.h"

namespace {

namespace tk = trevik::kernels;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

float flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0f, x) : x; }
float mul_ftz(float a, float b) { return flush(flush(a) * flush(b)); }
float fma_ftz(float a, float b, float c) { return flush(std::fmaf(flush(a), flush(b), flush(c))); }
float add_ftz(float a, float b) { return flush(flush(a) + flush(b)); }

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

std::vector<float> values(size_t n, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> d(0.0f, 1.0f);
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = d(g);
  // Signed zeros and subnormals, which the flushing arithmetic treats differently.
  if (n > 8) {
    v[1] = -0.0f;
    v[3] = 1e-40f;
    v[5] = -3e-39f;
  }
  return v;
}

// out[t][c] = sum_k rows(t, k)[c] w[t][k] (+ addend), in the kernels' order and rounding.
std::vector<float> model(int tokens, int n, int width, const std::vector<float>& rows, const std::vector<float>& w,
                         const float* addend, const float* gate, const std::vector<int>* kinds = nullptr) {
  std::vector<float> out(static_cast<size_t>(tokens * width));
  for (int t = 0; t < tokens; ++t)
    for (int c = 0; c < width; ++c) {
      float acc = 0;
      for (int k = 0; k < n; ++k) {
        float v = rows[static_cast<size_t>((t * n + k) * width + c)];
        if (kinds && ((*kinds)[t * n + k] == 0 || (*kinds)[t * n + k] == 1)) v = 0.0f + v;
        const float wk = w[static_cast<size_t>(t * n + k)];
        acc = k == 0 ? mul_ftz(v, wk) : fma_ftz(v, wk, acc);
      }
      if (addend) {
        float add = addend[t * width + c];
        if (gate) add = add * gate[t];
        acc = add_ftz(acc, add);
      }
      out[static_cast<size_t>(t * width + c)] = acc;
    }
  return out;
}

void expect_bits(const std::vector<float>& want, const std::vector<float>& got) {
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bits(want[i]), bits(got[i])) << "value " << i;
}

TEST(NativeMoeCombine, OneAndSeveralTokensMatchTheModelBitForBit) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  struct Case {
    int tokens, n, width;
    bool addend;
  } cases[] = {{1, 1, 300, true}, {1, 15, 257, false}, {1, 8, 2048, true}, {3, 8, 520, true}, {2, 2, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens, n " << c.n << ", width " << c.width);
    const auto rows = values(static_cast<size_t>(c.tokens * c.n * c.width), 1);
    const auto w = values(static_cast<size_t>(c.tokens * c.n), 2);
    const auto add = values(static_cast<size_t>(c.tokens * c.width), 3);
    Dev<float> dr(rows), dw(w), da(add), out(static_cast<size_t>(c.tokens * c.width), 9.0f);
    if (c.tokens == 1)
      tk::native_moe_combine(dr.p, dw.p, c.addend ? da.p : nullptr, out.p, c.width, c.n, s);
    else
      tk::native_moe_combine_multi(dr.p, dw.p, c.addend ? da.p : nullptr, out.p, c.width, c.n, c.tokens, s);
    expect_bits(model(c.tokens, c.n, c.width, rows, w, c.addend ? add.data() : nullptr, nullptr), out.get());
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(NativeMoeCombine, RefusesBadArgumentsWithTheirTexts) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  Dev<float> rows(64), w(4), a(16), out(16);
  const std::string basic = "native MoE combine requires a stream, positive width and 1..15 experts";
  const std::string spans = "native MoE combine requires aligned spans and disjoint output";
  struct Case {
    const float *rows, *w, *add;
    float* out;
    int64_t width, n;
    cudaStream_t stream;
    const std::string* text;
  } cases[] = {
      {rows.p, w.p, a.p, out.p, 16, 4, nullptr, &basic},
      {rows.p, w.p, a.p, out.p, 2147483648LL, 4, s, &basic},
      {rows.p, w.p, a.p, out.p, 16, 16, s, &basic},
      {rows.p, w.p, a.p, out.p, 0, 4, s, &basic},
      {rows.p, w.p, a.p, a.p + 8, 16, 4, s, &spans},   // out overlaps the addend
      {rows.p, w.p, a.p, rows.p + 40, 16, 4, s, &spans},  // out overlaps the rows
      {rows.p, w.p, nullptr, nullptr, 16, 4, s, &spans},
      {reinterpret_cast<const float*>(reinterpret_cast<const char*>(rows.p) + 2), w.p, a.p, out.p, 16, 4, s, &spans},
  };
  for (const auto& c : cases) {
    try {
      tk::native_moe_combine(c.rows, c.w, c.add, c.out, c.width, c.n, c.stream);
      ADD_FAILURE() << "accepted: " << *c.text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(*c.text, e.what());
    }
  }
  EXPECT_THROW(tk::native_moe_combine_multi(rows.p, w.p, nullptr, out.p, 16, 4, 0, s), std::invalid_argument);
  CUDA_OK(cudaStreamDestroy(s));
}

// A decode-window layer: device, peer and CPU rows chosen by kind; the mapped buffers let the
// test play the peer card and the CPU pool while the combine runs.
struct Window {
  int tokens, n, width;
  std::vector<int> kinds;
  std::vector<float> dev, peer, cpu, w, shared, gate, chosen;
  Dev<float> d_dev, d_cpu_dummy, d_w, d_shared, d_gate, d_out;
  Dev<tk::DmPlan> plan;
  float* peer_map = nullptr;
  float* cpu_map = nullptr;
  uint32_t* words = nullptr;  // peer done, CPU done, gate word

  static tk::DmPlan make_plan(const std::vector<int>& kinds) {
    tk::DmPlan p{};
    for (size_t e = 0; e < kinds.size(); ++e) {
      p.kind[e] = kinds[e];
      p.n_peer += kinds[e] >= 2;
      p.n_cpu += kinds[e] < 0;
    }
    return p;
  }
  Window(int tokens_, int n_, int width_, std::vector<int> kinds_, uint32_t seed)
      : tokens(tokens_), n(n_), width(width_), kinds(std::move(kinds_)),
        dev(values(static_cast<size_t>(tokens * n * width), seed)),
        peer(values(dev.size(), seed + 1)), cpu(values(dev.size(), seed + 2)),
        w(values(static_cast<size_t>(tokens * n), seed + 3)), shared(values(static_cast<size_t>(tokens * width), seed + 4)),
        gate(values(static_cast<size_t>(tokens), seed + 5)), d_dev(dev), d_cpu_dummy(1), d_w(w), d_shared(shared),
        d_gate(gate), d_out(static_cast<size_t>(tokens * width), 5.0f), plan(1, make_plan(kinds)) {
    chosen.resize(dev.size());
    for (int e = 0; e < tokens * n; ++e)
      for (int c = 0; c < width; ++c) {
        const size_t i = static_cast<size_t>(e * width + c);
        chosen[i] = kinds[e] >= 2 ? peer[i] : kinds[e] < 0 ? cpu[i] : dev[i];
      }
    cudaHostAlloc(reinterpret_cast<void**>(&peer_map), dev.size() * 4, cudaHostAllocMapped);
    cudaHostAlloc(reinterpret_cast<void**>(&cpu_map), dev.size() * 4, cudaHostAllocMapped);
    cudaHostAlloc(reinterpret_cast<void**>(&words), 16, cudaHostAllocMapped);
    std::memset(words, 0, 16);
    const uint32_t s = tk::kDmPeerSentinel;
    for (size_t i = 0; i < dev.size(); ++i) std::memcpy(peer_map + i, &s, 4);
    std::memset(cpu_map, 0xFF, dev.size() * 4);
  }
  ~Window() {
    cudaFreeHost(peer_map);
    cudaFreeHost(cpu_map);
    cudaFreeHost(words);
  }
  // The peer card's rows land word by word while a polling combine reads them.
  void land_peer() {
    for (size_t i = 0; i < peer.size(); ++i)
      trevik::platform::mapped_store_relaxed(reinterpret_cast<uint32_t*>(peer_map) + i, bits(peer[i]));
    trevik::platform::mapped_fence();
  }
  void land_cpu() {
    std::memcpy(cpu_map, cpu.data(), cpu.size() * 4);
    trevik::platform::mapped_fence();
  }
  void set(int word, uint32_t v) { __atomic_store_n(words + word, v, __ATOMIC_RELEASE); }
  uint32_t get(int word) { return __atomic_load_n(words + word, __ATOMIC_ACQUIRE); }
  std::vector<float> want(bool with_shared, bool with_gate) const {
    return model(tokens, n, width, chosen, w, with_shared ? shared.data() : nullptr,
                 with_shared && with_gate ? gate.data() : nullptr, &kinds);
  }
};

std::vector<int> kinds_for(int tokens, int n, uint32_t seed, bool peers, bool cpus) {
  std::mt19937 g(seed);
  std::vector<int> options = {0, 1};
  if (peers) options.insert(options.end(), {2, 3, 4});
  if (cpus) options.push_back(-1);
  std::vector<int> k(static_cast<size_t>(tokens * n));
  for (auto& x : k) x = options[g() % options.size()];
  return k;
}

TEST(DecMoeCombine, EveryFormMatchesTheModelOnceRowsHaveLanded) {
  struct Case {
    int tokens, n, width;
    bool peer_word, pdl, poll, gate_cpu, shared, gate;
  } cases[] = {
      {2, 11, 64, false, false, false, false, true, true},   // more than 10 entries: general kernel
      {3, 4, 130, false, true, false, false, true, false},   // width not a multiple of 4: general kernel
      {2, 8, 96, true, false, false, false, true, true},     // words given: general kernel waits
      {1, 1, 512, false, false, false, false, true, true},   // four-column, plain
      {4, 10, 1028, false, true, false, false, false, false},  // four-column, after a wait kernel
      {3, 8, 256, false, true, true, false, true, true},     // four-column, polling peer rows
      {2, 8, 520, false, false, true, true, true, true},     // four-column, gate on the CPU word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tokens << " tokens, n " << c.n << ", width " << c.width);
    Window win(c.tokens, c.n, c.width, kinds_for(c.tokens, c.n, static_cast<uint32_t>(c.width), true, true), 7);
    cudaStream_t s;
    CUDA_OK(cudaStreamCreate(&s));
    const uint32_t seq = 9;
    // The CPU rows always land before the combine may read them; the peer rows too unless polled.
    // A polling combine also ends once the peer done word (word 0) reaches seq: that word is set
    // only after its rows have landed, or the combine could end before the query below.
    win.land_cpu();
    if (!c.poll) win.land_peer();
    if (c.peer_word || !c.gate_cpu) {
      if (!c.poll) win.set(0, seq);
      win.set(1, seq);
    }
    tk::dec_moe_combine(win.d_dev.p, win.peer_map, win.cpu_map, win.plan.p, win.d_w.p, c.shared ? win.d_shared.p : nullptr,
                        win.d_out.p, c.width, c.n, c.tokens, c.peer_word ? win.words : nullptr,
                        c.peer_word ? win.words + 1 : nullptr, seq, s, c.pdl,
                        c.poll ? win.words : nullptr, c.gate_cpu ? win.words + 1 : nullptr,
                        c.gate_cpu ? win.words + 2 : nullptr, c.gate ? win.d_gate.p : nullptr);
    if (c.poll) {
      EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s)) << "peer rows still armed";
      win.land_peer();
      if (c.peer_word || !c.gate_cpu) win.set(0, seq);
    }
    if (c.gate_cpu) win.set(1, seq);
    CUDA_OK(cudaStreamSynchronize(s));
    expect_bits(win.want(c.shared, c.gate), win.d_out.get());
    if (c.poll)
      for (size_t i = 0; i < win.peer.size(); ++i)
        if (win.kinds[i / static_cast<size_t>(c.width)] >= 2) {
          ASSERT_EQ(tk::kDmPeerSentinel, bits(win.peer_map[i])) << "re-armed " << i;
        }
    if (c.gate_cpu) {
      EXPECT_EQ(seq, win.get(2));
    }
    CUDA_OK(cudaStreamDestroy(s));
  }
}

TEST(DecMoeCombine, APeerValueEqualToTheSentinelWaitsForTheDoneWord) {
  Window win(1, 4, 128, {2, 0, 2, 1}, 21);
  win.peer[5] = __builtin_bit_cast(float, tk::kDmPeerSentinel);  // a row that really holds the pattern
  win.chosen[5] = win.peer[5];
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  win.land_peer();
  tk::dec_moe_combine(win.d_dev.p, win.peer_map, win.cpu_map, win.plan.p, win.d_w.p, nullptr, win.d_out.p, 128, 4, 1,
                      nullptr, nullptr, 3, s, true, win.words, nullptr, nullptr, nullptr);
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
  win.set(0, 3);
  CUDA_OK(cudaStreamSynchronize(s));
  const auto out = win.d_out.get();
  const auto want = win.want(false, false);
  for (int c = 0; c < 128; ++c) {
    if (c == 5) {
      EXPECT_TRUE(std::isnan(out[c])) << c;  // the pattern itself is a NaN and carries into the sum
    } else {
      EXPECT_EQ(bits(want[c]), bits(out[c])) << c;
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
}

TEST(DecMoeCombine, GateWordOrdersBlocksBehindTheCpuWait) {
  struct Case {
    bool cpu, peer;
    uint32_t while_waiting;
  } cases[] = {{true, false, 9u | 0x80000000u}, {false, true, 0}, {true, true, 9u | 0x80000000u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpu << c.peer);
    std::vector<int> kinds(16, 0);
    if (c.cpu) kinds[3] = kinds[12] = -1;
    if (c.peer) kinds[5] = 2;
    Window win(2, 8, 1024, kinds, 31);
    win.land_cpu();
    cudaStream_t s;
    CUDA_OK(cudaStreamCreate(&s));
    tk::dec_moe_combine(win.d_dev.p, win.peer_map, win.cpu_map, win.plan.p, win.d_w.p, win.d_shared.p, win.d_out.p,
                        1024, 8, 2, nullptr, nullptr, 9, s, false, win.words, win.words + 1, win.words + 2,
                        nullptr);
    if (c.cpu) {
      while (win.get(2) != c.while_waiting) {
      }
      EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));
      win.set(1, 9);
    }
    if (c.peer) win.land_peer();
    CUDA_OK(cudaStreamSynchronize(s));
    EXPECT_EQ(9u, win.get(2));
    expect_bits(win.want(true, false), win.d_out.get());
    CUDA_OK(cudaStreamDestroy(s));
  }
}

TEST(DecMoeCombine, RefusesBadArguments) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreate(&s));
  Dev<float> f(64);
  Dev<tk::DmPlan> plan(1);
  Dev<uint32_t> words(4);
  struct Case {
    int64_t width, n;
    int tokens;
    bool stream, pdl, cpu_done, peer_done, gate;
  } cases[] = {
      {64, 4, 1, false, false, false, false, false}, {0, 4, 1, true, false, false, false, false},
      {64, 16, 1, true, false, false, false, false}, {64, 4, 0, true, false, false, false, false},
      {64, 4, 1, true, true, true, true, true},      {64, 4, 1, true, false, true, false, true},
      {64, 4, 1, true, false, true, true, false},
  };
  for (const auto& c : cases) {
    try {
      tk::dec_moe_combine(f.p, f.p, f.p, plan.p, f.p, nullptr, f.p, c.width, c.n, c.tokens, nullptr, nullptr, 1,
                          c.stream ? s : nullptr, c.pdl, c.peer_done ? words.p : nullptr,
                          c.cpu_done ? words.p + 1 : nullptr, c.gate ? words.p + 2 : nullptr, nullptr);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ("dec_moe_combine requires a stream, width, 1..15 experts, tokens", e.what());
    }
  }
  CUDA_OK(cudaStreamDestroy(s));
}

}  // namespace

#undef CUDA_OK
