#pragma once

// The float values of one tensor of a packgen description, as the test forward passes read them:
// its bytes (given, or packgen's seeded random fill, or zeros), decoded from F32, BF16, the block
// formats, or the E4M3 and NVFP4 planes times their ".scale" tensor (one value, or one a row).

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "kernels/cpu/reference.h"
#include "tools/packgen/packgen.h"

namespace trevik::test {

// `who` names the caller in the errors ("no tensor", "no decoder").
inline std::vector<float> packgen_floats(const tools::packgen::PackSpec& spec, const std::string& name,
                                         const std::string& who) {
  namespace pg = tools::packgen;
  for (const pg::TensorSpec& t : spec.tensors) {
    if (t.name != name) continue;
    const uint64_t bytes = pg::tensor_spec_bytes(t);
    std::vector<uint8_t> raw(bytes, 0);
    if (!t.bytes.empty())
      raw = t.bytes;
    else if (t.fill == pg::Fill::random)
      pg::fill_tensor(t.type, pg::tensor_seed(spec.seed, t.name), raw.data(), bytes);
    if (t.type == 0 || t.type == 30) {
      const size_t width = t.type == 0 ? 4 : 2;
      std::vector<float> out(raw.size() / width);
      for (size_t i = 0; i < out.size(); ++i) {
        uint32_t u = 0;
        std::memcpy(reinterpret_cast<char*>(&u) + (width == 2 ? 2 : 0), raw.data() + i * width, width);
        std::memcpy(&out[i], &u, 4);
      }
      return out;
    }
    if (t.type == 44 || t.type == 45) {
      // Low-precision matrices: the codes times the tensor scale (or the LM head's row scales).
      const int64_t cols = static_cast<int64_t>(t.shape.at(0)), rows = static_cast<int64_t>(t.shape.at(1));
      std::vector<float> out(static_cast<size_t>(rows * cols));
      if (t.type == 44)
        kernels::cpu::reference::f8_e4m3_to_float(raw.data(), out.data(), rows * cols);
      else
        kernels::cpu::reference::nvfp4_planes_to_float(raw.data(), rows, cols, out.data());
      const std::vector<float> scale = packgen_floats(spec, name.substr(0, name.rfind(".weight")) + ".scale", who);
      for (int64_t r = 0; r < rows; ++r)
        for (int64_t c = 0; c < cols; ++c)
          out[static_cast<size_t>(r * cols + c)] *= scale[scale.size() == 1 ? 0 : static_cast<size_t>(r)];
      return out;
    }
    const auto* format = kernels::cpu::block_format(static_cast<int32_t>(t.type));
    if (!format) throw std::runtime_error(who + ": no decoder for " + name);
    const uint64_t n = bytes / format->bytes_per_block * format->values_per_block;
    std::vector<float> out(n);
    format->to_float(raw.data(), out.data(), static_cast<int64_t>(n));
    return out;
  }
  throw std::runtime_error(who + ": no tensor " + name);
}

}  // namespace trevik::test
