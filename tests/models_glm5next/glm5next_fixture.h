// What the glm5next tests share: a temporary folder for packs, emulated cards, requests and the
// bytes of a file range or a device block.
#pragma once

#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/temp_tree.h"
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#include "model/model_records.h"
#include "tests/support/glm5next/glm5next_pack.h"

namespace trevik::test {

namespace pg = tools::packgen;

inline model::LoadRequest glm_request(const std::string& path, int64_t context = 2048) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = context;
  r.pool_workers = 2;  // the CPU expert pool stays small
  r.gpus.cards.push_back(core::GpuCardEntry{});
  return r;
}

inline std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

inline std::vector<uint8_t> device_bytes(const void* p, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  EXPECT_EQ(cudaMemcpy(out.data(), p, bytes, cudaMemcpyDeviceToHost), cudaSuccess);
  return out;
}

inline size_t card_used(int device) {
  cudaSetDevice(device);
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  cudaSetDevice(0);
  return total - free;
}

class GlmTest : public ::testing::Test {
 protected:
  // The launchers' per-device caches (the MMQ device table among them) follow the cards.
  void SetUp() override {
    hostcuda::configure_cards(cards());
    platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::clear_faults();
    hostcuda::configure_cards("");
    platform::reset_device_caches();
  }
  virtual const char* cards() const { return "sm120:8g"; }

  std::string write(const pg::PackSpec& spec, const std::string& name, pg::WriteResult* result = nullptr) {
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error, result)) << error;
    return path;
  }

  TempTree tree_;
};

}  // namespace trevik::test
