// The processor's brand text, for messages that name the CPU.
#pragma once

#include <cstdint>
#include <string>

namespace trevik::platform {

// The brand text from the processor's extended identification leaves, without
// surrounding blanks; "unknown" when the processor has no such leaves or the
// text is empty.
std::string cpu_brand();

// The same rule over given register values: `max_extended_leaf` is what leaf
// 0x80000000 reports; `regs` holds EAX, EBX, ECX, EDX of the leaves
// 0x80000002, 0x80000003 and 0x80000004 in that order.
std::string cpu_brand_from_leaves(uint32_t max_extended_leaf, const uint32_t (&regs)[12]);

#if defined(_WIN32)
// The name the system keeps for the first processor: the string value "ProcessorNameString" of
// HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\CentralProcessor\0; empty when it cannot be read.
std::string cpu_registry_name();
// A string value (REG_SZ only) of at most 255 bytes under a key of HKEY_LOCAL_MACHINE
// (`machine` true) or HKEY_CURRENT_USER; empty when missing, of another type or longer.
std::string registry_text(bool machine, const char* key, const char* value);
#endif

}  // namespace trevik::platform
