#pragma once

// CPU feature levels of the CPU kernels and the per-build type-traits tables.

#include <cstddef>
#include <cstdint>

#include "kernels/cpu/block_format.h"

namespace trevik::kernels::cpu {

// ---------------------------------------------------------------- probes

struct CpuidRegs {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Where the probes read CPUID and XGETBV; tests pass their own.
class CpuidReader {
 public:
  virtual ~CpuidReader() = default;
  virtual CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const = 0;
  // XCR0 (XGETBV with ECX = 0).
  virtual std::uint64_t xgetbv0() const = 0;
};

// The processor's own CPUID and XGETBV.
const CpuidReader& hardware_cpuid();

// The probe sequences, answered from any reader.
bool probe_avx2(const CpuidReader& r);
// The AVX-512 level: F, BW, VL, DQ, VBMI, VNNI and BMI2 with the opmask and
// ZMM state enabled, plus the AVX2, FMA and F16C bits the AVX-512 builds use.
bool probe_avx512(const CpuidReader& r);
bool probe_avx_vnni(const CpuidReader& r);
bool probe_avx_vnni_int8(const CpuidReader& r);

// The cached answers for this processor, computed once per process.
bool cpu_has_avx2();
bool cpu_has_avx512();
bool cpu_has_avx_vnni();
bool cpu_has_avx_vnni_int8();

// For tests and benchmarks only: caps the levels the probes report, so that
// they can run the lower builds on a processor that has more. A cap never
// raises a level the processor lacks; a cap at the AVX2 level leaves AVX-VNNI
// and AVX-VNNI-INT8 as the processor has them. Not for use in the engine.
enum class CpuLevel : int { none = 0, avx2 = 1, avx512 = 2 };
class ScopedCpuLevelCap {
 public:
  explicit ScopedCpuLevelCap(CpuLevel cap);
  ~ScopedCpuLevelCap();
  ScopedCpuLevelCap(const ScopedCpuLevelCap&) = delete;
  ScopedCpuLevelCap& operator=(const ScopedCpuLevelCap&) = delete;

 private:
  int previous_;
};

// ---------------------------------------------------------------- type traits

// Single-row dot product: (n, result, result stride, weight row, weight-row
// stride, activation row, activation-row stride, row count). The strides and
// the row count are ignored: one row, one activation.
using VecDotFn = void (*)(int n, float* s, std::size_t bs, const void* vx, std::size_t bx, const void* vy,
                          std::size_t by, int nrc);

struct CpuTypeTraits {
  FromFloatFn from_float;
  VecDotFn vec_dot;
  ggml_type vec_dot_type;
  std::int64_t nrows;
};

// The slot of one build's table, or null for an id above 46 (as unsigned) or
// an empty slot.
const CpuTypeTraits* cpu_type_traits_avx2(ggml_type type);
const CpuTypeTraits* cpu_type_traits_avx512(ggml_type type);
// The slot of the build this processor runs, or null without AVX2.
const CpuTypeTraits* cpu_type_traits(ggml_type type);

}  // namespace trevik::kernels::cpu
