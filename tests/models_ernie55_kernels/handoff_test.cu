// Host hand-off: word uploads, the host-word wait with its mark, and the L2 read-ahead's chunk
// walk and stop.
#include <atomic>
#include <chrono>
#include <thread>

#include "models/ernie55/kernels/handoff.h"
#include "tests/models_ernie55_kernels/util.h"

namespace trevik::models::ernie55::test {
namespace {

TEST(ErnieHandoff, PutWords) {
  std::vector<int32_t> words(1025);
  for (int i = 0; i < 1025; ++i) words[i] = i * 7 - 3;
  Dev<int32_t> dst(std::vector<int32_t>(1025, -1));
  put_words(words.data(), dst.get(), 1024, nullptr);
  words[0] = 99;  // the host array may change once the call returns
  const auto got = dst.download();
  EXPECT_EQ(-3, got[0]);
  for (int i = 1; i < 1024; ++i) ASSERT_EQ(i * 7 - 3, got[i]);
  EXPECT_EQ(-1, got[1024]);
  int32_t* d = dst.get();
  expect_refusal([&] { put_words(words.data(), d, 1025, nullptr); }, "ernie55 put_words: n_words");
  put_words(words.data(), d, 0, nullptr);
  EXPECT_EQ(-3, dst.download()[0]);
}

TEST(ErnieHandoff, WaitWordMarkReturnsOnceTheHostWrites) {
  uint32_t* word = nullptr;
  ASSERT_EQ(cudaSuccess, cudaMallocHost(&word, 8));
  word[0] = 0;
  Dev<uint32_t> mark(2);
  cudaStream_t s;
  ASSERT_EQ(cudaSuccess, cudaStreamCreate(&s));
  wait_word_mark(word, 5u, mark.get(), s);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cudaErrorNotReady, cudaStreamQuery(s));  // still waiting for the host
  std::thread host([&] { reinterpret_cast<std::atomic<uint32_t>*>(word)->store(5u); });
  host.join();
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  EXPECT_EQ(5u, mark.download()[0]);
  // A word that already holds the value: at once, and the mark is still written.
  wait_word_mark(word, 5u, mark.get() + 1, s);
  EXPECT_EQ(cudaSuccess, cudaStreamSynchronize(s));
  EXPECT_EQ(5u, mark.download()[1]);
  cudaStreamDestroy(s);
  cudaFreeHost(word);
}

// Each chunk's last 16 bytes are read and folded; a block whose fold equals the stop value (here
// the mark) writes it after the stop word.
TEST(ErnieHandoff, ReadAheadWalksBothRangesAndStopsAtTheMark) {
  constexpr uint32_t kMark = 0x9E3779B9u;
  struct Shape {
    uint64_t bytes0, bytes1;
  };
  // Range 0 empty; a one-chunk range 0 ending in a short piece then range 1; 33 chunks, so that
  // block 0 reads chunks 0 and 32.
  for (const Shape sh : {Shape{0, 100000}, Shape{40000, 50000}, Shape{0, 33 * 131072ull}}) {
    SCOPED_TRACE(testing::Message() << sh.bytes0 << " + " << sh.bytes1);
    Dev<uint8_t> r0(sh.bytes0 ? sh.bytes0 : 16), r1(sh.bytes1);
    const uint64_t total = sh.bytes0 + sh.bytes1;
    // Only the last chunk's tail holds the mark: its block (block 0 for chunk 32) writes it only
    // when it read exactly that tail.
    auto put = [&](uint64_t at, uint32_t v) {
      uint8_t* p = at < sh.bytes0 ? r0.get() + at : r1.get() + (at - sh.bytes0);
      cudaMemcpy(p, &v, 4, cudaMemcpyHostToDevice);
    };
    for (uint64_t off = 0; off < total; off += 131072) {
      const uint64_t end = std::min(off + 131072, total);
      put(end - 16, end == total ? kMark : 0u);
    }
    L2Ranges ranges;
    ranges.base[0] = reinterpret_cast<uint64_t>(r0.get());
    ranges.base[1] = reinterpret_cast<uint64_t>(r1.get());
    ranges.bytes[0] = sh.bytes0, ranges.bytes[1] = sh.bytes1;
    Dev<uint32_t> stop(std::vector<uint32_t>{0u, 0u});
    ranges.l2_read_ahead(stop.get(), kMark, nullptr);
    EXPECT_EQ(kMark, stop.download()[1]);
    // Already at the mark: no chunk is read, nothing is folded, nothing written.
    Dev<uint32_t> done(std::vector<uint32_t>{kMark, 0u});
    ranges.l2_read_ahead(done.get(), kMark, nullptr);
    EXPECT_EQ(0u, done.download()[1]);
  }
}

}  // namespace
}  // namespace trevik::models::ernie55::test
