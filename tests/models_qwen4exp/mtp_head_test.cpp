// The MTP draft head's step over its forms: the Q4_0 copy of its rows or of the whole vocabulary,
// the 2-bit screen, the packed proxy of 2560-wide rows (Q8_0, Q5_K, Q6_K), rows read from the
// main head through the id table, the int8 head's row list and the spec_log host copies, each
// pick held to a CPU model of the rows that form scores.
#include <cuda_fp16.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "models/qwen4exp/draft/mtp_drafter.h"
#include "platform/device_caches.h"
#include "platform/trace_settings.h"
#include "tests/support/device_vector.h"
#include "tests/support/temp_tree.h"

namespace q4 = trevik::models::qwen4exp;
namespace pack = trevik::pack;
namespace cpu = trevik::kernels::cpu;
template <class T>
using Dev = trevik::testing_support::DeviceVector<T>;

namespace mtp_head_test {

constexpr int kVocab = 320;

// One row leaning towards one activation column: its logit there is about `strength`.
struct Lean {
  int32_t row;
  float strength;
  int column;
};

// A main head of kVocab rows of `width` values in `type` (8, 13, 14; -1 the int8 rows): noise of
// standard deviation 0.3 / sqrt(width) in every logit, plus, for each lean, strength x the
// activation column / width in its row (the activation's values have a mean square of about 1).
struct MainHead {
  int32_t type = 8;
  int32_t width = 256;
  std::vector<uint8_t> bytes;
  std::vector<float> values;  // the rows as the head holds them (decoded), row-major
  q4::NativeHead head;
  pack::TensorMap tensors;
  MainHead(int32_t t, int32_t w, const std::vector<float>& x, const std::vector<Lean>& lean, uint32_t seed)
      : type(t), width(w) {
    std::mt19937 g(seed);
    std::normal_distribution<float> nd(0.f, 0.3f / std::sqrt(static_cast<float>(w)));
    std::vector<float> v(static_cast<size_t>(w) * kVocab);
    for (int32_t r = 0; r < kVocab; ++r)
      for (int32_t k = 0; k < w; ++k) v[static_cast<size_t>(r) * w + k] = nd(g);
    for (const Lean& l : lean)
      for (int32_t k = 0; k < w; ++k)
        v[static_cast<size_t>(l.row) * w + k] +=
            l.strength * x[static_cast<size_t>(l.column) * w + k] / static_cast<float>(w);
    values.resize(v.size());
    if (t == -1) {
      // n_vocab rows of int8 codes, then at the next 16 bytes one float scale per row.
      const size_t codes = static_cast<size_t>(w) * kVocab, at = (codes + 15) / 16 * 16;
      bytes.assign(at + 4 * kVocab, 0);
      for (int32_t r = 0; r < kVocab; ++r) {
        float a = 0;
        for (int32_t k = 0; k < w; ++k) a = std::max(a, std::fabs(v[static_cast<size_t>(r) * w + k]));
        const float d = a / 127.f;
        std::memcpy(&bytes[at + 4 * r], &d, 4);
        for (int32_t k = 0; k < w; ++k) {
          const int q = static_cast<int>(std::lround(v[static_cast<size_t>(r) * w + k] / d));
          bytes[static_cast<size_t>(r) * w + k] = static_cast<uint8_t>(static_cast<int8_t>(q));
          values[static_cast<size_t>(r) * w + k] = d * static_cast<float>(q);
        }
      }
      cudaMalloc(&head.w8a8, bytes.size());
      cudaMemcpy(head.w8a8, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
    } else {
      const auto* f = cpu::block_format(static_cast<cpu::ggml_type>(t));
      const size_t rb = cpu::block_row_bytes(static_cast<cpu::ggml_type>(t), static_cast<uint64_t>(w));
      bytes.resize(rb * kVocab);
      for (int32_t r = 0; r < kVocab; ++r) {
        f->from_float(&v[static_cast<size_t>(r) * w], &bytes[rb * r], w);
        f->to_float(&bytes[rb * r], &values[static_cast<size_t>(r) * w], w);
      }
      cudaMalloc(&head.weights, bytes.size());
      cudaMemcpy(head.weights, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
      head.bytes = bytes.size();
      head.type = static_cast<uint32_t>(t);
    }
    head.n_embd = w;
    head.n_vocab = kVocab;
    pack::TensorInfo info;
    info.name = "output.weight";
    info.type = t < 0 ? 8 : static_cast<uint32_t>(t);
    info.shape = {static_cast<uint64_t>(w), static_cast<uint64_t>(kVocab)};
    tensors.emplace(info.name, info);
  }
  ~MainHead() {
    cudaFree(head.w8a8);
    cudaFree(head.weights);
  }
};

// The activation: values q / 128 with every block of 32 holding a +-127, so that both the q8_1
// and the int8 quantizers hold it exactly (block scale 1 / 128, codes q).
std::vector<float> activation(int32_t width, int ncols, uint32_t seed) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd(0.f, 128.f);
  std::vector<float> x(static_cast<size_t>(width) * ncols);
  for (size_t i = 0; i < x.size(); ++i) {
    const float q = std::clamp(std::round(nd(g)), -126.f, 126.f);
    x[i] = (i % 32 == 7 ? (i % 64 == 7 ? 127.f : -127.f) : q) / 128.f;
  }
  return x;
}

// A Q4_0 copy of Q8_0 values (18 bytes a block of 32): the value of largest magnitude (sign
// kept, the first on ties) over -8 is the scale, in half precision; each value becomes
// min(15, trunc(v / d + 8.5)), value j and j + 16 sharing byte j.
std::vector<uint8_t> q40_bytes(const float* v, size_t n) {
  std::vector<uint8_t> out(n / 32 * 18);
  for (size_t b = 0; b < n / 32; ++b) {
    const float* x = v + 32 * b;
    float amax = 0, m = 0;
    for (int j = 0; j < 32; ++j)
      if (amax < std::fabs(x[j])) {
        amax = std::fabs(x[j]);
        m = x[j];
      }
    const float d = m / -8.f, id = d != 0.f ? 1.f / d : 0.f;
    const __half h = __float2half(d);
    std::memcpy(&out[18 * b], &h, 2);
    for (int j = 0; j < 16; ++j) {
      const int lo = std::min(15, static_cast<int>(static_cast<int8_t>(x[j] * id + 8.5f)));
      const int hi = std::min(15, static_cast<int>(static_cast<int8_t>(x[j + 16] * id + 8.5f)));
      out[18 * b + 2 + j] = static_cast<uint8_t>(lo | hi << 4);
    }
  }
  return out;
}

// The values of a Q4_0 copy of Q8_0 values.
std::vector<float> q40_values(const std::vector<float>& v) {
  const std::vector<uint8_t> q = q40_bytes(v.data(), v.size());
  std::vector<float> out(v.size());
  for (size_t b = 0; b < v.size() / 32; ++b) {
    __half h;
    std::memcpy(&h, &q[18 * b], 2);
    const float d = __half2float(h);
    for (int j = 0; j < 16; ++j) {
      out[32 * b + j] = d * static_cast<float>((q[18 * b + 2 + j] & 15) - 8);
      out[32 * b + 16 + j] = d * static_cast<float>((q[18 * b + 2 + j] >> 4) - 8);
    }
  }
  return out;
}

// A bare drafter of `width` over the main head: T = 2, its own stream and the head step's buffers.
struct Rig {
  trevik::test::TempTree tree;
  q4::MtpDrafter d;
  Dev<float> final_rows;
  Dev<uint8_t> act;
  Dev<int32_t> ids;
  Dev<float> probs;
  Rig(int32_t width, const std::vector<int32_t>& vocab_ids)
      : final_rows(static_cast<size_t>(width) * 2),
        act(static_cast<size_t>(width) / 32 * 36 * 2 + 64),
        ids(8, -7),
        probs(8, -1.f) {
    d.T = 2;
    d.g.hidden = width;
    d.g.hc_count = 1;
    d.q4head = 0;
    d.spec_log = 0;
    cudaStreamCreate(&d.stream);
    d.final_d = final_rows.p;
    d.q8_act = act.p;
    d.pick_ids = ids.p;
    d.pick_probs = probs.p;
    if (!vocab_ids.empty()) {
      std::string bytes(vocab_ids.size() * 4, '\0');
      std::memcpy(bytes.data(), vocab_ids.data(), bytes.size());
      tree.write("vocab", bytes);
      d.vocab_section = {tree.path("vocab"), 0, 0};
    }
  }
  ~Rig() { d.release(); }
  // The head step over c rows of x, recorded into a graph as the draft graphs record it; the
  // picks and their probabilities.
  bool step(const std::vector<float>& x, int c, std::vector<int32_t>& got_ids, std::vector<float>& got_probs,
            std::string& error) {
    cudaMemcpy(final_rows.p, x.data(), static_cast<size_t>(d.g.hidden) * c * 4, cudaMemcpyHostToDevice);
    d.flush_context_rows(d.stream);
    cudaStreamSynchronize(d.stream);
    if (cudaStreamBeginCapture(d.stream, cudaStreamCaptureModeThreadLocal) != cudaSuccess) return false;
    const bool recorded = d.record_head(c, error);
    cudaGraph_t graph = nullptr;
    if (cudaStreamEndCapture(d.stream, &graph) != cudaSuccess || !recorded) {
      if (graph) cudaGraphDestroy(graph);
      if (error.empty()) error = "capture failed";
      return false;
    }
    cudaGraphExec_t exec = nullptr;
    const bool made = cudaGraphInstantiate(&exec, graph, 0) == cudaSuccess;
    cudaGraphDestroy(graph);
    if (!made || cudaGraphLaunch(exec, d.stream) != cudaSuccess) {
      error = "graph failed";
      return false;
    }
    cudaStreamSynchronize(d.stream);
    cudaGraphExecDestroy(exec);
    got_ids = ids.get();
    got_probs = probs.get();
    got_ids.resize(static_cast<size_t>(c));
    got_probs.resize(static_cast<size_t>(c));
    return true;
  }
};

// The model of a pick: over the token ids the step scores, each logit in double from the rows
// as the form holds them, the best id and its softmax probability; also the runner-up's margin.
struct Pick {
  int32_t id = -1;
  double prob = 0, margin = 0;
  std::vector<double> logits;  // per scored id, in the order given
};
Pick model_pick(const std::vector<float>& rows, int32_t width, const std::vector<int32_t>& scored,
                const float* x) {
  Pick p;
  double best = -INFINITY, second = -INFINITY;
  for (int32_t id : scored) {
    double s = 0;
    if (id >= 0)
      for (int32_t k = 0; k < width; ++k)
        s += static_cast<double>(rows[static_cast<size_t>(id) * width + k]) * x[k];
    else
      s = -INFINITY;
    p.logits.push_back(s);
    if (s > best) {
      second = best;
      best = s;
      p.id = id;
    } else if (s > second) {
      second = s;
    }
  }
  double z = 0;
  for (double s : p.logits) z += std::exp(s - best);
  p.prob = 1 / z;
  p.margin = best - second;
  return p;
}

enum Form { kRows, kQ4Rows, kQ4Whole, kScreen, kProxy, kTop1, kInt8 };
struct Case {
  const char* name;
  int32_t type, width;
  int mode;     // "mtp_q4head"
  bool panels;  // the main head rewritten into bit planes
  int c;        // rows stepped
  int bank;
  bool context;  // 301 written as a context row first
  Form form;     // what the step is expected to read
};

// Every form of the head picks what a CPU model of the rows it scores picks. The draft
// vocabulary: 40 ascending base ids, then two added ids (an added tier); the context rows are
// ids the vocabulary lacks. Token 301 (a context row) leans most, 37 (added) next, 12 (base)
// third, so bank 0 picks 301 once it is a context row and 12 before; bank 1 picks 301 too, and
// without context rows 37.
void run_forms(const std::vector<Case>& cases) {
  std::vector<int32_t> vocab;
  for (int32_t i = 0; i < 40; ++i) vocab.push_back(3 * i);  // 0, 3, .., 117: 12 among them
  vocab.push_back(37);
  vocab.push_back(5);
  // Column 1 has best rows of its own: 250 (never scored by the reduced head) and base id 21.
  const std::vector<Lean> lean = {{301, 9.f, 0}, {37, 8.f, 0}, {12, 7.f, 0}, {250, 9.f, 1}, {21, 8.f, 1}};
  std::map<std::tuple<int32_t, int32_t, bool>, std::unique_ptr<MainHead>> heads;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const auto x2 = activation(k.width, 2, 11);
    const auto& x = x2;
    // One main head per type and width (the bit-plane case rewrites its own).
    auto& kept = heads[{k.type, k.width, k.panels}];
    if (!kept)
      kept = std::make_unique<MainHead>(k.type, k.width, x, lean,
                                        5u + static_cast<uint32_t>(k.width) + static_cast<uint32_t>(k.type));
    MainHead& m = *kept;
    if (k.panels) {
      std::string why;
      ASSERT_TRUE(m.head.build_planes(why)) << why;
      ASSERT_EQ(m.head.panels, 1);
    }
    Rig r(k.width, vocab);
    r.d.q4head = k.mode;
    std::string error;
    ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
    // Which forms the load built.
    EXPECT_EQ(r.d.q4_head != nullptr, k.form == kQ4Rows || k.form == kQ4Whole);
    EXPECT_EQ(r.d.screen != nullptr, k.form == kScreen || (k.mode == 3 && k.width == 3072));
    EXPECT_EQ(r.d.proxy != nullptr, k.width == 2560);
    EXPECT_EQ(r.d.rows_from_main,
              (k.type == 8 && k.width == 2560 && !k.panels) || k.type == 14 || k.type == -1);
    if (k.context) {
      const int32_t noted[] = {301};
      r.d.note_tokens(noted, 1);
    }
    r.d.bank = k.bank;
    std::vector<int32_t> ids;
    std::vector<float> probs;
    ASSERT_TRUE(r.step(x2, k.c, ids, probs, error)) << error;
    // The ids the step scores and the rows it reads them from.
    std::vector<int32_t> scored;
    if (r.d.head_n > 0) {
      const int64_t n = k.bank == 1 ? r.d.head_n : static_cast<int64_t>(r.d.proxy_n);
      scored.assign(r.d.head_table.begin(), r.d.head_table.begin() + n);
    } else {
      for (int32_t i = 0; i < kVocab; ++i) scored.push_back(i);
    }
    const bool q4 = k.form == kQ4Rows || k.form == kQ4Whole;
    if (q4) {
      // The Q4_0 copy, bit for bit: each head row's (an empty context slot holds the first id's
      // row, as gathered at the load), or each vocabulary row's.
      const int64_t n = k.form == kQ4Whole ? kVocab : r.d.head_n;
      const size_t row = static_cast<size_t>(k.width) / 32 * 18;
      std::vector<uint8_t> got(row * static_cast<size_t>(n)), want;
      cudaMemcpy(got.data(), r.d.q4_head, got.size(), cudaMemcpyDeviceToHost);
      for (int64_t i = 0; i < n; ++i) {
        const int32_t id = k.form == kQ4Whole
                               ? static_cast<int32_t>(i)
                               : (r.d.head_table[i] >= 0 ? r.d.head_table[i] : r.d.head_table[0]);
        const auto b = q40_bytes(&m.values[static_cast<size_t>(id) * k.width], static_cast<size_t>(k.width));
        want.insert(want.end(), b.begin(), b.end());
      }
      EXPECT_TRUE(got == want) << "the Q4_0 copy differs";
    }
    const std::vector<float> rows = q4 ? q40_values(m.values) : m.values;
    for (int c = 0; c < k.c; ++c) {
      const Pick want = model_pick(rows, k.width, scored, x2.data() + static_cast<size_t>(c) * k.width);
      // The model's best must stand clear of the rounding for the comparison to mean anything.
      ASSERT_GT(want.margin, 0.3) << "column " << c;
      EXPECT_EQ(ids[c], want.id) << "column " << c;
      // Exact logits leave float rounding of the products and of the pick's softmax over at most
      // 554 rows (seen: 1.4e-7): 1e-6. The screen and the proxy estimate the softmax sum over the
      // rows they do not rescore from those rows' 2-bit scores (seen: up to 1.2e-3): 5e-3.
      const double tol = k.form == kScreen || k.form == kProxy ? 5e-3 : 1e-6;
      EXPECT_NEAR(probs[c], want.prob, tol) << "column " << c;
    }
    if (k.c == 1 && k.form != kScreen && k.form != kQ4Whole) {
      // The expected pick: 301 when it is a scored row, else 37 in bank 1, else 12.
      const bool has301 = k.context || r.d.head_n == 0;
      EXPECT_EQ(ids[0], has301 ? 301 : (k.bank == 1 ? 37 : 12));
    }
  }
}

}  // namespace mtp_head_test

using namespace mtp_head_test;

// The forms of 256 values a row (Q4_0 rows and vocabulary, plain and int8 rows, screens asked at
// widths that take one or not) and the screen of 3072.
TEST(MtpDraftHead, EveryFormPicksAsTheModelOfItsRows) {
  run_forms({
      {"Q8_0 rows", 8, 256, 0, false, 2, 0, true, kRows},
      {"Q8_0 rows, bank 1 without context", 8, 256, 0, false, 1, 1, false, kRows},
      {"Q4_0 copy of the rows", 8, 256, 1, false, 2, 0, true, kQ4Rows},
      {"Q4_0 over the vocabulary", 8, 256, 2, false, 1, 0, false, kQ4Whole},
      {"screen of 3072", 8, 3072, 3, false, 1, 0, false, kScreen},
      {"screen of 3072, two rows", 8, 3072, 3, false, 2, 0, false, kRows},
      {"screen at 256: Q4_0 rows", 8, 256, 3, false, 1, 0, true, kQ4Rows},
      // The screen rescores plain Q8_0 rows: none over a head in bit planes, its rows in Q4_0.
      {"screen over bit planes: Q4_0 rows", 8, 2048, 3, true, 1, 0, true, kQ4Rows},
      {"int8 rows", -1, 256, 0, false, 2, 0, true, kInt8},
  });
}

// The forms of 2560 values a row: the packed proxies and the exact top-1 head.
TEST(MtpDraftHead, ProxyFormsPickAsTheModelOfTheirRows) {
  run_forms({
      {"Q8_0 2560 from the main head, proxy", 8, 2560, 0, false, 1, 0, true, kProxy},
      {"Q8_0 2560 from the main head, rows", 8, 2560, 0, false, 2, 0, true, kRows},
      {"Q8_0 2560 in bit planes, proxy", 8, 2560, 0, true, 1, 0, true, kProxy},
      {"Q5_K 2560 proxy", 13, 2560, 0, false, 1, 0, true, kProxy},
      {"Q5_K 2560 bank 1: exact top-1", 13, 2560, 0, false, 1, 1, false, kTop1},
      {"Q5_K 2560, mode 2 changes nothing", 13, 2560, 2, false, 2, 0, true, kRows},
      {"Q6_K 2560 proxy", 14, 2560, 0, false, 1, 0, false, kProxy},
      {"Q6_K 2560 rows", 14, 2560, 0, false, 2, 1, false, kRows},
  });
}

// With "spec_log" the head keeps a host copy of its id table (context rows included) and of each
// step's logits row at the step's slot; a one-row step then reads full logits, never the proxy.
TEST(MtpDraftHead, SpecLogKeepsTheTableAndEachStepsLogits) {
  std::vector<int32_t> vocab;
  for (int32_t i = 0; i < 40; ++i) vocab.push_back(3 * i);
  const auto x = activation(2560, 2, 3);
  MainHead m(8, 2560, x, {{301, 9.f, 0}, {12, 7.f, 0}}, 9);
  Rig r(2560, vocab);
  r.d.spec_log = 1;
  std::string error;
  ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
  ASSERT_NE(r.d.spec_log_rows, nullptr);
  EXPECT_EQ(r.d.spec_log_n, r.d.head_n);
  EXPECT_EQ(r.d.head_ids, r.d.head_table);
  const int32_t noted[] = {301, 7};
  r.d.note_tokens(noted, 2);
  r.d.head_slot = 1;
  std::vector<int32_t> ids;
  std::vector<float> probs;
  ASSERT_TRUE(r.step(x, 1, ids, probs, error)) << error;
  EXPECT_EQ(r.d.head_ids, r.d.head_table);
  EXPECT_EQ(r.d.head_ids[40], 301);
  EXPECT_EQ(r.d.head_ids[41], 7);
  std::vector<int32_t> scored(r.d.head_table.begin(),
                              r.d.head_table.begin() + static_cast<int64_t>(r.d.proxy_n));
  const Pick want = model_pick(m.values, 2560, scored, x.data());
  EXPECT_EQ(ids[0], 301);
  EXPECT_NEAR(probs[0], want.prob, 1e-6);  // exact logits: float rounding only (as above)
  const float* row = r.d.spec_log_rows + r.d.spec_log_n;
  for (size_t i = 0; i < scored.size(); ++i) {
    if (scored[i] < 0)
      EXPECT_EQ(row[i], -INFINITY) << i;
    else
      EXPECT_NEAR(row[i], want.logits[i], 1e-4 * std::max(1.0, std::fabs(want.logits[i]))) << i;
  }
  // A reset empties the host copy's context slots as it does the card's.
  r.d.reset_context_rows(nullptr, 0);
  EXPECT_EQ(r.d.head_ids[40], -1);
  EXPECT_EQ(r.d.head_ids, r.d.head_table);
}

// What the head still needs: the forms a mode adds, and nothing once loaded.
TEST(MtpDraftHead, HeadBytesCountTheCheaperForms) {
  std::vector<int32_t> vocab = {1, 2, 3, 4};
  {
    Rig r(256, vocab);
    r.d.q4head = 2;  // the whole vocabulary in Q4_0: 8 blocks of 18 bytes a row
    EXPECT_EQ(r.d.head_bytes(272, 8, 320), 320 * 2 * 4 + 320 * 8 * 18);
    r.d.q4head = 1;  // the head's rows and their Q4_0 copy, 4 ids and 512 context rows
    EXPECT_EQ(r.d.head_bytes(272, 8, 320), 320 * 2 * 4 + (272 + 8 * 18) * (4 + 512) + 16 + 4096);
    EXPECT_EQ(r.d.head_bytes(272, 13, 320), 320 * 2 * 4 + 272 * (4 + 512) + 16 + 4096);  // Q8_0 heads only
  }
  {
    Rig r(3072, vocab);
    r.d.q4head = 3;  // the screen of the whole vocabulary: 10 groups of 32 rows
    EXPECT_EQ(r.d.head_bytes(3264, 8, 320), 320 * 2 * 4 + 10 * (3072 / 64) * 640 + 10 * 40);
  }
  {
    // A Q8_0 head of 2560 is rewritten into bit planes at its load, so its rows are gathered; the
    // proxy as below.
    Rig r(2560, vocab);
    EXPECT_EQ(r.d.head_bytes(2720, 8, 320),
              320 * 2 * 4 + 2720 * (4 + 512) + 16 + 4096 + 17 * 25600 + 17 * 40);
  }
  {
    Rig r(2560, vocab);  // Q6_K rows shared; the proxy over the 4 base rows and 512 context rows
    EXPECT_EQ(r.d.head_bytes(2100, 14, 320), 320 * 2 * 4 + 16 + 4096 + 17 * 25600 + 17 * 40);
    MainHead m(14, 2560, activation(2560, 1, 1), {}, 2);
    std::string error;
    ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
    EXPECT_EQ(r.d.head_bytes(2100, 14, 320), 0);
  }
}

// Refused allocations: the forms' texts; a proxy or a spec_log copy that does not fit is dropped
// and the head goes on without it. A card without the cluster pick takes the greedy pass.
TEST(MtpDraftHead, RefusedFormsAndTheGreedyFallback) {
  namespace hc = trevik::hostcuda;
  std::vector<int32_t> vocab;
  for (int32_t i = 0; i < 40; ++i) vocab.push_back(3 * i);
  const std::vector<Lean> lean = {{301, 9.f, 0}, {12, 7.f, 0}};
  // The texts of the nth refused device allocation of a load, for n = 1.. until the load passes.
  const auto texts = [&](int32_t type, int32_t width, int mode, const std::vector<int32_t>& ids) {
    std::vector<std::string> seen;
    MainHead m(type, width, activation(width, 1, 1), lean, 4);  // the load reads it only
    for (int nth = 1; nth <= 12; ++nth) {
      Rig r(width, ids);
      r.d.q4head = mode;
      std::string error;
      testing::internal::CaptureStderr();
      hc::inject_fault(hc::FaultSite::device_alloc, nth);
      const bool ok = r.d.load_head(m.tensors, m.head, nullptr, error);
      hc::clear_faults();
      testing::internal::GetCapturedStderr();
      if (ok) break;
      if (seen.empty() || seen.back() != error) seen.push_back(error);
    }
    return seen;
  };
  using Texts = std::vector<std::string>;
  EXPECT_EQ(texts(8, 256, 2, vocab),
            (Texts{"mtp: the draft logits do not fit", "mtp: the Q4 proposal head does not fit",
                   "mtp: the draft head's argmax scratch does not fit"}));
  EXPECT_EQ(texts(8, 3072, 3, {}),
            (Texts{"mtp: the draft logits do not fit", "mtp: the draft head's screen does not fit",
                   "mtp: the draft head's argmax scratch does not fit"}));
  EXPECT_EQ(texts(8, 256, 1, vocab),
            (Texts{"mtp: the draft logits do not fit", "mtp: the draft head does not fit",
                   "mtp: the draft logits do not fit", "mtp: the Q4 proposal head does not fit",
                   "mtp: the draft head's argmax scratch does not fit"}));
  // The proxy (its codes or its records) refused: the load passes without it, and a one-row
  // step scores full logits instead.
  const auto x = activation(2560, 1, 2);
  MainHead m(8, 2560, x, lean, 4);
  int without = 0;
  for (int nth = 1; nth <= 12; ++nth) {
    Rig r(2560, vocab);
    std::string error;
    hc::inject_fault(hc::FaultSite::device_alloc, nth);
    const bool ok = r.d.load_head(m.tensors, m.head, nullptr, error);
    hc::clear_faults();
    if (!ok || r.d.proxy) continue;
    const int32_t noted[] = {301};
    r.d.note_tokens(noted, 1);
    std::vector<int32_t> ids;
    std::vector<float> probs;
    ASSERT_TRUE(r.step(x, 1, ids, probs, error)) << error;
    EXPECT_EQ(ids[0], 301) << nth;
    EXPECT_EQ(r.d.proxy_scales, nullptr);
    ++without;
  }
  EXPECT_EQ(without, 2);  // the codes' and the records' allocations
  {
    // The spec_log rows refused: no host copy of the logits, the proxy in use again.
    Rig r(2560, vocab);
    r.d.spec_log = 1;
    std::string error;
    hc::inject_fault(hc::FaultSite::host_alloc, 1);
    ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
    hc::clear_faults();
    EXPECT_EQ(r.d.spec_log_rows, nullptr);
    EXPECT_NE(r.d.proxy, nullptr);
  }
  // A card of compute capability 8.9 has no cluster pick: the greedy pass picks the same ids
  // with the same probabilities (a full softmax over the scored rows).
  hc::configure_cards("sm89");
  trevik::platform::reset_device_caches();
  {
    const auto x2 = activation(256, 2, 11);
    MainHead m(8, 256, x2, {{301, 9.f, 0}, {12, 7.f, 0}, {21, 8.f, 1}}, 6);
    Rig r(256, vocab);
    std::string error;
    ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
    std::vector<int32_t> ids;
    std::vector<float> probs;
    ASSERT_TRUE(r.step(x2, 2, ids, probs, error)) << error;
    std::vector<int32_t> scored(r.d.head_table.begin(),
                                r.d.head_table.begin() + static_cast<int64_t>(r.d.proxy_n));
    for (int c = 0; c < 2; ++c) {
      const Pick want = model_pick(m.values, 256, scored, x2.data() + 256 * c);
      EXPECT_EQ(ids[c], want.id) << c;
      EXPECT_NEAR(probs[c], want.prob, 1e-6) << c;  // exact logits, as above
    }
    EXPECT_EQ(ids[0], 12);
    EXPECT_EQ(ids[1], 21);
  }
  hc::configure_cards("");
  trevik::platform::reset_device_caches();
}

// "mtp_q4head" and "spec_log" are read once and kept; the head bytes read the setting while the
// drafter has not.
TEST(MtpDraftHead, SettingsAreReadOnce) {
  auto& exp = trevik::platform::trace_settings().exp;
  const auto saved = exp;
  exp["mtp_q4head"] = 2;
  exp["spec_log"] = 5;
  {
    Rig r(256, {1, 2, 3, 4});
    r.d.q4head = -1;
    r.d.spec_log = -1;
    EXPECT_EQ(r.d.head_bytes(272, 8, 320), 320 * 2 * 4 + 320 * 8 * 18);  // mode 2, not yet read
    EXPECT_EQ(r.d.q4head_mode(), 2);
    EXPECT_EQ(r.d.spec_log_mode(), 1);
    exp["mtp_q4head"] = 0;
    exp["spec_log"] = 0;
    EXPECT_EQ(r.d.q4head_mode(), 2);
    EXPECT_EQ(r.d.spec_log_mode(), 1);
  }
  exp = saved;
  q4::MtpDrafter fresh;
  EXPECT_EQ(fresh.q4head_mode(), 0);
  EXPECT_EQ(fresh.spec_log_mode(), 0);
}

// An int8 head reads every listed row: its row list holds the id table with each empty context
// slot reading the first id, kept with the table through flushes and resets.
TEST(MtpDraftHead, Int8RowListFollowsTheTable) {
  std::vector<int32_t> vocab;
  for (int32_t i = 0; i < 40; ++i) vocab.push_back(3 * i + 1);
  const auto x = activation(256, 1, 4);
  MainHead m(-1, 256, x, {{301, 9.f, 0}, {8, 8.f, 0}, {13, 6.f, 0}}, 3);
  Rig r(256, vocab);
  std::string error;
  ASSERT_TRUE(r.d.load_head(m.tensors, m.head, nullptr, error)) << error;
  ASSERT_NE(r.d.head_read_d, nullptr);
  const auto row_list = [&] {
    std::vector<int32_t> got(static_cast<size_t>(r.d.head_n));
    cudaStreamSynchronize(r.d.stream);
    cudaMemcpy(got.data(), r.d.head_read_d, got.size() * 4, cudaMemcpyDeviceToHost);
    return got;
  };
  const auto want_list = [&] {
    std::vector<int32_t> want = r.d.head_table;
    for (int32_t& id : want)
      if (id < 0) id = r.d.head_table[0];
    return want;
  };
  EXPECT_EQ(row_list(), want_list());
  const int32_t noted[] = {301};
  r.d.note_tokens(noted, 1);
  std::vector<int32_t> ids;
  std::vector<float> probs;
  ASSERT_TRUE(r.step(x, 1, ids, probs, error)) << error;
  EXPECT_EQ(ids[0], 301);
  EXPECT_EQ(row_list(), want_list());
  // A reset over a history of 8 then 13 (13 is in the vocabulary): 8 alone becomes a context row.
  const int32_t history[] = {8, 13};
  r.d.reset_context_rows(history, 2);
  ASSERT_TRUE(r.step(x, 1, ids, probs, error)) << error;
  EXPECT_EQ(ids[0], 8);
  EXPECT_EQ(r.d.head_table[40], 8);
  EXPECT_EQ(r.d.head_table[41], -1);
  EXPECT_EQ(row_list(), want_list());
}
