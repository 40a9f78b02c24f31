// The Engram table rows of a window between the table reads and the mixing kernel: the decoding
// of a row from the table's block format into floats, and the projection of a window's rows
// with the layer's `engram_kv.weight` on the card.
#pragma once

#include <cuda_runtime.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace trevik::models::deepseek41 {

class DsModel;
struct Engram;
struct EngramSpec;

// The hash parameters of a read pack's Engram table; empty lists when the pack has none.
Engram engram_params(const EngramSpec& spec);

// Decodes the n / block values whole blocks of a row of table type `type` (Q5_K 13, Q6_K 14,
// IQ4_NL 20, MXFP4 39, FP8 blocks 43: one scale byte and 32 E4M3 values); nothing for another
// type or fewer values than one block.
void dequantize_row(uint32_t type, int64_t n, const void* src, float* dst);

// The Engram gate of an Engram layer after checking both its tensors: null with "layer L has
// no Engram tensors" when the gate or the product is missing, or with the misfit when the gate
// is not 5120 F32 values or the product not a matrix of (n-gram size - 1) x heads x 256 by
// 5 x 5120 values of a type the products take (the kernels would read past them).
const struct DeviceTensor* engram_gate(const DsModel& model, int32_t layer, std::string& error);

// The bytes of the q8_1 blocks of `tokens` rows of k values (the projection's input).
size_t engram_q8_bytes(int32_t k, int32_t tokens);

// The Engram projection of T tokens: `src` holds each token's (n-gram size - 1) x heads rows of
// 256 floats, quantized to q8_1 into `q8` and multiplied by the layer's `engram_kv.weight` into
// `out` (5 x 5120 floats a token). False when the layer has no such tensor.
bool engram_project(const DsModel& model, int32_t layer, int32_t tokens, cudaStream_t stream, const float* src,
                    void* q8, float* out);

}  // namespace trevik::models::deepseek41
