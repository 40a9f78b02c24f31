// `trevik --serve` with a drafter, over the pipe: on the full-weight pack with both drafter
// sections, a GEN of a prompt gives the reference forward pass's greedy ids. Each row of the table
// starts the engine once; the MTP row's engine also serves a sampled request with a penalty window
// and goes on serving. Then the serve loop in this process on the conditioned dense pack with each
// drafter: the log-probabilities it prints for the draws of its drafted windows held to the
// followed reference, and the drafts its drafter made to the drafter's reference. (Generate's
// drafted runs of both drafters are held to the undrafted run's ids by the drafted full-pack tests;
// the log-probabilities a server prints for its undrafted draws are held to the followed reference
// on the conditioned pack, full_pack_moe_test.cpp.)
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/dflash2_model.h"
#include "../support/pipe_client.h"
#include "../support/qwen4exp/forward_ref.h"
#include "../support/qwen4exp/greedy_check.h"
#include "../support/qwen4exp_pack.h"
#include "../support/temp_tree.h"
#include "model/serve_entry.h"
#include "models/qwen4exp/draft/dflash_capture.h"
#include "models/qwen4exp/draft/mtp_capture.h"
#include "models/qwen4exp/kernels/hc_fp8_mix.h"
#include "models/qwen4exp/run_engine.h"
#include "platform/trace_settings.h"
#include "program/serve/session_runtime.h"
#include "tests/models_qwen4exp/dflash_follow.h"
#include "tests/models_qwen4exp/dflash_pack.h"
#include "tests/models_qwen4exp/full_pack_drafts.h"
#include "tests/models_qwen4exp/mtp_follow.h"
#include "tests/models_qwen4exp/qwen4exp_fixture.h"
#include "tests/support/follow_engine.h"
#include "tests/support/pack_copy.h"

namespace trevik::test {
namespace serve_drafted_pipe_cases {
namespace {

class ServeDraftedPipe : public StageTest {
 protected:
  TempTree tree_;
};

std::string ids_text(const std::vector<int32_t>& ids) {
  std::string s;
  for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
  return s;
}

// A served GEN: its T ids, and the drafts kept and proposed of its DONE line (-1 each without one).
struct Served {
  std::vector<int32_t> ids;
  std::string end;
  long long accepted = -1, proposed = -1;
};

Served gen(PipeClient& engine, const std::string& line) {
  Served r;
  engine.send(line + "\n");
  std::string got;
  while (engine.read_line(got, 60000)) {
    if (got.rfind("T ", 0) == 0) r.ids.push_back(std::stoi(got.substr(2)));
    if (got.rfind("ERR", 0) == 0) {
      r.end = got;
      break;
    }
    if (got.rfind("DONE ", 0) == 0) {
      r.end = got;
      // DONE generated prompt prompt_ms gen_ms finish accepted proposed ...
      std::istringstream f(got.substr(5));
      long long generated = 0, prompt = 0;
      double prompt_ms = 0, gen_ms = 0;
      std::string finish;
      f >> generated >> prompt >> prompt_ms >> gen_ms >> finish >> r.accepted >> r.proposed;
      break;
    }
  }
  return r;
}

struct DrafterRow {
  const char* drafter;
  int32_t spec;
  const char* serve_line;  // the served solo windows' drafter line
  // Whether the served windows must carry drafts. The served window length is the draft-length
  // tuner's pick from the drafter's own probabilities; those of this untrained MTP layer are low
  // enough that it keeps every served window at one row, so that row holds the ids beside a
  // drafter that drafts after every window but is never verified.
  bool served_drafts;
  // Whether the engine also serves a sampled request with a penalty window, then the prompt again.
  bool sampled_request;
};

// The drafts of these untrained drafters are rarely right, so the ids are the windows' own; a
// draft-confidence scale of 0 keeps every window the tuner lengthens drafting. The reference's
// tie tolerance is the plain pack's (1e-2: the engine's fp32 sums, FP8 hyper-connection read and
// fast exponentials are not modelled); the drafter sections leave the target's weights as they
// are.
TEST_F(ServeDraftedPipe, EachDrafterServesTheReferencesIds) {
  const std::string pack = tree_.path("drafters.trevik");
  std::string error;
  ASSERT_TRUE(pack_copy("drafters", full_pack_drafts::drafters_description, pack, error)) << error;
  const qwen4exp_ref::Forward f(qwen4exp_full_description(), qwen4exp_ref::Shape{});
  // Three ids a request (each window costs about a second): with DFlash 2 the windows after the
  // first carry the drafts the one before left.
  const std::vector<int32_t> prompt = {7, 22};  // each prompt row costs a window's share too
  const int32_t max_new = 3;
  // The pack names no end-of-text id: one past the vocabulary, which no draw gives.
  const int32_t eos = 64;
  const DrafterRow rows[] = {
      {"mtp", 2, "trevik serve: solo windows draft with the MTP draft layer (windows of up to 2 rows)",
       false, true},
      {"dflash2", 4, "trevik serve: solo windows draft with the DFlash 2 drafter (windows of up to 4 rows)",
       true, false},
  };
  for (const DrafterRow& k : rows) {
    SCOPED_TRACE(std::string(k.drafter) + " --spec " + std::to_string(k.spec));
    const std::vector<std::string> drafting = {"--drafter",      k.drafter, "--spec", std::to_string(k.spec),
                                               "--suffix-draft", "0",       "--exp",  "cum_scale=0"};
    PipeClient engine;
    std::vector<std::string> serve = {TREVIK_ENGINE_BIN, "--serve",           "--model",       pack,
                                      "--eos-ids",       std::to_string(eos), "--max-running", "1"};
    serve.insert(serve.end(), drafting.begin(), drafting.end());
    ASSERT_TRUE(engine.start(serve, tree_.path(std::string("serve_") + k.drafter + ".err")));
    const std::vector<std::string> head = engine.read_through("READY", 60000);
    ASSERT_FALSE(head.empty()) << engine.err();
    ASSERT_EQ(head.back().rfind("READY", 0), 0u) << engine.err();
    const Served got = gen(engine, "GEN " + std::to_string(max_new) + " " + ids_text(prompt));
    ASSERT_EQ(got.end.rfind("DONE ", 0), 0u) << got.end << engine.err();
    ASSERT_EQ(got.ids.size(), static_cast<size_t>(max_new)) << got.end << engine.err();
    qwen4exp_ref::expect_reference_ids(f, prompt, got.ids, 64, 1e-2);
    EXPECT_LE(got.accepted, got.proposed) << got.end;
    if (k.served_drafts) {
      EXPECT_GT(got.proposed, 0) << got.end;
    }
    if (k.sampled_request) {
      // A sampled request with a penalty window draws over its rows' histories (once it ended
      // the engine at its first window); the engine goes on serving: the prompt's greedy request
      // gives its first id again. Both continue the slot's conversation, so the prompt is not
      // read again (each window here costs about a second).
      const Served sampled =
          gen(engine, "GEN 1 temperature=0.8 seed=5 penalty_last_n=16 penalty_repeat=1.3 penalty_freq=0.4 "
                      "penalty_present=0.6 " + ids_text(prompt));
      EXPECT_EQ(sampled.end.rfind("DONE ", 0), 0u) << sampled.end << engine.err();
      EXPECT_EQ(sampled.ids.size(), 1u) << sampled.end;
      for (const int32_t id : sampled.ids) EXPECT_TRUE(id >= 0 && id < 64) << id;
      const Served again = gen(engine, "GEN 1 " + ids_text(prompt));
      ASSERT_EQ(again.end.rfind("DONE ", 0), 0u) << again.end << engine.err();
      EXPECT_EQ(again.ids, std::vector<int32_t>{got.ids[0]});
    }
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0) << engine.err();
    EXPECT_NE(engine.err().find(k.serve_line), std::string::npos) << engine.err();
  }
}


// The serve loop (`trevik --serve`'s, program::serve::run_serve) in this process on the sessions of
// a start with `o`, reading `requests` from a pipe: the start's exit code and what it wrote to
// standard output and standard error. `at_entry` runs once the sessions are up, before the first
// request is read. (The engine's captures of its drafts and reads are this process's memory: a
// child's are out of a test's reach.)
struct InProcess {
  int code = -1;
  std::string out, err;
};
InProcess serve_in_process(models::qwen4exp::Options& o, const std::string& requests,
                           const std::function<void()>& at_entry) {
  InProcess r;
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "no pipe for the requests";
    return r;
  }
  // The requests fit the pipe's buffer; its write end stays open until the loop has quit, since
  // the end of the input stops a request still running.
  EXPECT_EQ(::write(fds[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  model::set_serve_entry([&](model::CommonOptions& c, const pack::PackFile* p, const model::ModelAdapter& a,
                             model::LoadedSessions& loaded) -> int {
    at_entry();
    return program::serve::run_serve(c, p, a, loaded, fds[0]);
  });
  std::vector<core::GpuCard> gpus;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  r.code = models::qwen4exp::run_engine(o, gpus, models::qwen4exp::generate::family_stages());
  r.out = testing::internal::GetCapturedStdout();
  r.err = testing::internal::GetCapturedStderr();
  model::set_serve_entry(nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
  return r;
}

constexpr int64_t kVocab = 64;

// A served GEN with logprobs=64 as its lines show it: each draw's id (its T line) and the
// log-probability of every id of the test vocabulary (its P line: the draw and its 64
// alternatives), and the DONE line's drafts kept and proposed.
struct Draws {
  std::vector<int32_t> ids, firsts;
  std::vector<std::vector<double>> printed;
  std::string done;
  long long accepted = -1, proposed = -1;
};
Draws draws_of(const std::string& out) {
  Draws d;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("P ", 0) == 0) {
      std::istringstream words(line.substr(2));
      int32_t id = -1;
      double lp = 0;
      words >> id >> lp;
      d.firsts.push_back(id);
      std::vector<double> row(kVocab, NAN);
      std::string pair;
      while (words >> pair) {
        const size_t colon = pair.find(':');
        const int32_t v = colon == std::string::npos ? -1 : std::stoi(pair.substr(0, colon));
        if (v >= 0 && v < kVocab) row[static_cast<size_t>(v)] = std::stod(pair.substr(colon + 1));
      }
      d.printed.push_back(std::move(row));
    } else if (line.rfind("T ", 0) == 0) {
      d.ids.push_back(std::stoi(line.substr(2)));
    } else if (line.rfind("DONE ", 0) == 0 || line.rfind("ERR", 0) == 0) {
      d.done = line;
      if (line.rfind("DONE ", 0) != 0) break;
      // DONE generated prompt prompt_ms gen_ms finish accepted proposed ...
      std::istringstream f(line.substr(5));
      long long generated = 0, prompt = 0;
      double prompt_ms = 0, gen_ms = 0;
      std::string finish;
      f >> generated >> prompt >> prompt_ms >> gen_ms >> finish >> d.accepted >> d.proposed;
    }
  }
  return d;
}

// The reference's log-probabilities of the rows of a run (FollowedRows' logits, each row's log of
// the sum of its exponentials taken off), each over the row's `scales[r]`: an Oracle of
// follow_engine for rows the engine shows as log-probabilities only.
class FollowedLogprobs {
 public:
  FollowedLogprobs(const qwen4exp_ref::Forward& f, std::vector<int32_t> ids, size_t first, std::vector<double> scales)
      : rows_(f, std::move(ids), first, scales, kVocab), scales_(std::move(scales)) {}
  std::vector<double> run() {
    std::vector<double> r = rows_.run();
    for (size_t k = 0; k * kVocab < r.size(); ++k) {
      double* row = r.data() + k * kVocab;
      const double scale = scales_.at(k);
      double top = -HUGE_VAL, sum = 0;
      for (int64_t v = 0; v < kVocab; ++v) top = std::max(top, row[v] * scale);
      for (int64_t v = 0; v < kVocab; ++v) sum += std::exp(row[v] * scale - top);
      const double lse = top + std::log(sum);
      for (int64_t v = 0; v < kVocab; ++v) row[v] = (row[v] * scale - lse) / scale;
    }
    return r;
  }
  const std::vector<NearTie>& near_ties() const { return rows_.near_ties(); }
  void flip(int64_t index) { rows_.flip(index); }
  int64_t flipped() const { return rows_.flipped(); }
  int64_t flip_index(int64_t k) const { return rows_.flip_index(k); }

 private:
  qwen4exp_ref::FollowedRows rows_;
  std::vector<double> scales_;
};

// The served draws of a drafted run (`d`, after `prompt`) held to the reference forward pass
// teacher-forced by the draws' ids, the engine's side of the windows' FP8 reads `side` taken and
// the near ties left followed over all the rows at once (follow_engine over FollowedLogprobs).
// The engine's rows hold at kRowBound of their largest logit where the qwen4exp checks read them
// (full_pack_moe_test.cpp, drafter_reference_test.cpp); a draw's printed log-probability is its
// logit less the log of the sum of exponentials (L), which moves by no more than the largest logit
// does, so each lies within twice that of the reference's; beside it kPrinted, the
// log-probabilities' own roundings as the undrafted pipe check states them (L's single-precision
// exponentials, the difference rounded to single precision, six printed decimals: 1.2e-6 in
// all). So each draw's 64 log-probabilities are held at 2 kRowBound + kPrinted over the row's
// largest logit (the reference's: the engine prints no logit), its id is the reference's best, and
// the reference's top two lie at least ten times that bound apart. `seen` gets the largest
// difference over a row's largest logit, the narrowest top-two gap over its row's bound, the
// tightest and loosest bounds, the near ties taken and the draws held.
struct DrawFigures {
  double worst = 0, narrowest = HUGE_VAL, tightest = HUGE_VAL, loosest = 0;
  int ties = 0, draws = 0;
};
void expect_draws_follow(const qwen4exp_ref::Forward& f, const qwen4exp_ref::EngineSide& side,
                         const std::vector<int32_t>& prompt, const Draws& d, DrawFigures& seen) {
  constexpr double kRowBound = 1e-6;
  constexpr double kPrinted = 1.2e-6;
  ASSERT_EQ(d.printed.size(), d.ids.size());
  ASSERT_EQ(d.firsts, d.ids) << "each P line's draw is its T line's id";
  std::vector<int32_t> ids = prompt;
  ids.insert(ids.end(), d.ids.begin(), d.ids.end() - 1);
  const size_t first = prompt.size() - 1;
  f.take_engine_side(&side);
  // Each row's scale: the largest logit of the reference's row, no tie taken (the engine prints
  // no logit of its own).
  const std::vector<double> plain = f.logits(ids);
  ASSERT_EQ(plain.size(), ids.size() * kVocab);
  std::vector<double> scales, bounds;
  std::vector<float> got;
  double tightest = HUGE_VAL;
  for (size_t k = 0; k < d.ids.size(); ++k) {
    double top = 0;
    for (int64_t v = 0; v < kVocab; ++v) top = std::max(top, std::fabs(plain[(first + k) * kVocab + v]));
    scales.push_back(top > 0 ? top : 1.0);
    bounds.push_back(2 * kRowBound + kPrinted / scales.back());
    tightest = std::min(tightest, bounds.back());
    for (int64_t v = 0; v < kVocab; ++v) {
      const double lp = d.printed[k][static_cast<size_t>(v)];
      ASSERT_TRUE(std::isfinite(lp)) << "draw " << k << " prints no log-probability of id " << v;
      got.push_back(static_cast<float>(lp / scales.back()));
    }
  }
  FollowedLogprobs oracle(f, ids, first, scales);
  const std::function<std::vector<double>(FollowedLogprobs&)> run = [](FollowedLogprobs& o) { return o.run(); };
  int ties = 0;
  const std::vector<double> want = follow_engine(oracle, run, got.data(), tightest, &ties, true);
  print_side_counts(f.side_counts());
  f.take_engine_side(nullptr);
  ASSERT_EQ(want.size(), got.size());
  for (size_t k = 0; k < d.ids.size(); ++k) {
    SCOPED_TRACE("draw " + std::to_string(k) + " (position " + std::to_string(first + k) + ")");
    const double* r = want.data() + k * kVocab;
    double worst = 0;
    for (int64_t v = 0; v < kVocab; ++v) worst = std::max(worst, std::fabs(got[k * kVocab + v] - r[v]));
    const auto [best, second] = qwen4exp_ref::top_two(r, kVocab);
    EXPECT_LE(worst, bounds[k]);
    EXPECT_EQ(d.ids[k], best);
    EXPECT_GE(r[best] - r[second], 10 * bounds[k]);
    seen.worst = std::max(seen.worst, worst);
    seen.narrowest = std::min(seen.narrowest, (r[best] - r[second]) / bounds[k]);
    seen.tightest = std::min(seen.tightest, bounds[k]);
    seen.loosest = std::max(seen.loosest, bounds[k]);
  }
  seen.ties += ties;
  seen.draws += static_cast<int>(d.ids.size());
}

// One drafter's served run: its pack (the conditioned dense pack's copy under that pack's name and
// `suffix`), its --spec and the serve loop's drafter line.
struct HeldDrafter {
  const char* drafter;
  int32_t spec;
  const char* suffix;
  const tools::packgen::PackSpec& (*describe)();
  const char* serve_line;
};

// The serve loop in this process (serve_in_process) on the conditioned dense pack (gains near
// 1 / sqrt(fan-in), block scales that vary, norms near 1) with each drafter, every window the tuner
// lengthens drafting (a draft-confidence scale of 0), one greedy request: GEN 3 logprobs=64 of the
// prompt 7 22 41 30, each draw printed with the log-probability of every id of the vocabulary. The
// windows' FP8 reads and the drafter's work are captured (hc_fp8_capture, dflash_capture,
// mtp_capture) from the first request on.
// The served window lengths are the draft-length tuner's picks from the drafts' probabilities and
// its window costs; --reproducible fixes the costs at their priors (a 2-row window at 1.14 of a
// 1-row one), so the picks do not follow this machine's timings. The MTP run's draft layer is a
// confident one (confident_mtp_description: its final read's norm weights x12): its drafts'
// probabilities (0.38 to 0.72 here, against 0.03 for the layer at its plain gain) are ones the
// tuner drafts on, so each decode window after the first verifies a draft, as DFlash 2's do. In
// both runs the two decode windows after the first hold 2 rows; none of their drafts is the
// target's pick, so each keeps its first row, whose logits decided the rejection. (Two drafted
// windows show what a third would: a drafted window after a drafted one; each window costs some
// 0.8 CPU-seconds of the run here.)
// - The draws: the kept rows of every window, those of the drafted windows and the ones after
//   them among them, held to the reference forward pass teacher-forced by the served ids
//   (expect_draws_follow), the engine's side of the windows' FP8 reads taken (laid out over each
//   window's kept rows: DFlash 2's commits, the MTP layer's captured windows) and the near ties
//   left followed. The printed log-probabilities' rounding loosens the bound past the rows' 1e-6:
//   2e-6 + 1.2e-6 over a largest logit of 0.63 to 0.86, 3.4e-6 to 3.9e-6 of it; measured, each
//   drafter's three draws within 1.2e-6 of the largest logit (the printed decimals' share), the top
//   two at least 4800 bounds apart, no near tie taken; of the FP8 reads' codes 18932 within the
//   side window of a midpoint, 26 taken the engine's way (the widest 1e-7), none apart, in each
//   run. (A draft row dropped at verification prints nothing, so it is not among them.)
// - The drafts: with DFlash 2, each of the two blocks drafted after a decode window held to the
//   drafter's CPU model over the engine's captured commits (dflash_follow: each drafted row's
//   logits at 1e-6 of its largest, as the drafter reference holds them; measured 1.1e-7, picks at
//   least 0.0205 and the head's candidates' cut 4.8e-5 apart, 71 of the drafter's BF16 and FP16
//   codes taken the engine's way, the widest 9.1e-7, none apart); with the MTP draft layer, each
//   window's round (one draft at --spec 2) held to the reference draft layer (mtp_follow: logits
//   and final-read rows at 1e-6 of their largest; measured 1.3e-7 and 9.5e-8, the top two at
//   least 0.137 apart, 5 of the layer's FP8 codes taken, the widest 2.7e-8, none apart).
// Planted faults in the engine's drafted path (each run, then reverted): the target's attention
// value rows of KV head 0 scaled by 1.01 in windows of 2 or more rows move the draws of both runs
// by 2.8e-3 to 3.9e-3 (the 2-row prompt window's rows reach them all); scaled so only in decode
// windows of 2 or more rows (the drafted ones), they move each run's draws of its drafted
// windows by 2.2e-3 to 3.1e-3, the first draw (a 1-row window) within the bound still; DFlash 2's
// layer 0 value rows (its one KV head) scaled by 1.01 in the solo draft move every drafted row by
// 3.3e-3 to 4.1e-3 (its codes then lie apart), the MTP layer's KV head 0 value rows scaled by 1.01
// after v_proj its rounds' logits by 7.8e-3 to 1.3e-2 and final-read rows by 5.6e-3 to 9.7e-3, the
// draws within the bound in both.
TEST_F(ServeDraftedPipe, DraftedDrawsAndDraftsFollowTheReference) {
  namespace q = models::qwen4exp;
  const std::vector<int32_t> prompt = {7, 22, 41, 30};
  constexpr int32_t kMaxNew = 3;
  const HeldDrafter rows[] = {
      {"dflash2", 4, "_dflash2", &full_pack_drafts::conditioned_dflash_description,
       "trevik serve: solo windows draft with the DFlash 2 drafter (windows of up to 4 rows)"},
      {"mtp", 2, "_mtp_sure", &full_pack_drafts::confident_mtp_description,
       "trevik serve: solo windows draft with the MTP draft layer (windows of up to 2 rows)"},
  };
  const qwen4exp_ref::Forward f(qwen4exp_conditioned_dense_description(), qwen4exp_ref::Shape{});
  std::string text;
  for (const int32_t t : prompt) text += (text.empty() ? "" : ",") + std::to_string(t);
  const std::string requests = "GEN " + std::to_string(kMaxNew) + " logprobs=64 " + text + "\nQUIT\n";
  for (const HeldDrafter& k : rows) {
    SCOPED_TRACE(std::string(k.drafter) + " --spec " + std::to_string(k.spec));
    const std::string pack = tree_.path(std::string(k.drafter) + ".trevik");
    std::string error;
    ASSERT_TRUE(pack_copy(qwen4exp_conditioned_dense_name() + k.suffix, k.describe, pack, error)) << error;
    q::Options o = full_generate_options(pack);
    o.serve = true;
    o.drafter = k.drafter;
    o.spec = k.spec;
    o.end_ids = {64};  // the pack names no end-of-text id: one past the vocabulary, which no draw gives
    o.stop_eos = true;
    o.max_running = 1;
    o.reproducible = true;
    const bool dflash = std::string(k.drafter) == "dflash2";
    platform::trace_settings().exp["cum_scale"] = 0.0;
    std::vector<q::DflashCapture> dflash_captures;
    std::vector<q::MtpCapture> mtp_captures;
    std::vector<q::HcFp8Capture> reads;
    if (dflash)
      q::dflash_capture(&dflash_captures);
    else
      q::mtp_capture(&mtp_captures);
    q::hc_fp8_capture(&reads);
    const InProcess r = serve_in_process(o, requests, [&] {
      // The start's own windows (its checks and warm-up) are not the request's.
      EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      reads.clear();
      dflash_captures.clear();
      mtp_captures.clear();
    });
    q::hc_fp8_capture(nullptr);
    if (dflash)
      q::dflash_capture(nullptr);
    else
      q::mtp_capture(nullptr);
    platform::trace_settings().exp.erase("cum_scale");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find(k.serve_line), std::string::npos) << r.err;
    const Draws d = draws_of(r.out);
    ASSERT_EQ(d.done.rfind("DONE ", 0), 0u) << d.done << r.out;
    ASSERT_EQ(d.ids.size(), static_cast<size_t>(kMaxNew)) << r.out;
    EXPECT_LE(d.accepted, d.proposed) << d.done;
    EXPECT_GT(d.proposed, 0) << d.done;
    // The positions the run read: the prompt's and every draw's but the last.
    std::vector<int32_t> ids = prompt;
    ids.insert(ids.end(), d.ids.begin(), d.ids.end() - 1);
    const auto decoding = static_cast<int64_t>(prompt.size()) - 1;
    // Each window's position, rows and rows kept, and the decode windows among them.
    std::vector<DraftedWindow> windows;
    std::vector<q::HcFp8Capture> target = reads;
    if (dflash) {
      // Every window's rows are committed at once (early commits): a commit's position and rows
      // are its window's, and the rows before the next window's position are the ones kept.
      std::vector<const q::DflashCapture*> commits;
      for (const q::DflashCapture& c : dflash_captures)
        if (c.commit) commits.push_back(&c);
      for (size_t n = 0; n < commits.size(); ++n) {
        const int64_t end = n + 1 < commits.size() ? commits[n + 1]->position : static_cast<int64_t>(ids.size());
        windows.push_back({commits[n]->position, commits[n]->rows, end - commits[n]->position});
      }
    } else {
      for (const q::MtpCapture& c : mtp_captures) windows.push_back({c.position, c.rows, c.kept});
      // The draft layer's own FP8 reads (of its mixes) are captured among the windows'; the
      // target's are those of the first window's matrices.
      ASSERT_FALSE(windows.empty());
      std::vector<const void*> matrices;
      for (size_t j = 0; j < static_cast<size_t>(9 * windows.front().rows) && j < target.size(); ++j)
        matrices.push_back(target[j].down);
      target.erase(std::remove_if(target.begin(), target.end(),
                                  [&](const q::HcFp8Capture& c) {
                                    return std::find(matrices.begin(), matrices.end(), c.down) == matrices.end();
                                  }),
                   target.end());
      // The last window, after which the layer drafts nothing: the reads left over.
      size_t handed = 0;
      for (const DraftedWindow& w : windows) handed += static_cast<size_t>(9 * w.rows);
      const int64_t end = windows.back().position + windows.back().kept;
      if (end < static_cast<int64_t>(ids.size()) && handed < target.size())
        windows.push_back({end, static_cast<int64_t>((target.size() - handed) / 9),
                           static_cast<int64_t>(ids.size()) - end});
    }
    // The decode windows, and those with drafts in them (more than one row) with their rows kept:
    // the draws those rows printed are among the ones held below.
    size_t decode_windows = 0, drafted_windows = 0;
    int64_t drafted_kept = 0;
    for (const DraftedWindow& w : windows) {
      if (w.position < decoding) continue;
      ++decode_windows;
      if (w.rows < 2) continue;
      ++drafted_windows;
      drafted_kept += w.kept;
    }
    EXPECT_GE(drafted_windows, 1u) << "no served window verified a draft";
    qwen4exp_ref::EngineSide side;
    ASSERT_TRUE(kept_side(target, windows, side));
    ASSERT_EQ(side.positions.size(), ids.size());
    DrawFigures seen;
    expect_draws_follow(f, side, prompt, d, seen);
    if (HasFatalFailure()) return;
    std::printf("%s: %d served draws (%zu decode windows, %zu of them drafted with %lld rows kept, %lld of %lld drafts "
                "kept) within %.2g of the largest logit (bounds %.2g to %.2g), the top two at least %.3g bounds apart, "
                "%d near ties taken the engine's way\n",
                k.drafter, seen.draws, decode_windows, drafted_windows, static_cast<long long>(drafted_kept),
                d.accepted, d.proposed, seen.worst, seen.tightest, seen.loosest, seen.narrowest, seen.ties);
    // The drafts: one after every decode window but the last.
    std::vector<int32_t> full = prompt;
    full.insert(full.end(), d.ids.begin(), d.ids.end());
    if (dflash) {
      using testing_support::Dflash2Model;
      constexpr double kLogitBound = 1e-6;
      const dflash2_pack::PackShape shape = full_pack_drafts::conditioned_dflash_shape();
      dflash2_pack::Pack drafter(shape);
      Dflash2Model& m = drafter.m;
      m.embed = f.matrix("token_embd.weight").all();
      m.head = f.matrix("output.weight").all();
      Dflash2Model::Rings rings = m.empty_rings();
      dflash_follow::Followed followed;
      size_t blocks = 0;
      for (const q::DflashCapture& c : dflash_captures) {
        if (c.commit) {
          dflash_follow::commit(m, rings, c, shape.E);
          if (HasFatalFailure()) return;
          continue;
        }
        SCOPED_TRACE("the draft at " + std::to_string(c.position));
        dflash_follow::draft(m, rings, c, kVocab, kLogitBound, followed);
        if (HasFatalFailure()) return;
        ++blocks;
      }
      EXPECT_EQ(blocks + 1, decode_windows);
      std::printf("the served DFlash 2 drafts: %zu blocks within %.2g of their largest logit (bound %.2g), picks at "
                  "least %.3g and the candidates' cut %.3g apart, %d near ties taken the engine's way\n",
                  blocks, followed.worst, kLogitBound, followed.narrowest, followed.cut, followed.ties);
      dflash_follow::expect_side_kept(m);
    } else {
      ASSERT_GE(decode_windows, 1u);
      mtp_follow::expect_drafts_follow(k.describe(), full, mtp_captures, reads, k.spec - 1, decode_windows - 1);
    }
  }
}

}  // namespace
}  // namespace serve_drafted_pipe_cases
}  // namespace trevik::test
