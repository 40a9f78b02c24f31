#include "platform/progress_record.h"

namespace trevik::platform {

namespace {
ProgressRecord g_progress;
}  // namespace

ProgressRecord& progress_record() { return g_progress; }

}  // namespace trevik::platform
