// Windows: the thread-local storage of every thread_local variable. MinGW-w64's GCC emulates it:
// each access calls __emutls_get_address with the variable's control record, which answers the
// calling thread's copy. This definition takes the place of libgcc's so that the stand-in can
// also find another thread's copy of a variable: the blocks of a cluster (each on its own worker
// thread) reach each other's static shared memory (`__shared__` arrays are thread_local here,
// see map_shared_rank in exec.cpp), where the Linux build goes by the fixed offset of every
// thread's static TLS block.
#if defined(_WIN32)
#include <malloc.h>
#include <pthread.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostcuda/state.h"

namespace trevik::hostcuda {

// GCC's control record of a thread_local variable. `index` starts at 0 and is given on first use.
struct EmutlsObject {
  std::uintptr_t size;
  std::uintptr_t align;
  std::uintptr_t index;
  const void* initial;  // null: zero-filled
};

namespace {

// A thread's copies, by index (from 1): pages of slots that never move once made, so that another
// thread may read them while the owner adds more. Copies are made under the table's lock, by the
// owner at its first use of a variable or by a thread of another block of its cluster that
// reaches the variable first; the owner's later uses read without the lock. The owner frees the
// copies at the thread's end.
constexpr std::uintptr_t kPageSlots = 256;
constexpr std::uintptr_t kPages = 4096;  // 1,048,576 variables

struct Slot {
  std::atomic<void*> data{nullptr};
  const EmutlsObject* object = nullptr;
};
struct Page {
  Slot slots[kPageSlots];
};
struct Table {
  std::atomic<Page*> pages[kPages] = {};
  SRWLOCK lock = SRWLOCK_INIT;
  std::uintptr_t last_lookup = 0;  // the index map_shared_rank found last on this thread
  // The key's destructor runs again while this is positive: other thread-exit destructors (the
  // C++ thread_local objects') may still reach their variables in the rounds before.
  int rounds_left = 2;
};

pthread_key_t g_key;
INIT_ONCE g_key_once = INIT_ONCE_STATIC_INIT;
SRWLOCK g_index_lock = SRWLOCK_INIT;
std::uintptr_t g_next_index = 0;

void free_table(void* raw) {
  auto* t = static_cast<Table*>(raw);
  if (t->rounds_left-- > 0) {
    pthread_setspecific(g_key, t);
    return;
  }
  for (auto& p : t->pages) {
    Page* page = p.load(std::memory_order_relaxed);
    if (!page) continue;
    for (Slot& s : page->slots)
      if (void* d = s.data.load(std::memory_order_relaxed)) _aligned_free(d);
    delete page;
  }
  delete t;
}

BOOL CALLBACK make_key(PINIT_ONCE, PVOID, PVOID*) {
  if (pthread_key_create(&g_key, &free_table) != 0) {
    std::fprintf(stderr, "hostcuda: no thread key for thread-local storage\n");
    std::abort();
  }
  return TRUE;
}

Table* own_table() {
  InitOnceExecuteOnce(&g_key_once, &make_key, nullptr, nullptr);
  auto* t = static_cast<Table*>(pthread_getspecific(g_key));
  if (!t) {
    t = new Table;
    pthread_setspecific(g_key, t);
  }
  return t;
}

std::uintptr_t index_of(EmutlsObject* obj) {
  std::uintptr_t index = __atomic_load_n(&obj->index, __ATOMIC_ACQUIRE);
  if (index) return index;
  AcquireSRWLockExclusive(&g_index_lock);
  index = obj->index;
  if (!index) {
    index = ++g_next_index;
    __atomic_store_n(&obj->index, index, __ATOMIC_RELEASE);
  }
  ReleaseSRWLockExclusive(&g_index_lock);
  if (index > kPageSlots * kPages) {
    std::fprintf(stderr, "hostcuda: more than %llu thread-local variables\n",
                 static_cast<unsigned long long>(kPageSlots * kPages));
    std::abort();
  }
  return index;
}

Slot* slot_in(const Table* t, std::uintptr_t index) {
  Page* page = t->pages[(index - 1) / kPageSlots].load(std::memory_order_acquire);
  return page ? &page->slots[(index - 1) % kPageSlots] : nullptr;
}

// The copy of a variable in a thread's table, made if it has none yet.
void* copy_in(Table* t, std::uintptr_t index, const EmutlsObject* obj) {
  AcquireSRWLockExclusive(&t->lock);
  std::atomic<Page*>& p = t->pages[(index - 1) / kPageSlots];
  Page* page = p.load(std::memory_order_relaxed);
  if (!page) {
    page = new Page;
    p.store(page, std::memory_order_release);
  }
  Slot& s = page->slots[(index - 1) % kPageSlots];
  if (void* made = s.data.load(std::memory_order_relaxed)) {
    ReleaseSRWLockExclusive(&t->lock);
    return made;
  }
  const std::size_t align = std::max<std::size_t>(obj->align, alignof(std::max_align_t));
  void* d = _aligned_malloc(std::max<std::uintptr_t>(obj->size, 1), align);
  if (!d) {
    std::fprintf(stderr, "hostcuda: no memory for a thread-local variable of %llu bytes\n",
                 static_cast<unsigned long long>(obj->size));
    std::abort();
  }
  if (obj->initial)
    std::memcpy(d, obj->initial, obj->size);
  else
    std::memset(d, 0, obj->size);
  s.object = obj;
  s.data.store(d, std::memory_order_release);
  ReleaseSRWLockExclusive(&t->lock);
  return d;
}

// The index of this thread's copy that holds p (0: none), looked for from the last one found.
std::uintptr_t index_holding(Table* t, const void* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const auto holds = [&](std::uintptr_t index) {
    const Slot* s = slot_in(t, index);
    if (!s) return false;
    const auto d = reinterpret_cast<std::uintptr_t>(s->data.load(std::memory_order_relaxed));
    return d && at >= d && at < d + std::max<std::uintptr_t>(s->object->size, 1);
  };
  if (t->last_lookup && holds(t->last_lookup)) return t->last_lookup;
  const std::uintptr_t last = __atomic_load_n(&g_next_index, __ATOMIC_ACQUIRE);
  for (std::uintptr_t index = 1; index <= last; ++index)
    if (holds(index)) return t->last_lookup = index;
  return 0;
}

}  // namespace

void* thread_tls_table() {
  return own_table();
}

void* tls_address_in(void* table, const void* own) {
  Table* mine = own_table();
  const std::uintptr_t index = index_holding(mine, own);
  if (!index) return nullptr;
  const Slot* here = slot_in(mine, index);
  auto* d = static_cast<char*>(copy_in(static_cast<Table*>(table), index, here->object));
  const auto* base = static_cast<const char*>(here->data.load(std::memory_order_relaxed));
  return d + (static_cast<const char*>(own) - base);
}

}  // namespace trevik::hostcuda

extern "C" void* __emutls_get_address(void* control) {
  using namespace trevik::hostcuda;
  auto* obj = static_cast<EmutlsObject*>(control);
  const std::uintptr_t index = index_of(obj);
  Table* t = own_table();
  if (Slot* s = slot_in(t, index))
    if (void* d = s->data.load(std::memory_order_acquire)) return d;
  return copy_in(t, index, obj);
}
#endif
