/*
 * Probes a secondary CUDA card, and runs the start stage that reports the GPU and opens the expert
 * source. gpu_report logs the current device, stops with 1 when the kernel check returns an error
 * text, then opens either the mmap source or the arena and publishes it in the Context. Later
 * stages run nested inside its next_stage call, so the source can live on this function's stack
 * while they use it. card_preflight stands apart from that chain and puts the previously current
 * device back after its query.
 */
#include <cuda_runtime.h>

#include <string>

#include "core/arena_expert_source.h"
#include "core/file_expert_source.h"
#include "models/qwen4exp/start/load_stages.h"
#include "models/qwen4exp/start_checks.h"
#include "pack/expert_layout.h"
#include "platform/gpu/device_query.h"
#include "platform/gpu/device_scope.h"
#include "platform/log.h"

namespace trevik::models::qwen4exp::generate {

namespace {

constexpr int32_t kArenaReaders = 6;
constexpr unsigned kSpinAndMapped = 9;  // cudaDeviceScheduleSpin | cudaDeviceMapHost

}  // namespace

// Returns false whatever the code, so a caller can fill in the error and fail in a single return
// statement.
bool cuda_call_error(std::string& error, int card, const char* call, int code) {
  error = "CUDA" + std::to_string(card) + ": " + call + ": " + cudaGetErrorString(static_cast<cudaError_t>(code));
  return false;
}

bool card_preflight(int32_t index, std::string& error) {
  int count = 0;
  if (const cudaError_t e = cudaGetDeviceCount(&count); e != cudaSuccess) {
    cudaGetLastError();
    return cuda_call_error(error, index, "cudaGetDeviceCount", e);
  }
  // Index 0 is refused as well as indexes past the end: with two visible cards only index 1
  // passes.
  if (index < 1 || index >= count) {
    error = "CUDA" + std::to_string(index) + ": CUDA device is not visible";
    return false;
  }
  // A failed init does not end the check; its error is cleared so that a later cudaGetLastError
  // does not report it, and the calls below decide.
  if (cudaInitDevice(index, kSpinAndMapped, 0) != cudaSuccess) cudaGetLastError();
  int previous = 0;
  if (const cudaError_t e = cudaGetDevice(&previous); e != cudaSuccess) {
    cudaGetLastError();
    return cuda_call_error(error, index, "cudaGetDevice", e);
  }
  if (const cudaError_t e = cudaSetDevice(index); e != cudaSuccess) {
    cudaGetLastError();
    return cuda_call_error(error, index, "cudaSetDevice", e);
  }
  size_t free = 0, total = 0;
  const int status = core::cuda_mem_get_info(free, total);
  // The previous device is restored before the status is examined, so a failed query also leaves
  // it current. The sizes go unused: the query only has to succeed.
  cudaSetDevice(previous);
  if (status != 0) {
    cudaGetLastError();
    return cuda_call_error(error, index, "preflight free memory", status);
  }
  return true;
}

int gpu_report(Context& c) {
  Options& o = *c.options;
  int device = 0;
  cudaDeviceProp prop{};
  std::string name;
  // prop starts zeroed, so if either query fails the log shows the placeholder name and capability
  // 0.0.
  if (cudaGetDevice(&device) == cudaSuccess && cudaGetDeviceProperties(&prop, device) == cudaSuccess) {
    name = prop.name;
  } else {
    cudaGetLastError();
  }
  if (name.empty()) name = "(an unnamed GPU)";
  platform::log_info(kGenerateTag, "GPU %d: %s, compute capability %d.%d", device, name.c_str(), prop.major,
                     prop.minor);
  int version = 0;
  // The runtime packs its version as major * 1000 + minor * 10, so 12040 is split into 12 and 4. A
  // mismatch only warns.
  if (cudaRuntimeGetVersion(&version) == cudaSuccess && version / 1000 != 13)
    platform::log_warning(kGenerateTag,
                          "this engine was compiled with CUDA %d.%d headers but loaded a CUDA %d.%d runtime "
                          "(libcudart): GPU properties can read wrong and some kernels go unused. Rebuild it against "
                          "one toolkit (cmake -DCUDAToolkit_ROOT=<the toolkit>, with its libcudart.so present)",
                          13, 0, version / 1000, (version % 1000) / 10);
  cudaGetLastError();
  if (const std::string text = core::kernel_image_error(); !text.empty()) {
    platform::log_error(kGenerateTag,
                        "this engine has no code for %s (sm_%d%d): %s - rebuild it for this card (build it for this "
                        "GPU's architecture)",
                        name.c_str(), prop.major, prop.minor, text.c_str());
    return 1;
  }

  core::FileExpertSource file_source;
  core::ArenaExpertSource arena_source;
  core::ExpertSource* source = nullptr;
  const ModelGeometry& g = c.shape;
  std::string& error = *c.error;
  // A model without experts opens nothing: the source stays null, experts_mapped becomes false and
  // the next stage still runs.
  if (g.experts > 0) {
    const pack::PackSection& experts = c.expert_sections->experts;
    if (o.mmap_experts) {
      if (!file_source.open(experts, g.layers, g.experts, error)) return fail(error);
      platform::log_info(kGenerateTag, "experts via mmap (--mmap-experts)");
      source = &file_source;
    } else {
      core::ArenaOptions arena;
      arena.shared_path = o.shared_arena;
      arena.index = c.expert_sections->dense_index;
      arena.layout = c.expert_sections->layout;
      if (!arena_source.open(experts, g.layers, g.experts, kArenaReaders, error, arena)) return fail(error);
      platform::log_info(kGenerateTag, "expert arena: %s", arena_source.arena_report.c_str());
      platform::log_info(kGenerateTag, "loaded %.2f GiB at %.2f GiB/s",
                         static_cast<double>(pack::expert_layout().total_bytes) / (1u << 30), arena_source.load_rate);
      source = &arena_source;
    }
  }
  c.expert_source = source;
  c.experts_mapped = source == &file_source;
  const int code = next_stage(c);
  // The pointer refers to a local of this frame, so it must not outlive the return.
  c.expert_source = nullptr;
  return code;
}

}  // namespace trevik::models::qwen4exp::generate
