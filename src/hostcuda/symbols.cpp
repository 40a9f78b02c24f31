// Per-card instances of __device__ and __constant__ variables. Each is one ordinary global
// here; the stand-in keeps every other card's instance aside and swaps it in before a grid of
// that card runs. Grids of different cards run side by side only while they may share the
// globals: every instance holds the same bytes, and no grid writes them - a variable counts as
// read-only once it has come through kCleanGrids runs of a card's grids unchanged, and as
// written for good once a grid has changed it. Otherwise a card's grid waits until the other
// cards' grids are over, so each card's grids see and change only that card's instance.
// (Variables the host never names - never copied to or from, never looked up - are not known
// here and are shared by all cards.)
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "hostcuda/state.h"

namespace trevik::hostcuda {
namespace {

constexpr int kCleanGrids = 2;

struct Symbol {
  size_t size = 0;
  bool device_written = false;  // a grid has changed it
  int clean_grids = 0;          // runs of grids that left it unchanged
  bool watching = false;        // `before` holds its bytes at the start of the running grids
  std::vector<unsigned char> before;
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

bool shareable(const Symbol& sym) { return !sym.device_written && sym.clean_grids >= kCleanGrids; }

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
    int others = 0;
    for (auto& [c, n] : s.running)
      if (c != card) others += n;
    // The symbols whose global this card cannot use as it stands: another card's instance that
    // grids may write, or that holds other bytes.
    bool foreign = false, written = false;
    for (auto& [addr, sym] : s.table) {
      if (!sym.resident) continue;
      if (!shareable(sym)) written = true;
      if (sym.resident != card &&
          (!shareable(sym) || std::memcmp(instance_of(sym, card).data(), addr, sym.size) != 0))
        foreign = true;
    }
    if (others == 0) {
      // Swap this card's instances in where needed; the resident ones are kept aside.
      if (foreign)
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
    if (!foreign && !written) break;  // every global may be shared as it stands
    s.cv.wait(l);
  }
  if (s.running[card]++ == 0)
    for (auto& [addr, sym] : s.table)
      if (sym.resident && !sym.device_written && sym.clean_grids < kCleanGrids) {
        sym.before.assign(addr, addr + sym.size);
        sym.watching = true;
      }
}

void leave_grid(Card* card) {
  Symbols& s = symbols();
  {
    std::lock_guard<std::mutex> g(s.m);
    if (--s.running[card] == 0)
      for (auto& [addr, sym] : s.table) {
        if (!sym.watching) continue;
        if (std::memcmp(sym.before.data(), addr, sym.size) != 0)
          sym.device_written = true;
        else
          sym.clean_grids++;
        sym.watching = false;
        sym.before.clear();
      }
  }
  s.cv.notify_all();
}

}  // namespace trevik::hostcuda
