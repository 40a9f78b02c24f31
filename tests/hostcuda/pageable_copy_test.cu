// Asynchronous copies and pageable host memory: the runtime stages a copy out of
// pageable memory before the call returns and completes a copy into pageable
// memory before it returns; page-locked copies stay asynchronous, and a
// captured copy reads its host buffer at each launch.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>

#include <cstdint>
#include <vector>

namespace hc = trevik::hostcuda;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

constexpr size_t kBusyBytes = 4 << 20;  // at 20 MB/s: about 200 ms of copying ahead

class PageableCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    hc::configure_cards("");
    ASSERT_EQ(cudaSuccess, cudaStreamCreate(&stream_));
    ASSERT_EQ(cudaSuccess, cudaMalloc(&busy_a_, kBusyBytes));
    ASSERT_EQ(cudaSuccess, cudaMalloc(&busy_b_, kBusyBytes));
    ASSERT_EQ(cudaSuccess, cudaMalloc(&dev_, kWords * sizeof(uint32_t)));
  }
  void TearDown() override {
    hc::set_copy_rate(0);
    cudaStreamSynchronize(stream_);
    cudaFree(busy_a_);
    cudaFree(busy_b_);
    cudaFree(dev_);
    cudaStreamDestroy(stream_);
  }
  // Puts a slow copy ahead of whatever is enqueued next on the stream.
  void keep_stream_busy() {
    hc::set_copy_rate(20e6);
    ASSERT_EQ(cudaSuccess, cudaMemcpyAsync(busy_b_, busy_a_, kBusyBytes, cudaMemcpyDeviceToDevice, stream_));
  }
  std::vector<uint32_t> device_words() {
    std::vector<uint32_t> out(kWords);
    EXPECT_EQ(cudaSuccess, cudaMemcpy(out.data(), dev_, kWords * sizeof(uint32_t), cudaMemcpyDeviceToHost));
    return out;
  }

  static constexpr size_t kWords = 1024;
  cudaStream_t stream_ = nullptr;
  void* busy_a_ = nullptr;
  void* busy_b_ = nullptr;
  uint32_t* dev_ = nullptr;
};

TEST_F(PageableCopy, APageableSourceMayBeOverwrittenOnReturn) {
  std::vector<uint32_t> host(kWords, 7);
  keep_stream_busy();
  CUDA_OK(cudaMemcpyAsync(dev_, host.data(), kWords * sizeof(uint32_t), cudaMemcpyHostToDevice, stream_));
  std::fill(host.begin(), host.end(), 9u);
  CUDA_OK(cudaStreamSynchronize(stream_));
  hc::set_copy_rate(0);
  EXPECT_EQ(std::vector<uint32_t>(kWords, 7), device_words());
}

TEST_F(PageableCopy, ACopyIntoPageableMemoryIsCompleteOnReturn) {
  std::vector<uint32_t> words(kWords, 5);
  CUDA_OK(cudaMemcpy(dev_, words.data(), kWords * sizeof(uint32_t), cudaMemcpyHostToDevice));
  std::vector<uint32_t> host(kWords, 0);
  keep_stream_busy();
  CUDA_OK(cudaMemcpyAsync(host.data(), dev_, kWords * sizeof(uint32_t), cudaMemcpyDeviceToHost, stream_));
  EXPECT_EQ(words, host);
}

TEST_F(PageableCopy, PageLockedCopiesStayAsynchronous) {
  uint32_t* pinned = nullptr;
  CUDA_OK(cudaMallocHost(&pinned, kWords * sizeof(uint32_t)));
  std::fill(pinned, pinned + kWords, 3u);
  keep_stream_busy();
  CUDA_OK(cudaMemcpyAsync(dev_, pinned, kWords * sizeof(uint32_t), cudaMemcpyHostToDevice, stream_));
  // Still behind the slow copy: the source is read when the stream reaches it.
  std::fill(pinned, pinned + kWords, 4u);
  CUDA_OK(cudaStreamSynchronize(stream_));
  hc::set_copy_rate(0);
  EXPECT_EQ(std::vector<uint32_t>(kWords, 4), device_words());
  CUDA_OK(cudaFreeHost(pinned));
}

TEST_F(PageableCopy, ACapturedCopyReadsItsHostBufferAtEachLaunch) {
  std::vector<uint32_t> host(kWords, 1);
  cudaGraph_t graph;
  cudaGraphExec_t exec;
  CUDA_OK(cudaStreamBeginCapture(stream_, cudaStreamCaptureModeRelaxed));
  CUDA_OK(cudaMemcpyAsync(dev_, host.data(), kWords * sizeof(uint32_t), cudaMemcpyHostToDevice, stream_));
  CUDA_OK(cudaStreamEndCapture(stream_, &graph));
  CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
  std::fill(host.begin(), host.end(), 2u);
  CUDA_OK(cudaGraphLaunch(exec, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(std::vector<uint32_t>(kWords, 2), device_words());
  std::fill(host.begin(), host.end(), 6u);
  CUDA_OK(cudaGraphLaunch(exec, stream_));
  CUDA_OK(cudaStreamSynchronize(stream_));
  EXPECT_EQ(std::vector<uint32_t>(kWords, 6), device_words());
  CUDA_OK(cudaGraphExecDestroy(exec));
  CUDA_OK(cudaGraphDestroy(graph));
}

}  // namespace

#undef CUDA_OK
