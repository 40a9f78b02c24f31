// The texts of the status lines (XSLOT, XMAP, "INFO cards="), of the TRACE
// replies and of the VRAM reply; the runtime's status call that prints them is
// Runtime::print_cards_info (status_lines.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trevik::program::serve {

struct SlotUsage;

// One row of the cards list.
struct CardRow {
  int32_t device = 0;
  int64_t expert_slots = 0;
  double rate = 0.0;
  uint64_t expert_bytes = 0;
  int64_t kv_bytes = 0;  // negative: unknown
};

// Counts one window of a slot: its tokens, the draft positions it offered and
// how many of them were accepted.
void note_slot_window(SlotUsage& usage, int64_t tokens, int64_t offered, int64_t accepted);

// "XSLOT <slot> <windows> <tokens> <4 tier shares> <accepted/proposed list or ->\n".
std::string xslot_line(int32_t slot, const SlotUsage& usage);

// "XMAP <entries> <one digit per home code> <lookup counts joined by ,>\n".
std::string xmap_line(int64_t entries, const std::vector<uint8_t>& homes, const std::vector<uint64_t>& lookups);

// The cards text: "bus/slots/rate/expert MiB/kv MiB" per card with a readable
// bus id, joined by ";". `label` gives a card's bus id (false: leave it out).
std::string cards_text(const std::vector<CardRow>& rows, bool (*label)(int device, std::string& text));

// The TRACE reply for a request state (1 requested, 2 refused, 3 recorder off)
// and a fetched result (1 found, 0 not finished, 2 gone); empty: no reply yet.
// `waited` says the 10 s wait ran out.
std::string trace_reply(int32_t state, int result, const std::string& path, const std::string& error,
                        bool waited);

// "VRAM reserve_mib=%lld[ expert_slots=%lld] vram_free_mib=%lld\n".
std::string vram_reply_text(int64_t reserve_mib, int64_t expert_slots, int64_t free_mib);
// The reserve a VRAM line asks for (-1 for a bare "VRAM"); false with the error text.
bool vram_reserve(const std::string& line, int64_t& reserve_mib, std::string& error);
// The reply with the current device's free VRAM, into `out` or (null) onto stdout unflushed.
bool vram_reply(int64_t reserve_mib, int64_t expert_slots, std::string* out);

}  // namespace trevik::program::serve
