// The later changes of a file source's places: free places per blob size, the swap region,
// home regions with pending moves, exchanges through exchange buffers, and dropping and
// restoring the page-locked registration of the RAM copy.
#include <cuda_runtime.h>

#include "core/file_expert_source.h"

namespace trevik::core {

void FileExpertSource::join_registration() {
  for (std::thread& t : registration_threads)
    if (t.joinable()) t.join();
  registration_threads.clear();
}

}  // namespace trevik::core
