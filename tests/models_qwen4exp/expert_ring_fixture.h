// What the prompt chunk's expert tests share: an expert ring of device slots with their ready
// and free events (each slot's order entry naming itself), and the native geometry set for a
// test's lifetime.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernels/qsa/qsa_records.h"
#include "models/qwen4exp/engine_settings.h"
#include "models/qwen4exp/prefill/expert_stream.h"

namespace trevik::models::qwen4exp::testing_support {

// The expert ring's slots and events on the current card.
struct Ring {
  ExpertRing ring;
  Ring(int slots, uint64_t bytes) {
    for (int s = 0; s < slots; ++s) {
      uint8_t* p = nullptr;
      EXPECT_EQ(cudaSuccess, cudaMalloc(&p, static_cast<size_t>(bytes)));
      cudaEvent_t r = nullptr, f = nullptr;
      EXPECT_EQ(cudaSuccess, cudaEventCreateWithFlags(&r, cudaEventDisableTiming));
      EXPECT_EQ(cudaSuccess, cudaEventCreateWithFlags(&f, cudaEventDisableTiming));
      ring.slots.push_back(p);
      ring.ready.push_back(r);
      ring.free.push_back(f);
      ring.order.push_back(s);
    }
    ring.used.assign(static_cast<size_t>(slots), 0);
  }
  ~Ring() {
    for (size_t s = 0; s < ring.slots.size(); ++s) {
      cudaFree(ring.slots[s]);
      cudaEventDestroy(ring.ready[s]);
      cudaEventDestroy(ring.free[s]);
    }
  }
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;
};

// One MoE layer's expert places: the experts `resident` names held in VRAM, every blob in RAM
// (`blobs`, each of `blob_bytes`), which must outlive the places.
inline StreamSources one_layer_places(const std::vector<std::vector<uint8_t>>& blobs, uint64_t blob_bytes,
                                      bool (*resident)(int32_t)) {
  StreamSources p;
  p.n_layers = 1;
  p.experts = static_cast<int32_t>(blobs.size());
  p.layer_end = 1;
  p.resident = [resident](int32_t, int32_t e) { return resident(e); };
  p.blob = [&blobs](int32_t, int32_t e) -> const uint8_t* { return blobs[static_cast<size_t>(e)].data(); };
  p.ram_resident = [](int32_t, int32_t) { return true; };
  p.blob_bytes = [blob_bytes](int32_t) { return blob_bytes; };
  return p;
}

// The native geometry (index 1) while the object lives.
struct Geometry {
  Geometry() { kernels::set_native_geometry(1); }
  ~Geometry() { kernels::set_native_geometry(0); }
};

// The process-wide ring threshold and cap for a test's lifetime (then the defaults again).
struct RingSettings {
  RingSettings(int64_t threshold, int32_t cap) {
    set_prompt_ring_threshold(threshold);
    set_prompt_ring_cap(cap);
  }
  ~RingSettings() {
    set_prompt_ring_threshold(2048);
    set_prompt_ring_cap(384);
  }
};

}  // namespace trevik::models::qwen4exp::testing_support
