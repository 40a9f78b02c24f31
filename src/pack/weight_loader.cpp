/*
 * Carries out a load plan, moving bytes from files or memory to RAM and to cards with several
 * reader threads. execute() checks the items, cuts them into chunks, prepares staging memory and
 * starts the readers; each run_reader() claims chunk numbers from atomic counters until its list
 * is used up. File chunks go first, then the plan's steps, then copies from pointers. The readers
 * share one Execution, whose first recorded failure stops further claims. Streams and staging
 * slots belong to one reader each, and the ledger receives the progress.
 */
#include "pack/weight_loader.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "pack/load_conversions.h"
#include "pack/load_ledger.h"
#include "platform/file.h"
#include "platform/log.h"

namespace trevik::pack {

namespace {

constexpr uint64_t kAlign = 4096;

uint64_t round_up_4096(uint64_t n) {
  // Works because kAlign is a power of two: 1 gives 4096, 4096 stays 4096 and 0 stays 0.
  return (n + kAlign - 1) & ~(kAlign - 1);
}

bool aligned(uint64_t v) {
  return v % kAlign == 0;
}

int32_t current_device_or_zero() {
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess) {
    // Clears the stored CUDA error so that a later query does not report this one.
    cudaGetLastError();
    return 0;
  }
  return device;
}

void* device_pointer(uint64_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Skips null handles and resets the others, so it also cleans up a stream that was only partly
// created.
void destroy_copy_stream(CopyStream& s) {
  for (CUevent_st*& e : s.events) {
    if (e != nullptr) cudaEventDestroy(e);
    e = nullptr;
  }
  if (s.stream != nullptr) cudaStreamDestroy(s.stream);
  s.stream = nullptr;
}

// Creates a non-blocking stream and two events without timing on the device,
// which stays selected. On failure nothing is left and the error is cleared.
bool create_copy_stream(int32_t device, CopyStream& out) {
  CopyStream s;
  bool ok = cudaSetDevice(device) == cudaSuccess &&
            cudaStreamCreateWithFlags(&s.stream, cudaStreamNonBlocking) == cudaSuccess;
  for (CUevent_st*& e : s.events)
    ok = ok && cudaEventCreateWithFlags(&e, cudaEventDisableTiming) == cudaSuccess;
  if (!ok) {
    cudaGetLastError();
    destroy_copy_stream(s);
    return false;
  }
  out = s;
  return true;
}

std::string cuda_text(cudaError_t e) {
  return cudaGetErrorString(e);
}

}  // namespace

// ---- creation and destruction ----

void WeightLoaderDeleter::operator()(WeightLoader* loader) const {
  WeightLoader::destroy(loader);
}

// Each reader gets its own table of streams, which lets readers add streams without a lock.
WeightLoader::WeightLoader(int32_t readers) : readers_(readers < 2 ? 1 : readers), ledger_(&load_ledger()) {
  streams_.resize(static_cast<size_t>(readers_));
}

WeightLoaderPtr WeightLoader::create(int32_t readers) {
  return WeightLoaderPtr(new WeightLoader(readers));
}

void WeightLoader::destroy(WeightLoader* loader) {
  if (loader == nullptr) return;
  int entry = 0;
  const bool have_entry = cudaGetDevice(&entry) == cudaSuccess;
  bool any = false;
  for (auto& table : loader->streams_)
    for (auto& [device, s] : table) {
      any = true;
      // Each stream is destroyed with its own device selected; the caller's device is put back
      // after the loop.
      cudaSetDevice(device);
      destroy_copy_stream(s);
    }
  if (any && have_entry) cudaSetDevice(entry);
  cudaGetLastError();
  loader->release_staging();
  for (auto& [key, f] : loader->files_) {
    platform::file_close(f.direct);
    // The buffered descriptor is closed only when the loader owns it.
    if (f.owned) platform::file_close(f.buffered);
  }
  delete loader;
}

// Creates every reader's streams ahead of a load, so stream_for() finds them in the table. A
// negative device means the one current at entry, and devices that already have a stream are
// skipped. After a failure the streams made so far stay in the tables until destroy().
bool WeightLoader::make_copy_streams(const std::vector<int32_t>& devices, std::string& error) {
  const int32_t entry = current_device_or_zero();
  for (auto& table : streams_) {
    for (int32_t listed : devices) {
      const int32_t device = listed < 0 ? entry : listed;
      if (table.count(device) != 0) continue;
      CopyStream s;
      if (!create_copy_stream(device, s)) {
        error = "cannot create the copy stream of device " + std::to_string(listed);
        cudaSetDevice(entry);
        cudaGetLastError();
        return false;
      }
      table.emplace(device, s);
    }
  }
  cudaSetDevice(entry);
  return true;
}

// Must be called only by the thread that acts as this reader, since the table is changed without a
// lock. Creating a stream also selects its device on that thread.
CopyStream* WeightLoader::stream_for(int32_t reader, int32_t device, std::string& error) {
  auto& table = streams_[static_cast<size_t>(reader)];
  auto it = table.find(device);
  if (it != table.end()) return &it->second;
  CopyStream s;
  if (!create_copy_stream(device, s)) {
    error = "cannot create the copy stream of device " + std::to_string(device);
    return nullptr;
  }
  return &table.emplace(device, s).first->second;
}

// ---- one execution ----

struct WeightLoader::Execution {
  struct Chunk {
    size_t item;
    uint64_t offset;  // within the item, source bytes
    uint64_t length;
  };
  // Counts the chunks of one card that are not yet handled, so the ledger can move on to the next
  // card when it reaches 0.
  struct Run {
    int32_t device;
    size_t left;
  };

  const core::LoadPlan* plan = nullptr;
  std::vector<OpenFile> files;
  std::vector<Chunk> list_a;  // card chunks, then RAM chunks
  std::vector<Chunk> list_b;  // pointer copies
  // The border inside list A: numbers below it are card chunks, the rest are RAM chunks.
  size_t card_chunks = 0;     // C
  // How many RAM chunks, counted from the border, may be read while card chunks are still being
  // claimed.
  size_t early_ram = 0;
  uint64_t card_bytes = 0;
  std::vector<int32_t> share_of_item;
  std::chrono::steady_clock::time_point cards_started;

  std::mutex runs_mutex;
  std::vector<Run> runs;

  std::mutex error_mutex;
  std::string first_error;
  std::atomic<bool> failed{false};

  std::atomic<size_t> shared_claim{0};
  std::atomic<size_t> ram_claim{0};
  std::atomic<size_t> cards_left{0};

  // Only the first message is kept. It is written before the flag is set, and execute() reads it
  // after the threads have been joined.
  void fail(const std::string& message) {
    std::lock_guard<std::mutex> lock(error_mutex);
    if (failed.load()) return;
    first_error = message;
    failed.store(true);
  }

  // Next RAM chunk of list A; an early claim stops at the RAM chunks of items
  // placed before the plan's last card item.
  size_t claim_ram(bool early) {
    size_t v = ram_claim.load();
    while (v < list_a.size()) {
      if (early && v >= card_chunks + early_ram) return list_a.size();
      // On failure the exchange reloads v, so the limits are tested again. A plain fetch_add could
      // step past the early limit and lose a chunk.
      if (ram_claim.compare_exchange_weak(v, v + 1)) return v;
    }
    return list_a.size();
  }

  // Returns a chunk number, or one at or past the list's end when nothing is left. With six or
  // more readers, the last three take early RAM chunks while card chunks remain unclaimed: of 8
  // readers, these are 5, 6 and 7. With five readers, all start on the cards.
  size_t claim(bool in_a, int32_t reader, int32_t readers) {
    if (!in_a) return shared_claim.fetch_add(1);
    if (card_chunks == 0) return shared_claim.fetch_add(1);
    if (readers >= 6 && reader >= readers - 3 && shared_claim.load() < card_chunks) {
      const size_t c = claim_ram(true);
      if (c < list_a.size()) return c;
    }
    const size_t c = shared_claim.fetch_add(1);
    if (c < card_chunks) return c;
    // Past the card chunks the shared number is dropped and ram_claim decides, because some RAM
    // chunks may already have been taken early.
    return claim_ram(false);
  }
};

void WeightLoader::run_reader(Execution& ex, int32_t reader, int32_t list_readers, bool list_a) {
  const std::vector<Execution::Chunk>& list = list_a ? ex.list_a : ex.list_b;
  const auto& items = ex.plan->items();
  std::map<int32_t, CopyStream*> local;
  // Marks the staging slots a card may still be reading from, together with the device that holds
  // the event to wait for.
  bool busy[2] = {false, false};
  int32_t busy_device[2] = {0, 0};
  int toggle = 0;
  StagingSet* staging =
      static_cast<size_t>(reader) < staging_.size() ? &staging_[static_cast<size_t>(reader)] : nullptr;

  auto stream_of = [&](int32_t device) -> CopyStream* {
    auto it = local.find(device);
    if (it != local.end()) return it->second;
    std::string error;
    CopyStream* s = stream_for(reader, device, error);
    if (s == nullptr) {
      ex.fail(error);
      return nullptr;
    }
    local.emplace(device, s);
    return s;
  };
  // The next staging slot, once the card has finished reading from it.
  auto next_slot = [&]() -> StagingSlot* {
    const int s = toggle;
    toggle ^= 1;
    if (busy[s]) {
      busy[s] = false;
      // The slot's last copy may have gone to another device than the next one, so the wait uses
      // the remembered device's stream. Refilling the slot without this wait could overwrite bytes
      // still being copied.
      const cudaError_t e = cudaEventSynchronize(local[busy_device[s]]->events[s]);
      if (e != cudaSuccess) {
        cudaGetLastError();
        ex.fail("copy to device " + std::to_string(busy_device[s]) + ": " + cuda_text(e));
        return nullptr;
      }
    }
    return &staging->slots[s];
  };

  for (;;) {
    if (ex.failed.load()) break;
    const size_t number = ex.claim(list_a, reader, list_readers);
    // The flag is read again because another reader may have failed while this one was claiming.
    if (number >= list.size() || ex.failed.load()) break;
    if (claim_observer_)
      claim_observer_(reader, number,
                      !list_a                   ? ChunkKind::pointer
                      : number < ex.card_chunks ? ChunkKind::card
                                                : ChunkKind::ram);
    const Execution::Chunk& chunk = list[number];
    const core::CopyItem& item = items[chunk.item];
    const uint64_t d = chunk.offset;
    const uint64_t n = chunk.length;
    const uint8_t c = item.conversion;
    // A conversion can change the size, so the place in the destination is counted in output bytes
    // and the place in the source in source bytes.
    const uint64_t out_offset = core::LoadPlan::output_bytes(c, d);
    const uint64_t out_length = core::LoadPlan::output_bytes(c, n);
    const uint64_t file_offset = item.source_offset + d;
    const auto* source = static_cast<const uint8_t*>(item.source);
    const std::string short_read = "short read at file offset " + std::to_string(file_offset);

    // execute() has refused conversions for device sources, so d and n hold for both sides. No
    // staging slot is involved, and the synchronization at the end of the reader waits for the
    // copy.
    if (item.source != nullptr && item.source_device >= 0) {
      CopyStream* s = stream_of(item.source_device);
      if (s == nullptr) break;
      cudaError_t e = cudaSetDevice(item.source_device);
      if (e == cudaSuccess) {
        if (item.host_destination != nullptr)
          e = cudaMemcpyAsync(static_cast<uint8_t*>(item.host_destination) + d, source + d, n,
                              cudaMemcpyDeviceToHost, s->stream);
        else
          e = cudaMemcpyPeerAsync(device_pointer(item.device_destination + d), item.destination_device,
                                  source + d, item.source_device, n, s->stream);
      }
      if (e != cudaSuccess) {
        cudaGetLastError();
        ex.fail("copy from device " + std::to_string(item.source_device) + ": " + cuda_text(e));
        break;
      }
    } else if (item.host_destination != nullptr) {
      uint8_t* destination = static_cast<uint8_t*>(item.host_destination) + out_offset;
      if (source != nullptr) {
        convert_chunk(c, source + d, n, destination);
      } else {
        const OpenFile& file = ex.files[static_cast<size_t>(item.file)];
        // Reading straight into the destination needs no conversion and a file offset, address and
        // length that are all multiples of 4096. An unaligned tail, such as a last chunk of 5000
        // bytes, goes through a staging slot instead.
        if (c != 0 || !aligned(file_offset) || !aligned(reinterpret_cast<uintptr_t>(destination)) ||
            !aligned(n)) {
          StagingSlot* slot = next_slot();
          if (slot == nullptr) break;
          const uint8_t* data = read_staged(file, slot->read, file_offset, n);
          if (data == nullptr) {
            ex.fail(short_read);
            break;
          }
          convert_chunk(c, data, n, destination);
        } else if (!read_direct(file, destination, n, file_offset)) {
          ex.fail(short_read);
          break;
        }
      }
    } else {
      CopyStream* s = stream_of(item.destination_device);
      if (s == nullptr) break;
      // Taken before next_slot() flips the toggle, so that it names the slot about to be returned
      // and the event that guards it.
      const int slot_index = toggle;
      StagingSlot* slot = next_slot();
      if (slot == nullptr) break;
      const uint8_t* data = nullptr;
      if (source != nullptr) {
        // Without a conversion the card copies directly from the caller's memory, which has to
        // stay valid and unchanged until the reader's streams are synchronized.
        data = source + d;
      } else {
        data = read_staged(ex.files[static_cast<size_t>(item.file)], slot->read, file_offset, n);
        if (data == nullptr) {
          ex.fail(short_read);
          break;
        }
      }
      if (c != 0) {
        convert_chunk(c, data, n, slot->conversion);
        data = slot->conversion;
      }
      cudaError_t e = cudaSetDevice(item.destination_device);
      if (e == cudaSuccess)
        e = cudaMemcpyAsync(device_pointer(item.device_destination + out_offset), data, out_length,
                            cudaMemcpyHostToDevice, s->stream);
      // Recorded behind the copy on the same stream, so the event completes only after the card
      // has taken the bytes from the slot.
      if (e == cudaSuccess) e = cudaEventRecord(s->events[slot_index], s->stream);
      if (e != cudaSuccess) {
        cudaGetLastError();
        ex.fail("copy to device " + std::to_string(item.destination_device) + ": " + cuda_text(e));
        break;
      }
      // From here on the next use of this slot has to wait for its event.
      busy[slot_index] = true;
      busy_device[slot_index] = item.destination_device;
    }

    // The chunk's part of the item's output bytes; the parts add up exactly.
    auto output_at = [&](uint64_t p) -> uint64_t {
      // Neighbouring chunks round their shared border the same way and the end is returned
      // exactly, so nothing is lost or counted twice. With length 10, output 5 and borders at 3
      // and 6, the parts are 1, 2 and 2.
      if (p >= item.length) return item.output_bytes;
      return static_cast<uint64_t>(static_cast<double>(item.output_bytes) * static_cast<double>(p) /
                                   static_cast<double>(item.length));
    };
    // For card copies this counts bytes once the copy is queued, which can be before it has
    // finished.
    ledger_->placed(output_at(d + n) - output_at(d), ex.share_of_item[chunk.item]);

    if (list_a && number < ex.card_chunks) {
      {
        std::lock_guard<std::mutex> lock(ex.runs_mutex);
        for (Execution::Run& run : ex.runs) {
          if (run.device != item.destination_device || run.left == 0) continue;
          // When a card's last chunk is handled, the ledger moves to the first card in list order
          // that still has chunks left.
          if (--run.left == 0) {
            for (const Execution::Run& next : ex.runs)
              if (next.left != 0) {
                ledger_->into("cuda" + std::to_string(next.device));
                break;
              }
          }
          break;
        }
      }
      // fetch_sub returns the value before the subtraction, so exactly one reader sees 1 and
      // announces the RAM stage.
      if (ex.cards_left.fetch_sub(1) == 1 && ex.list_a.size() > ex.card_chunks) {
        ledger_->into("ram");
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - ex.cards_started).count();
        platform::log_info("trevik loader", "the cards' share is read (%.2f GiB in %.1f s); RAM next",
                           static_cast<double>(ex.card_bytes) / static_cast<double>(uint64_t{1} << 30),
                           seconds);
      }
    }
  }

  // No copy of this reader may still run when it returns.
  for (auto& [device, s] : local) {
    // Runs after a failure too, because copies queued earlier may still be reading from staging
    // memory that the caller releases later.
    cudaError_t e = cudaSetDevice(device);
    if (e == cudaSuccess) e = cudaStreamSynchronize(s->stream);
    if (e != cudaSuccess) {
      cudaGetLastError();
      ex.fail("copy to device " + std::to_string(device) + ": " + cuda_text(e));
    }
  }
}

// Checks the whole plan before any file is opened or thread started, so a malformed item fails
// with nothing copied. The remaining phases build the chunk lists, prepare memory and devices, set
// up the ledger and run the readers.
bool WeightLoader::execute(const core::LoadPlan& plan, std::string& error) {
  const auto& items = plan.items();
  if (items.empty() && plan.steps().empty()) return true;

  std::vector<int32_t> devices;
  auto involve = [&](int32_t device) {
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) devices.push_back(device);
  };
  for (const core::CopyItem& item : items) {
    // The comparison is true when both destinations are set or neither is, so exactly one is
    // required.
    if ((item.device_destination != 0) == (item.host_destination != nullptr)) {
      error = "load plan: an item needs one destination";
      return false;
    }
    if (item.source != nullptr && item.source_device >= 0 && item.conversion != 0) {
      error = "load plan: a device source is copied as is";
      return false;
    }
    if (item.source == nullptr && (item.file < 0 || static_cast<size_t>(item.file) >= plan.files().size())) {
      error = "load plan: an item names no file";
      return false;
    }
    // Comes before the element size check, which looks the conversion up.
    if (item.conversion > core::LoadPlan::kLastConversion) {
      error = "load plan: an item asks for an unknown conversion";
      return false;
    }
    if (item.length % core::LoadPlan::element_size(item.conversion) != 0) {
      error = "load plan: a converted range is not whole elements";
      return false;
    }
    if (item.device_destination != 0) involve(item.destination_device);
    if (item.source != nullptr && item.source_device >= 0) involve(item.source_device);
  }
  const bool cards = !devices.empty();

  Execution ex;
  ex.plan = &plan;
  ex.files.resize(plan.files().size());
  for (size_t i = 0; i < plan.files().size(); ++i)
    if (!open_file(plan.files()[i], ex.files[i], error)) return false;

  size_t last_card_item = 0;
  bool any_card_item = false;
  // Only file-to-card items count here. Pointer copies go to list B and run later, so they do not
  // affect which RAM chunks are early.
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i].source == nullptr && items[i].device_destination != 0) {
      last_card_item = i;
      any_card_item = true;
    }
  std::vector<Execution::Chunk> card, ram;
  uint64_t largest = 0, largest_converted = 0;
  bool converts = false;
  for (size_t i = 0; i < items.size(); ++i) {
    const core::CopyItem& item = items[i];
    const uint64_t size = item.conversion == 0 ? kCopyChunk : kConvertChunk;
    const bool file_to_card = item.source == nullptr && item.device_destination != 0;
    if (file_to_card) ex.card_bytes += item.length;
    if (item.conversion != 0) converts = true;
    // The last chunk takes what remains: length 10 with size 4 gives 4, 4 and 2. An item of length
    // 0 yields no chunk.
    for (uint64_t d = 0; d < item.length; d += size) {
      const Execution::Chunk chunk{i, d, std::min(size, item.length - d)};
      largest = std::max(largest, chunk.length);
      if (item.conversion != 0)
        largest_converted =
            std::max(largest_converted, core::LoadPlan::output_bytes(item.conversion, chunk.length));
      if (item.source != nullptr) {
        ex.list_b.push_back(chunk);
      } else if (file_to_card) {
        card.push_back(chunk);
      } else {
        ram.push_back(chunk);
        // RAM chunks are appended in plan order, so the early ones form a prefix and a count is
        // enough to mark them.
        if (any_card_item && i < last_card_item) ++ex.early_ram;
      }
    }
  }

  const int32_t current = current_device_or_zero();
  auto card_key = [&](const Execution::Chunk& ch) {
    const int32_t device = items[ch.item].destination_device;
    // The current device sorts first and the others follow by number: with device 1 current, the
    // order is 1, 0, 2. The stable sort keeps plan order within a card.
    return device == current ? -1 : device;
  };
  std::stable_sort(card.begin(), card.end(), [&](const Execution::Chunk& a, const Execution::Chunk& b) {
    return card_key(a) < card_key(b);
  });
  ex.card_chunks = card.size();
  ex.list_a = std::move(card);
  ex.list_a.insert(ex.list_a.end(), ram.begin(), ram.end());

  // No more readers than the longer list has chunks, so staging is not prepared for readers
  // without work.
  const int32_t used = static_cast<int32_t>(
      std::min<size_t>(static_cast<size_t>(readers_), std::max(ex.list_a.size(), ex.list_b.size())));
  if (!prepare_staging(used, round_up_4096(largest), converts ? round_up_4096(largest_converted) + kAlign : 0,
                       cards, error))
    return false;

  if (cards) {
    for (int32_t device : devices) {
      // Waits for work already queued on each device, and reports an unusable device before any
      // reader starts.
      if (cudaSetDevice(device) != cudaSuccess || cudaDeviceSynchronize() != cudaSuccess) {
        cudaGetLastError();
        cudaSetDevice(current);
        cudaGetLastError();
        error = "cannot select device " + std::to_string(device) + " for the load";
        return false;
      }
    }
  }

  ex.cards_started = std::chrono::steady_clock::now();
  for (size_t k = 0; k < ex.card_chunks; ++k) {
    const int32_t device = items[ex.list_a[k].item].destination_device;
    // Chunks are sorted by device, so each card forms a single run.
    if (ex.runs.empty() || ex.runs.back().device != device) ex.runs.push_back({device, 0});
    ++ex.runs.back().left;
  }
  const std::vector<core::LoadShare> shares = plan.shares(current);
  // An item whose destination matches no share keeps -1, and that value is passed on to the
  // ledger.
  ex.share_of_item.assign(items.size(), -1);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string name =
        items[i].device_destination != 0 ? "cuda" + std::to_string(items[i].destination_device) : "ram";
    for (size_t s = 0; s < shares.size(); ++s)
      if (shares[s].name == name) {
        ex.share_of_item[i] = static_cast<int32_t>(s);
        break;
      }
  }

  std::vector<std::string> stages;
  for (const Execution::Run& run : ex.runs) stages.push_back("cuda" + std::to_string(run.device));
  if (ex.list_a.size() > ex.card_chunks) stages.push_back("ram");
  ledger_->stages(stages);
  if (ex.card_chunks > 0) {
    std::lock_guard<std::mutex> lock(ex.runs_mutex);
    for (const Execution::Run& run : ex.runs)
      if (run.left != 0) {
        ledger_->into("cuda" + std::to_string(run.device));
        break;
      }
  } else if (!ex.list_a.empty()) {
    ledger_->into("ram");
  }

  // Both counters must be set before the readers start: RAM claims begin at the border, and
  // cards_left counts down to the RAM stage.
  ex.ram_claim.store(ex.card_chunks);
  ex.cards_left.store(ex.card_chunks);

  auto process = [&](bool list_a) {
    const size_t length = list_a ? ex.list_a.size() : ex.list_b.size();
    if (length == 0 || ex.failed.load()) return;
    // Each list is numbered from 0, so the shared counter restarts for each pass.
    ex.shared_claim.store(0);
    const int32_t readers = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(used), length));
    std::vector<std::thread> threads;
    for (int32_t r = 1; r < readers; ++r)
      threads.emplace_back([this, &ex, r, readers, list_a] { run_reader(ex, r, readers, list_a); });
    // The calling thread works as reader 0, so a single reader starts no thread. Joining the
    // others makes their work complete before the next phase.
    run_reader(ex, 0, readers, list_a);
    for (std::thread& t : threads) t.join();
  };

  process(true);
  if (!ex.failed.load()) {
    // The steps run on the calling thread after all file chunks are in place, including card
    // copies, which each reader has waited for. Pointer copies follow, so they can read what a
    // step has produced.
    for (const core::LoadStep& step : plan.steps()) {
      std::string message;
      if (!step(message)) {
        ex.fail(message);
        break;
      }
    }
  }
  process(false);

  if (cards) {
    // Reader 0 changed the device selection on the calling thread, so the original one is put
    // back.
    cudaSetDevice(current);
    cudaGetLastError();
  }
  if (!ex.failed.load()) return true;
  error = ex.first_error;
  return false;
}

bool load_weights(WeightLoader& loader, const core::LoadPlan& plan, std::string& error) {
  LoadLedger& ledger = loader.ledger();
  // The ledger gets its total and shares before execute() reports progress against them. Staging
  // memory is released on success and failure alike, while streams and open files stay with the
  // loader for the next plan.
  ledger.begin(plan.total_output_bytes());
  ledger.set_shares(plan.shares(current_device_or_zero()));
  const bool ok = loader.execute(plan, error);
  loader.release_staging();
  return ok;
}

}  // namespace trevik::pack
