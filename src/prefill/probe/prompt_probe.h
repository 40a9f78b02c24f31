// Under lazy module loading a kernel's module loads at the first use of one of its kernels. The
// probe makes that first use happen on the current card before its first prompt chunk, so that
// module loads and shared-memory limit raises stay out of that chunk's timing. It reports
// nothing, never stops the process and leaves the last-error state clear.
#pragma once

namespace trevik::prefill {

void prompt_kernels_probe();

}  // namespace trevik::prefill
