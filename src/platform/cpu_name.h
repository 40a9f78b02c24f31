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

}  // namespace trevik::platform
