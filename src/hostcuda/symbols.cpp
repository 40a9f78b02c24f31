// Per-card instances of __device__ and __constant__ variables. Each is one ordinary global
// here; the stand-in keeps every other card's instance aside and swaps it in before a grid of
// that card runs. Cards whose instances hold the same bytes share the global, so grids of
// different cards run side by side unless their instances differ.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hostcuda/state.h"

namespace trevik::hostcuda {
namespace {

struct Symbol {
  size_t size = 0;
  std::vector<unsigned char> initial;                  // the contents before any card wrote it
  Card* resident = nullptr;                            // the card whose instance is in the global
  std::map<Card*, std::vector<unsigned char>> others;  // the instances of the other cards
};

struct Symbols {
  std::mutex m;
  std::condition_variable cv;
  std::map<unsigned char*, Symbol> table;
  std::map<Card*, int> running;  // grids running per card
};

Symbols& symbols() {
  static auto* s = new Symbols;
  return *s;
}

Symbol& find_or_add(Symbols& s, unsigned char* addr, size_t size) {
  auto it = s.table.find(addr);
  if (it != s.table.end()) return it->second;
  Symbol& sym = s.table[addr];
  sym.size = size;
  sym.initial.assign(addr, addr + size);
  return sym;
}

// The bytes of card c's instance when it is not resident.
const std::vector<unsigned char>& instance_of(const Symbol& sym, Card* c) {
  auto it = sym.others.find(c);
  return it == sym.others.end() ? sym.initial : it->second;
}

bool differs_for(Symbols& s, Card* c, unsigned char** which) {
  for (auto& [addr, sym] : s.table) {
    if (!sym.resident || sym.resident == c) continue;
    const auto& mine = instance_of(sym, c);
    if (std::memcmp(mine.data(), addr, sym.size) != 0) {
      if (which) *which = addr;
      return true;
    }
  }
  return false;
}

}  // namespace

void symbol_write(Card* card, unsigned char* addr, size_t size, size_t offset, const void* src,
                  size_t count) {
  Symbols& s = symbols();
  std::lock_guard<std::mutex> g(s.m);
  Symbol& sym = find_or_add(s, addr, size);
  if (!sym.resident) sym.resident = card;
  if (sym.resident == card) {
    std::memcpy(addr + offset, src, count);
    return;
  }
  auto it = sym.others.find(card);
  if (it == sym.others.end()) it = sym.others.emplace(card, sym.initial).first;
  std::memcpy(it->second.data() + offset, src, count);
}

void symbol_read(Card* card, const unsigned char* addr, size_t size, size_t offset, void* dst, size_t count) {
  Symbols& s = symbols();
  std::lock_guard<std::mutex> g(s.m);
  auto it = s.table.find(const_cast<unsigned char*>(addr));
  if (it == s.table.end() || !it->second.resident || it->second.resident == card) {
    std::memcpy(dst, addr + offset, count);
    return;
  }
  (void)size;
  std::memcpy(dst, instance_of(it->second, card).data() + offset, count);
}

void enter_grid(Card* card) {
  Symbols& s = symbols();
  std::unique_lock<std::mutex> l(s.m);
  for (;;) {
    if (!differs_for(s, card, nullptr)) break;
    int others = 0;
    for (auto& [c, n] : s.running)
      if (c != card) others += n;
    if (others == 0) {
      // Swap this card's instances in; the resident ones are kept aside.
      for (auto& [addr, sym] : s.table) {
        if (!sym.resident || sym.resident == card) continue;
        std::vector<unsigned char> mine = instance_of(sym, card);
        sym.others[sym.resident].assign(addr, addr + sym.size);
        std::memcpy(addr, mine.data(), sym.size);
        sym.others.erase(card);
        sym.resident = card;
      }
      break;
    }
    s.cv.wait(l);
  }
  s.running[card]++;
}

void leave_grid(Card* card) {
  Symbols& s = symbols();
  {
    std::lock_guard<std::mutex> g(s.m);
    s.running[card]--;
  }
  s.cv.notify_all();
}

}  // namespace trevik::hostcuda
