/*
 * Keeps one process-wide entry in a function-local static, created on first use; the setter
 * replaces it and the getter returns a reference to it.
 */
#include "model/serve_entry.h"

#include <utility>

namespace trevik::model {

namespace {

ServeEntry& entry_slot() {
  static ServeEntry entry;
  return entry;
}

}  // namespace

void set_serve_entry(ServeEntry entry) { entry_slot() = std::move(entry); }

const ServeEntry& serve_entry() { return entry_slot(); }

}  // namespace trevik::model
