// The gated-delta-net state commit's kernel builds: the static (8 or 16 rows), segment, epoch,
// finishing and lazy forms with their launches. gdn_commit.cu skips empty commits and checks the
// launches.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

#include "kernels/gdn/gdn_commit.h"

namespace trevik::kernels::commit_build {

// The static form over `blocks` blocks, 16 rows a pass when window_rows > 8, else 8.
void layers(const GdnCommitLayers& rec, cudaStream_t stream, int blocks, int window_rows);
// The segment form, a row of blocks per table entry.
void seg(const GdnCommitSeg& rec, cudaStream_t stream, int blocks);
// Opens the epoch that epoch_source names (one thread), mirrored to epoch_mirror when given.
void begin(CommitCtl* ctl, const int32_t* epoch_source, volatile uint32_t* epoch_mirror, cudaStream_t stream);
// The epoch form, the finisher and the lazy form.
void dyn(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks);
void finish(const GdnCommitLayers& rec, CommitCtl* ctl, cudaStream_t stream, int blocks);
void lazy(const GdnCommitLayers& rec, CommitCtl* ctl, int free_layers, const uint32_t* watch,
          uint32_t watch_value, cudaStream_t stream, int blocks, const GdnLazyPf& pf);

}  // namespace trevik::kernels::commit_build
