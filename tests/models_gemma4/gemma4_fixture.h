// What the gemma4 model tests share: a temporary folder for packs, an emulated card, requests
// and a plan run by hand.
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
#include "models/gemma4/loaded.h"
#include "pack/load_plan.h"
#include "tests/support/gemma4/gemma4_pack.h"

namespace trevik::test {

namespace pg = tools::packgen;

// The defaults ask for one slot and a context of 2,048 positions; a test sets further fields, such
// as spec or vision, on the request it gets back.
inline model::LoadRequest gemma4_request(const std::string& path, int64_t context = 2048, int32_t slots = 1) {
  model::LoadRequest r;
  r.files = {path};
  r.max_context = context;
  r.slots = slots;
  r.pool_workers = 2;  // the CPU expert pool stays small
  return r;
}

// Tests compare this before a model is made and after it is gone, so whatever else they allocate
// in between must be freed by then as well.
inline size_t card_free() {
  size_t free = 0, total = 0;
  cudaMemGetInfo(&free, &total);
  return free;
}

// The bytes of a file range.
inline std::vector<uint8_t> file_bytes(const std::string& path, uint64_t offset, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(bytes));
  return out;
}

// p must be an address on the card, since the copy direction is fixed.
inline std::vector<uint8_t> device_bytes(const void* p, uint64_t bytes) {
  std::vector<uint8_t> out(bytes);
  cudaMemcpy(out.data(), p, bytes, cudaMemcpyDeviceToHost);
  return out;
}

class Gemma4Test : public ::testing::Test {
 protected:
  // The cards are set before the caches are reset, so nothing cached for an earlier test's card is
  // used with this one.
  void SetUp() override {
    hostcuda::configure_cards(cards());
    trevik::platform::reset_device_caches();
  }
  void TearDown() override {
    hostcuda::configure_cards("");
    trevik::platform::reset_device_caches();
  }
  // A derived fixture overrides this to run the same steps on another card.
  virtual const char* cards() const { return "sm120:8g"; }

  // A failed write marks the test as failed but still returns the path, so the first failure in
  // the log is the one to read.
  std::string write(const pg::PackSpec& spec, const std::string& name) {
    const std::string path = tree_.path(name);
    std::string error;
    EXPECT_TRUE(pg::write_pack(spec, path, error)) << error;
    return path;
  }

  // The folder belongs to the fixture object, so a path from write() holds for the whole test
  // body.
  TempTree tree_;
};

}  // namespace trevik::test
