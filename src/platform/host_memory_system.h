// What the system forms of the host-memory primitives (host_memory.cpp for POSIX,
// host_memory_win32.cpp for Windows) share with the portable part, and, on Windows, the table
// of system calls behind arena_alloc and lock_in_ram that tests replace to show the fallbacks
// no test account can produce (large pages granted, a commit or a lock refused part-way).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/host_memory.h"

namespace trevik::platform {

// Bytes shifted right by 20, in decimal.
std::string mib_count(uint64_t bytes);
// Sizes of the regions arena_alloc and ram_commit made, so that virtual_free needs only the address.
std::mutex& mapping_mutex();
std::unordered_map<void*, uint64_t>& mapping_sizes();
void remember_mapping(void* address, uint64_t bytes);
// Gives a region made by this file back to the system.
void release_mapping(void* address, uint64_t bytes);
// Unlocks [start, start + bytes) in pieces of at most 1 GiB; outcomes are ignored.
void unlock_span(uint8_t* start, uint64_t bytes);
// Locks [address, address + size) from its start in pieces of `piece` bytes with `lock` (which
// gives the system's error code on failure), calling `progress` after each: the result's text is
// the note (when there is one) and "<call> stopped at L of S MiB (error E)" on a failure, else
// "locked S MiB" and " via <via>" without a note or "; locked S MiB with <kept>" after it.
struct LockWords {
  const char* call;  // "mlock", "VirtualLock"
  const char* via;   // how the limit was raised
  const char* kept;  // the limit that stood
};
LockResult lock_pieces(uint8_t* address, uint64_t size, uint64_t piece, const LockProgress& progress,
                       const std::string& note, const std::function<bool(void*, uint64_t, int&)>& lock,
                       const LockWords& words);
// The runtime's aligned allocation (size and alignment already checked).
void* aligned_alloc_system(uint64_t size, size_t align);

#if defined(_WIN32)
// The system calls of the Windows forms. Each one sets the thread's last error as the system
// call does; `restore_memory_calls` puts the system's own back.
struct MemoryCalls {
  uint64_t (*large_page_minimum)();
  void* (*virtual_alloc)(void* address, uint64_t bytes, uint32_t type, uint32_t protect);
  bool (*virtual_lock)(void* address, uint64_t bytes);
  bool (*enable_privilege)(const wchar_t* name);
};
MemoryCalls& memory_calls();
void restore_memory_calls();
#endif

}  // namespace trevik::platform
