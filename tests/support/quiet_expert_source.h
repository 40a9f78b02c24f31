// The base of the tests' expert sources: every question a source answers says "nothing here"
// (no lookups counted, not held in RAM, not mapped, no device view, no file place, no copy), and
// every notice is ignored. A fake overrides `blob` and what its test asks of it.
#pragma once

#include <cstdint>
#include <utility>

#include "core/expert_source.h"

namespace trevik::test {

class QuietExpertSource : public core::ExpertSource {
 public:
  uint64_t lookups() const override { return 0; }
  const void* peek(int64_t, int64_t) const override { return nullptr; }
  bool is_mapped(int64_t, int64_t) const override { return false; }
  uint64_t device_view(int64_t, int64_t, uint64_t) const override { return 0; }
  uint64_t resident_version() const override { return 0; }
  void note_kept(int64_t, int64_t) override {}
  void prefetch(int64_t, const int*, int) override {}
  int64_t note_dropped(int64_t, int64_t) override { return 0; }
  bool device_readable(int64_t, uint64_t) const override { return false; }
  bool file_location(int64_t, int64_t, int*, uint64_t*) const override { return false; }
  bool copy(int64_t, int64_t, void*) override { return false; }
  bool advise(const std::pair<int, int>*, int) override { return false; }
};

}  // namespace trevik::test
