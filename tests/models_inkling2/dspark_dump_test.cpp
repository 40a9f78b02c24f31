// The DSpark drafter's diagnostic dump through `trevik generate --diag-dump FOLDER --spec 8` on
// the random tiny pack with the drafter: "dspark.bin" holds a 'C' record for every range of
// features taken, with its positions and features, and a 'B' record for every block, whose exact
// logits are the CPU model's of the head over the record's own final rows, the ring row of the
// features before the block and the record's drafts; the closing line counts what the file holds,
// and a line names each draft the exact head would have picked otherwise. A folder that cannot be
// written gives the warning and the program drafts on: the same ids and the same drafts as the
// dumping run (whose blocks run without graphs). Two program runs of some 10 CPU-s each: a block
// and its verifying window are the fewest that show the dump, and the undumped run the least
// that shows the same ids.
#include <gtest/gtest.h>

#include <cuda_fp16.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "models/inkling2/pack.h"
#include "pack/load_conversions.h"
#include "pack/load_plan.h"
#include "platform/file.h"
#include "tests/models_inkling2/drafter_test_util.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/pack_copy.h"
#include "tests/support/temp_tree.h"

namespace trevik::models::inkling2::dspark_dump {
namespace {

namespace pg = tools::packgen;
constexpr int kW = 2304;

// ---- the file ----

struct Marked {  // a 'C' record
  int64_t position = 0;
  int32_t rows = 0;
  std::vector<float> features;  // rows x 4 features x 2304
  size_t order = 0;             // its place among all records
};
struct Dumped {  // a 'B' record
  int64_t position = 0;
  int32_t token = 0;
  int32_t rows = 0;
  std::vector<float> final_rows;  // 8 x 2304
  std::vector<float> logits;      // rows x vocabulary
  std::vector<int32_t> drafts;
  std::vector<float> probs;
  size_t order = 0;
};

// Decodes the whole file; false with where it stopped.
bool decode(const std::string& bytes, int64_t vocab, std::vector<Marked>& marks, std::vector<Dumped>& blocks,
            std::string& why) {
  size_t at = 0, order = 0;
  const auto take = [&](void* out, size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(out, bytes.data() + at, n);
    at += n;
    return true;
  };
  while (at < bytes.size()) {
    const char tag = bytes[at++];
    if (tag == 'C') {
      Marked m;
      m.order = order++;
      if (!take(&m.position, 8) || !take(&m.rows, 4) || m.rows <= 0 || m.rows > 4096) {
        why = "a short or bad 'C' head at byte " + std::to_string(at);
        return false;
      }
      m.features.resize(static_cast<size_t>(m.rows) * 4 * kW);
      if (!take(m.features.data(), m.features.size() * 4)) {
        why = "a short 'C' record";
        return false;
      }
      marks.push_back(std::move(m));
    } else if (tag == 'B') {
      Dumped b;
      b.order = order++;
      if (!take(&b.position, 8) || !take(&b.token, 4) || !take(&b.rows, 4) || b.rows < 1 || b.rows > 7) {
        why = "a short or bad 'B' head at byte " + std::to_string(at);
        return false;
      }
      b.final_rows.resize(8 * kW);
      b.logits.resize(static_cast<size_t>(b.rows) * static_cast<size_t>(vocab));
      b.drafts.resize(static_cast<size_t>(b.rows));
      b.probs.resize(static_cast<size_t>(b.rows));
      if (!take(b.final_rows.data(), b.final_rows.size() * 4) || !take(b.logits.data(), b.logits.size() * 4) ||
          !take(b.drafts.data(), b.drafts.size() * 4) || !take(b.probs.data(), b.probs.size() * 4)) {
        why = "a short 'B' record";
        return false;
      }
      blocks.push_back(std::move(b));
    } else {
      why = "an unknown record tag at byte " + std::to_string(at - 1);
      return false;
    }
  }
  return true;
}

// ---- the head's CPU model ----

// The drafter head's weights as the pack holds them.
struct HeadWeights {
  std::vector<double> fuse;         // 4 rows of 4 softmax weights
  std::vector<double> markov_norm;  // 2304
  std::vector<double> markov_rows;  // [vocabulary][256]
  std::vector<double> rnn;          // [768][5120]: state, token row, hidden part, context part
  std::vector<double> rnn_bias;     // 768
  std::vector<double> out_w;        // [2304][256]
  std::vector<double> out_bias;     // 2304
  std::vector<int8_t> head_codes;   // [vocabulary][2304], the target head as Q8_0
  std::vector<double> head_scales;  // [vocabulary][72]
  int64_t vocab = 0;
  double eps = 0, softcap = 0;
};

double bf16_value(const uint8_t* p) {
  uint16_t b;
  std::memcpy(&b, p, 2);
  return drafter_test::bf2f(b);
}
double half_value(float x) { return __half2float(__float2half_rn(x)); }

bool read_head_weights(const std::string& path, HeadWeights& w, std::string& error) {
  InklingPack pack;
  if (!InklingPack::read(path, pack, error)) return false;
  const pack::TensorMap& t = pack.geometry.tensors;
  const int fd = platform::file_open_read(path);
  const auto bytes = [&](const std::string& name, uint64_t want, std::vector<uint8_t>& out) {
    const auto it = t.find(name);
    if (it == t.end() || it->second.bytes != want) {
      error = name + ": not in the pack or not " + std::to_string(want) + " bytes";
      return false;
    }
    out.resize(want);
    return platform::file_read_exact_at(fd, out.data(), want, it->second.offset);
  };
  const auto f32 = [&](const std::string& name, uint64_t n, std::vector<double>& out) {
    std::vector<uint8_t> b;
    if (!bytes(name, 4 * n, b)) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) {
      float f;
      std::memcpy(&f, b.data() + 4 * i, 4);
      out[i] = f;
    }
    return true;
  };
  const auto bf16 = [&](const std::string& name, uint64_t n, std::vector<double>& out) {
    std::vector<uint8_t> b;
    if (!bytes(name, 2 * n, b)) return false;
    out.resize(n);
    for (uint64_t i = 0; i < n; ++i) out[i] = bf16_value(b.data() + 2 * i);
    return true;
  };
  const uint64_t V = static_cast<uint64_t>(pack.geometry.n_vocab);
  std::vector<uint8_t> head_bf16;
  const bool ok = f32("dspark.fuse_weight", 16, w.fuse) && f32("dspark.markov.dflare_norm.weight", kW, w.markov_norm) &&
                  bf16("dspark.markov.w1.weight", V * 256, w.markov_rows) &&
                  bf16("dspark.markov.rnn.weight", 768 * 5120, w.rnn) && f32("dspark.markov.rnn.bias", 768, w.rnn_bias) &&
                  bf16("dspark.markov.out.weight", kW * 256, w.out_w) && f32("dspark.markov.out.bias", kW, w.out_bias) &&
                  bytes("output.weight", V * kW * 2, head_bf16);
  platform::file_close(fd);
  if (!ok) return false;
  for (int r = 0; r < 4; ++r) {
    double* x = w.fuse.data() + 4 * r;
    const double m = *std::max_element(x, x + 4);
    double sum = 0;
    for (int i = 0; i < 4; ++i) sum += std::exp(x[i] - m);
    for (int i = 0; i < 4; ++i) x[i] = std::exp(x[i] - m) / sum;
  }
  std::vector<uint8_t> q8(V * 72 * 34);
  pack::convert_chunk(static_cast<uint8_t>(core::LoadConversion::bf16_to_q8_0), head_bf16.data(), head_bf16.size(),
                      q8.data());
  w.head_codes.resize(V * kW);
  w.head_scales.resize(V * 72);
  for (uint64_t b = 0; b < V * 72; ++b) {
    uint16_t h;
    std::memcpy(&h, q8.data() + 34 * b, 2);
    w.head_scales[b] = __half2float(__ushort_as_half(h));
    std::memcpy(w.head_codes.data() + 32 * b, q8.data() + 34 * b + 2, 32);
  }
  w.vocab = static_cast<int64_t>(V);
  w.eps = pack.geometry.dspark_rms_eps;
  w.softcap = pack.geometry.logit_softcap;
  return true;
}

// The exact logits of every draft of a block (rows x vocabulary) from the record's final rows and
// drafts and the features of the position before the block: the ring row (their fourth fused
// feature, normed), the Markov step from a zero state over the previous token's row, the head
// input (the drafted row, the output bias and the Markov output's product) rounded to 8-bit codes
// a 32-value block as the engine rounds it, the head's Q8_0 rows against it and the soft cap. In
// double where the engine sums in float.
std::vector<double> expected_logits(const HeadWeights& w, const Dumped& b, const std::vector<float>& before) {
  const int64_t V = w.vocab;
  std::vector<double> ring(kW, 0.0);
  for (int s = 0; s < 4; ++s)
    for (int i = 0; i < kW; ++i) ring[i] += w.fuse[12 + s] * before[static_cast<size_t>(s) * kW + i];
  double ss = 0;
  for (double v : ring) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / kW + w.eps);
  for (int i = 0; i < kW; ++i) ring[i] *= inv * w.markov_norm[i];
  std::vector<double> ctx(768);
  for (int g = 0; g < 768; ++g) {
    const double* row = w.rnn.data() + static_cast<size_t>(g) * 5120 + 2816;
    for (int i = 0; i < kW; ++i) ctx[g] += row[i] * ring[i];
  }
  std::vector<double> m(256, 0.0), out(static_cast<size_t>(b.rows) * V);
  int32_t previous = b.token;
  for (int j = 0; j < b.rows; ++j) {
    const float* f = b.final_rows.data() + static_cast<size_t>(j + 1) * kW;
    std::vector<double> pre(768), y(256), h(kW);
    for (int g = 0; g < 768; ++g) {
      const double* row = w.rnn.data() + static_cast<size_t>(g) * 5120;
      double s = 0;
      for (int k = 0; k < 256; ++k) s += row[k] * m[k] + row[256 + k] * w.markov_rows[static_cast<size_t>(previous) * 256 + k];
      for (int i = 0; i < kW; ++i) s += row[512 + i] * f[i];
      pre[g] = s + ctx[g] + w.rnn_bias[g];
    }
    for (int u = 0; u < 256; ++u) {
      const double z = 1.0 / (1.0 + std::exp(-pre[u]));
      m[u] = z * m[u] + (1 - z) * std::tanh(pre[256 + u]);
      y[u] = std::tanh(pre[512 + u]);
    }
    for (int o = 0; o < kW; ++o) {
      double s = 0;
      for (int k = 0; k < 256; ++k) s += w.out_w[static_cast<size_t>(o) * 256 + k] * y[k];
      h[o] = s + (f[o] + w.out_bias[o]);
    }
    std::vector<int8_t> q(kW);
    std::vector<double> step(72);
    for (int blk = 0; blk < 72; ++blk) {
      float a = 0.0f;
      for (int e = 0; e < 32; ++e) a = std::max(a, std::fabs(static_cast<float>(h[32 * blk + e])));
      const float d = a / 127.0f;
      step[blk] = half_value(d);
      for (int e = 0; e < 32; ++e) {
        const float hd = d > 0 ? static_cast<float>(h[32 * blk + e]) / d : 0.0f;
        q[32 * blk + e] = static_cast<int8_t>(std::clamp(std::trunc(hd + std::copysign(0.5f, hd)), -127.0f, 127.0f));
      }
    }
    for (int64_t r = 0; r < V; ++r) {
      double logit = 0;
      for (int blk = 0; blk < 72; ++blk) {
        const int8_t* c = w.head_codes.data() + static_cast<size_t>(r) * kW + 32 * blk;
        int32_t dot = 0;
        for (int e = 0; e < 32; ++e) dot += c[e] * q[32 * blk + e];
        logit += w.head_scales[static_cast<size_t>(r) * 72 + blk] * step[blk] * dot;
      }
      if (w.softcap > 0) logit = w.softcap * std::tanh(logit / w.softcap);
      out[static_cast<size_t>(j) * V + r] = logit;
    }
    previous = b.drafts[static_cast<size_t>(j)];
  }
  return out;
}

// ---- the runs ----

const char* const kPrompt = "5,17,300,42";
// The dumped exact logits against the model's (soft-capped at 30). The engine sums in float the
// Markov gates' 5,120 products, the head input's 256 and the head's 72 block products that the
// model sums in double; through this pack's random drafter weights the logits settle within 4e-5 of
// the model's (observed, with the target's attention conditioned too), and an 8-bit code of the
// head input rounded the other way at a near tie would move a logit by a code's weight, which the
// soft cap flattens for the saturated ones. The bound is 1e-3: another final row, ring row, Markov
// state or draft's head input moves the logits by whole units.
constexpr double kLogitTolerance = 1e-3;

struct DraftLogBlock {
  long long position = 0;
  int last = 0;
  std::vector<int32_t> ids;
  std::vector<double> probs;
};
std::vector<DraftLogBlock> draft_log(const std::string& text) {
  std::vector<DraftLogBlock> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string tag;
    DraftLogBlock b;
    words >> tag >> b.position >> b.last;
    if (tag != "D") continue;
    for (std::string pair; words >> pair;) {
      const size_t slash = pair.find('/');
      b.ids.push_back(std::stoi(pair.substr(0, slash)));
      b.probs.push_back(std::stod(pair.substr(slash + 1)));
    }
    out.push_back(std::move(b));
  }
  return out;
}

class DsparkDiagDump : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("dspark.trevik");
    pg::PackSpec described;
    const bool ok = test::pack_copy(
        "inkling2-random-ff32-sharp-dspark",
        [&]() -> const pg::PackSpec& {
          test::Inkling2PackSpec spec;
          spec.random_tensors = true;
          spec.expert_ff = 32;
          spec.dspark_drafter = true;
          described = test::inkling2_pack_spec(spec);
          test::condition_random_weights(described);
          test::condition_attention(described);
          test::sharpen_head(described);
          return described;
        },
        path_, error_);
    if (ok) read_head_weights(path_, weights_, error_);
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  // `trevik generate` of the prompt and 2 greedy ids with a drafter of 8, the dump in `folder`.
  static test::RunResult generate(const std::string& folder, const std::string& draft_log_path) {
    return test::run_program({TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", kPrompt, "--max-new", "2",
                              "--max-context", "8192", "--spec", "8", "--draft-log", draft_log_path, "--diag-dump",
                              folder},
                             tree_->path(""));
  }

  static test::TempTree* tree_;
  static std::string path_, error_;
  static HeadWeights weights_;
};
test::TempTree* DsparkDiagDump::tree_ = nullptr;
std::string DsparkDiagDump::path_;
std::string DsparkDiagDump::error_;
HeadWeights DsparkDiagDump::weights_;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(DsparkDiagDump, RecordsTheBlocksAndDraftsOnWithoutAFolder) {
  tree_->mkdir("dump");
  const test::RunResult run = generate(tree_->path("dump"), tree_->path("dumped.log"));
  ASSERT_EQ(run.code, 0) << run.err;
  const std::vector<int32_t> ids = test::printed_ids(run.out);
  ASSERT_EQ(ids.size(), 2u) << run.out;
  const std::vector<DraftLogBlock> logged = draft_log(test::slurp(tree_->path("dumped.log")));
  ASSERT_GE(logged.size(), 1u);

  std::vector<Marked> marks;
  std::vector<Dumped> blocks;
  std::string why;
  ASSERT_TRUE(decode(test::slurp(tree_->path("dump/dspark.bin")), weights_.vocab, marks, blocks, why)) << why;

  // The marks: the prompt's ranges and each window's, from position 0 on without a gap.
  ASSERT_FALSE(marks.empty());
  EXPECT_EQ(marks[0].position, 0);
  for (size_t i = 1; i < marks.size(); ++i)
    EXPECT_LE(marks[i].position, marks[i - 1].position + marks[i - 1].rows) << "mark " << i;
  int64_t end = 0;
  for (const Marked& m : marks) end = std::max(end, m.position + m.rows);
  EXPECT_EQ(end, 4 + static_cast<int64_t>(ids.size()) - 1 + 7) << "the prompt, then a window verifying a block";

  // A record a block the draft log shows (fewer than 24 here), with its drafts.
  ASSERT_EQ(blocks.size(), logged.size());
  int64_t drafts = 0, differ = 0;
  for (size_t k = 0; k < blocks.size(); ++k) {
    SCOPED_TRACE("block " + std::to_string(k));
    const Dumped& b = blocks[k];
    EXPECT_EQ(b.position, logged[k].position);
    EXPECT_EQ(b.token, logged[k].last);
    ASSERT_EQ(b.rows, 7);
    EXPECT_EQ(b.drafts, logged[k].ids);
    // The draft log prints the probabilities to 3 decimals.
    for (int j = 0; j < b.rows; ++j) EXPECT_NEAR(b.probs[j], logged[k].probs[j], 0.0005 + 1e-7) << j;
    // The features of the position before the block: the last mark before it that holds it.
    const Marked* held = nullptr;
    for (const Marked& m : marks)
      if (m.order < b.order && m.position <= b.position - 1 && b.position - 1 < m.position + m.rows) held = &m;
    ASSERT_NE(held, nullptr);
    const std::vector<float> before(held->features.begin() + (b.position - 1 - held->position) * 4 * kW,
                                    held->features.begin() + (b.position - held->position) * 4 * kW);
    const std::vector<double> want = expected_logits(weights_, b, before);
    const int64_t V = weights_.vocab;
    for (int j = 0; j < b.rows; ++j) {
      int outside = 0;
      double worst = 0;
      for (int64_t r = 0; r < V; ++r) {
        const double miss = std::fabs(b.logits[static_cast<size_t>(j * V + r)] - want[static_cast<size_t>(j * V + r)]);
        outside += miss > kLogitTolerance;
        worst = std::max(worst, miss);
      }
      EXPECT_EQ(outside, 0) << "draft " << j << ": " << outside << " logits off, by up to " << worst;
      const float* row = b.logits.data() + static_cast<size_t>(j) * V;
      const int32_t best = static_cast<int32_t>(std::max_element(row, row + V) - row);
      ++drafts;
      if (best != b.drafts[static_cast<size_t>(j)]) {
        ++differ;
        const size_t at = run.err.find("--diag-dump: block at " + std::to_string(b.position) + " draft " +
                                       std::to_string(j) + ": screened " +
                                       std::to_string(b.drafts[static_cast<size_t>(j)]) + " (logit ");
        ASSERT_NE(at, std::string::npos) << j;
        const std::string line = run.err.substr(at, run.err.find('\n', at) - at);
        EXPECT_NE(line.find("), exact " + std::to_string(best) + " (logit "), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(count_of(run.err, "--diag-dump: block at "), static_cast<size_t>(differ)) << run.err;
  EXPECT_NE(run.err.find("trevik inkling2: --diag-dump: " + std::to_string(drafts) + " drafts, " +
                         std::to_string(differ) + " screened picks differ from the exact head's"),
            std::string::npos)
      << run.err;

  // A folder that is a file: the warning, no dump, and the same ids and drafts.
  tree_->write("not-a-folder", "x");
  const std::string bad = tree_->path("not-a-folder");
  const test::RunResult plain = generate(bad, tree_->path("plain.log"));
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_NE(plain.err.find("trevik inkling2: warning: --diag-dump: cannot write " + bad + "/dspark.bin"),
            std::string::npos)
      << plain.err;
  EXPECT_EQ(plain.err.find("screened picks differ"), std::string::npos) << plain.err;
  EXPECT_EQ(test::printed_ids(plain.out), ids);
  const std::vector<DraftLogBlock> plain_logged = draft_log(test::slurp(tree_->path("plain.log")));
  ASSERT_EQ(plain_logged.size(), logged.size());
  for (size_t k = 0; k < logged.size(); ++k) {
    EXPECT_EQ(plain_logged[k].position, logged[k].position) << k;
    EXPECT_EQ(plain_logged[k].ids, logged[k].ids) << k;
    EXPECT_EQ(plain_logged[k].probs, logged[k].probs) << k;
  }
}

}  // namespace
}  // namespace trevik::models::inkling2::dspark_dump
