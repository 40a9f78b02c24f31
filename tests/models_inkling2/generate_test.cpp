// The engine end to end on the random tiny inkling2 pack: the windows of a session read a
// 2-token prompt and 4 greedy tokens within float error of the plain CPU reference of
// tests/support/inkling2 (which takes the engine's side of rounding decisions within float error
// of a midpoint), and `trevik generate` and `trevik --serve` print those ids, generate with the
// same logits, `trevik --serve` also with most experts kept in RAM (the CPU experts);
// `trevik generate` reading an 18-token prompt through the prompt reader prints the ids of the
// same read in process, held stage by stage to the reference; the batch self-check passes over
// two sessions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/self_checks.h"
#include "models/inkling2/adapter.h"
#include "models/inkling2/prompt.h"
#include "models/inkling2/session.h"
#include "tests/models_inkling2/engine_rows.h"
#include "tests/models_inkling2/random_pack.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/reference.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/pipe_client.h"
#include "tests/support/served_logprobs.h"
#include "tests/support/temp_tree.h"
#include "tests/support/two_session_batch_check.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::generate_e2e {

constexpr int32_t kVocab = 512;

// The short prompt's tokens and the greedy ids after it. Its first row goes as a chunk by a
// window, as every prompt of at most 16 rows does, and the 4 ids come from 4 one-row windows: the
// one-row shape's graph is captured and replayed in the test's session and in every program alike
// (about 1 CPU-s a window here; each row of a longer prompt costs every one of the four runs some
// 0.15 CPU-s more). They are 429, 77, 252 and 300: both of the sharpened head's rows and two
// others, no id twice, so that an id printed from a wrong row or a stale window shows (many
// prompts give 77 at every step, which the case refuses).
const std::vector<int32_t> kShortPrompt = {100, 200};
constexpr int kSteps = 4;

// The ids generate prints after the 17 rows the prompt reader reads: the first comes from the
// window over the reader's caches, the second from a window fed generate's own pick. Later
// windows would read the same reader rows again by the second's road (about 3 CPU-s a window
// here, in the test's session and in the program alike).
constexpr int kReaderIds = 2;
// The serving engine's checkpoint pool: a few checkpoints of this pack's state (15 MiB each).
constexpr int kCheckpointPoolMib = 128;

using testing_rows::apart;
using testing_rows::follow;
using testing_rows::kLogitBound;

class Inkling2Generate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("random.trevik");
    ASSERT_TRUE(testing_packs::copy_random_pack(path_, true, error_)) << error_;
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static std::vector<int32_t> prompt(int length) {
    std::vector<int32_t> p(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) p[static_cast<size_t>(i)] = (73 * i + 29) % kVocab;
    return p;
  }
  static std::string joined(const std::vector<int32_t>& ids) {
    std::string s;
    for (int32_t t : ids) s += (s.empty() ? "" : ",") + std::to_string(t);
    return s;
  }

  // A model started into `loaded` as the programs start it: one card (the caller's emulated one),
  // `expert_cache` experts of a layer on it (0: all).
  static void start(int32_t expert_cache, model::LoadedSessions& loaded) {
    model::LoadRequest request = test::inkling2_request(path_);
    request.pool_workers = 1;
    request.expert_cache = expert_cache;
    std::string log;
    const model::Result started = test::inkling2_start(request, loaded, log);
    ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
    Session& session = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    ASSERT_EQ(session.shared()->cpu_experts != nullptr, expert_cache > 0) << log;
  }

  // A session started as the programs start reads `prompt` as `trevik generate` reads it (its
  // first rows one chunk, by a window, then the last token a window) and kSteps greedy tokens a
  // window each, the reference following every position; at each of them the reference's best
  // two logits stand more than ten times kLogitBound apart, so the greedy pick must be the
  // reference's. The picks and the reference's logits at each.
  static void windows_follow_the_reference(const std::vector<int32_t>& prompt, int32_t expert_cache,
                                           std::vector<int32_t>& ids, std::vector<std::vector<double>>& want) {
    testing_support::ScopedCards cards("5090");
    model::LoadedSessions loaded;
    ASSERT_NO_FATAL_FAILURE(start(expert_cache, loaded));
    Session& session = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    std::string error;
    auto ref = test::Inkling2Reference::open(path_, error);
    ASSERT_TRUE(ref) << error;
    const int32_t head = static_cast<int32_t>(prompt.size()) - 1;
    model::PrefillRequest chunk;
    chunk.ids = prompt.data();
    chunk.count = head;
    chunk.start = 0;
    ASSERT_TRUE(session.prefill_chunk(chunk).ok());
    for (int i = 0; i < head; ++i) follow(*ref, session, prompt[static_cast<size_t>(i)], head, i, 0, {});
    std::vector<float> logits(kVocab);
    int32_t token = prompt.back();
    for (int k = 0; k < kSteps; ++k) {
      int32_t pick = -1;
      model::DecodeRequest w;
      w.tokens = &token;
      w.count = 1;
      w.position = head + k;
      w.last_pick = &pick;
      w.logits = logits.data();
      ASSERT_TRUE(session.decode_window(w).ok());
      want.push_back(follow(*ref, session, token, 1, 0, head + k, logits));
      double gap = 0, mag = 0;
      const int32_t best = test::argmax(want.back(), &gap);
      for (double v : want.back()) mag = std::max(mag, std::fabs(v));
      EXPECT_GT(gap, 10 * kLogitBound * mag) << "step " << k;
      EXPECT_EQ(pick, best) << "step " << k;
      ids.push_back(pick);
      token = pick;
    }
  }

  // A session started as the programs start (all experts on the card) reads `long_prompt` from
  // position 0 as `trevik generate` does: the rows before the last through the prompt reader
  // (more than the 16 that windows take), each stage held to the reference carrying on from the
  // reader's rows (testing_rows::carry_through_reader_rows), then the last token and the picks
  // after it kReaderIds windows: `reader_ids` their picks. The first window, over the reader's
  // caches, is followed by the reference as above; the later ones read those caches again by the
  // same road and are not (following each costs some 4 CPU-s here, the read itself some 7.5).
  static void reader_follows_the_reference(const std::vector<int32_t>& long_prompt, std::vector<int32_t>& reader_ids) {
    testing_support::ScopedCards cards("5090");
    model::LoadedSessions loaded;
    ASSERT_NO_FATAL_FAILURE(start(0, loaded));
    Session& session = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    std::string error;
    const int32_t rows = static_cast<int32_t>(long_prompt.size()) - 1;
    model::PrefillRequest read;
    read.ids = long_prompt.data();
    read.count = rows;
    read.start = 0;
    PromptVisitRows kept;
    ASSERT_NO_FATAL_FAILURE(testing_rows::read_through_reader(session, read, kept));
    ASSERT_EQ(kept.rows, rows) << "the read went through windows";
    auto carried = test::Inkling2Reference::open(path_, error);
    ASSERT_TRUE(carried) << error;
    testing_rows::carry_through_reader_rows(*carried, *session.shared()->prompt, session, long_prompt.data(),
                                            rows, 0, kept);
    std::vector<float> logits(kVocab);
    int32_t token = long_prompt.back();
    for (int k = 0; k < kReaderIds; ++k) {
      int32_t pick = -1;
      model::DecodeRequest w;
      w.tokens = &token;
      w.count = 1;
      w.position = rows + k;
      w.last_pick = &pick;
      w.logits = logits.data();
      ASSERT_TRUE(session.decode_window(w).ok());
      reader_ids.push_back(pick);
      token = pick;
      if (k > 0) continue;
      const std::vector<double> next = follow(*carried, session, long_prompt.back(), 1, 0, rows, logits);
      double gap = 0, mag = 0;
      const int32_t best = test::argmax(next, &gap);
      for (double v : next) mag = std::max(mag, std::fabs(v));
      EXPECT_GT(gap, 10 * kLogitBound * mag) << "reader id " << k;
      EXPECT_EQ(pick, best) << "reader id " << k;
    }
  }

  static std::vector<std::string> generate_args(const std::vector<int32_t>& prompt, int new_ids,
                                                const std::vector<std::string>& extra) {
    std::vector<std::string> args = {TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", joined(prompt),
                                     "--max-new", std::to_string(new_ids), "--max-context", "8192",
                                     "--pool-workers", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // A GEN request of kSteps tokens to a serving engine and the ids it streamed. The request keeps one
  // checkpoint: a pool of a few (kCheckpointPoolMib) in place of the default 3 GiB of page-locked
  // RAM, which every start would zero (about 3 CPU-s here) and which crowds a loaded machine.
  // With `printed`, the request asks for logprobs=2 and each draw's log-probability line lands there.
  static std::vector<int32_t> served(const std::vector<int32_t>& prompt, const std::vector<std::string>& extra,
                                     const std::string& err_path, std::vector<std::string>* printed = nullptr) {
    std::vector<std::string> args = {TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--max-context", "8192",
                                     "--eos-ids", "0", "--pool-workers", "1", "--checkpoint-pool-mib",
                                     std::to_string(kCheckpointPoolMib)};
    args.insert(args.end(), extra.begin(), extra.end());
    test::PipeClient engine;
    EXPECT_TRUE(engine.start(args, err_path));
    engine.read_through("READY", 180000);
    std::string done;
    const std::vector<int32_t> ids =
        engine.gen("GEN " + std::to_string(kSteps) + (printed ? " logprobs=2 " : " ") + joined(prompt) + "\n", done,
                   180000, printed);
    EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done;
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0);
    return ids;
  }

  static test::TempTree* tree_;
  static std::string path_, error_;
};
test::TempTree* Inkling2Generate::tree_ = nullptr;
std::string Inkling2Generate::path_;
std::string Inkling2Generate::error_;

// The served draws' log-probability lines against the reference's rows of the same steps: a
// log-probability is its logit less the log of the sum of exponentials, which moves by no more
// than the row's largest logit does, so twice kLogitBound of the row's largest, and half a unit
// of the six printed decimals; the lead of the pick over the runner-up too, where the reference's
// top two stand more than ten times the bound apart.
void expect_draws_follow(const std::vector<std::string>& printed, const std::vector<std::vector<double>>& want,
                         const std::vector<int32_t>& ids) {
  constexpr double kPrinted = 5e-7;
  ASSERT_EQ(printed.size(), ids.size());
  ASSERT_GE(want.size(), ids.size());
  double worst = 0;
  for (size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE("served draw " + std::to_string(i));
    const double scale = test::largest_magnitude(want[i]);
    const double lead = test::top_two_gap(want[i]) > 10 * kLogitBound * scale ? 10 * kLogitBound * scale : 0;
    worst = std::max(worst, test::expect_served_logprobs(printed[i], want[i], ids[i],
                                                         2 * kLogitBound * scale + kPrinted, lead) /
                                scale);
  }
  std::printf("%zu served draws' log-probabilities within %.2g of the largest logit\n", printed.size(), worst);
}

// A session on the card reads the short prompt and kSteps greedy tokens by windows as the programs
// do, the reference following every position (windows_follow_the_reference): `trevik generate`
// prints those ids with the same logits (its --diag-logits rows within kLogitBound of the
// reference's) and a GEN request to `trevik --serve` streams them. With 8 of a layer's 32
// experts on the card and the rest in RAM for the CPU experts, `trevik --serve --expert-cache 8`
// streams the same ids: they are the reference's own greedy ids (each step's top two logits
// stand more than ten times kLogitBound apart). The draws served on the card are held to the
// reference's rows (expect_draws_follow; measured within 2.2e-7 of the largest logit; the served
// log-probabilities' logits scaled by 1.01 put the first draw 0.30 off).
// x1.01 on one routed pick's output or one head's values moves the dumped rows 4.8e-3 to 0.40 of the largest.
//
// The RAM-expert programs are held to the reference's rows of a RAM-expert session of their own,
// not to the card session's: the CPU experts' sums differ from the card kernel's in the last float
// bits (another order of summation), and the few 8-bit (q8_1) codes and scales and FP16 cache
// values of each position that lie within float error of a midpoint (here 0 to 1.2e-7 of their
// row's largest value) round to the other side there. The reference takes each session's side
// (hold_seen): a q8_1 code taken the other way is a step of up to 6.7e-3 of its row's largest,
// and the two sessions' reference rows stand 2.0e-3 to 9.3e-3 of the largest logit apart, so the
// card's rows cannot hold a RAM-expert program tighter than that. A session started in process
// with 8 experts of a layer on the card, followed by the reference at every position, gives
// those rows: generate's --diag-logits rows lie within kLogitBound of them
// (measured 2.3e-7) and the served draws within expect_draws_follow's bound (measured 1.9e-7).
// x1.01 on the CPU experts' first output row of each layer in the program alone puts generate's
// rows 8.0e-3 to 0.12 off and the served draws 0.11 off; in the session too, its rows fail the
// reference (experts' sums 4.2e-3 off at the first visit).
//
// (The reader's case below is a case of its own, so that CTest runs the two beside each other.)
TEST_F(Inkling2Generate, GenerateAndServePrintTheReferencesIds) {
  const std::vector<int32_t>& short_prompt = kShortPrompt;
  std::vector<int32_t> ids;
  std::vector<std::vector<double>> want;
  {
    SCOPED_TRACE("the windows follow the reference");
    windows_follow_the_reference(short_prompt, 0, ids, want);
    EXPECT_GT(std::set<int32_t>(ids.begin(), ids.end()).size(), 1u) << "the prompt's ids are one id";
    if (HasFailure()) return;
  }
  {
    SCOPED_TRACE("generate and --serve on the card, by windows");
    test::TempTree dir;
    const std::string dump = dir.path("logits.bin");
    const test::RunResult run =
        test::run_program(generate_args(short_prompt, kSteps, {"--diag-logits", dump}), dir.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("prompt reader"), std::string::npos) << run.err;
    EXPECT_EQ(test::printed_ids(run.out), ids) << run.out << run.err;
    const std::string bytes = test::slurp(dump);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kSteps) * kVocab * 4);
    for (size_t k = 0; k < static_cast<size_t>(kSteps); ++k) {
      std::vector<float> row(kVocab);
      std::memcpy(row.data(), bytes.data() + k * kVocab * 4, kVocab * 4);
      EXPECT_LE(apart(want[k], row), kLogitBound) << "step " << k;
    }
    std::vector<std::string> printed;
    const std::vector<int32_t> streamed = served(short_prompt, {}, dir.path("serve.err"), &printed);
    EXPECT_EQ(streamed, ids) << test::slurp(dir.path("serve.err"));
    expect_draws_follow(printed, want, ids);
  }
  {
    SCOPED_TRACE("--serve, experts in RAM, by windows");
    std::vector<int32_t> ram_ids;
    std::vector<std::vector<double>> ram_want;
    windows_follow_the_reference(short_prompt, 8, ram_ids, ram_want);
    EXPECT_EQ(ram_ids, ids);
    if (HasFailure()) return;
    test::TempTree dir;
    const std::string dump = dir.path("logits.bin");
    const test::RunResult run = test::run_program(
        generate_args(short_prompt, kSteps, {"--expert-cache", "8", "--diag-logits", dump}), dir.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("experts in RAM run on the CPU"), std::string::npos) << run.err;
    EXPECT_EQ(test::printed_ids(run.out), ids) << run.out << run.err;
    const std::string bytes = test::slurp(dump);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kSteps) * kVocab * 4);
    double worst = 0;
    for (size_t k = 0; k < static_cast<size_t>(kSteps); ++k) {
      std::vector<float> row(kVocab);
      std::memcpy(row.data(), bytes.data() + k * kVocab * 4, kVocab * 4);
      worst = std::max(worst, apart(ram_want[k], row));
      EXPECT_LE(apart(ram_want[k], row), kLogitBound) << "step " << k;
    }
    std::printf("generate's RAM-expert rows within %.2g of the largest logit\n", worst);
    std::vector<std::string> printed;
    const std::vector<int32_t> streamed =
        served(short_prompt, {"--expert-cache", "8"}, dir.path("serve.err"), &printed);
    const std::string log = test::slurp(dir.path("serve.err"));
    EXPECT_EQ(streamed, ids) << log;
    expect_draws_follow(printed, ram_want, ids);
    EXPECT_NE(log.find("experts in RAM run on the CPU"), std::string::npos) << log;
    EXPECT_EQ(log.find("prompt reader"), std::string::npos) << log;
  }
}

// `trevik generate` with an 18-token prompt reads 17 rows through the prompt reader (more than
// the 16 that windows take; the last token is the first window): it prints the kReaderIds picks
// of the same read and windows in process (reader_follows_the_reference), the read and the first
// window followed by the reference.
TEST_F(Inkling2Generate, GenerateThroughTheReaderPrintsTheReadsIds) {
  const std::vector<int32_t> long_prompt = prompt(18);
  std::vector<int32_t> reader_picks;
  {
    SCOPED_TRACE("the reader follows the reference");
    reader_follows_the_reference(long_prompt, reader_picks);
    if (HasFailure()) return;
  }
  {
    SCOPED_TRACE("generate, on the card, through the reader");
    test::TempTree dir;
    const test::RunResult run = test::run_program(generate_args(long_prompt, kReaderIds, {}), dir.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.err.find("prompt reader"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("experts in RAM run on the CPU"), std::string::npos) << run.err;
    const std::vector<int32_t> reader_ids = test::printed_ids(run.out);
    ASSERT_EQ(reader_ids.size(), static_cast<size_t>(kReaderIds)) << run.out << run.err;
    EXPECT_EQ(reader_ids, reader_picks) << run.err;
  }
}

// The batch self-check (what `--diag-batch-check --kv fp16 --max-running 2` runs, here on the
// two sessions of a model started in process): each session's windows in a batch give what they
// give alone, bit for bit. One round over the shortest prompt the check takes for two sessions
// (22 tokens) already batches members of different shapes (1 row beside 3, 2 beside 2, in both
// orders of the sessions); the program's own handling of the flag is the generic start's, run by
// the test families' batch checks.
TEST_F(Inkling2Generate, BatchCheckPassesOverTwoSessions) {
  testing_support::ScopedCards cards("5090");
  model::LoadedSessions loaded;
  model::LoadRequest request;
  request.files = {path_};
  request.max_context = 8192;
  request.slots = 2;
  request.kv = "fp16";
  request.pool_workers = 1;
  request.gpus.cards.push_back(core::GpuCardEntry{});
  testing::internal::CaptureStderr();
  const model::Result started = Adapter().start_model(request, loaded);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  ASSERT_EQ(loaded.sessions.size(), 2u);
  std::vector<model::ModelSession*> sessions;
  for (const auto& s : loaded.sessions) sessions.push_back(s.get());

  test::expect_two_session_batch_check_passes(sessions.data(), kVocab);
}

}  // namespace trevik::models::inkling2::generate_e2e
