// Pictures into inkling2 sessions on the random tiny pack with a one-block "inkling2v" projector,
// started as the programs start (`--vision`): a picture's rows read into a session through the
// embedding path give the ids and logits that `trevik generate --image` prints and the ids a
// served ENC and GENI stream; bad input (a file that is no picture, rows past the context, a pack
// whose projector is of another kind) is refused in the family's words and the engine goes on.
#include <gtest/gtest.h>

#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/session_args.h"
#include "models/inkling2/session.h"
#include "models/inkling2/vision.h"
#include "tests/models_inkling2/picture_reference.h"
#include "tests/models_inkling2/random_pack.h"
#include "tests/support/bmp_picture.h"
#include "tests/support/emulated_cards.h"
#include "tests/support/engine_run.h"
#include "tests/support/inkling2/inkling2_pack.h"
#include "tests/support/inkling2/projector.h"
#include "tests/support/inkling2/start.h"
#include "tests/support/pipe_client.h"
#include "tests/support/temp_tree.h"

// A named namespace: this file shares a compile batch with the other tests of the folder.
namespace trevik::models::inkling2::picture_session {

namespace pg = tools::packgen;

constexpr int32_t kVocab = 512;
constexpr int32_t kToken = 5;      // the prompt's one token, after the picture
constexpr int32_t kPadId = 500;    // the served prompt's placeholder of a picture row
constexpr int32_t kRows = 2;       // the 60 x 40 picture's tokens (2 x 1)

std::vector<uint8_t> picture() { return test::bmp_picture(60, 40, 60); }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class Inkling2Pictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new test::TempTree();
    path_ = tree_->path("pictures.trevik");
    pg::PackSpec described;
    if (!test::pack_copy(
            "inkling2-random-ff32-sharp-inkling2v",
            [&]() -> const pg::PackSpec& {
              described = testing_packs::random_pack_spec(true);
              test::add_inkling2_projector(described, test::Inkling2ProjectorSpec{});
              return described;
            },
            path_, error_) &&
        error_.empty())
      error_ = "the pack was not written";
    write_file(tree_->path("p.bmp"), picture());
    write_file(tree_->path("not-a-picture.bmp"), std::vector<uint8_t>(64, 0x5a));
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(error_.empty()) << error_; }

  static test::TempTree* tree_;
  static std::string path_, error_;
};
test::TempTree* Inkling2Pictures::tree_ = nullptr;
std::string Inkling2Pictures::path_;
std::string Inkling2Pictures::error_;

model::Result encode(Session& s, const std::string& file, std::vector<float>& rows, int32_t& count,
                     model::ImageGrid& grid) {
  const std::string bytes = test::slurp(file);
  model::ImageBatch b;
  b.bytes = reinterpret_cast<const uint8_t*>(bytes.data());
  b.size = bytes.size();
  b.embeddings = &rows;
  b.rows = &count;
  b.grid = &grid;
  return s.encode_images(b);
}

// The picture's rows read at position 0 of a session started with --vision, then the prompt's
// token: the window's pick and logits. `trevik generate --vision --image --image-at 0` prints
// that pick with those logits, and a server's ENC record read in place of GENI's placeholders
// streams it. The logits are the same rows through windows of the same shapes, whatever process
// runs them (bit for bit here): held to kLogitBound, the bound of the family's windows against
// its reference, where the token alone (the picture dropped) stands more than 1000 times further
// off (1.3 of the largest logit, and another pick).
//
// The session's picture borrows expert memory from a card kept short and gives it back before the
// windows. Refused first or after, each in the family's words while the session goes on: a file
// that is no picture (code 2), a card without room for the encoder even with every expert slab
// lent (code 2, the slabs back at once), the picture's rows past the context (code 3, nothing
// read). The
// serving engine refuses the file too ("ENC ERR"), then encodes the picture and serves the request.
TEST_F(Inkling2Pictures, RowsReadIntoTheSessionGiveGenerateAndServesIds) {
  constexpr double kLogitBound = 5e-6;
  test::ScopedEnv warmup("TREVIK_HOST_WARMUP_SIDE", "40");
  std::vector<float> logits(kVocab);
  int32_t pick = -1;
  const auto apart = [&](const std::vector<float>& got) {
    double worst = got.size() == logits.size() ? 0.0 : INFINITY, top = 0;
    for (size_t v = 0; v < logits.size() && v < got.size(); ++v) {
      top = std::max(top, static_cast<double>(std::fabs(logits[v])));
      worst = std::max(worst, std::isfinite(got[v]) ? std::fabs(static_cast<double>(got[v]) - logits[v]) : INFINITY);
    }
    return worst / top;
  };
  {
    testing_support::ScopedCards cards("5090");
    model::LoadedSessions loaded;
    model::LoadRequest request = test::inkling2_request(path_);
    request.pool_workers = 1;
    request.vision = true;
    std::string log;
    const model::Result started = test::inkling2_start(request, loaded, log);
    ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
    EXPECT_NE(log.find("image encoder: "), std::string::npos) << log;
    EXPECT_NE(log.find("a request's pictures borrow up to"), std::string::npos) << log;
    Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
    ASSERT_TRUE(s.has_vision());

    std::vector<float> rows;
    int32_t count = -1;
    model::ImageGrid grid;
    const model::Result bad = encode(s, tree_->path("not-a-picture.bmp"), rows, count, grid);
    EXPECT_EQ(bad.code, model::Result::kFailed);
    EXPECT_EQ(bad.message, "inkling2: unknown image type");
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(count, -1);
    // The card kept a little short of the encoder's region and the model's reserve, so that the
    // picture borrows the last two layers' expert slabs (the slabs of this pack are small) and
    // the session gives them back after it: the windows below then read those experts again.
    InklingModel& m = *dynamic_cast<InklingModel*>(loaded.model.get());
    m.copy_budget = 0;  // the lend's target is then the region and the default reserve
    const uint64_t slab = m.vmm_ranges.at(3).backed;
    const uint64_t target =
        vision::gpu_encoder_region_bytes(m.vision->encoder.get(), kFewestRegionTokens) + m.vram_reserve_auto;
    size_t free = 0, total = 0;
    ASSERT_EQ(cudaMemGetInfo(&free, &total), cudaSuccess);
    ASSERT_GT(free, target);
    // First a card with no room even when every slab is lent: refused in the family's words,
    // everything lent comes back at once.
    const uint64_t region = vision::gpu_encoder_region_bytes(m.vision->encoder.get(), kFewestRegionTokens);
    void* squeeze = nullptr;
    ASSERT_EQ(cudaMalloc(&squeeze, free - (1u << 20)), cudaSuccess);
    const model::Result full = encode(s, tree_->path("p.bmp"), rows, count, grid);
    EXPECT_EQ(full.code, model::Result::kFailed);
    EXPECT_EQ(full.message, "inkling2: no device memory for the image encoder (" + std::to_string(region >> 20) +
                                " MiB) even with the experts' memory lent");
    EXPECT_TRUE(m.image_loans.empty());
    EXPECT_EQ(count, -1);
    s.refill_tier();
    cudaFree(squeeze);
    ASSERT_EQ(cudaMalloc(&squeeze, free - (target - slab - slab / 2)), cudaSuccess);
    testing::internal::CaptureStderr();
    const model::Result good = encode(s, tree_->path("p.bmp"), rows, count, grid);
    const size_t lent = m.image_loans.size();
    s.refill_tier();
    const std::string lend_log = testing::internal::GetCapturedStderr();
    cudaFree(squeeze);
    ASSERT_EQ(good.code, 0) << good.message;
    EXPECT_EQ(lent, 2u);
    EXPECT_TRUE(m.image_loans.empty());
    EXPECT_NE(lend_log.find("image encoder: borrowed 0 expert copies and 2 layers' experts ("), std::string::npos)
        << lend_log;
    ASSERT_EQ(count, kRows);
    EXPECT_EQ(grid.cols, 2);
    EXPECT_EQ(grid.rows, 1);
    ASSERT_EQ(rows.size(), static_cast<size_t>(kRows) * 2304);
    // The rows the engine's start and session give are the encoder's, held to the plain forward.
    const pg::GgufSpec projector = test::inkling2_projector_gguf(test::Inkling2ProjectorSpec{});
    double top = 0;
    EXPECT_LE(picture_ref::rows_apart(picture_ref::encode(picture_ref::Weights(projector), projector,
                                                          picture_ref::bmp_pixels(picture(), 60, 40),
                                                          1, 2304, 2),
                                      rows, top),
              picture_ref::kRowsBound);

    const model::Result past = s.prefill_embeddings(rows.data(), kRows, s.max_context() - 1, grid);
    EXPECT_EQ(past.code, model::Result::kNoFit);
    EXPECT_EQ(past.message, "inkling2: the picture runs past the context");
    EXPECT_TRUE(s.tokens().empty());
    const model::Result read = s.prefill_embeddings(rows.data(), kRows, 0, grid);
    ASSERT_EQ(read.code, 0) << read.message;
    EXPECT_EQ(s.tokens().size(), static_cast<size_t>(kRows));
    int32_t token = kToken;
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = kRows;
    w.last_pick = &pick;
    w.logits = logits.data();
    ASSERT_TRUE(s.decode_window(w).ok());
    ASSERT_GE(pick, 0);
    // The token alone, the conversation started over: its logits stand far from the picture's.
    std::vector<float> blind(kVocab);
    int32_t blind_pick = -1;
    w.position = 0;
    w.logits = blind.data();
    w.last_pick = &blind_pick;
    ASSERT_TRUE(s.decode_window(w).ok());
    EXPECT_GT(apart(blind), 1000 * kLogitBound);
  }
  {
    SCOPED_TRACE("trevik generate");
    test::TempTree dir;
    const std::string dump = dir.path("logits.bin");
    const test::RunResult run = test::run_program(
        {TREVIK_ENGINE_BIN, "generate", "--model", path_, "--tokens", std::to_string(kToken), "--max-new", "1",
         "--max-context", "8192", "--pool-workers", "1", "--vision", "--image", tree_->path("p.bmp"), "--image-at",
         "0", "--diag-logits", dump},
        dir.path(""));
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(test::printed_ids(run.out), std::vector<int32_t>{pick}) << run.out << run.err;
    const std::string bytes = test::slurp(dump);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(kVocab) * 4);
    std::vector<float> row(kVocab);
    std::memcpy(row.data(), bytes.data(), bytes.size());
    EXPECT_LE(apart(row), kLogitBound);
  }
  {
    SCOPED_TRACE("trevik --serve");
    test::TempTree dir;
    test::PipeClient engine;
    ASSERT_TRUE(engine.start({TREVIK_ENGINE_BIN, "--serve", "--model", path_, "--max-context", "8192", "--eos-ids",
                              "0", "--pool-workers", "1", "--checkpoint-pool-mib", "128", "--vision",
                              "--image-pad-id", std::to_string(kPadId)},
                             dir.path("serve.err")));
    ASSERT_FALSE(engine.read_through("READY", 180000).empty()) << test::slurp(dir.path("serve.err"));
    std::string line;
    engine.send("ENC " + tree_->path("not-a-picture.bmp") + " " + dir.path("bad.sve") + "\n");
    ASSERT_TRUE(engine.read_line(line, 180000));
    EXPECT_EQ(line, "ENC ERR inkling2: unknown image type");
    const std::string record = dir.path("p.sve");
    engine.send("ENC " + tree_->path("p.bmp") + " " + record + "\n");
    ASSERT_TRUE(engine.read_line(line, 180000));
    EXPECT_EQ(line.rfind("ENC OK 2 2 1 ", 0), 0u) << line;
    std::string done;
    const std::vector<int32_t> ids = engine.gen("GENI 1 temperature=0 " + record + " " + std::to_string(kPadId) +
                                                    "," + std::to_string(kPadId) + "," + std::to_string(kToken) + "\n",
                                                done, 180000);
    EXPECT_EQ(done.rfind("DONE ", 0), 0u) << done;
    EXPECT_EQ(ids, std::vector<int32_t>{pick}) << test::slurp(dir.path("serve.err"));
    engine.send("QUIT\n");
    engine.close_input();
    EXPECT_EQ(engine.wait(60000), 0);
  }
}

// A start with --vision refuses a pack whose projector is of another kind, in the family's words
// (a pack without one: Inkling2Load.PlanRefusals); the same pack starts without --vision, and a
// session then answers a picture with its refusal.
TEST_F(Inkling2Pictures, VisionStartRefusesAProjectorOfAnotherKind) {
  testing_support::ScopedCards cards("5090");
  test::TempTree dir;
  test::Inkling2ProjectorSpec other;
  other.projector_type = "gemma4v";
  other.zero = true;
  const std::string path = dir.path("other.trevik");
  pg::PackSpec pack = test::inkling2_pack_spec(test::Inkling2PackSpec{});
  test::add_inkling2_projector(pack, other);
  std::string error;
  ASSERT_TRUE(pg::write_pack(pack, path, error)) << error;
  model::LoadRequest request = test::inkling2_request(path);
  request.vision = true;
  std::string log;
  {
    model::LoadedSessions loaded;
    const model::Result refused = test::inkling2_start(request, loaded, log);
    EXPECT_EQ(refused.code, model::Result::kFailed);
    EXPECT_EQ(refused.message, "inkling2: vision: not a inkling2v projector (architecture 'clip', projector 'gemma4v')")
        << log;
  }
  request.vision = false;
  model::LoadedSessions loaded;
  const model::Result started = test::inkling2_start(request, loaded, log);
  ASSERT_TRUE(started.ok()) << started.message << "\n" << log;
  Session& s = *dynamic_cast<Session*>(loaded.sessions.at(0).get());
  EXPECT_FALSE(s.has_vision());
  std::vector<float> rows;
  int32_t count = -1;
  model::ImageGrid grid;
  const model::Result r = encode(s, tree_->path("p.bmp"), rows, count, grid);
  EXPECT_EQ(r.code, model::Result::kRefused);
  EXPECT_EQ(r.message, "inkling2: started without --vision");
  EXPECT_EQ(count, -1);
}

}  // namespace trevik::models::inkling2::picture_session
