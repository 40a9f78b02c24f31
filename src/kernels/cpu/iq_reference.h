#pragma once

// Reference dequantizers of the GGUF IQ block formats, written straight from
// the block layouts with the published grids. The row kernels decode blocks
// themselves; these define the formats.

#include <cstdint>

namespace trevik::kernels::cpu::reference {

void iq2_xxs_to_float(const void* blocks, float* out, std::int64_t n);
void iq2_xs_to_float(const void* blocks, float* out, std::int64_t n);
void iq2_s_to_float(const void* blocks, float* out, std::int64_t n);
void iq3_xxs_to_float(const void* blocks, float* out, std::int64_t n);
void iq3_s_to_float(const void* blocks, float* out, std::int64_t n);
void iq4_xs_to_float(const void* blocks, float* out, std::int64_t n);
void iq4_nl_to_float(const void* blocks, float* out, std::int64_t n);
void iq1_s_to_float(const void* blocks, float* out, std::int64_t n);
void iq1_m_to_float(const void* blocks, float* out, std::int64_t n);

}  // namespace trevik::kernels::cpu::reference
