/*
 * Both helpers log before ending the process, so callers continue only on success.
 */
#include "kernels/gdn/gdn_launch.h"

#include <cstdlib>

#include "platform/log.h"

namespace trevik::kernels::gdn {

void fail_exit(const char* text) {
  platform::log_error("trevik", "%s", text);
  std::exit(1);
}

void check_launch(const char* name, bool abort_on_error) {
  // The read also resets the error; a failure left unread by an earlier call is reported under
  // this `name`.
  const cudaError_t e = cudaGetLastError();
  if (e == cudaSuccess) return;
  platform::log_error("trevik", "%s: %s", name, cudaGetErrorString(e));
  if (abort_on_error) std::abort();
  std::exit(1);
}

}  // namespace trevik::kernels::gdn
