#pragma once

namespace trevik::kernels {

// "cuda" when device code was compiled by nvcc, "host" when it runs on the CPU stand-in.
const char* build_flavour();

}  // namespace trevik::kernels
