// Conditional graph nodes set from device code, capture into an existing graph, and child
// graph nodes.
#include <trevik/kernels/launch.h>

#include <vector>

#include "common.h"

using trevik::kernels::launch;
using trevik::kernels::LaunchShape;

namespace {

__global__ void set_condition(cudaGraphConditionalHandle handle, const unsigned* enable) {
  if (threadIdx.x == 0) cudaGraphSetConditional(handle, *enable);
}

__global__ void add_to(unsigned* counter, unsigned amount) {
  if (threadIdx.x == 0) atomicAdd(counter, amount);
}

TEST(GraphConditional, IfNodeSkipsItsBodyWhenDeviceCodeClearsTheHandle) {
  cudaStream_t s;
  CUDA_OK(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking));
  unsigned *enable, *counters;
  CUDA_OK(cudaMalloc(&enable, sizeof(unsigned)));
  CUDA_OK(cudaMalloc(&counters, 2 * sizeof(unsigned)));
  CUDA_OK(cudaMemset(counters, 0, 2 * sizeof(unsigned)));

  cudaGraph_t graph;
  CUDA_OK(cudaGraphCreate(&graph, 0));
  cudaGraphConditionalHandle handle;
  CUDA_OK(cudaGraphConditionalHandleCreate(&handle, graph, 0, 0));

  // The setter kernel, captured into the graph made above.
  LaunchShape shape;
  shape.block = dim3(32);
  shape.stream = s;
  CUDA_OK(cudaStreamBeginCaptureToGraph(s, graph, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal));
  CUDA_OK(launch(shape, set_condition, handle, enable));
  cudaGraph_t captured;
  CUDA_OK(cudaStreamEndCapture(s, &captured));
  ASSERT_EQ(graph, captured);
  size_t count = 0;
  CUDA_OK(cudaGraphGetNodes(graph, nullptr, &count));
  ASSERT_EQ(1u, count);
  cudaGraphNode_t setter;
  CUDA_OK(cudaGraphGetNodes(graph, &setter, &count));

  // The If node after it; its body counts in counters[0].
  cudaGraphNodeParams params = {};
  params.type = cudaGraphNodeTypeConditional;
  params.conditional.handle = handle;
  params.conditional.type = cudaGraphCondTypeIf;
  params.conditional.size = 1;
  cudaGraph_t body = nullptr;
  params.conditional.phGraph_out = &body;
  cudaGraphNode_t cond;
  CUDA_OK(cudaGraphAddNode(&cond, graph, &setter, nullptr, 1, &params));
  ASSERT_NE(nullptr, body);
  CUDA_OK(cudaStreamBeginCaptureToGraph(s, body, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal));
  CUDA_OK(launch(shape, add_to, counters, 1u));
  CUDA_OK(cudaStreamEndCapture(s, &captured));

  // A child graph after the If node counts every launch in counters[1].
  cudaGraph_t child;
  CUDA_OK(cudaGraphCreate(&child, 0));
  CUDA_OK(cudaStreamBeginCaptureToGraph(s, child, nullptr, nullptr, 0, cudaStreamCaptureModeGlobal));
  CUDA_OK(launch(shape, add_to, counters + 1, 100u));
  CUDA_OK(cudaStreamEndCapture(s, &captured));
  cudaGraphNode_t child_node;
  CUDA_OK(cudaGraphAddChildGraphNode(&child_node, graph, &cond, 1, child));
  cudaGraphNodeType type;
  CUDA_OK(cudaGraphNodeGetType(cond, &type));
  EXPECT_EQ(cudaGraphNodeTypeConditional, type);
  CUDA_OK(cudaGraphNodeGetType(child_node, &type));
  EXPECT_EQ(cudaGraphNodeTypeGraph, type);

  cudaGraphExec_t exec;
  CUDA_OK(cudaGraphInstantiate(&exec, graph, 0));
  const unsigned enables[] = {1, 0, 1, 0, 0};
  unsigned expect_body = 0;
  for (unsigned e : enables) {
    CUDA_OK(cudaMemcpyAsync(enable, &e, sizeof e, cudaMemcpyHostToDevice, s));
    CUDA_OK(cudaGraphLaunch(exec, s));
    CUDA_OK(cudaStreamSynchronize(s));
    expect_body += e;
    unsigned got[2];
    CUDA_OK(cudaMemcpy(got, counters, sizeof got, cudaMemcpyDeviceToHost));
    EXPECT_EQ(expect_body, got[0]) << "after a launch with the condition " << e;
  }
  unsigned got[2];
  CUDA_OK(cudaMemcpy(got, counters, sizeof got, cudaMemcpyDeviceToHost));
  EXPECT_EQ(100u * 5, got[1]);
  CUDA_OK(cudaGraphExecDestroy(exec));
  CUDA_OK(cudaGraphDestroy(child));
  CUDA_OK(cudaGraphDestroy(graph));
  CUDA_OK(cudaStreamDestroy(s));
  CUDA_OK(cudaFree(enable));
  CUDA_OK(cudaFree(counters));
}

}  // namespace
