// Host flavour: stand-in for the CUDA runtime header. Declares only what the engine uses.
#pragma once

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
