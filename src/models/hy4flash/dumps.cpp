// Diagnostic dumps of a hy4flash session: intermediate streams of the forward passes appended
// as raw little-endian float32 values to DIR/<name>.f32 (the model's --diag-dump folder).
#include <cuda_runtime.h>

#include <cstdio>
#include <string>
#include <vector>

#include "models/hy4flash/model.h"
#include "models/hy4flash/session.h"
#include "platform/log.h"

namespace trevik::models::hy4flash {

namespace {

constexpr const char* kTag = "trevik hy4flash";

// False means the file could not be opened. A count of 0 still creates it.
bool append_floats(const std::string& path, const float* values, uint64_t count) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return false;
  if (count > 0) std::fwrite(values, sizeof(float), static_cast<size_t>(count), f);
  std::fclose(f);
  return true;
}

}  // namespace

// Finishes the host's window job and then drains the stream, so the values to be dumped are
// complete. A failed job is logged, not returned.
void Session::settle_window_job() {
  std::string err;
  if (!finish_window_job(err)) platform::log_warning(kTag, "--diag-dump: %s", err.c_str());
  cudaStreamSynchronize(live.stream);
}

// `count` is in floats. The copy is queued after settle_window_job and waited for before the file
// is written, since the host vector is filled asynchronously. A dump that cannot be written only
// logs a warning.
void Session::diag_dump_device(const std::string& name, const float* device_values, uint64_t count) {
  if (model.diag_dir.empty()) return;
  std::vector<float> host(static_cast<size_t>(count), 0.0f);
  settle_window_job();
  cudaMemcpyAsync(host.data(), device_values, static_cast<size_t>(count) * 4, cudaMemcpyDeviceToHost, live.stream);
  cudaStreamSynchronize(live.stream);
  const std::string path = model.diag_dir + "/" + name + ".f32";
  if (!append_floats(path, host.data(), count)) platform::log_warning(kTag, "--diag-dump: cannot write %s", path.c_str());
}

// These values are already in host memory, so no stream is waited for.
void diag_dump_host(Session& session, const std::string& name, const std::vector<float>& values) {
  if (session.model.diag_dir.empty()) return;
  append_floats(session.model.diag_dir + "/" + name + ".f32", values.data(), values.size());
}

}  // namespace trevik::models::hy4flash
