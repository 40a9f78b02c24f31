/*
 * Finds out which instruction sets the processor and operating system support, and picks the
 * type-traits table to match. The probes take their answers from a CpuidReader; the cpu_has
 * functions run them once on the real hardware, cache the result and apply the test cap on each
 * call. cpu_type_traits builds on those answers, so a cap also changes which table it uses.
 */
#include "kernels/cpu/cpu_features.h"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "kernels/cpu/isa.h"

namespace trevik::kernels::cpu {

namespace {

// On other architectures the registers stay zero, so each probe fails at its first leaf check.
class HardwareCpuid final : public CpuidReader {
 public:
  CpuidRegs cpuid(std::uint32_t leaf, std::uint32_t subleaf) const override {
    CpuidRegs r;
#if defined(__x86_64__) || defined(__i386__)
    __cpuid_count(leaf, subleaf, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
  }
  std::uint64_t xgetbv0() const override {
#if defined(__x86_64__) || defined(__i386__)
    std::uint32_t lo, hi;
    // Executing this while OSXSAVE is clear raises an invalid-opcode fault, so the probes test
    // that bit first.
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<std::uint64_t>(hi) << 32) | lo;
#else
    return 0;
#endif
  }
};

bool bit(std::uint32_t v, int b) { return ((v >> b) & 1u) != 0; }

// Level cap for tests; the full level by default.
std::atomic<int> level_cap{static_cast<int>(CpuLevel::avx512)};

// With the cap at avx2 (1), avx512 (2) is hidden because 1 < 2, while avx2 itself stays visible.
bool capped_below(CpuLevel level) { return level_cap.load(std::memory_order_relaxed) < static_cast<int>(level); }

}  // namespace

const CpuidReader& hardware_cpuid() {
  static const HardwareCpuid reader;
  return reader;
}

bool probe_avx2(const CpuidReader& r) {
  if (r.cpuid(0, 0).eax < 7) return false;
  // The mask covers bits 12, 27, 28 and 29: FMA, OSXSAVE, AVX and F16C. All four must be set.
  if ((r.cpuid(1, 0).ecx & 0x38001000u) != 0x38001000u) return false;
  // XGETBV exists only once OSXSAVE (checked just above) is set.
  if ((r.xgetbv0() & 0x6u) != 0x6u) return false;
  return bit(r.cpuid(7, 0).ebx, 5);
}

bool probe_avx512(const CpuidReader& r) {
  if (r.cpuid(0, 0).eax < 7) return false;
  const std::uint32_t ecx1 = r.cpuid(1, 0).ecx;
  if (!bit(ecx1, 27)) return false;
  // Beyond the XMM and YMM state (0x6), this requires the opmask and both ZMM parts (0xE0); the
  // system must save them all.
  if ((r.xgetbv0() & 0xE6u) != 0xE6u) return false;
  const CpuidRegs l7 = r.cpuid(7, 0);
  const bool base = bit(l7.ebx, 16) && bit(l7.ebx, 30) && bit(l7.ebx, 31) && bit(l7.ebx, 8) && bit(l7.ecx, 1) &&
                    bit(l7.ecx, 11);
  // The AVX-512 builds also use DQ, AVX2, FMA and F16C instructions.
  const bool extra = bit(l7.ebx, 17) && bit(l7.ebx, 5) && bit(ecx1, 12) && bit(ecx1, 29);
  return base && extra;
}

bool probe_avx_vnni(const CpuidReader& r) {
  if (!probe_avx2(r)) return false;
  if (r.cpuid(0, 0).eax < 7) return false;
  const CpuidRegs l7 = r.cpuid(7, 0);
  // EAX of subleaf 0 gives the highest subleaf, so subleaf 1 is read only when it exists.
  if (l7.eax < 1 || !bit(l7.ebx, 8)) return false;
  return bit(r.cpuid(7, 1).eax, 4);
}

bool probe_avx_vnni_int8(const CpuidReader& r) {
  if (!probe_avx2(r)) return false;
  if (r.cpuid(0, 0).eax < 7) return false;
  if (r.cpuid(7, 0).eax < 1) return false;
  return bit(r.cpuid(7, 1).edx, 4);
}

bool cpu_has_avx2() {
  // Only the hardware answer is cached; the cap is read on every call, so it works even after the
  // first use.
  static const bool v = probe_avx2(hardware_cpuid());
  return v && !capped_below(CpuLevel::avx2);
}

bool cpu_has_avx512() {
  static const bool v = probe_avx512(hardware_cpuid());
  return v && !capped_below(CpuLevel::avx512);
}

bool cpu_has_avx_vnni() {
  static const bool v = probe_avx_vnni(hardware_cpuid());
  return v && !capped_below(CpuLevel::avx2);
}

bool cpu_has_avx_vnni_int8() {
  static const bool v = probe_avx_vnni_int8(hardware_cpuid());
  return v && !capped_below(CpuLevel::avx2);
}

// The previous cap is kept for the destructor to restore, so nested caps must end in reverse
// order. The cap is process-wide and affects other threads too.
ScopedCpuLevelCap::ScopedCpuLevelCap(CpuLevel cap)
    : previous_(level_cap.exchange(static_cast<int>(cap), std::memory_order_relaxed)) {}

ScopedCpuLevelCap::~ScopedCpuLevelCap() { level_cap.store(previous_, std::memory_order_relaxed); }

namespace {

const CpuTypeTraits* pick(const CpuTypeTraits* table, ggml_type type) {
  const auto id = static_cast<std::uint32_t>(type);
  if (id >= static_cast<std::uint32_t>(block_format_slots)) return nullptr;
  const CpuTypeTraits& t = table[id];
  // A slot with just one of the two functions is still returned, so callers test the one they
  // need.
  if (t.from_float == nullptr && t.vec_dot == nullptr) return nullptr;
  return &t;
}

}  // namespace

const CpuTypeTraits* cpu_type_traits_avx2(ggml_type type) { return pick(avx2::type_traits_table(), type); }

const CpuTypeTraits* cpu_type_traits_avx512(ggml_type type) { return pick(avx512::type_traits_table(), type); }

const CpuTypeTraits* cpu_type_traits(ggml_type type) {
  // The AVX-512 table is final once chosen: an empty slot there gives null, with no fallback to
  // the AVX2 table.
  if (cpu_has_avx512()) return cpu_type_traits_avx512(type);
  if (cpu_has_avx2()) return cpu_type_traits_avx2(type);
  return nullptr;
}

}  // namespace trevik::kernels::cpu
