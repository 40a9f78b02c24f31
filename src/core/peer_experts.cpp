/*
 * Opens a second CUDA card, places expert blobs in slots on it and tears everything down again.
 * One of two setup paths creates the streams, events and buffers; filling then makes the slots,
 * records which expert sits where and plans the copies, which are either run at once or left to
 * the caller's load plan. A device number below zero means the card is closed, and release returns
 * the object to that state. The window and scratch limits are process-wide atomics, and the window
 * is frozen into the object when the card is opened.
 */
#include "core/peer_experts.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/file_expert_source.h"
#include "core/peer_cuda_check.h"
#include "pack/expert_layout.h"
#include "pack/load_plan.h"
#include "pack/weight_loader.h"
#include "platform/gpu/device_scope.h"

namespace trevik::core {

namespace {

// Process-wide limits that may be set from different threads. The window limit only ever grows,
// while the scratch floor takes whatever was stored last.
std::atomic<int64_t> g_max_window{128};
std::atomic<int64_t> g_scratch_floor{0};
std::atomic<bool> g_peer_mode{false};

// Rounds a non-negative size up to a multiple of 256: 1000 becomes 1024, and 1024 stays.
int64_t round_up_256(int64_t n) {
  return (n + 255) / 256 * 256;
}

bool is_exl3_kind(int32_t type) {
  return kernels::is_exl3_type(type);
}

// 36 bytes for each 32 values of a row, so a width of 4096 takes 128 * 36 = 4608 bytes.
int64_t q8_row_bytes(int64_t width) {
  return width / 32 * 36;
}

// A second card is device 1 or above, below the device count.
bool second_card_visible(int device_number, std::string& error) {
  int count = 0;
  if (cudaError_t e = cudaGetDeviceCount(&count); e != cudaSuccess) {
    error = peer_cuda_check("cudaGetDeviceCount", e);
    return false;
  }
  // Device 0 is refused although it exists: with two cards visible, only number 1 passes.
  if (device_number < 1 || device_number >= count) {
    error = "peer experts: CUDA device " + std::to_string(device_number) + " is not visible (" +
            std::to_string(count) + " devices; set CUDA_VISIBLE_DEVICES)";
    return false;
  }
  return true;
}

}  // namespace

std::string peer_cuda_check(const char* word, cudaError_t e) {
  // Clears the pending error; the text below comes from the code passed in, so the order of the
  // two does not matter.
  cudaGetLastError();
  return std::string("peer experts: ") + word + ": " + cudaGetErrorString(e);
}

void set_peer_max_window(int64_t n) {
  int64_t current = g_max_window.load();
  const int64_t want = std::min<int64_t>(std::max(current, n), kPeerPlanMaxGroups);
  // A failed exchange reloads current, so the loop also ends when another thread has meanwhile
  // raised the limit to want or beyond. A request below the present limit changes nothing.
  while (want > current && !g_max_window.compare_exchange_weak(current, want)) {
  }
}
int64_t peer_max_window() {
  return g_max_window.load();
}
void set_peer_scratch_floor(int64_t bytes) {
  g_scratch_floor.store(bytes);
}
int64_t peer_scratch_floor() {
  return g_scratch_floor.load();
}
void set_peer_mode(bool flag) {
  g_peer_mode.store(flag);
}
bool peer_mode() {
  return g_peer_mode.load();
}

int64_t peer_staging_bytes(int64_t width, int64_t ffn_width) {
  const int64_t w = peer_max_window();
  // Estimates the device memory setup takes outside the slots. Each window row needs an input and
  // a result row of floats (8 * width together) and one packed row: width 4096 and a window of 128
  // give (32768 + 4608) * 128 = 4784128 bytes, to which the scratch and the plan are added. The
  // window is read now, so raising it later makes this figure outdated.
  return std::max(peer_scratch_floor(), kernels::native_expert_grouped_bytes(w, ffn_width)) +
         (8 * width + 36 * (width / 32)) * w + kPeerPlanBytes;
}

// The room one expert of the layer takes, rounded up to 256. A layer outside the table, or a pack
// without a layout, falls back to the largest blob, which is returned unrounded.
int64_t peer_slot_bytes(int64_t layer) {
  const pack::ExpertLayout& layout = pack::expert_layout();
  if (layout.present && layer >= 0 && layer < static_cast<int64_t>(layout.blob_bytes.size()))
    return round_up_256(static_cast<int64_t>(layout.blob_bytes[static_cast<size_t>(layer)]));
  return static_cast<int64_t>(layout.largest_blob);
}

PeerExperts::PeerExperts() = default;

PeerExperts::~PeerExperts() {
  release();
}

// The exact blob length, without rounding. Copies and comparisons use it, so they do not run into
// the padding behind a blob.
int64_t PeerExperts::layer_bytes(int64_t layer) const {
  const pack::ExpertLayout& l = pack::expert_layout();
  if (layer >= 0 && layer < static_cast<int64_t>(l.blob_bytes.size()))
    return static_cast<int64_t>(l.blob_bytes[static_cast<size_t>(layer)]);
  return static_cast<int64_t>(l.largest_blob);
}

void PeerExperts::open_maps(int device_number, int64_t layers, int64_t experts) {
  n_layers = layers;
  n_experts = experts;
  // One entry for each layer and expert, with -1 for an expert that has no slot here.
  slot_of.assign(static_cast<size_t>(std::max<int64_t>(layers * experts, 0)), -1);
  swap_hold.assign(slot_of.size(), 0);
  // From here on release does real work, so a setup step that fails later must call it.
  device = device_number;
  // Frozen because the buffers are sized from it. Raising the process-wide limit afterwards does
  // not enlarge them, and window_too_large therefore checks against this copy.
  sized_window = peer_max_window();
}

bool PeerExperts::window_too_large(int64_t n, std::string& error) const {
  if (n <= 0 || n > sized_window || n > kPeerPlanMaxGroups) {
    error = "peer experts: window too large";
    return true;
  }
  return false;
}

bool PeerExperts::setup(int device_number, ExpertSource* expert_source, int64_t layers, int64_t experts,
                        int64_t model_width, int64_t ffn_width, std::string& error) {
  // Setting up again starts from a closed card, so buffers from an earlier setup are freed and not
  // overwritten.
  release();
  // One EXL3 part in a layout row is enough to refuse the whole setup, and it is checked before
  // the card is touched.
  for (const auto& row : pack::expert_layout().rows)
    if (is_exl3_kind(row.gate_type) || is_exl3_kind(row.down_type) || is_exl3_kind(row.up_type)) {
      error = "peer experts: EXL3 experts are not supported";
      return false;
    }
  if (!second_card_visible(device_number, error)) return false;
  width = model_width;
  source = expert_source;
  open_maps(device_number, layers, experts);
  bool ok = false;
  {
    DeviceScope scope(device);
    // Room for a full window of float rows: 128 rows of width 4096 take 2 MiB.
    const size_t rows_bytes = static_cast<size_t>(sized_window * width) * sizeof(float);
    auto step = [&](const char* word, cudaError_t e) {
      if (e != cudaSuccess) error = peer_cuda_check(word, e);
      return e == cudaSuccess;
    };
    // Mapped lets a device address the pinned host memory directly, and portable makes it count as
    // pinned for the other card too, not just for the one current now.
    const unsigned mapped = cudaHostAllocMapped | cudaHostAllocPortable;
    // The chain ends at the first step that fails, and error then names that step. Handles not
    // reached stay null, which is how release knows to skip them.
    ok = step("stream", cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking)) &&
         step("refill stream", cudaStreamCreateWithFlags(&read_stream, cudaStreamNonBlocking)) &&
         step("event", cudaEventCreateWithFlags(&refill_event, cudaEventDisableTiming)) &&
         step("event", cudaEventCreateWithFlags(&evict_event, cudaEventDisableTiming)) &&
         step("input staging", cudaHostAlloc(reinterpret_cast<void**>(&input_staging), rows_bytes, mapped)) &&
         step("result staging",
              cudaHostAlloc(reinterpret_cast<void**>(&result_staging), rows_bytes, mapped)) &&
         step("plan staging", cudaHostAlloc(reinterpret_cast<void**>(&plan_staging), kPeerPlanBytes, 0)) &&
         step("input", cudaMalloc(reinterpret_cast<void**>(&input), rows_bytes)) &&
         step("result", cudaMalloc(reinterpret_cast<void**>(&rows), rows_bytes)) &&
         step("plan", cudaMalloc(reinterpret_cast<void**>(&plan), kPeerPlanBytes)) &&
         step("activations", cudaMalloc(&q8_rows, static_cast<size_t>(q8_row_bytes(width) * sized_window))) &&
         step("scratch", cudaMalloc(&scratch, static_cast<size_t>(std::max(
                                                  peer_scratch_floor(), kernels::native_expert_grouped_bytes(
                                                                            sized_window, ffn_width)))));
    // Pinned memory comes uninitialized, so the plan is cleared before its first use.
    if (ok) std::memset(plan_staging, 0, kPeerPlanBytes);
  }
  // Done after the device scope has closed, since release enters a scope of its own.
  if (!ok) release();
  return ok;
}

// Opens the card without an expert source. Filling must then go through the overload that takes a
// FileExpertSource; the other one and check_error refuse. The caller may lend host memory for the
// rows, which has to be known to CUDA already and to outlive the card's use of it.
bool PeerExperts::allocate_staging(int device_number, int64_t layers, int64_t experts, int64_t model_width,
                                   int64_t ffn_width, void* mapped_rows_host, std::string& error) {
  release();
  if (!second_card_visible(device_number, error)) return false;
  width = model_width;
  open_maps(device_number, layers, experts);
  bool ok = true;
  {
    DeviceScope scope(device);
    auto step = [&](const char* word, cudaError_t e) {
      if (e != cudaSuccess) error = peer_cuda_check(word, e);
      return e == cudaSuccess;
    };
    // Filled with null first, so that release can tell created marks from those never reached when
    // the loop below stops creating.
    exchange_marks.assign(kPeerExchangeMarks, nullptr);
    for (cudaEvent_t& mark : exchange_marks)
      if (ok && cudaEventCreateWithFlags(&mark, cudaEventDisableTiming) != cudaSuccess) {
        error = peer_cuda_check("exchange marks", cudaErrorMemoryAllocation);
        ok = false;
      }
    const size_t rows_bytes = static_cast<size_t>(sized_window * width) * sizeof(float);
    const unsigned mapped = cudaHostAllocMapped | cudaHostAllocPortable;
    ok = ok && step("stream", cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking)) &&
         step("read stream", cudaStreamCreateWithFlags(&read_stream, cudaStreamNonBlocking)) &&
         step("event", cudaEventCreateWithFlags(&refill_event, cudaEventDisableTiming)) &&
         step("event", cudaEventCreateWithFlags(&evict_event, cudaEventDisableTiming));
    // Without a host block mapped_rows stays null. With one it is just the device's view of the
    // caller's memory, so release forgets it without freeing it.
    if (ok && mapped_rows_host != nullptr)
      ok = step("mapped rows",
                cudaHostGetDevicePointer(reinterpret_cast<void**>(&mapped_rows), mapped_rows_host, 0));
    // The mapped_ pointers taken here are device addresses of the two pinned blocks, not
    // allocations of their own; freeing the host block ends both.
    ok = ok &&
         step("plan staging",
              cudaHostAlloc(reinterpret_cast<void**>(&plan_staging), kPeerPlanBytes, mapped)) &&
         step("mapped plan",
              cudaHostGetDevicePointer(reinterpret_cast<void**>(&mapped_plan), plan_staging, 0)) &&
         step("plan word", cudaHostAlloc(reinterpret_cast<void**>(&plan_word), 64, mapped)) &&
         step("mapped plan word",
              cudaHostGetDevicePointer(reinterpret_cast<void**>(&mapped_plan_word), plan_word, 0)) &&
         step("plan", cudaMalloc(reinterpret_cast<void**>(&plan), kPeerPlanBytes)) &&
         step("input", cudaMalloc(reinterpret_cast<void**>(&input), rows_bytes)) &&
         step("rows", cudaMalloc(reinterpret_cast<void**>(&rows), rows_bytes)) &&
         step("q8_1 rows", cudaMalloc(&q8_rows, static_cast<size_t>(q8_row_bytes(width) * sized_window))) &&
         step("scratch", cudaMalloc(&scratch, static_cast<size_t>(kernels::native_expert_grouped_bytes(
                                                  sized_window, ffn_width))));
    if (ok) {
      // The word must be zero before the card or the host first reads it.
      std::memset(plan_word, 0, 64);
      std::memset(plan_staging, 0, kPeerPlanBytes);
    }
  }
  if (!ok) release();
  return ok;
}

// Adds the fetch buffers to a card that is already open. On failure the card stays open, and what
// was created up to then is kept until release frees it.
bool PeerExperts::allocate_fetch(int64_t count, int64_t blob_bytes, std::string& error) {
  if (device < 0) {
    error = "peer experts: the card is not open";
    return false;
  }
  DeviceScope scope(device);
  const int64_t rounded = round_up_256(blob_bytes);
  auto step = [&](const char* word, cudaError_t e) {
    if (e != cudaSuccess) error = peer_cuda_check(word, e);
    return e == cudaSuccess;
  };
  const unsigned mapped = cudaHostAllocMapped | cudaHostAllocPortable;
  // A count of 0 still allocates one slot, which avoids a zero-size request. Three blobs of 1000
  // bytes take 3 * 1024 = 3072 bytes.
  if (!(step("scratch slots", cudaMalloc(reinterpret_cast<void**>(&scratch_slots),
                                         static_cast<size_t>(std::max<int64_t>(count, 1) * rounded))) &&
        step("fetch stream", cudaStreamCreateWithFlags(&fetch_stream, cudaStreamNonBlocking)) &&
        step("fetch event", cudaEventCreateWithFlags(&fetch_event, cudaEventDisableTiming)) &&
        step("fetched plan staging",
             cudaHostAlloc(reinterpret_cast<void**>(&fetched_plan_staging), kPeerPlanBytes, mapped)) &&
        step("mapped fetched plan", cudaHostGetDevicePointer(reinterpret_cast<void**>(&mapped_fetched_plan),
                                                             fetched_plan_staging, 0)) &&
        step("fetched plan", cudaMalloc(reinterpret_cast<void**>(&fetched_plan), kPeerPlanBytes))))
    return false;
  std::memset(fetched_plan_staging, 0, kPeerPlanBytes);
  // Recorded only after every allocation has succeeded; -1 marks a scratch slot that holds no
  // expert.
  scratch_slot_bytes = rounded;
  scratch_expert.assign(static_cast<size_t>(std::max<int64_t>(count, 0)), -1);
  return true;
}

// Makes empty slots of the given sizes and places no expert in them. Unlike the fill path, a
// failure here leaves the card open.
bool PeerExperts::create_slots(const std::vector<uint64_t>& sizes, std::string& error) {
  if (device < 0) {
    error = "peer experts: the card is not open";
    return false;
  }
  DeviceScope scope(device);
  std::string text;
  if (!slots.create_sized(sizes, n_layers, n_experts, text)) {
    error = "peer experts: " + text;
    return false;
  }
  // Waits for work still queued on the card, so that clearing the new slots cannot overwrite a
  // blob copied in afterwards.
  if (cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
    error = peer_cuda_check("slots", e);
    return false;
  }
  return true;
}

bool PeerExperts::fill(const std::vector<Pair>& pairs, FileExpertSource& filler, std::string& error) {
  // The copies are planned as the loader's items (file reads where the source has its
  // descriptor, host copies otherwise) and run here, so the slots are full on return.
  LoadPlan copies;
  // A failed plan has already released the card, so there is nothing to undo here.
  if (!plan_fill(pairs, filler, copies, error)) return false;
  bool ok = false;
  {
    DeviceScope scope(device);
    std::string text;
    pack::WeightLoaderPtr loader = pack::WeightLoader::create(2);
    ok = loader && loader->execute(copies, text);
    if (!ok) error = "peer experts: fill failed: " + (loader ? text : std::string("no loader"));
  }
  // Some slots may hold half a blob while slot_of lists them as filled, so the whole card is
  // closed and not just the fill dropped.
  if (!ok) release();
  return ok;
}

// Only adds the copies to the caller's plan. The experts count as resident from now on, but their
// slots hold no valid blob until that plan has been executed.
bool PeerExperts::fill(const std::vector<Pair>& pairs, LoadPlan& plan, std::string& error) {
  if (source == nullptr) {
    error = device < 0 ? "peer experts: the card is not open" : "peer experts: the card has no expert source";
    return false;
  }
  return plan_fill(pairs, *source, plan, error);
}

bool PeerExperts::plan_fill(const std::vector<Pair>& pairs, ExpertSource& from, LoadPlan& copies,
                            std::string& error) {
  if (device < 0) {
    error = "peer experts: the card is not open";
    return false;
  }
  bool ok = false;
  {
    DeviceScope scope(device);
    // Runs at once as a local function: each early return leaves ok false and still reaches the
    // release below, after the device scope has ended. An empty list of pairs is an error too and
    // closes the card.
    [&] {
      if (pairs.empty()) {
        error = "peer experts: no room or no expert left for the peer";
        return;
      }
      const pack::ExpertLayout& layout = pack::expert_layout();
      // Set ahead of the create calls below, which build the slots.
      slots.segment_bytes = kPeerSegmentBytes;
      std::string text;
      bool made = false;
      if (layout.present) {
        std::vector<uint64_t> sizes;
        // Sizes follow the order of pairs, the same order in which the slots are assigned further
        // down. Without a layout each slot gets the size of the largest blob.
        for (const Pair& p : pairs) sizes.push_back(static_cast<uint64_t>(layer_bytes(p.first)));
        made = slots.create_sized(sizes, n_layers, n_experts, text);
      } else {
        made = slots.create(static_cast<int64_t>(pairs.size()), n_layers, n_experts,
                            static_cast<int64_t>(layout.largest_blob), text);
      }
      if (!made) {
        error = "peer experts: " + text;
        return;
      }
      // The clearing of the new memory must end before the copies start, or it could wipe blobs
      // that have already arrived.
      if (cudaError_t e = cudaDeviceSynchronize(); e != cudaSuccess) {
        error = peer_cuda_check("arena zeroing", e);
        return;
      }
      std::vector<uint64_t> packed;
      std::vector<int32_t> slot_numbers;
      for (const Pair& p : pairs) {
        const int32_t slot = slots.assign_slot(p.first, p.second);
        if (slot < 0) {
          error = "peer experts: fill failed: no slot";
          return;
        }
        // The index is layer * n_experts + expert: with 64 experts, layer 3 and expert 5 give
        // entry 197.
        slot_of[static_cast<size_t>(p.first * n_experts + p.second)] = slot;
        // The layer goes in the low 32 bits and the expert in the high 32, so layer 3 and expert 5
        // give 0x500000003. The casts through uint32_t keep a sign from spreading into the other
        // half.
        packed.push_back(static_cast<uint64_t>(static_cast<uint32_t>(p.first)) |
                         static_cast<uint64_t>(static_cast<uint32_t>(p.second)) << 32);
        slot_numbers.push_back(slot);
      }
      if (!FileExpertSource::fill_cache_slot(copies, from, slots, device, packed.data(), slot_numbers.data(),
                                             static_cast<int64_t>(packed.size()), text)) {
        error = "peer experts: fill failed: " + text;
        return;
      }
      // Remembered as the sample that check_error compares with its host copy.
      first_layer = pairs.front().first;
      first_expert = pairs.front().second;
      placed_count = pairs.size();
      ok = true;
    }();
  }
  if (!ok) release();
  return ok;
}

// Closes the card and resets the object so that it can be opened again. A second call returns at
// once, which lets setup, the failure paths and the destructor call it freely.
void PeerExperts::release() {
  if (device < 0) return;
  // The helper thread has to end before the members it could still be using are torn down.
  if (wake_thread.joinable()) wake_thread.join();
  if (armed) {
    // The flush error is dropped because the card is closed whatever the flush reports.
    std::string ignored;
    flush_share(0, nullptr, nullptr, ignored);
  }
  {
    DeviceScope scope(device);
    // Queued copies may still read or write the buffers, so the streams are drained before
    // anything is freed.
    if (stream) cudaStreamSynchronize(stream);
    if (read_stream) cudaStreamSynchronize(read_stream);
    if (fetch_stream) cudaStreamSynchronize(fetch_stream);
    slots.reset();
    // Device memory goes through cudaFree and pinned host memory, in the next list, through
    // cudaFreeHost. The mapped_ pointers are in neither list, because they are views of host
    // blocks.
    for (void* p : {static_cast<void*>(input), static_cast<void*>(rows), static_cast<void*>(plan), q8_rows,
                    scratch, static_cast<void*>(scratch_slots), static_cast<void*>(fetched_plan)})
      if (p) cudaFree(p);
    for (void* p : {static_cast<void*>(input_staging), static_cast<void*>(result_staging),
                    static_cast<void*>(plan_staging), static_cast<void*>(plan_word),
                    static_cast<void*>(fetched_plan_staging)})
      if (p) cudaFreeHost(p);
    for (cudaEvent_t e : {refill_event, evict_event, fetch_event})
      if (e) cudaEventDestroy(e);
    for (cudaEvent_t e : exchange_marks)
      if (e) cudaEventDestroy(e);
    for (cudaStream_t s : {stream, read_stream, fetch_stream})
      if (s) cudaStreamDestroy(s);
    // Discards an error left by the cleanup, so that the next CUDA check elsewhere does not report
    // it.
    cudaGetLastError();
  }
  slots.segment_bytes = 0;
  // Cleared pointers matter as much as the frees: a later setup that stops halfway calls release
  // again, and an old address would then be freed twice.
  input = rows = nullptr;
  plan = scratch_slots = fetched_plan = nullptr;
  q8_rows = scratch = nullptr;
  input_staging = result_staging = nullptr;
  plan_staging = fetched_plan_staging = mapped_plan = mapped_fetched_plan = nullptr;
  plan_word = mapped_plan_word = nullptr;
  refill_event = evict_event = fetch_event = nullptr;
  exchange_marks.clear();
  stream = read_stream = fetch_stream = nullptr;
  mapped_rows = nullptr;
  activations_host = activations = nullptr;
  source = nullptr;
  exclusive_source = nullptr;
  slot_of.clear();
  swap_hold.clear();
  asleep.clear();
  pending_refills.clear();
  pending_evictions.clear();
  warmed_layouts.clear();
  result_entries.clear();
  scratch_expert.clear();
  lent_count = 0;
  reassign_not_resident = reassign_slot_busy = reassign_already_resident = reassign_no_host_copy =
      reassign_already_pending = 0;
  placed_count = planned_entries = planned_experts = refills_issued = 0;
  marks_issued = 0;
  pending_rows = 0;
  results_scattered = armed = collect_pending = wake_failed = false;
  window_seq = 0;
  window_rows = window_topk = 0;
  scratch_slot_bytes = 0;
  scratch_used = fetched_experts = fetched_entries = 0;
  first_layer = first_expert = -1;
  layout = blank_layout();
  n_layers = n_experts = width = sized_window = 0;
  wait_ms = 0;
  // Cleared last, since the flush and the device scope above still need the number.
  device = -1;
}

bool PeerExperts::check_error(std::string& error) {
  // A card opened without a source ends here too, even when it has been filled.
  if (device < 0 || first_layer < 0 || source == nullptr) {
    error = "peer experts: no expert was placed";
    return false;
  }
  DeviceScope scope(device);
  const void* host = source->blob(first_layer, first_expert);
  if (host == nullptr) {
    error = "peer experts: the first placed expert has no host copy";
    return false;
  }
  std::string text;
  // Compares one expert only, as a sample of the whole fill. When the copies were added to a
  // caller's plan, that plan must have run first.
  if (!slots.verify_slot(slot_for(first_layer, first_expert), host, text, layer_bytes(first_layer))) {
    error = "peer experts: " + text;
    return false;
  }
  return true;
}

bool PeerExperts::copy_out(int64_t layer, int64_t expert, void* dst, cudaStream_t on, std::string& error) {
  const int32_t slot = slot_for(layer, expert);
  if (device < 0 || slot < 0) {
    error = "peer experts: an expert to copy out is not resident";
    return false;
  }
  DeviceScope scope(device);
  // Only queues the copy to device 0 on the caller's stream. The slot must keep its expert, and
  // dst must stay allocated, until that stream has passed the copy; an error during the transfer
  // shows up when the stream is synchronized.
  if (cudaError_t e = cudaMemcpyPeerAsync(dst, 0, slots.slot_ptr(slot), device,
                                          static_cast<size_t>(layer_bytes(layer)), on);
      e != cudaSuccess) {
    error = peer_cuda_check("copy to the primary", e);
    return false;
  }
  return true;
}

uint64_t PeerExperts::free_vram() {
  // Zero stands for a closed card and for a failed query as well as for a full card, so callers
  // see no room in each case.
  if (device < 0) return 0;
  DeviceScope scope(device);
  size_t free = 0, total = 0;
  if (cuda_mem_get_info(free, total) != 0) {
    cudaGetLastError();
    return 0;
  }
  return free;
}

}  // namespace trevik::core
