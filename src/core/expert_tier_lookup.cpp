// Lookups, miss planning, promotion and the copy queues of the expert tier.
#include <cuda_runtime.h>

#include <algorithm>
#include <cmath>

#include "core/expert_tier.h"
#include "platform/log.h"
#include "prefill/mmq/mmq_bytes.h"
#include "prefill/peer_split.h"

namespace trevik::core {
namespace {

// Finds where a layer's routed experts lie (main card slot, second card, RAM or mapped file),
// fetches some missing ones over the bus, and moves often missed ones into card slots in the
// background. lookup fills a StepPlan; plan_layer then turns some of its misses into bus fetches,
// and promote_misses queues lasting moves. A move claims its slot in promote, passes through
// pending_copies if queued, waits in pending_swaps, and shows in slot_of only after commit. An
// expert whose last_use equals lookup_clock belongs to the current lookup and is not evicted.
float clamp_share(float share) {
  return std::clamp(share, 0.15f, 0.75f);
}

}  // namespace

// RAM is preferred, and the mapped file is used only when home_file is positive. Null therefore
// means that neither place offers the bytes.
const void* ExpertTier::host_blob(int32_t layer, int32_t expert) const {
  if (const void* ram = ram_blob(layer, expert)) return ram;
  if (home_file <= 0 || !experts_map) return nullptr;
  const ExpertLayerEntry& e = spec.layer_entries[static_cast<size_t>(layer)];
  return experts_map->data + spec.experts_section.offset + e.offset +
         static_cast<uint64_t>(expert) * e.blob_bytes;
}

// Builds the same address as host_blob but does not look at home_file, so an expert without a RAM
// place is still found whenever the file is mapped.
const void* ExpertTier::source_bytes(int32_t layer, int32_t expert) const {
  if (const void* ram = ram_blob(layer, expert)) return ram;
  if (!experts_map) return nullptr;
  const ExpertLayerEntry& e = spec.layer_entries[static_cast<size_t>(layer)];
  return experts_map->data + spec.experts_section.offset + e.offset + static_cast<uint64_t>(expert) * e.blob_bytes;
}

// An empty mapped_slots means every main slot counts; otherwise it holds one count per layer and
// the sum is returned. Side slots are not included.
int64_t ExpertTier::vram_slots_in_use() const {
  if (mapped_slots.empty()) return main_slot_count();
  int64_t n = 0;
  for (uint64_t m : mapped_slots) n += static_cast<int64_t>(m);
  return n;
}

uint64_t ExpertTier::ram_place_bytes() const {
  if (ram_places <= 0) return 0;
  uint64_t bytes = 0;
  // One place more than ram_places is counted per layer, so 10 places cost 11 blobs of that
  // layer's size.
  for (const ExpertLayerEntry& e : spec.layer_entries) bytes += (static_cast<uint64_t>(ram_places) + 1) * e.blob_bytes;
  return bytes;
}

ExpertTier::TableSizes ExpertTier::table_sizes() const {
  TableSizes t;
  t.file_entries = static_cast<int64_t>(home_file) * layers;
  t.pairs = static_cast<int64_t>(layers) * experts;
  t.file_bytes = raw_unit * static_cast<uint64_t>(std::max(home_file, 0));
  return t;
}

// The three places are filled independently, so an expert can have several at once and the caller
// picks by its own order. A slot still being filled is not reported, because slot_of is set only
// at commit.
ExpertPlaces ExpertTier::locate(int32_t layer, int32_t expert) const {
  ExpertPlaces places;
  const int32_t slot = slot_of[index(layer, expert)];
  if (slot >= 0) places.vram = slot_address(slot);
  places.peer = second_slot_address(layer, expert);
  places.host = ram_blob(layer, expert);
  return places;
}

int32_t ExpertTier::expert_homes(std::vector<uint8_t>& homes, std::vector<int32_t>& counts) {
  // The watch list is built on first use and then kept, so later calls report the same experts in
  // the same order. lookup counts hits for a watched expert only once this list exists.
  if (watch.list.empty()) watch_list_build(watch, layers, experts, 640);
  homes.clear();
  for (int32_t flat : watch.list) {
    // A flat number is layer * experts + expert: with 64 experts, 130 is expert 2 of layer 2.
    const ExpertPlaces places = locate(flat / experts, flat % experts);
    // The first place found wins: 0 for a main card slot, 1 for the second card, 2 for RAM, 3 for
    // none of them.
    homes.push_back(places.vram != nullptr ? 0 : places.peer != nullptr ? 1 : places.host != nullptr ? 2 : 3);
  }
  counts = watch.counts;
  return static_cast<int32_t>(watch.list.size());
}

// Rebuilds the per-expert flags (0 on a card, -1 otherwise) and uploads only the layers that
// differ from route_shadow, joining neighbouring changed layers into one copy.
void ExpertTier::refresh_route_flags(cudaStream_t stream) {
  if (route_flags == nullptr) return;
  // route_host is the source of the asynchronous copies queued by the previous call, so it must
  // not be rewritten before those have finished.
  cudaEventSynchronize(route_event);
  const size_t e = static_cast<size_t>(experts);
  int32_t run_start = -1;
  auto upload = [&](int32_t first, int32_t end) {
    cudaMemcpyAsync(route_flags + static_cast<size_t>(first) * e, route_host + static_cast<size_t>(first) * e,
                    static_cast<size_t>(end - first) * e * sizeof(int32_t), cudaMemcpyHostToDevice, stream);
  };
  for (int32_t l = 0; l < layers; ++l) {
    bool changed = false;
    for (size_t x = 0; x < e; ++x) {
      const size_t k = static_cast<size_t>(l) * e + x;
      const int32_t flag =
          slot_of[k] >= 0 || second_slot_address(l, static_cast<int32_t>(x)) != nullptr ? 0 : -1;
      route_host[k] = flag;
      changed |= route_shadow[k] != flag;
      route_shadow[k] = flag;
    }
    if (changed && run_start < 0) run_start = l;
    // An unchanged layer closes the open run. If layers 3, 4, 5 and 9 changed, the uploads are [3,
    // 6) and [9, 10).
    if (!changed && run_start >= 0) {
      upload(run_start, l);
      run_start = -1;
    }
  }
  // A run that reaches the last layer has no unchanged layer after it to close it.
  if (run_start >= 0) upload(run_start, layers);
  cudaEventRecord(route_event, stream);
}

const int32_t* ExpertTier::layer_route_flags(int32_t layer) const {
  if (route_flags == nullptr) return nullptr;
  return route_flags + static_cast<size_t>(layer) * static_cast<size_t>(experts);
}

// Plans file reads for the experts of this lookup that are on no card and not in RAM, and submits
// them as one batch without waiting. It returns false only when the previous batch failed;
// finish_reads waits for the new one.
bool ExpertTier::read_misses(int32_t layer, const int32_t* ids, int32_t n, StepPlan& plan,
                             std::string& error) {
  // The previous batch must be over first, since read_jobs, read_targets and the RAM places are
  // about to be reused.
  if (!reader->wait(error)) {
    forget_failed_reads();
    error = spec.name + ": " + error;
    return false;
  }
  read_jobs.clear();
  read_targets.clear();
  if (ram_free_places.size() < static_cast<size_t>(layers)) ram_free_places.resize(static_cast<size_t>(layers));
  std::vector<int32_t>& free_places = ram_free_places[static_cast<size_t>(layer)];
  const uint64_t bytes = blob(layer);
  const ExpertLayerEntry& entry = spec.layer_entries[static_cast<size_t>(layer)];
  for (int32_t i = 0; i < n; ++i) {
    plan.read[i] = 0;
    const int32_t id = ids[i];
    const bool valid = id >= 0 && id < experts;
    if (!valid || slot_of[index(layer, id)] >= 0 || ram_place_of[index(layer, id)] >= 0 ||
        second_slot_address(layer, id) != nullptr) {
      // A repeated id already has a RAM place from its first occurrence and lands here. It copies
      // the read mark, so both entries count as waiting for the file. With ids 5, 8, 5 and only 5
      // absent, the marks are 1, 0, 1.
      for (int32_t j = 0; j < i && valid; ++j)
        if (ids[j] == id && plan.read[j]) plan.read[i] = 1;
      continue;
    }
    // A place a failed read left free, else the victim's: the least recently used RAM expert
    // of the layer outside this lookup whose place no copy or refill is reading.
    int32_t place = -1, victim = -1;
    if (!free_places.empty()) {
      place = free_places.back();
      free_places.pop_back();
    }
    for (int32_t e = 0; e < experts && place < 0; ++e) {
      // The ids are searched directly because lookup stamps last_use only after this function, so
      // the clock cannot yet protect the experts of this call.
      if (ram_place_of[index(layer, e)] < 0 || std::find(ids, ids + n, e) != ids + n || landing(layer, e) ||
          refilling(layer, e))
        continue;
      bool copying = false;
      // A queued copy still reads its source from RAM, so that expert's place must keep its bytes.
      for (const QueuedCopy& q : pending_copies) copying |= q.layer == layer && q.expert == e;
      if (copying) continue;
      if (victim < 0 || last_use[index(layer, e)] < last_use[index(layer, victim)]) victim = e;
    }
    // With no free place and no permitted victim the expert is not read; plan.read stays 0 and
    // lookup falls back to what host_blob finds.
    if (place < 0 && victim < 0) continue;
    if (place < 0) {
      place = ram_place_of[index(layer, victim)];
      ram_place_of[index(layer, victim)] = -1;
    }
    // The place is assigned before its bytes arrive. host_ptr will point into it, so finish_reads
    // has to succeed before anyone reads through that pointer.
    ram_place_of[index(layer, id)] = place;
    read_targets.push_back({layer, id, place});
    read_jobs.push_back(
        {spec.experts_section.offset + entry.offset + static_cast<uint64_t>(id) * bytes, bytes,
         static_cast<uint8_t*>(ram_base[static_cast<size_t>(layer)]) + static_cast<uint64_t>(place) * bytes});
    plan.read[i] = 1;
  }
  if (read_jobs.empty()) return true;
  // A bus copy of an earlier step may still read the place being overwritten.
  cudaStreamSynchronize(fetch_stream);
  experts_read += read_jobs.size();
  reader->submit(read_jobs);
  return true;
}

// Returns true at once when there is no reader. On failure the batch's RAM places are withdrawn,
// so pointers that lookup put in the plan for those experts must not be used.
bool ExpertTier::finish_reads(std::string& error) {
  if (!reader || reader->wait(error)) return true;
  forget_failed_reads();
  error = spec.name + ": " + error;
  return false;
}

void ExpertTier::forget_failed_reads() {
  // Which jobs of the batch landed is not known: none of its experts counts as read. Their
  // places hold partial or other experts' bytes; they are refilled by later reads.
  if (ram_free_places.size() < static_cast<size_t>(layers)) ram_free_places.resize(static_cast<size_t>(layers));
  for (const ReadTarget& t : read_targets) {
    int32_t& place = ram_place_of[index(t.layer, t.expert)];
    // Only a place the expert still holds is freed. If it has since lost or changed its place,
    // freeing this one would hand another expert's place out twice.
    if (place != t.place) continue;
    place = -1;
    ram_free_places[static_cast<size_t>(t.layer)].push_back(t.place);
  }
  read_targets.clear();
  read_jobs.clear();
}

// Asks choose_peer_split how to divide the layer's items between the two cards. Without measured
// rates for the layer the answer is 0.
int ExpertTier::split_layer(int32_t layer, const std::vector<int64_t>& items, int64_t main_extra,
                            double fixed_bytes, int64_t peer_base, int64_t n, int64_t t) const {
  if (layer < 0 || static_cast<size_t>(layer) >= layer_rates.size()) return 0;
  const std::array<double, 5>& r = layer_rates[static_cast<size_t>(layer)];
  // Subtracting the size of one row from that of two leaves the cost of an added row, without any
  // fixed part of the format.
  const double row_bytes = static_cast<double>(prefill::mmq::q8_1_bytes(2, spec.hidden) -
                                               prefill::mmq::q8_1_bytes(1, spec.hidden));
  // The credit is the n * t work divided by the fifth rate; a rate that is zero or negative gives
  // no credit instead of a division by zero.
  const double credit = r[4] > 0 ? static_cast<double>(n) * static_cast<double>(t) / r[4] : 0.0;
  return prefill::choose_peer_split({r[0], r[1], r[2], r[3]}, items, main_extra, fixed_bytes, peer_base,
                                    static_cast<double>(blob(layer)), row_bytes, 4.0 * spec.hidden, credit,
                                    -1.0)
      .split;
}

// Fills one plan entry per id, with at most one of vram_ptr, peer_ptr and host_ptr set, and
// updates the use and miss statistics. Entries before a bad id are already filled and counted when
// it returns false.
bool ExpertTier::lookup(int32_t layer, const int32_t* ids, int32_t n, StepPlan& plan, std::string& error) {
  // Landing comes first so that copies queued for this layer by earlier steps are found as card
  // hits below.
  land_layer(layer);
  // The new value marks this lookup: pick_victim and promote compare stamps with it to spare the
  // experts used here.
  ++lookup_clock;
  plan.count = n;
  if (reader && !read_misses(layer, ids, n, plan, error)) return false;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    plan.ids[i] = id;
    plan.hot[i] = plan.bus[i] = 0;
    if (!reader) plan.read[i] = 0;
    // With route_tail_skip set, -1 marks an unused entry: it is skipped without touching any
    // counter. Without that setting it is rejected below as a bad id.
    if (id == -1 && spec.route_tail_skip > 0) {
      plan.skipped[i] = 1;
      plan.vram_ptr[i] = plan.peer_ptr[i] = nullptr;
      plan.host_ptr[i] = 0;
      continue;
    }
    plan.skipped[i] = 0;
    if (id < 0 || id >= experts) {
      error = spec.name + ": router returned a bad expert id";
      return false;
    }
    const size_t k = index(layer, id);
    last_use[k] = lookup_clock;
    if (!watch.index.empty() && watch.index[k] >= 0) ++watch.counts[static_cast<size_t>(watch.index[k])];
    // Use counts stop at 15, and advance halves them from time to time, so an expert that was
    // popular long ago can be displaced.
    if (!use_counts.empty() && use_counts[k] < 15) ++use_counts[k];
    plan.peer_ptr[i] = nullptr;
    if (slot_of[k] >= 0) {
      plan.vram_ptr[i] = slot_address(slot_of[k]);
      plan.host_ptr[i] = 0;
      ++counters[0];
      continue;
    }
    if (void* peer = second_slot_address(layer, id)) {
      plan.peer_ptr[i] = peer;
      plan.vram_ptr[i] = nullptr;
      plan.host_ptr[i] = 0;
      ++counters[6];
      continue;
    }
    plan.vram_ptr[i] = nullptr;
    plan.host_ptr[i] = reinterpret_cast<uint64_t>(host_blob(layer, id));
    if (spec.miss_threshold > 0) {
      uint16_t& misses = miss_counts[k];
      ++misses;
      // With a threshold of 3, the third miss is hot and the count starts again from zero.
      plan.hot[i] = misses >= spec.miss_threshold;
      if (plan.hot[i]) misses = 0;
    } else {
      // last_miss holds the clock plus one, so zero can mean never missed. A miss at clock 10
      // stores 11; another at clock 74 gives 75 - 11 = 64 and is hot, while at 75 it is not.
      plan.hot[i] = last_miss[k] != 0 && miss_clock + 1 - last_miss[k] <= 64;
    }
    // Counter 7 takes misses that need the file, including those just read into RAM, and counter 2
    // those already in RAM. Counter 1 counts both, until plan_layer moves fetched ones to counter
    // 4.
    ++counters[ram_place_of[k] < 0 || plan.read[i] ? 7 : 2];
    last_miss[k] = miss_clock + 1;
    ++counters[1];
  }
  return true;
}

int ExpertTier::plan_layer_bus(int32_t layer, StepPlan& plan, const RoutingRecord* routes) {
  return plan_layer(layer, plan, routes, nullptr);
}

int ExpertTier::plan_layer_cpu(int32_t layer, StepPlan& plan, const int* offsets) {
  return plan_layer(layer, plan, nullptr, offsets);
}

// Chooses which misses are worth a bus copy now and rewrites their plan entries to card addresses;
// the rest keep host_ptr. The result counts main card fetches only, so it can be 0 even though the
// second card fetched some.
int ExpertTier::plan_layer(int32_t layer, StepPlan& plan, const RoutingRecord* routes, const int* offsets) {
  planned = 0;
  staging_used = 0;
  if (spec.diag_tier_frozen || reader) return 0;
  const bool staged = staging != nullptr && staging_count > 0;
  const int32_t threshold = spec.miss_threshold;
  int32_t misses = 0;
  std::vector<int32_t> candidates;
  // Walking backwards puts later entries first, and the stable sort below keeps that order among
  // equals.
  for (int32_t i = plan.count - 1; i >= 0; --i) {
    if (plan.vram_ptr[i] != nullptr || plan.peer_ptr[i] != nullptr || plan.skipped[i]) continue;
    ++misses;
    // Without staging places a fetch needs a slot promotion, so a miss must be hot or the
    // threshold zero. Staging lifts that condition, but the bytes must be in RAM in either case.
    if (ram_place_of[index(layer, plan.ids[i])] >= 0 && (staged || threshold == 0 || plan.hot[i]))
      candidates.push_back(i);
  }
  const int32_t eligible = static_cast<int32_t>(candidates.size());
  const float share = clamp_share(step_tokens <= 2 ? bus_share_short : bus_share_long);
  // The product is truncated: 10 misses at 0.25 give 2. With 3 misses, 0.75 becomes 0 and the next
  // line raises it to 1. A single miss stays at 0, as the share never exceeds 0.75.
  int32_t n = static_cast<int32_t>(static_cast<float>(misses) * share);
  if (n == 0 && eligible > 0 && misses >= 2) n = 1;
  int32_t budget = std::max(0, std::min(n, eligible));
  // The second card's share of the budget: fetches into its scratch slots, split by the links.
  PeerExperts* card = layer_second_card(layer);
  int32_t peer = 0;
  if (card != nullptr && budget >= 2) {
    const int32_t free = static_cast<int32_t>(card->scratch_expert.size()) - card->scratch_used;
    double main_link = 1.0, second_link = 1.0;
    if (static_cast<size_t>(layer) < layer_rates.size()) {
      main_link = layer_rates[static_cast<size_t>(layer)][0];
      second_link = layer_rates[static_cast<size_t>(layer)][1];
    }
    // Written as a negation so that a NaN rate also falls back to an even split.
    if (!(main_link > 0) || !(second_link > 0)) {
      peer = std::min(free, budget / 2);
    } else {
      // The budget is divided by link speed: rates 12 and 4 with a budget of 4 give the second
      // card 4 / 16 * 4 = 1. The small term keeps an exact whole number from being floored one too
      // low.
      const double share_of_b = std::floor(second_link / (second_link + main_link) * budget + 1e-9);
      // The cap of budget - 1 leaves at least one fetch for the main card.
      peer = std::min(free, static_cast<int32_t>(std::clamp<double>(share_of_b, 0, budget - 1)));
    }
    peer = std::max(peer, 0);
  }
  // Rows routed to an entry, from the routes or as the difference of neighbouring offsets. With
  // neither, every entry counts 0 and only hotness orders the candidates.
  auto tokens = [&](int32_t i) {
    if (routes != nullptr) return routes[i].count;
    if (offsets != nullptr) return offsets[i + 1] - offsets[i];
    return 0;
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](int32_t a, int32_t b) {
    if (tokens(a) != tokens(b)) return tokens(a) > tokens(b);
    return plan.hot[a] > plan.hot[b];
  });
  int32_t bus = 0, used = 0, fetched = 0;
  for (int32_t i : candidates) {
    if (budget <= 0) break;
    // The budget is spent per candidate tried, not per copy made, so a refused fetch is not
    // replaced by an extra candidate.
    --budget;
    const int32_t id = plan.ids[i];
    // Without staging, a slot is the only place on the main card where the bytes can go, so
    // promotion is always tried.
    bool promotable = !staged;
    if (staged && (threshold == 0 || plan.hot[i])) {
      promotable = true;
      if (spec.use_margin > 0 && !use_counts.empty()) {
        uint64_t stamp = 0;
        const int victim = pick_victim(layer, false, stamp);
        if (victim < 0 || stamp == lookup_clock) {
          promotable = false;
        } else {
          const int32_t owner = slot_owner[static_cast<size_t>(victim)];
          const int32_t victim_use = owner < 0 ? 0 : use_counts[index(layer, owner)];
          // The newcomer must beat the victim's use count by the margin: with a margin of 2 and a
          // victim used 5 times, it needs 7. This stops two similar experts from evicting each
          // other in turn.
          promotable = use_counts[index(layer, id)] >= victim_use + spec.use_margin;
        }
      }
    }
    const void* source = reinterpret_cast<const void*>(plan.host_ptr[i]);
    if (peer > 0) {
      // The second card serves this step, while the main card slot is filled later through the
      // queue. Without staging, an expert that gets no slot is not fetched at all.
      if (promotable && promote(layer, id, source, copy_stream, false, false, true) < 0 && !staged) continue;
      void* at = card->fetch_expert(id, source, static_cast<int64_t>(blob(layer)));
      if (at == nullptr) continue;
      // The entry now points at the card, so host_ptr and the miss count are taken back to keep it
      // from being handled or counted twice.
      plan.peer_ptr[i] = at;
      --peer;
      ++fetched;
      plan.host_ptr[i] = 0;
      plan.bus[i] = 1;
      --counters[1];
      ++counters[4];
      continue;
    }
    int slot = -1;
    if (promotable) slot = promote(layer, id, source, fetch_stream, false, true, false);
    if (slot >= 0) {
      // The plan uses the slot before commit. Its bytes are valid only for work ordered after
      // fetch_stream, which wait_promotions provides.
      plan.vram_ptr[i] = slot_address(slot);
    } else if (staged && used < staging_count) {
      // Work of an earlier step may still read the staging places, so the first overwrite waits
      // for the event left by record_copy_event. One wait covers the later copies on the same
      // stream.
      if (used == 0 && staging_wait_pending) {
        cudaStreamWaitEvent(fetch_stream, staging_event, 0);
        staging_wait_pending = 0;
      }
      void* place = static_cast<uint8_t*>(staging) + static_cast<uint64_t>(used) * staging_stride;
      cudaMemcpyAsync(place, source, blob(layer), cudaMemcpyHostToDevice, fetch_stream);
      plan.vram_ptr[i] = place;
      ++used;
    } else {
      continue;
    }
    plan.host_ptr[i] = 0;
    plan.bus[i] = 1;
    ++bus;
    --counters[1];
    ++counters[4];
  }
  staging_used = used > 0;
  if (bus > 0) {
    cudaEventRecord(promotion_event, fetch_stream);
    cudaStreamQuery(fetch_stream);
    // Background copies queued from here on start after this step's fetches, so they do not
    // compete with them for the bus.
    cudaStreamWaitEvent(copy_stream, promotion_event, 0);
  }
  if (bus > 0 || fetched > 0) {
    bus_issued = bus > 0;
    peer_used = fetched > 0 ? card : nullptr;
    planned = 1;
  }
  return bus;
}

// Tunes the share by which side finishes last. Once the CPU work is done, fetches still running
// mean too much went over the bus and the share falls by 0.005; otherwise it rises by 0.005. Short
// and long steps keep separate shares.
void ExpertTier::adapt_bus_share() {
  if (cpu_share && cpu_share->batch_open()) cpu_share->wait();
  const uint8_t was = planned;
  // Clearing the flag lets each plan move the share at most once.
  planned = 0;
  if (!was) return;
  int q = 0;
  if (bus_issued) q = static_cast<int>(cudaEventQuery(promotion_event));
  // A real error says nothing about speed, so the share stays as it is.
  if (q != 0 && q != static_cast<int>(cudaErrorNotReady)) {
    cudaGetLastError();
    return;
  }
  if (q != 0) cudaGetLastError();
  const bool busy = peer_used != nullptr && peer_used->fetch_busy();
  const float delta = q != 0 || busy ? -0.005f : 0.005f;
  float& share = step_tokens <= 2 ? bus_share_short : bus_share_long;
  share = clamp_share(share + delta);
}

bool ExpertTier::cpu_experts_token(int layer, const float* activation, const StepPlan& plan, float* out,
                                   int kind, std::string* error) {
  return cpu_share->cpu_experts_token(layer, activation, plan, out, kind, error);
}

bool ExpertTier::cpu_experts_rows(int layer, const float* activations, const StepPlan& plan,
                                  const int* offsets, const int* row_tokens, const int* row_outputs,
                                  float* out, int kind, std::string* error) {
  return cpu_share->cpu_experts_rows(layer, activations, plan, offsets, row_tokens, row_outputs, out, kind,
                                     error);
}

bool ExpertTier::cpu_experts_batch(int layer, const float* activations, const StepPlan& plan,
                                   const RoutingRecord* routes, float* out, int kind, std::string* error) {
  return cpu_share->cpu_experts_batch(layer, activations, plan, routes, out, kind, error);
}

// Call it after the work that reads the staging places has been queued on this stream; the next
// plan that uses staging waits for this point. It does nothing if the last plan used no staging.
void ExpertTier::record_copy_event(cudaStream_t stream) {
  if (!staging_used || staging_event == nullptr) return;
  staging_used = 0;
  staging_wait_pending = cudaEventRecord(staging_event, stream) == cudaSuccess;
}

void ExpertTier::wait_promotions(cudaStream_t stream) {
  cudaStreamWaitEvent(stream, promotion_event, 0);
}

// Moves the token clock and opens a new promotion budget. A count of zero or less leaves the clock
// alone but still grants the budget of one step.
int ExpertTier::advance(int32_t n) {
  const uint64_t tokens = static_cast<uint64_t>(std::max(n, 0));
  // Miss counts are halved when the clock crosses a multiple of 128: going from 120 to 130 does
  // so, from 130 to 140 does not. A jump over several multiples still halves once.
  if (!miss_counts.empty() && (miss_clock >> 7) != ((miss_clock + tokens) >> 7))
    for (uint16_t& c : miss_counts) c >>= 1;
  const uint64_t period = static_cast<uint64_t>(std::max(spec.use_halving_tokens, 0));
  if (!use_counts.empty() && period > 0 && miss_clock / period != (miss_clock + tokens) / period)
    for (uint16_t& c : use_counts) c >>= 1;
  miss_clock += tokens;
  promotions_done = 0;
  const int32_t steps = std::max(n, 1);
  promotion_budget = spec.promotions_per_token > 0 ? spec.promotions_per_token * steps : 128;
  step_tokens = steps;
  return promotion_budget;
}

// Picks the slot to give up without changing anything. With use counts the least used owner goes,
// the older one on a tie; without them the least recently used. An empty slot scores zero on both.
// Callers must reject a stamp equal to lookup_clock, which marks a slot this lookup needs.
int ExpertTier::pick_victim(int32_t layer, bool allow_main_out, uint64_t& out_stamp) const {
  const bool counted = !use_counts.empty();
  int best = -1;
  uint64_t best_stamp = 0;
  uint16_t best_use = 0;
  auto scan = [&](int64_t first, int64_t end) {
    for (int64_t s = first; s < end; ++s) {
      // A busy slot is still being filled; taking it would mix two copies.
      if (slot_busy[static_cast<size_t>(s)]) continue;
      const int32_t owner = slot_owner[static_cast<size_t>(s)];
      const uint64_t stamp = owner < 0 ? 0 : last_use[index(layer, owner)];
      const uint16_t use = owner < 0 || !counted ? 0 : use_counts[index(layer, owner)];
      if (counted) {
        if (owner >= 0 && stamp == lookup_clock) continue;
        if (best < 0 || use < best_use || (use == best_use && stamp < best_stamp)) {
          best = static_cast<int>(s);
          best_use = use;
          best_stamp = stamp;
        }
      } else if (best < 0 || stamp < best_stamp) {
        best = static_cast<int>(s);
        best_stamp = stamp;
      }
    }
  };
  // When home_main is set, evicting from a main slot means saving the old expert to RAM first,
  // which needs the layer's spare place. Side slots have no such condition.
  if (home_main == 0 || (allow_main_out && ram_spare[static_cast<size_t>(layer)] >= 0)) {
    const int64_t first = slot_starts[static_cast<size_t>(layer)];
    const int64_t count = mapped_slots.empty()
                              ? slot_starts[static_cast<size_t>(layer) + 1] - first
                              : static_cast<int64_t>(mapped_slots[static_cast<size_t>(layer)]);
    scan(first, first + count);
  }
  if (side_slots > 0) {
    const int64_t first = main_slot_count() + static_cast<int64_t>(layer) * side_slots;
    scan(first, first + side_slots);
  }
  out_stamp = best >= 0 ? best_stamp : (counted ? lookup_clock : 0);
  return best;
}

// Claims a slot for the expert and either issues the copy on the stream or queues it for
// pump_copies. Returns the slot, or -1 with no slot claimed. The source must stay unchanged until
// the copy is done.
int ExpertTier::promote(int32_t layer, int32_t expert, const void* source, cudaStream_t stream,
                        bool allow_main_out, bool whole, bool queued) {
  if (promotions_done >= promotion_budget || free_event_pairs.empty()) {
    ++counters[5];
    return -1;
  }
  // An expert that already has a slot, or whose copy is under way, never takes a second one.
  if (slot_of[index(layer, expert)] >= 0 || refilling(layer, expert)) return -1;
  for (const QueuedCopy& q : pending_copies)
    if (q.layer == layer && q.expert == expert) return -1;
  for (const LandingRecord& r : pending_swaps)
    if (r.layer == layer && r.expert == expert) return -1;
  uint64_t stamp = 0;
  const int victim = pick_victim(layer, allow_main_out, stamp);
  if (victim < 0 || stamp == lookup_clock) return -1;
  const size_t v = static_cast<size_t>(victim);
  const int32_t old = slot_owner[v];
  // The old owner disappears from lookups at once, since its bytes are about to be overwritten.
  // The new owner appears only at commit.
  if (old >= 0) slot_of[index(layer, old)] = -1;
  slot_owner[v] = expert;
  slot_busy[v] = 1;
  last_use[index(layer, expert)] = lookup_clock;
  int32_t spare = -1, evicted = -1;
  void* out = nullptr;
  const uint64_t bytes = blob(layer);
  if (home_main > 0 && victim < main_slot_count() && old >= 0) {
    spare = ram_spare[static_cast<size_t>(layer)];
    // Taking the spare limits a layer to one such eviction at a time; commit supplies the next
    // spare. pick_victim has already made sure one is there.
    ram_spare[static_cast<size_t>(layer)] = -1;
    evicted = old;
    out = static_cast<uint8_t*>(ram_base[static_cast<size_t>(layer)]) + static_cast<uint64_t>(spare) * bytes;
  }
  const uint64_t piece = whole ? bytes : kPieceBytes;
  const int32_t event = free_event_pairs.back();
  free_event_pairs.pop_back();
  ++counters[3];
  ++promotions_done;
  void* address = slot_address(victim);
  if (queued) {
    pending_copies.push_back(
        {layer, expert, victim, event, evicted, spare, address, source, out, bytes, 0, 0});
    return victim;
  }
  // The old bytes leave before the new ones arrive; both loops use the same stream, which keeps
  // that order.
  if (out != nullptr)
    for (uint64_t done = 0; done < bytes; done += piece)
      cudaMemcpyAsync(static_cast<uint8_t*>(out) + done, static_cast<uint8_t*>(address) + done,
                      std::min(piece, bytes - done), cudaMemcpyDeviceToHost, stream);
  for (uint64_t done = 0; done < bytes; done += piece)
    cudaMemcpyAsync(static_cast<uint8_t*>(address) + done, static_cast<const uint8_t*>(source) + done,
                    std::min(piece, bytes - done), cudaMemcpyHostToDevice, stream);
  cudaEventRecord(promotion_events_in[static_cast<size_t>(event)], stream);
  pending_swaps.push_back({layer, expert, victim, event, evicted, spare});
  return victim;
}

// Queues lasting moves for misses that no bus fetch has served, trying the second card before the
// main one. An expert without a RAM place is passed over.
void ExpertTier::promote_misses(int32_t layer, const StepPlan& plan) {
  if (spec.diag_tier_frozen) return;
  const bool on_demand = reader != nullptr;
  for (int32_t i = 0; i < plan.count; ++i) {
    if (plan.vram_ptr[i] != nullptr || plan.peer_ptr[i] != nullptr || plan.bus[i] || plan.skipped[i])
      continue;
    const int32_t id = plan.ids[i];
    const size_t k = index(layer, id);
    if (ram_place_of[k] < 0) continue;
    if (on_demand && spec.miss_threshold == 0) {
      // With reads on demand and no threshold, this keeps its own count: the twelfth miss promotes
      // and resets it.
      if (++miss_counts[k] < 12) continue;
      miss_counts[k] = 0;
    } else if (!plan.hot[i]) {
      continue;
    }
    if (spec.use_margin > 0 && !use_counts.empty()) {
      uint64_t stamp = 0;
      const int victim = pick_victim(layer, true, stamp);
      // If no victim is found the margin test is skipped, as the second card may still have room.
      if (victim >= 0) {
        const int32_t owner = slot_owner[static_cast<size_t>(victim)];
        const int32_t victim_use = owner < 0 ? 0 : use_counts[index(layer, owner)];
        if (use_counts[k] < victim_use + spec.use_margin) continue;
      }
    }
    const void* source = reinterpret_cast<const void*>(plan.host_ptr[i]);
    if (promote_to_peer(layer, id, source)) continue;
    promote(layer, id, source, copy_stream, true, false, true);
  }
}

void ExpertTier::out_copy(QueuedCopy& q) {
  cudaMemcpyAsync(static_cast<uint8_t*>(q.out_destination) + q.out_progress,
                  static_cast<uint8_t*>(q.slot_address) + q.out_progress, q.bytes - q.out_progress,
                  cudaMemcpyDeviceToHost, out_stream);
  // The clearing overwrites the head of the slot, so it must follow the copy out on the same
  // stream.
  cudaMemsetAsync(q.slot_address, 0, 4, out_stream);
  q.out_progress = q.bytes;
  cudaEventRecord(promotion_events_out[static_cast<size_t>(q.event)], out_stream);
  // The copy in runs on another stream and would overwrite bytes not yet saved without this wait.
  cudaStreamWaitEvent(copy_stream, promotion_events_out[static_cast<size_t>(q.event)], 0);
}

// Issues up to the given number of pieces. The last piece also records the event and hands the job
// to pending_swaps, where landing finds it.
void ExpertTier::advance_copy(QueuedCopy& q, uint64_t pieces) {
  if (q.progress == 0) {
    // pump_copies may have issued the copy out ahead of time; out_progress then equals bytes and
    // it is not repeated.
    if (q.out_destination != nullptr && q.out_progress < q.bytes) out_copy(q);
    cudaMemsetAsync(q.slot_address, 0, 4, copy_stream);
  }
  for (uint64_t p = 0; p < pieces && q.progress < q.bytes; ++p) {
    const uint64_t n = std::min(kPieceBytes, q.bytes - q.progress);
    cudaMemcpyAsync(static_cast<uint8_t*>(q.slot_address) + q.progress,
                    static_cast<const uint8_t*>(q.source) + q.progress, n, cudaMemcpyHostToDevice,
                    copy_stream);
    q.progress += n;
  }
  if (q.progress == q.bytes) {
    cudaEventRecord(promotion_events_in[static_cast<size_t>(q.event)], copy_stream);
    pending_swaps.push_back({q.layer, q.expert, q.slot, q.event, q.evicted, q.spare});
  }
}

// Moves queued copies forward by a budget counted in pieces. Copies of the given layer are issued
// in full whatever the budget, which is why land_layer can pass 0; a layer of -1 matches none.
void ExpertTier::pump_copies(int32_t layer, int32_t budget) {
  if (pending_flag) {
    // Work noted by record_pending may still read the slots about to be overwritten, so new copies
    // wait behind it. Second cards wait only if they have refills queued.
    cudaStreamWaitEvent(copy_stream, pending_event, 0);
    cudaStreamWaitEvent(out_stream, pending_event, 0);
    for (const auto& c : second_cards) {
      const bool queued = std::any_of(pending_refills.begin(), pending_refills.end(),
                                      [&](const RefillRecord& r) { return layer_second_card(r.layer) == c.get(); });
      if (queued) c->wait_event(pending_event);
    }
    pending_flag = 0;
  }
  if (!pending_refills.empty()) pump_refills(layer, budget == kPumpAll ? kPumpAll : std::min(budget, 3));
  for (QueuedCopy& q : pending_copies)
    if (q.layer == layer && q.progress < q.bytes) advance_copy(q, UINT64_MAX);
  int64_t left = budget;
  for (size_t i = 0; i < pending_copies.size() && left >= 1; ++i) {
    QueuedCopy& q = pending_copies[i];
    if (q.progress >= q.bytes) continue;
    // The next eviction's copy out starts while this copy in runs, so the two bus directions
    // overlap.
    for (size_t j = i + 1; j < pending_copies.size(); ++j) {
      QueuedCopy& next = pending_copies[j];
      if (next.out_destination != nullptr && next.progress == 0 && next.out_progress < next.bytes) {
        out_copy(next);
        break;
      }
    }
    // A partial piece counts as whole: 2.5 pieces left cost 3, so a budget of 4 leaves 1 for the
    // next copy.
    const int64_t pieces =
        std::min<int64_t>(left, static_cast<int64_t>((q.bytes - q.progress + kPieceBytes - 1) / kPieceBytes));
    advance_copy(q, static_cast<uint64_t>(pieces));
    left -= pieces;
  }
  std::erase_if(pending_copies, [](const QueuedCopy& q) { return q.progress >= q.bytes; });
  if (out_stream != nullptr) cudaStreamQuery(out_stream);
  if (copy_stream != nullptr) cudaStreamQuery(copy_stream);
  // Clears any error status the queries leave behind, so a later check does not mistake it for its
  // own.
  cudaGetLastError();
}

void ExpertTier::sync_event(cudaEvent_t event, const char* format, int32_t layer) {
  const cudaError_t status = cudaEventSynchronize(event);
  if (status == cudaSuccess) return;
  cudaGetLastError();
  const std::string what = platform::format_string(format, layer, cudaGetErrorString(status));
  platform::log_error(spec.tag.c_str(), "%s", what.c_str());
}

// Makes a landed expert visible and returns its event. After a main slot eviction the RAM places
// trade roles: if expert 7 came from place 3 and expert 2 was saved to spare 9, then 2 owns place
// 9, place 3 is the new spare and 7 has no RAM place.
void ExpertTier::commit(const LandingRecord& r) {
  slot_of[index(r.layer, r.expert)] = r.slot;
  slot_busy[static_cast<size_t>(r.slot)] = 0;
  free_event_pairs.push_back(r.event);
  if (r.evicted >= 0) {
    ram_place_of[index(r.layer, r.evicted)] = r.spare;
    ram_spare[static_cast<size_t>(r.layer)] = ram_place_of[index(r.layer, r.expert)];
    ram_place_of[index(r.layer, r.expert)] = -1;
  }
}

// Blocks until every copy and refill under way for this layer is done and committed; records of
// other layers are kept for later.
void ExpertTier::land_layer(int32_t layer) {
  // Queued copies must be issued first, because only then do they have an event in pending_swaps
  // to wait for.
  pump_copies(layer, 0);
  std::vector<LandingRecord> others;
  for (const LandingRecord& r : pending_swaps) {
    if (r.layer != layer) {
      others.push_back(r);
      continue;
    }
    sync_event(promotion_events_in[static_cast<size_t>(r.event)], "tier land layer %d sync: %s", layer);
    commit(r);
  }
  pending_swaps = std::move(others);
  std::vector<RefillRecord> later;
  for (const RefillRecord& r : pending_refills) {
    if (r.layer != layer) {
      later.push_back(r);
      continue;
    }
    if (PeerExperts* card = layer_second_card(layer)) {
      std::string why;
      if (!card->wait_reads(r.ticket, why))
        platform::log_error(spec.tag.c_str(), "tier land layer %d sync: %s", layer, why.c_str());
    }
    commit_refill(r);
  }
  pending_refills = std::move(later);
}

// A negative layer only pumps the queues and waits for nothing.
void ExpertTier::land(int32_t layer, int32_t budget) {
  pump_copies(layer, budget);
  if (layer >= 0) land_layer(layer);
}

// Drains the queues of every layer, and also resets promotions_done, so promotions can be made
// again under the current budget.
void ExpertTier::land_all() {
  pump_copies(-1, kPumpAll);
  for (const LandingRecord& r : pending_swaps) {
    sync_event(promotion_events_in[static_cast<size_t>(r.event)], "tier land_all layer %d sync: %s", r.layer);
    commit(r);
  }
  pending_swaps.clear();
  promotions_done = 0;
  if (pending_refills.empty()) return;
  for (const auto& card : second_cards) {
    std::string why;
    if (!card->wait_all_reads(why)) platform::log_error(spec.tag.c_str(), "tier land_all sync: %s", why.c_str());
  }
  for (const RefillRecord& r : pending_refills) commit_refill(r);
  pending_refills.clear();
}

// Call it after queuing work that reads the slots. With nothing queued no event is recorded, and
// the next pump has nothing to wait for.
void ExpertTier::record_pending(cudaStream_t stream) {
  pending_flag = (!pending_copies.empty() || refill_unfinished(-1)) &&
                 cudaEventRecord(pending_event, stream) == cudaSuccess;
}

// Brings file reads, copies and streams to rest. Each failure is logged and the remaining steps
// still run.
void ExpertTier::settle() {
  std::string why;
  if (reader && !reader->wait(why)) platform::log_error(spec.tag.c_str(), "%s", why.c_str());
  land_all();
  const char* names[] = {"copy", "out", "fetch"};
  cudaStream_t streams[] = {copy_stream, out_stream, fetch_stream};
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == nullptr) continue;
    const cudaError_t status = cudaStreamSynchronize(streams[i]);
    if (status == cudaSuccess) continue;
    cudaGetLastError();
    platform::log_error(spec.tag.c_str(), "tier settle %s sync: %s", names[i], cudaGetErrorString(status));
  }
}

// Joins the watched experts of several tiers in the order given; homes and lookups stay parallel,
// entry by entry. The outputs are cleared first, and the result is false only for an empty tier
// list.
bool gather_expert_homes(const std::vector<ExpertTier*>& tiers, int64_t& entries, std::vector<uint8_t>& homes,
                         std::vector<uint64_t>& lookups) {
  entries = 0;
  homes.clear();
  lookups.clear();
  for (ExpertTier* t : tiers) {
    std::vector<uint8_t> h;
    std::vector<int32_t> n;
    entries += t->expert_homes(h, n);
    homes.insert(homes.end(), h.begin(), h.end());
    for (const int32_t v : n) lookups.push_back(static_cast<uint64_t>(v));
  }
  return !tiers.empty();
}

}  // namespace trevik::core
