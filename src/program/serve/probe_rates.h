// PROBE rates: measures card memory, the PCIe link, host memory, the CPU
// expert kernels and the second card's path inside the loaded engine, on the
// model's real expert blobs and CPU pool, and prints one line per figure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/probe_env.h"

namespace trevik::program::serve {

// The element at index n/2 of the sorted samples (0 for none).
double upper_median(std::vector<double> samples);

// Least squares y = base + per_entry * x; per_entry is 0 when the x do not spread.
struct LineFit {
  double base = 0.0;
  double per_entry = 0.0;
};
LineFit least_squares(const std::vector<double>& x, const std::vector<double>& y);

// 1, 2, 4, ... below the pool size, then the pool size.
std::vector<int> probe_worker_counts(int pool_size);

// At most 1024 RAM-resident blobs of the first layer's geometry, in a shuffled
// order seeded with 777; empty without a layout.
std::vector<const void*> sample_blobs(const core::ProbeEnv& env);

// GB/s of reading one word per 64 bytes of the first n blobs on `workers`
// active workers (best of three); -1 when none was measured.
double host_read_rate(kernels::cpu::ExpertPool& pool, const std::vector<const void*>& blobs, size_t n,
                      uint64_t blob_bytes, int workers);

// The whole measurement, written to `out`; false with the error text when it
// cannot begin.
bool probe_rates(core::ProbeEnv& env, std::FILE* out, std::string& error);

}  // namespace trevik::program::serve
