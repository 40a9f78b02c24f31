// Host flavour: CUB's device-wide radix sort of key-value pairs. The sort is stable (equal keys
// keep their input order) and orders by the key bits [begin_bit, end_bit) after the usual
// transformation (sign flipped for signed integers; negative floats inverted, positive floats
// with the sign set). It runs in the order of `stream`.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <numeric>
#include <type_traits>
#include <vector>

#include "cuda_runtime_api.h"
#include "driver_types.h"

namespace trevik::hostcuda {
// Runs `work` on `stream` in stream order (or records it into the stream's capture).
cudaError_t enqueue_host_work(cudaStream_t stream, std::function<void()> work);
// The stable order of `n` digits (order[r] = the index of the r-th smallest), on the library workers.
void sort_order(const std::uint64_t* digits, std::size_t n, std::size_t* order);
}  // namespace trevik::hostcuda

namespace cub {

struct DeviceRadixSort {
  template <typename KeyT, typename ValueT, typename NumItemsT>
  static cudaError_t SortPairs(void* d_temp_storage, size_t& temp_storage_bytes, const KeyT* d_keys_in,
                               KeyT* d_keys_out, const ValueT* d_values_in, ValueT* d_values_out,
                               NumItemsT num_items, int begin_bit = 0, int end_bit = sizeof(KeyT) * 8,
                               cudaStream_t stream = 0) {
    static_assert(std::is_arithmetic_v<KeyT>, "radix sort keys are integers or floating-point values");
    if (!d_temp_storage) {
      temp_storage_bytes = 256;
      return cudaSuccess;
    }
    if (begin_bit < 0 || end_bit > static_cast<int>(sizeof(KeyT) * 8) || begin_bit > end_bit)
      return cudaErrorInvalidValue;
    const std::size_t n = static_cast<std::size_t>(num_items);
    return ::trevik::hostcuda::enqueue_host_work(stream, [=] {
      std::vector<std::uint64_t> digits(n);
      for (std::size_t i = 0; i < n; ++i) digits[i] = radix_digits(d_keys_in[i], begin_bit, end_bit);
      std::vector<std::size_t> order(n);
      ::trevik::hostcuda::sort_order(digits.data(), n, order.data());
      std::vector<KeyT> keys(n);
      std::vector<ValueT> values(n);
      for (std::size_t i = 0; i < n; ++i) {
        keys[i] = d_keys_in[order[i]];
        values[i] = d_values_in[order[i]];
      }
      std::copy(keys.begin(), keys.end(), d_keys_out);
      std::copy(values.begin(), values.end(), d_values_out);
    });
  }

 private:
  template <typename KeyT>
  static std::uint64_t radix_digits(KeyT key, int begin_bit, int end_bit) {
    constexpr int bits = sizeof(KeyT) * 8;
    std::uint64_t u = 0;
    std::memcpy(&u, &key, sizeof(KeyT));
    const std::uint64_t sign = std::uint64_t{1} << (bits - 1);
    if constexpr (std::is_floating_point_v<KeyT>) {
      const std::uint64_t all = bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
      u = (u & sign) ? (~u & all) : (u | sign);
    } else if constexpr (std::is_signed_v<KeyT>) {
      u ^= sign;
    }
    if (end_bit - begin_bit >= 64) return u;
    return (u >> begin_bit) & ((std::uint64_t{1} << (end_bit - begin_bit)) - 1);
  }
};

}  // namespace cub
