#include "models/qwen4exp/serve/dec_moe_rings.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "kernels/decode_moe/dec_moe.h"
#include "kernels/decode_moe/dec_moe_report.h"
#include "kernels/decode_moe/forms.h"
#include "kernels/decode_moe/peer.h"
#include "platform/mapped_word.h"

namespace trevik::models::qwen4exp::serve {

namespace {

constexpr uint32_t kRingStop = 0xFFFFFFFFu;
constexpr int kRingIdWord = 8;      // the plan's expert ids
constexpr int kRingKindWord = 136;  // the plan's entry kinds

static_assert(sizeof(kernels::DmHostPlan) == DecMoeRings::kRingWords * sizeof(int32_t),
              "a ring is one published layer plan");
static_assert(DecMoeRings::kRings * DecMoeRings::kRingWords * sizeof(int32_t) <= DecMoeRings::kRingBytes,
              "the rings fit their buffer");
static_assert(sizeof(kernels::DmAbortRecord) <= DecMoeRings::kAbortBytes, "the abort record fits its buffer");
static_assert(DecMoeRings::kMostSlots * DecMoeRings::kTokens <= kernels::kDmMaxEntries,
              "every token row's entries fit the plan");

int64_t ring_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::high_resolution_clock::now().time_since_epoch())
      .count();
}

uint32_t ring_load(volatile uint32_t* word) { return platform::mapped_load(word); }

void ring_store(volatile uint32_t* word, uint32_t value) { platform::mapped_store(word, value); }

// A zeroed buffer on the current card, or null.
std::unique_ptr<core::DeviceBuffer> ring_device_zeros(int device, size_t bytes) {
  auto buffer = std::make_unique<core::DeviceBuffer>();
  if (!buffer->allocate(device, bytes) || cudaMemset(buffer->ptr, 0, bytes) != cudaSuccess) {
    cudaGetLastError();
    return nullptr;
  }
  return buffer;
}

std::unique_ptr<core::PinnedBuffer> ring_mapped_zeros(size_t bytes) {
  auto buffer = std::make_unique<core::PinnedBuffer>();
  if (!buffer->allocate(bytes, cudaHostAllocPortable | cudaHostAllocMapped)) return nullptr;
  return buffer;
}

}  // namespace

DecMoeRings::DecMoeRings(int steps) : steps_(std::clamp(steps, 1, kRings)) {}

DecMoeRings::~DecMoeRings() { release(); }

void DecMoeRings::release() {
  // The stream first: its holder waits for work still queued on it.
  stream_.reset();
  blob_area_.reset();
  pointer_table_.reset();
  layout_copy_.reset();
  partial_out_.reset();
  flag_words_.reset();
  rings_.reset();
  act_rows_.reset();
  control_.reset();
  wait_words_.reset();
  abort_record_.reset();
}

int32_t* DecMoeRings::ring_words() const {
  return rings_ ? static_cast<int32_t*>(rings_->ptr) : nullptr;
}

volatile uint32_t* DecMoeRings::doorbell() const {
  return control_ ? reinterpret_cast<volatile uint32_t*>(static_cast<char*>(control_->ptr) + kDoorbellByte)
                  : nullptr;
}

volatile uint32_t* DecMoeRings::done() const {
  return control_ ? reinterpret_cast<volatile uint32_t*>(static_cast<char*>(control_->ptr) + kDoneByte) : nullptr;
}

bool DecMoeRings::prepare(core::ProbeEnv& env, const kernels::cpu::ActivationFormat& row, std::string& reason) {
  release();
  blocks = 0;
  device = env.peer_device;
  slots = std::clamp(std::max(8, env.top_k), 8, kMostSlots);
  n_expert = static_cast<int32_t>(env.experts);
  kernels::native_expert_layout(layout, row.gate_type, row.down_type, row.n_in, row.n_ff, row.activation.limit,
                                row.up_type);
  if (!kernels::dm_forms_supported(row.gate_type, row.down_type, row.n_in, row.n_ff, row.up_type, true) ||
      layout.blob_bytes <= 0) {
    reason = "format_not_covered";
    return false;
  }
  second_form = row.gate_type == 42;
  row_bytes = layout.n_embd / 32 * 108 + 64;
  core::DeviceScope scope(device);
  int current = -1;
  if (device < 0 || cudaGetDevice(&current) != cudaSuccess || current != device) {
    cudaGetLastError();
    reason = "no_peer_kernel";
    return false;
  }
  blocks = kernels::dm_peer_max_blocks(second_form);
  if (blocks <= 0) {
    blocks = 0;
    reason = "no_peer_kernel";
    return false;
  }
  const size_t blob = static_cast<size_t>(layout.blob_bytes);
  // Ids 0..7 index the table whatever the layer's expert count.
  const size_t table_entries = static_cast<size_t>(std::max<int32_t>(n_expert, kBlobs));
  blob_area_ = ring_device_zeros(device, blob * kBlobs);
  pointer_table_ = ring_device_zeros(device, table_entries * sizeof(uint64_t));
  layout_copy_ = ring_device_zeros(device, sizeof(kernels::NativeExpertLayout));
  partial_out_ = ring_device_zeros(
      device, static_cast<size_t>(kernels::dm_peer_scratch_bytes(static_cast<int>(layout.n_embd),
                                                                 static_cast<int>(layout.n_ff))));
  flag_words_ = ring_device_zeros(device, kFlagBytes);
  bool ok = blob_area_ && pointer_table_ && layout_copy_ && partial_out_ && flag_words_;
  if (ok) {
    std::vector<uint64_t> table(table_entries, 0);
    for (size_t i = 0; i < kBlobs; ++i) table[i] = reinterpret_cast<uint64_t>(blob_area_->ptr) + i * blob;
    ok = cudaMemcpy(pointer_table_->ptr, table.data(), table.size() * sizeof(uint64_t), cudaMemcpyHostToDevice) ==
             cudaSuccess &&
         cudaMemcpy(layout_copy_->ptr, &layout, sizeof layout, cudaMemcpyHostToDevice) == cudaSuccess;
  }
  if (ok) {
    stream_ = std::make_unique<core::DeviceStream>();
    stream_->device = device;
    ok = cudaStreamCreateWithFlags(&stream_->stream, cudaStreamNonBlocking) == cudaSuccess;
    if (!ok) stream_->stream = nullptr;
  }
  if (ok) {
    rings_ = ring_mapped_zeros(kRingBytes);
    act_rows_ = ring_mapped_zeros(static_cast<size_t>(kRings * row_bytes + 256));
    control_ = ring_mapped_zeros(kControlBytes);
    wait_words_ = ring_mapped_zeros(static_cast<size_t>(layout.n_embd * 512 + 256));
    abort_record_ = ring_mapped_zeros(kAbortBytes);
    ok = rings_ && act_rows_ && control_ && wait_words_ && abort_record_;
  }
  if (!ok) {
    cudaGetLastError();
    release();
    reason = "alloc_failed";
    return false;
  }
  set_entries(entries_);
  return true;
}

void DecMoeRings::set_entries(int count) {
  entries_ = std::clamp(count, 1, kMostEntries);
  if (!rings_) return;
  auto* words = static_cast<int32_t*>(rings_->ptr);
  std::memset(words, 0, static_cast<size_t>(kRings) * kRingWords * sizeof(int32_t));
  for (int r = 0; r < kRings; ++r) {
    int32_t* ring = words + static_cast<size_t>(r) * kRingWords;
    ring[0] = kTokens;
    ring[3] = entries_;
    for (int i = 0; i < entries_; ++i) {
      // Entry i: token row i mod 3, pick i / 3, expert i mod 8.
      const int at = i / kTokens + (i % kTokens) * slots;
      ring[kRingIdWord + at] = i % kBlobs;
      ring[kRingKindWord + at] = kernels::kDmPeer;
    }
  }
}

bool DecMoeRings::run(const kernels::cpu::ActivationFormat& row, const std::function<void(int)>& step,
                      std::vector<double>& times_us, std::string& reason) {
  if (!rings_ || !stream_ || blocks <= 0) {
    reason = "no_peer_kernel";
    return false;
  }
  const int32_t up = row.up_type < 0 ? row.gate_type : row.up_type;
  const int32_t prepared_up = layout.up_type < 0 ? layout.gate_type : layout.up_type;
  if (row.gate_type != layout.gate_type || row.down_type != layout.down_type || up != prepared_up ||
      row.n_in != layout.n_embd || row.n_ff != layout.n_ff) {
    reason = "format_not_prepared";
    return false;
  }
  std::memset(control_->ptr, 0, kControlBytes);
  std::memset(abort_record_->ptr, 0, kAbortBytes);
  core::DeviceScope scope(device);
  cudaStream_t stream = stream_->stream;
  if (cudaMemsetAsync(flag_words_->ptr, 0, kFlagBytes, stream) != cudaSuccess) {
    cudaGetLastError();
    reason = "peer launch failed";
    return false;
  }
  kernels::DmPeerArgs a{};
  a.host_plans = static_cast<const kernels::DmHostPlan*>(rings_->ptr);
  a.rows = static_cast<const uint8_t*>(act_rows_->ptr);
  a.row_stride = row_bytes;
  a.doorbell = const_cast<uint32_t*>(doorbell());
  a.done = const_cast<uint32_t*>(done());
  a.out = static_cast<float*>(wait_words_->ptr);
  a.experts = static_cast<const uint64_t*>(pointer_table_->ptr);
  a.layouts = static_cast<const kernels::NativeExpertLayout*>(layout_copy_->ptr);
  a.n_expert = n_expert;
  a.picks = slots;
  a.hidden = static_cast<int32_t>(row.n_in);
  a.width = static_cast<int32_t>(row.n_ff);
  a.n_slots = steps_;
  a.scratch = static_cast<uint8_t*>(partial_out_->ptr);
  a.ctrl = static_cast<uint32_t*>(flag_words_->ptr);
  a.abort = static_cast<kernels::DmAbortRecord*>(abort_record_->ptr);
  if (!a.dec_moe_peer_launch(blocks, stream, second_form)) {
    cudaGetLastError();
    reason = "peer launch failed";
    return false;
  }
  volatile uint32_t* bell = doorbell();
  volatile uint32_t* answer = done();
  const auto* record = static_cast<const kernels::DmAbortRecord*>(abort_record_->ptr);
  bool ok = true, hung = false, aborted = false;
  for (int i = 1; i <= steps_ && ok; ++i) {
    if (step) step(i - 1);
    const int64_t t0 = ring_now_ns();
    ring_store(bell, static_cast<uint32_t>(i) | kBell);
    for (;;) {
      const uint32_t d = ring_load(answer);
      if (d == kRingStop) {
        // The kernel gave the ring up itself: its record says why, read once the kernel has left
        // (a block that finished its slot as another claimed the abort may raise the stop before
        // the record is written).
        ring_store(bell, kRingStop);
        ok = false;
        aborted = true;
        break;
      }
      if (d >= static_cast<uint32_t>(i)) {
        times_us.push_back(static_cast<double>(ring_now_ns() - t0) / 1000.0);
        break;
      }
      if (ring_now_ns() - t0 > kRunLimitUs * 1000) {
        ring_store(bell, kRingStop);
        ring_store(answer, kRingStop);
        // The kernel leaves once it sees the stop; its record is read after it has.
        ok = false;
        hung = true;
        break;
      }
      std::this_thread::yield();
    }
  }
  const cudaError_t synced = cudaStreamSynchronize(stream);
  if (aborted) reason = "peer ring aborted: " + kernels::dm_abort_report(record);
  if (hung) reason = "peer ring hang: " + kernels::dm_abort_report(record);
  if (synced != cudaSuccess) {
    if (ok) reason = std::string("peer ring failed: ") + cudaGetErrorString(synced);
    cudaGetLastError();
    ok = false;
  }
  return ok;
}

}  // namespace trevik::models::qwen4exp::serve
