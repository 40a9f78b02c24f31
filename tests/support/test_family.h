// A small model family for tests of the generate command and the engine's
// start: its sessions compute a fixed next-token rule, draft the true
// continuation with the first few drafts right and the rest wrong, encode
// images into a fixed number of rows and record what they were asked.
//
// The rule: the token after `t` at position `p` is (7 t + 3 p + 1) mod 50.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kernels/sampler_params.h"
#include "model/loaded_model.h"
#include "model/session_args.h"
#include "platform/trace_settings.h"

namespace trevik::test {

inline constexpr int32_t kTestVocab = 50;

inline int32_t test_next(int32_t token, int64_t position) {
  return static_cast<int32_t>((7 * static_cast<int64_t>(token) + 3 * position + 1) % kTestVocab);
}

// How the family's sessions behave; set by the family's flags or by a test.
struct TestFamilyConfig {
  int32_t window = 1;            // window rows
  int32_t right_drafts = 0;      // leading drafts that are right
  bool drafter = true;           // false: draft() refuses with code 1
  bool session_accepts = false;  // the session reports the accepted count itself
  int32_t image_rows = 2;
  int64_t fail_decode_at = -1;  // a decode window at this position fails
};

class TestSession : public model::ModelSession {
 public:
  explicit TestSession(const TestFamilyConfig& config) : config_(config) {}

  struct Chunk {
    int64_t start;
    int32_t count;
    int64_t remaining;
  };
  std::vector<Chunk> chunks;
  std::vector<int64_t> embedding_positions;
  std::vector<int64_t> decode_positions;
  std::vector<uint64_t> draw_counters;  // the sampler's counter of each window that has one
  int32_t refills = 0;

  int32_t window_rows() override { return config_.window; }

  model::Result decode_window(const model::DecodeRequest& r) override {
    if (r.position == config_.fail_decode_at) return model::Result::failed("testfam: the window failed");
    decode_positions.push_back(r.position);
    if (r.sampler != nullptr) draw_counters.push_back(r.sampler->counter);
    for (int32_t i = 0; i < r.count; ++i) {
      const int32_t pick = test_next(r.tokens[i], r.position + i);
      if (r.picks != nullptr) r.picks[i] = pick;
      if (i == r.count - 1 && r.last_pick != nullptr) *r.last_pick = pick;
    }
    if (r.logits != nullptr) {
      for (int32_t j = 0; j < kTestVocab; ++j) r.logits[j] = static_cast<float>(r.position) + 0.01f * j;
    }
    if (config_.session_accepts && r.accepted != nullptr && r.count >= 2) {
      *r.accepted = std::min(config_.right_drafts, r.count - 1);
    }
    return {};
  }

  model::Result prefill_chunk(const model::PrefillRequest& r) override {
    chunks.push_back({r.start, r.count, r.remaining});
    return {};
  }

  model::Result draft(const model::DraftRequest& r) override {
    if (!config_.drafter) return model::Result::refused(model::kNoDrafter);
    last_ = r.last_token;
    position_ = r.position;
    most_ = r.most;
    return {};
  }

  model::Result draft_end(int32_t* ids, float* probs, int32_t capacity, int32_t* count) override {
    const int32_t n = std::min(capacity, most_);
    int32_t prev = last_;
    for (int32_t k = 0; k < n; ++k) {
      const int32_t right = test_next(prev, position_ + k);
      ids[k] = k < config_.right_drafts ? right : (right + 1) % kTestVocab;
      probs[k] = 0.5f + 0.125f * static_cast<float>(k);
      prev = right;
    }
    *count = n;
    return {};
  }

  model::Result encode_images(const model::ImageBatch& images) override {
    *images.rows = config_.image_rows;
    images.embeddings->assign(static_cast<size_t>(config_.image_rows) * 4, 0.25f);
    images.grid->cols = 1;
    images.grid->rows = config_.image_rows;
    return {};
  }

  void refill_tier() override { ++refills; }

  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                   model::ImageGrid grid) override {
    (void)rows;
    (void)grid;
    embedding_positions.push_back(position);
    embedding_positions.push_back(row_count);
    return {};
  }

 private:
  TestFamilyConfig config_;
  int32_t last_ = 0;
  int64_t position_ = 0;
  int32_t most_ = 0;
};

class TestModel : public model::LoadedModel {
 public:
  explicit TestModel(const TestFamilyConfig& config) : config_(config) {
    facts_.arch = "testfam";
    facts_.vocab = kTestVocab;
  }
  const model::ModelFacts& info() const override { return facts_; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan,
                     model::SessionList& sessions) override {
    (void)plan;
    for (int32_t i = 0; i < std::max(request.slots, 1); ++i)
      sessions.push_back(std::make_unique<TestSession>(config_));
    return {};
  }
  model::Result finish_load(const model::LoadRequest& request, model::SessionList& sessions) override {
    (void)request;
    (void)sessions;
    return {};
  }

 private:
  TestFamilyConfig config_;
  model::ModelFacts facts_;
};

// The family's adapter, registered under "testfam". Its flags: --test-window N,
// --test-right K, --test-no-drafter, --test-session-accepts, and the model flags --draft-log FILE,
// --spec-oracle FILE and --diag-teacher.
class TestFamily : public model::ModelAdapter {
 public:
  static TestFamilyConfig& config() {
    static TestFamilyConfig c;
    return c;
  }
  const char* name() const override { return "testfam"; }
  std::string check(const model::GgufFile&) const override { return {}; }
  model::ModelFacts model_info(const model::GgufFile&) const override {
    model::ModelFacts f;
    f.arch = "testfam";
    f.vocab = kTestVocab;
    return f;
  }
  std::unique_ptr<model::LoadedModel> make_model() const override {
    return std::make_unique<TestModel>(config());
  }
  std::pair<std::string, std::string> vocab_source() const override { return {}; }
  model::GpuModeLimits gpu_modes() const override { return {}; }
  const char* pretokenizer() const override { return ""; }
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override {
    auto value = [&]() -> const char* {
      if (!cursor.has_next()) {
        exit_code = 2;
        return nullptr;
      }
      return cursor.take().c_str();
    };
    if (flag == "--test-window" || flag == "--test-right") {
      const char* v = value();
      if (v != nullptr) (flag == "--test-window" ? config().window : config().right_drafts) = std::atoi(v);
      return true;
    }
    if (flag == "--draft-log") {
      const char* v = value();
      if (v != nullptr) platform::trace_settings().draft_log = v;
      return true;
    }
    if (flag == "--spec-oracle") {
      const char* v = value();
      if (v != nullptr) options.spec_oracle = v;
      return true;
    }
    if (flag == "--diag-teacher") {
      options.diag_teacher = true;
      return true;
    }
    if (flag == "--test-no-drafter") {
      config().drafter = false;
      return true;
    }
    if (flag == "--test-session-accepts") {
      config().session_accepts = true;
      return true;
    }
    return false;
  }
};

}  // namespace trevik::test
