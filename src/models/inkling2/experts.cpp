// The placement of every layer's routed experts: the card slab (a reserved range, backed for the
// card's experts and with the shared prompt staging mapped behind them when some experts leave
// the card), the page-locked RAM copy of the experts that leave, the copy items, and the device
// tables the kernels find an expert through.
#include <cuda_runtime.h>

#include <algorithm>

#include "models/inkling2/model.h"
#include "platform/gpu/device_scope.h"
#include "platform/gpu/vmm.h"
#include "platform/gpu/window_sync.h"

namespace trevik::models::inkling2 {

namespace {

model::Result fail(const std::string& m) { return {2, "inkling2: " + m}; }
// An alignment of 1, used when virtual memory management is not available, leaves n unchanged.
uint64_t round_up(uint64_t n, uint64_t a) { return a <= 1 ? n : (n + a - 1) / a * a; }

// Copies a host array into a new device array of the model; false on any failure.
template <typename T>
bool upload(InklingModel& m, const std::vector<T>& values, void*& out) {
  // out is set before the copy runs, so it may hold an allocation even when false is returned.
  out = m.device_alloc(values.size() * sizeof(T));
  if (out == nullptr ||
      cudaMemcpy(out, values.data(), values.size() * sizeof(T), cudaMemcpyHostToDevice) != cudaSuccess ||
      (core::any_integrated_gpu() && core::window_sync::host_sync(nullptr) != cudaSuccess)) {
    cudaGetLastError();
    return false;
  }
  return true;
}

}  // namespace

// Decides the final address of every expert and queues the file reads in the plan; the expert
// bytes arrive when the plan's items are carried out. Each layer is either split, when slot_of has
// a row for it, or placed whole on its card. The tables can be uploaded here already because the
// addresses are fixed. on_gpu grows by the slab bytes that hold experts.
model::Result InklingModel::place_experts(core::LoadPlan& plan, int32_t file, uint64_t& on_gpu) {
  const InklingGeometry& g = pack.geometry;
  const int32_t L = g.block_count;
  const uint64_t E = static_cast<uint64_t>(g.expert_count);
  const bool vmm = core::vmm_supported();
  const uint64_t G = vmm ? core::vmm_granularity() : 1;
  // The experts may sit in another file than the rest of the pack, which then gets its own index
  // in the plan.
  const int32_t experts_file =
      g.experts_section.path == pack.file.path() ? file : plan.file_index(g.experts_section.path);
  // Without a matching placement, every layer gets no RAM experts and an empty slot row, and so
  // takes the whole-card path below.
  if (ram_count.size() != static_cast<size_t>(L)) ram_count.assign(static_cast<size_t>(L), 0);
  if (slot_of.size() != static_cast<size_t>(L)) slot_of.assign(static_cast<size_t>(L), {});
  ram_slots.assign(static_cast<size_t>(L), nullptr);

  if (ram_expert_count > 0) {
    copy_granule = G;
    copy_slot.assign(static_cast<size_t>(L) * E, 0);
    copies_per_layer.assign(static_cast<size_t>(L), 0);
    // All layers share one pinned block. RAM counts of 2, 0 and 3 with a stride of 10 give the
    // offsets 0, 20 and 20 and a total of 50.
    std::vector<uint64_t> offsets(static_cast<size_t>(L), 0);
    uint64_t ram_bytes = 0;
    for (int32_t l = 0; l < L; ++l) {
      offsets[l] = ram_bytes;
      ram_bytes += static_cast<uint64_t>(ram_count[l]) * layers[l].expert_stride;
    }
    void* pinned = nullptr;
    // Portable pinning makes the block count as page-locked for every CUDA device, not just the
    // current one.
    if (cudaHostAlloc(&pinned, ram_bytes, cudaHostAllocPortable) != cudaSuccess) {
      cudaGetLastError();
      return fail("cannot pin " + std::to_string(ram_bytes >> 20) + " MiB of RAM for the experts that leave the card");
    }
    pinned_base = static_cast<uint8_t*>(pinned);
    pinned_bytes = ram_bytes;
    // Where a blob is shorter than its stride, the file read leaves the rest untouched; zeroing
    // gives those bytes a fixed value.
    std::fill(pinned_base, pinned_base + ram_bytes, uint8_t{0});
    for (int32_t l = 0; l < L; ++l) ram_slots[l] = pinned_base + offsets[l];
    // Creates physical granules without an address, so the same memory can be mapped behind the
    // slab of each split layer.
    for (uint64_t made = 0; made < staging_bytes; made += G) {
      const CUmemGenericAllocationHandle h = core::vmm_create(G);
      if (h == 0) {
        cudaGetLastError();
        return fail("out of device memory for the experts' prompt staging");
      }
      staging_handles.push_back(h);
    }
  }

  for (int32_t N = 0; N < L; ++N) {
    InklingLayer& layer = layers[static_cast<size_t>(N)];
    const std::string num = std::to_string(N);
    const bool second = on_second_card(N);
    const int32_t device = device_of(second);
    // The CUDA calls below act on the current device, which must be this layer's card.
    cudaSetDevice(device);
    const ExpertLayoutRow& row = g.expert_layout[static_cast<size_t>(N)];
    const uint64_t s = layer.expert_stride, b = layer.blob_bytes;
    const uint64_t all = E * s;
    const uint64_t source = g.experts_section.offset + row.offset;
    core::CopyItem item;
    item.file = experts_file;
    item.length = b;
    item.output_bytes = core::kDeriveOutputBytes;
    // Entries left at 0 tell that an expert has no address on the card; RAM and peer experts of a
    // split layer keep that value.
    std::vector<uint64_t> table(E, 0);
    uint8_t* slab = nullptr;
    const std::vector<int32_t>& slots = slot_of[static_cast<size_t>(N)];
    if (!slots.empty()) {
      // Card experts first; the RAM experts' slots show the prompt staging behind them.
      const uint64_t R = static_cast<uint64_t>(ram_count[N]);
      const uint64_t n_card = E - R;
      const uint64_t range = round_up(all + 65536, G);
      // With E = 8, 3 RAM experts, a 3 MiB stride and 2 MiB granules, the range is 24 MiB plus 64
      // KiB rounded up to 26 MiB, and 5 card experts need 16 MiB backed. The remaining 10 MiB take
      // 5 staging granules.
      const uint64_t backed = round_up(n_card * s, G);
      slab = static_cast<uint8_t*>(core::vmm_reserve_range(range));
      if (slab == nullptr) return fail("cannot reserve the address range of layer " + num + "'s experts");
      CUmemGenericAllocationHandle handle = 0;
      // A layer with all its experts off the card backs nothing, and handle stays 0.
      if (backed > 0) {
        bool oom = false;
        handle = core::vmm_back(slab, backed, oom);
        if (handle == 0) {
          core::vmm_free_range(slab, range);
          return fail("out of device memory loading layer " + num + "'s experts");
        }
      }
      uint64_t mapped = backed;
      // Each split layer starts again at staging granule 0, so the ranges behind all slabs show
      // the same memory and hold one layer's data at a time. The failure path undoes the mappings
      // in reverse: staging, card backing, then the addresses.
      for (size_t j = 0; mapped < range; ++j, mapped += G) {
        if (j >= staging_handles.size() || !core::vmm_map(slab + mapped, G, staging_handles[j])) {
          cudaGetLastError();
          if (mapped > backed) core::vmm_unmap(slab + backed, mapped - backed);
          if (handle != 0) core::vmm_unback(slab, backed, handle);
          core::vmm_free_range(slab, range);
          return fail("cannot map the prompt staging under layer " + num + "'s experts");
        }
      }
      vmm_ranges.push_back({slab, range, backed, handle});
      layer.ram_count = static_cast<int32_t>(R);
      layer.ram_slots = ram_slots[N];
      // Clears the gaps between blob and stride in the backed part; the shared staging behind it
      // is left alone.
      if (b != s && backed > 0) cudaMemset(slab, 0, backed);
      for (uint64_t i = 0; i < E; ++i) {
        const uint64_t p = static_cast<uint64_t>(slots[i]);
        // Blobs lie b bytes apart in the file but s bytes apart in memory.
        item.source_offset = source + i * b;
        // The item is reused for every expert, so the former destination must be wiped before one
        // of the three is chosen.
        item.host_destination = nullptr;
        item.device_destination = 0;
        item.destination_device = -1;
        const int64_t global = static_cast<int64_t>(N) * static_cast<int64_t>(E) + static_cast<int64_t>(i);
        // Slots below n_card go to the slab, and just these get a table entry. Of the others,
        // experts with a peer slot go to the peer device and the rest to pinned RAM, at the place
        // expert_source later computes.
        if (p < n_card) {
          item.device_destination = reinterpret_cast<uint64_t>(slab + p * s);
          item.destination_device = main_device;
          table[i] = item.device_destination;
        } else if (global < static_cast<int64_t>(peer_slot_of.size()) && peer_slot_of[global] >= 0) {
          item.device_destination = reinterpret_cast<uint64_t>(peer->slots.slot_ptr(peer_slot_of[global]));
          item.destination_device = peer->device;
        } else {
          item.host_destination = ram_slots[N] + (p - n_card) * s;
        }
        plan.add_item(item);
      }
      on_gpu += n_card * s;
      std::vector<int32_t> slot_table(slots.begin(), slots.end());
      for (uint64_t i = 0; i < E; ++i) {
        const int64_t global = static_cast<int64_t>(N) * static_cast<int64_t>(E) + static_cast<int64_t>(i);
        // Peer experts are marked -1 in slot_table, while raw_slot_table keeps the real slot of
        // every expert.
        if (global < static_cast<int64_t>(peer_slot_of.size()) && peer_slot_of[global] >= 0) slot_table[i] = -1;
      }
      if (!upload(*this, slot_table, layer.slot_table) || !upload(*this, slots, layer.raw_slot_table)) {
        cudaSetDevice(main_device);
        return fail("out of device memory loading layer " + num + "'s expert slots");
      }
    } else {
      const uint64_t pad = expert_pad(layer, g.width, g.expert_ff);
      // Layers on the second card, and all whole layers without virtual memory management, use a
      // plain allocation, which is not entered in vmm_ranges.
      if (!vmm || second) {
        slab = static_cast<uint8_t*>(device_alloc(all + pad));
        if (slab == nullptr) return fail("out of device memory loading layer " + num + "'s experts");
      } else {
        const uint64_t range = round_up(all + pad, G);
        slab = static_cast<uint8_t*>(core::vmm_reserve_range(range));
        if (slab == nullptr) return fail("cannot reserve the address range of layer " + num + "'s experts");
        bool oom = false;
        const CUmemGenericAllocationHandle handle = core::vmm_back(slab, range, oom);
        if (handle == 0) {
          core::vmm_free_range(slab, range);
          return fail("out of device memory loading layer " + num + "'s experts");
        }
        // Range and backed size are equal here, as no staging lies behind a whole layer.
        vmm_ranges.push_back({slab, range, range, handle});
      }
      // The bytes behind the last expert are zeroed, as no file read fills them.
      cudaMemset(slab + all, 0, pad);
      item.destination_device = device;
      // When blob and stride match, the layer is one contiguous run in the file and one item of E
      // * b bytes covers it. Otherwise the slab is zeroed for the gaps and each expert gets its
      // own item.
      if (b == s) {
        item.source_offset = source;
        item.length = E * b;
        item.device_destination = reinterpret_cast<uint64_t>(slab);
        plan.add_item(item);
      } else {
        cudaMemset(slab, 0, all);
        for (uint64_t i = 0; i < E; ++i) {
          item.source_offset = source + i * b;
          item.device_destination = reinterpret_cast<uint64_t>(slab + i * s);
          plan.add_item(item);
        }
      }
      on_gpu += all;
      layer.ram_count = 0;
      // Each expert of a whole layer is on the card in its natural order, so expert i sits at i *
      // s and no entry stays 0.
      for (uint64_t i = 0; i < E; ++i) table[i] = reinterpret_cast<uint64_t>(slab + i * s);
    }
    layer.expert_slab = slab;
    if (!upload(*this, table, layer.expert_table)) {
      cudaSetDevice(main_device);
      return fail("out of device memory loading layer " + num + "'s expert table");
    }
  }
  // The loop may have ended on the second card, so the main device is made current again for the
  // caller.
  cudaSetDevice(main_device);
  return {};
}

}  // namespace trevik::models::inkling2
