/*
 * Builds and edits an ordered list of byte copies from files or memory to host or card memory,
 * without doing any I/O itself. Items name their file by an index into the plan's own file list,
 * so append and merge renumber the other plan's items. Every new item passes through add_item,
 * which settles its output size and joins adjacent host copies. The size reports sum the stored
 * output_bytes rather than working sizes out again.
 */
#include "pack/load_plan.h"

#include <map>
#include <tuple>

namespace trevik::core {

// Codes 5 and 6 turn each 64 input bytes into 34 or 18, so n = 128 with code 5 gives 2 * 34 = 68.
// The division comes first, so a tail shorter than 64 bytes would add nothing.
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

uint64_t LoadPlan::element_size(uint8_t conversion) {
  switch (conversion) {
    case 1:
    case 2:
      return 4;
    case 3:
    case 4:
      return 2;
    case 5:
    case 6:
      return 64;
    default:
      return 1;
  }
}

void LoadPlan::add_item(CopyItem item) {
  if (item.length == 0) return;
  if (item.output_bytes == kDeriveOutputBytes) item.output_bytes = output_bytes(item.conversion, item.length);
  // Only the last item is a candidate, so the order of adding decides what is joined. With code 3,
  // 4096 bytes from offset 0 to H fill 8192 bytes; an item from offset 4096 of the same file to H
  // + 8192 then extends it. Items without a host destination stay separate.
  if (!items_.empty()) {
    CopyItem& last = items_.back();
    bool contiguous =
        last.source == nullptr && item.source == nullptr && last.file == item.file &&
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

void LoadPlan::add_step(LoadStep step) {
  steps_.push_back(std::move(step));
}

// Descriptor entries are skipped because their path is empty and could match an empty argument.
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

int32_t LoadPlan::index_for(const PlanFile& file) {
  return file.descriptor < 0 ? file_index(file.path) : fd_index(file.descriptor);
}

// The other plan must not be this one: pushing into the vectors being looped over would invalidate
// the loops.
void LoadPlan::append(const LoadPlan& other) {
  for (const LoadStep& step : other.steps_) steps_.push_back(step);
  for (CopyItem item : other.items_) {
    if (item.source == nullptr && item.file >= 0 && static_cast<size_t>(item.file) < other.files_.size())
      item.file = index_for(other.files_[static_cast<size_t>(item.file)]);
    add_item(item);
  }
}

namespace {

// A file range read onto a card: the file (by path, or by descriptor for a
// descriptor entry), offset, length and conversion.
using CardReadKey = std::tuple<std::string, int32_t, uint64_t, uint64_t, uint8_t>;

bool file_key(const std::vector<PlanFile>& files, int32_t index, std::string& path, int32_t& descriptor) {
  if (index < 0 || static_cast<size_t>(index) >= files.size()) return false;
  const PlanFile& f = files[static_cast<size_t>(index)];
  descriptor = f.descriptor < 0 ? -1 : f.descriptor;
  path = f.descriptor < 0 ? f.path : std::string();
  return true;
}

}  // namespace

void LoadPlan::merge(const LoadPlan& other) {
  for (const LoadStep& step : other.steps_) steps_.push_back(step);
  // Filled before any item of the other plan is added, so only ranges this plan already had can be
  // hits. When two items read the same range, emplace keeps the first.
  std::map<CardReadKey, std::pair<uint64_t, int32_t>> on_card;
  for (const CopyItem& item : items_) {
    if (item.source != nullptr || item.device_destination == 0) continue;
    std::string path;
    int32_t descriptor = -1;
    if (!file_key(files_, item.file, path, descriptor)) continue;
    on_card.emplace(CardReadKey{path, descriptor, item.source_offset, item.length, item.conversion},
                    std::make_pair(item.device_destination, item.destination_device));
  }
  for (CopyItem item : other.items_) {
    if (item.source == nullptr) {
      std::string path;
      int32_t descriptor = -1;
      if (file_key(other.files_, item.file, path, descriptor)) {
        auto hit =
            on_card.find(CardReadKey{path, descriptor, item.source_offset, item.length, item.conversion});
        if (hit != on_card.end()) {
          item.source = reinterpret_cast<const void*>(static_cast<uintptr_t>(hit->second.first));
          item.source_device = hit->second.second;
          // The card holds converted bytes, so 1000 bytes with code 3 become a plain 2000-byte
          // copy; the length must be worked out before the conversion is cleared. add_item keeps
          // the zero output_bytes, so this copy adds nothing to the size reports.
          item.length = output_bytes(item.conversion, item.length);
          item.conversion = 0;
          item.output_bytes = 0;
          add_item(item);
          continue;
        }
        item.file = index_for(other.files_[static_cast<size_t>(item.file)]);
      }
    }
    add_item(item);
  }
}

void LoadPlan::relocate(uint64_t base, uint64_t bytes, void* new_base) {
  for (CopyItem& item : items_) {
    const uint64_t d = item.device_destination;
    // Comparing d - base with bytes avoids overflow in base + bytes, and holds only once d < base
    // is ruled out. With base 0x1000 and bytes 0x100, d = 0x1040 moves to new_base + 0x40. Only an
    // item's start is tested.
    if (d == 0 || d < base || d - base >= bytes) continue;
    item.device_destination = 0;
    item.host_destination = static_cast<uint8_t*>(new_base) + (d - base);
  }
}

std::vector<LoadShare> LoadPlan::shares(int32_t current_device) const {
  std::map<int64_t, uint64_t> cards;  // key: -1 for the current device, else the device number
  uint64_t ram = 0;
  // Kept apart from the sum so that host items with zero output bytes still produce a ram share.
  bool ram_used = false;
  for (const CopyItem& item : items_) {
    if (item.device_destination != 0) {
      const int64_t key = item.destination_device == current_device ? -1 : item.destination_device;
      cards[key] += item.output_bytes;
    } else if (item.host_destination != nullptr) {
      ram += item.output_bytes;
      ram_used = true;
    }
  }
  std::vector<LoadShare> out;
  // With current device 1 and items for cards 0 and 1, the keys are 0 and -1, and the ordered map
  // yields cuda1 before cuda0.
  for (const auto& [key, bytes] : cards) {
    LoadShare share;
    share.name = "cuda" + std::to_string(key < 0 ? current_device : key);
    share.bytes = bytes;
    out.push_back(share);
  }
  if (ram_used) {
    LoadShare share;
    share.name = "ram";
    share.bytes = ram;
    out.push_back(share);
  }
  return out;
}

uint64_t LoadPlan::total_output_bytes() const {
  uint64_t total = 0;
  for (const CopyItem& item : items_) total += item.output_bytes;
  return total;
}

}  // namespace trevik::core
