// The serve test family with kept conversations: its sessions keep a running
// state of more than 1 MiB in device regions on two emulated cards (a pattern
// that follows from the state hash, so a damaged or misplaced restore changes
// the stream), cells that carry the state hash of every position, and images:
// a fixed encoder whose rows prefill_embeddings folds into the running state.
// Registered under the serve family's name, so the serve pack loads it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/gpu/device_handles.h"
#include "serve_family.h"

namespace trevik::test {

struct KeptConfig {
  bool refuse_capture = false;  // checkpoint with capture refuses (code 1)
  int64_t max_context = 8192;   // the session's max_context
  int32_t width = 8;            // embedding width
  // KV positions the model's pool can back beside the expert cache; beyond
  // them, backing or a read borrows from the expert cache (8 bytes a
  // position). -1: no expert cache to borrow from.
  int64_t beside_experts = -1;
  // prefill_embeddings refuses (code 1) an image whose grid does not cover its rows, as a family
  // whose picture rows take their places from the grid does.
  bool grid_needed = false;
};

KeptConfig& kept_config();

// The fixed encoder: tokens and grid of a picture's bytes, and its rows.
struct KeptEncoding {
  int32_t cols = 0;
  int32_t rows = 0;
  std::vector<float> embeddings;  // cols x rows x width
};
KeptEncoding kept_encode(const uint8_t* bytes, size_t size, int32_t width);

class KeptSession : public ServeSession {
 public:
  static constexpr uint64_t kLeading = 16;
  static constexpr uint64_t kMainA = 512 * 1024;
  static constexpr uint64_t kMainB = 256 * 1024;
  static constexpr uint64_t kSecond = 512 * 1024;

  KeptSession(const ServeFamilyConfig& config, std::shared_ptr<ServePool> pool);
  ~KeptSession() override;

  int64_t state_bytes() override { return static_cast<int64_t>(kLeading + kMainA + kMainB + kSecond); }
  model::Result checkpoint(int64_t positions, bool capture, core::RunningStateRegions& out) override;
  model::Result restore(int64_t positions, const core::StateBytes& image) override;
  int64_t cells_bytes(uint64_t positions) override { return static_cast<int64_t>(positions * 8); }
  model::Result read_cells(std::vector<model::KvCells>& out, int64_t positions) override;
  model::Result write_cells(const std::vector<model::KvCells>& in, int64_t positions) override;
  int64_t backed_positions() override { return backed; }
  int64_t elastic_trim(int64_t target) override;
  int64_t max_context() override { return kept_config().max_context; }
  model::Result prefill_embeddings(const float* rows, int32_t row_count, int64_t position,
                                   model::ImageGrid grid) override;
  bool has_vision() override { return true; }
  model::Result encode_images(const model::ImageBatch& images) override;
  model::Result encode_video(const model::VideoInput& video) override;
  void refill_tier() override { ++refills; }
  int64_t try_back(int64_t positions) override;
  int64_t beside_loan(int64_t tokens) override;

  int64_t refills = 0;

 private:
  // Writes the pattern of the state at `positions` into the device regions.
  bool write_pattern(int64_t positions);

  // Bytes that `more` newly backed positions would borrow from the experts.
  int64_t borrowed(int64_t more);

  std::shared_ptr<ServePool> pool_;
  void* main_ = nullptr;    // kMainA + kMainB on device 0
  void* second_ = nullptr;  // kSecond on the second device
  int second_device_ = 0;
  cudaStream_t main_stream_ = nullptr;
  cudaStream_t second_stream_ = nullptr;
};

class KeptModel : public model::LoadedModel {
 public:
  explicit KeptModel(const ServeFamilyConfig& config);
  const model::ModelFacts& info() const override { return facts_; }
  model::Result plan(const model::LoadRequest& request, model::LoadPlan& plan, model::SessionList& sessions) override;
  model::Result finish_load(const model::LoadRequest&, model::SessionList&) override { return {}; }

 private:
  ServeFamilyConfig config_;
  model::ModelFacts facts_;
  std::shared_ptr<ServePool> pool_;
};

class KeptFamily : public ServeFamily {
 public:
  model::ModelFacts model_info(const model::GgufFile& file) const override;
  std::unique_ptr<model::LoadedModel> make_model() const override;
  bool parse_flag(const std::string& flag, model::ArgCursor& cursor, model::CommonOptions& options,
                  int& exit_code) const override;
};

}  // namespace trevik::test
