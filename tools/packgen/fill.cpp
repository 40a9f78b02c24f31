/*
 * Fills tensors with pseudo-random contents and works out how many bytes each one takes.
 * tensor_seed turns a run's seed and a tensor's name into the tensor's own seed, and fill_tensor
 * draws from a fresh Rng started with it, so one tensor's contents don't depend on which others
 * are written. The size functions keep no state, so the writers can lay out and check tensors
 * before they write any data.
 */
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/cpu/block_format.h"
#include "pack/tensor_bytes.h"
#include "tools/packgen/packgen.h"
#include "tools/packgen/packgen_internal.h"

namespace trevik::tools::packgen {

namespace cpu = trevik::kernels::cpu;

void Rng::bytes(uint8_t* out, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = next();
    std::memcpy(out + i, &v, 8);
  }
  // A tail of 1 to 7 bytes still uses up a whole draw: n = 12 takes two.
  if (i < n) {
    uint64_t v = next();
    std::memcpy(out + i, &v, n - i);
  }
}

uint16_t half_of(float f) {
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t mant = x & 0x7FFFFFu;
  // Infinity keeps its sign; a NaN stays a NaN but loses its payload.
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0u));
  int32_t e = static_cast<int32_t>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    if (e < -10) return static_cast<uint16_t>(sign);
    // Below the normal range the implicit leading 1 becomes explicit and moves right: e = 0 shifts
    // by 14, e = -10 by 24.
    mant |= 0x800000u;
    const uint32_t shift = static_cast<uint32_t>(14 - e);
    uint32_t h = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  uint32_t h = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rem = mant & 0x1FFFu;
  // Ties go to the even value. A carry may run into the exponent: 65520 gives 0x7BFF, then 0x7C00,
  // which is infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1u))) ++h;
  return static_cast<uint16_t>(sign | h);
}

uint64_t tensor_seed(uint64_t seed, const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  Rng r{h ^ (seed * 0x9E3779B97F4A7C15ull)};
  return r.next();
}

void fill_tensor(uint32_t type, uint64_t seed, uint8_t* out, uint64_t bytes) {
  Rng rng{seed};
  namespace t = cpu::type_id;
  const auto id = static_cast<cpu::ggml_type>(type);
  if (id == t::F32) {
    for (uint64_t i = 0; i + 4 <= bytes; i += 4) {
      float f = rng.uniform();
      std::memcpy(out + i, &f, 4);
    }
    return;
  }
  if (id == t::F16 || id == t::BF16) {
    for (uint64_t i = 0; i + 2 <= bytes; i += 2) {
      float f = rng.uniform();
      uint16_t h;
      if (id == t::F16) {
        h = half_of(f);
      } else {
        uint32_t x;
        std::memcpy(&x, &f, 4);
        // BF16 is the upper half of the float, cut off without rounding.
        h = static_cast<uint16_t>(x >> 16);
      }
      std::memcpy(out + i, &h, 2);
    }
    return;
  }
  // Block formats with a reference quantizer: quantize random values, a few
  // hundred blocks at a time.
  if (const cpu::BlockFormat* f = cpu::block_format(id); f != nullptr && f->from_float != nullptr) {
    const uint64_t per_chunk = 256;
    std::vector<float> values(per_chunk * f->values_per_block);
    uint64_t blocks = bytes / f->bytes_per_block;
    uint64_t done = 0;
    while (done < blocks) {
      // 600 blocks go through as 256, 256 and 88, which bounds the buffer however large the tensor
      // is.
      uint64_t n = blocks - done < per_chunk ? blocks - done : per_chunk;
      for (uint64_t i = 0; i < n * f->values_per_block; ++i) values[i] = rng.uniform();
      f->from_float(values.data(), out + done * f->bytes_per_block,
                    static_cast<int64_t>(n * f->values_per_block));
      done += n;
    }
    if (blocks * f->bytes_per_block < bytes)
      rng.bytes(out + blocks * f->bytes_per_block, bytes - blocks * f->bytes_per_block);
    return;
  }
  // Other formats: random bytes of the right size.
  rng.bytes(out, bytes);
}

// Given bytes set the size, except under Fill::ends, where they are only the start; next comes
// byte_size, then type and shape.
uint64_t tensor_spec_bytes(const TensorSpec& t) {
  if (!t.bytes.empty() && t.fill != Fill::ends) return t.bytes.size();
  if (t.byte_size != 0) return t.byte_size;
  return pack::tensor_bytes(t.type, t.shape);
}

bool ends_fit(const TensorSpec& t, std::string& error) {
  if (t.fill != Fill::ends) return true;
  const uint64_t size = tensor_spec_bytes(t), given = t.bytes.size() + t.end_bytes.size();
  if (given <= size) return true;
  error = "packgen: tensor " + t.name + ": its first and last bytes (" + std::to_string(given) +
          ") are more than its " + std::to_string(size) + " bytes";
  return false;
}

}  // namespace trevik::tools::packgen
