// Stands in for the gated-delta-net state commit's kernel builds (commit_builds/commit_kernels.cu) in
// a build that leaves them out.
#include "kernels/gdn/commit_builds/commit_builds.h"
#include "kernels/left_out.h"

namespace trevik::kernels::commit_build {

void layers(const GdnCommitLayers&, cudaStream_t, int, int) {
  left_out_instance("gdn_commit");
}

void seg(const GdnCommitSeg&, cudaStream_t, int) {
  left_out_instance("gdn_commit");
}

void begin(CommitCtl*, const int32_t*, volatile uint32_t*, cudaStream_t) {
  left_out_instance("gdn_commit");
}

void dyn(const GdnCommitLayers&, CommitCtl*, cudaStream_t, int) {
  left_out_instance("gdn_commit");
}

void finish(const GdnCommitLayers&, CommitCtl*, cudaStream_t, int) {
  left_out_instance("gdn_commit");
}

void lazy(const GdnCommitLayers&, CommitCtl*, int, const uint32_t*, uint32_t, cudaStream_t, int, const GdnLazyPf&) {
  left_out_instance("gdn_commit");
}

}  // namespace trevik::kernels::commit_build
