// The device runtime's handle types, declared without the runtime's headers, for headers that
// only pass handles along. The declarations match the runtime's own (the CUDA toolkit's and the
// stand-in's alike), so a source that also includes those sees one type; one that does not
// compiles the same in both flavours. Anything that calls the runtime includes its headers.
#pragma once

typedef struct CUstream_st* cudaStream_t;
typedef struct CUevent_st* cudaEvent_t;
typedef struct CUgraph_st* cudaGraph_t;
typedef struct CUgraphExec_st* cudaGraphExec_t;
typedef struct cublasContext* cublasHandle_t;
typedef unsigned long long CUmemGenericAllocationHandle;
struct __nv_bfloat16;
