// A host whose RAM a test chooses: a fake meminfo and control-group tree stand in for this
// machine's while the object lives, so that no figure depends on the RAM the machine has free.
#pragma once

#include <cstdint>
#include <string>

#include "platform/cgroup_paths.h"
#include "tests/support/temp_tree.h"

namespace trevik::test {

// A host whose RAM the test chooses: MemAvailable (and CmaFree) in a fake meminfo, and
// optionally a version 2 control group with a memory limit.
class FakeHost {
 public:
  explicit FakeHost(uint64_t available, uint64_t cma_free = 0, uint64_t limit = 0, uint64_t usage = 0) {
    set(available, cma_free, limit, usage);
  }
  ~FakeHost() { platform::clear_host_cgroup_paths_override(); }
  void set(uint64_t available, uint64_t cma_free = 0, uint64_t limit = 0, uint64_t usage = 0) {
    const uint64_t kb = 1024;
    tree_.write("meminfo", "MemTotal: " + std::to_string((available + cma_free) / kb * 2) +
                               " kB\nMemFree: " + std::to_string(available / kb) +
                               " kB\nMemAvailable: " + std::to_string(available / kb) +
                               " kB\nCmaTotal: " + std::to_string(cma_free / kb) +
                               " kB\nCmaFree: " + std::to_string(cma_free / kb) + " kB\n");
    tree_.write("cgroup", "0::/engine\n");
    tree_.mkdir("root/engine");
    tree_.write("root/engine/memory.max", limit ? std::to_string(limit) + "\n" : "max\n");
    tree_.write("root/engine/memory.current", std::to_string(usage) + "\n");
    tree_.write("root/engine/memory.stat", "file 0\ninactive_file 0\nfile_dirty 0\nfile_writeback 0\n");
    platform::override_host_cgroup_paths({tree_.path("meminfo"), tree_.path("cgroup"), tree_.path("root")});
  }

 private:
  test::TempTree tree_;
};

}  // namespace trevik::test
