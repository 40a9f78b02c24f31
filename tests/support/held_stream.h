// Session tests of the host's waits: a stream held up behind a host task that sleeps a while,
// and the GPU-wait time a session's host-wait totals (the serve instruments' source) book while
// an operation runs with its spans booked to the calling thread, as the serve loop runs a window.
#pragma once

#include <cuda_runtime.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "model/model_session.h"
#include "platform/gpu/device_query.h"

namespace trevik::testing_support {

// How long the tests hold a stream, and the least GPU wait they then expect booked: the host's own
// work before it reaches its wait comes off the booked time, and on a loaded machine (two cores
// shared with other tests) it can take tens of milliseconds, so the margin is wide.
constexpr int kHeldStreamMs = 200;
constexpr double kLeastBookedMs = 10.0;

// Queues on `stream` a host task that sleeps `ms` milliseconds: the work queued behind it, and
// every host wait for the stream, end after it.
inline bool hold_stream(cudaStream_t stream, int ms) {
  const auto sleep = [](void* p) {
    std::this_thread::sleep_for(std::chrono::milliseconds(reinterpret_cast<std::intptr_t>(p)));
  };
  return cudaLaunchHostFunc(stream, sleep, reinterpret_cast<void*>(static_cast<std::intptr_t>(ms))) == cudaSuccess;
}

// The milliseconds of waiting for the GPU that `session` reports for the calling thread while
// `op` runs booked to it.
template <class Op>
double booked_gpu_wait_ms(model::ModelSession& session, Op&& op) {
  double before[6] = {}, after[6] = {};
  session.host_waits(before);
  const uint8_t booking = core::set_span_booking(1);
  op();
  core::set_span_booking(booking);
  session.host_waits(after);
  return after[0] - before[0];
}

}  // namespace trevik::testing_support
