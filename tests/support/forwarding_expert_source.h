// A test's expert source that answers every question and passes every notice on to another
// source; a wrapper overrides what its test changes (a refused blob, a record of lookups).
#pragma once

#include <cstdint>
#include <utility>

#include "core/expert_source.h"

namespace trevik::test {

class ForwardingExpertSource : public core::ExpertSource {
 public:
  explicit ForwardingExpertSource(core::ExpertSource& inner) : inner_(inner) {}
  const void* blob(int64_t l, int64_t e) override { return inner_.blob(l, e); }
  uint64_t lookups() const override { return inner_.lookups(); }
  const void* peek(int64_t l, int64_t e) const override { return inner_.peek(l, e); }
  bool is_mapped(int64_t l, int64_t e) const override { return inner_.is_mapped(l, e); }
  uint64_t device_view(int64_t l, int64_t e, uint64_t u) const override { return inner_.device_view(l, e, u); }
  uint64_t resident_version() const override { return inner_.resident_version(); }
  void note_kept(int64_t l, int64_t e) override { inner_.note_kept(l, e); }
  void prefetch(int64_t l, const int* e, int n) override { inner_.prefetch(l, e, n); }
  int64_t note_dropped(int64_t l, int64_t e) override { return inner_.note_dropped(l, e); }
  bool device_readable(int64_t l, uint64_t u) const override { return inner_.device_readable(l, u); }
  bool file_location(int64_t l, int64_t e, int* f, uint64_t* o) const override {
    return inner_.file_location(l, e, f, o);
  }
  bool copy(int64_t l, int64_t e, void* d) override { return inner_.copy(l, e, d); }
  bool advise(const std::pair<int, int>* p, int n) override { return inner_.advise(p, n); }

 protected:
  core::ExpertSource& inner_;
};

}  // namespace trevik::test
