// A graph captured over two cards: the kernel nodes recorded from a stream of the second card run
// on that card (its own instance of a __device__ variable), the nodes of the first card's stream
// on the first, whatever card is current when the graph is launched.
#include <cuda_runtime.h>
#include <gtest/gtest.h>
#include <hostcuda/testing.h>
#include <trevik/kernels/launch.h>

#include <vector>

namespace hc = trevik::hostcuda;
using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

#define CUDA_OK(expr) ASSERT_EQ(cudaSuccess, (expr)) << #expr

namespace {

__device__ int card_mark;

// out[slot] = this card's mark, then the mark grows by one (each card counts its own runs).
__global__ void write_mark(int* out, int slot) {
  out[slot] = card_mark;
  card_mark += 1;
}

class GraphCards : public ::testing::Test {
 protected:
  void SetUp() override { hc::configure_cards("5090:1g,5090:1g"); }
  void TearDown() override { hc::configure_cards(""); }
};

TEST_F(GraphCards, EachNodeRunsOnTheCardOfTheStreamItWasCapturedFrom) {
  const int marks[2] = {100, 200};
  for (int d = 0; d < 2; ++d) {
    CUDA_OK(cudaSetDevice(d));
    CUDA_OK(cudaMemcpyToSymbol(card_mark, &marks[d], sizeof(int)));
  }
  CUDA_OK(cudaSetDevice(0));
  int* out = nullptr;
  CUDA_OK(cudaMalloc(&out, 4 * sizeof(int)));
  CUDA_OK(cudaMemset(out, 0, 4 * sizeof(int)));
  cudaStream_t main = nullptr, peer = nullptr;
  cudaEvent_t fork = nullptr, join = nullptr;
  CUDA_OK(cudaStreamCreateWithFlags(&main, cudaStreamNonBlocking));
  CUDA_OK(cudaEventCreateWithFlags(&fork, cudaEventDisableTiming));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaStreamCreateWithFlags(&peer, cudaStreamNonBlocking));
  CUDA_OK(cudaEventCreateWithFlags(&join, cudaEventDisableTiming));
  CUDA_OK(cudaSetDevice(0));
  LaunchShape on_main, on_peer;
  on_main.stream = main;
  on_peer.stream = peer;
  // main: mark into slot 0; fork to the peer: mark into slot 1, then 2; join; main: slot 3.
  CUDA_OK(cudaStreamBeginCapture(main, cudaStreamCaptureModeThreadLocal));
  CUDA_OK(launch(on_main, write_mark, out, 0));
  CUDA_OK(cudaEventRecord(fork, main));
  CUDA_OK(cudaSetDevice(1));
  CUDA_OK(cudaStreamWaitEvent(peer, fork, 0));
  CUDA_OK(launch(on_peer, write_mark, out, 1));
  CUDA_OK(launch(on_peer, write_mark, out, 2));
  CUDA_OK(cudaEventRecord(join, peer));
  CUDA_OK(cudaSetDevice(0));
  CUDA_OK(cudaStreamWaitEvent(main, join, 0));
  CUDA_OK(launch(on_main, write_mark, out, 3));
  cudaGraph_t graph = nullptr;
  CUDA_OK(cudaStreamEndCapture(main, &graph));
  cudaGraphExec_t exec = nullptr;
  CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
  // Launched twice, the second time with the other card current.
  const std::vector<std::vector<int>> want = {{100, 200, 201, 101}, {102, 202, 203, 103}};
  for (int run = 0; run < 2; ++run) {
    CUDA_OK(cudaSetDevice(run));
    CUDA_OK(cudaGraphLaunch(exec, main));
    CUDA_OK(cudaStreamSynchronize(main));
    std::vector<int> got(4);
    CUDA_OK(cudaMemcpy(got.data(), out, got.size() * sizeof(int), cudaMemcpyDeviceToHost));
    EXPECT_EQ(got, want[static_cast<size_t>(run)]) << "run " << run;
  }
  CUDA_OK(cudaSetDevice(0));
  cudaGraphExecDestroy(exec);
  cudaGraphDestroy(graph);
  cudaEventDestroy(fork);
  cudaEventDestroy(join);
  cudaStreamDestroy(main);
  cudaStreamDestroy(peer);
  cudaFree(out);
}

}  // namespace
