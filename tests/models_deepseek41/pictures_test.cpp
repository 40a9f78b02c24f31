// Pictures into a deepseek41 session on a one-layer pack with a one-block vision projector: the
// encoder's rows read into the conversation give the double reference's ids when it is fed the
// same rows at the picture's positions; the encoder lives on VRAM the expert tier gave up and
// `refill_tier` gives it back; refusals leave no encoder and the tier whole.
#include <gtest/gtest.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "model/session_args.h"
#include "tests/models_deepseek41/engine_stages.h"
#include "tests/models_deepseek41/loaded_pack.h"
#include "tests/support/bmp_picture.h"
#include "tests/support/deepseek41/forward.h"
#include "vision/input/projector_file.h"

namespace trevik::models::deepseek41 {
namespace {

namespace ref = testing_support::deepseek41;
constexpr size_t kModelWidth = 5120;

// One load for the file's tests: two slots (the second is the one whose pool runs dry), 16-bit
// caches, one layer of window attention without Engram rows, and the projector. With one layer
// no cache row depends on an earlier position's attention, so each of the engine's cache rows can
// be held to the reference's own and the reference can go on from them.
class Ds41Pictures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new test::Ds41LoadedPack();
    pack_->shape.layers = 1;
    pack_->shape.compress_ratios = {0};
    pack_->shape.engram_layers = {};
    pack_->shape.geometry = {{"swiglu_clamp_shexp", "[9.5]"}};
    pack_->shape.projector = true;
    pack_->vision = true;
    // Fewer VRAM slots than experts, so that the tier keeps side slots beside them.
    pack_->tier_vram = 8;
    pack_->pool_workers = 1;
    std::string error;
    opened_ = pack_->open("fp16", error, 2);
    if (!opened_) {
      open_error_ = error;
      return;
    }
    // The tier keeps 8 of the 32 experts of the layer in VRAM and 4 side slots beside them, as a
    // card too small for every expert does beside the prompt workspaces (a tier capped at 8
    // slots fits no side slots of its own).
    core::ExpertTier* t = pack_->session().ops().tier(error);
    if (t == nullptr) {
      opened_ = false;
      open_error_ = error;
      return;
    }
    t->side_fit = 4;
    t->add_side_slots();
  }
  static void TearDownTestSuite() {
    delete pack_;
    pack_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(opened_) << open_error_; }

  Session& session(size_t k = 0) { return pack_->session(k); }
  core::ExpertTier& tier(size_t k = 0) {
    std::string error;
    core::ExpertTier* t = session(k).ops().tier(error);
    EXPECT_NE(t, nullptr) << error;
    return *t;
  }
  static model::Result encode(Session& s, const std::vector<uint8_t>& bytes, std::vector<float>& rows,
                              int32_t& count) {
    model::ImageBatch b;
    b.bytes = bytes.data();
    b.size = bytes.size();
    b.embeddings = &rows;
    b.rows = &count;
    return s.encode_images(b);
  }
  // One decode window of `token` at `pos`: its pick and logits.
  static int32_t window(Session& s, int32_t token, int64_t pos, std::vector<float>& logits) {
    model::DecodeRequest w;
    w.tokens = &token;
    w.count = 1;
    w.position = pos;
    int32_t pick = -1;
    w.last_pick = &pick;
    logits.assign(512, 0.0f);
    w.logits = logits.data();
    const model::Result r = s.decode_window(w);
    EXPECT_EQ(r.code, 0) << r.message;
    return pick;
  }

  static test::Ds41LoadedPack* pack_;
  static bool opened_;
  static std::string open_error_;
};

test::Ds41LoadedPack* Ds41Pictures::pack_ = nullptr;
bool Ds41Pictures::opened_ = false;
std::string Ds41Pictures::open_error_;

// A tier's slot figures, to see what the encoder took and what came back.
struct Slots {
  int64_t total = 0, vram = 0, side = 0;
  bool operator==(const Slots&) const = default;
};
Slots slots_of(const core::ExpertTier& t) { return {t.total_slots(), t.vram_slots, t.side_slots}; }
std::string text(const Slots& s) {
  return std::to_string(s.total) + " slots, " + std::to_string(s.vram) + " main, " + std::to_string(s.side) + " side";
}

// Three prompt tokens, an 84 x 84 picture (6 x 6 patches, 2 x 2 merged tokens: 8 rows with its
// frame) and then two drawn tokens: the engine's ids and logits after the picture against the
// reference fed the encoder's rows at positions 3..10.
TEST_F(Ds41Pictures, EncodedRowsReadIntoTheSessionGiveTheReferenceIds) {
  Session& s = session();
  const Slots before = slots_of(tier());
  ASSERT_EQ(before.side, 4);
  ASSERT_EQ(before.vram, 8);

  const std::vector<int32_t> prompt = {5, 77, 300};
  model::PrefillRequest p;
  p.ids = prompt.data();
  p.count = 3;
  p.remaining = 3;
  ASSERT_EQ(s.prefill_chunk(p).code, 0);

  std::vector<float> rows;
  int32_t count = 0;
  const model::Result enc = encode(s, test::bmp_picture(84, 84), rows, count);
  ASSERT_EQ(enc.code, 0) << enc.message;
  ASSERT_EQ(count, 8);
  ASSERT_EQ(rows.size(), 8 * kModelWidth);
  // The encoder lives on the side slots alone: the main slots stay.
  ASSERT_NE(s.image_encoder(), nullptr);
  EXPECT_EQ(tier().side_slots, 0);
  EXPECT_EQ(tier().vram_slots, before.vram);
  // The frame: start, two token rows and a newline, twice, then the end, bit for bit the
  // projector's rows; the token rows are the encoder's own (not any frame row).
  vision::ProjectorFile projector;
  std::string error;
  ASSERT_TRUE(pack_->model->check_vision(projector, error)) << error;
  const auto row_of = [&](const char* name) {
    return static_cast<const float*>(vision::tensor_data(*projector.find(name)));
  };
  const auto same = [&](size_t r, const float* want) {
    return std::memcmp(rows.data() + r * kModelWidth, want, kModelWidth * sizeof(float)) == 0;
  };
  EXPECT_TRUE(same(0, row_of("v.token_embd.img_start")));
  EXPECT_TRUE(same(3, row_of("v.image_newline")));
  EXPECT_TRUE(same(6, row_of("v.image_newline")));
  EXPECT_TRUE(same(7, row_of("v.token_embd.img_end")));
  for (const size_t r : {1, 2, 4, 5}) EXPECT_FALSE(same(r, row_of("v.image_newline"))) << r;
  EXPECT_FALSE(same(1, rows.data() + 2 * kModelWidth));
  projector.close();

  // The rows are the caller's: the encoder and its VRAM may go before they are read.
  s.refill_tier();
  EXPECT_EQ(s.image_encoder(), nullptr);
  EXPECT_TRUE(slots_of(tier()) == before) << text(slots_of(tier())) << " after, " << text(before) << " before";

  ASSERT_EQ(s.prefill_embeddings(rows.data(), count, 3, model::ImageGrid{}).code, 0);
  ASSERT_EQ(s.history_len(), 11);

  // The reference fed the same ids and rows. On one layer a window row depends on its own input
  // row and position alone: the engine's cached rows of the three ids (decode windows) are the
  // reference's own but for cells one f16 step off (a value the float and double rows put either
  // side of a midpoint) or a row whose input took another q8_1 code at a near tie (~5e-4 of its
  // largest); the picture's eight rows come through the prompt path, whose MMQ products round
  // their sums within ~1e-3 of their scale of the double ones (7.9e-4 of a row seen): every cell
  // within 2e-3 of its row's largest (a row of another position or input lies tenths away). The
  // reference goes on from the engine's cells.
  ref::ForwardRef forward;
  ASSERT_TRUE(forward.open(pack_->tree.path("weights.trevik"), error)) << error;
  for (const int32_t t : prompt) forward.feed(t);
  for (size_t r = 0; r < 8; ++r) forward.feed_row(rows.data() + r * kModelWidth);
  ref::ForwardRef::State state = forward.save();
  ASSERT_EQ(state.layers[0].window.size(), 11u);
  const CellsTaken cells = take_window_cells(s, state, 11);
  for (size_t p = 0; p < cells.row_apart.size(); ++p) EXPECT_LE(cells.row_apart[p], 2e-3) << "cache row " << p;
  forward.load(state);

  // The next two windows (the first's pick fed to the second), then the same two staged, and the
  // reference's windows on those with the engine's side of the near ties they meet taken
  // (ForwardRef::ties_only). Tolerance: float sums ~1e-7 of their scale from the double ones,
  // 1e-6 of the largest logit. An id is checked where the reference's top two stand at least ten
  // times that apart; at least one must. Layer 0's query latent x1.005 in the windows (each
  // value moved less than its q8_1 step) moves both 1.0e-2 and 1.2e-2 of it.
  std::vector<float> got[2];
  int32_t picks[2];
  picks[0] = window(s, 9, 11, got[0]);
  picks[1] = window(s, picks[0], 12, got[1]);
  std::vector<int32_t> tokens = s.history();
  ASSERT_EQ(tokens.size(), 13u);
  tokens[11] = 9;
  tokens[12] = picks[0];
  ref::ForwardRef::Stages stages;
  engine_stages(*pack_->model, s, tokens, stages, 11);
  ASSERT_FALSE(HasFatalFailure());
  const std::vector<ref::Vec> wants = feed_on_ties(forward, stages, {9, picks[0]});
  int firm = 0;
  for (int step = 0; step < 2; ++step) {
    SCOPED_TRACE("position " + std::to_string(11 + step));
    const ref::Vec& want = wants[static_cast<size_t>(step)];
    ASSERT_EQ(want.size(), got[step].size());
    double apart = 0, scale = 0;
    for (size_t v = 0; v < want.size(); ++v) {
      apart = std::max(apart, std::fabs(want[v] - got[step][v]));
      scale = std::max(scale, std::fabs(want[v]));
    }
    EXPECT_LT(apart, 1e-6 * scale);
    ref::Vec sorted = want;
    std::sort(sorted.begin(), sorted.end(), std::greater<double>());
    const auto best = static_cast<int32_t>(std::max_element(want.begin(), want.end()) - want.begin());
    if (sorted[0] - sorted[1] > 1e-5 * scale) {
      ++firm;
      EXPECT_EQ(picks[step], best);
    }
  }
  EXPECT_GE(firm, 1);
}

// Refusals in the session's words: each leaves no encoder behind and the tier as it was; then
// two pictures on one encoder.
TEST_F(Ds41Pictures, RefusalsLeaveNoEncoderThenPicturesShareOne) {
  Session& s = session();
  core::ExpertTier& t = tier();
  const Slots before = slots_of(t);
  const std::vector<uint8_t> picture = test::bmp_picture(28, 28);
  const std::vector<uint8_t> garbage(64, 0x5a);
  DsModel& m = *pack_->model;
  struct Case {
    const char* name;
    const std::vector<uint8_t>* bytes;
    std::string want;
    std::function<void()> before, after;
  };
  const pack::PackSection section = m.pack.vision_section;
  const uint64_t reserve = t.reserve_bytes;
  const std::vector<Case> cases = {
      {"unreadable image", &garbage, "unknown image type", nullptr, nullptr},
      {"no projector", &picture, "this pack carries no vision projector (convert with --mmproj)",
       [&] { m.pack.vision_section = pack::PackSection{}; }, [&] { m.pack.vision_section = section; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    std::vector<float> rows;
    int32_t count = -1;
    const model::Result r = encode(s, *c.bytes, rows, count);
    if (c.after) c.after();
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, c.want);
    EXPECT_EQ(count, -1);
    EXPECT_EQ(s.image_encoder(), nullptr);
    EXPECT_TRUE(slots_of(t) == before) << text(slots_of(t)) << " after, " << text(before) << " before";
  }
  // A reserve above the free memory: every slot of the tier is lent for a second try, then the
  // refusal; under that reserve the tier cannot take its slots back, with the reserve as it was
  // it regrows to what it held.
  t.reserve_bytes = uint64_t{1} << 50;
  {
    std::vector<float> rows;
    int32_t count = -1;
    testing::internal::CaptureStderr();
    const model::Result r = encode(s, picture, rows, count);
    const std::string log = testing::internal::GetCapturedStderr();
    t.reserve_bytes = reserve;
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.message, "not enough free device memory for the image encoder above the VRAM reserve");
    EXPECT_EQ(count, -1);
    EXPECT_EQ(s.image_encoder(), nullptr);
    EXPECT_EQ(t.vram_slots, 0);
    EXPECT_NE(log.find("VRAM expert tier stays closed"), std::string::npos) << log;
    s.regrow_tier();
    EXPECT_TRUE(slots_of(t) == before) << text(slots_of(t)) << " after, " << text(before) << " before";
  }
  // A request without a vector for the rows.
  model::ImageBatch none;
  none.bytes = picture.data();
  none.size = picture.size();
  const model::Result r = s.encode_images(none);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "deepseek41: an image request without an embeddings vector");
  // The session still encodes after them. A second picture reuses the encoder and its buffers,
  // and its row count follows its own plan.
  std::vector<float> rows;
  int32_t count = 0;
  model::Result enc = encode(s, test::bmp_picture(84, 42, 7), rows, count);
  ASSERT_EQ(enc.code, 0) << enc.message;
  EXPECT_EQ(count, 5);  // 6 x 3 patches: 2 x 1 merged tokens
  EXPECT_EQ(rows.size(), 5 * kModelWidth);
  const ImageEncoder* first = s.image_encoder();
  ASSERT_NE(first, nullptr);
  enc = encode(s, picture, rows, count);
  ASSERT_EQ(enc.code, 0) << enc.message;
  EXPECT_EQ(count, 4);  // 2 x 2 patches: one merged token
  EXPECT_EQ(rows.size(), 4 * kModelWidth);
  EXPECT_EQ(s.image_encoder(), first);
  s.refill_tier();
  EXPECT_EQ(s.image_encoder(), nullptr);
  EXPECT_TRUE(slots_of(t) == before) << text(slots_of(t));
}

// A session whose model pool has no image buffers left answers so before it decodes anything.
TEST_F(Ds41Pictures, ASessionWithoutImageBuffersRefusesFirst) {
  DsModel& m = *pack_->model;
  Session& s = session(1);
  EXPECT_TRUE(s.has_vision());
  const size_t used = m.host.images_used;
  m.host.images_used = m.host.images.size();
  std::vector<float> rows;
  int32_t count = -1;
  const model::Result r = encode(s, std::vector<uint8_t>(64, 0x5a), rows, count);
  m.host.images_used = used;
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.message, "deepseek41: no image buffers for this slot");
  EXPECT_EQ(s.image_encoder(), nullptr);
}

}  // namespace
}  // namespace trevik::models::deepseek41
