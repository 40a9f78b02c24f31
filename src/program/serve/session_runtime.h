// The serve runtime over a loaded model's sessions: session 0 is the solo
// session, session i serves batch slot i.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/loaded_model.h"
#include "model/model_adapter.h"
#include "program/serve/runtime.h"

namespace trevik::program::serve {

class SessionRuntime : public Runtime {
 public:
  SessionRuntime(CommonOptions& options, const pack::PackFile* pack, std::string& error,
                 model::LoadedModel* model, model::SessionList sessions);
  ~SessionRuntime() override;

  int startup() override;
  int announce_ready() override;
  void info_features() override;
  bool batch_window() override;
  void probe_command(const std::string& line) override;
  void vram_command(const std::string& line) override;
  void sleep_wake(bool sleep) override;
  void on_request_line(const std::string& line) override { (void)line; }
  Flow run_request() override;
  int64_t max_context(int32_t slot) override;
  bool batching_on() override;
  void encode_media(const std::string& line) override;
  bool idle_work(std::string& error_out) override;
  int64_t spill_conversations(bool all, int64_t limit) override;
  bool engine_flag() override;
  std::vector<CardRow> tier_lists() override;
  void gap_add_window(const WindowTiming& timing) override;
  void gap_slot_end(int32_t slot) override;
  bool tier_counts(int64_t& entries, std::vector<uint8_t>& homes, std::vector<uint64_t>& lookups) override;

  // "quant=<name> gpus=<bus ids> ".
  std::string settings_prefix();

  // ---- KV-pool arbitration (kv_arbitration.cpp) ----
  model::ModelSession* slot_session(int32_t slot) override;
  bool has_own_session(int32_t slot) override;
  std::array<uint64_t, 4> tier_counters() override;
  void print_kv_ceiling() override;
  // Backs the positions for the slot's session, parking idle conversations when needed.
  model::Result make_room(int32_t slot, int64_t positions, bool park_solo);
  // Preempts running slots admitted after the others for a new request on `slot`.
  model::Result preempt_for(int32_t slot, int64_t positions);
  bool preempt_slot(int32_t slot);
  bool resume_slot(int32_t slot);
  // Slots in use whose wait flag is 0.
  int32_t waiting_count() const;
  // The positions a slot's next window needs.
  int64_t window_need(int32_t slot);
  // ---- parking for the KV pool (kv_parking.cpp): whether any conversation left VRAM ----
  bool park_for_experts(int32_t slot, int64_t positions, bool park_solo);
  // Idle conversations of other slots, least recently used first (-1 is the solo conversation).
  std::vector<int32_t> idle_conversations(int32_t slot, bool park_solo);
  bool park_for_room(int32_t owner);
  // Parks idle conversations of other slots, one at a time, while the slot
  // session's elastic ceiling (kv_room) lies below the positions needed.
  void room_under_ceiling(int32_t slot, int64_t needed);
  bool turn_checkpoint(int32_t slot) override;

  int64_t printed_kv_ceiling = -1;
  model::LoadedModel* model;
  model::SessionList sessions;
  int32_t current_session = 0;
};

// Serves the loaded model on stdin and stdout until QUIT, the end of input
// or a fatal step; returns the exit code. Takes the sessions over (the list is
// left empty); the model stays the caller's. `input_fd` is the descriptor the
// reader thread reads (0 in the product).
int run_serve(CommonOptions& options, const pack::PackFile* pack, const model::ModelAdapter& adapter,
              model::LoadedSessions& loaded, int input_fd = 0);

}  // namespace trevik::program::serve
