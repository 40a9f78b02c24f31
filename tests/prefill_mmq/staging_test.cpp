// The expert staging readers: items from RAM and from a file land in their buffers in order,
// buffer reuse waits for the consumer, failed reads fall back to RAM, and a half-read list can be
// dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if TREVIK_FLAVOUR_HOST
#include "hostcuda/testing.h"
#include "platform/device_caches.h"
#endif
#include "platform/file.h"
#include "platform/progress_record.h"
#include "prefill/staging/expert_staging.h"

namespace staging_test {

using trevik::prefill::ExpertStaging;
using trevik::prefill::StagingItem;

constexpr uint64_t kBlob = 96;

std::vector<uint8_t> blob_bytes(int item) {
  std::vector<uint8_t> v(kBlob);
  for (uint64_t i = 0; i < kBlob; ++i) v[i] = static_cast<uint8_t>(item * 7 + i * 3 + 1);
  return v;
}

// A temporary file holding the blobs of items [0, n) back to back.
struct BlobFile {
  std::string path;
  int fd = -1;
  explicit BlobFile(int n) {
    char name[] = "/tmp/trevik_staging_XXXXXX";
    const int w = mkstemp(name);
    path = name;
    for (int i = 0; i < n; ++i) {
      const auto b = blob_bytes(i);
      EXPECT_EQ(static_cast<ssize_t>(kBlob), write(w, b.data(), kBlob));
    }
    close(w);
    fd = trevik::platform::file_open_read(path);
  }
  ~BlobFile() {
    if (fd >= 0) close(fd);
    std::remove(path.c_str());
  }
};

// Consumes items [0, n): checks each buffer, then records its event and raises the count.
void consume_all(ExpertStaging& s, int n, const std::vector<std::vector<uint8_t>>& want) {
  cudaStream_t stream = nullptr;
  std::vector<uint8_t> dev_copy(kBlob);
  for (int d = 0; d < n; ++d) {
    ASSERT_TRUE(s.wait_ready(d));
    ASSERT_EQ(0, std::memcmp(want[static_cast<size_t>(d)].data(), s.buffer(d), kBlob)) << "item " << d;
    ASSERT_EQ(cudaSuccess, cudaEventRecord(s.event(d), stream));
    s.consume(d + 1);
  }
}

// The cards as the process found them; a pinned host buffer never fails there.
void default_cards() {
#if TREVIK_FLAVOUR_HOST
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
#endif
}

TEST(ExpertStaging, ItemsFromRamAndFileInOrderWithBufferReuse) {
  default_cards();
  constexpr int n = 40;
  BlobFile file(n);
  ASSERT_GE(file.fd, 0);
  std::vector<std::vector<uint8_t>> ram(n), want(n);
  std::vector<StagingItem> items(n);
  for (int d = 0; d < n; ++d) {
    want[static_cast<size_t>(d)] = blob_bytes(d);
    ram[static_cast<size_t>(d)] = want[static_cast<size_t>(d)];
    items[static_cast<size_t>(d)].host = ram[static_cast<size_t>(d)].data();
    items[static_cast<size_t>(d)].bytes = kBlob;
    if (d % 3 == 0) {  // from the file, the RAM copy spoiled so that a RAM fallback would show
      items[static_cast<size_t>(d)].file = file.fd;
      items[static_cast<size_t>(d)].offset = static_cast<uint64_t>(d) * kBlob;
      ram[static_cast<size_t>(d)].assign(kBlob, 0xee);
    }
  }
  // Item 39's file read fails (a position past the end): it comes from its RAM copy.
  items[39].file = file.fd;
  items[39].offset = 1000 * kBlob;
  want[39] = ram[39];

  ExpertStaging s;
  ASSERT_TRUE(s.start(kBlob, 2));
  EXPECT_EQ(2, s.readers());
  for (int b = 0; b < ExpertStaging::kBuffers; ++b) EXPECT_TRUE(s.pinned(b));
  const uint64_t progress = trevik::platform::progress_record().progress.load();
  std::string error;
  ASSERT_TRUE(s.submit(items, error)) << error;
  EXPECT_EQ(16, s.readers()) << "a list with file reads runs 16 readers";
  for (int d = 0; d < ExpertStaging::kBuffers; ++d) ASSERT_TRUE(s.wait_ready(d));
  // Nothing consumed yet: item 32 shares buffer 0 with item 0 and must not be filled.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(s.ready(32));
  EXPECT_EQ(0, std::memcmp(want[0].data(), s.buffer(0), kBlob));
  consume_all(s, n, want);
  EXPECT_GE(trevik::platform::progress_record().progress.load(), progress + n);

  // A second list of RAM items reuses the readers and buffers.
  std::vector<StagingItem> again(3);
  for (int d = 0; d < 3; ++d) again[static_cast<size_t>(d)] = {want[static_cast<size_t>(d + 5)].data(), kBlob, -1, 0};
  ASSERT_TRUE(s.submit(again, error)) << error;
  consume_all(s, 3, {want[5], want[6], want[7]});
  EXPECT_FALSE(s.wait_ready(3));
}

#if TREVIK_FLAVOUR_HOST
TEST(ExpertStaging, PageableBuffersAndTooLongLists) {
  trevik::hostcuda::configure_cards("");
  trevik::platform::reset_device_caches();
  for (int k = 1; k <= ExpertStaging::kBuffers; ++k) trevik::hostcuda::inject_fault(trevik::hostcuda::FaultSite::host_alloc, k);
  ExpertStaging s;
  ASSERT_TRUE(s.start(kBlob, 2));
  trevik::hostcuda::clear_faults();
  int pageable = 0;
  for (int b = 0; b < ExpertStaging::kBuffers; ++b) pageable += s.pinned(b) ? 0 : 1;
  EXPECT_GT(pageable, 0);
  std::vector<std::vector<uint8_t>> want;
  std::vector<StagingItem> items;
  for (int d = 0; d < 34; ++d) want.push_back(blob_bytes(d));
  for (int d = 0; d < 34; ++d) items.push_back({want[static_cast<size_t>(d)].data(), kBlob, -1, 0});
  std::string error;
  ASSERT_TRUE(s.submit(items, error)) << error;
  consume_all(s, 34, want);

  std::vector<StagingItem> many(65536, StagingItem{want[0].data(), kBlob, -1, 0});
  EXPECT_FALSE(s.submit(many, error));
  EXPECT_EQ("prefill: 65536 experts to stream, at most 65535", error);
}
#endif

TEST(ExpertStaging, DestroyedHalfWayThroughAList) {
  default_cards();
  std::vector<std::vector<uint8_t>> want;
  std::vector<StagingItem> items;
  for (int d = 0; d < 80; ++d) want.push_back(blob_bytes(d));
  for (int d = 0; d < 80; ++d) items.push_back({want[static_cast<size_t>(d)].data(), kBlob, -1, 0});
  auto s = std::make_unique<ExpertStaging>();
  ASSERT_TRUE(s->start(kBlob, 3));
  std::string error;
  ASSERT_TRUE(s->submit(items, error)) << error;
  consume_all(*s, 5, want);
  s.reset();  // readers wait on buffers the consumer never frees: they stop and are joined
}

}  // namespace staging_test
