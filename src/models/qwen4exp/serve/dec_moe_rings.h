// The probe's path to the second card through the decode MoE peer kernel: one persistent launch
// per run consumes a ring of expert work per step from mapped host memory, each ring announced by
// a doorbell word and answered by a done word. The entries are experts 0..7 of layer 0 over three
// token rows, with blobs of zeros of the pack's expert layout on the card.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/probe_env.h"
#include "kernels/experts/native_expert_layout.h"
#include "platform/gpu/device_scope.h"

namespace trevik::models::qwen4exp::serve {

class DecMoeRings : public core::ProbePeerPath {
 public:
  static constexpr int kRings = 24;         // rings of one run; also its most steps
  static constexpr int kRingWords = 264;    // int32 words of one ring (a published layer plan)
  static constexpr int kMostEntries = 8;    // the largest entry count the probe tries
  static constexpr int kTokens = 3;         // token rows of every ring
  static constexpr int kBlobs = 8;          // distinct experts on the card
  static constexpr int kMostSlots = 42;     // entries per token row the plan's 128 entries hold
  static constexpr int64_t kRunLimitUs = 500000;  // a step that takes longer ends the run
  static constexpr uint32_t kBell = 0x10030000u;   // three rows with entries, beside the step
  static constexpr size_t kRingBytes = 25600;
  static constexpr size_t kControlBytes = 256;
  static constexpr size_t kDoorbellByte = 64;
  static constexpr size_t kDoneByte = 128;
  static constexpr size_t kAbortBytes = 128;
  static constexpr size_t kFlagBytes = 64;

  // `steps`: steps per run, 1..kRings (fewer than kRings only to keep tests short).
  explicit DecMoeRings(int steps = kRings);
  ~DecMoeRings() override;
  DecMoeRings(const DecMoeRings&) = delete;
  DecMoeRings& operator=(const DecMoeRings&) = delete;

  // Takes the peer device, the entries per row and the expert layout from the environment and the
  // format, then sets up the card's buffers and the mapped words. Reasons: "format_not_covered"
  // (nothing touched on any card), "no_peer_kernel", "alloc_failed".
  bool prepare(core::ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) override;
  int max_entries() override { return kMostEntries; }
  int rounds() override { return steps_; }
  int co_resident_blocks() override { return blocks; }
  // Rewrites every ring for `count` entries (clamped to 1..kMostEntries).
  void set_entries(int count) override;
  // One launch over `rounds()` rings: the microseconds of each answered step go to `times_us`.
  // A step unanswered after 0.5 s releases the kernel: "peer ring hang: " and its abort report;
  // a ring the kernel gives up: "peer ring aborted: " and the report. `row` must be the prepared
  // format ("format_not_prepared" otherwise: the card's buffers are sized for that one).
  bool run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
           std::vector<double>& times_us, std::string& reason) override;

  // The mapped words (null before a successful prepare): the rings as the kernel reads them, the
  // doorbell the host writes and the done word the kernel writes.
  int32_t* ring_words() const;
  volatile uint32_t* doorbell() const;
  volatile uint32_t* done() const;

  int32_t device = -1;
  int32_t slots = 10;
  int32_t n_expert = 0;
  kernels::NativeExpertLayout layout{};
  int32_t blocks = 0;
  bool second_form = false;
  int64_t row_bytes = 0;

 private:
  void release();

  int steps_ = kRings;
  int entries_ = 1;
  // On the card: the blobs, their pointer table, the layout, the kernel's scratch, its flags.
  std::unique_ptr<core::DeviceBuffer> blob_area_, pointer_table_, layout_copy_, partial_out_, flag_words_;
  // Mapped host memory: rings, activation rows, control block, output rows, abort record.
  std::unique_ptr<core::PinnedBuffer> rings_, act_rows_, control_, wait_words_, abort_record_;
  std::unique_ptr<core::DeviceStream> stream_;
};

}  // namespace trevik::models::qwen4exp::serve
