#include "pack/load_plan.h"

namespace trevik::core {

uint64_t LoadPlan::output_bytes(uint8_t conversion, uint64_t n) {
  switch (conversion) {
    case 1:
    case 2:
      return n >> 1;
    case 3:
    case 4:
      return 2 * n;
    case 5:
      return n / 64 * 34;
    case 6:
      return n / 64 * 18;
    default:
      return n;
  }
}

void LoadPlan::add_item(CopyItem item) {
  if (item.length == 0) return;
  if (item.output_bytes == kDeriveOutputBytes) item.output_bytes = output_bytes(item.conversion, item.length);
  if (!items_.empty()) {
    CopyItem& last = items_.back();
    bool contiguous = last.source == nullptr && item.source == nullptr && last.file == item.file &&
                      last.source_offset + last.length == item.source_offset && last.host_destination != nullptr &&
                      item.host_destination != nullptr &&
                      static_cast<uint8_t*>(last.host_destination) + output_bytes(last.conversion, last.length) ==
                          item.host_destination &&
                      last.conversion == item.conversion;
    if (contiguous) {
      last.length += item.length;
      last.output_bytes += item.output_bytes;
      return;
    }
  }
  items_.push_back(item);
}

void LoadPlan::add_step(LoadStep step) { steps_.push_back(std::move(step)); }

int32_t LoadPlan::file_index(const std::string& path) {
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i].descriptor < 0 && files_[i].path == path) return static_cast<int32_t>(i);
  files_.push_back(PlanFile{path, -1});
  return static_cast<int32_t>(files_.size() - 1);
}

int32_t LoadPlan::fd_index(int32_t descriptor) {
  for (size_t i = 0; i < files_.size(); ++i)
    if (files_[i].descriptor == descriptor) return static_cast<int32_t>(i);
  files_.push_back(PlanFile{std::string(), descriptor});
  return static_cast<int32_t>(files_.size() - 1);
}

}  // namespace trevik::core
