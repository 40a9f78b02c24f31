/*
 * Produces the processor's name from the CPUID brand leaves or, on Windows, also from the
 * registry. cpu_brand collects twelve registers and passes them to cpu_brand_from_leaves, which
 * holds the text rules and can therefore run on given values. On processors other than x86 the
 * highest leaf stays 0, so the answer is "unknown".
 */
#include "platform/cpu_name.h"

#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#endif

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace trevik::platform {

std::string cpu_brand_from_leaves(uint32_t max_extended_leaf, const uint32_t (&regs)[12]) {
  if (max_extended_leaf < 0x80000004u) return "unknown";
  char text[49];
  // Twelve registers of four bytes make 48 characters; the 49th byte ends the text when the
  // processor fills all of them.
  std::memcpy(text, regs, 48);
  text[48] = '\0';
  std::string s(text);  // ends at the first NUL
  size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "unknown";
  size_t last = s.find_last_not_of(' ');
  return s.substr(first, last - first + 1);
}

std::string cpu_brand() {
  uint32_t regs[12] = {};
  uint32_t max_ext = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid(0x80000000u, a, b, c, d);
  max_ext = a;
  if (max_ext >= 0x80000004u) {
    for (unsigned i = 0; i < 3; ++i) {
      // Leaf 0x80000002 + i fills four entries starting at i * 4, so i = 1 writes regs[4] to
      // regs[7].
      __cpuid(0x80000002u + i, a, b, c, d);
      regs[i * 4 + 0] = a;
      regs[i * 4 + 1] = b;
      regs[i * 4 + 2] = c;
      regs[i * 4 + 3] = d;
    }
  }
#endif
  return cpu_brand_from_leaves(max_ext, regs);
}

#if defined(_WIN32)
std::string registry_text(bool machine, const char* key, const char* value) {
  char text[256];
  DWORD bytes = sizeof text;
  if (::RegGetValueA(machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, key, value, RRF_RT_REG_SZ, nullptr, text,
                     &bytes) != ERROR_SUCCESS)
    return {};
  text[sizeof text - 1] = '\0';
  return text;
}

std::string cpu_registry_name() {
  return registry_text(true, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", "ProcessorNameString");
}
#endif

}  // namespace trevik::platform
