// The gated-delta-net state commit in its static, segment, epoch and lazy forms: empty commits are
// skipped and every launch checked; the kernels build in commit_builds/.
#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>

#include "kernels/gdn/commit_builds/commit_builds.h"
#include "kernels/gdn/gdn_commit.h"
#include "kernels/gdn/gdn_launch.h"
#include "platform/device_caches.h"

namespace trevik::kernels {

using gdn::check_launch;

void gdn_commit_layers(const GdnCommitLayers& rec, cudaStream_t stream, int blocks, int window_rows) {
  if (rec.layers <= 0) return;
  commit_build::layers(rec, stream, blocks, window_rows);
  check_launch("gdn_commit_layers");
}

void gdn_commit_layers_seg(const GdnCommitSeg& rec, cudaStream_t stream, int blocks) {
  if (rec.layers <= 0 || rec.entries <= 0) return;
  commit_build::seg(rec, stream, blocks);
  check_launch("gdn_commit_layers_seg");
}

void gdn_commit_begin(CommitCtl* ctl, const int32_t* epoch_source, volatile uint32_t* epoch_mirror,
                      cudaStream_t stream) {
  commit_build::begin(ctl, epoch_source, epoch_mirror, stream);
  check_launch("gdn_commit_begin");
}

void gdn_commit_layers_dyn(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks) {
  if (rec.layers <= 0) return;
  commit_build::dyn(rec, ctl, stream, blocks);
  check_launch("gdn_commit_layers_dyn");
}

void gdn_commit_finish(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks) {
  if (rec.layers <= 0) return;
  commit_build::finish(rec, ctl, stream, blocks);
  check_launch("gdn_commit_finish");
}

void gdn_commit_lazy(const GdnCommitLayers& rec, CommitCtl* ctl, int free_layers, const uint32_t* watch,
                     uint32_t watch_value, cudaStream_t stream, int blocks, const GdnLazyPf* prefetch) {
  if (rec.layers <= 0) return;
  const GdnLazyPf pf = prefetch ? *prefetch : GdnLazyPf{};
  commit_build::lazy(rec, ctl, free_layers, watch, watch_value, stream, blocks, pf);
  check_launch("gdn_commit_lazy");
}

namespace {

// Whether any device is an integrated GPU (-1: not read yet); cleared with the other device caches.
std::atomic<int> g_integrated{-1};

void forget_integrated() {
  g_integrated.store(-1, std::memory_order_relaxed);
}

}  // namespace

bool gdn_commit_lazy_arm(CommitCtl* ctl) {
  static const bool registered = platform::register_device_cache(&forget_integrated);
  (void)registered;
  int integrated = g_integrated.load(std::memory_order_relaxed);
  if (integrated < 0) {
    int count = 0;
    integrated = 0;
    if (cudaGetDeviceCount(&count) == cudaSuccess) {
      for (int d = 0; d < count; ++d) {
        int v = 0;
        if (cudaDeviceGetAttribute(&v, cudaDevAttrIntegrated, d) == cudaSuccess && v) integrated = 1;
      }
    }
    cudaGetLastError();
    g_integrated.store(integrated, std::memory_order_relaxed);
  }
  const uint32_t idle = kLazyIdle;
  if (cudaMemcpy(&ctl->lazy.v, &idle, sizeof(idle), cudaMemcpyHostToDevice) != cudaSuccess) return false;
  if (integrated && cudaStreamSynchronize(nullptr) != cudaSuccess) return false;
  return true;
}

}  // namespace trevik::kernels
